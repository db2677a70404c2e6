// Label-map values: conversion of maps of any element type to 8-bit labels (or their refusal
// with the map's name and value range), and the distinct-value count with its early stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "zolvix_ext_voxmark/core/label_values.h"

using namespace voxmark::core;
using nd::Array;
using nd::DType;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_label_values {

namespace {
// NaN compares unequal even to itself, so range checks and distinct counts have to treat it
// separately; the rows below test both.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A map of `n` values 0..11 with `last` as its last value: large enough to be checked in many
/// parallel ranges, so a wrong value only in the last one must still be found.
Array long_map_ending_in(double last, std::int64_t n) {
  Array a(DType::f32, {n});
  float* p = a.data<float>();
  // With 3,000,000 values the final i % 12 is 11. Overwriting that element still leaves 11
  // elsewhere in the map, so the expected messages can say "from 0 to 11".
  for (std::int64_t i = 0; i < n; ++i) p[i] = float(i % 12);
  p[n - 1] = float(last);
  return a;
}

// Widens the 8-bit values so they can be compared directly with the expected lists and are printed
// as numbers.
std::vector<std::int64_t> u8_values(const Array& a) {
  std::vector<std::int64_t> out;
  for (std::uint8_t v : a.values<std::uint8_t>()) out.push_back(v);
  return out;
}
}  // namespace

// Checks both outcomes of a conversion: an 8-bit copy with the same shape and values, or a refusal
// whose full message is compared.
TEST(LabelValues, MapsOfWholeNumbersInRangeBecome8BitOthersAreRefusedWithNameAndRange) {
  struct Case {
    const char* name;
    Array map;
    // Being empty does not prove a refusal by itself: the "empty float" row is accepted and has no
    // values to list. The loop therefore decides by the error text.
    std::vector<std::int64_t> converted;  // empty: refused
    std::string error;
  };
  // The range in a message leaves NaN out and is given in the map's own type: float32 0.1 prints
  // as 0.1, and int64 9007199254740993 keeps its last digit, while the same literal as a double is
  // already rounded to 9007199254740992. The rows with 256 and -256 need the range check to come
  // before narrowing, since both would become a valid-looking 0 in 8 bits. Infinity is reported
  // through the range alone, not as a fraction.
  const Case cases[] = {
      {"float64 of whole numbers", Array::from_vector<double>({2, 3}, {0, 1, 2, 3, 254, 255}), {0, 1, 2, 3, 254, 255}, ""},
      {"float32 with negative zero", Array::from_vector<float>({1, 2}, {-0.0f, 7.0f}), {0, 7}, ""},
      {"float with fractions", Array::from_vector<double>({1, 4}, {0, 1, 0.5, 2}), {},
       "Label map 'm' (float64) cannot be used: its values range from 0 to 2 and include the fraction 0.5. "
       "A label map holds whole numbers from 0 to 255."},
      {"float32 fraction in its own precision", Array::from_vector<float>({1, 2}, {0.1f, 3.0f}), {},
       "Label map 'm' (float32) cannot be used: its values range from 0.1 to 3 and include the fraction 0.1. "
       "A label map holds whole numbers from 0 to 255."},
      {"negative", Array::from_vector<std::int32_t>({1, 3}, {4, -1, 2}), {},
       "Label map 'm' (int32) cannot be used: its values range from -1 to 4. "
       "A label map holds whole numbers from 0 to 255."},
      {"above 255", Array::from_vector<std::uint16_t>({1, 3}, {0, 300, 2}), {},
       "Label map 'm' (uint16) cannot be used: its values range from 0 to 300. "
       "A label map holds whole numbers from 0 to 255."},
      {"NaN", Array::from_vector<double>({1, 3}, {1, kNaN, 2}), {},
       "Label map 'm' (float64) cannot be used: its values range from 1 to 2 and include NaN. "
       "A label map holds whole numbers from 0 to 255."},
      {"only NaN", Array::from_vector<float>({1, 2}, {NAN, NAN}), {},
       "Label map 'm' (float32) cannot be used: all its values are NaN. "
       "A label map holds whole numbers from 0 to 255."},
      {"infinity", Array::from_vector<double>({1, 2}, {0, INFINITY}), {},
       "Label map 'm' (float64) cannot be used: its values range from 0 to inf. "
       "A label map holds whole numbers from 0 to 255."},
      {"int64 in range", Array::from_vector<std::int64_t>({3}, {0, 9, 255}), {0, 9, 255}, ""},
      {"int64 far out of range, exactly", Array::from_vector<std::int64_t>({2}, {0, 9007199254740993}), {},
       "Label map 'm' (int64) cannot be used: its values range from 0 to 9007199254740993. "
       "A label map holds whole numbers from 0 to 255."},
      {"uint16 in range", Array::from_vector<std::uint16_t>({2, 2}, {0, 255, 17, 1}), {0, 255, 17, 1}, ""},
      {"int8", Array::from_vector<std::int8_t>({2}, {3, 127}), {3, 127}, ""},
      {"bool", Array::from_vector<bool>({3}, {true, false, true}), {1, 0, 1}, ""},
      {"empty float", Array(DType::f64, {0, 3, 4}), {}, ""},
      {"float64 255 exactly", Array::from_vector<double>({2}, {255.0, 0.0}), {255, 0}, ""},
      {"float64 just above 255", Array::from_vector<double>({2}, {255.5, 0.0}), {},
       "Label map 'm' (float64) cannot be used: its values range from 0 to 255.5 and include the fraction 255.5. "
       "A label map holds whole numbers from 0 to 255."},
      {"float64 subnormal", Array::from_vector<double>({2}, {5e-324, 1.0}), {},
       "Label map 'm' (float64) cannot be used: its values range from 5e-324 to 1 and include the fraction 5e-324. "
       "A label map holds whole numbers from 0 to 255."},
      {"float64 2^53+1 rounds to a whole number far out of range", Array::from_vector<double>({1}, {9007199254740993.0}), {},
       "Label map 'm' (float64) cannot be used: its values range from 9007199254740992 to 9007199254740992. "
       "A label map holds whole numbers from 0 to 255."},
      {"float32 negative infinity", Array::from_vector<float>({2}, {-INFINITY, 1.0f}), {},
       "Label map 'm' (float32) cannot be used: its values range from -inf to 1. "
       "A label map holds whole numbers from 0 to 255."},
      {"int64 extremes", Array::from_vector<std::int64_t>({2}, {std::numeric_limits<std::int64_t>::min(),
                                                               std::numeric_limits<std::int64_t>::max()}), {},
       "Label map 'm' (int64) cannot be used: its values range from -9223372036854775808 to 9223372036854775807. "
       "A label map holds whole numbers from 0 to 255."},
      {"uint64 above 2^63", Array::from_vector<std::uint64_t>({2}, {1, 9223372036854775809ull}), {},
       "Label map 'm' (uint64) cannot be used: its values range from 1 to 9223372036854775809. "
       "A label map holds whole numbers from 0 to 255."},
      {"uint64 256 wraps to 0 in 8 bits", Array::from_vector<std::uint64_t>({2}, {256, 1}), {},
       "Label map 'm' (uint64) cannot be used: its values range from 1 to 256. "
       "A label map holds whole numbers from 0 to 255."},
      {"int8 negative", Array::from_vector<std::int8_t>({2}, {-1, 3}), {},
       "Label map 'm' (int8) cannot be used: its values range from -1 to 3. "
       "A label map holds whole numbers from 0 to 255."},
      {"int16 -256 wraps to 0 in 8 bits", Array::from_vector<std::int16_t>({2}, {-256, 3}), {},
       "Label map 'm' (int16) cannot be used: its values range from -256 to 3. "
       "A label map holds whole numbers from 0 to 255."},
      {"a fraction only in the last of 3 million voxels", long_map_ending_in(0.5, 3000000), {},
       "Label map 'm' (float32) cannot be used: its values range from 0 to 11 and include the fraction 0.5. "
       "A label map holds whole numbers from 0 to 255."},
      {"NaN only in the last of 3 million voxels", long_map_ending_in(kNaN, 3000000), {},
       "Label map 'm' (float32) cannot be used: its values range from 0 to 11 and include NaN. "
       "A label map holds whole numbers from 0 to 255."},
      {"256 only in the last of 3 million voxels", long_map_ending_in(256, 3000000), {},
       "Label map 'm' (float32) cannot be used: its values range from 0 to 256. "
       "A label map holds whole numbers from 0 to 255."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LabelMapConversion r = convert_label_map(c.map, "m");
    // Compared for accepted maps as well, where the error must be empty.
    EXPECT_EQ(r.error, c.error);
    // A refused map must leave no usable array behind, so a caller cannot go on with partly
    // converted labels. The remaining checks need a valid map and are skipped.
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok());
      EXPECT_FALSE(r.map.valid());
      continue;
    }
    // Fatal, because the lines below read the converted map; a failure here ends the whole test
    // and not just this row.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.map.dtype(), DType::u8);
    // The shape has to survive even without elements, as with {0, 3, 4}.
    EXPECT_EQ(r.map.shape(), c.map.shape());
    EXPECT_EQ(u8_values(r.map), c.converted);
    // No row holds uint8 data, so each accepted map has been converted and must own its memory.
    // Writing to the result then leaves the source unchanged.
    EXPECT_FALSE(r.map.shares_buffer(c.map));
  }
}

// The exception to the copying above: data that is already 8-bit is passed through, so the result
// and its source share memory and a write through one is seen in the other.
TEST(LabelValues, An8BitMapIsKeptWithoutACopy) {
  const Array map = Array::from_vector<std::uint8_t>({1, 2, 2}, {0, 200, 255, 3});
  const LabelMapConversion r = convert_label_map(map, "m");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.map.shares_buffer(map));
  // Sharing a buffer would still permit a view that starts elsewhere in it; equal raw() values
  // rule that out.
  EXPECT_EQ(r.map.raw(), map.raw());
}

// Converts a whole dictionary of maps. Key order is kept, 8-bit maps are shared, others are
// converted, and one bad map makes the whole call throw.
TEST(LabelValues, ASetIsConvertedInOrderAndTheFirstRefusedMapIsNamed) {
  const Array u8 = Array::from_vector<std::uint8_t>({2}, {1, 2});
  // One map of each sort: "a" can be passed on as it is, "b" needs converting from float32.
  nd::Dict maps{{"a", nd::Value(u8)}, {"b", nd::Value(Array::from_vector<float>({2}, {3, 4}))}};
  const nd::Dict out = label_maps_as_u8(maps);
  // Compared as an ordered list, so a result with the same keys in another order fails.
  EXPECT_EQ(out.keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(out.at("a").as_array().shares_buffer(u8));
  EXPECT_EQ(out.at("b").as_array().dtype(), DType::u8);
  EXPECT_EQ(u8_values(out.at("b").as_array()), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(maps.at("b").as_array().dtype(), DType::f32);  // the argument is not changed

  // Both added maps are invalid, for different reasons: "c" holds -3 and "d" holds 999. Only the
  // message for "c" is accepted, which fixes the order of checking to that of the dictionary.
  maps.set("c", nd::Value(Array::from_vector<std::int16_t>({2}, {-3, 0})));
  maps.set("d", nd::Value(Array::from_vector<std::int16_t>({2}, {999, 0})));
  // Caught by hand instead of with EXPECT_THROW, because the message is examined too.
  try {
    label_maps_as_u8(maps);
    // Without this line the test would pass silently if nothing were thrown.
    ADD_FAILURE() << "a map with negative values was accepted";
  } catch (const nd::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Label map 'c' (int16) cannot be used: its values range from -3 to 0. "
              "A label map holds whole numbers from 0 to 255.");
  }
  // An entry that is not an array at all is refused with the same exception type.
  EXPECT_THROW(label_maps_as_u8(nd::Dict{{"t", nd::Value(std::string("text"))}}), nd::ValueError);
}

// The count is exact up to stop_after. Beyond it the result is stop_after + 1, which tells a
// caller only that there are more.
TEST(LabelValues, DistinctValuesAreCountedUpToTheStop) {
  // Fills an array with (i % modulo) + offset; the first argument serves only to choose the
  // element type. For 500 elements, modulo 30 and offset -15 the values run from -15 to 14, which
  // makes 30 distinct ones.
  auto ramp = [](auto zero, std::int64_t n, std::int64_t modulo, std::int64_t offset = 0) {
    using T = decltype(zero);
    std::vector<T> v;
    for (std::int64_t i = 0; i < n; ++i) v.push_back(T((i % modulo) + offset));
    return Array::from_vector<T>({n}, v);
  };
  struct Case {
    const char* name;
    Array a;
    std::size_t stop_after;
    std::size_t expected;
  };
  // The stop is tested on both sides: with a stop of 100, a hundred distinct values give 100, but
  // 256 give 101, and a stop of 0 gives 1 as soon as there is a value. In the NaN row both NaNs
  // count once and -0.0 equals 0.0, so NaN, 1 and 0 make 3. In the u32 row the 5 that returns
  // after the 9s is not counted again, giving 2.
  const Case cases[] = {
      {"u8 below the stop", ramp(std::uint8_t{}, 1000, 49), 100, 49},
      {"u8 exactly at the stop", ramp(std::uint8_t{}, 1000, 100), 100, 100},
      {"u8 past the stop", ramp(std::uint8_t{}, 1000, 256), 100, 101},
      {"u16 histogram", ramp(std::uint16_t{}, 70000, 65536), 70000, 65536},
      {"i16 negative values", ramp(std::int16_t{}, 500, 30, -15), 100, 30},
      {"i8 negative values", ramp(std::int8_t{}, 500, 256, -128), 1000, 256},
      {"i32", ramp(std::int32_t{}, 5000, 77, -40), 100, 77},
      {"i64 past the stop", ramp(std::int64_t{}, 5000, 5000), 100, 101},
      {"u32 runs of one value", Array::from_vector<std::uint32_t>({6}, {5, 5, 5, 9, 9, 5}), 100, 2},
      {"float with NaN counted once", Array::from_vector<double>({5}, {kNaN, 1, kNaN, -0.0, 0.0}), 100, 3},
      {"bool", Array::from_vector<bool>({3}, {true, false, true}), 100, 2},
      {"empty", Array(DType::f32, {0, 4}), 100, 0},
      {"stop at zero", ramp(std::uint8_t{}, 10, 3), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_distinct_values(c.a, c.stop_after), c.expected);
  }
}

// Whole numbers from 0 to 255 are labels in every element type, however many of them a map
// holds: the conversion takes them exactly, and keeps no limit on their number.
TEST(LabelValues, WholeValuesFrom0To255OfEveryElementTypeAreTakenExactlyHoweverMany) {
  // Every value 0..255 the type can hold, in a ramp, then the largest again.
  auto all_values = [](auto zero) {
    using T = decltype(zero);
    // The largest label the type can hold: 1 for bool, 127 for int8 and 255 for the rest. Taking
    // the minimum in double lets one expression serve types as different as uint64 and float.
    const double top = std::is_same_v<T, bool> ? 1.0 : std::min(255.0, double(std::numeric_limits<T>::max()));
    std::vector<T> v;
    // The counter is an int because an 8-bit one would wrap after 255 and never end the loop.
    for (int i = 0; i <= int(top); ++i) v.push_back(T(i));
    // The repeated value makes 257 elements out of 256 distinct ones, so the count checked below
    // cannot simply be the array's length.
    v.push_back(T(top));
    return Array::from_vector<T>({std::int64_t(v.size())}, v);
  };
  // One map for each of the eleven element types. The uint8 one is included although it needs no
  // conversion, since its values must come through just the same.
  const Array maps[] = {
      all_values(std::uint8_t{}), all_values(std::uint16_t{}), all_values(std::uint32_t{}),
      all_values(std::uint64_t{}), all_values(std::int8_t{}),   all_values(std::int16_t{}),
      all_values(std::int32_t{}),  all_values(std::int64_t{}),  all_values(float{}),
      all_values(double{}),        all_values(bool{}),
  };
  for (const Array& map : maps) {
    SCOPED_TRACE(std::string(nd::dtype_name(map.dtype())));
    const LabelMapConversion r = convert_label_map(map, "m");
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.map.dtype(), DType::u8);
    ASSERT_EQ(r.map.shape(), map.shape());
    // Compares through double, which represents every value from 0 to 255 exactly, so the check
    // itself adds no rounding. It stops at the first difference and reports its index.
    for (std::int64_t i = 0; i < map.size(); ++i) ASSERT_EQ(double(r.map.get_i64(i)), map.get_f64(i)) << i;
    // bool yields 2 distinct values and int8 yields 128, so the full 256 can be expected only from
    // the other types. The stop of 1000 lies well above that and does not cut the count short.
    if (map.dtype() != DType::boolean && map.dtype() != DType::i8) {
      EXPECT_EQ(count_distinct_values(r.map, 1000), 256u);
    }
  }
}

}  // namespace test_label_values
