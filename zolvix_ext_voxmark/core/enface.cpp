#include "zolvix_ext_voxmark/core/enface.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "nd/parallel.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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
VOXMARK_ROW_KERNEL void min_u8(std::uint8_t* __restrict a, const std::uint8_t* __restrict r, std::int64_t n) {
  for (std::int64_t x = 0; x < n; ++x) a[x] = r[x] < a[x] ? r[x] : a[x];
}
// Outside the mask a value reads as 255, which leaves the minimum as it is.
VOXMARK_ROW_KERNEL void min_u8_masked(std::uint8_t* __restrict a, const std::uint8_t* __restrict r,
                                      const std::uint8_t* __restrict m, std::int64_t n) {
  for (std::int64_t x = 0; x < n; ++x) {
    const std::uint8_t v = static_cast<std::uint8_t>(r[x] | static_cast<std::uint8_t>(~m[x]));
    a[x] = v < a[x] ? v : a[x];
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

VOXMARK_ROW_KERNEL void min_u16(std::uint16_t* __restrict a, const std::uint16_t* __restrict r, std::int64_t n) {
  for (std::int64_t x = 0; x < n; ++x) a[x] = r[x] < a[x] ? r[x] : a[x];
}
VOXMARK_ROW_KERNEL void min_u16_masked(std::uint16_t* __restrict a, const std::uint16_t* __restrict r,
                                       const std::uint16_t* __restrict m, std::int64_t n) {
  for (std::int64_t x = 0; x < n; ++x) {
    const std::uint16_t v = static_cast<std::uint16_t>(r[x] | static_cast<std::uint16_t>(~m[x]));
    a[x] = v < a[x] ? v : a[x];
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VOXMARK_VEC_ROWS 1
#endif

#ifdef VOXMARK_VEC_ROWS
// Vector kernels of 8- and 16-bit volumes (AVX2). A frame's slab rows are read in groups of whole
// rows (up to 16 rows, up to 4 KB), front to back, with the next group requested ahead (the
// processor's own prefetcher does not follow rows read side by side). For each 32-byte block of
// columns the group is reduced in registers and only then added to (or merged into) the frame's
// accumulators, which cuts their memory traffic by the group's row count. Each block knows the
// rows where every one of its columns is inside the slab; a group inside that range needs no
// mask. Other groups compare each row with the columns' interval ends, taken relative to the
// start of a chunk of 240 rows and clamped to the element's range (a clamped end still compares
// right for every row of the chunk).
namespace vrows {

#define VOXMARK_AVX2 __attribute__((target("avx2")))
#define VOXMARK_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

constexpr int kBytes = 32;   // bytes per block
constexpr int kGroup = 16;   // rows reduced in registers, at most
constexpr std::int64_t kGroupBytes = 4096;  // bytes of the rows of one group, at most
constexpr int kChunk = 240;  // rows per chunk: whole groups; 8-bit sums of 240 rows fit 16 bits

// The per-element operations of the two widths.
template <class T> struct Lane;
template <> struct Lane<std::uint8_t> {
  static constexpr int kCols = 32;
  VOXMARK_AVX2_INLINE static __m256i row(int r) { return _mm256_set1_epi8(static_cast<char>(r)); }
  // all ones where a >= b
  VOXMARK_AVX2_INLINE static __m256i ge(__m256i a, __m256i b) { return _mm256_cmpeq_epi8(_mm256_max_epu8(a, b), a); }
  VOXMARK_AVX2_INLINE static __m256i max(__m256i a, __m256i b) { return _mm256_max_epu8(a, b); }
  VOXMARK_AVX2_INLINE static __m256i min(__m256i a, __m256i b) { return _mm256_min_epu8(a, b); }
  // 32 interval ends from p, minus z, clamped to 0..255: the saturating packs clamp to int16 and
  // then to 0..255; the permutation undoes their lane-wise order.
  VOXMARK_AVX2_INLINE static __m256i ends(const std::int32_t* p, __m256i z) {
    __m256i v[4];
    for (int q = 0; q < 4; ++q)
      v[q] = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * q)), z);
    const __m256i w = _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
    return _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }
};
template <> struct Lane<std::uint16_t> {
  static constexpr int kCols = 16;
  VOXMARK_AVX2_INLINE static __m256i row(int r) { return _mm256_set1_epi16(static_cast<short>(r)); }
  VOXMARK_AVX2_INLINE static __m256i ge(__m256i a, __m256i b) { return _mm256_cmpeq_epi16(_mm256_max_epu16(a, b), a); }
  VOXMARK_AVX2_INLINE static __m256i max(__m256i a, __m256i b) { return _mm256_max_epu16(a, b); }
  VOXMARK_AVX2_INLINE static __m256i min(__m256i a, __m256i b) { return _mm256_min_epu16(a, b); }
  // 16 interval ends, clamped to 0..65535 by the unsigned pack; the permutation restores the order.
  VOXMARK_AVX2_INLINE static __m256i ends(const std::int32_t* p, __m256i z) {
    const __m256i a = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), z);
    const __m256i b = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8)), z);
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
  }
};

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
  static constexpr int kCols = Lane<T>::kCols;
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

// Block zones of a frame; returns the frame's row range [lo, hi) of rows inside some column.
template <class T> VOXMARK_AVX2 std::pair<std::int32_t, std::int32_t> zones(const Frame<T>& fr, Scratch<T>& s) {
  constexpr int kCols = Lane<T>::kCols;
  std::int32_t lo = std::numeric_limits<std::int32_t>::max(), hi = 0;
  for (std::int64_t k = 0; k < s.blocks; ++k) {
    std::int32_t mnb = std::numeric_limits<std::int32_t>::max(), mxb = 0;
    std::int32_t mne = std::numeric_limits<std::int32_t>::max(), mxe = 0;
    if (fr.b) {
      const std::int32_t* b = fr.b + s.offset[k];
      const std::int32_t* e = fr.e + s.offset[k];
      for (int i = s.skip[k]; i < kCols; ++i) {
        mnb = std::min(mnb, b[i]);
        mxb = std::max(mxb, b[i]);
        mne = std::min(mne, e[i]);
        mxe = std::max(mxe, e[i]);
      }
    } else {
      mnb = mxb = 0;
      mne = mxe = fr.avail;
    }
    s.min_b[k] = mnb;
    s.max_b[k] = mxb;
    s.min_e[k] = mne;
    s.max_e[k] = mxe;
    if (mxe > mnb) {
      lo = std::min(lo, mnb);
      hi = std::max(hi, mxe);
    }
  }
  return {lo, hi};
}

// Interval ends of every block relative to row z0, clamped to the element's range.
template <class T> VOXMARK_AVX2 void relative_ends(const Frame<T>& fr, Scratch<T>& s, std::int32_t z0) {
  constexpr int kCols = Lane<T>::kCols;
  constexpr std::int32_t kTop = std::numeric_limits<T>::max();
  const __m256i zv = _mm256_set1_epi32(z0);
  for (std::int64_t k = 0; k < s.blocks; ++k) {
    T* br = s.brel.data() + k * kCols;
    T* er = s.erel.data() + k * kCols;
    const std::int64_t x0 = s.offset[k];
    if (fr.b && s.skip[k] == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(br), Lane<T>::ends(fr.b + x0, zv));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(er), Lane<T>::ends(fr.e + x0, zv));
      continue;
    }
    for (int i = 0; i < kCols; ++i) {
      if (i < s.skip[k]) {
        br[i] = static_cast<T>(kTop);  // never inside: chunk rows stay below kTop
        er[i] = 0;
        continue;
      }
      const std::int32_t b = fr.b ? fr.b[x0 + i] : 0, e = fr.e ? fr.e[x0 + i] : fr.avail;
      br[i] = static_cast<T>(std::clamp(b - z0, 0, kTop));
      er[i] = static_cast<T>(std::clamp(e - z0, 0, kTop));
    }
  }
}

// What rows [z, z + n) of block k need: whether any of them is inside some column, and whether
// the columns' begins or ends must be checked (not when every column agrees on every row).
struct GroupKind {
  bool any, check_begin, check_end;
};
template <class T>
inline GroupKind kind_of(const Scratch<T>& s, std::int64_t k, std::int32_t z, std::int32_t n) {
  if (z + n <= s.min_b[k] || z >= s.max_e[k] || s.max_e[k] <= s.min_b[k]) return {false, false, false};
  const bool part = s.skip[k] != 0;
  return {true, part || z < s.max_b[k], part || z + n > s.min_e[k]};
}

// Asks for a group's rows ahead of use.
inline void prefetch_group(const char* p, std::int64_t group_bytes, const char* end) {
  const char* stop = std::min(p + group_bytes, end);
  for (; p < stop; p += 64) __builtin_prefetch(p);
}

// Register sums of a group of rows of a block: the element pairs as they are (the odd element
// shifted up, wrapping) and the odd elements; the even sums follow from both at the chunk's end.
template <class T> struct SumRegs {
  static constexpr bool kOutsideIsTop = false;  // rows outside the slab read as 0
  __m256i raw, odd;
  VOXMARK_AVX2_INLINE void clear() { raw = odd = _mm256_setzero_si256(); }
  VOXMARK_AVX2_INLINE void add(__m256i v) {
    if constexpr (sizeof(T) == 1) {
      raw = _mm256_add_epi16(raw, v);
      odd = _mm256_add_epi16(odd, _mm256_srli_epi16(v, 8));
    } else {
      raw = _mm256_add_epi32(raw, v);
      odd = _mm256_add_epi32(odd, _mm256_srli_epi32(v, 16));
    }
  }
};
template <class T> struct MaxRegs {
  static constexpr bool kOutsideIsTop = false;
  __m256i m;
  VOXMARK_AVX2_INLINE void clear() { m = _mm256_setzero_si256(); }
  VOXMARK_AVX2_INLINE void add(__m256i v) { m = Lane<T>::max(m, v); }
};
// Minima start at the element's largest value, which rows outside the slab read as.
template <class T> struct MinRegs {
  static constexpr bool kOutsideIsTop = true;
  __m256i m;
  VOXMARK_AVX2_INLINE void clear() { m = _mm256_set1_epi32(-1); }
  VOXMARK_AVX2_INLINE void add(__m256i v) { m = Lane<T>::min(m, v); }
};

// Reduces gn rows from p (stride W elements); rows g.. of the chunk, checked against the
// relative ends where asked. Elements outside their column's interval read as 0, or as the
// element's largest value for the minimum.
template <bool CB, bool CE, class T, class Regs>
VOXMARK_AVX2_INLINE void reduce(Regs& regs, const T* p, std::int64_t W, std::int32_t gn, __m256i b,
                                __m256i e, std::int32_t g) {
  for (std::int32_t r = 0; r < gn; ++r) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r * W));
    if constexpr (CB || CE) {
      const __m256i zr = Lane<T>::row(g + r);
      if constexpr (Regs::kOutsideIsTop) {
        if constexpr (CB) v = _mm256_or_si256(v, _mm256_xor_si256(Lane<T>::ge(zr, b), _mm256_set1_epi32(-1)));
        if constexpr (CE) v = _mm256_or_si256(v, Lane<T>::ge(zr, e));
      } else {
        if constexpr (CB) v = _mm256_and_si256(v, Lane<T>::ge(zr, b));      // row >= begin
        if constexpr (CE) v = _mm256_andnot_si256(Lane<T>::ge(zr, e), v);   // row < end
      }
    }
    regs.add(v);
  }
}

// Sums, kept per chunk in the scratch (16-bit lanes for bytes, 32-bit for 16-bit elements) and
// added to the uint32 accumulators when the chunk ends.
template <class T> struct SumOp {
  using Regs = SumRegs<T>;
  Scratch<T>& s;
  std::uint32_t* acc;
  VOXMARK_AVX2_INLINE void chunk_begin() { std::fill(s.sums.begin(), s.sums.end(), std::uint8_t(0)); }
  VOXMARK_AVX2_INLINE void put(std::int64_t k, const Regs& r) {
    __m256i* ps = reinterpret_cast<__m256i*>(s.sums.data() + k * 2 * kBytes);
    if constexpr (sizeof(T) == 1) {
      _mm256_storeu_si256(ps, _mm256_add_epi16(_mm256_loadu_si256(ps), r.raw));
      _mm256_storeu_si256(ps + 1, _mm256_add_epi16(_mm256_loadu_si256(ps + 1), r.odd));
    } else {
      _mm256_storeu_si256(ps, _mm256_add_epi32(_mm256_loadu_si256(ps), r.raw));
      _mm256_storeu_si256(ps + 1, _mm256_add_epi32(_mm256_loadu_si256(ps + 1), r.odd));
    }
  }
  VOXMARK_AVX2_INLINE void chunk_end() {
    for (std::int64_t k = 0; k < s.blocks; ++k) {
      const __m256i* ps = reinterpret_cast<const __m256i*>(s.sums.data() + k * 2 * kBytes);
      const __m256i raw = _mm256_loadu_si256(ps), so = _mm256_loadu_si256(ps + 1);
      std::uint32_t* a = acc + s.offset[k];
      if constexpr (sizeof(T) == 1) {
        // exact: a chunk's even sums stay below 65536
        const __m256i se = _mm256_sub_epi16(raw, _mm256_slli_epi16(so, 8));
        // interleaved back: l holds columns 0..7 | 16..23, h columns 8..15 | 24..31
        const __m256i l = _mm256_unpacklo_epi16(se, so), h = _mm256_unpackhi_epi16(se, so);
        const __m128i parts[4] = {_mm256_castsi256_si128(l), _mm256_castsi256_si128(h),
                                  _mm256_extracti128_si256(l, 1), _mm256_extracti128_si256(h, 1)};
        for (int q = 0; q < 4; ++q) {
          __m256i* d = reinterpret_cast<__m256i*>(a + 8 * q);
          _mm256_storeu_si256(d, _mm256_add_epi32(_mm256_loadu_si256(d), _mm256_cvtepu16_epi32(parts[q])));
        }
      } else {
        // exact: a chunk's even sums stay below 2^32
        const __m256i se = _mm256_sub_epi32(raw, _mm256_slli_epi32(so, 16));
        // interleaved back: l holds columns 0..3 | 8..11, h columns 4..7 | 12..15
        const __m256i l = _mm256_unpacklo_epi32(se, so), h = _mm256_unpackhi_epi32(se, so);
        const __m256i parts[2] = {_mm256_permute2x128_si256(l, h, 0x20), _mm256_permute2x128_si256(l, h, 0x31)};
        for (int q = 0; q < 2; ++q) {
          __m256i* d = reinterpret_cast<__m256i*>(a + 8 * q);
          _mm256_storeu_si256(d, _mm256_add_epi32(_mm256_loadu_si256(d), parts[q]));
        }
      }
    }
  }
};

// Maxima, merged straight into the accumulators.
template <class T> struct MaxOp {
  using Regs = MaxRegs<T>;
  Scratch<T>& s;
  T* acc;
  VOXMARK_AVX2_INLINE void chunk_begin() {}
  VOXMARK_AVX2_INLINE void put(std::int64_t k, const Regs& r) {
    __m256i* d = reinterpret_cast<__m256i*>(acc + s.offset[k]);
    _mm256_storeu_si256(d, Lane<T>::max(_mm256_loadu_si256(d), r.m));
  }
  VOXMARK_AVX2_INLINE void chunk_end() {}
};

// Minima, merged straight into the accumulators.
template <class T> struct MinOp {
  using Regs = MinRegs<T>;
  Scratch<T>& s;
  T* acc;
  VOXMARK_AVX2_INLINE void chunk_begin() {}
  VOXMARK_AVX2_INLINE void put(std::int64_t k, const Regs& r) {
    __m256i* d = reinterpret_cast<__m256i*>(acc + s.offset[k]);
    _mm256_storeu_si256(d, Lane<T>::min(_mm256_loadu_si256(d), r.m));
  }
  VOXMARK_AVX2_INLINE void chunk_end() {}
};

template <class T, class Op> VOXMARK_AVX2_INLINE void walk(const Frame<T>& fr, Scratch<T>& s, Op& op) {
  constexpr int kCols = Lane<T>::kCols;
  s.shape(fr.W);
  const auto [lo, hi] = zones(fr, s);
  if (lo >= hi) return;
  const std::int64_t row_bytes = fr.W * static_cast<std::int64_t>(sizeof(T));
  // A group and the next one (requested ahead) stay well inside the first-level cache; larger
  // groups measured slower.
  const std::int32_t group = static_cast<std::int32_t>(std::clamp<std::int64_t>(kGroupBytes / row_bytes, 2, kGroup));
  const std::int64_t group_bytes = group * row_bytes;
  const char* bytes = reinterpret_cast<const char*>(fr.base);
  const char* end = bytes + static_cast<std::int64_t>(hi) * row_bytes;
  prefetch_group(bytes + static_cast<std::int64_t>(lo) * row_bytes, group_bytes, end);
  for (std::int32_t z0 = lo; z0 < hi; z0 += kChunk) {
    const std::int32_t n = std::min(kChunk, hi - z0);
    bool ends_ready = false;
    op.chunk_begin();
    for (std::int32_t g = 0; g < n; g += group) {
      const std::int32_t gn = std::min(group, n - g);
      const T* rows = fr.base + static_cast<std::int64_t>(z0 + g) * fr.W;
      // The next group is asked for a share per block, so that waiting for a free line buffer
      // overlaps the work on this group.
      const char* next = reinterpret_cast<const char*>(rows) + group_bytes;
      const std::int64_t share = (group_bytes / 64 + s.blocks - 1) / s.blocks * 64;
      for (std::int64_t k = 0; k < s.blocks; ++k) {
        prefetch_group(next + k * share, share, end);
        const GroupKind kind = kind_of(s, k, z0 + g, gn);
        if (!kind.any) continue;
        const T* p = rows + s.offset[k];
        typename Op::Regs regs;
        regs.clear();
        if (!kind.check_begin && !kind.check_end) {
          const __m256i none = _mm256_setzero_si256();
          reduce<false, false>(regs, p, fr.W, gn, none, none, g);
        } else {
          if (!ends_ready) {
            relative_ends(fr, s, z0);
            ends_ready = true;
          }
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.brel.data() + k * kCols));
          const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.erel.data() + k * kCols));
          if (!kind.check_end) reduce<true, false>(regs, p, fr.W, gn, b, e, g);
          else if (!kind.check_begin) reduce<false, true>(regs, p, fr.W, gn, b, e, g);
          else reduce<true, true>(regs, p, fr.W, gn, b, e, g);
        }
        op.put(k, regs);
      }
    }
    op.chunk_end();
  }
}

// Adds the slab values of every column to acc (uint32, W elements). 16-bit elements need a
// slab of at most 65537 rows (their uint32 sums cannot overflow then).
template <class T> VOXMARK_AVX2 void sum_frame(const Frame<T>& fr, Scratch<T>& s, std::uint32_t* acc) {
  SumOp<T> op{s, acc};
  walk(fr, s, op);
}

// Merges the largest slab value of every column into acc (W elements; rows outside count as 0).
template <class T> VOXMARK_AVX2 void max_frame(const Frame<T>& fr, Scratch<T>& s, T* acc) {
  MaxOp<T> op{s, acc};
  walk(fr, s, op);
}

// Merges the smallest slab value of every column into acc (W elements; rows outside the
// interval are left out; a column without any keeps its value).
template <class T> VOXMARK_AVX2 void min_frame(const Frame<T>& fr, Scratch<T>& s, T* acc) {
  MinOp<T> op{s, acc};
  walk(fr, s, op);
}

bool available() {
  static const bool ok = __builtin_cpu_supports("avx2");
  return ok;
}

// Whether the kernels serve a volume of type T and width W. 16-bit volumes are mostly read from
// memory, where a plain row-by-row pass of a slab without a mask is at least as fast; they come
// here only for masked slabs.
template <class T> bool serves(std::int64_t W, bool masked) {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return W >= Lane<T>::kCols && available();
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return masked && W >= Lane<T>::kCols && available();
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
int slab_threads(const SlabGeometry& g, std::int64_t frames, std::size_t item) {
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

template <class T> constexpr bool small_int_or_f32() {
  return std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t> ||
         std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::int16_t> ||
         std::is_same_v<T, float>;
}

// Smallest and largest value of the rows of P that one thread wrote (NaN left out).
struct ValueRange {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  template <class P> void add(const P* p, std::int64_t n) {
    double l = lo, h = hi;
#pragma omp simd reduction(min : l) reduction(max : h)
    for (std::int64_t i = 0; i < n; ++i) {
      const double v = static_cast<double>(p[i]);
      l = v < l ? v : l;
      h = v > h ? v : h;
    }
    lo = l;
    hi = h;
  }
};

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
            // The common case as one plain loop, which the compiler vectorises.
            double* o = P.data<double>() + f * W;
            if (masked) {
              const std::int32_t* b = g.mask->begin_row(f);
              const std::int32_t* e = g.mask->end_row(f);
              for (std::int64_t x = 0; x < W; ++x) {
                const std::int32_t c = e[x] - b[x];
                o[x] = c > 0 ? static_cast<double>(a[x]) / static_cast<double>(c) : 0.0;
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
  max_kernel<T>(vol.data<T>(), g, slab_threads(g, n, sizeof(T)), [&](std::int64_t f, const T* a, int) {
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
