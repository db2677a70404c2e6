#include "zolvix_ext_voxmark/core/label_values.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "nd/parallel.h"

namespace voxmark::core {

namespace {

/// A number as the messages write it: integers exactly, floats in their shortest form that
/// reads back to the same value of their own type.
template <class T> std::string number_text(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "1" : "0";
  } else if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
  } else {
    return std::to_string(v);
  }
}

/// What one pass over a map finds: the range of its values (NaN left out), whether it holds
/// NaN, and its first value that is not a whole number.
template <class T> struct ValueScan {
  bool any = false;  ///< a value other than NaN was seen
  T lo{}, hi{};
  bool has_nan = false;
  bool has_fraction = false;
  T fraction{};
};

template <class T> ValueScan<T> scan_values(const T* p, std::int64_t n) {
  ValueScan<T> s;
  for (std::int64_t i = 0; i < n; ++i) {
    const T v = p[i];
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) {
        s.has_nan = true;
        continue;
      }
      if (!s.has_fraction && std::isfinite(v) && v != std::trunc(v)) {
        s.has_fraction = true;
        s.fraction = v;
      }
    }
    if (!s.any) {
      s.any = true;
      s.lo = s.hi = v;
    } else {
      s.lo = v < s.lo ? v : s.lo;
      s.hi = v > s.hi ? v : s.hi;
    }
  }
  return s;
}

/// Writes `p`'s values as 8 bit into `out` in one parallel pass and tells whether every one of
/// them is a whole number 0..255 (only then is `out` the exact map). The test is the same for
/// every element: no branch leaves the loop, so it vectorises; NaN fails both comparisons.
template <class T> bool convert_whole_values(const T* p, std::uint8_t* out, std::int64_t n) {
  std::atomic<bool> all_whole{true};
  nd::parallel_for_bytes(n, std::int64_t(sizeof(T)) + 1, [&](std::int64_t b, std::int64_t e) {
    bool whole = true;
    for (std::int64_t i = b; i < e; ++i) {
      const T v = p[i];
      if constexpr (std::is_floating_point_v<T>) {
        const bool in_range = v >= T(0) && v <= T(255);
        const auto u = static_cast<std::uint8_t>(in_range ? v : T(0));
        whole &= in_range & (T(u) == v);
        out[i] = u;
      } else {
        // Signed values widen with their sign, so a negative one is far above 255 here.
        whole &= static_cast<std::uint64_t>(v) <= 255u;
        out[i] = static_cast<std::uint8_t>(v);
      }
    }
    if (!whole) all_whole.store(false, std::memory_order_relaxed);
  });
  return all_whole.load();
}

}  // namespace

LabelMapConversion convert_label_map(const nd::Array& map, const std::string& name) {
  if (!map.valid()) return {nd::Array(), "Label map '" + name + "' holds no array."};
  if (map.dtype() == nd::DType::u8) return {map, {}};
  // false and true are the labels 0 and 1
  if (map.dtype() == nd::DType::boolean) return {map.astype(nd::DType::u8), {}};
  // A map of whole values 0..255 is checked and converted in one pass; a refused one is
  // scanned again, only for the message.
  nd::Array converted = nd::Array::uninitialized(nd::DType::u8, map.shape());
  std::string problem;
  nd::dispatch(map.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bool>) {
      return;
    } else {
      if (convert_whole_values(static_cast<const T*>(map.raw()), converted.data<std::uint8_t>(), map.size())) return;
      const ValueScan<T> s = scan_values(static_cast<const T*>(map.raw()), map.size());
      // Compared as double: T(255) does not exist in every type (int8), and any value outside
      // 0..255 stays outside it as a double.
      const bool in_range = !s.any || (double(s.lo) >= 0.0 && double(s.hi) <= 255.0);
      if (in_range && !s.has_nan && !s.has_fraction) return;
      std::string range = s.any ? "its values range from " + number_text(s.lo) + " to " + number_text(s.hi)
                                : std::string("all its values are NaN");
      if (s.any && s.has_fraction) range += " and include the fraction " + number_text(s.fraction);
      if (s.any && s.has_nan) range += (s.has_fraction ? ", and NaN" : " and include NaN");
      problem = "Label map '" + name + "' (" + std::string(nd::dtype_name(map.dtype())) +
                ") cannot be used: " + range + ". A label map holds whole numbers from 0 to 255.";
    }
  });
  if (!problem.empty()) return {nd::Array(), problem};
  return {std::move(converted), {}};
}

nd::Dict label_maps_as_u8(const nd::Dict& maps) {
  nd::Dict out;
  for (const auto& [name, value] : maps) {
    if (!value.is_array()) throw nd::ValueError("Label map '" + name + "' is not an array.");
    LabelMapConversion c = convert_label_map(value.as_array(), name);
    if (!c.ok()) throw nd::ValueError(c.error);
    out.set(name, nd::Value(std::move(c.map)));
  }
  return out;
}

std::size_t count_distinct_values(const nd::Array& a, std::size_t stop_after) {
  if (!a.valid()) return 0;
  const std::int64_t n = a.size();
  return nd::dispatch(a.dtype(), [&](auto tag) -> std::size_t {
    using T = typename decltype(tag)::type;
    const T* p = static_cast<const T*>(a.raw());
    std::size_t count = 0;
    if constexpr (sizeof(T) <= 2 && !std::is_floating_point_v<T>) {
      // Small integer types: a table of the values seen, one entry per possible value, marked
      // without branches block by block; the count is taken after each block, so the pass
      // stops within a block of the point where the count passes the stop.
      using U = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>>;
      constexpr std::size_t kValues = std::size_t(std::numeric_limits<U>::max()) + 1;
      constexpr std::int64_t kBlock = std::int64_t(kValues) * 16;
      std::vector<std::uint8_t> seen(kValues, 0);
      for (std::int64_t start = 0; start < n; start += kBlock) {
        const std::int64_t end = std::min(n, start + kBlock);
        for (std::int64_t i = start; i < end; ++i) seen[static_cast<U>(p[i])] = 1;
        count = 0;
        for (std::uint8_t s : seen) count += s;
        if (count > stop_after) return stop_after + 1;
      }
      return count;
    } else {
      std::unordered_set<T> seen;
      bool nan_seen = false;
      for (std::int64_t i = 0; i < n; ++i) {
        const T v = p[i];
        if (i > 0 && v == p[i - 1]) continue;  // runs of one value are common in label maps
        if constexpr (std::is_floating_point_v<T>) {
          if (std::isnan(v)) {
            if (nan_seen) continue;
            nan_seen = true;
            if (++count > stop_after) return stop_after + 1;
            continue;
          }
        }
        if (!seen.insert(v).second) continue;
        if (++count > stop_after) return stop_after + 1;
      }
      return count;
    }
  });
}

}  // namespace voxmark::core
