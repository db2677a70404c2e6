#pragma once
// The host's workspace mapping: variable name -> value, in insertion order.

#include "nd/value.h"

namespace zolvix {

class DataDict : public nd::Dict {
 public:
  using nd::Dict::Dict;
  DataDict() = default;
  DataDict(const nd::Dict& d) : nd::Dict(d) {}
};

}  // namespace zolvix
