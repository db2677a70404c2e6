// Colour maps: the compiled tables equal the csv rows, lookup tables and names.
#include <gtest/gtest.h>

#include <cmath>

#include "plotkit/ColorMap.h"

using plotkit::ColorMap;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_colormap {

namespace {

struct Row {
  const char* map;
  int index;
  double r, g, b;  // the csv row (0..1)
};

int byte(double v) { return static_cast<int>(std::nearbyint(v * 255.0)); }

}  // namespace

TEST(ColorMap, TablesEqualTheCsvRows) {
  const Row rows[] = {
      {"CET-L1", 0, 0, 0, 0},
      {"CET-L1", 64, 0.23332, 0.23337, 0.23336},
      {"CET-L1", 128, 0.46819, 0.46829, 0.46826},
      {"CET-L1", 255, 0.99986, 1, 1},
      {"CET-L4", 1, 0.025875, 1.8579e-05, 0},
      {"CET-L4", 64, 0.48028, 0.0083217, 7.7295e-06},
      {"CET-L4", 128, 0.90677, 0.063006, 0},
      {"CET-L4", 255, 1, 1, 1.9991e-15},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.map) + " row " + std::to_string(row.index));
    auto cm = ColorMap::get(row.map);
    ASSERT_TRUE(cm);
    const nd::Array lut = cm->getLookupTable(256);
    ASSERT_EQ(lut.shape(), (nd::Shape{256, 3}));
    ASSERT_EQ(lut.dtype(), nd::DType::u8);
    const auto* p = lut.data<std::uint8_t>();
    EXPECT_EQ(p[row.index * 3 + 0], byte(row.r));
    EXPECT_EQ(p[row.index * 3 + 1], byte(row.g));
    EXPECT_EQ(p[row.index * 3 + 2], byte(row.b));
    const std::vector<QRgb> q = cm->lookupTable(256);
    EXPECT_EQ(qRed(q[row.index]), byte(row.r));
    EXPECT_EQ(qAlpha(q[row.index]), 255);
  }
}

TEST(ColorMap, NamesAndFreshObjects) {
  const QStringList names = ColorMap::builtinNames();
  EXPECT_EQ(names.first(), "CET-L1");
  for (const char* n : {"CET-L1", "CET-L3", "CET-L4", "CET-L16", "CET-L20", "CET-D1", "CET-R2"})
    EXPECT_TRUE(names.contains(n)) << n;
  EXPECT_EQ(ColorMap::get("cet-l1"), nullptr);  // names are exact
  EXPECT_EQ(ColorMap::get("viridis"), nullptr);
  // Every get() is a new object: callers that cache per map object rebuild for a new choice.
  auto a = ColorMap::get("CET-L4"), b = ColorMap::get("CET-L4");
  EXPECT_NE(a, b);
  EXPECT_EQ(a->name(), "CET-L4");
}

TEST(ColorMap, LookupTableSizesAndInterpolation) {
  auto cm = std::make_shared<ColorMap>(QStringLiteral("ramp"),
                                       std::vector<ColorMap::Stop>{{0.0, 0, 0, 0, 1}, {1.0, 1, 0.5, 0, 0}});
  const nd::Array two = cm->getLookupTable(2, true);
  const auto* p = two.data<std::uint8_t>();
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ((std::vector<int>{p[4], p[5], p[6], p[7]}), (std::vector<int>{255, 128, 0, 0}));
  EXPECT_EQ(cm->map(0.5), QColor(128, 64, 0, 128));
  EXPECT_EQ(cm->map(-3.0), QColor(0, 0, 0, 255));  // clamped
  EXPECT_EQ(cm->map(std::nan("")), QColor(0, 0, 0, 255));
  EXPECT_THROW(cm->getLookupTable(0), std::invalid_argument);
  EXPECT_THROW(ColorMap("bad", {{0.5, 0, 0, 0, 1}, {0.2, 0, 0, 0, 1}}), std::invalid_argument);
  EXPECT_THROW(ColorMap("empty", {}), std::invalid_argument);
}

}  // namespace test_colormap
