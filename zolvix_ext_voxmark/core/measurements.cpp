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

// Adds the bytes p[0..n) to the eight tables h. Label maps are mostly runs of one value: in
// each 64-byte stretch the bytes equal to its first byte are counted at once (kept in a
// register while the value stays the same), then the bytes equal to the first other value; the
// few bytes left are counted one by one, and a stretch of many different values byte by byte
// over eight tables.
template <std::uint64_t (*Equal)(const std::uint8_t*, std::uint8_t)>
inline void count_block_impl(const std::uint8_t* p, std::int64_t n,
                                                            std::uint32_t (*h)[256]) {
  std::uint8_t run_value = 0;
  std::uint32_t run_count = 0;
  std::int64_t i = 0;
  for (; i + 64 <= n; i += 64) {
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
// flatten: the whole kernel, its compares included, is built for AVX2.
__attribute__((target("avx2,popcnt,bmi"), noinline, flatten)) void count_block_avx2(const std::uint8_t* p, std::int64_t n,
                                                                        std::uint32_t (*h)[256]) {
  count_block_impl<equal_mask64_avx2>(p, n, h);
}
#endif
__attribute__((noinline, flatten)) void count_block_plain(const std::uint8_t* p, std::int64_t n, std::uint32_t (*h)[256]) {
  count_block_impl<equal_mask64>(p, n, h);
}
// Picks the kernel the processor runs.
void count_block(const std::uint8_t* p, std::int64_t n, std::uint32_t (*h)[256]) {
#ifdef VOXMARK_COUNT_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                           __builtin_cpu_supports("bmi");
  if (avx2) return count_block_avx2(p, n, h);
#endif
  count_block_plain(p, n, h);
}
}  // namespace

Histogram256 label_histogram(const nd::Array& labels) {
  if (!labels.valid() || labels.dtype() != DType::u8)
    throw ArrayError("label histogram needs a uint8 array");
  Histogram256 total{};
  const std::uint8_t* p = labels.data<std::uint8_t>();
  const std::int64_t n = labels.size();
  // Eight interleaved 32-bit tables per thread avoid store-to-load stalls on runs of one value;
  // blocks of 2^20 elements keep them from overflowing.
  constexpr std::int64_t kBlock = std::int64_t(1) << 20;
  const std::int64_t blocks = (n + kBlock - 1) / kBlock;
#pragma omp parallel if (n > 4 * kBlock)
  {
    Histogram256 local{};
    std::uint32_t h[8][256];
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t blk = 0; blk < blocks; ++blk) {
      std::fill(&h[0][0], &h[0][0] + 8 * 256, 0u);
      const std::int64_t b0 = blk * kBlock, b1 = std::min(n, b0 + kBlock);
      count_block(p + b0, b1 - b0, h);
      for (int v = 0; v < 256; ++v)
        for (int t = 0; t < 8; ++t) local[v] += h[t][v];
    }
#pragma omp critical
    for (int v = 0; v < 256; ++v) total[v] += local[v];
  }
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
