#pragma once
// Host image-processing helpers.

#include "nd/array.h"

namespace zolvix {

struct DataProcessing {
  /// Maps `image` linearly from [low, high] to [0, 1] as float64, clipping values outside.
  /// A zero-width window (high <= low) maps values <= low to 0 and values above to 1, so no
  /// division by zero happens; NaN gives 0.
  static nd::Array mat2gray(const nd::Array& image, double low, double high);
};

}  // namespace zolvix
