#pragma once
// Internal to the en-face projections (enface.cpp): the row-walking and vector kernels that
// reduce a frame's slab rows into per-column accumulators. Not installed and not for other
// modules; everything here is hidden from the library's exported symbols.
//
// The frame drivers (mean_kernel, max_kernel, min_kernel) and the row walk are templates over
// the caller's per-frame callback and stay here so that they inline into the projections; the
// out-of-line row kernels and the AVX2 frame kernels live in enface_kernels.cpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nd/parallel.h"
#include "zolvix_ext_voxmark/core/slab.h"

namespace voxmark::core {
namespace enface_kernels __attribute__((visibility("hidden"))) {

// Where the slab of one call lies in the volume, and whether the mask is applied.
struct SlabGeometry {
  std::int64_t frames = 0, depth_v = 0, width = 0;  // volume shape
  std::int64_t upper_min = 0;
  std::int64_t depth = 0;  // lower_max - upper_min (> 0)
  std::int64_t avail = 0;  // slab rows that exist in the volume
  const SlabMask* mask = nullptr;  // non-null when masked
};

// Row kernels of the common 8- and 16-bit volumes, one call per row (enface_kernels.cpp builds
// each for AVX2 and for the baseline instruction set; the loader picks the one the processor runs).
void add_u8_u16(std::uint16_t* __restrict a, const std::uint8_t* __restrict r,
                std::int64_t n);
void add_u8_u16_masked(std::uint16_t* __restrict a, const std::uint8_t* __restrict r,
                       const std::uint8_t* __restrict m, std::int64_t n);
void max_u8(std::uint8_t* __restrict a, const std::uint8_t* __restrict r, std::int64_t n);
void max_u8_masked(std::uint8_t* __restrict a, const std::uint8_t* __restrict r,
                   const std::uint8_t* __restrict m, std::int64_t n);
void min_u8(std::uint8_t* __restrict a, const std::uint8_t* __restrict r, std::int64_t n);
// Outside the mask a value reads as 255, which leaves the minimum as it is.
void min_u8_masked(std::uint8_t* __restrict a, const std::uint8_t* __restrict r,
                   const std::uint8_t* __restrict m, std::int64_t n);
void add_u16_u32(std::uint32_t* __restrict a, const std::uint16_t* __restrict r,
                 std::int64_t n);
void add_u16_u32_masked(std::uint32_t* __restrict a, const std::uint16_t* __restrict r,
                        const std::uint16_t* __restrict m, std::int64_t n);
void max_u16(std::uint16_t* __restrict a, const std::uint16_t* __restrict r, std::int64_t n);
void max_u16_masked(std::uint16_t* __restrict a, const std::uint16_t* __restrict r,
                    const std::uint16_t* __restrict m, std::int64_t n);
void min_u16(std::uint16_t* __restrict a, const std::uint16_t* __restrict r, std::int64_t n);
void min_u16_masked(std::uint16_t* __restrict a, const std::uint16_t* __restrict r,
                    const std::uint16_t* __restrict m, std::int64_t n);

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VOXMARK_VEC_ROWS 1
#endif

#ifdef VOXMARK_VEC_ROWS
// Vector kernels of 8- and 16-bit volumes (AVX2; the frame kernels are in enface_kernels.cpp,
// which describes how they read the rows). Here: their view of a frame, their per-thread
// scratch and when they serve a volume.
namespace vrows {

#define VOXMARK_AVX2 __attribute__((target("avx2")))

constexpr int kBytes = 32;   // bytes per block

// One frame: its slab row 0 at column 0, and its interval ends (null: rows 0..avail in every
// column).
template <class T> struct Frame {
  const T* base;
  std::int64_t W;
  const std::int32_t* b;
  const std::int32_t* e;
  std::int32_t avail;
};

// Per-thread scratch, sized by the width.
template <class T> struct Scratch {
  static constexpr int kCols = kBytes / static_cast<int>(sizeof(T));  // columns per block
  std::int64_t blocks = 0, width = -1;
  std::vector<std::int64_t> offset;  // first column of each block; the last may overlap
  std::vector<int> skip;             // leading columns a block leaves to its neighbour
  std::vector<std::int32_t> min_b, max_b, min_e, max_e;
  std::vector<T> brel, erel;                              // relative interval ends, kCols per block
  std::vector<std::uint8_t> sums = std::vector<std::uint8_t>(); // 64 bytes per block (chunk sums)

  void shape(std::int64_t W) {
    if (width == W) return;
    width = W;
    blocks = W / kCols + (W % kCols ? 1 : 0);
    offset.resize(blocks);
    skip.resize(blocks);
    for (std::int64_t k = 0; k < blocks; ++k) {
      const bool last_part = k == W / kCols;
      offset[k] = last_part ? W - kCols : k * kCols;
      skip[k] = last_part ? static_cast<int>(kCols - W % kCols) : 0;
    }
    for (auto* v : {&min_b, &max_b, &min_e, &max_e}) v->resize(blocks);
    brel.resize(blocks * kCols);
    erel.resize(blocks * kCols);
    sums.resize(blocks * 2 * kBytes);
  }
};

// Adds the slab values of every column to acc (uint32, W elements). 16-bit elements need a
// slab of at most 65537 rows (their uint32 sums cannot overflow then).
template <class T> VOXMARK_AVX2 void sum_frame(const Frame<T>& fr, Scratch<T>& s, std::uint32_t* acc);
// Merges the largest slab value of every column into acc (W elements; rows outside count as 0).
template <class T> VOXMARK_AVX2 void max_frame(const Frame<T>& fr, Scratch<T>& s, T* acc);
// Merges the smallest slab value of every column into acc (W elements; rows outside the
// interval are left out; a column without any keeps its value).
template <class T> VOXMARK_AVX2 void min_frame(const Frame<T>& fr, Scratch<T>& s, T* acc);

// Whether the processor runs AVX2.
bool available();

// Whether the kernels serve a volume of type T and width W. 16-bit volumes are mostly read from
// memory, where a plain row-by-row pass of a slab without a mask is at least as fast; they come
// here only for masked slabs.
template <class T> bool serves(std::int64_t W, bool masked) {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return W >= Scratch<T>::kCols && available();
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return masked && W >= Scratch<T>::kCols && available();
  else
    return false;
}

}  // namespace vrows
#endif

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

#ifdef VOXMARK_VEC_ROWS
// The vector kernels' view of frame f.
template <class T> vrows::Frame<T> frame_of(const T* vol, const SlabGeometry& g, std::int64_t f) {
  return {vol + (f * g.depth_v + g.upper_min) * g.width, g.width, g.mask ? g.mask->begin_row(f) : nullptr,
          g.mask ? g.mask->end_row(f) : nullptr, static_cast<std::int32_t>(g.avail)};
}
// Scratch of the vector kernels where they serve T, else nothing.
template <class T> struct VecScratch { struct type {}; };
template <> struct VecScratch<std::uint8_t> { using type = vrows::Scratch<std::uint8_t>; };
template <> struct VecScratch<std::uint16_t> { using type = vrows::Scratch<std::uint16_t>; };
#endif

// Threads for one pass over the slab rows of `frames` frames.
inline int slab_threads(const SlabGeometry& g, std::int64_t frames, std::size_t item) {
  return nd::threads_for_bytes(frames * g.avail * g.width * static_cast<std::int64_t>(item));
}

// Per-thread scratch of the projection kernels.
template <class T, class S> struct KernelScratch {
  RowMask<T> rm;
#ifdef VOXMARK_VEC_ROWS
  typename VecScratch<T>::type vec;
#endif
  std::vector<S> acc;
  std::vector<std::uint16_t> acc16;
};

// The kernels below hand out one frame at a time to whichever thread is free, so a thread that
// the system delays leaves its share to the others; out(f, acc, slot) receives each frame's
// accumulators.
template <class T, class S, class OutFn>
void mean_kernel_acc(const T* vol, const SlabGeometry& g, int threads, OutFn&& out) {
  // 8-bit values are first added in 16-bit lanes (up to 257 rows cannot overflow), which halves
  // the work per byte, and flushed into S every 256 rows.
  constexpr bool kNarrow = std::is_same_v<T, std::uint8_t> && std::is_same_v<S, std::uint32_t>;
#ifdef VOXMARK_VEC_ROWS
  // uint32 sums of 8- and 16-bit values (16-bit ones only come here for slabs of at most 65537 rows)
  constexpr bool kVec = std::is_same_v<S, std::uint32_t> &&
                        (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>);
  const bool vectored = kVec && vrows::serves<T>(g.width, g.mask != nullptr);
#endif
  const std::int64_t W = g.width;
  std::vector<KernelScratch<T, S>> scratch(static_cast<std::size_t>(threads));
  nd::parallel_for(g.frames, 1, threads, [&](std::int64_t f0, std::int64_t f1, int slot) {
    auto& st = scratch[static_cast<std::size_t>(slot)];
    st.acc.resize(static_cast<std::size_t>(W));
    if constexpr (kNarrow) st.acc16.resize(static_cast<std::size_t>(W));
    for (std::int64_t f = f0; f < f1; ++f) {
      S* __restrict a = st.acc.data();
      std::fill(st.acc.begin(), st.acc.end(), S(0));
#ifdef VOXMARK_VEC_ROWS
      if constexpr (kVec) {
        if (vectored) {
          vrows::sum_frame<T>(frame_of(vol, g, f), st.vec, a);
          out(f, static_cast<const S*>(a), slot);
          continue;
        }
      }
#endif
      if constexpr (kNarrow) {
        std::uint16_t* __restrict a16 = st.acc16.data();
        std::fill(st.acc16.begin(), st.acc16.end(), std::uint16_t(0));
        int pending = 0;
        auto flush = [&] {
          for (std::int64_t x = 0; x < W; ++x) a[x] += a16[x];
          std::fill(st.acc16.begin(), st.acc16.end(), std::uint16_t(0));
          pending = 0;
        };
        walk_frame(
            vol, g, f, st.rm,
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
            vol, g, f, st.rm,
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
      out(f, static_cast<const S*>(a), slot);
    }
  });
}

template <class T, class OutFn> void mean_kernel(const T* vol, const SlabGeometry& g, int threads, OutFn&& out) {
  using S = typename SumType<T>::type;
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    if (g.depth <= 65537) return mean_kernel_acc<T, std::uint32_t>(vol, g, threads, out);
  }
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (g.depth > 16843009) return mean_kernel_acc<T, std::uint64_t>(vol, g, threads, out);
  }
  mean_kernel_acc<T, S>(vol, g, threads, out);
}

// Largest of 0 and the values (rows outside the mask count as 0); NaN is skipped. Projects the
// frames `frames[0 .. n_frames)`, or 0 .. n_frames - 1 when `frames` is null.
template <class T, class OutFn>
void max_kernel(const T* vol, const SlabGeometry& g, int threads, OutFn&& out, const std::int64_t* frames,
                std::int64_t n_frames) {
#ifdef VOXMARK_VEC_ROWS
  constexpr bool kVec = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>;
  const bool vectored = kVec && vrows::serves<T>(g.width, g.mask != nullptr);
#endif
  const std::int64_t W = g.width;
  std::vector<KernelScratch<T, T>> scratch(static_cast<std::size_t>(threads));
  nd::parallel_for(n_frames, 1, threads, [&](std::int64_t i0, std::int64_t i1, int slot) {
    auto& st = scratch[static_cast<std::size_t>(slot)];
    st.acc.resize(static_cast<std::size_t>(W));
    for (std::int64_t i = i0; i < i1; ++i) {
      const std::int64_t f = frames ? frames[i] : i;
      T* __restrict a = st.acc.data();
      std::fill(st.acc.begin(), st.acc.end(), T(0));
#ifdef VOXMARK_VEC_ROWS
      if constexpr (kVec) {
        if (vectored) {
          vrows::max_frame<T>(frame_of(vol, g, f), st.vec, a);
          out(f, static_cast<const T*>(a), slot);
          continue;
        }
      }
#endif
      walk_frame(
          vol, g, f, st.rm,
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
      out(f, static_cast<const T*>(a), slot);
    }
  });
}

// Smallest of the values inside the mask (NaN skipped); the caller maps empty columns to 65535.
template <class T, class OutFn> void min_kernel(const T* vol, const SlabGeometry& g, int threads, OutFn&& out) {
  const T start = std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity()
                                                        : std::numeric_limits<T>::max();
#ifdef VOXMARK_VEC_ROWS
  constexpr bool kVec = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>;
  const bool vectored = kVec && vrows::serves<T>(g.width, g.mask != nullptr);
#endif
  const std::int64_t W = g.width;
  std::vector<KernelScratch<T, T>> scratch(static_cast<std::size_t>(threads));
  nd::parallel_for(g.frames, 1, threads, [&](std::int64_t f0, std::int64_t f1, int slot) {
    auto& st = scratch[static_cast<std::size_t>(slot)];
    st.acc.resize(static_cast<std::size_t>(W));
    for (std::int64_t f = f0; f < f1; ++f) {
      T* __restrict a = st.acc.data();
      std::fill(st.acc.begin(), st.acc.end(), start);
#ifdef VOXMARK_VEC_ROWS
      if constexpr (kVec) {
        if (vectored) {
          vrows::min_frame<T>(frame_of(vol, g, f), st.vec, a);
          out(f, static_cast<const T*>(a), slot);
          continue;
        }
      }
#endif
      walk_frame(
          vol, g, f, st.rm,
          [&](const T* __restrict row) {
            if constexpr (std::is_same_v<T, std::uint8_t>) min_u8(a, row, W);
            else if constexpr (std::is_same_v<T, std::uint16_t>) min_u16(a, row, W);
            else
              for (std::int64_t x = 0; x < W; ++x) a[x] = row[x] < a[x] ? row[x] : a[x];
          },
          [&](const T* __restrict row, const typename RowMask<T>::M* __restrict m) {
            if constexpr (std::is_same_v<T, std::uint8_t>) min_u8_masked(a, row, m, W);
            else if constexpr (std::is_same_v<T, std::uint16_t>) min_u16_masked(a, row, m, W);
            else
              for (std::int64_t x = 0; x < W; ++x) {
                const T v = m[x] ? row[x] : start;
                a[x] = v < a[x] ? v : a[x];
              }
          });
      out(f, static_cast<const T*>(a), slot);
    }
  });
}

// Smallest and largest value of the rows of P that one thread wrote (NaN left out).
struct ValueRange {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  // NaN is left out: `v < l ? v : l` keeps l when v is NaN, and so does the SSE2 minimum
  // _mm_min_pd(v, l) (the same for the maximum). The vector form is written out: as a select
  // over one variable the loop is not taken for a reduction by every compiler (NaN is possible),
  // and stayed scalar.
  template <class P> void add(const P* p, std::int64_t n) {
    std::int64_t i = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<P, double> || std::is_same_v<P, float>) {
      __m128d l0 = _mm_set1_pd(lo), l1 = l0, h0 = _mm_set1_pd(hi), h1 = h0;
      for (; i + 4 <= n; i += 4) {
        __m128d v0, v1;
        if constexpr (std::is_same_v<P, double>) {
          v0 = _mm_loadu_pd(p + i);
          v1 = _mm_loadu_pd(p + i + 2);
        } else {
          const __m128 f = _mm_loadu_ps(p + i);
          v0 = _mm_cvtps_pd(f);
          v1 = _mm_cvtps_pd(_mm_movehl_ps(f, f));
        }
        l0 = _mm_min_pd(v0, l0);
        l1 = _mm_min_pd(v1, l1);
        h0 = _mm_max_pd(v0, h0);
        h1 = _mm_max_pd(v1, h1);
      }
      alignas(16) double part[8];
      _mm_store_pd(part, l0);
      _mm_store_pd(part + 2, l1);
      _mm_store_pd(part + 4, h0);
      _mm_store_pd(part + 6, h1);
      for (int j = 0; j < 4; ++j) {
        lo = part[j] < lo ? part[j] : lo;
        hi = part[4 + j] > hi ? part[4 + j] : hi;
      }
    }
#endif
    double l = lo, h = hi;
    for (; i < n; ++i) {
      const double v = static_cast<double>(p[i]);
      l = v < l ? v : l;
      h = v > h ? v : h;
    }
    lo = l;
    hi = h;
  }
};

}  // namespace enface_kernels
}  // namespace voxmark::core
