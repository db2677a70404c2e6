// The out-of-line kernels of the en-face projections: the row kernels of 8- and 16-bit volumes
// and the AVX2 frame kernels (see enface_kernels.h).
#include "zolvix_ext_voxmark/core/enface_kernels.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// Hidden like the header's declarations: none of this leaves the library.
namespace voxmark::core {
namespace enface_kernels __attribute__((visibility("hidden"))) {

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

#ifdef VOXMARK_VEC_ROWS
// Vector kernels of 8- and 16-bit volumes (AVX2). A frame's slab rows are read in groups of whole
// rows (8 to 16 rows, about 8 KB), front to back, with the group after next requested into the
// second-level cache (the processor's own prefetcher does not follow rows read side by side).
// For each 32-byte block of columns the group is reduced in registers and only then added to
// (or merged into) the frame's accumulators, which cuts their memory traffic by the group's row
// count. Each block knows the rows where every one of its columns is inside the slab; a group
// inside that range needs no mask. Other groups compare each row with the columns' interval
// ends, taken relative to the start of a chunk of rows (240 rows for 8-bit elements, the whole
// slab for 16-bit ones) and clamped to the element's range (a clamped end still compares right
// for every row of the chunk).
namespace vrows {

#define VOXMARK_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Helpers of the frame kernels below, local to this file (as a local function the prefetch loop
// is inlined where it is used; with external linkage the compiler drops its calls).
namespace {

constexpr int kGroupMin = 8;   // rows reduced in registers, at least (unless the slab is shallower)
constexpr int kGroup = 16;     // ... and at most
constexpr std::int64_t kGroupBytes = 8192;  // bytes of the rows of one group, where the rows allow
constexpr int kAhead = 2;      // the group requested is this many groups after the one read

// The per-element operations of the two widths.
template <class T> struct Lane;
template <> struct Lane<std::uint8_t> {
  static constexpr int kCols = 32;
  static constexpr int kChunk = 240;  // rows per chunk: 8-bit sums of 240 rows fit 16 bits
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
  // Rows per chunk: the odd elements' sums of 65520 rows fit 32 bits, and chunk rows stay below
  // 65535, the largest relative end. A frame's slab is one chunk in practice, so the interval
  // ends are made relative once per frame.
  static constexpr int kChunk = 65520;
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

static_assert(Lane<std::uint8_t>::kCols == Scratch<std::uint8_t>::kCols);
static_assert(Lane<std::uint16_t>::kCols == Scratch<std::uint16_t>::kCols);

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

// Asks for a group's rows ahead of use, into the second-level cache: requests into the first
// level hold a line buffer each until the line arrives, and the few buffers of a core limited it
// to well below what the memory delivers; the second level takes many more requests in flight.
inline void prefetch_group(const char* p, std::int64_t group_bytes, const char* end) {
  const char* stop = std::min(p + group_bytes, end);
  for (; p < stop; p += 64) __builtin_prefetch(p, 0, 2);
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
  // Each block of a group costs a fixed overhead (its zone, the merge into the accumulators), so
  // a group has at least kGroupMin rows whatever the row length: groups of 4 rows of 1000 bytes
  // kept the kernel below the memory's speed. A block reads one 64-byte line per row at a time,
  // so even a long group needs only a few lines of the first-level cache at once.
  const std::int32_t group = static_cast<std::int32_t>(std::clamp<std::int64_t>(kGroupBytes / row_bytes, kGroupMin, kGroup));
  const std::int64_t group_bytes = group * row_bytes;
  const char* bytes = reinterpret_cast<const char*>(fr.base);
  const char* end = bytes + static_cast<std::int64_t>(hi) * row_bytes;
  prefetch_group(bytes + static_cast<std::int64_t>(lo) * row_bytes, kAhead * group_bytes, end);
  constexpr std::int32_t kChunk = Lane<T>::kChunk;
  for (std::int32_t z0 = lo; z0 < hi; z0 += kChunk) {
    const std::int32_t n = std::min(kChunk, hi - z0);
    bool ends_ready = false;
    op.chunk_begin();
    for (std::int32_t g = 0; g < n; g += group) {
      const std::int32_t gn = std::min(group, n - g);
      const T* rows = fr.base + static_cast<std::int64_t>(z0 + g) * fr.W;
      // The group after next is asked for a share per block, so that the requests spread over
      // the work on this group.
      const char* next = reinterpret_cast<const char*>(rows) + kAhead * group_bytes;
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
}  // namespace

// The frame kernels declared in the header.
template <class T> VOXMARK_AVX2 void sum_frame(const Frame<T>& fr, Scratch<T>& s, std::uint32_t* acc) {
  SumOp<T> op{s, acc};
  walk(fr, s, op);
}

template <class T> VOXMARK_AVX2 void max_frame(const Frame<T>& fr, Scratch<T>& s, T* acc) {
  MaxOp<T> op{s, acc};
  walk(fr, s, op);
}

template <class T> VOXMARK_AVX2 void min_frame(const Frame<T>& fr, Scratch<T>& s, T* acc) {
  MinOp<T> op{s, acc};
  walk(fr, s, op);
}

bool available() {
  static const bool ok = __builtin_cpu_supports("avx2");
  return ok;
}

template void sum_frame<std::uint8_t>(const Frame<std::uint8_t>&, Scratch<std::uint8_t>&, std::uint32_t*);
template void sum_frame<std::uint16_t>(const Frame<std::uint16_t>&, Scratch<std::uint16_t>&, std::uint32_t*);
template void max_frame<std::uint8_t>(const Frame<std::uint8_t>&, Scratch<std::uint8_t>&, std::uint8_t*);
template void max_frame<std::uint16_t>(const Frame<std::uint16_t>&, Scratch<std::uint16_t>&, std::uint16_t*);
template void min_frame<std::uint8_t>(const Frame<std::uint8_t>&, Scratch<std::uint8_t>&, std::uint8_t*);
template void min_frame<std::uint16_t>(const Frame<std::uint16_t>&, Scratch<std::uint16_t>&, std::uint16_t*);

}  // namespace vrows
#endif

}  // namespace enface_kernels
}  // namespace voxmark::core
