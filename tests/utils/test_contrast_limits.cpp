/*
 * Checks how contrast_window turns an array, an optional stored range and two fractions into a low
 * and a high limit. The helpers filled and ramp build small arrays whose minimum and maximum are
 * known, for a chosen element type. The table test runs them through one loop, so another rule
 * needs only another row, and a separate test deals with NaN elements.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "zolvix_ext_voxmark/utils/contrast_limits.h"

using voxmark::contrast_limits::contrast_window;
using Range = std::optional<std::vector<double>>;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_contrast_limits {

namespace {
// Gives an array with v in every element. The value must fit the element type, because converting
// an out-of-range double to an integer is undefined.
nd::Array filled(nd::DType t, double v, nd::Shape shape = {2, 3}) {
  nd::Array a(t, shape);
  nd::dispatch(t, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (auto& x : a.values<T>()) x = static_cast<T>(v);
  });
  return a;
}
nd::Array ramp(nd::DType t, double lo, double hi) {
  // The shape has to hold three elements, since indexes 1 and 2 are written directly below.
  auto a = filled(t, lo, {3});
  nd::dispatch(t, [&](auto tag) {
    using T = typename decltype(tag)::type;
    a.data<T>()[1] = static_cast<T>((lo + hi) / 2);
    a.data<T>()[2] = static_cast<T>(hi);
  });
  return a;
}
}  // namespace

TEST(ContrastWindow, StoredRangeAndDataRangeRules) {
  struct Case {
    const char* what;
    nd::Array data;
    Range range;
    double lo, hi, want_lo, want_hi;
  };
  // Each wanted limit is minimum + fraction * (maximum - minimum): 0.1 and 0.9 of the stored range
  // 0 to 4095 give 409.5 and 3685.5. Flat data has no width, so the high limit becomes the largest
  // value of an integer type (7 gives 7 to 255) or the value plus one for floats (0.25 gives
  // 1.25). Empty data without a range gives 0 to 1 whatever the fractions.
  const Case cases[] = {
      {"(0,1) ignored for uint16", ramp(nd::DType::u16, 10, 110), Range{{0.0, 1.0}}, 0, 1, 10, 110},
      {"(0,1) accepted for float32", ramp(nd::DType::f32, 5, 9), Range{{0.0, 1.0}}, 0.2, 0.8, 0.2, 0.8},
      {"1.5 is not above 1.5", ramp(nd::DType::i32, 3, 7), Range{{0.0, 1.5}}, 0, 1, 3, 7},
      {"1.6 is above 1.5", ramp(nd::DType::i32, 3, 7), Range{{0.0, 1.6}}, 0, 1, 0, 1.6},
      {"(0,4095) uint16", ramp(nd::DType::u16, 3, 7), Range{{0, 4095}}, 0.1, 0.9, 409.5, 3685.5},
      {"negative minimum", ramp(nd::DType::i16, 3, 7), Range{{-10, 2}}, 0, 1, -10, 2},
      {"flat stored range", ramp(nd::DType::u8, 3, 7), Range{{5, 5}}, 0, 1, 3, 7},
      {"decreasing stored range", ramp(nd::DType::u8, 3, 7), Range{{7, 3}}, 0, 1, 3, 7},
      {"one element", ramp(nd::DType::u8, 3, 7), Range{{7}}, 0, 1, 3, 7},
      {"three elements", ramp(nd::DType::u8, 3, 7), Range{{0, 5, 9}}, 0, 1, 3, 7},
      {"no range", ramp(nd::DType::u8, 3, 7), std::nullopt, 0, 1, 3, 7},
      {"stored range with empty data", nd::Array(nd::DType::u8, {0}), Range{{0, 100}}, 0, 1, 0, 100},
      {"empty data", nd::Array(nd::DType::u8, {0, 4}), std::nullopt, 0.3, 0.6, 0, 1},
      {"flat uint8 7", filled(nd::DType::u8, 7), std::nullopt, 0, 1, 7, 255},
      {"flat uint8 255", filled(nd::DType::u8, 255), std::nullopt, 0, 1, 255, 255},
      {"flat int8 -100", filled(nd::DType::i8, -100), std::nullopt, 0, 1, -100, 127},
      {"flat uint16", filled(nd::DType::u16, 9), std::nullopt, 0, 1, 9, 65535},
      {"flat float 0.25", filled(nd::DType::f64, 0.25), std::nullopt, 0, 1, 0.25, 1.25},
      {"all-false bool", filled(nd::DType::boolean, 0), std::nullopt, 0, 1, 0, 1},
      {"extrapolates", ramp(nd::DType::f32, 0, 100), std::nullopt, -0.5, 1.5, -50, 150},
      {"inverted fractions", ramp(nd::DType::f32, 0, 100), std::nullopt, 0.9, 0.1, 90, 10},
  };
  for (const auto& c : cases) {
    const auto [lo, hi] = contrast_window(c.data, c.range, c.lo, c.hi);
    // A NaN limit fails here as well, since no comparison with NaN holds.
    EXPECT_NEAR(lo, c.want_lo, 1e-6) << c.what;
    EXPECT_NEAR(hi, c.want_hi, 1e-6) << c.what;
  }
}

TEST(ContrastWindow, NanElementsAreIgnored) {
  // NaN stands first and last, so a search that starts with either end element must still find 2
  // and 6.
  auto a = nd::Array::from_vector<float>({4}, {NAN, 2.f, 6.f, NAN});
  const auto [lo, hi] = contrast_window(a, std::nullopt, 0, 1);
  EXPECT_EQ(lo, 2.0);
  EXPECT_EQ(hi, 6.0);
  auto allnan = nd::Array::from_vector<float>({2}, {NAN, NAN});
  const auto w = contrast_window(allnan, std::nullopt, 0, 1);
  // Only demands that the limits are numbers when every element is NaN; it does not fix which
  // numbers.
  EXPECT_FALSE(std::isnan(w.first) || std::isnan(w.second));
}

}  // namespace test_contrast_limits
