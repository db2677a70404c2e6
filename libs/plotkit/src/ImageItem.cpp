/*
 * Displays a numeric array as a picture by mapping its values through display levels and, for
 * single-channel data, a colour table. The item keeps both the source array and the finished
 * premultiplied picture; painting just draws the picture, while changes to data, levels or table
 * render it again, wholly or for one region. renderImage validates the shape and selects a loop
 * for the element type and channel count. Rendering needs an array, a picture and levels, and is
 * skipped while one is missing.
 */
#include "plotkit/ImageItem.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "nd/parallel.h"
#include "plotkit/options.h"

namespace plotkit {
namespace {

// Rows y0..y1 of a picture, `row_bytes` bytes read and written per row, mapped by
// rows(r0, r1) on the library's thread pool: the threads follow the amount of memory touched
// and rows are handed out in small groups to whichever thread is free, so the calling thread
// never waits for a helper that a busy system has not scheduled (it does the rows itself).
// Every row is written by exactly one thread, so the picture is that of a plain loop.
template <class Rows>
void forRows(int y0, int y1, std::int64_t row_bytes, Rows&& rows) {
  // The pool counts rows from 0, so y0 is added back to get picture rows.
  nd::parallel_for_bytes(std::int64_t(y1) - y0, row_bytes, [&](std::int64_t r0, std::int64_t r1) {
    rows(y0 + static_cast<int>(r0), y0 + static_cast<int>(r1));
  });
}

/// Maps a value to an entry of an n-entry table under levels (lo, hi); -1 for NaN.
struct IndexMap {
  double lo, hi, scale;
  int n;
  bool step;
  IndexMap(Levels lv, int n_) : lo(lv.first), hi(lv.second), n(n_) {
    // Equal levels, or levels so close that the scale overflows, have no usable slope. The map
    // then becomes a threshold: below lo gives the first entry, everything else the last.
    step = !(hi != lo) || !std::isfinite(n / (hi - lo));
    scale = step ? 0.0 : n / (hi - lo);
  }
  int operator()(double v) const {
    if (std::isnan(v)) return -1;
    if (step) return v < lo ? 0 : n - 1;
    const double t = (v - lo) * scale;
    if (!(t >= 0.0)) return 0;  // also -inf
    // Clamping comes before the cast because converting a double outside the int range is
    // undefined behaviour.
    if (t >= n) return n - 1;
    return static_cast<int>(t);
  }
};

// The output picture is premultiplied, so the table is converted once here instead of for each
// pixel. An empty table means a 256-step grey ramp, which is opaque and needs no conversion.
std::vector<QRgb> premultipliedPalette(const std::vector<QRgb>& lut) {
  std::vector<QRgb> pal;
  if (lut.empty()) {
    pal.resize(256);
    for (int i = 0; i < 256; ++i) pal[i] = qRgb(i, i, i);
  } else {
    pal.reserve(lut.size());
    for (QRgb c : lut) pal.push_back(qPremultiply(c));
  }
  return pal;
}

struct Geometry {
  int w = 0, h = 0, ch = 1;
  std::int64_t sx = 1, sy = 1;  // element strides of one pixel step in x and in y
};

// Reads the array as (rows, cols[, channels]) or, if not row-major, as (cols, rows[, channels]). A
// row-major 480 x 640 x 3 image gives w = 640, h = 480, sx = 3, sy = 1920; the other order gives w
// = 480, h = 640, sx = 1920, sy = 3. The strides take the elements as packed without gaps.
Geometry geometryOf(const nd::Array& img, bool rowMajor) {
  if (!img.valid()) throw nd::ArrayError("image item: no image");
  Geometry g;
  const int nd_ = img.ndim();
  if (nd_ == 3) {
    g.ch = static_cast<int>(img.dim(2));
    if (g.ch != 3 && g.ch != 4)
      throw nd::ArrayError("image item: a 3-D image needs 3 or 4 channels, not shape " + nd::shape_str(img.shape()));
  } else if (nd_ != 2) {
    throw nd::ArrayError("image item: expected a 2-D image or (rows, cols, 3|4), not shape " +
                         nd::shape_str(img.shape()));
  }
  const std::int64_t d0 = img.dim(0), d1 = img.dim(1);
  // Half the int range leaves room for sums such as right() + 1 in the render loops.
  if (d0 > INT32_MAX / 2 || d1 > INT32_MAX / 2) throw nd::ArrayError("image item: image too large");
  if (rowMajor) {
    g.h = static_cast<int>(d0);
    g.w = static_cast<int>(d1);
    g.sx = g.ch;
    g.sy = d1 * g.ch;
  } else {
    g.w = static_cast<int>(d0);
    g.h = static_cast<int>(d1);
    g.sy = g.ch;
    g.sx = d1 * g.ch;
  }
  return g;
}

// Expects r to lie inside both the image and the picture, which renderImage ensures by clipping;
// nothing is checked in the loops.
template <class T>
void renderMono(const T* src, const Geometry& g, const QRect& r, Levels lv, const std::vector<QRgb>& pal,
                QImage& out) {
  const int n = static_cast<int>(pal.size());
  const IndexMap idx(lv, n);
  const int x0 = r.left(), x1 = r.right() + 1, y0 = r.top(), y1 = r.bottom() + 1;
  // Row pointers come from one bits() call: QImage::scanLine() may detach and is not meant
  // for use from several threads.
  uchar* const bits = out.bits();
  const qsizetype bpl = out.bytesPerLine();
  // Bytes of one row: the values read and the colours written.
  const std::int64_t row_bytes = std::int64_t(r.width()) * std::int64_t(sizeof(T) + sizeof(QRgb));
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                std::is_same_v<T, std::int8_t> || std::is_same_v<T, bool>) {
    // Small integer types: every possible value gets its colour once.
    constexpr int kCount = std::is_same_v<T, bool> ? 2 : (1 << (8 * sizeof(T)));
    // Signed values index from the middle: for int8 the offset is 128, so tab[-128] is table[0]
    // and tab[127] is table[255]. These types have no NaN, so idx never returns -1 here.
    constexpr int kOffset = std::is_signed_v<T> ? kCount / 2 : 0;
    std::vector<QRgb> table(kCount);
    for (int v = 0; v < kCount; ++v) table[v] = pal[idx(double(v - kOffset))];
    const QRgb* tab = table.data() + kOffset;
    const bool contiguous = g.sx == 1;
    forRows(y0, y1, row_bytes, [&](int r0, int r1) {
      for (int y = r0; y < r1; ++y) {
        QRgb* dst = reinterpret_cast<QRgb*>(bits + y * bpl);
        const T* row = src + y * g.sy;
        if (contiguous) {
          for (int x = x0; x < x1; ++x) dst[x] = tab[static_cast<int>(row[x])];
        } else {
          for (int x = x0; x < x1; ++x) dst[x] = tab[static_cast<int>(row[x * g.sx])];
        }
      }
    });
  } else {
    const QRgb* pl = pal.data();
    const double lo = idx.lo, scale = idx.scale, top = n;
    const bool step = idx.step;
    auto mapRow = [&](int y) {
      QRgb* dst = reinterpret_cast<QRgb*>(bits + y * bpl);
      const T* row = src + y * g.sy;
      // The threshold rule goes through IndexMap itself, where -1 marks NaN and becomes a fully
      // transparent pixel.
      if (step) {
        for (int x = x0; x < x1; ++x) {
          const int k = idx(static_cast<double>(row[x * g.sx]));
          dst[x] = k < 0 ? 0u : pl[k];
        }
        return;
      }
      // The same rule as IndexMap, written out for the common case.
      // Branch-free clamping (max/min instructions); NaN clamps to 0 and is then masked out.
      const double last = top - 1.0;
      auto one = [&](double v) -> QRgb {
        double t = (v - lo) * scale;
        t = t > 0.0 ? t : 0.0;
        // Limiting t to n - 1 before truncation gives the same entry as IndexMap: with n = 256,
        // 255.7 ends at 255 either way.
        t = t < last ? t : last;
        const QRgb c = pl[static_cast<int>(t)];
        // NaN is the one value that differs from itself. The table read above is still valid for
        // it, since t was clamped to 0.
        return v == v ? c : 0u;
      };
      if (g.sx == 1) {
        for (int x = x0; x < x1; ++x) dst[x] = one(static_cast<double>(row[x]));
      } else {
        for (int x = x0; x < x1; ++x) dst[x] = one(static_cast<double>(row[x * g.sx]));
      }
    };
    forRows(y0, y1, row_bytes, [&](int r0, int r1) {
      for (int y = r0; y < r1; ++y) mapRow(y);
    });
  }
}

// Maps each channel on its own under the same levels; the colour table plays no part.
template <class T>
void renderColor(const T* src, const Geometry& g, const QRect& r, Levels lv, QImage& out) {
  const IndexMap idx(lv, 256);
  const int x0 = r.left(), x1 = r.right() + 1, y0 = r.top(), y1 = r.bottom() + 1;
  uchar* const bits = out.bits();
  const qsizetype bpl = out.bytesPerLine();
  // Channel value = entry of a 256-step ramp under the levels (the single-channel rule with
  // n = 256); NaN counts as 0. Branch-free clamping as in renderMono.
  const double lo = idx.lo, scale = idx.scale;
  const bool step = idx.step;
  auto chan = [&](T v) -> int {
    if (step) {
      const int k = idx(static_cast<double>(v));
      return k < 0 ? 0 : k;
    }
    double t = (static_cast<double>(v) - lo) * scale;
    t = t > 0.0 ? t : 0.0;
    t = t < 255.0 ? t : 255.0;
    return static_cast<int>(t);
  };
  std::vector<int> table;
  // An 8-bit channel has 256 possible values, so the rule is evaluated once for each and the pixel
  // loop just looks the result up. For other types the table stays empty.
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    table.resize(256);
    for (int v = 0; v < 256; ++v) table[v] = chan(static_cast<T>(v));
  }
  // The pixel loop is instantiated per channel count and per rule so that the inner loop
  // carries no loop-invariant branches.
  auto run = [&](auto channels, auto conv) {
    // The channel count arrives as a type so that it is a compile-time constant, and the alpha
    // test below disappears from the loop.
    constexpr int CH = decltype(channels)::value;
    const std::int64_t row_bytes = std::int64_t(x1 - x0) * std::int64_t(CH * sizeof(T) + sizeof(QRgb));
    forRows(y0, y1, row_bytes, [&](int r0, int r1) {
      for (int y = r0; y < r1; ++y) {
        QRgb* dst = reinterpret_cast<QRgb*>(bits + y * bpl);
        const T* row = src + y * g.sy;
        for (int x = x0; x < x1; ++x) {
          const T* p = row + x * g.sx;
          // Stored alpha goes through the levels like the colours: under levels 0..512 an alpha of
          // 200 becomes 100. Three-channel images are opaque.
          const int a = CH == 4 ? conv(p[3]) : 255;
          dst[x] = qPremultiply(qRgba(conv(p[0]), conv(p[1]), conv(p[2]), a));
        }
      }
    });
  };
  auto dispatchRule = [&](auto channels) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      const int* tab = table.data();
      run(channels, [tab](T v) { return tab[v]; });
    } else if (step) {
      run(channels, chan);
    } else {
      run(channels, [lo, scale](T v) {
        double t = (static_cast<double>(v) - lo) * scale;
        t = t > 0.0 ? t : 0.0;
        t = t < 255.0 ? t : 255.0;
        return static_cast<int>(t);
      });
    }
  };
  if (g.ch == 4)
    dispatchRule(std::integral_constant<int, 4>{});
  else
    dispatchRule(std::integral_constant<int, 3>{});
}

}  // namespace

// Draws into a picture the caller has already allocated with the right size and format, and leaves
// pixels outside the region untouched. A null region means the whole image, so a caller with
// nothing to draw must not pass a null rectangle.
void renderImage(const nd::Array& image, Levels levels, const std::vector<QRgb>& lut, QImage& out,
                 const QRect& region, bool rowMajor) {
  const Geometry g = geometryOf(image, rowMajor);
  if (out.width() != g.w || out.height() != g.h || out.format() != QImage::Format_ARGB32_Premultiplied)
    throw nd::ArrayError("renderImage: output picture does not match the image size");
  QRect r = region.isNull() ? QRect(0, 0, g.w, g.h) : region.intersected(QRect(0, 0, g.w, g.h));
  if (r.isEmpty()) return;
  if (g.ch == 1) {
    const std::vector<QRgb> pal = premultipliedPalette(lut);
    // The callback receives a tag for the array's element type, which selects the matching
    // template instance.
    nd::dispatch(image.dtype(), [&](auto t) {
      using T = typename decltype(t)::type;
      renderMono<T>(static_cast<const T*>(image.raw()), g, r, levels, pal, out);
    });
  } else {
    nd::dispatch(image.dtype(), [&](auto t) {
      using T = typename decltype(t)::type;
      renderColor<T>(static_cast<const T*>(image.raw()), g, r, levels, out);
    });
  }
}

ImageItem::ImageItem(QGraphicsItem* parent) : QGraphicsObject(parent) {
  // Mouse presses pass through to whatever lies beneath the picture.
  setAcceptedMouseButtons(Qt::NoButton);
}

ImageItem::ImageItem(const nd::Array& image, QGraphicsItem* parent) : ImageItem(parent) { setImage(image); }

ImageItem::~ImageItem() = default;

int ImageItem::width() const { return qimage_.isNull() ? 0 : qimage_.width(); }
int ImageItem::height() const { return qimage_.isNull() ? 0 : qimage_.height(); }

// The first image sets the levels from its own range; once levels exist, later images are shown
// under them, so a sequence of frames does not flicker in brightness.
void ImageItem::setImage(const nd::Array& image) { setImage(image, !levels_.has_value()); }

namespace {
// NaN compares unequal to itself, so stored NaN levels would make every later comparison report a
// change. Reversed or equal levels are accepted.
void checkLevels(Levels lv) {
  if (std::isnan(lv.first) || std::isnan(lv.second))
    throw std::invalid_argument("image item: display levels must be numbers, not NaN");
}
}  // namespace

void ImageItem::setImage(const nd::Array& image, Levels levels) {
  checkLevels(levels);
  const bool row = imageAxisOrder() == ImageAxisOrder::RowMajor;
  const Geometry g = geometryOf(image, row);  // throws before anything changes
  const std::optional<Levels> before = levels_;
  // Render first, commit afterwards: a failure leaves the item as it was. A picture of the
  // same size is reused (no 4 MB allocation per 1024 x 1024 frame).
  const bool reuse = !qimage_.isNull() && qimage_.width() == g.w && qimage_.height() == g.h;
  QImage pic;
  // Swapping empties qimage_ while drawing, so pic holds the sole reference taken here and the
  // item's buffer is drawn into directly. The catch block swaps it back.
  if (reuse)
    pic.swap(qimage_);
  else
    pic = QImage(g.w, g.h, QImage::Format_ARGB32_Premultiplied);
  try {
    if (g.w > 0 && g.h > 0) renderImage(image, levels, lut_, pic, QRect(), row);
  } catch (...) {
    if (reuse) pic.swap(qimage_);
    throw;
  }
  // boundingRect() depends on the picture, so the scene must be told before qimage_ is replaced.
  // With an unchanged size the bounds stay the same and the call is not needed.
  if (!reuse) prepareGeometryChange();
  image_ = image;
  rowMajor_ = row;
  levels_ = levels;
  qimage_ = std::move(pic);
  update();
  // Signals come last, when array, levels and picture agree, so a slot that queries the item sees
  // the new state.
  if (before != levels_) Q_EMIT sigLevelsChanged(levels.first, levels.second);
  Q_EMIT sigImageChanged();
}

void ImageItem::setImage(const nd::Array& image, bool autoLevels) {
  if (autoLevels) {
    // Called for its checks alone, so that a missing array or wrong shape is reported before
    // min_max reads the data. The checks do not depend on the axis order. An image with no
    // elements gets levels 0..1.
    geometryOf(image, true);
    const auto mm = image.size() > 0 ? nd::min_max(image) : std::pair<double, double>{0.0, 1.0};
    setImage(image, Levels{mm.first, mm.second});
  } else {
    setImage(image, levels_.value_or(Levels{0.0, 255.0}));
  }
}

// Exchanges the source array without rendering or emitting a signal. The old picture stays visible
// until updateImageRect or another render covers the parts that differ. Equal shape and type are
// required because the existing picture and axis order are kept.
void ImageItem::rebindImage(const nd::Array& image) {
  if (!image_.valid() || !image.valid() || image.shape() != image_.shape() || image.dtype() != image_.dtype())
    throw nd::ArrayError("rebindImage: " + (image.valid() ? nd::shape_str(image.shape()) : std::string("no array")) +
                         " does not match the image shown");
  image_ = image;
}

// For callers that changed the array's contents in place; rect is in picture pixels.
void ImageItem::updateImageRect(const QRect& rect) {
  if (!image_.valid() || qimage_.isNull()) return;
  const QRect r = rect.intersected(QRect(0, 0, qimage_.width(), qimage_.height()));
  // A rectangle with no overlap can come out null, which renderImage would read as the whole
  // picture. setImageRegion returns early for the same reason.
  if (r.isEmpty()) return;
  render(r);
}

// Copies the patch into the memory of the item's array and renders just that part. Here x is the
// column and y the row of the patch's top left corner. Parts outside the image are dropped: a
// patch 5 wide at x = -2 gives target.left() = 0 and sc = 2, so its last 3 columns are copied.
void ImageItem::setImageRegion(const nd::Array& patch, int x, int y) {
  if (!image_.valid()) throw nd::ArrayError("setImageRegion: the item has no image");
  if (!rowMajor_)
    throw nd::ArrayError("setImageRegion: only row-major images are supported");
  if (patch.dtype() != image_.dtype() || patch.ndim() != image_.ndim() ||
      (patch.ndim() == 3 && patch.dim(2) != image_.dim(2)))
    throw nd::ArrayError("setImageRegion: patch " + nd::shape_str(patch.shape()) + " " +
                         std::string(nd::dtype_name(patch.dtype())) + " does not fit image " +
                         nd::shape_str(image_.shape()) + " " + std::string(nd::dtype_name(image_.dtype())));
  const QRect target = QRect(x, y, int(patch.dim(1)), int(patch.dim(0))).intersected(QRect(0, 0, width(), height()));
  if (target.isEmpty()) return;
  // Bytes per pixel over all channels: a 16-bit image with 3 channels has 6.
  const std::size_t px = nd::itemsize(image_.dtype()) * (image_.ndim() == 3 ? image_.dim(2) : 1);
  const auto* src = static_cast<const std::uint8_t*>(patch.raw());
  auto* dst = static_cast<std::uint8_t*>(image_.raw());
  for (int row = target.top(); row <= target.bottom(); ++row) {
    const std::int64_t sr = row - y, sc = target.left() - x;
    std::memcpy(dst + (std::int64_t(row) * image_.dim(1) + target.left()) * px,
                src + (sr * patch.dim(1) + sc) * px, std::size_t(target.width()) * px);
  }
  render(target);
}

// Levels, colour table and rectangle are kept, so the next setImage without explicit levels uses
// the old ones and does not fit them to the new data.
void ImageItem::clear() {
  prepareGeometryChange();
  image_ = nd::Array();
  qimage_ = QImage();
  update();
  Q_EMIT sigImageChanged();
}

// Also works before there is an image: the levels are stored, nothing is rendered, and the next
// setImage uses them.
void ImageItem::setLevels(Levels levels) {
  checkLevels(levels);
  if (levels_ == levels) return;
  levels_ = levels;
  renderAll();
  Q_EMIT sigLevelsChanged(levels.first, levels.second);
  Q_EMIT sigImageChanged();
}

void ImageItem::setLookupTable(std::vector<QRgb> lut) {
  lut_ = std::move(lut);
  // Forgetting the map matters for setColorMap, which returns early when given the map it already
  // holds; otherwise that map could not be restored after a custom table.
  cmap_.reset();
  if (image_.valid() && image_.ndim() == 2) renderAll();  // colour images do not use the table
  Q_EMIT sigImageChanged();
}

void ImageItem::setColorMap(ColorMapPtr cmap) {
  // Compares pointers, not contents, so an equal map from a second ColorMap::get is applied again.
  // A null map is let through and resets the table to the grey ramp.
  if (cmap && cmap == cmap_) return;
  lut_ = cmap ? cmap->lookupTable(256) : std::vector<QRgb>{};
  cmap_ = std::move(cmap);
  if (image_.valid() && image_.ndim() == 2) renderAll();  // colour images do not use the table
  Q_EMIT sigImageChanged();
}

// Sets where the picture is drawn in item coordinates, stretching it to fit. Without it, rect()
// gives one unit per pixel from the origin.
void ImageItem::setRect(const QRectF& r) {
  prepareGeometryChange();
  rect_ = r;
  update();
}

QRectF ImageItem::rect() const { return rect_.value_or(QRectF(0, 0, width(), height())); }

// Gives the displayed colour, not the array value, and an invalid QColor outside the picture.
// Undoing the premultiplication can be off by a little for translucent pixels.
QColor ImageItem::pixelColor(int x, int y) const {
  if (qimage_.isNull() || !qimage_.valid(x, y)) return {};
  return QColor::fromRgba(qUnpremultiply(qimage_.pixel(x, y)));
}

QRectF ImageItem::boundingRect() const { return qimage_.isNull() ? QRectF() : rect(); }

void ImageItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  if (qimage_.isNull()) return;
  // Without smoothing, enlarged pixels appear as sharp blocks instead of blending into each other.
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->drawImage(rect(), qimage_);
}

// Redraws one region of the picture from the array; region must already lie within the picture.
void ImageItem::render(const QRect& region) {
  if (!image_.valid() || qimage_.isNull() || !levels_) return;
  renderImage(image_, *levels_, lut_, qimage_, region, rowMajor_);
  renderedPixels_ += std::int64_t(region.width()) * region.height();
  const QRectF full = rect();
  // Converts picture pixels to item units so that just the changed part is repainted. A picture
  // 100 wide in a rectangle 50 wide gives sx = 0.5, so columns 10 to 19 repaint 5 units starting 5
  // from the left.
  const double sx = full.width() / qimage_.width(), sy = full.height() / qimage_.height();
  update(QRectF(full.left() + region.left() * sx, full.top() + region.top() * sy, region.width() * sx,
                region.height() * sy));
}

void ImageItem::renderAll() {
  if (!qimage_.isNull()) render(QRect(0, 0, qimage_.width(), qimage_.height()));
}

}  // namespace plotkit
