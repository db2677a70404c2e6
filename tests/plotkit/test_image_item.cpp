// Image items: levels and lookup tables on the rendered pixels, colour images, partial updates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plotkit/ImageItem.h"
#include "plotkit/options.h"

using plotkit::ImageItem;
using plotkit::Levels;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_image_item {

namespace {

/// A 4-entry table whose entry k is the colour (k, 10k, 20k): the rendered red channel reads
/// back the index the item chose.
std::vector<QRgb> indexLut(int n) {
  std::vector<QRgb> lut;
  for (int k = 0; k < n; ++k) lut.push_back(qRgb(k, 10 * k, 20 * k));
  return lut;
}

std::vector<int> renderedIndices(const ImageItem& it) {
  std::vector<int> out;
  for (int y = 0; y < it.height(); ++y)
    for (int x = 0; x < it.width(); ++x) {
      const QColor c = it.pixelColor(x, y);
      out.push_back(c.alpha() == 0 ? -1 : c.red());
    }
  return out;
}

struct MonoCase {
  const char* what;
  std::vector<double> values;
  Levels levels;
  std::vector<int> expected;  // table index per pixel, -1 = transparent
};

}  // namespace

TEST(ImageItem, LevelsAndTableOnSingleChannelImages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const MonoCase cases[] = {
      // 4 entries over [0, 8): each entry covers 2 units; the top level lands in the last entry.
      {"ramp", {-1, 0, 1.9, 2, 5, 7.99, 8, 100}, {0, 8}, {0, 0, 0, 1, 2, 3, 3, 3}},
      {"inverted levels invert the picture", {0, 1, 3, 7, 8, 9, -5, 4}, {8, 0}, {3, 3, 2, 0, 0, 0, 3, 2}},
      {"equal levels are a step", {4.999, 5, 6, -inf, inf, 0, 5, 5}, {5, 5}, {0, 3, 3, 0, 3, 0, 3, 3}},
      {"NaN is transparent, infinities clip", {nan, inf, -inf, 0, 8, 4, nan, 2}, {0, 8}, {-1, 3, 0, 0, 3, 2, -1, 1}},
  };
  for (const MonoCase& c : cases) {
    SCOPED_TRACE(c.what);
    ImageItem it;
    it.setLookupTable(indexLut(4));
    it.setImage(nd::Array::from_vector<double>({2, 4}, c.values), c.levels);
    EXPECT_EQ(renderedIndices(it), c.expected);
    // float32 goes through the same rule.
    std::vector<float> f(c.values.begin(), c.values.end());
    it.setImage(nd::Array::from_vector<float>({2, 4}, f), c.levels);
    EXPECT_EQ(renderedIndices(it), c.expected);
  }
}

TEST(ImageItem, EightBitImageWithFullLevelsMapsOntoItselfThroughTheTable) {
  std::vector<std::uint8_t> v(256);
  for (int i = 0; i < 256; ++i) v[i] = static_cast<std::uint8_t>(i);
  ImageItem it;
  std::vector<QRgb> lut;
  for (int k = 0; k < 256; ++k) lut.push_back(qRgb(k, 255 - k, 7));
  it.setLookupTable(lut);
  it.setImage(nd::Array::from_vector<std::uint8_t>({16, 16}, v), Levels{0, 255});
  for (int i = 0; i < 256; ++i) ASSERT_EQ(it.pixelColor(i % 16, i / 16), QColor(i, 255 - i, 7)) << i;
  // The float image 0.0..255.0 that the panels draw gives the same picture.
  std::vector<float> f(v.begin(), v.end());
  ImageItem g;
  g.setLookupTable(lut);
  g.setImage(nd::Array::from_vector<float>({16, 16}, f), Levels{0, 255});
  EXPECT_EQ(g.qimage(), it.qimage());
}

TEST(ImageItem, TablePathsOfSmallIntegersAgreeWithTheGeneralRule) {
  // uint8/int8/uint16 use precomputed tables, int32 the per-pixel rule: same pictures.
  std::vector<std::int32_t> vals;
  for (int i = 0; i < 64; ++i) vals.push_back((i * 37) % 120);
  const Levels lv{13.5, 97.25};
  auto render = [&](nd::DType t) {
    ImageItem it;
    it.setLookupTable(indexLut(23));
    it.setImage(nd::Array::from_vector<std::int32_t>({8, 8}, vals).astype(t), lv);
    return it.qimage();
  };
  const QImage ref = render(nd::DType::i32);
  EXPECT_EQ(render(nd::DType::u8), ref);
  EXPECT_EQ(render(nd::DType::i8), ref);
  EXPECT_EQ(render(nd::DType::u16), ref);
  EXPECT_EQ(render(nd::DType::f64), ref);
}

TEST(ImageItem, GreyRampWithoutTableAndAutoLevels) {
  ImageItem it;
  it.setImage(nd::Array::from_vector<std::uint16_t>({1, 3}, {1000, 2000, 3000}));  // auto: [1000, 3000]
  ASSERT_TRUE(it.levels());
  EXPECT_EQ(*it.levels(), (Levels{1000, 3000}));
  EXPECT_EQ(it.pixelColor(0, 0), QColor(0, 0, 0));
  EXPECT_EQ(it.pixelColor(1, 0), QColor(128, 128, 128));
  EXPECT_EQ(it.pixelColor(2, 0), QColor(255, 255, 255));
  // Later images keep the levels in force.
  it.setImage(nd::Array::from_vector<std::uint16_t>({1, 1}, {2000}));
  EXPECT_EQ(*it.levels(), (Levels{1000, 3000}));
}

TEST(ImageItem, RgbaWithFullLevelsUsesAlphaAsOpacity) {
  // Float (h, w, 4) as the overlay panel makes it: table colours plus the intensity as alpha.
  ImageItem it;
  it.setLookupTable(indexLut(4));  // ignored for colour images
  it.setImage(nd::Array::from_vector<float>({1, 3, 4}, {200, 100, 50, 255,   //
                                                        200, 100, 50, 127.5f,  //
                                                        200, 100, 50, 0}),
              Levels{0, 255});
  EXPECT_EQ(it.pixelColor(0, 0), QColor(200, 100, 50, 255));
  const QColor half = it.pixelColor(1, 0);
  EXPECT_EQ(half.alpha(), 128);
  EXPECT_NEAR(half.red(), 200, 1);  // premultiplied storage rounds a little
  EXPECT_EQ(it.pixelColor(2, 0).alpha(), 0);
  // uint8 RGB is opaque.
  it.setImage(nd::Array::from_vector<std::uint8_t>({1, 1, 3}, {1, 2, 3}), Levels{0, 255});
  EXPECT_EQ(it.pixelColor(0, 0), QColor(1, 2, 3, 255));
}

TEST(ImageItem, BadShapesAreRefusedAndTheItemKeepsItsImage) {
  ImageItem it;
  const nd::Array good = nd::Array::from_vector<std::uint8_t>({2, 2}, {1, 2, 3, 4});
  it.setImage(good, Levels{0, 4});
  const QImage before = it.qimage();
  const nd::Array bad[] = {nd::Array::zeros(nd::DType::u8, {4}), nd::Array::zeros(nd::DType::u8, {2, 2, 2}),
                           nd::Array::zeros(nd::DType::f32, {2, 2, 4, 1}), nd::Array()};
  for (const nd::Array& b : bad) {
    EXPECT_THROW(it.setImage(b, Levels{0, 1}), nd::ArrayError);
    EXPECT_TRUE(it.image().shares_buffer(good));
    EXPECT_EQ(*it.levels(), (Levels{0, 4}));
    EXPECT_EQ(it.qimage(), before);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(it.setImage(good, Levels{nan, 1}), std::invalid_argument);
  EXPECT_THROW(it.setLevels(0, nan), std::invalid_argument);
  EXPECT_EQ(*it.levels(), (Levels{0, 4}));
  EXPECT_EQ(it.qimage(), before);
}

TEST(ImageItem, ClearKeepsLevelsAndTable) {
  ImageItem it;
  it.setLookupTable(indexLut(4));
  it.setImage(nd::Array::zeros(nd::DType::u8, {3, 5}), Levels{0, 8});
  EXPECT_EQ(it.boundingRect(), QRectF(0, 0, 5, 3));
  it.clear();
  EXPECT_FALSE(it.hasImage());
  EXPECT_TRUE(it.qimage().isNull());
  EXPECT_TRUE(it.boundingRect().isNull());
  EXPECT_EQ(*it.levels(), (Levels{0, 8}));
  it.setImage(nd::Array::full<std::uint8_t>({1, 1}, 5));
  EXPECT_EQ(it.pixelColor(0, 0).red(), 2);
}

TEST(ImageItem, SubRectangleUpdatesRenderOnlyThatRectangle) {
  nd::Array img = nd::Array::zeros(nd::DType::u8, {4, 6});
  ImageItem it;
  it.setImage(img, Levels{0, 255});
  // The caller paints into the shared buffer: nothing shows until the rectangle is updated.
  auto v = img.view<std::uint8_t, 2>();
  v(1, 2) = 255;
  v(3, 5) = 255;
  EXPECT_EQ(it.pixelColor(2, 1), QColor(0, 0, 0));
  it.updateImageRect(QRect(2, 1, 1, 1));
  EXPECT_EQ(it.pixelColor(2, 1), QColor(255, 255, 255));
  EXPECT_EQ(it.pixelColor(5, 3), QColor(0, 0, 0));  // outside the rectangle: untouched
  it.updateImageRect(QRect(-10, -10, 100, 100));      // clipped to the image
  EXPECT_EQ(it.pixelColor(5, 3), QColor(255, 255, 255));

  // setImageRegion copies a patch (clipped at the border) and re-renders it.
  it.setImageRegion(nd::Array::full<std::uint8_t>({2, 3}, 128), 4, 3);
  EXPECT_EQ(it.pixelColor(4, 3), QColor(128, 128, 128));
  EXPECT_EQ(it.pixelColor(5, 3), QColor(128, 128, 128));
  EXPECT_EQ(v(3, 4), 128);
  EXPECT_THROW(it.setImageRegion(nd::Array::full<float>({1, 1}, 1.f), 0, 0), nd::ArrayError);
}

TEST(ImageItem, ColumnMajorAxisOrderTransposes) {
  plotkit::setConfigOption("imageAxisOrder", "col-major");
  ImageItem it;
  it.setLookupTable(indexLut(4));
  it.setImage(nd::Array::from_vector<std::uint8_t>({3, 2}, {0, 1, 2, 3, 0, 1}), Levels{0, 4});  // (x, y)
  plotkit::setConfigOption("imageAxisOrder", "row-major");
  EXPECT_EQ(it.width(), 3);
  EXPECT_EQ(it.height(), 2);
  EXPECT_EQ(renderedIndices(it), (std::vector<int>{0, 2, 0, 1, 3, 1}));
}

TEST(Options, BackgroundTextWithAlphaDigitsAndAxisOrder) {
  EXPECT_EQ(plotkit::parseColor("#1515153c"), QColor(0x15, 0x15, 0x15, 0x3c));
  EXPECT_EQ(plotkit::parseColor("#151515"), QColor(0x15, 0x15, 0x15, 255));
  EXPECT_FALSE(plotkit::parseColor("#15151").isValid());
  EXPECT_FALSE(plotkit::parseColor("#zz1515").isValid());
  const QString bg = QStringLiteral("%1%2").arg("#151515").arg(60, 2, 16, QLatin1Char('0'));
  plotkit::setConfigOption("background", bg);
  EXPECT_EQ(plotkit::backgroundColor(), QColor(21, 21, 21, 60));
  plotkit::setConfigOption("imageAxisOrder", "row-major");
  EXPECT_EQ(plotkit::getConfigOption("imageAxisOrder").toString(), "row-major");
  EXPECT_THROW(plotkit::setConfigOption("imageAxisOrder", "diagonal"), std::invalid_argument);
  EXPECT_THROW(plotkit::setConfigOption("background", "#12"), std::invalid_argument);
  EXPECT_THROW(plotkit::setConfigOption("nonsense", 1), std::invalid_argument);
  EXPECT_EQ(plotkit::backgroundColor(), QColor(21, 21, 21, 60));  // a refused value changes nothing
}

TEST(ImageItem, LargeFramesRenderedInParallelMatchTheSerialTablePath) {
  // Above about four million pixels float images are scaled on several threads; 8-bit ones
  // still go through the serial table: both pictures must agree pixel for pixel.
  const int h = 2100, w = 2101;
  nd::Array u8(nd::DType::u8, {h, w});
  auto* p = u8.data<std::uint8_t>();
  for (std::int64_t i = 0; i < u8.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  std::vector<QRgb> lut;
  for (int k = 0; k < 256; ++k) lut.push_back(qRgba(k, (k * 7) & 255, 255 - k, 255));
  QImage a(w, h, QImage::Format_ARGB32_Premultiplied), b(w, h, QImage::Format_ARGB32_Premultiplied);
  plotkit::renderImage(u8, Levels{3, 250}, lut, a);
  plotkit::renderImage(u8.astype(nd::DType::f32), Levels{3, 250}, lut, b);
  EXPECT_TRUE(a == b);
}

TEST(ImageItem, FramesSplitBetweenThreadsMatchRowByRowRenders) {
  // A 1024 x 515 frame is mapped on several threads; rendering it one row at a time (a region
  // per row, one thread) must give the same picture, for the table, scaling and colour paths.
  const int h = 515, w = 1024;
  auto fill = [&](nd::DType t, std::int64_t ch) {
    nd::Shape shape{h, w};
    if (ch > 1) shape.push_back(ch);
    nd::Array f64(nd::DType::f64, shape);
    double* p = f64.data<double>();
    for (std::int64_t i = 0; i < f64.size(); ++i) p[i] = static_cast<double>((i * 2654435761u) >> 20) * 0.37;
    if (t == nd::DType::f32) p[12345] = std::nan("");
    return f64.astype(t);
  };
  std::vector<QRgb> lut;
  for (int k = 0; k < 256; ++k) lut.push_back(qRgba(k, (k * 7) & 255, 255 - k, 255));
  struct Case {
    const char* name;
    nd::Array image;
    Levels levels;
    bool rowMajor;
  };
  const Case cases[] = {
      {"u8", fill(nd::DType::u8, 1), Levels{3, 250}, true},
      {"u16", fill(nd::DType::u16, 1), Levels{100, 1400}, true},
      {"f32 with NaN", fill(nd::DType::f32, 1), Levels{10, 1200}, true},
      {"f32 rgba", fill(nd::DType::f32, 4), Levels{0, 1500}, true},
      {"u8 rgb", fill(nd::DType::u8, 3), Levels{20, 200}, true},
      {"u8 column-major", fill(nd::DType::u8, 1).transpose(), Levels{3, 250}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QImage whole(w, h, QImage::Format_ARGB32_Premultiplied), rows(w, h, QImage::Format_ARGB32_Premultiplied);
    whole.fill(0);
    rows.fill(0);
    plotkit::renderImage(c.image, c.levels, lut, whole, QRect(), c.rowMajor);
    for (int y = 0; y < h; ++y) plotkit::renderImage(c.image, c.levels, lut, rows, QRect(0, y, w, 1), c.rowMajor);
    EXPECT_TRUE(whole == rows);
  }
}

}  // namespace test_image_item
