#include "zolvix_ext_voxmark/core/enface.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "nd/parallel.h"
#include "zolvix_ext_voxmark/core/enface_kernels.h"

namespace voxmark::core {

using nd::ArrayError;
using nd::DType;
using namespace enface_kernels;

ProjectionKind projection_kind(std::string_view t) {
  if (t == "Maximum") return ProjectionKind::Maximum;
  if (t == "Minimum") return ProjectionKind::Minimum;
  if (t == "Thickness") return ProjectionKind::Thickness;
  return ProjectionKind::Mean;
}

namespace {

// Checks the volume and the slab of one call and says where the slab lies in the volume.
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

template <class T> constexpr bool small_int_or_f32() {
  return std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t> ||
         std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::int16_t> ||
         std::is_same_v<T, float>;
}

// The projection P and, when `range` is given, its smallest and largest value as nd::min_max
// gives them (taken while P is written, which saves the stretch a pass).
template <class T>
nd::Array project_typed(const nd::Array& volume, const SlabGeometry& g, ProjectionKind kind,
                        std::pair<double, double>* range) {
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
  const int threads = kind == ProjectionKind::Thickness ? 1 : slab_threads(g, F, sizeof(T));
  std::vector<ValueRange> ranges(static_cast<std::size_t>(threads));
  // Row f of P is complete: note its range.
  auto done_row = [&](std::int64_t f, int slot) {
    if (!range) return;
    if (single) ranges[static_cast<std::size_t>(slot)].add(P.data<float>() + f * W, W);
    else ranges[static_cast<std::size_t>(slot)].add(P.data<double>() + f * W, W);
  };
  auto store = [&](std::int64_t f, std::int64_t x, double v) {
    if (single) P.data<float>()[f * W + x] = static_cast<float>(v);
    else P.data<double>()[f * W + x] = v;
  };
  switch (kind) {
    case ProjectionKind::Mean:
      mean_kernel<T>(vol, g, threads, [&](std::int64_t f, const auto* a, int slot) {
        using S = std::remove_cv_t<std::remove_pointer_t<decltype(a)>>;
        if constexpr (std::is_integral_v<S>) {
          if (!single) {
            // The common case as one plain loop, which the compiler vectorises for 32-bit sums:
            // an empty column divides a zeroed sum by 1 (giving 0 as before) instead of
            // branching, since a select around the division keeps the loop scalar.
            double* o = P.data<double>() + f * W;
            if (masked) {
              const std::int32_t* b = g.mask->begin_row(f);
              const std::int32_t* e = g.mask->end_row(f);
              for (std::int64_t x = 0; x < W; ++x) {
                const std::int32_t c = e[x] - b[x];
                const S keep = S{0} - static_cast<S>(c > 0);
                o[x] = static_cast<double>(a[x] & keep) / static_cast<double>(std::max(c, std::int32_t{1}));
              }
            } else {
              const double c = static_cast<double>(g.avail);
              for (std::int64_t x = 0; x < W; ++x) o[x] = c > 0 ? static_cast<double>(a[x]) / c : 0.0;
            }
            done_row(f, slot);
            return;
          }
        }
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
        done_row(f, slot);
      });
      break;
    case ProjectionKind::Maximum:
      max_kernel<T>(vol, g, threads, [&](std::int64_t f, const T* a, int slot) {
        if (single) {
          float* o = P.data<float>() + f * W;
          for (std::int64_t x = 0; x < W; ++x) o[x] = static_cast<float>(static_cast<double>(a[x]));
        } else {
          double* o = P.data<double>() + f * W;
          for (std::int64_t x = 0; x < W; ++x) o[x] = static_cast<double>(a[x]);
        }
        done_row(f, slot);
      }, nullptr, F);
      break;
    case ProjectionKind::Minimum:
      min_kernel<T>(vol, g, threads, [&](std::int64_t f, const T* a, int slot) {
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
          // Values of 8- and 16-bit volumes never exceed 65535: a plain loop into float64.
          if (!single) {
            double* o = P.data<double>() + f * W;
            if (masked) {
              const std::int32_t* b = g.mask->begin_row(f);
              const std::int32_t* e = g.mask->end_row(f);
              for (std::int64_t x = 0; x < W; ++x) o[x] = e[x] > b[x] ? static_cast<double>(a[x]) : 65535.0;
            } else {
              const bool any = g.avail > 0;
              for (std::int64_t x = 0; x < W; ++x) o[x] = any ? static_cast<double>(a[x]) : 65535.0;
            }
            done_row(f, slot);
            return;
          }
        }
        for (std::int64_t x = 0; x < W; ++x) {
          const double v = column_count(g, f, x) > 0 ? std::min(65535.0, static_cast<double>(a[x]))
                                                     : 65535.0;
          store(f, x, v);
        }
        done_row(f, slot);
      });
      break;
    case ProjectionKind::Thickness:
      // No voxel is read: the thickness is the slab depth, or each column's slab rows.
      for (std::int64_t f = 0; f < F; ++f) {
        for (std::int64_t x = 0; x < W; ++x)
          store(f, x, masked ? g.mask->count(f, x) : static_cast<double>(g.depth));
        done_row(f, 0);
      }
      break;
  }
  if (range) {
    ValueRange all;
    for (const ValueRange& r : ranges) {
      all.lo = std::min(all.lo, r.lo);
      all.hi = std::max(all.hi, r.hi);
    }
    *range = all.lo <= all.hi ? std::pair<double, double>{all.lo, all.hi} : std::pair<double, double>{0.0, 0.0};
  }
  return P;
}

// The projection of a checked geometry, with its value range when `range` is given.
nd::Array project(const nd::Array& volumeData, const SlabGeometry& g, ProjectionKind kind,
                  std::pair<double, double>* range) {
  // An empty or inverted row range projects to zeros (also "Thickness", whose D would be <= 0).
  if (g.depth <= 0) {
    if (range) *range = {0.0, 0.0};
    return nd::Array(DType::f64, {g.frames, g.width});
  }
  return nd::dispatch(volumeData.dtype(), [&](auto tag) -> nd::Array {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bool>) {
      throw ArrayError("en-face projection needs a numeric volume");
    } else {
      return project_typed<T>(volumeData, g, kind, range);
    }
  });
}

inline std::uint8_t trunc_u8(double v) {
  v = v > 0.0 ? v : 0.0;  // also NaN
  v = v < 255.0 ? v : 255.0;
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}
// The same for a float (whose conversion to double changes none of the comparisons).
inline std::uint8_t trunc_u8(float v) {
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}

// Pixels of the stretch per thread: below this a helper costs more than it saves.
constexpr std::int64_t kStretchGrain = 32768;

// stretch_to_u8 with the value range of P already known.
nd::Array stretch_in_range(const nd::Array& P, double lo_d, double hi_d) {
  nd::Array out(DType::u8, P.shape());
  std::uint8_t* o = out.data<std::uint8_t>();
  const std::int64_t n = P.size();
  const int threads = static_cast<int>(std::clamp<std::int64_t>(n / kStretchGrain, 1, nd::max_threads()));
  if (P.dtype() == DType::f32) {
    // numpy: (P - lo) * 255.0 / (hi - lo + 1e-6) with P float32: the difference and the
    // product are float32; hi - lo is a float32 scalar, + 1e-6 makes it a double, which the
    // float32 array division takes back to float32.
    const float lo = static_cast<float>(lo_d), hi = static_cast<float>(hi_d);
    const float den = static_cast<float>(static_cast<double>(hi - lo) + 1e-6);
    const float* p = P.data<float>();
    nd::parallel_for(n, kStretchGrain, threads, [=](std::int64_t i0, std::int64_t i1, int) {
      // copies: the byte stores could alias anything reached through a reference
      const float* __restrict src = p;
      std::uint8_t* __restrict dst = o;
      const float l = lo, q = den;
#pragma omp simd
      for (std::int64_t i = i0; i < i1; ++i) {
        const float d = src[i] - l;
        const float m = d * 255.0f;
        dst[i] = trunc_u8(m / q);
      }
    });
  } else if (P.dtype() == DType::f64) {
    const double lo = lo_d, den = (hi_d - lo_d) + 1e-6;
    const double* p = P.data<double>();
    nd::parallel_for(n, kStretchGrain, threads, [=](std::int64_t i0, std::int64_t i1, int) {
      const double* __restrict src = p;
      std::uint8_t* __restrict dst = o;
      const double l = lo, q = den;
#pragma omp simd
      for (std::int64_t i = i0; i < i1; ++i) dst[i] = trunc_u8((src[i] - l) * 255.0 / q);
    });
  } else {
    const double lo = lo_d, den = (hi_d - lo_d) + 1e-6;
    for (std::int64_t i = 0; i < n; ++i) o[i] = trunc_u8((P.get_f64(i) - lo) * 255.0 / den);
  }
  return out;
}

}  // namespace

nd::Array project_enface(const nd::Array& volumeData, std::int64_t upper_min,
                         std::int64_t lower_max, const SlabMask* slab_mask, ProjectionKind kind,
                         bool use_slab_mask) {
  const SlabGeometry g = geometry(volumeData, upper_min, lower_max, slab_mask, use_slab_mask);
  return project(volumeData, g, kind, nullptr);
}

nd::Array stretch_to_u8(const nd::Array& P) {
  P.require(-1, "projection");
  const auto [lo, hi] = nd::min_max(P);
  return stretch_in_range(P, lo, hi);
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
  const SlabGeometry g = geometry(volumeData, upper_min, lower_max, slab_mask, use_slab_mask);
  if (!normalize) return truncate_to_u8(project(volumeData, g, kind, nullptr));
  std::pair<double, double> range;
  const nd::Array P = project(volumeData, g, kind, &range);
  return stretch_in_range(P, range.first, range.second);
}

nd::Array _proj_mean_enface(const nd::Array& volume_data, std::int64_t upper_min,
                            std::int64_t lower_max, const SlabMask* slab_mask,
                            bool use_slab_mask) {
  return project_enface(volume_data, upper_min, lower_max, slab_mask, ProjectionKind::Mean,
                        use_slab_mask);
}

namespace {
// One row of column maxima as 8-bit.
template <class T> void put_u8(std::uint8_t* o, const T* a, std::int64_t W) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    std::copy_n(a, W, o);
  } else {
    for (std::int64_t x = 0; x < W; ++x) o[x] = trunc_u8(static_cast<double>(a[x]));
  }
}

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
  max_kernel<T>(vol.data<T>(), g, slab_threads(g, n, sizeof(T)),
                [&](std::int64_t f, const T* a, int) { put_u8(out + f * W, a, W); }, frames.data(), n);
}

// max_u8_frames for frames that may be mostly memory nothing has touched (a label map painted
// stroke by stroke): such rows read as zeros and leave a maximum of 0 and the values as it is,
// so each frame is read only in the rows between its first and its last touched page. Reading
// untouched memory would cost a page fault (and here a page of real memory) for every page.
template <class T>
void max_u8_touched_frames(const nd::Array& vol, const SlabGeometry& g, std::uint8_t* out,
                           std::span<const std::int64_t> frames) {
  const std::int64_t W = g.width;
  if (g.depth <= 0 || g.avail <= 0 || W <= 0) return max_u8_frames<T>(vol, g, out, frames);
  const std::size_t row = static_cast<std::size_t>(W) * sizeof(T);
  std::vector<nd::Array::ByteRange> slabs;
  slabs.reserve(frames.size());
  for (std::int64_t f : frames) {
    const std::size_t at = static_cast<std::size_t>(f * g.depth_v + g.upper_min) * row;
    slabs.push_back({at, at + static_cast<std::size_t>(g.avail) * row});
  }
  const std::vector<nd::Array::ByteRange> touched = vol.touched_within(slabs);
  struct Part {
    std::int64_t frame;
    std::int32_t lo, hi;  // slab rows [lo, hi) that are read
  };
  std::vector<std::int64_t> whole;
  std::vector<Part> parts;
  std::int64_t partBytes = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::int64_t f = frames[i];
    const auto lo = static_cast<std::int32_t>((touched[i].begin - slabs[i].begin) / row);
    const auto hi = static_cast<std::int32_t>((touched[i].end - slabs[i].begin + row - 1) / row);
    if (touched[i].begin == touched[i].end) {
      std::fill_n(out + f * W, W, std::uint8_t(0));
    } else if (lo == 0 && hi == g.avail) {
      whole.push_back(f);
    } else {
      parts.push_back({f, lo, hi});
      partBytes += std::int64_t(hi - lo) * static_cast<std::int64_t>(row);
    }
  }
  max_u8_frames<T>(vol, g, out, whole);
  // A frame's rows [lo, hi) as a slab of their own: its first row is slab row lo, and the
  // mask's intervals are cut to those rows.
  nd::parallel_for(static_cast<std::int64_t>(parts.size()), 1, nd::threads_for_bytes(partBytes),
                   [&](std::int64_t i0, std::int64_t i1, int) {
    for (std::int64_t i = i0; i < i1; ++i) {
      const Part& p = parts[static_cast<std::size_t>(i)];
      SlabGeometry h = g;
      h.frames = 1;
      h.upper_min = g.upper_min + p.lo;
      h.depth = h.avail = p.hi - p.lo;
      SlabMask cut;
      if (g.mask) {
        std::vector<std::int32_t> b(g.mask->begin_row(p.frame), g.mask->begin_row(p.frame) + W);
        std::vector<std::int32_t> e(g.mask->end_row(p.frame), g.mask->end_row(p.frame) + W);
        for (std::int64_t x = 0; x < W; ++x) {
          b[x] = std::clamp(b[x] - p.lo, 0, p.hi - p.lo);
          e[x] = std::clamp(e[x] - p.lo, 0, p.hi - p.lo);
        }
        cut = SlabMask::from_intervals(1, h.depth, W, std::move(b), std::move(e));
        h.mask = &cut;
      }
      const T* frame = vol.data<T>() + p.frame * g.depth_v * W;
      std::uint8_t* o = out + p.frame * W;
      max_kernel<T>(frame, h, 1, [&](std::int64_t, const T* a, int) { put_u8(o, a, W); }, nullptr, 1);
    }
  });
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
      max_u8_touched_frames<T>(volume_data, g, enface.data<std::uint8_t>(), frames);
  });
}

}  // namespace voxmark::core
