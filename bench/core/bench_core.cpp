// Timings of the numeric core on the standard volumes (128 x 1024 x 512 uint8 and
// 500 x 1024 x 500 uint16) with curved boundaries. compare.py runs this program together with
// the numpy reference and prints the ratios; see RESULTS.md.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QImage>

#include "nd/parallel.h"
#include "plotkit/ImageItem.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/label_values.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/core/slab.h"
#include "zolvix_ext_voxmark/core/writeback.h"

using namespace voxmark::core;
using nd::Array;
using nd::DType;

namespace {

struct Case {
  Array volume;
  BoundarySurface surface;
};

// Curved boundaries: about 300 +- 40 and 650 +- 40 rows, varying along both axes.
std::pair<Array, Array> curved_boundaries(std::int64_t F, std::int64_t W) {
  Array up(DType::i16, {F, W}), lo(DType::i16, {F, W});
  auto* u = up.data<std::int16_t>();
  auto* l = lo.data<std::int16_t>();
  for (std::int64_t f = 0; f < F; ++f)
    for (std::int64_t x = 0; x < W; ++x) {
      const double a = 2.0 * M_PI * static_cast<double>(x) / static_cast<double>(W);
      u[f * W + x] = static_cast<std::int16_t>(std::lround(300 + 40 * std::sin(a + f / 17.0)));
      l[f * W + x] = static_cast<std::int16_t>(std::lround(650 + 40 * std::cos(1.5 * a + f / 23.0)));
    }
  return {up, lo};
}

template <class T> Array noise_volume(std::int64_t F, std::int64_t D, std::int64_t W, std::uint32_t mod) {
  Array v(nd::dtype_v<T>, {F, D, W});
  T* p = v.data<T>();
  nd::parallel_for_bytes(v.size(), sizeof(T), [p, mod](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      std::uint64_t z = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
      z ^= z >> 31;
      z *= 0xBF58476D1CE4E5B9ull;
      z ^= z >> 29;
      p[i] = static_cast<T>(z % mod);
    }
  });
  return v;
}

const Case& volume_case(int which) {
  static std::map<int, Case> cache;
  auto it = cache.find(which);
  if (it != cache.end()) return it->second;
  Case c;
  if (which == 8) c.volume = noise_volume<std::uint8_t>(128, 1024, 512, 256);
  else c.volume = noise_volume<std::uint16_t>(500, 1024, 500, 65536);
  auto [up, lo] = curved_boundaries(c.volume.dim(0), c.volume.dim(2));
  c.surface = _generateBoundarySurface(up, lo, c.volume.dim(1));
  return cache.emplace(which, std::move(c)).first->second;
}

// A label map of the large shape as labelling leaves it: three labelled layers following the
// boundaries (labels 1, 2, 3), 0 elsewhere, and 1% scattered voxels of labels 4..7.
const Array& label_map() {
  static Array lab = [] {
    Array l = noise_volume<std::uint8_t>(500, 1024, 500, 400);
    auto* p = l.data<std::uint8_t>();
    const std::int64_t F = 500, D = 1024, W = 500;
    nd::parallel_for_bytes(F, D * W, [=](std::int64_t f0, std::int64_t f1) {
      for (std::int64_t f = f0; f < f1; ++f)
        for (std::int64_t z = 0; z < D; ++z)
          for (std::int64_t x = 0; x < W; ++x) {
            std::uint8_t& v = p[(f * D + z) * W + x];
            const double a = 2.0 * M_PI * static_cast<double>(x) / static_cast<double>(W);
            const double top = 300 + 40 * std::sin(a + f / 17.0);
            const double r = static_cast<double>(z) - top;
            const std::uint8_t layer = r < 0 ? 0 : r < 60 ? 1 : r < 120 ? 2 : r < 200 ? 3 : 0;
            v = v < 4 ? static_cast<std::uint8_t>(4 + v) : layer;
          }
    });
    return l;
  }();
  return lab;
}

// Label maps of the large shape for the counts: 0 "layered" (label_map above, about 20%
// labelled), 1 "sparse" (one layer of 30 rows and 1% scattered labels 4..7: about 4% labelled),
// 2 "dense" (every voxel a random label 0..8).
const Array& count_map(int which) {
  if (which == 0) return label_map();
  static std::map<int, Array> cache;
  auto it = cache.find(which);
  if (it != cache.end()) return it->second;
  Array l = noise_volume<std::uint8_t>(500, 1024, 500, which == 1 ? 400 : 9);
  if (which == 1) {
    auto* p = l.data<std::uint8_t>();
    const std::int64_t F = 500, D = 1024, W = 500;
    nd::parallel_for_bytes(F, D * W, [=](std::int64_t f0, std::int64_t f1) {
      for (std::int64_t f = f0; f < f1; ++f)
        for (std::int64_t z = 0; z < D; ++z)
          for (std::int64_t x = 0; x < W; ++x) {
            std::uint8_t& v = p[(f * D + z) * W + x];
            const double a = 2.0 * M_PI * static_cast<double>(x) / static_cast<double>(W);
            const double r = static_cast<double>(z) - (300 + 40 * std::sin(a + f / 17.0));
            v = v < 4 ? static_cast<std::uint8_t>(4 + v) : (r >= 0 && r < 30 ? 1 : 0);
          }
    });
  }
  return cache.emplace(which, std::move(l)).first->second;
}

void set_bytes(benchmark::State& st, const Case& c) {
  const std::int64_t rows = std::int64_t(c.surface.lower_max) - c.surface.upper_min;
  st.SetBytesProcessed(st.iterations() * c.volume.dim(0) * rows * c.volume.dim(2) *
                       static_cast<std::int64_t>(nd::itemsize(c.volume.dtype())));
}

// Frames 0..F-1 read as 64-bit words and xor-ed together, `per` bytes from base + f * stride, on
// the same threads the core uses (one frame at a time to whichever is free).
std::uint64_t xor_frames(const unsigned char* base, std::int64_t F, std::int64_t stride, std::int64_t per) {
  const int threads = nd::max_threads();
  std::vector<std::uint64_t> part(static_cast<std::size_t>(threads) * 8, 0);  // a cache line each
  nd::parallel_for(F, 1, threads, [&](std::int64_t f0, std::int64_t f1, int slot) {
    std::uint64_t s = 0;
    for (std::int64_t f = f0; f < f1; ++f) {
      const unsigned char* p = base + f * stride;
#pragma omp simd reduction(^ : s)
      for (std::int64_t i = 0; i < per / 8; ++i) {
        std::uint64_t w;
        std::memcpy(&w, p + i * 8, 8);
        s ^= w;
      }
    }
    part[static_cast<std::size_t>(slot) * 8] ^= s;
  });
  std::uint64_t total = 0;
  for (auto w : part) total ^= w;
  return total;
}

// A plain pass over the same bytes: the slab rows [upper_min, lower_max) of every frame read
// as 64-bit words and xor-ed together, in parallel: the memory-bandwidth limit of a projection.
std::uint64_t plain_pass(const Case& c) {
  const auto* v = static_cast<const unsigned char*>(c.volume.raw());
  const std::int64_t F = c.volume.dim(0), D = c.volume.dim(1), W = c.volume.dim(2);
  const auto item = static_cast<std::int64_t>(nd::itemsize(c.volume.dtype()));
  const std::int64_t um = c.surface.upper_min, lm = c.surface.lower_max;
  return xor_frames(v + um * W * item, F, D * W * item, (lm - um) * W * item);
}

void BM_PlainPass(benchmark::State& st) {
  const Case& c = volume_case(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    benchmark::DoNotOptimize(plain_pass(c));
  }
  set_bytes(st, c);
}

void BM_Projection(benchmark::State& st, const char* kind, bool masked) {
  const Case& c = volume_case(static_cast<int>(st.range(0)));
  const auto& s = c.surface;
  for (auto _ : st)
    benchmark::DoNotOptimize(_generateEnfaceImage(c.volume, s.upper_min, s.lower_max, s.slab_mask.get(), kind,
                                                  true, masked && s.use_slab_mask));
  set_bytes(st, c);
}

void BM_LabelEnfaceFrameUpdate(benchmark::State& st) {
  const Case& c = volume_case(16);
  const auto& s = c.surface;
  const Array& lab = label_map();
  Array en = _generate_enface_max_projection(lab, s.upper_min, s.lower_max, s.slab_mask.get(), true);
  const std::int64_t frame[] = {250};
  for (auto _ : st) {
    update_enface_max_projection_frames(en, lab, frame, s.upper_min, s.lower_max, s.slab_mask.get(), true);
    benchmark::ClobberMemory();
  }
}

// A plain pass that reads every byte of a label map once (as 64-bit words, xor-ed together):
// the memory-bandwidth limit of the counts.
void BM_PlainReadLabels(benchmark::State& st) {
  const Array& lab = label_map();
  const auto* v = static_cast<const unsigned char*>(lab.raw());
  const std::int64_t F = lab.dim(0), per = lab.size() / F;
  for (auto _ : st) benchmark::DoNotOptimize(xor_frames(v, F, per, per));
  st.SetBytesProcessed(st.iterations() * lab.size());
}

void BM_Measurements(benchmark::State& st, int which) {
  const Case& c = volume_case(16);
  const auto& s = c.surface;
  const Array& lab = count_map(which);
  const Array en = _generate_enface_max_projection(lab, s.upper_min, s.lower_max, s.slab_mask.get(), true);
  for (auto _ : st) benchmark::DoNotOptimize(_compute_label_measurements(lab, en));
  st.SetBytesProcessed(st.iterations() * lab.size());
}

// An en-face edit that changes 1% of the pixels, written back in place with the counts updated
// from the changed voxels; iterations alternate between the edit and its reversal, so every
// iteration rewrites the same columns. "stroke": a 50 x 50 pixel patch (what a brush paints);
// "scattered": single pixels spread over the whole image (the worst case for memory access).
void BM_WriteBack1pct(benchmark::State& st) {
  const bool scattered = st.range(0) != 0;
  const bool counts = st.range(1) != 0;
  const Case& c = volume_case(16);
  const auto& s = c.surface;
  Array lab = label_map().copy();
  const Array base = _generate_enface_max_projection(lab, s.upper_min, s.lower_max, s.slab_mask.get(), true);
  Array edit = base.copy();
  auto* e = edit.data<std::uint8_t>();
  const std::int64_t n = edit.size(), W = edit.dim(1);
  auto flip = [&](std::int64_t i) { e[i] = static_cast<std::uint8_t>(e[i] == 9 ? 10 : 9); };
  if (scattered) {
    for (std::int64_t k = 0; k < n / 100; ++k) flip((k * 7919 + 13) % n);
  } else {
    for (std::int64_t f = 200; f < 250; ++f)
      for (std::int64_t x = 120; x < 170; ++x) flip(f * W + x);
  }
  Histogram256 h = label_histogram(lab);
  bool forward = true;
  std::int64_t changed = 0;
  for (auto _ : st) {
    Histogram256* hp = counts ? &h : nullptr;
    const auto r = forward ? apply_enface_diff(lab, edit, base, s.upper_min, s.lower_max, s.slab_mask.get(), hp)
                           : apply_enface_diff(lab, base, edit, s.upper_min, s.lower_max, s.slab_mask.get(), hp);
    changed = r.changed_columns;
    forward = !forward;
  }
  st.counters["changed_pixels"] = static_cast<double>(changed);
}

void BM_WriteBackWithMapCopy(benchmark::State& st) {
  const Case& c = volume_case(16);
  const auto& s = c.surface;
  const Array& lab = label_map();
  const Array base = _generate_enface_max_projection(lab, s.upper_min, s.lower_max, s.slab_mask.get(), true);
  Array edit = base.copy();
  auto* e = edit.data<std::uint8_t>();
  for (std::int64_t k = 0; k < edit.size() / 100; ++k) e[(k * 7919 + 13) % edit.size()] = 9;
  for (auto _ : st)
    benchmark::DoNotOptimize(_sync_enface_diff_to_volume(lab, edit, base, s.upper_min, s.lower_max, s.slab_mask.get()));
}

// An en-face edit of a 100 x 200 region (frames 200..299, columns 150..349) of the layered
// 500 x 1024 x 500 label map, written back over a 60-row slab that follows the curved upper
// boundary (rows upper .. upper + 60, about 260..400): 1.2 million voxels, every one of which
// changes value. The edit flips between labels 9 and 10, so each iteration writes them all.
struct RegionCase {
  SlabMask mask;
  std::int64_t upper_min = 0, lower_max = 0;
  Array base, edit;                  // the label en-face before and after the edit
  EnfaceWritePlan forward, backward; // base -> edit and back
};

const RegionCase& region_case() {
  static const RegionCase rc = [] {
    RegionCase c;
    auto [up, lo] = curved_boundaries(500, 500);
    const auto* u = up.data<std::int16_t>();
    auto* l = lo.data<std::int16_t>();
    for (std::int64_t i = 0; i < lo.size(); ++i) l[i] = static_cast<std::int16_t>(u[i] + 60);
    const BoundarySurface s = _generateBoundarySurface(up, lo, 1024);
    c.mask = *s.slab_mask;
    c.upper_min = s.upper_min;
    c.lower_max = s.lower_max;
    c.base = _generate_enface_max_projection(label_map(), c.upper_min, c.lower_max, &c.mask, true);
    c.edit = c.base.copy();
    auto* e = c.edit.data<std::uint8_t>();
    for (std::int64_t f = 200; f < 300; ++f)
      for (std::int64_t x = 150; x < 350; ++x) e[f * 500 + x] = static_cast<std::uint8_t>(9 + (f + x) % 2);
    c.forward = plan_enface_writeback(c.edit, c.base, c.upper_min, c.lower_max, &c.mask);
    c.backward = plan_enface_writeback(c.base, c.edit, c.upper_min, c.lower_max, &c.mask);
    return c;
  }();
  return rc;
}

// Today's write-back: a copy of the whole map with the changed columns written into it.
void BM_RegionWriteBackCopy(benchmark::State& st) {
  const RegionCase& c = region_case();
  const Array& lab = label_map();
  for (auto _ : st)
    benchmark::DoNotOptimize(_sync_enface_diff_to_volume(lab, c.edit, c.base, c.upper_min, c.lower_max, &c.mask));
}

// The worker's share of the in-place write-back: the column plan from the two en-faces.
void BM_RegionWriteBackPlan(benchmark::State& st) {
  const RegionCase& c = region_case();
  for (auto _ : st)
    benchmark::DoNotOptimize(plan_enface_writeback(c.edit, c.base, c.upper_min, c.lower_max, &c.mask));
  st.counters["columns"] = static_cast<double>(c.forward.changed_columns());
}

// The whole in-place write-back: plan, then apply in place with the undo recorded and the
// counts updated (iterations alternate between the edit and its reversal).
void BM_RegionWriteBackInPlace(benchmark::State& st) {
  const RegionCase& c = region_case();
  Array lab = label_map().copy();
  Histogram256 h = label_histogram(lab);
  bool forward = true;
  std::size_t recorded = 0;
  for (auto _ : st) {
    const EnfaceWritePlan plan = forward ? plan_enface_writeback(c.edit, c.base, c.upper_min, c.lower_max, &c.mask)
                                         : plan_enface_writeback(c.base, c.edit, c.upper_min, c.lower_max, &c.mask);
    const EnfaceUndo undo = apply_enface_plan(lab, plan, &h);
    recorded = undo.before.size();
    forward = !forward;
  }
  st.counters["changed_voxels"] = static_cast<double>(recorded);
}

// For comparison: the same columns written in place by apply_enface_diff with the counts
// updated, but nothing recorded for an undo (no plan, no record).
void BM_RegionWriteBackDiffInPlace(benchmark::State& st) {
  const RegionCase& c = region_case();
  Array lab = label_map().copy();
  Histogram256 h = label_histogram(lab);
  bool forward = true;
  for (auto _ : st) {
    if (forward) apply_enface_diff(lab, c.edit, c.base, c.upper_min, c.lower_max, &c.mask, &h);
    else apply_enface_diff(lab, c.base, c.edit, c.upper_min, c.lower_max, &c.mask, &h);
    forward = !forward;
  }
}

// Undoing the write-back: the recorded voxels restored where they still hold the written value.
// The write-back before each undo is not timed.
void BM_RegionWriteBackUndo(benchmark::State& st) {
  const RegionCase& c = region_case();
  Array lab = label_map().copy();
  Histogram256 h = label_histogram(lab);
  for (auto _ : st) {
    st.PauseTiming();
    const EnfaceUndo undo = apply_enface_plan(lab, c.forward, &h);
    st.ResumeTiming();
    benchmark::DoNotOptimize(undo.revert(lab, &h));
  }
}

// The same undo with no counts kept (as the session's write-back and its undo do): a select
// per recorded voxel.
void BM_RegionWriteBackUndoNoCounts(benchmark::State& st) {
  const RegionCase& c = region_case();
  Array lab = label_map().copy();
  for (auto _ : st) {
    st.PauseTiming();
    const EnfaceUndo undo = apply_enface_plan(lab, c.forward, nullptr);
    st.ResumeTiming();
    benchmark::DoNotOptimize(undo.revert(lab));
  }
}

// The reference: a plain read (64-bit words, xor-ed) of the frames that hold the written voxels,
// rows from the first to the last written row, whole width.
void BM_RegionPlainPass(benchmark::State& st) {
  const RegionCase& c = region_case();
  std::int32_t r0 = 1 << 30, r1 = 0;
  for (const auto& col : c.forward.columns) {
    r0 = std::min(r0, col.row_begin);
    r1 = std::max(r1, col.row_end);
  }
  const Array& lab = label_map();
  const std::int64_t D = lab.dim(1), W = lab.dim(2);
  const auto* v = static_cast<const unsigned char*>(lab.raw()) + (200 * D + r0) * W;
  for (auto _ : st) benchmark::DoNotOptimize(xor_frames(v, 100, D * W, std::int64_t(r1 - r0) * W));
  st.counters["rows"] = r1 - r0;
}

void BM_BoundarySurface(benchmark::State& st) {
  auto [up, lo] = curved_boundaries(500, 500);
  for (auto _ : st) benchmark::DoNotOptimize(_generateBoundarySurface(up, lo, 1024));
}

// A plain pass that writes the boundary surface's output once into fresh buffers, with ordinary
// stores of values that vary (as the output's do; a constant would become a memset): the two
// int16 boundaries and the two int32 tables of interval ends of 500 x 500 columns.
void BM_PlainWriteSurface(benchmark::State& st) {
  const std::int64_t n = 500 * 500;
  for (auto _ : st) {
    Array up = Array::uninitialized(DType::i16, {n}), lo = Array::uninitialized(DType::i16, {n});
    std::unique_ptr<std::int32_t[]> b(new std::int32_t[n]), e(new std::int32_t[n]);
    auto* u = up.data<std::int16_t>();
    auto* l = lo.data<std::int16_t>();
    for (std::int64_t i = 0; i < n; ++i) {
      u[i] = static_cast<std::int16_t>(i);
      l[i] = static_cast<std::int16_t>(i + 1);
      b[i] = static_cast<std::int32_t>(i);
      e[i] = static_cast<std::int32_t>(i + 2);
    }
    benchmark::DoNotOptimize(u);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(b.get());
    benchmark::DoNotOptimize(e.get());
  }
}

// Classifying a dropped workspace array (64 x 496 x 512): its distinct values are counted only
// until the count passes 100. Arg 0: uint16 noise (histogram, stops early); 1: int32 with 40
// values (hash set, a full pass); 2: uint8 label-like (histogram, a full pass).
void BM_DistinctValuesUntilDecided(benchmark::State& st) {
  static const Array u16 = noise_volume<std::uint16_t>(64, 496, 512, 65536);
  static const Array i32 = noise_volume<std::int32_t>(64, 496, 512, 40);
  static const Array u8 = noise_volume<std::uint8_t>(64, 496, 512, 12);
  const Array& a = st.range(0) == 0 ? u16 : st.range(0) == 1 ? i32 : u8;
  for (auto _ : st) benchmark::DoNotOptimize(count_distinct_values(a, 100));
}

// A float32 label map of 64 x 496 x 512 whole numbers checked and converted to 8 bits, as a
// map read from a float file or returned by a loader script.
void BM_LabelMapConversion(benchmark::State& st) {
  static const Array f = noise_volume<float>(64, 496, 512, 12);
  for (auto _ : st) benchmark::DoNotOptimize(convert_label_map(f, "m"));
}

// The same check and conversion of a whole 500 x 1024 x 500 map: Arg 32 a float32 map (1 GB),
// 16 a uint16 one. Every voxel is scanned, so this is the longest a map's check may take.
void BM_LabelMapConversionLarge(benchmark::State& st) {
  static std::map<std::int64_t, Array> cache;  // one map at a time: 1 GB each
  if (!cache.count(st.range(0))) {
    cache.clear();
    cache[st.range(0)] = st.range(0) == 32 ? noise_volume<float>(500, 1024, 500, 12)
                                           : noise_volume<std::uint16_t>(500, 1024, 500, 12);
  }
  const Array& a = cache.at(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(convert_label_map(a, "m"));
}

// The display's colour mapping of one 1024 x 512 en-face image (levels and a 256-entry colour
// table into an ARGB32 picture), 8-bit through its table, float scaled per pixel: the image
// drawing path of the image views, on the same thread pool as the core.
void BM_ColourMapping(benchmark::State& st) {
  const bool is_float = st.range(0) == 32;
  const Array grey = noise_volume<std::uint8_t>(1, 512, 1024, 256).reshape({512, 1024});
  const Array img = is_float ? grey.astype(DType::f32) : grey;
  std::vector<QRgb> lut;
  for (int k = 0; k < 256; ++k) lut.push_back(qRgba(k, (k * 7) & 255, 255 - k, 255));
  QImage out(1024, 512, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : st) {
    plotkit::renderImage(img, plotkit::Levels{10, 240}, lut, out);
    benchmark::DoNotOptimize(out.constBits());
  }
}

// A float32 map of 64 x 496 x 512 converted to 8 bits (astype, and rounded as a display value).
void BM_ToU8(benchmark::State& st) {
  static const Array f = noise_volume<float>(64, 496, 512, 300);
  for (auto _ : st) {
    if (st.range(0) == 0)
      benchmark::DoNotOptimize(f.astype(DType::u8));
    else
      benchmark::DoNotOptimize(nd::to_u8_rounded(f));
  }
}

}  // namespace

BENCHMARK(BM_ColourMapping)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToU8)->ArgName("rounded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DistinctValuesUntilDecided)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LabelMapConversion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LabelMapConversionLarge)->Arg(32)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPass)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Projection, mean_masked, "Mean", true)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Projection, max_masked, "Maximum", true)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Projection, mean_flat, "Mean", false)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Projection, max_flat, "Maximum", false)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Projection, min_masked, "Minimum", true)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Projection, min_flat, "Minimum", false)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LabelEnfaceFrameUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainReadLabels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Measurements, layered, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Measurements, sparse, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Measurements, dense, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteBack1pct)->ArgNames({"scattered", "counts"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteBackWithMapCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegionWriteBackCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegionWriteBackPlan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegionWriteBackInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegionWriteBackDiffInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegionWriteBackUndo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegionWriteBackUndoNoCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegionPlainPass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BoundarySurface)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWriteSurface)->Unit(benchmark::kMillisecond)->UseRealTime();

// `--load` keeps every core busy for the whole run with one spinning thread per core (the
// situation of a desktop whose other programs use the processor), to see how the parallel
// loops cope when their helpers are not scheduled at once.
int main(int argc, char** argv) {
  bool load = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--load") load = true;
    else argv[kept++] = argv[i];
  }
  argc = kept;
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  if (load) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned k = 0; k < n; ++k)
      busy.emplace_back([&stop] {
        std::uint64_t x = 1;
        while (!stop.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 4096; ++i) x = x * 6364136223846793005ull + 1;
          benchmark::DoNotOptimize(x);
        }
      });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop = true;
  for (auto& t : busy) t.join();
  return 0;
}
