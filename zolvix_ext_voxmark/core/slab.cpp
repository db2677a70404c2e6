#include "zolvix_ext_voxmark/core/slab.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace voxmark::core {

using nd::ArrayError;
using nd::DType;

// ---- SlabMask --------------------------------------------------------------------------------

SlabMask SlabMask::flat(std::int64_t frames, std::int64_t depth, std::int64_t width) {
  if (frames < 0 || depth < 0 || width < 0)
    throw ArrayError("slab mask: negative size");
  if (depth > std::numeric_limits<std::int32_t>::max())
    throw ArrayError("slab mask: depth too large");
  SlabMask m;
  m.frames_ = frames;
  m.depth_ = depth;
  m.width_ = width;
  m.flat_ = true;
  m.begin_.assign(static_cast<std::size_t>(frames * width), 0);
  m.end_.assign(static_cast<std::size_t>(frames * width), static_cast<std::int32_t>(depth));
  m.compute_ranges();
  return m;
}

SlabMask SlabMask::from_intervals(std::int64_t frames, std::int64_t depth, std::int64_t width,
                                  std::vector<std::int32_t> begin, std::vector<std::int32_t> end) {
  if (frames < 0 || depth < 0 || width < 0)
    throw ArrayError("slab mask: negative size");
  if (depth > std::numeric_limits<std::int32_t>::max())
    throw ArrayError("slab mask: depth too large");
  const auto n = static_cast<std::size_t>(frames * width);
  if (begin.size() != n || end.size() != n)
    throw ArrayError("slab mask: interval tables do not match (frames, width)");
  SlabMask m;
  m.frames_ = frames;
  m.depth_ = depth;
  m.width_ = width;
  const auto d = static_cast<std::int32_t>(depth);
  bool all = true;
  for (std::size_t i = 0; i < n; ++i) {
    begin[i] = std::clamp<std::int32_t>(begin[i], 0, d);
    end[i] = std::clamp<std::int32_t>(end[i], begin[i], d);
    all = all && begin[i] == 0 && end[i] == d;
  }
  m.flat_ = all;
  m.begin_ = std::move(begin);
  m.end_ = std::move(end);
  m.compute_ranges();
  return m;
}

void SlabMask::compute_ranges() {
  ranges_.assign(static_cast<std::size_t>(frames_), FrameRange{0, 0, 0, 0});
  for (std::int64_t f = 0; f < frames_; ++f) {
    const std::int32_t* b = begin_row(f);
    const std::int32_t* e = end_row(f);
    FrameRange r{std::numeric_limits<std::int32_t>::max(), 0,
                 std::numeric_limits<std::int32_t>::max(), 0};
    for (std::int64_t x = 0; x < width_; ++x) {
      r.min_begin = std::min(r.min_begin, b[x]);
      r.max_begin = std::max(r.max_begin, b[x]);
      r.min_end = std::min(r.min_end, e[x]);
      r.max_end = std::max(r.max_end, e[x]);
    }
    if (width_ == 0) r = FrameRange{0, 0, 0, 0};
    ranges_[f] = r;
  }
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

// Copy of `a` clipped to [0, hi], same element type.
nd::Array clipped(const nd::Array& a, std::int64_t hi, const char* what) {
  nd::Array out(a.dtype(), a.shape());
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!std::is_same_v<T, bool>) {
      const T* s = a.data<T>();
      T* d = out.data<T>();
      for (std::int64_t i = 0; i < a.size(); ++i) {
        const T v = s[i];
        if constexpr (std::is_floating_point_v<T>) {
          if (std::isnan(v)) throw ArrayError(std::string(what) + " boundary holds NaN");
          d[i] = v < T(0) ? T(0) : (v > static_cast<T>(hi) ? static_cast<T>(hi) : v);
        } else if constexpr (std::is_unsigned_v<T>) {
          d[i] = static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(hi) ? static_cast<T>(hi) : v;
        } else {
          const auto w = static_cast<std::int64_t>(v);
          d[i] = w < 0 ? T(0) : (w > hi ? static_cast<T>(hi) : v);
        }
      }
    }
  });
  return out;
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
  const std::int64_t frames = upper.dim(0), width = upper.dim(1), n = upper.size();

  const nd::Array up_c = clipped(upper, hi, "upper");
  nd::Array low_c = clipped(lower, hi, "lower");
  // Both are within [0, hi] now, so double holds every value exactly (hi < 2^31).
  const DType common = promote_types(upper.dtype(), lower.dtype());
  std::vector<double> uv(static_cast<std::size_t>(n)), lv(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const double u = up_c.get_f64(i), l = low_c.get_f64(i);
    lv[i] = l;
    uv[i] = (u >= l) ? l : u;  // ordered: the upper boundary never lies below the lower one
  }
  nd::Array up_out(common, upper.shape());
  nd::dispatch(common, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* d = up_out.data<T>();
    for (std::int64_t i = 0; i < n; ++i) d[i] = static_cast<T>(uv[i]);
  });

  const double umin = *std::min_element(uv.begin(), uv.end());
  const double lmax = *std::max_element(lv.begin(), lv.end());
  BoundarySurface s;
  s.upper_min = static_cast<std::uint32_t>(umin);  // fraction dropped (values are >= 0)
  s.lower_max = static_cast<std::uint32_t>(lmax);
  s.upper_boundary = up_out;
  s.lower_boundary = low_c;
  const std::int64_t depth = std::int64_t(s.lower_max) - std::int64_t(s.upper_min);
  const double um = s.upper_min, lm = s.lower_max;

  const bool flat = std::all_of(uv.begin(), uv.end(), [&](double v) { return v == um; }) &&
                    std::all_of(lv.begin(), lv.end(), [&](double v) { return v == lm; });
  if (flat) {
    s.slab_mask = std::make_shared<const SlabMask>(SlabMask::flat(frames, depth, width));
    s.use_slab_mask = false;
    return s;
  }
  // Row z (counted from upper_min) is inside when z >= upper - upper_min and
  // z < lower - upper_min; for integer z both tests hold exactly for z in [ceil(.), ceil(.)).
  std::vector<std::int32_t> b(static_cast<std::size_t>(n)), e(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::int32_t>(std::ceil(uv[i] - um));
    e[i] = static_cast<std::int32_t>(std::ceil(lv[i] - um));
  }
  s.slab_mask = std::make_shared<const SlabMask>(
      SlabMask::from_intervals(frames, depth, width, std::move(b), std::move(e)));
  s.use_slab_mask = true;
  return s;
}

}  // namespace voxmark::core
