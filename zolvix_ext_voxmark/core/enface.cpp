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

// Row kernels of the common 8- and 16-bit volumes. Each is built twice, for AVX2 and for the
// baseline instruction set, and the loader picks the one the processor runs; they are plain
// loops over raw pointers (no inline library code), so the two builds share nothing.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VOXMARK_ROW_KERNEL __attribute__((target_clones("avx2", "default"), noinline))
#else
#define VOXMARK_ROW_KERNEL __attribute__((noinline))
#endif

VOXMARK_ROW_KERNEL void add_u8_u16(std::uint16_t* __restrict a, const std::uint8_t* __restrict r,
                                   std::int64_t n) {
  for (std::int64_t x = 0; x < n; ++x) a[x] = static_cast<std::uint16_t>(a[x] + r[x]);
}
VOXMARK_ROW_KERNEL void add_u8_u16_masked(std::uint16_t* __restrict a, const std::uint8_t* __restrict r,
                                          const std::uint8_t* __restrict m, std::int64_t n) {
  for (std::int64_t x = 0; x < n; ++x) a[x] = static_cast<std::uint16_t>(a[x] + (r[x] & m[x]));
}
VOXMARK_ROW_KERNEL void max_u8(std::uint8_t* __restrict a, const std::uint8_t* __restrict r, std::int64_t n) {
  for (std::int64_t x = 0; x < n; ++x) a[x] = r[x] > a[x] ? r[x] : a[x];
}
VOXMARK_ROW_KERNEL void max_u8_masked(std::uint8_t* __restrict a, const std::uint8_t* __restrict r,
                                      const std::uint8_t* __restrict m, std::int64_t n) {
  for (std::int64_t x = 0; x < n; ++x) {
    const std::uint8_t v = r[x] & m[x];
    a[x] = v > a[x] ? v : a[x];
  }
}
VOXMARK_ROW_KERNEL void add_u16_u32(std::uint32_t* __restrict a, const std::uint16_t* __restrict r,
                                    std::int64_t n) {
  for (std::int64_t x = 0; x < n; ++x) a[x] += r[x];
}
VOXMARK_ROW_KERNEL void add_u16_u32_masked(std::uint32_t* __restrict a, const std::uint16_t* __restrict r,
                                           const std::uint16_t* __restrict m, std::int64_t n) {
  for (std::int64_t x = 0; x < n; ++x) a[x] += static_cast<std::uint16_t>(r[x] & m[x]);
}
VOXMARK_ROW_KERNEL void max_u16(std::uint16_t* __restrict a, const std::uint16_t* __restrict r, std::int64_t n) {
  for (std::int64_t x = 0; x < n; ++x) a[x] = r[x] > a[x] ? r[x] : a[x];
}
VOXMARK_ROW_KERNEL void max_u16_masked(std::uint16_t* __restrict a, const std::uint16_t* __restrict r,
                                       const std::uint16_t* __restrict m, std::int64_t n) {
  for (std::int64_t x = 0; x < n; ++x) {
    const std::uint16_t v = static_cast<std::uint16_t>(r[x] & m[x]);
    a[x] = v > a[x] ? v : a[x];
  }
}

// Per-thread scratch of the ragged rows of one frame: the inside/outside mask of the current
// row (all ones or zero, one element per column, of T's width) and the columns bucketed by the
// row at which they enter and leave the slab.
template <class T> struct RowMask {
  using M = std::conditional_t<sizeof(T) == 1, std::uint8_t,
            std::conditional_t<sizeof(T) == 2, std::uint16_t,
            std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  std::vector<M> m;
  std::vector<std::int32_t> start_b, start_e, cols_b, cols_e, pos_b, pos_e;
};

// Visits the slab rows of frame f: full(row) for rows inside the slab in every column,
// part(row, m) for rows inside only some columns, m marking them (all ones) per column.
// Rows outside every column's interval are not visited. The mask row is kept up to date by
// events (a column enters at its begin row and leaves at its end row), so a ragged row costs
// no more than a full one.
template <class T, class Full, class Part>
inline void walk_frame(const T* vol, const SlabGeometry& g, std::int64_t f, RowMask<T>& rm,
                       Full&& full, Part&& part) {
  const T* base = vol + (f * g.depth_v + g.upper_min) * g.width;
  const std::int64_t W = g.width;
  if (!g.mask) {
    for (std::int64_t z = 0; z < g.avail; ++z) full(base + z * W);
    return;
  }
  const auto& r = g.mask->frame_range(f);
  if (r.max_end <= r.min_begin) return;  // every column of the frame is empty
  const std::int32_t* b = g.mask->begin_row(f);
  const std::int32_t* e = g.mask->end_row(f);
  const std::int32_t z0 = r.min_begin, z1 = r.max_end, n = z1 - z0 + 2;
  rm.start_b.assign(static_cast<std::size_t>(n), 0);
  rm.start_e.assign(static_cast<std::size_t>(n), 0);
  rm.cols_b.resize(static_cast<std::size_t>(W));
  rm.cols_e.resize(static_cast<std::size_t>(W));
  for (std::int64_t x = 0; x < W; ++x) {
    ++rm.start_b[b[x] - z0 + 1];
    ++rm.start_e[e[x] - z0 + 1];
  }
  for (std::int32_t k = 1; k < n; ++k) {
    rm.start_b[k] += rm.start_b[k - 1];
    rm.start_e[k] += rm.start_e[k - 1];
  }
  {
    // Counting sort: the bucket of row z holds its columns in ascending order.
    rm.pos_b.assign(rm.start_b.begin(), rm.start_b.end() - 1);
    rm.pos_e.assign(rm.start_e.begin(), rm.start_e.end() - 1);
    std::int32_t* pb = rm.pos_b.data();
    std::int32_t* pe = rm.pos_e.data();
    for (std::int64_t x = 0; x < W; ++x) {
      rm.cols_b[pb[b[x] - z0]++] = static_cast<std::int32_t>(x);
      rm.cols_e[pe[e[x] - z0]++] = static_cast<std::int32_t>(x);
    }
  }
  using M = typename RowMask<T>::M;
  rm.m.assign(static_cast<std::size_t>(W), M(0));
  M* m = rm.m.data();
  for (std::int32_t z = z0; z < z1; ++z) {
    const std::int32_t k = z - z0;
    for (std::int32_t i = rm.start_b[k]; i < rm.start_b[k + 1]; ++i) m[rm.cols_b[i]] = static_cast<M>(~M(0));
    for (std::int32_t i = rm.start_e[k]; i < rm.start_e[k + 1]; ++i) m[rm.cols_e[i]] = M(0);
    const T* row = base + static_cast<std::int64_t>(z) * W;
    if (z >= r.max_begin && z < r.min_end) full(row);
    else part(row, static_cast<const M*>(m));
  }
}

inline std::int32_t column_count(const SlabGeometry& g, std::int64_t f, std::int64_t x) {
  return g.mask ? g.mask->count(f, x) : static_cast<std::int32_t>(g.avail);
}

// v where the mask is set, else 0 (a bitwise and for integers).
template <class T, class M> inline T masked(T v, M m) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(v) & static_cast<U>(m));
  } else {
    return m ? v : T(0);
  }
}

// Sum type of the mean: exact integers where they cannot overflow, double for wide integers
// (numpy adds them in double, row after row), the volume's own type for floats.
template <class T> struct SumType { using type = double; };
template <> struct SumType<std::uint8_t> { using type = std::uint32_t; };
template <> struct SumType<std::uint16_t> { using type = std::uint64_t; };
template <> struct SumType<std::int8_t> { using type = std::int32_t; };
template <> struct SumType<std::int16_t> { using type = std::int64_t; };
template <> struct SumType<float> { using type = float; };

template <class T, class S, class OutFn>
void mean_kernel_acc(const T* vol, const SlabGeometry& g, OutFn&& out) {
  // 8-bit values are first added in 16-bit lanes (up to 257 rows cannot overflow), which halves
  // the work per byte, and flushed into S every 256 rows.
  constexpr bool kNarrow = std::is_same_v<T, std::uint8_t> && std::is_same_v<S, std::uint32_t>;
  // Frames are handed out two at a time rather than in fixed shares, so a thread that the
  // system delays does not hold the others up at the end.
#pragma omp parallel
  {
    RowMask<T> rm;
    std::vector<S> acc(static_cast<std::size_t>(g.width));
    std::vector<std::uint16_t> acc16(kNarrow ? static_cast<std::size_t>(g.width) : 0);
#pragma omp for schedule(dynamic, 2)
    for (std::int64_t f = 0; f < g.frames; ++f) {
      S* __restrict a = acc.data();
      std::fill(acc.begin(), acc.end(), S(0));
      const std::int64_t W = g.width;
      if constexpr (kNarrow) {
        std::uint16_t* __restrict a16 = acc16.data();
        std::fill(acc16.begin(), acc16.end(), std::uint16_t(0));
        int pending = 0;
        auto flush = [&] {
          for (std::int64_t x = 0; x < W; ++x) a[x] += a16[x];
          std::fill(acc16.begin(), acc16.end(), std::uint16_t(0));
          pending = 0;
        };
        walk_frame(
            vol, g, f, rm,
            [&](const T* __restrict row) {
              add_u8_u16(a16, row, W);
              if (++pending == 256) flush();
            },
            [&](const T* __restrict row, const std::uint8_t* __restrict m) {
              add_u8_u16_masked(a16, row, m, W);
              if (++pending == 256) flush();
            });
        flush();
      } else {
        walk_frame(
            vol, g, f, rm,
            [&](const T* __restrict row) {
              if constexpr (std::is_same_v<T, std::uint16_t> && std::is_same_v<S, std::uint32_t>)
                add_u16_u32(a, row, W);
              else
                for (std::int64_t x = 0; x < W; ++x) a[x] += static_cast<S>(row[x]);
            },
            [&](const T* __restrict row, const typename RowMask<T>::M* __restrict m) {
              if constexpr (std::is_same_v<T, std::uint16_t> && std::is_same_v<S, std::uint32_t>)
                add_u16_u32_masked(a, row, m, W);
              else
                for (std::int64_t x = 0; x < W; ++x) a[x] += static_cast<S>(masked(row[x], m[x]));
            });
      }
      out(f, static_cast<const S*>(a));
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
template <class T, class OutFn>
void max_kernel(const T* vol, const SlabGeometry& g, OutFn&& out, const std::int64_t* frames,
                std::int64_t n_frames) {
#pragma omp parallel if (n_frames > 1)
  {
    RowMask<T> rm;
    std::vector<T> acc(static_cast<std::size_t>(g.width));
#pragma omp for schedule(dynamic, 2)
    for (std::int64_t i = 0; i < n_frames; ++i) {
      const std::int64_t f = frames ? frames[i] : i;
      T* __restrict a = acc.data();
      std::fill(acc.begin(), acc.end(), T(0));
      const std::int64_t W = g.width;
      walk_frame(
          vol, g, f, rm,
          [&](const T* __restrict row) {
            if constexpr (std::is_same_v<T, std::uint8_t>) max_u8(a, row, W);
            else if constexpr (std::is_same_v<T, std::uint16_t>) max_u16(a, row, W);
            else
              for (std::int64_t x = 0; x < W; ++x) a[x] = row[x] > a[x] ? row[x] : a[x];
          },
          [&](const T* __restrict row, const typename RowMask<T>::M* __restrict m) {
            if constexpr (std::is_same_v<T, std::uint8_t>) max_u8_masked(a, row, m, W);
            else if constexpr (std::is_same_v<T, std::uint16_t>) max_u16_masked(a, row, m, W);
            else
              for (std::int64_t x = 0; x < W; ++x) {
                const T v = masked(row[x], m[x]);
                a[x] = v > a[x] ? v : a[x];
              }
          });
      out(f, static_cast<const T*>(a));
    }
  }
}

// Smallest of the values inside the mask (NaN skipped); the caller maps empty columns to 65535.
template <class T, class OutFn> void min_kernel(const T* vol, const SlabGeometry& g, OutFn&& out) {
  const T start = std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity()
                                                        : std::numeric_limits<T>::max();
#pragma omp parallel
  {
    RowMask<T> rm;
    std::vector<T> acc(static_cast<std::size_t>(g.width));
#pragma omp for schedule(dynamic, 2)
    for (std::int64_t f = 0; f < g.frames; ++f) {
      T* __restrict a = acc.data();
      std::fill(acc.begin(), acc.end(), start);
      const std::int64_t W = g.width;
      walk_frame(
          vol, g, f, rm,
          [&](const T* __restrict row) {
            for (std::int64_t x = 0; x < W; ++x) a[x] = row[x] < a[x] ? row[x] : a[x];
          },
          [&](const T* __restrict row, const typename RowMask<T>::M* __restrict m) {
            for (std::int64_t x = 0; x < W; ++x) {
              const T v = m[x] ? row[x] : start;
              a[x] = v < a[x] ? v : a[x];
            }
          });
      out(f, static_cast<const T*>(a));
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
      }, nullptr, F);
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
  const std::int64_t W = g.width;
  const auto n = static_cast<std::int64_t>(frames.size());
  if (g.depth <= 0) {
    for (std::int64_t i = 0; i < n; ++i) std::fill_n(out + frames[i] * W, W, std::uint8_t(0));
    return;
  }
  max_kernel<T>(vol.data<T>(), g, [&](std::int64_t f, const T* a) {
    std::uint8_t* o = out + f * W;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      std::copy_n(a, W, o);
    } else {
      for (std::int64_t x = 0; x < W; ++x) o[x] = trunc_u8(static_cast<double>(a[x]));
    }
  }, frames.data(), n);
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
