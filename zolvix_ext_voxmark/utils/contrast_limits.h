#pragma once
// The contrast-window rule: two spin-box fractions mapped onto the intensity range of the
// shown data (or onto the range the window keeps for it) give the display levels.

#include <optional>
#include <utility>
#include <vector>

#include "nd/array.h"

namespace voxmark::contrast_limits {

/// (low, high) = dmin + (dmax - dmin) * (spin_low, spin_high), where (dmin, dmax) is the
/// stored range when it is usable, else the data's range (NaN elements are ignored; an
/// all-NaN array counts as flat at 0). Flat integer data stretches to the type's maximum,
/// flat other data to dmin + 1; empty data without a usable stored range gives (0, 1).
std::pair<double, double> contrast_window(const nd::Array& data,
                                          const std::optional<std::vector<double>>& stored_range,
                                          double spin_low, double spin_high);

}  // namespace voxmark::contrast_limits
