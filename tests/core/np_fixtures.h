#pragma once
// Arrays computed by numpy (tests/core/gen_fixtures.py) and helpers to compare with them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nd/array.h"

struct NpFixture {
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::vector<double> values;
};

const NpFixture& np_fixture(const std::string& name);

/// The fixture as an array of its numpy element type.
inline nd::Array np_array(const std::string& name) {
  const NpFixture& f = np_fixture(name);
  nd::Array a(nd::dtype_from_name(f.dtype), f.shape);
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* p = a.data<T>();
    for (std::size_t i = 0; i < f.values.size(); ++i) p[i] = static_cast<T>(f.values[i]);
  });
  return a;
}

/// Element-wise equality of values and shape (the element type is checked separately).
inline ::testing::AssertionResult same_values(const nd::Array& got, const nd::Array& want,
                                              double tol = 0.0) {
  if (got.shape() != want.shape())
    return ::testing::AssertionFailure() << "shape " << nd::shape_str(got.shape()) << " != "
                                         << nd::shape_str(want.shape());
  for (std::int64_t i = 0; i < got.size(); ++i) {
    const double g = got.get_f64(i), w = want.get_f64(i);
    if (!(std::fabs(g - w) <= tol))
      return ::testing::AssertionFailure() << "element " << i << ": " << g << " != " << w;
  }
  return ::testing::AssertionSuccess();
}
