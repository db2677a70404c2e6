#include "zolvix_ext_voxmark/core/measurements.h"

#include <algorithm>
#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "nd/parallel.h"

namespace voxmark::core {

using nd::ArrayError;
using nd::DType;

namespace {
// Bit k set where p[k] == value, for the 64 bytes at p.
__attribute__((always_inline)) inline std::uint64_t equal_mask64(const std::uint8_t* p, std::uint8_t value) {
#if defined(__SSE2__)
  const __m128i s = _mm_set1_epi8(static_cast<char>(value));
  std::uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, s)))) << (16 * k);
  }
  return m;
#else
  std::uint64_t m = 0;
  for (int k = 0; k < 64; ++k) m |= static_cast<std::uint64_t>(p[k] == value) << k;
  return m;
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VOXMARK_COUNT_AVX2 1
// The same with two 32-byte compares.
__attribute__((target("avx2"))) inline std::uint64_t equal_mask64_avx2(const std::uint8_t* p,
                                                                                   std::uint8_t value) {
  const __m256i s = _mm256_set1_epi8(static_cast<char>(value));
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, s)));
  const auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, s)));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}
#endif

// Adds the bytes p[0..n) to the eight tables h; zero bytes may be left out (the caller takes the
// zero count from the length). Label maps are mostly runs of one value: 64-byte stretches of
// zeros are skipped, one with a few labelled bytes counts just those, and in any other each
// byte equal to the stretch's first byte is counted at once (kept in a register while the value
// stays the same), then the bytes equal to the first other value; the few bytes left are counted
// one by one, and a stretch of many different values byte by byte over eight tables.
template <std::uint64_t (*Equal)(const std::uint8_t*, std::uint8_t)>
inline void count_block_impl(const std::uint8_t* p, std::int64_t n,
                                                            std::uint32_t (*h)[256]) {
  std::uint8_t run_value = 0;
  std::uint32_t run_count = 0;
  std::int64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const std::uint64_t labelled = ~Equal(p + i, 0);
    if (labelled == 0) continue;
    if (__builtin_popcountll(labelled) <= 8) {
      for (std::uint64_t o = labelled; o; o &= o - 1) {
        const int k = __builtin_ctzll(o);
        ++h[4 + (k & 3)][p[i + k]];
      }
      continue;
    }
    const std::uint8_t first = p[i];
    const std::uint64_t other = ~Equal(p + i, first);
    const int n_other = __builtin_popcountll(other);
    if (n_other <= 16) {
      if (first == run_value) {
        run_count += static_cast<std::uint32_t>(64 - n_other);
      } else {
        h[0][run_value] += run_count;
        run_value = first;
        run_count = static_cast<std::uint32_t>(64 - n_other);
      }
      // The commonest other value (the first one met) is counted at once too, without a branch:
      // with no other byte, `second` is `first` and its mask is empty. Only stretches with a
      // third value loop, which keeps mispredicted branches rare on sparse labels.
      const int k2 = __builtin_ctzll(other | (std::uint64_t(1) << 63));
      const std::uint8_t second = p[i + k2];
      const std::uint64_t same2 = Equal(p + i, second) & other;
      h[1][second] += static_cast<std::uint32_t>(__builtin_popcountll(same2));
      for (std::uint64_t o = other & ~same2; o; o &= o - 1) {
        const int k = __builtin_ctzll(o);
        ++h[2 + (k & 3)][p[i + k]];
      }
      continue;
    }
    std::uint64_t w[8];
    std::memcpy(w, p + i, 64);
    for (int k = 0; k < 8; ++k) {
      const std::uint64_t v = w[k];
      ++h[0][v & 0xFF];
      ++h[1][(v >> 8) & 0xFF];
      ++h[2][(v >> 16) & 0xFF];
      ++h[3][(v >> 24) & 0xFF];
      ++h[4][(v >> 32) & 0xFF];
      ++h[5][(v >> 40) & 0xFF];
      ++h[6][(v >> 48) & 0xFF];
      ++h[7][v >> 56];
    }
  }
  for (; i < n; ++i) ++h[0][p[i]];
  h[0][run_value] += run_count;
}

#ifdef VOXMARK_COUNT_AVX2
// Counting by compares. A label map holds few values, so each 32-byte vector that holds labels is
// compared with the values of a small set (commonest first, only as far as needed) and the
// matches are added up in byte lanes, far faster than table increments; stretches of zeros are
// passed over after one wide test. The set is learnt from the map: a piece whose labelled bytes
// are not all matched is scanned again for the bytes of other values, which are counted there
// and join the set. When the set would pass kMaxSet values the rest of the block goes to the
// tables, and the next few blocks too.
namespace vcount {

#define VOXMARK_COUNT_TARGET __attribute__((target("avx2,popcnt,bmi")))

constexpr std::int64_t kPiece = 4096;  // bytes per check: 128 vectors, byte lanes cannot overflow
constexpr int kMaxSet = 16;
// Values compared in one sweep of a piece: six counters, six values and the data fit the
// sixteen vector registers (with eight the compiler moved counters to memory).
constexpr int kGroup = 6;
constexpr int kCoolDown = 8;           // blocks left to the tables after the set overflowed

struct ValueSet {
  std::uint8_t values[kMaxSet] = {};
  int size = 0;
  bool member[256] = {};
  int tables_for = 0;  // blocks still to count with the tables

  void clear() {
    for (int j = 0; j < size; ++j) member[values[j]] = false;
    size = 0;
  }
};

VOXMARK_COUNT_TARGET inline std::uint64_t lane_total(__m256i byte_counts) {
  const __m256i s = _mm256_sad_epu8(byte_counts, _mm256_setzero_si256());
  const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(t)) + static_cast<std::uint64_t>(_mm_extract_epi64(t, 1));
}

// A piece is swept in groups of eight vectors (256 bytes, four cache lines). Label maps are
// mostly zeros, so the first sweep ORs a group's vectors together and skips a group that holds
// no label at all before any compare; it notes the groups that hold labels, and later sweeps (for
// the values beyond the first kGroup) visit only those. The first sweep also asks for the lines
// kAhead bytes on, one line per 64 bytes read, so that the memory keeps streaming while the
// compares run.
constexpr int kGroupVecs = 8;
constexpr std::int64_t kAhead = 2048;
constexpr int kGroupsPerPiece = static_cast<int>(kPiece / (32 * kGroupVecs));
static_assert(kGroupsPerPiece <= 32, "one bit per group in a 32-bit word");

// counts[j] += bytes of the vectors q[0 .. nv) equal to values[j] (as byte lanes in acc).
template <int K>
VOXMARK_COUNT_TARGET __attribute__((always_inline)) inline void compare_vectors(const __m256i* q, int nv,
                                                                                const __m256i* val, __m256i* acc) {
  for (int i = 0; i < nv; ++i) {
    const __m256i v = _mm256_loadu_si256(q + i);
    for (int j = 0; j < K; ++j) acc[j] = _mm256_sub_epi8(acc[j], _mm256_cmpeq_epi8(v, val[j]));
  }
}

// The first sweep of a piece of nvec vectors (nvec <= kPiece / 32): counts[j] = bytes equal to
// values[j] for j < K, *zeros = zero bytes; *live gets bit g set for each group g that holds a
// label.
template <int K>
VOXMARK_COUNT_TARGET __attribute__((always_inline)) inline void first_sweep(const std::uint8_t* p, std::int64_t nvec,
                                                                            const std::uint8_t* values,
                                                                            std::uint64_t* counts, std::uint64_t* zeros,
                                                                            std::uint32_t* live) {
  // acc[K] counts zero bytes: the value 0 is compared like the others.
  __m256i acc[K + 1], val[K + 1];
  for (int j = 0; j < K; ++j) val[j] = _mm256_set1_epi8(static_cast<char>(values[j]));
  val[K] = _mm256_setzero_si256();
  for (int j = 0; j <= K; ++j) acc[j] = _mm256_setzero_si256();
  std::uint64_t skipped = 0;
  std::uint32_t groups = 0;
  const auto* q = reinterpret_cast<const __m256i*>(p);
  const std::int64_t full = nvec / kGroupVecs;
  for (std::int64_t g = 0; g < full; ++g, q += kGroupVecs) {
    const auto* line = reinterpret_cast<const char*>(q) + kAhead;
    for (int k = 0; k < kGroupVecs / 2; ++k) __builtin_prefetch(line + 64 * k);
    __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(q), _mm256_loadu_si256(q + 1)),
                                  _mm256_or_si256(_mm256_loadu_si256(q + 2), _mm256_loadu_si256(q + 3)));
    any = _mm256_or_si256(any, _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(q + 4), _mm256_loadu_si256(q + 5)),
                                               _mm256_or_si256(_mm256_loadu_si256(q + 6), _mm256_loadu_si256(q + 7))));
    if (_mm256_testz_si256(any, any)) {
      skipped += 32 * kGroupVecs;
      continue;
    }
    groups |= std::uint32_t(1) << g;
    compare_vectors<K + 1>(q, kGroupVecs, val, acc);
  }
  const int rest = static_cast<int>(nvec - full * kGroupVecs);
  if (rest > 0) {
    groups |= std::uint32_t(1) << full;
    compare_vectors<K + 1>(q, rest, val, acc);
  }
  for (int j = 0; j < K; ++j) counts[j] = lane_total(acc[j]);
  *zeros = lane_total(acc[K]) + skipped;
  *live = groups;
}

// A later sweep: counts[j] = bytes equal to values[j] for j < K in the groups marked in `live`.
template <int K>
VOXMARK_COUNT_TARGET __attribute__((always_inline)) inline void later_sweep(const std::uint8_t* p, std::int64_t nvec,
                                                                            const std::uint8_t* values,
                                                                            std::uint64_t* counts, std::uint32_t live) {
  __m256i acc[K], val[K];
  for (int j = 0; j < K; ++j) {
    acc[j] = _mm256_setzero_si256();
    val[j] = _mm256_set1_epi8(static_cast<char>(values[j]));
  }
  const auto* q = reinterpret_cast<const __m256i*>(p);
  for (std::uint32_t m = live; m; m &= m - 1) {
    const int g = __builtin_ctz(m);
    const std::int64_t v0 = std::int64_t(g) * kGroupVecs;
    compare_vectors<K>(q + v0, static_cast<int>(std::min<std::int64_t>(kGroupVecs, nvec - v0)), val, acc);
  }
  for (int j = 0; j < K; ++j) counts[j] = lane_total(acc[j]);
}

VOXMARK_COUNT_TARGET inline void first_sweep_k(int k, const std::uint8_t* p, std::int64_t nvec,
                                               const std::uint8_t* values, std::uint64_t* counts,
                                               std::uint64_t* zeros, std::uint32_t* live) {
  switch (k) {
    case 0: return first_sweep<0>(p, nvec, values, counts, zeros, live);
    case 1: return first_sweep<1>(p, nvec, values, counts, zeros, live);
    case 2: return first_sweep<2>(p, nvec, values, counts, zeros, live);
    case 3: return first_sweep<3>(p, nvec, values, counts, zeros, live);
    case 4: return first_sweep<4>(p, nvec, values, counts, zeros, live);
    case 5: return first_sweep<5>(p, nvec, values, counts, zeros, live);
    default: return first_sweep<6>(p, nvec, values, counts, zeros, live);
  }
}

VOXMARK_COUNT_TARGET inline void later_sweep_k(int k, const std::uint8_t* p, std::int64_t nvec,
                                               const std::uint8_t* values, std::uint64_t* counts,
                                               std::uint32_t live) {
  switch (k) {
    case 1: return later_sweep<1>(p, nvec, values, counts, live);
    case 2: return later_sweep<2>(p, nvec, values, counts, live);
    case 3: return later_sweep<3>(p, nvec, values, counts, live);
    case 4: return later_sweep<4>(p, nvec, values, counts, live);
    case 5: return later_sweep<5>(p, nvec, values, counts, live);
    default: return later_sweep<6>(p, nvec, values, counts, live);
  }
}

// Counts the values of the set in one piece (len a multiple of 32, at most kPiece); false
// when some labelled byte holds a value outside the set (those bytes are not counted yet).
// The set is kept with its commonest values first: once the bytes matched so far make up the
// whole piece, the remaining values do not occur in it and are not compared at all.
VOXMARK_COUNT_TARGET bool count_piece(const std::uint8_t* p, std::int64_t len, const ValueSet& set,
                                      std::uint32_t (*h)[256]) {
  static_assert(kGroup == 6, "first_sweep_k and later_sweep_k take up to six values");
  const std::int64_t nvec = len / 32;
  std::uint64_t counts[kMaxSet];
  std::uint64_t zeros = 0;
  std::uint32_t live = 0;
  const int first = std::min(kGroup, set.size);
  first_sweep_k(first, p, nvec, set.values, counts, &zeros, &live);
  std::uint64_t matched = zeros;
  for (int j = 0; j < first; ++j) {
    h[0][set.values[j]] += static_cast<std::uint32_t>(counts[j]);
    matched += counts[j];
  }
  for (int g = kGroup; g < set.size && matched != static_cast<std::uint64_t>(len); g += kGroup) {
    const int k = std::min(kGroup, set.size - g);
    later_sweep_k(k, p, nvec, set.values + g, counts + g, live);
    for (int j = g; j < g + k; ++j) {
      h[0][set.values[j]] += static_cast<std::uint32_t>(counts[j]);
      matched += counts[j];
    }
  }
  return matched == static_cast<std::uint64_t>(len);
}

// Counts the labelled bytes of p[0..len) whose values are outside the set, and adds those values
// to the set; false when they do not fit (the bytes are counted all the same).
bool count_others(const std::uint8_t* p, std::int64_t len, ValueSet& set, std::uint32_t (*h)[256]) {
  bool seen[256] = {};
  std::uint8_t found[256];
  int n_found = 0;
  for (std::int64_t i = 0; i < len; ++i) {
    const std::uint8_t v = p[i];
    if (v == 0 || set.member[v]) continue;
    ++h[1][v];
    if (!seen[v]) {
      seen[v] = true;
      found[n_found++] = v;
    }
  }
  for (int k = 0; k < n_found; ++k) {
    if (set.size == kMaxSet) return false;
    set.values[set.size++] = found[k];
    set.member[found[k]] = true;
  }
  return true;
}

}  // namespace vcount
#endif

#ifdef VOXMARK_COUNT_AVX2
// flatten: the whole kernel, its compares included, is built for AVX2.
__attribute__((target("avx2,popcnt,bmi"), noinline, flatten)) void count_tables_avx2(const std::uint8_t* p, std::int64_t n,
                                                                         std::uint32_t (*h)[256]) {
  count_block_impl<equal_mask64_avx2>(p, n, h);
}

// Counts by compares while the map's values fit the set, then by tables.
void count_block_avx2(const std::uint8_t* p, std::int64_t n, vcount::ValueSet& set, std::uint32_t (*h)[256]) {
  std::int64_t i = 0;
  if (set.tables_for > 0) {
    --set.tables_for;
  } else {
    while (n - i >= 32) {
      const std::int64_t len = std::min(vcount::kPiece, (n - i) / 32 * 32);
      if (!vcount::count_piece(p + i, len, set, h) && !vcount::count_others(p + i, len, set, h)) {
        i += len;
        set.clear();
        set.tables_for = vcount::kCoolDown;
        break;
      }
      i += len;
    }
    // The commonest values of this block go first for the next one (see count_piece).
    std::stable_sort(set.values, set.values + set.size, [h](std::uint8_t a, std::uint8_t b) {
      return h[0][a] + h[1][a] > h[0][b] + h[1][b];
    });
  }
  count_tables_avx2(p + i, n - i, h);
}
#endif
__attribute__((noinline, flatten)) void count_block_plain(const std::uint8_t* p, std::int64_t n, std::uint32_t (*h)[256]) {
  count_block_impl<equal_mask64>(p, n, h);
}

// Per-thread state of the counting.
struct CountScratch {
  Histogram256 total{};
  std::uint32_t h[8][256];
#ifdef VOXMARK_COUNT_AVX2
  vcount::ValueSet set;
#endif
};

// Adds the bytes p[0..n) (n < 2^32) to s.total.
void count_block(const std::uint8_t* p, std::int64_t n, CountScratch& s) {
  std::fill(&s.h[0][0], &s.h[0][0] + 8 * 256, 0u);
#ifdef VOXMARK_COUNT_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                           __builtin_cpu_supports("bmi");
  if (avx2) count_block_avx2(p, n, s.set, s.h);
  else count_block_plain(p, n, s.h);
#else
  count_block_plain(p, n, s.h);
#endif
  // Zero bytes are left out by the kernels: their count is what the labels leave of n.
  std::int64_t labelled = 0;
  for (int v = 1; v < 256; ++v) {
    std::int64_t c = 0;
    for (int t = 0; t < 8; ++t) c += s.h[t][v];
    s.total[v] += c;
    labelled += c;
  }
  s.total[0] += n - labelled;
}
}  // namespace

Histogram256 label_histogram(const nd::Array& labels) {
  if (!labels.valid() || labels.dtype() != DType::u8)
    throw ArrayError("label histogram needs a uint8 array");
  const nd::Array::ByteRange all{0, labels.nbytes()};
  return label_histogram(labels, labels.touched_within(std::span(&all, 1))[0]);
}

Histogram256 label_histogram(const nd::Array& labels, nd::Array::ByteRange touched) {
  if (!labels.valid() || labels.dtype() != DType::u8)
    throw ArrayError("label histogram needs a uint8 array");
  if (touched.begin > touched.end || touched.end > labels.nbytes())
    throw ArrayError("label histogram: byte range outside the array");
  // The bytes outside `touched` are zeros, counted without being read.
  const std::uint8_t* p = labels.data<std::uint8_t>() + touched.begin;
  const auto n = static_cast<std::int64_t>(touched.end - touched.begin);
  // Blocks of 2^20 elements keep the 32-bit tables from overflowing; they are handed out one at
  // a time to whichever thread is free.
  constexpr std::int64_t kBlock = std::int64_t(1) << 20;
  const int threads = nd::threads_for_bytes(n);
  std::vector<CountScratch> parts(static_cast<std::size_t>(threads));
  nd::parallel_for(n, kBlock, threads, [&](std::int64_t b0, std::int64_t b1, int slot) {
    count_block(p + b0, b1 - b0, parts[static_cast<std::size_t>(slot)]);
  });
  Histogram256 total{};
  total[0] = labels.size() - n;
  for (const CountScratch& s : parts)
    for (int v = 0; v < 256; ++v) total[v] += s.total[v];
  return total;
}

namespace {
LabelCounts counts_from_histogram(const Histogram256& h) {
  LabelCounts out;
  for (int v = 1; v < 256; ++v)
    if (h[v] > 0) out.emplace_back(v, h[v]);
  return out;
}
}  // namespace

LabelCounts count_labels(const nd::Array& labels) {
  if (!labels.valid()) throw ArrayError("label counts: no label array");
  if (labels.dtype() == DType::u8) return counts_from_histogram(label_histogram(labels));
  if (!nd::is_integer(labels.dtype()))
    throw ArrayError(std::string("label counts need integer labels, got ") +
                     std::string(nd::dtype_name(labels.dtype())));
  std::map<std::int64_t, std::int64_t> m;
  nd::dispatch(labels.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      const T* p = labels.data<T>();
      for (std::int64_t i = 0; i < labels.size(); ++i)
        if (p[i] > T(0)) ++m[static_cast<std::int64_t>(p[i])];
    }
  });
  return LabelCounts(m.begin(), m.end());
}

namespace {
std::vector<std::int64_t> union_keys(const LabelCounts& a, const LabelCounts& b) {
  std::vector<std::int64_t> k;
  for (const auto& [v, c] : a) k.push_back(v);
  for (const auto& [v, c] : b) k.push_back(v);
  std::sort(k.begin(), k.end());
  k.erase(std::unique(k.begin(), k.end()), k.end());
  return k;
}
}  // namespace

MeasurementResult measurements_from_histograms(const Histogram256& volume,
                                               const Histogram256& area,
                                               std::int64_t total_volume, std::int64_t total_area) {
  MeasurementResult r;
  r.volume_data = counts_from_histogram(volume);
  r.area_data = counts_from_histogram(area);
  r.total_volume = total_volume;
  r.total_area = total_area;
  r.label_indices = union_keys(r.volume_data, r.area_data);
  return r;
}

MeasurementResult _compute_label_measurements(const nd::Array& volume_data,
                                              const nd::Array& area_data) {
  MeasurementResult r;
  r.volume_data = count_labels(volume_data);
  r.area_data = count_labels(area_data);
  r.total_volume = volume_data.size();
  r.total_area = area_data.size();
  r.label_indices = union_keys(r.volume_data, r.area_data);
  return r;
}

nd::Value MeasurementResult::to_value() const {
  auto counts = [](const LabelCounts& c) {
    nd::Dict d;
    for (const auto& [v, n] : c) d.set(std::to_string(v), nd::Value(n));
    return nd::Value(std::move(d));
  };
  nd::List idx;
  for (auto v : label_indices) idx.emplace_back(v);
  return nd::Value(nd::Dict{{"volume_data", counts(volume_data)},
                            {"area_data", counts(area_data)},
                            {"total_volume", nd::Value(total_volume)},
                            {"total_area", nd::Value(total_area)},
                            {"label_indices", nd::Value(std::move(idx))}});
}

}  // namespace voxmark::core
