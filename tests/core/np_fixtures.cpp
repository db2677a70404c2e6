/*
 * Looks up a numpy fixture by name in kNumpy, throwing std::out_of_range when absent.
 */
#include "np_fixtures.h"

#include <stdexcept>

namespace {
#include "numpy_fixtures.inc"
}

const NpFixture& np_fixture(const std::string& name) {
  auto it = kNumpy.find(name);
  if (it == kNumpy.end()) throw std::out_of_range("no numpy fixture " + name);
  return it->second;
}
