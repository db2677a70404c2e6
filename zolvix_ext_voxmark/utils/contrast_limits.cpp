/*
 * Turns two spin-box fractions into display levels by interpolating in an intensity range. The
 * stored range is tried first; the data is scanned for its minimum and maximum only when that
 * range is refused.
 */
#include "zolvix_ext_voxmark/utils/contrast_limits.h"

#include <limits>

namespace voxmark::contrast_limits {

std::pair<double, double> contrast_window(const nd::Array& data,
                                          const std::optional<std::vector<double>>& stored_range,
                                          double spin_low, double spin_high) {
  data.require(-1, "contrast_window");
  const nd::DType t = data.dtype();
  double dmin = 0.0, dmax = 0.0;
  bool accepted = false;
  if (stored_range && stored_range->size() == 2) {
    const double smin = (*stored_range)[0], smax = (*stored_range)[1];
    // For non-floating data a stored maximum of 1.5 or less is refused: (0, 1) serves float data,
    // while uint8 data is measured instead. A NaN limit fails the first comparison.
    if (smax > smin && (smax > 1.5 || nd::is_floating(t))) {
      dmin = smin;
      dmax = smax;
      accepted = true;
    }
  }
  if (!accepted) {
    if (data.size() == 0) return {0.0, 1.0};
    std::tie(dmin, dmax) = nd::min_max(data);
    if (dmax <= dmin) {
      if (nd::is_integer(t)) {
        dmax = nd::dispatch(t, [](auto tag) {
          using T = typename decltype(tag)::type;
          return static_cast<double>(std::numeric_limits<T>::max());
        });
      } else {
        dmax = dmin + 1.0;
      }
    }
  }
  const double span = dmax - dmin;
  // Limits 100 and 300 with fractions 0.25 and 0.5 give (150, 200).
  return {dmin + span * spin_low, dmin + span * spin_high};
}

}  // namespace voxmark::contrast_limits
