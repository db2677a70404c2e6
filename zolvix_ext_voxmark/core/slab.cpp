#include "zolvix_ext_voxmark/core/slab.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace voxmark::core {

using nd::ArrayError;
using nd::DType;

// ---- SlabMask --------------------------------------------------------------------------------

SlabMask SlabMask::prepare(std::int64_t frames, std::int64_t depth, std::int64_t width) {
  if (frames < 0 || depth < 0 || width < 0)
    throw ArrayError("slab mask: negative size");
  if (depth > std::numeric_limits<std::int32_t>::max())
    throw ArrayError("slab mask: depth too large");
  SlabMask m;
  m.frames_ = frames;
  m.depth_ = depth;
  m.width_ = width;
  const auto n = static_cast<std::size_t>(frames * width);
  m.begin_.resize(n);
  m.end_.resize(n);
  m.ranges_.resize(static_cast<std::size_t>(frames));
  return m;
}

namespace {
// The loops over every column are built for AVX2 as well as for the baseline instruction set
// (integer minima and maxima of 32 bits need more than the baseline), and the loader picks the
// one the processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VOXMARK_COLUMN_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define VOXMARK_COLUMN_LOOP
#endif

// Clips n interval ends to 0 <= b <= e <= d and returns their range.
VOXMARK_COLUMN_LOOP SlabMask::FrameRange clip_ends(std::int32_t* __restrict b, std::int32_t* __restrict e,
                                                   std::int64_t n, std::int32_t d) {
  std::int32_t min_b = std::numeric_limits<std::int32_t>::max(), max_b = 0;
  std::int32_t min_e = std::numeric_limits<std::int32_t>::max(), max_e = 0;
  for (std::int64_t x = 0; x < n; ++x) {
    std::int32_t bx = b[x] < 0 ? 0 : b[x];
    bx = bx > d ? d : bx;
    std::int32_t ex = e[x] < bx ? bx : e[x];
    ex = ex > d ? d : ex;
    b[x] = bx;
    e[x] = ex;
    min_b = bx < min_b ? bx : min_b;
    max_b = bx > max_b ? bx : max_b;
    min_e = ex < min_e ? ex : min_e;
    max_e = ex > max_e ? ex : max_e;
  }
  return {min_b, max_b, min_e, max_e};
}
}  // namespace

bool SlabMask::finish_frame(std::int64_t f) {
  const auto d = static_cast<std::int32_t>(depth_);
  FrameRange r = clip_ends(begin_.data() + f * width_, end_.data() + f * width_, width_, d);
  if (width_ == 0) r = FrameRange{0, 0, 0, 0};
  ranges_[f] = r;
  return width_ == 0 || (r.max_begin == 0 && r.min_end == d);
}

SlabMask SlabMask::flat(std::int64_t frames, std::int64_t depth, std::int64_t width) {
  SlabMask m = build(frames, depth, width, [&](std::int64_t, std::int32_t* b, std::int32_t* e) {
    std::fill_n(b, width, 0);
    std::fill_n(e, width, static_cast<std::int32_t>(depth));
  });
  m.flat_ = true;
  return m;
}

SlabMask SlabMask::from_intervals(std::int64_t frames, std::int64_t depth, std::int64_t width,
                                  std::vector<std::int32_t> begin, std::vector<std::int32_t> end) {
  if (frames < 0 || width < 0) throw ArrayError("slab mask: negative size");
  const auto n = static_cast<std::size_t>(frames * width);
  if (begin.size() != n || end.size() != n)
    throw ArrayError("slab mask: interval tables do not match (frames, width)");
  return build(frames, depth, width, [&](std::int64_t f, std::int32_t* b, std::int32_t* e) {
    std::copy_n(begin.data() + f * width, width, b);
    std::copy_n(end.data() + f * width, width, e);
  });
}

nd::Array SlabMask::to_dense() const {
  nd::Array out(DType::f32, shape());
  float* p = out.data<float>();
  for (std::int64_t f = 0; f < frames_; ++f)
    for (std::int64_t z = 0; z < depth_; ++z) {
      float* row = p + (f * depth_ + z) * width_;
      for (std::int64_t x = 0; x < width_; ++x) row[x] = at(f, z, x);
    }
  return out;
}

// ---- type promotion --------------------------------------------------------------------------

namespace {
int rank_of_int(DType t) { return static_cast<int>(nd::itemsize(t)); }
DType signed_of_size(std::size_t bytes) {
  switch (bytes) {
    case 1: return DType::i8;
    case 2: return DType::i16;
    case 4: return DType::i32;
    default: return DType::i64;
  }
}
}  // namespace

DType promote_types(DType a, DType b) {
  if (a == b) return a;
  if (a == DType::boolean) return b;
  if (b == DType::boolean) return a;
  const bool fa = nd::is_floating(a), fb = nd::is_floating(b);
  if (fa && fb) return DType::f64;
  if (fa || fb) {
    const DType fl = fa ? a : b, in = fa ? b : a;
    if (fl == DType::f64) return DType::f64;
    return nd::itemsize(in) <= 2 ? DType::f32 : DType::f64;
  }
  const bool ua = nd::is_unsigned(a), ub = nd::is_unsigned(b);
  if (ua == ub) return rank_of_int(a) >= rank_of_int(b) ? a : b;
  const DType u = ua ? a : b, s = ua ? b : a;
  if (nd::itemsize(s) > nd::itemsize(u)) return s;
  if (nd::itemsize(u) >= 8) return DType::f64;
  return signed_of_size(nd::itemsize(u) * 2);
}

// ---- boundary surface ------------------------------------------------------------------------

namespace {

void check_boundary(const nd::Array& a, const char* what) {
  if (!a.valid()) throw ArrayError(std::string(what) + " boundary is missing");
  if (a.ndim() != 2)
    throw ArrayError(std::string(what) + " boundary must be 2-D (frames, width), got shape " +
                     nd::shape_str(a.shape()));
  if (a.dtype() == DType::boolean)
    throw ArrayError(std::string(what) + " boundary must hold numbers, not booleans");
  if (a.empty()) throw ArrayError(std::string(what) + " boundary is empty");
}

// The boundaries are handled in chunks of this many elements, as doubles (which hold every
// clipped value exactly: hi < 2^31); each output element is written once.
constexpr std::int64_t kChunk = 2048;

void reject_nan(const nd::Array& a, const char* what) {
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_floating_point_v<T>) {
      const T* s = a.data<T>();
      bool nan = false;
      for (std::int64_t i = 0; i < a.size(); ++i) nan |= std::isnan(s[i]);
      if (nan) throw ArrayError(std::string(what) + " boundary holds NaN");
    }
  });
}

// Elements [i0, i0 + m) of `a` clipped to [0, hi]: as doubles into d, and in a's own type into
// `out` when it is given.
void clip_chunk(const nd::Array& a, std::int64_t i0, std::int64_t m, std::int64_t hi, double* __restrict d,
                nd::Array* out) {
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!std::is_same_v<T, bool>) {
      alignas(64) T tmp[kChunk];
      const T* __restrict s = a.data<T>() + i0;
      T* __restrict o = out ? out->data<T>() + i0 : tmp;
      // hi in T (integers: at most T's largest value)
      T top;
      if constexpr (std::is_floating_point_v<T>)
        top = static_cast<T>(hi);
      else
        top = static_cast<std::uint64_t>(hi) >= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                  ? std::numeric_limits<T>::max()
                  : static_cast<T>(hi);
      for (std::int64_t k = 0; k < m; ++k) {
        const T v = s[k];
        if constexpr (std::is_unsigned_v<T>) o[k] = v > top ? top : v;
        else o[k] = v < T(0) ? T(0) : (v > top ? top : v);
      }
      for (std::int64_t k = 0; k < m; ++k) d[k] = static_cast<double>(o[k]);
    }
  });
}

// Elements [i0, i0 + m) of `a` set from d / read into d.
void store_chunk(nd::Array& a, std::int64_t i0, std::int64_t m, const double* __restrict d) {
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* __restrict o = a.data<T>() + i0;
    for (std::int64_t k = 0; k < m; ++k) o[k] = static_cast<T>(d[k]);
  });
}
void load_chunk(const nd::Array& a, std::int64_t i0, std::int64_t m, double* __restrict d) {
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* __restrict s = a.data<T>() + i0;
    for (std::int64_t k = 0; k < m; ++k) d[k] = static_cast<double>(s[k]);
  });
}

// Orders m clipped boundary values (u becomes l where u >= l) and widens the extremes of both.
// The values are finite and a zero's sign does not matter here, which lets the compiler keep
// the extremes in vector registers.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-signed-zeros", "finite-math-only")))
#endif
VOXMARK_COLUMN_LOOP void order_chunk(double* __restrict ub, const double* __restrict lb, std::int64_t m, double& umin, double& umax,
                 double& lmin, double& lmax) {
  double a = umin, b = umax, c = lmin, d = lmax;
  for (std::int64_t k = 0; k < m; ++k) {
    const double u = ub[k] >= lb[k] ? lb[k] : ub[k], l = lb[k];
    ub[k] = u;
    a = u < a ? u : a;
    b = u > b ? u : b;
    c = l < c ? l : c;
    d = l > d ? l : d;
  }
  umin = a;
  umax = b;
  lmin = c;
  lmax = d;
}

// Interval ends of m columns from boundary values as they are stored in `up` and `low` (from
// element i0 on): ceil(value - um), values and um being >= 0 and below 2^31.
void ends_chunk(const nd::Array& up, const nd::Array& low, std::int64_t i0, std::int64_t m, double um,
                double* __restrict ub, double* __restrict lb, std::int32_t* __restrict b, std::int32_t* __restrict e) {
  if (nd::is_integer(up.dtype()) && nd::is_integer(low.dtype())) {
    // whole numbers: the ceiling is the difference itself
    const auto umi = static_cast<std::int32_t>(um);
    auto ints = [&](const nd::Array& a, std::int32_t* out) {
      nd::dispatch(a.dtype(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* __restrict s = a.data<T>() + i0;
        for (std::int64_t k = 0; k < m; ++k) out[k] = static_cast<std::int32_t>(s[k]) - umi;
      });
    };
    ints(up, b);
    ints(low, e);
    return;
  }
  load_chunk(up, i0, m, ub);
  load_chunk(low, i0, m, lb);
  for (std::int64_t k = 0; k < m; ++k) {
    const double x = ub[k] - um, y = lb[k] - um;
    const auto tx = static_cast<std::int32_t>(x), ty = static_cast<std::int32_t>(y);
    b[k] = tx + static_cast<std::int32_t>(static_cast<double>(tx) < x);
    e[k] = ty + static_cast<std::int32_t>(static_cast<double>(ty) < y);
  }
}

}  // namespace

BoundarySurface _generateBoundarySurface(const nd::Array& upper, const nd::Array& lower,
                                         std::int64_t max_rows) {
  check_boundary(upper, "upper");
  check_boundary(lower, "lower");
  if (upper.shape() != lower.shape())
    throw ArrayError("upper boundary " + nd::shape_str(upper.shape()) +
                     " and lower boundary " + nd::shape_str(lower.shape()) + " differ in shape");
  if (max_rows < 1) throw ArrayError("boundary surface needs a volume depth of at least 1");
  if (max_rows - 1 > std::numeric_limits<std::int32_t>::max())
    throw ArrayError("volume depth too large");
  reject_nan(upper, "upper");
  reject_nan(lower, "lower");
  const std::int64_t hi = max_rows - 1;
  const std::int64_t frames = upper.dim(0), width = upper.dim(1), n = upper.size();

  // Clip both, order them (the upper boundary never lies below the lower one) and note the
  // extremes of both.
  const DType common = promote_types(upper.dtype(), lower.dtype());
  nd::Array up_out = nd::Array::uninitialized(common, upper.shape());
  nd::Array low_out = nd::Array::uninitialized(lower.dtype(), lower.shape());
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double umin = kInf, umax = -kInf, lmin = kInf, lmax = -kInf;
  {
    std::vector<double> buf(2 * kChunk);
    double* __restrict ub = buf.data();
    double* __restrict lb = buf.data() + kChunk;
    for (std::int64_t i0 = 0; i0 < n; i0 += kChunk) {
      const std::int64_t m = std::min(kChunk, n - i0);
      clip_chunk(upper, i0, m, hi, ub, nullptr);
      clip_chunk(lower, i0, m, hi, lb, &low_out);
      order_chunk(ub, lb, m, umin, umax, lmin, lmax);
      store_chunk(up_out, i0, m, ub);
    }
  }

  BoundarySurface s;
  s.upper_min = static_cast<std::uint32_t>(umin);  // fraction dropped (values are >= 0)
  s.lower_max = static_cast<std::uint32_t>(lmax);
  s.upper_boundary = up_out;
  s.lower_boundary = low_out;
  const std::int64_t depth = std::int64_t(s.lower_max) - std::int64_t(s.upper_min);
  const double um = s.upper_min, lm = s.lower_max;

  // Flat: every upper value is upper_min and every lower value lower_max.
  if (umin == um && umax == um && lmin == lm && lmax == lm) {
    s.slab_mask = std::make_shared<const SlabMask>(SlabMask::flat(frames, depth, width));
    s.use_slab_mask = false;
    return s;
  }
  // Row z (counted from upper_min) is inside when z >= upper - upper_min and
  // z < lower - upper_min; for integer z both tests hold exactly for z in [ceil(.), ceil(.)).
  std::vector<double> buf(2 * kChunk);
  double* __restrict ub = buf.data();
  double* __restrict lb = buf.data() + kChunk;
  s.slab_mask = std::make_shared<const SlabMask>(
      SlabMask::build(frames, depth, width, [&](std::int64_t f, std::int32_t* b, std::int32_t* e) {
        for (std::int64_t x0 = 0; x0 < width; x0 += kChunk) {
          const std::int64_t m = std::min(kChunk, width - x0);
          ends_chunk(up_out, low_out, f * width + x0, m, um, ub, lb, b + x0, e + x0);
        }
      }));
  s.use_slab_mask = true;
  return s;
}

}  // namespace voxmark::core
