#include "zolvix_ext_voxmark/core/slab.h"

#include <algorithm>
#include <array>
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

SlabMask SlabMask::flat(std::int64_t frames, std::int64_t depth, std::int64_t width) {
  SlabMask m = build(frames, depth, width, [&](std::int64_t, std::int32_t* b, std::int32_t* e) {
    const auto d = static_cast<std::int32_t>(depth);
    std::fill_n(b, width, 0);
    std::fill_n(e, width, d);
    return FrameRange{0, 0, d, d};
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
    return clip_ends(b, e, width, static_cast<std::int32_t>(depth));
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

// The boundaries are handled in chunks of this many elements, as int32 when both are integers
// and as doubles otherwise (either holds every clipped value exactly: hi < 2^31); each output
// element is written once.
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

// s clipped to [0, top] as V into d, and into o when Keep.
template <class T, class V, bool Keep>
VOXMARK_COLUMN_LOOP void clip_values(const T* __restrict s, T* __restrict o, V* __restrict d, std::int64_t m, T top) {
  for (std::int64_t k = 0; k < m; ++k) {
    const T v = s[k];
    T c;
    if constexpr (std::is_unsigned_v<T>) c = v > top ? top : v;
    else c = v < T(0) ? T(0) : (v > top ? top : v);
    if constexpr (Keep) o[k] = c;
    d[k] = static_cast<V>(c);
  }
}
template <class T, class V> VOXMARK_COLUMN_LOOP void convert_values(const V* __restrict d, T* __restrict o, std::int64_t m) {
  for (std::int64_t k = 0; k < m; ++k) o[k] = static_cast<T>(d[k]);
}
// ceil(x) for 0 <= x < 2^31.
inline std::int32_t ceil_nonneg(double x) {
  const auto t = static_cast<std::int32_t>(x);
  return t + static_cast<std::int32_t>(static_cast<double>(t) < x);
}
// Whole-number boundary values s less `offset`, at most `top`, as int32.
template <class T>
VOXMARK_COLUMN_LOOP void rows_below(const T* __restrict s, std::int32_t* __restrict d, std::int64_t m,
                                    std::int32_t offset, std::int32_t top) {
  for (std::int64_t k = 0; k < m; ++k) {
    const std::int32_t r = static_cast<std::int32_t>(s[k]) - offset;
    d[k] = r < top ? r : top;
  }
}
// ceil(v - offset) for 0 <= v - offset < 2^31, at most `top`.
VOXMARK_COLUMN_LOOP void ceil_below(const double* __restrict s, std::int32_t* __restrict d, std::int64_t m,
                                    double offset, std::int32_t top) {
  for (std::int64_t k = 0; k < m; ++k) {
    const std::int32_t r = ceil_nonneg(s[k] - offset);
    d[k] = r < top ? r : top;
  }
}

// Elements [i0, i0 + m) of `a` clipped to [0, hi]: as V into d, and in a's own type into
// `out` when it is given.
template <class V>
void clip_chunk(const nd::Array& a, std::int64_t i0, std::int64_t m, std::int64_t hi, V* d, nd::Array* out) {
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!std::is_same_v<T, bool>) {
      // hi in T (integers: at most T's largest value)
      T top;
      if constexpr (std::is_floating_point_v<T>)
        top = static_cast<T>(hi);
      else
        top = static_cast<std::uint64_t>(hi) >= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                  ? std::numeric_limits<T>::max()
                  : static_cast<T>(hi);
      if (out) clip_values<T, V, true>(a.data<T>() + i0, out->data<T>() + i0, d, m, top);
      else clip_values<T, V, false>(a.data<T>() + i0, nullptr, d, m, top);
    }
  });
}

// min(ceil(a[i] - offset), top) of elements [i0, i0 + m) into out (values of `a` are >= offset
// and below 2^31; `tmp` holds kChunk doubles).
void rows_chunk(const nd::Array& a, std::int64_t i0, std::int64_t m, std::int32_t offset, std::int32_t top,
                std::int32_t* out, double* tmp) {
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      rows_below<T>(a.data<T>() + i0, out, m, offset, top);
    } else {
      convert_values<double, T>(a.data<T>() + i0, tmp, m);
      ceil_below(tmp, out, m, offset, top);
    }
  });
}

// Orders m clipped boundary values (u becomes l where u >= l), stores the upper ones as C and
// widens the extremes of both (e: smallest and largest u, smallest and largest l). The values
// are finite and a zero's sign does not matter here, which lets the compiler keep the extremes
// in vector registers.
template <class V, class C>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-signed-zeros", "finite-math-only")))
#endif
VOXMARK_COLUMN_LOOP void order_values(const V* __restrict ub, const V* __restrict lb, C* __restrict out, std::int64_t m,
                                      V* e) {
  V lo_u = e[0], hi_u = e[1], lo_l = e[2], hi_l = e[3];
  for (std::int64_t k = 0; k < m; ++k) {
    const V u = ub[k] >= lb[k] ? lb[k] : ub[k], l = lb[k];
    out[k] = static_cast<C>(u);
    lo_u = u < lo_u ? u : lo_u;
    hi_u = u > hi_u ? u : hi_u;
    lo_l = l < lo_l ? l : lo_l;
    hi_l = l > hi_l ? l : hi_l;
  }
  e[0] = lo_u;
  e[1] = hi_u;
  e[2] = lo_l;
  e[3] = hi_l;
}

// Extremes of the ordered boundaries of a frame or of all: smallest and largest upper value,
// smallest and largest lower value.
using Extremes = std::array<double, 4>;

// Clips both boundaries into the outputs, ordering the upper one, and returns the extremes of
// every frame.
template <class V>
std::vector<Extremes> order_boundaries(const nd::Array& upper, const nd::Array& lower, std::int64_t hi,
                                       nd::Array& up_out, nd::Array& low_out) {
  const std::int64_t frames = upper.dim(0), width = upper.dim(1);
  std::vector<Extremes> ext(static_cast<std::size_t>(frames));
  std::vector<V> buf(2 * kChunk);
  V* ub = buf.data();
  V* lb = buf.data() + kChunk;
  nd::dispatch(up_out.dtype(), [&](auto tag) {
    using C = typename decltype(tag)::type;
    if constexpr (!std::is_same_v<C, bool>) {
      C* out = up_out.data<C>();
      for (std::int64_t f = 0; f < frames; ++f) {
        V e[4] = {std::numeric_limits<V>::max(), std::numeric_limits<V>::lowest(), std::numeric_limits<V>::max(),
                  std::numeric_limits<V>::lowest()};
        for (std::int64_t x0 = 0; x0 < width; x0 += kChunk) {
          const std::int64_t i0 = f * width + x0, m = std::min(kChunk, width - x0);
          clip_chunk(upper, i0, m, hi, ub, nullptr);
          clip_chunk(lower, i0, m, hi, lb, &low_out);
          order_values<V, C>(ub, lb, out + i0, m, e);
        }
        ext[f] = {static_cast<double>(e[0]), static_cast<double>(e[1]), static_cast<double>(e[2]),
                  static_cast<double>(e[3])};
      }
    }
  });
  return ext;
}


// ---- both boundaries of one integer type ----------------------------------------------------
//
// The common case (both boundaries int16, say) in one pass per frame that clips, orders and
// derives the interval ends at once. The slab's first and last row come first, from a read of
// the inputs alone: the smallest upper value after ordering is the smaller of both boundaries'
// minima and the largest lower value the lower boundary's maximum, each clipped (clipping and
// ordering keep the order of values).

// Smallest value of u and of l, largest of l.
template <class T>
VOXMARK_COLUMN_LOOP void int_extremes(const T* __restrict u, const T* __restrict l, std::int64_t n, T* ext) {
  T min_u = std::numeric_limits<T>::max(), min_l = std::numeric_limits<T>::max();
  T max_l = std::numeric_limits<T>::lowest();
  for (std::int64_t k = 0; k < n; ++k) {
    min_u = u[k] < min_u ? u[k] : min_u;
    min_l = l[k] < min_l ? l[k] : min_l;
    max_l = l[k] > max_l ? l[k] : max_l;
  }
  ext[0] = min_u;
  ext[1] = min_l;
  ext[2] = max_l;
}

// One frame's m columns: both boundaries clipped to [0, top] into lo_out and, ordered, into
// up_out; their rows below `offset`, at most d, into b and e. Returns the range of b and e.
template <class T>
VOXMARK_COLUMN_LOOP SlabMask::FrameRange int_columns(const T* __restrict us, const T* __restrict ls,
                                                     T* __restrict up_out, T* __restrict lo_out,
                                                     std::int32_t* __restrict b, std::int32_t* __restrict e,
                                                     std::int64_t m, T top, std::int32_t offset, std::int32_t d) {
  std::int32_t min_b = std::numeric_limits<std::int32_t>::max(), max_b = std::numeric_limits<std::int32_t>::lowest();
  std::int32_t min_e = std::numeric_limits<std::int32_t>::max(), max_e = std::numeric_limits<std::int32_t>::lowest();
  for (std::int64_t k = 0; k < m; ++k) {
    T u = us[k], l = ls[k];
    if constexpr (std::is_signed_v<T>) {
      u = u < T(0) ? T(0) : u;
      l = l < T(0) ? T(0) : l;
    }
    u = u > top ? top : u;
    l = l > top ? top : l;
    u = u >= l ? l : u;
    up_out[k] = u;
    lo_out[k] = l;
    std::int32_t bk = static_cast<std::int32_t>(u) - offset, ek = static_cast<std::int32_t>(l) - offset;
    bk = bk < d ? bk : d;
    ek = ek < d ? ek : d;
    b[k] = bk;
    e[k] = ek;
    min_b = bk < min_b ? bk : min_b;
    max_b = bk > max_b ? bk : max_b;
    min_e = ek < min_e ? ek : min_e;
    max_e = ek > max_e ? ek : max_e;
  }
  return {min_b, max_b, min_e, max_e};
}

// `build` is SlabMask::build, handed in by the friend that may call it.
template <class T, class Build>
BoundarySurface int_surface(const nd::Array& upper, const nd::Array& lower, std::int64_t hi, Build&& build) {
  const std::int64_t frames = upper.dim(0), width = upper.dim(1);
  // hi in T: at most T's largest value
  const T top = static_cast<std::uint64_t>(hi) >= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                    ? std::numeric_limits<T>::max()
                    : static_cast<T>(hi);
  auto clip = [top](T v) {
    if constexpr (std::is_signed_v<T>) v = v < T(0) ? T(0) : v;
    return v > top ? top : v;
  };
  const T* us = upper.data<T>();
  const T* ls = lower.data<T>();
  T ext[3];
  int_extremes<T>(us, ls, upper.size(), ext);
  BoundarySurface s;
  s.upper_min = static_cast<std::uint32_t>(std::min(clip(ext[0]), clip(ext[1])));
  s.lower_max = static_cast<std::uint32_t>(clip(ext[2]));
  nd::Array up_out = nd::Array::uninitialized(upper.dtype(), upper.shape());
  nd::Array low_out = nd::Array::uninitialized(lower.dtype(), lower.shape());
  T* uo = up_out.data<T>();
  T* lo = low_out.data<T>();
  const auto offset = static_cast<std::int32_t>(s.upper_min);
  const auto d = static_cast<std::int32_t>(s.lower_max - s.upper_min);
  // Every column covering the whole depth makes the mask flat, which happens exactly when every
  // upper value is upper_min and every lower one lower_max.
  auto mask = std::make_shared<const SlabMask>(
      build(frames, d, width, [&](std::int64_t f, std::int32_t* b, std::int32_t* e) {
        const std::int64_t i0 = f * width;
        return int_columns<T>(us + i0, ls + i0, uo + i0, lo + i0, b, e, width, top, offset, d);
      }));
  s.use_slab_mask = !mask->is_flat();
  s.slab_mask = std::move(mask);
  s.upper_boundary = up_out;
  s.lower_boundary = low_out;
  return s;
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
  const std::int64_t hi = max_rows - 1;
  if (upper.dtype() == lower.dtype() && nd::is_integer(upper.dtype())) {
    BoundarySurface s;
    nd::dispatch(upper.dtype(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) 
        s = int_surface<T>(upper, lower, hi, [](auto&&... a) { return SlabMask::build(a...); });
    });
    return s;
  }
  reject_nan(upper, "upper");
  reject_nan(lower, "lower");
  const std::int64_t frames = upper.dim(0), width = upper.dim(1);

  // Clip both, order them (the upper boundary never lies below the lower one) and note the
  // extremes of both, in one pass.
  const DType common = promote_types(upper.dtype(), lower.dtype());
  nd::Array up_out = nd::Array::uninitialized(common, upper.shape());
  nd::Array low_out = nd::Array::uninitialized(lower.dtype(), lower.shape());
  const bool whole = nd::is_integer(upper.dtype()) && nd::is_integer(lower.dtype());
  const std::vector<Extremes> ext = whole ? order_boundaries<std::int32_t>(upper, lower, hi, up_out, low_out)
                                          : order_boundaries<double>(upper, lower, hi, up_out, low_out);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double umin = kInf, umax = -kInf, lmin = kInf, lmax = -kInf;
  for (const Extremes& x : ext) {
    umin = std::min(umin, x[0]);
    umax = std::max(umax, x[1]);
    lmin = std::min(lmin, x[2]);
    lmax = std::max(lmax, x[3]);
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
  // Both ends are at least 0, the end is never below the begin (the boundaries are ordered),
  // and clipping them to the depth keeps that; a frame's range follows from its extremes, as
  // the ceiling and the clipping keep the order of values.
  std::vector<double> tmp(kChunk);
  const auto offset = static_cast<std::int32_t>(s.upper_min);
  const auto d = static_cast<std::int32_t>(depth);
  auto row = [&](double v) { return std::min(ceil_nonneg(v - um), d); };
  s.slab_mask = std::make_shared<const SlabMask>(
      SlabMask::build(frames, depth, width, [&](std::int64_t f, std::int32_t* b, std::int32_t* e) {
        for (std::int64_t x0 = 0; x0 < width; x0 += kChunk) {
          const std::int64_t m = std::min(kChunk, width - x0);
          rows_chunk(up_out, f * width + x0, m, offset, d, b + x0, tmp.data());
          rows_chunk(low_out, f * width + x0, m, offset, d, e + x0, tmp.data());
        }
        const Extremes& x = ext[static_cast<std::size_t>(f)];
        return SlabMask::FrameRange{row(x[0]), row(x[1]), row(x[2]), row(x[3])};
      }));
  s.use_slab_mask = true;
  return s;
}

}  // namespace voxmark::core
