/*
 * Rescales an array to float64 in parallel ranges; each output element depends only on its own
 * input, so the split cannot change results.
 */
#include "zolvix/utils/utilsDataProcessing.h"

#include <cmath>

#include "nd/parallel.h"

namespace zolvix {

nd::Array DataProcessing::mat2gray(const nd::Array& image, double low, double high) {
  image.require(-1, "mat2gray");
  // Every element is written below: the buffer is not zeroed first.
  nd::Array out = nd::Array::uninitialized(nd::DType::f64, image.shape());
  double* d = out.data<double>();
  const std::int64_t n = image.size();
  const double span = high - low;
  nd::dispatch(image.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* s = static_cast<const T*>(image.raw());
    nd::parallel_for_bytes(n, sizeof(T) + sizeof(double), [=](std::int64_t i0, std::int64_t i1) {
      for (std::int64_t i = i0; i < i1; ++i) {
        const double v = static_cast<double>(s[i]);
        double r;
        // Tested first because NaN fails both clip comparisons below and would reach the output.
        if (std::isnan(v)) {
          r = 0.0;
        } else if (!(span > 0)) {
          r = v > low ? 1.0 : 0.0;
        } else {
          // With low 50 and high 150, 100 gives 0.5, while 20 gives -0.3, clipped to 0.
          r = (v - low) / span;
          r = r < 0.0 ? 0.0 : (r > 1.0 ? 1.0 : r);
        }
        d[i] = r;
      }
    });
  });
  return out;
}

}  // namespace zolvix
