#include "zolvix_ext_voxmark/core/enface.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace voxmark::core {

using nd::ArrayError;
using nd::DType;

ProjectionKind projection_kind(std::string_view t) {
  if (t == "Maximum") return ProjectionKind::Maximum;
  if (t == "Minimum") return ProjectionKind::Minimum;
  if (t == "Thickness") return ProjectionKind::Thickness;
  return ProjectionKind::Mean;
}

namespace {

// Where the slab of one call lies in the volume, and whether the mask is applied.
struct SlabGeometry {
  std::int64_t frames = 0, depth_v = 0, width = 0;  // volume shape
  std::int64_t upper_min = 0;
  std::int64_t depth = 0;  // lower_max - upper_min (> 0)
  std::int64_t avail = 0;  // slab rows that exist in the volume
  const SlabMask* mask = nullptr;  // non-null when masked
};

SlabGeometry geometry(const nd::Array& vol, std::int64_t upper_min, std::int64_t lower_max,
                      const SlabMask* slab_mask, bool use_slab_mask) {
  if (!vol.valid()) throw ArrayError("en-face projection: no volume");
  if (vol.ndim() != 3)
    throw ArrayError("en-face projection needs a 3-D volume (frames, depth, width), got shape " +
                     nd::shape_str(vol.shape()));
  if (vol.dtype() == DType::boolean)
    throw ArrayError("en-face projection needs a numeric volume, not booleans");
  if (upper_min < 0 || lower_max < 0)
    throw ArrayError("en-face projection: negative slab row");
  SlabGeometry g;
  g.frames = vol.dim(0);
  g.depth_v = vol.dim(1);
  g.width = vol.dim(2);
  g.upper_min = upper_min;
  g.depth = lower_max - upper_min;
  g.avail = std::clamp<std::int64_t>(std::min(lower_max, g.depth_v) - upper_min, 0, std::max<std::int64_t>(g.depth, 0));
  if (g.depth > 0 && use_slab_mask && slab_mask) {
    if (slab_mask->shape() != nd::Shape{g.frames, g.depth, g.width})
      throw ArrayError("slab mask of shape " + nd::shape_str(slab_mask->shape()) +
                       " does not match the slab " +
                       nd::shape_str({g.frames, g.depth, g.width}) + " of the volume");
    if (g.avail != g.depth)
      throw ArrayError("slab rows " + std::to_string(upper_min) + ".." +
                       std::to_string(lower_max) + " exceed the volume depth " +
                       std::to_string(g.depth_v));
    g.mask = slab_mask;
  }
  return g;
}

// Visits the slab rows of frame f: full(row, z) for rows inside the slab in every column,
// part(row, z, b, e) for rows inside only some columns (b, e: the interval ends per column).
// Rows outside every column's interval are not visited.
template <class T, class Full, class Part>
inline void walk_frame(const T* vol, const SlabGeometry& g, std::int64_t f, Full&& full,
                       Part&& part) {
  const T* base = vol + (f * g.depth_v + g.upper_min) * g.width;
  if (!g.mask) {
    for (std::int64_t z = 0; z < g.avail; ++z) full(base + z * g.width, z);
    return;
  }
  const auto& r = g.mask->frame_range(f);
  const std::int32_t* b = g.mask->begin_row(f);
  const std::int32_t* e = g.mask->end_row(f);
  if (r.max_begin < r.min_end) {
    for (std::int64_t z = r.min_begin; z < r.max_begin; ++z) part(base + z * g.width, z, b, e);
    for (std::int64_t z = r.max_begin; z < r.min_end; ++z) full(base + z * g.width, z);
    for (std::int64_t z = r.min_end; z < r.max_end; ++z) part(base + z * g.width, z, b, e);
  } else {
    for (std::int64_t z = r.min_begin; z < r.max_end; ++z) part(base + z * g.width, z, b, e);
  }
}

inline std::int32_t column_count(const SlabGeometry& g, std::int64_t f, std::int64_t x) {
  return g.mask ? g.mask->count(f, x) : static_cast<std::int32_t>(g.avail);
}

// Sum type of the mean: exact integers where they cannot overflow, double for wide integers
// (numpy adds them in double, row after row), the volume's own type for floats.
template <class T> struct SumType { using type = double; };
template <> struct SumType<std::uint8_t> { using type = std::uint32_t; };
template <> struct SumType<std::uint16_t> { using type = std::uint64_t; };
template <> struct SumType<std::int8_t> { using type = std::int32_t; };
template <> struct SumType<std::int16_t> { using type = std::int64_t; };
template <> struct SumType<float> { using type = float; };

// u16 sums fit 32 bits for up to 65537 rows; use the narrower accumulator then (faster).
template <class T, class S, class OutFn>
void mean_kernel_acc(const T* vol, const SlabGeometry& g, OutFn&& out) {
#pragma omp parallel
  {
    std::vector<S> acc(static_cast<std::size_t>(g.width));
#pragma omp for schedule(static)
    for (std::int64_t f = 0; f < g.frames; ++f) {
      S* __restrict a = acc.data();
      std::fill(acc.begin(), acc.end(), S(0));
      const std::int64_t W = g.width;
      walk_frame(
          vol, g, f,
          [&](const T* __restrict row, std::int64_t) {
            for (std::int64_t x = 0; x < W; ++x) a[x] += static_cast<S>(row[x]);
          },
          [&](const T* __restrict row, std::int64_t z, const std::int32_t* __restrict b,
              const std::int32_t* __restrict e) {
            const auto zz = static_cast<std::int32_t>(z);
            for (std::int64_t x = 0; x < W; ++x)
              a[x] += (zz >= b[x] && zz < e[x]) ? static_cast<S>(row[x]) : S(0);
          });
      out(f, a);
    }
  }
}

template <class T, class OutFn> void mean_kernel(const T* vol, const SlabGeometry& g, OutFn&& out) {
  using S = typename SumType<T>::type;
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    if (g.depth <= 65537) return mean_kernel_acc<T, std::uint32_t>(vol, g, out);
  }
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (g.depth > 16843009) return mean_kernel_acc<T, std::uint64_t>(vol, g, out);
  }
  mean_kernel_acc<T, S>(vol, g, out);
}

// Largest of 0 and the values (rows outside the mask count as 0); NaN is skipped.
template <class T, class OutFn> void max_kernel(const T* vol, const SlabGeometry& g, OutFn&& out) {
#pragma omp parallel
  {
    std::vector<T> acc(static_cast<std::size_t>(g.width));
#pragma omp for schedule(static)
    for (std::int64_t f = 0; f < g.frames; ++f) {
      T* __restrict a = acc.data();
      std::fill(acc.begin(), acc.end(), T(0));
      const std::int64_t W = g.width;
      walk_frame(
          vol, g, f,
          [&](const T* __restrict row, std::int64_t) {
            for (std::int64_t x = 0; x < W; ++x) a[x] = row[x] > a[x] ? row[x] : a[x];
          },
          [&](const T* __restrict row, std::int64_t z, const std::int32_t* __restrict b,
              const std::int32_t* __restrict e) {
            const auto zz = static_cast<std::int32_t>(z);
            for (std::int64_t x = 0; x < W; ++x) {
              const T v = (zz >= b[x] && zz < e[x]) ? row[x] : T(0);
              a[x] = v > a[x] ? v : a[x];
            }
          });
      out(f, a);
    }
  }
}

// Smallest of the values inside the mask (NaN skipped); the caller maps empty columns to 65535.
template <class T, class OutFn> void min_kernel(const T* vol, const SlabGeometry& g, OutFn&& out) {
  const T start = std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity()
                                                        : std::numeric_limits<T>::max();
#pragma omp parallel
  {
    std::vector<T> acc(static_cast<std::size_t>(g.width));
#pragma omp for schedule(static)
    for (std::int64_t f = 0; f < g.frames; ++f) {
      T* __restrict a = acc.data();
      std::fill(acc.begin(), acc.end(), start);
      const std::int64_t W = g.width;
      walk_frame(
          vol, g, f,
          [&](const T* __restrict row, std::int64_t) {
            for (std::int64_t x = 0; x < W; ++x) a[x] = row[x] < a[x] ? row[x] : a[x];
          },
          [&](const T* __restrict row, std::int64_t z, const std::int32_t* __restrict b,
              const std::int32_t* __restrict e) {
            const auto zz = static_cast<std::int32_t>(z);
            for (std::int64_t x = 0; x < W; ++x) {
              const T v = (zz >= b[x] && zz < e[x]) ? row[x] : start;
              a[x] = v < a[x] ? v : a[x];
            }
          });
      out(f, a);
    }
  }
}

template <class T> constexpr bool small_int_or_f32() {
  return std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t> ||
         std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::int16_t> ||
         std::is_same_v<T, float>;
}

template <class T>
nd::Array project_typed(const nd::Array& volume, const SlabGeometry& g, ProjectionKind kind) {
  const T* vol = volume.data<T>();
  const std::int64_t F = g.frames, W = g.width;
  const bool masked = g.mask != nullptr;
  bool single = false;
  switch (kind) {
    case ProjectionKind::Mean: single = std::is_same_v<T, float> && !masked; break;
    case ProjectionKind::Maximum:
      single = masked ? small_int_or_f32<T>() : std::is_same_v<T, float>;
      break;
    case ProjectionKind::Minimum: single = std::is_same_v<T, float>; break;
    case ProjectionKind::Thickness: single = true; break;
  }
  nd::Array P(single ? DType::f32 : DType::f64, {F, W});
  auto store = [&](std::int64_t f, std::int64_t x, double v) {
    if (single) P.data<float>()[f * W + x] = static_cast<float>(v);
    else P.data<double>()[f * W + x] = v;
  };
  switch (kind) {
    case ProjectionKind::Mean:
      mean_kernel<T>(vol, g, [&](std::int64_t f, const auto* a) {
        using S = std::remove_cv_t<std::remove_pointer_t<decltype(a)>>;
        for (std::int64_t x = 0; x < W; ++x) {
          const std::int32_t c = column_count(g, f, x);
          double v = 0.0;
          if constexpr (std::is_same_v<S, float>) {
            // float32 sum; numpy divides it by the row count in float32 unmasked and in
            // float64 when masked
            if (c > 0) v = masked ? static_cast<double>(a[x]) / c : static_cast<double>(a[x] / static_cast<float>(c));
          } else {
            if (c > 0) v = static_cast<double>(a[x]) / static_cast<double>(c);
          }
          store(f, x, v);
        }
      });
      break;
    case ProjectionKind::Maximum:
      max_kernel<T>(vol, g, [&](std::int64_t f, const T* a) {
        for (std::int64_t x = 0; x < W; ++x) store(f, x, static_cast<double>(a[x]));
      });
      break;
    case ProjectionKind::Minimum:
      min_kernel<T>(vol, g, [&](std::int64_t f, const T* a) {
        for (std::int64_t x = 0; x < W; ++x) {
          const double v = column_count(g, f, x) > 0 ? std::min(65535.0, static_cast<double>(a[x]))
                                                     : 65535.0;
          store(f, x, v);
        }
      });
      break;
    case ProjectionKind::Thickness:
      // No voxel is read: the thickness is the slab depth, or each column's slab rows.
      for (std::int64_t f = 0; f < F; ++f)
        for (std::int64_t x = 0; x < W; ++x)
          store(f, x, masked ? g.mask->count(f, x) : static_cast<double>(g.depth));
      break;
  }
  return P;
}

}  // namespace

nd::Array project_enface(const nd::Array& volumeData, std::int64_t upper_min,
                         std::int64_t lower_max, const SlabMask* slab_mask, ProjectionKind kind,
                         bool use_slab_mask) {
  const SlabGeometry g = geometry(volumeData, upper_min, lower_max, slab_mask, use_slab_mask);
  // An empty or inverted row range projects to zeros (also "Thickness", whose D would be <= 0).
  if (g.depth <= 0) return nd::Array(DType::f64, {g.frames, g.width});
  return nd::dispatch(volumeData.dtype(), [&](auto tag) -> nd::Array {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bool>) {
      throw ArrayError("en-face projection needs a numeric volume");
    } else {
      return project_typed<T>(volumeData, g, kind);
    }
  });
}

namespace {
inline std::uint8_t trunc_u8(double v) {
  if (!(v > 0.0)) return 0;  // also NaN
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(v);
}
}  // namespace

nd::Array stretch_to_u8(const nd::Array& P) {
  P.require(-1, "projection");
  nd::Array out(DType::u8, P.shape());
  std::uint8_t* o = out.data<std::uint8_t>();
  const auto [lo_d, hi_d] = nd::min_max(P);
  const std::int64_t n = P.size();
  if (P.dtype() == DType::f32) {
    // numpy: (P - lo) * 255.0 / (hi - lo + 1e-6) with P float32: the difference and the
    // product are float32; hi - lo is a float32 scalar, + 1e-6 makes it a double, which the
    // float32 array division takes back to float32.
    const float lo = static_cast<float>(lo_d), hi = static_cast<float>(hi_d);
    const float den = static_cast<float>(static_cast<double>(hi - lo) + 1e-6);
    const float* p = P.data<float>();
#pragma omp parallel for schedule(static) if (n > 65536)
    for (std::int64_t i = 0; i < n; ++i) {
      const float d = p[i] - lo;
      const float m = d * 255.0f;
      o[i] = trunc_u8(static_cast<double>(m / den));
    }
  } else if (P.dtype() == DType::f64) {
    const double lo = lo_d, den = (hi_d - lo_d) + 1e-6;
    const double* p = P.data<double>();
#pragma omp parallel for schedule(static) if (n > 65536)
    for (std::int64_t i = 0; i < n; ++i) o[i] = trunc_u8((p[i] - lo) * 255.0 / den);
  } else {
    const double lo = lo_d, den = (hi_d - lo_d) + 1e-6;
    for (std::int64_t i = 0; i < n; ++i) o[i] = trunc_u8((P.get_f64(i) - lo) * 255.0 / den);
  }
  return out;
}

nd::Array truncate_to_u8(const nd::Array& P) {
  P.require(-1, "projection");
  if (P.dtype() == DType::u8) return P.copy();
  nd::Array out(DType::u8, P.shape());
  std::uint8_t* o = out.data<std::uint8_t>();
  for (std::int64_t i = 0; i < P.size(); ++i) o[i] = trunc_u8(P.get_f64(i));
  return out;
}

nd::Array _generateEnfaceImage(const nd::Array& volumeData, std::int64_t upper_min,
                               std::int64_t lower_max, const SlabMask* slab_mask,
                               std::string_view projectType, bool normalize, bool use_slab_mask) {
  const ProjectionKind kind = projection_kind(projectType);
  if (kind == ProjectionKind::Maximum && !normalize)
    return _generate_enface_max_projection(volumeData, upper_min, lower_max, slab_mask,
                                           use_slab_mask);
  const nd::Array P =
      project_enface(volumeData, upper_min, lower_max, slab_mask, kind, use_slab_mask);
  return normalize ? stretch_to_u8(P) : truncate_to_u8(P);
}

nd::Array _proj_mean_enface(const nd::Array& volume_data, std::int64_t upper_min,
                            std::int64_t lower_max, const SlabMask* slab_mask,
                            bool use_slab_mask) {
  return project_enface(volume_data, upper_min, lower_max, slab_mask, ProjectionKind::Mean,
                        use_slab_mask);
}

namespace {
// Maximum projection of the given frames straight into an 8-bit image.
template <class T>
void max_u8_frames(const nd::Array& vol, const SlabGeometry& g, std::uint8_t* out,
                   std::span<const std::int64_t> frames) {
  const T* v = vol.data<T>();
  const std::int64_t W = g.width;
  const auto n = static_cast<std::int64_t>(frames.size());
  if (g.depth <= 0) {
    for (std::int64_t i = 0; i < n; ++i) std::fill_n(out + frames[i] * W, W, std::uint8_t(0));
    return;
  }
#pragma omp parallel if (n > 1)
  {
    std::vector<T> acc(static_cast<std::size_t>(W));
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t f = frames[i];
      T* __restrict a = acc.data();
      std::fill(acc.begin(), acc.end(), T(0));
      walk_frame(
          v, g, f,
          [&](const T* __restrict row, std::int64_t) {
            for (std::int64_t x = 0; x < W; ++x) a[x] = row[x] > a[x] ? row[x] : a[x];
          },
          [&](const T* __restrict row, std::int64_t z, const std::int32_t* __restrict b,
              const std::int32_t* __restrict e) {
            const auto zz = static_cast<std::int32_t>(z);
            for (std::int64_t x = 0; x < W; ++x) {
              const T val = (zz >= b[x] && zz < e[x]) ? row[x] : T(0);
              a[x] = val > a[x] ? val : a[x];
            }
          });
      std::uint8_t* o = out + f * W;
      if constexpr (std::is_same_v<T, std::uint8_t>) {
        std::copy_n(a, W, o);
      } else {
        for (std::int64_t x = 0; x < W; ++x) o[x] = trunc_u8(static_cast<double>(a[x]));
      }
    }
  }
}
}  // namespace

nd::Array _generate_enface_max_projection(const nd::Array& volume_data, std::int64_t upper_min,
                                          std::int64_t lower_max, const SlabMask* slab_mask,
                                          bool use_slab_mask) {
  const SlabGeometry g = geometry(volume_data, upper_min, lower_max, slab_mask, use_slab_mask);
  nd::Array out(DType::u8, {g.frames, g.width});
  std::vector<std::int64_t> all(static_cast<std::size_t>(g.frames));
  for (std::int64_t f = 0; f < g.frames; ++f) all[f] = f;
  nd::dispatch(volume_data.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!std::is_same_v<T, bool>)
      max_u8_frames<T>(volume_data, g, out.data<std::uint8_t>(), all);
  });
  return out;
}

void update_enface_max_projection_frames(nd::Array& enface, const nd::Array& volume_data,
                                         std::span<const std::int64_t> frames,
                                         std::int64_t upper_min, std::int64_t lower_max,
                                         const SlabMask* slab_mask, bool use_slab_mask) {
  const SlabGeometry g = geometry(volume_data, upper_min, lower_max, slab_mask, use_slab_mask);
  if (!enface.valid() || enface.dtype() != DType::u8 || enface.shape() != nd::Shape{g.frames, g.width})
    throw ArrayError("label en-face must be uint8 of shape " + nd::shape_str({g.frames, g.width}));
  for (std::int64_t f : frames)
    if (f < 0 || f >= g.frames)
      throw ArrayError("frame " + std::to_string(f) + " outside 0.." + std::to_string(g.frames - 1));
  nd::dispatch(volume_data.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!std::is_same_v<T, bool>)
      max_u8_frames<T>(volume_data, g, enface.data<std::uint8_t>(), frames);
  });
}

}  // namespace voxmark::core
