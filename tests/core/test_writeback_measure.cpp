// En-face write-back and label measurements.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "np_fixtures.h"
#include "resident.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/core/writeback.h"

using namespace voxmark::core;
using nd::Array;
using nd::DType;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_writeback_measure {

namespace {
struct WbFixture {
  Array map = np_array("wb.map"), last = np_array("wb.last"), cur = np_array("wb.cur");
  BoundarySurface s = _generateBoundarySurface(np_array("wb.upper"), np_array("wb.lower"), map.dim(1));
};
}  // namespace

TEST(EnfaceWriteBack, MatchesNumpy) {
  WbFixture fx;
  const Array before = fx.map.copy();
  const SlabMask* m = fx.s.slab_mask.get();
  EXPECT_TRUE(same_values(_sync_enface_diff_to_volume(fx.map, fx.cur, fx.last, fx.s.upper_min, fx.s.lower_max, m),
                          np_array("wb.out.masked")));
  // No last en-face: every column of the slab is rewritten, also the untouched ones.
  EXPECT_TRUE(same_values(_sync_enface_diff_to_volume(fx.map, fx.cur, Array(), fx.s.upper_min, fx.s.lower_max, m),
                          np_array("wb.out.nolast")));
  // ... and so does a last en-face of another shape.
  EXPECT_TRUE(same_values(_sync_enface_diff_to_volume(fx.map, fx.cur, Array(DType::u8, {2, 2}), fx.s.upper_min,
                                                      fx.s.lower_max, m),
                          np_array("wb.out.nolast")));
  EXPECT_TRUE(same_values(_sync_enface_diff_to_volume(fx.map, fx.cur, fx.last, fx.s.upper_min, fx.s.lower_max, nullptr),
                          np_array("wb.out.nomask")));
  EXPECT_TRUE(fx.map.equals(before));  // the argument is never changed
}

TEST(EnfaceWriteBack, ClearsOnlyTheSlabOfTheColumn) {
  // One frame, 8 rows, 2 columns, all labelled 3; slab rows 2..5, column 1's mask rows 3..4.
  Array map = Array::full<std::uint8_t>({1, 8, 2}, 3);
  const SlabMask mask = SlabMask::from_intervals(1, 4, 2, {0, 1}, {4, 3});
  const Array last = Array::full<std::uint8_t>({1, 2}, 3);
  const Array cur = Array::from_vector<std::uint8_t>({1, 2}, {3, 0});
  const Array out = _sync_enface_diff_to_volume(map, cur, last, 2, 6, &mask);
  std::vector<int> col1;
  for (int z = 0; z < 8; ++z) col1.push_back(static_cast<int>(out.get_i64(z * 2 + 1)));
  EXPECT_EQ(col1, (std::vector<int>{3, 3, 3, 0, 0, 3, 3, 3}));
  for (int z = 0; z < 8; ++z) EXPECT_EQ(out.get_i64(z * 2), 3);  // unchanged column
  // Without a mask the whole row range 2..5 is rewritten; an empty range writes nothing.
  const Array nomask = _sync_enface_diff_to_volume(map, cur, last, 2, 6, nullptr);
  for (int z = 0; z < 8; ++z) EXPECT_EQ(nomask.get_i64(z * 2 + 1), (z >= 2 && z < 6) ? 0 : 3);
  EXPECT_TRUE(_sync_enface_diff_to_volume(map, cur, last, 4, 4, nullptr).equals(map));
  // An unchanged en-face changes no voxel but still gives a new array.
  const Array same = _sync_enface_diff_to_volume(map, last, last, 2, 6, &mask);
  EXPECT_TRUE(same.equals(map));
  EXPECT_FALSE(same.shares_buffer(map));
}

TEST(EnfaceWriteBack, RejectsMismatchedInput) {
  const Array map(DType::u8, {2, 6, 3});
  const Array en(DType::u8, {2, 3});
  EXPECT_THROW(_sync_enface_diff_to_volume(map, Array(DType::u8, {3, 2}), Array(), 0, 4, nullptr), nd::ArrayError);
  EXPECT_THROW(_sync_enface_diff_to_volume(map, Array(DType::u16, {2, 3}), Array(), 0, 4, nullptr), nd::ArrayError);
  EXPECT_THROW(_sync_enface_diff_to_volume(map, en, Array(), 2, 9, nullptr), nd::ArrayError);
  const SlabMask wrong = SlabMask::flat(2, 3, 3);
  EXPECT_THROW(_sync_enface_diff_to_volume(map, en, Array(), 0, 4, &wrong), nd::ArrayError);
}

TEST(EnfaceWriteBack, IncrementalCountsEqualAFullCount) {
  WbFixture fx;
  Array map = fx.map.copy();
  Histogram256 h = label_histogram(map);
  const auto st = apply_enface_diff(map, fx.cur, fx.last, fx.s.upper_min, fx.s.lower_max, fx.s.slab_mask.get(), &h);
  EXPECT_EQ(st.changed_columns, 4);
  EXPECT_EQ(h, label_histogram(map));
  EXPECT_TRUE(same_values(map, np_array("wb.out.masked")));
}

TEST(EnfaceSync, WriteBackAndUndo) {
  WbFixture fx;
  const Array prev = Array::full<std::uint8_t>(fx.map.shape(), 1);
  EnfaceSyncJob job;
  job.sync_token = 7;
  job.label_name = "Default";
  job.initial_volume = fx.map.copy();
  job.initial_prev = prev.copy();
  job.target_enface = fx.cur.copy();
  job.last_synced_enface = fx.last.copy();
  job.upper_min = fx.s.upper_min;
  job.lower_max = fx.s.lower_max;
  job.slab_mask = fx.s.slab_mask;
  job.use_slab_mask = fx.s.use_slab_mask;
  EnfaceSyncJob with_hist = job;
  with_hist.initial_volume = fx.map.copy();
  with_hist.initial_histogram = label_histogram(fx.map);

  const EnfaceSyncResult r = run_enface_sync(job);
  EXPECT_EQ(r.sync_token, 7);
  EXPECT_EQ(r.label_name, "Default");
  EXPECT_FALSE(r.is_restore);
  EXPECT_TRUE(same_values(r.volume_mask, np_array("wb.out.masked")));
  EXPECT_TRUE(r.volume_mask_prev.equals(fx.map));
  EXPECT_TRUE(r.enface_image_mask.equals(fx.cur));
  EXPECT_EQ(r.measurements, _compute_label_measurements(r.volume_mask, r.enface_image_mask));
  // Counting from the changed voxels alone gives the same record.
  EXPECT_EQ(run_enface_sync(with_hist).measurements, r.measurements);

  // Undo: map and previous state both become the previous state (separate buffers); the label
  // en-face is the maximum projection of it. A second undo restores the same state again.
  EnfaceSyncJob undo = job;
  undo.restore = true;
  undo.initial_volume = r.volume_mask;
  undo.initial_prev = prev.copy();
  const EnfaceSyncResult u = run_enface_sync(undo);
  EXPECT_TRUE(u.is_restore);
  EXPECT_TRUE(u.volume_mask.equals(prev));
  EXPECT_TRUE(u.volume_mask_prev.equals(prev));
  EXPECT_FALSE(u.volume_mask.shares_buffer(u.volume_mask_prev));
  EXPECT_TRUE(u.enface_image_mask.equals(_generate_enface_max_projection(prev, fx.s.upper_min, fx.s.lower_max,
                                                                         fx.s.slab_mask.get(), true)));
  undo.initial_prev = u.volume_mask_prev.copy();
  EXPECT_TRUE(run_enface_sync(undo).volume_mask.equals(prev));
}

TEST(Measurements, MatchNumpy) {
  const Array vol = np_array("ms.vol"), area = np_array("ms.area");
  const MeasurementResult r = _compute_label_measurements(vol, area);
  auto pairs = [](const std::string& n) {
    const Array a = np_array(n);
    LabelCounts c;
    for (std::int64_t i = 0; i < a.dim(0); ++i) c.emplace_back(a.get_i64(2 * i), a.get_i64(2 * i + 1));
    return c;
  };
  EXPECT_EQ(r.volume_data, pairs("ms.volume_data"));
  EXPECT_EQ(r.area_data, pairs("ms.area_data"));
  EXPECT_EQ(r.total_volume, vol.size());
  EXPECT_EQ(r.total_area, area.size());
  const Array idx = np_array("ms.label_indices");
  std::vector<std::int64_t> want(idx.values<std::int64_t>().begin(), idx.values<std::int64_t>().end());
  EXPECT_EQ(r.label_indices, want);
  // 7 occurs only in the en-face, 2 and 200 only in the map: all are listed once, ascending.
  EXPECT_EQ(r.label_indices, (std::vector<std::int64_t>{2, 5, 7, 200}));
}

TEST(Measurements, HistogramOfRunsAndMixedStretches) {
  // Runs of one value (counted 64 bytes at a time), mixed stretches and a tail.
  std::vector<std::uint8_t> v(64 * 7 + 13);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i < 128 ? 3 : (i < 256 ? static_cast<std::uint8_t>(i * 37) : 0);
  v[300] = 255;
  const Histogram256 h = label_histogram(Array::from_vector<std::uint8_t>({static_cast<std::int64_t>(v.size())}, v));
  Histogram256 want{};
  for (auto x : v) ++want[x];
  EXPECT_EQ(h, want);

  // Layers with sparse labels: stretches with one, two or three values besides the run, runs
  // that change value from stretch to stretch, noise in a stretch's first byte, and a map large
  // enough to be split between threads.
  struct Pattern {
    const char* name;
    std::int64_t n;
    int noise_per_mille;
    int noise_values;
  };
  const Pattern patterns[] = {{"sparse, one value", 5000, 10, 1}, {"sparse, three values", 5000, 30, 3},
                              {"dense noise", 3000, 400, 7}, {"large", (std::int64_t(1) << 22) + 77, 10, 4}};
  std::uint64_t seed = 99;
  auto rnd = [&](std::uint64_t m) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % m;
  };
  for (const auto& pt : patterns) {
    SCOPED_TRACE(pt.name);
    std::vector<std::uint8_t> m(static_cast<std::size_t>(pt.n));
    for (std::size_t i = 0; i < m.size(); ++i) {
      m[i] = static_cast<std::uint8_t>((i / 150) % 4);  // layers 0..3 in runs of 150
      if (static_cast<int>(rnd(1000)) < pt.noise_per_mille) m[i] = static_cast<std::uint8_t>(200 + rnd(pt.noise_values));
    }
    Histogram256 w{};
    for (auto x : m) ++w[x];
    EXPECT_EQ(label_histogram(Array::from_vector<std::uint8_t>({pt.n}, m)), w);
  }
}

// Maps of every kind against a plain count: few values (counted by compares), more values than
// the compares take (counted by tables), values that turn up late in a block, maps that change
// character from block to block, and lengths around every piece and block size.
TEST(Measurements, HistogramOfMapsOfEveryKind) {
  std::uint64_t seed = 4242;
  auto rnd = [&](std::uint64_t m) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % m;
  };
  constexpr std::int64_t kMiB = std::int64_t(1) << 20;
  auto check = [](const char* what, const std::vector<std::uint8_t>& m) {
    SCOPED_TRACE(what);
    Histogram256 want{};
    for (auto x : m) ++want[x];
    const auto n = static_cast<std::int64_t>(m.size());
    EXPECT_EQ(label_histogram(Array::from_vector<std::uint8_t>({n}, m)), want);
  };
  auto map = [&](std::int64_t n, auto&& value) {
    std::vector<std::uint8_t> m(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) m[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value(i));
    return m;
  };
  check("dense, 9 values", map(3 * kMiB + 5, [&](std::int64_t) { return rnd(9); }));
  check("dense, 16 values", map(2 * kMiB, [&](std::int64_t) { return 1 + rnd(16); }));
  check("dense, 20 values", map(3 * kMiB, [&](std::int64_t) { return 1 + rnd(20); }));
  check("dense, all values", map(2 * kMiB + 31, [&](std::int64_t) { return rnd(256); }));
  check("sparse, 40 rare values", map(3 * kMiB, [&](std::int64_t) { return rnd(200) == 0 ? 100 + rnd(40) : 0; }));
  check("a 17th value late in a block", map(kMiB + 4096 * 3, [&](std::int64_t i) {
          return i < kMiB / 2 ? static_cast<std::uint64_t>(i % 17) % 16 : (i % 4096 == 5 ? 250 : i % 3);
        }));
  // Layers, then noise of many values, then layers again for longer than the tables are kept.
  check("changing character", map(14 * kMiB, [&](std::int64_t i) -> std::uint64_t {
          if (i >= 2 * kMiB && i < 4 * kMiB) return rnd(40);
          return (i / 300) % 5 == 4 ? 0 : (i / 300) % 5;
        }));
  check("all 255", map(kMiB + 100, [](std::int64_t) { return 255; }));
  check("all 0", map(kMiB + 100, [](std::int64_t) { return 0; }));
  for (std::int64_t n : {std::int64_t(1), std::int64_t(31), std::int64_t(32), std::int64_t(33), std::int64_t(4095),
                         std::int64_t(4096), std::int64_t(4097), kMiB - 1, kMiB + 77}) {
    SCOPED_TRACE(n);
    check("short", map(n, [&](std::int64_t) { return rnd(4) == 0 ? 1 + rnd(3) : (rnd(1000) == 0 ? 255 : 0); }));
  }
}

// Maps with long empty stretches, as real label maps are: the counts skip stretches of 256 zero
// bytes before comparing, visit only the stretches with labels for the values beyond the first
// six, and stop comparing once every byte of a 4 KiB piece is accounted for. Labels on the first
// and last byte of such stretches, values that occur only in a few stretches, empty pieces, and
// ends that cut a stretch short.
TEST(Measurements, HistogramOfMapsWithEmptyStretches) {
  constexpr std::int64_t kMiB = std::int64_t(1) << 20;
  struct Case {
    const char* name;
    std::int64_t n;
    std::uint8_t (*value)(std::int64_t i);
  };
  const Case cases[] = {
      {"labels on stretch edges, every third stretch", 3 * kMiB + 32 * 5,
       [](std::int64_t i) -> std::uint8_t {
         const std::int64_t s = i / 256, k = i % 256;
         return (s % 3 == 0 && (k == 0 || k == 255)) ? static_cast<std::uint8_t>(1 + s % 9) : 0;
       }},
      {"rare values in the last byte of a piece", 2 * kMiB,
       [](std::int64_t i) -> std::uint8_t {
         if (i % 4096 == 4095) return static_cast<std::uint8_t>(7 + (i / 4096) % 3);
         return static_cast<std::uint8_t>((i / 64) % 7);  // 0..6 in runs
       }},
      {"empty pieces between labelled ones", 2 * kMiB + 4096 + 96,
       [](std::int64_t i) -> std::uint8_t {
         return (i / 4096) % 4 == 1 ? static_cast<std::uint8_t>(1 + i % 8) : 0;
       }},
      {"the commonest value changes between blocks", 4 * kMiB,
       [](std::int64_t i) -> std::uint8_t {
         const bool second = i >= 2 * kMiB;
         if (i % 997 == 0) return static_cast<std::uint8_t>(second ? 1 + i % 6 : 7);
         return static_cast<std::uint8_t>(second ? (i % 512 < 256 ? 7 : 0) : 1 + (i / 100) % 6);
       }},
      {"labels only in the cut-short end", kMiB + 32 * 3 + 7,
       [](std::int64_t i) -> std::uint8_t { return i >= kMiB ? static_cast<std::uint8_t>(1 + i % 11) : 0; }},
      {"nine values throughout and a cut-short end", kMiB + 32 * 3 + 7,
       [](std::int64_t i) -> std::uint8_t { return static_cast<std::uint8_t>(1 + i % 9); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> m(static_cast<std::size_t>(c.n));
    Histogram256 want{};
    for (std::int64_t i = 0; i < c.n; ++i) ++want[m[static_cast<std::size_t>(i)] = c.value(i)];
    EXPECT_EQ(label_histogram(Array::from_vector<std::uint8_t>({c.n}, m)), want);
  }
}

TEST(Measurements, HistogramReadsOnlyMemoryThatWasTouched) {
  // A label map painted here and there: memory around the painted pages that nothing touched
  // is counted as zeros and stays untouched.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  Array a = Array::zeros_in_small_pages(DType::u8, {2048, std::int64_t(page)});
  if (!a.untouched()) GTEST_SKIP() << "this system does not tell which pages were touched";
  auto* p = a.data<std::uint8_t>();
  p[10 * page] = 4;
  p[11 * page + 7] = 4;
  p[300 * page + page - 1] = 9;
  Histogram256 want{};
  want[4] = 2;
  want[9] = 1;
  want[0] = a.size() - 3;
  EXPECT_EQ(label_histogram(a), want);
  const Array::ByteRange all{0, a.nbytes()};
  EXPECT_EQ(a.touched_within(std::span(&all, 1))[0], (Array::ByteRange{10 * page, 301 * page}))
      << "the count read memory outside the painted pages";
  // Told which bytes were touched, it reads those only; a range outside is refused.
  want[9] = 0;
  want[0] += 1;
  EXPECT_EQ(label_histogram(a, {10 * page, 12 * page}), want);
  EXPECT_THROW(label_histogram(a, {0, a.nbytes() + 1}), nd::ArrayError);
  EXPECT_THROW(label_histogram(a, {5, 4}), nd::ArrayError);
}

TEST(Measurements, EmptyMapsAndOtherTypes) {
  const MeasurementResult r = _compute_label_measurements(Array(DType::u8, {3, 4, 5}), Array(DType::u8, {3, 5}));
  EXPECT_TRUE(r.volume_data.empty());
  EXPECT_TRUE(r.area_data.empty());
  EXPECT_TRUE(r.label_indices.empty());
  EXPECT_EQ(r.total_volume, 60);
  EXPECT_EQ(r.total_area, 15);
  const MeasurementResult z = _compute_label_measurements(Array(DType::u8, {0, 4, 5}), Array(DType::u8, {0, 5}));
  EXPECT_EQ(z.total_volume, 0);
  // Wider integer maps count by value; floating-point maps are refused.
  const MeasurementResult w = _compute_label_measurements(
      Array::from_vector<std::int32_t>({1, 1, 4}, {0, 300, 300, -2}), Array(DType::u8, {1, 4}));
  EXPECT_EQ(w.volume_data, (LabelCounts{{300, 2}}));
  EXPECT_THROW(_compute_label_measurements(Array(DType::f32, {1, 1, 1}), Array(DType::u8, {1, 1})), nd::ArrayError);
  // The record as a dict keeps the key order.
  const nd::Value v = r.to_value();
  EXPECT_EQ(v.as_dict().keys(), (std::vector<std::string>{"volume_data", "area_data", "total_volume",
                                                          "total_area", "label_indices"}));
}

// ---- in-place write-back from a column plan, and its undo ------------------------------------

namespace {
struct WbInputs {
  Array map, target, last;
  std::int64_t upper_min = 0, lower_max = 0;
  std::shared_ptr<const SlabMask> mask;
};

// A small map with labels 0..4 in a pattern, 4 frames of 10 rows and 6 columns; the target
// en-face differs from the last synced one in single columns, in a run of adjacent ones, by
// erasing (label 0), and in the last column of the last frame.
WbInputs small_inputs(bool masked) {
  WbInputs in;
  in.map = Array(DType::u8, {4, 10, 6});
  auto* m = in.map.data<std::uint8_t>();
  for (std::int64_t i = 0; i < in.map.size(); ++i) m[i] = static_cast<std::uint8_t>((i * 7 + i / 13) % 5);
  in.last = Array(DType::u8, {4, 6});
  auto* l = in.last.data<std::uint8_t>();
  for (std::int64_t i = 0; i < in.last.size(); ++i) l[i] = static_cast<std::uint8_t>(1 + i % 3);
  in.target = in.last.copy();
  auto* t = in.target.data<std::uint8_t>();
  t[0 * 6 + 0] = 4;                           // first column of the first frame
  t[1 * 6 + 2] = t[1 * 6 + 3] = t[1 * 6 + 4] = 3;  // adjacent columns
  t[2 * 6 + 1] = 0;                           // erasing
  t[3 * 6 + 5] = 2;                           // last column of the last frame
  in.upper_min = 3;
  in.lower_max = 9;
  if (masked) {
    // Begins and ends per column (rows counted from upper_min): whole, partial, empty, inverted.
    std::vector<std::int32_t> b(24), e(24);
    for (int i = 0; i < 24; ++i) {
      b[i] = i % 4;
      e[i] = i % 5 == 0 ? 6 : (i % 7 == 3 ? b[i] : (i % 11 == 6 ? 0 : 2 + i % 5));
    }
    in.mask = std::make_shared<SlabMask>(SlabMask::from_intervals(4, 6, 6, b, e));
  }
  return in;
}

WbInputs fixture_inputs(bool masked) {
  WbFixture fx;
  return {fx.map, fx.cur, fx.last, fx.s.upper_min, fx.s.lower_max, masked ? fx.s.slab_mask : nullptr};
}

// Frames where two maps of one shape differ.
std::vector<std::int64_t> differing_frames(const Array& a, const Array& b) {
  std::vector<std::int64_t> frames;
  const std::int64_t per = a.size() / a.dim(0);
  for (std::int64_t f = 0; f < a.dim(0); ++f)
    for (std::int64_t i = f * per; i < (f + 1) * per; ++i)
      if (a.get_i64(i) != b.get_i64(i)) {
        frames.push_back(f);
        break;
      }
  return frames;
}

std::int64_t differing_voxels(const Array& a, const Array& b) {
  std::int64_t n = 0;
  for (std::int64_t i = 0; i < a.size(); ++i) n += a.get_i64(i) != b.get_i64(i);
  return n;
}

// A map large enough for the write to be split over several threads: 24 frames of 256 rows
// and 700 columns, every column changed over rows 10..250 of a slab whose mask leaves some
// columns partly or wholly out.
WbInputs large_inputs() {
  WbInputs in;
  const std::int64_t F = 24, D = 256, W = 700;
  in.map = Array(DType::u8, {F, D, W});
  auto* m = in.map.data<std::uint8_t>();
  for (std::int64_t i = 0; i < in.map.size(); ++i) m[i] = static_cast<std::uint8_t>((i / 3 + i / 701) % 6);
  in.target = Array(DType::u8, {F, W});
  auto* t = in.target.data<std::uint8_t>();
  for (std::int64_t i = 0; i < in.target.size(); ++i) t[i] = static_cast<std::uint8_t>(i % 4);
  in.upper_min = 10;
  in.lower_max = 250;
  std::vector<std::int32_t> b(F * W), e(F * W);
  for (std::int64_t i = 0; i < F * W; ++i) {
    b[i] = static_cast<std::int32_t>(i % 50);
    e[i] = static_cast<std::int32_t>(240 - i % 90);
  }
  in.mask = std::make_shared<SlabMask>(SlabMask::from_intervals(F, 240, W, b, e));
  return in;
}

const std::vector<std::pair<std::string, std::function<WbInputs()>>>& plan_cases() {
  static const std::vector<std::pair<std::string, std::function<WbInputs()>>> cases = {
      {"small, slab mask", [] { return small_inputs(true); }},
      {"small, no mask", [] { return small_inputs(false); }},
      {"small, no last en-face", [] { auto in = small_inputs(true); in.last = Array(); return in; }},
      {"small, last en-face of another shape",
       [] { auto in = small_inputs(false); in.last = Array(DType::u8, {6, 4}); return in; }},
      {"small, last en-face of another type", [] { auto in = small_inputs(true); in.last = in.last.astype(DType::i16); return in; }},
      {"small, nothing changed", [] { auto in = small_inputs(true); in.target = in.last.copy(); return in; }},
      {"small, empty row range", [] { auto in = small_inputs(false); in.lower_max = in.upper_min; return in; }},
      {"small, slab down to the last row", [] { auto in = small_inputs(false); in.lower_max = 10; return in; }},
      {"small, erase every column", [] { auto in = small_inputs(false); in.last = Array(); in.target = Array::full<std::uint8_t>({4, 6}, 0); return in; }},
      {"large map, every column", [] { return large_inputs(); }},
      {"curved slab, mask", [] { return fixture_inputs(true); }},
      {"curved slab, no mask", [] { return fixture_inputs(false); }},
      {"curved slab, no last en-face", [] { auto in = fixture_inputs(true); in.last = Array(); return in; }},
  };
  return cases;
}
}  // namespace

TEST(EnfaceWritePlan, InPlaceApplyEqualsTheDiffWriteAndRevertsToTheOriginal) {
  for (const auto& [name, make] : plan_cases()) {
    SCOPED_TRACE(name);
    const WbInputs in = make();
    const SlabMask* mask = in.mask.get();
    Array want = in.map.copy();
    const EnfaceDiffStats st = apply_enface_diff(want, in.target, in.last, in.upper_min, in.lower_max, mask);

    const EnfaceWritePlan plan = plan_enface_writeback(in.target, in.last, in.upper_min, in.lower_max, mask);
    EXPECT_EQ(plan.changed_columns(), st.changed_columns);
    EXPECT_EQ(plan.voxels, st.written_voxels);
    Array map = in.map.copy();
    Histogram256 h = label_histogram(map);
    const EnfaceUndo undo = apply_enface_plan(map, plan, &h);
    EXPECT_TRUE(map.equals(want));
    EXPECT_EQ(h, label_histogram(map));
    // Only the voxels that changed value are recorded, and the frames that hold them.
    EXPECT_EQ(static_cast<std::int64_t>(undo.before.size()), differing_voxels(in.map, want));
    EXPECT_EQ(undo.after.size(), undo.before.size());
    EXPECT_EQ(undo.frames, differing_frames(in.map, want));
    EXPECT_EQ(undo.empty(), undo.frames.empty());
    EXPECT_GE(undo.bytes(), 2 * undo.before.size() + undo.runs.size() * sizeof(EnfaceUndo::Run));
    {
      // Made in the room the planning thread reserved (whatever it held): the same record,
      // in that memory.
      EnfaceUndo room = reserve_enface_undo(plan);
      EXPECT_EQ(static_cast<std::int64_t>(room.before.size()), plan.voxels);
      std::fill(room.before.begin(), room.before.end(), std::uint8_t(0xAB));
      std::fill(room.after.begin(), room.after.end(), std::uint8_t(0xCD));
      const std::uint8_t* const before = room.before.data();
      const std::uint8_t* const after = room.after.data();
      Array inRoom = in.map.copy();
      const EnfaceUndo made = apply_enface_plan(inRoom, plan, nullptr, std::move(room));
      EXPECT_TRUE(inRoom.equals(want));
      EXPECT_EQ(made.before, undo.before);
      EXPECT_EQ(made.after, undo.after);
      EXPECT_EQ(made.frames, undo.frames);
      ASSERT_EQ(made.runs.size(), undo.runs.size());
      for (std::size_t i = 0; i < made.runs.size(); ++i) {
        EXPECT_EQ(made.runs[i].frame, undo.runs[i].frame);
        EXPECT_EQ(made.runs[i].start, undo.runs[i].start);
        EXPECT_EQ(made.runs[i].length, undo.runs[i].length);
      }
      if (!made.before.empty()) {
        EXPECT_EQ(made.before.data(), before);
        EXPECT_EQ(made.after.data(), after);
      }
    }

    EXPECT_EQ(undo.revert(map, &h), undo.frames);
    EXPECT_TRUE(map.equals(in.map));
    EXPECT_EQ(h, label_histogram(map));
  }
}

TEST(EnfaceWritePlan, RecordsRunsOfAdjacentChangedVoxels) {
  // One frame of 3 rows and 5 columns, all 1; columns 1..3 take 2 over rows 1..2, except the
  // voxel (1, 2), which already holds 2: it is neither recorded nor reported.
  Array map = Array::full<std::uint8_t>({1, 3, 5}, 1);
  map.data<std::uint8_t>()[1 * 5 + 2] = 2;
  const Array last = Array::full<std::uint8_t>({1, 5}, 1);
  const Array target = Array::from_vector<std::uint8_t>({1, 5}, {1, 2, 2, 2, 1});
  const EnfaceUndo undo = apply_enface_plan(map, plan_enface_writeback(target, last, 1, 3, nullptr));
  ASSERT_EQ(undo.runs.size(), 3u);
  const std::vector<std::array<std::int32_t, 3>> runs = {
      {undo.runs[0].frame, undo.runs[0].start, undo.runs[0].length},
      {undo.runs[1].frame, undo.runs[1].start, undo.runs[1].length},
      {undo.runs[2].frame, undo.runs[2].start, undo.runs[2].length}};
  EXPECT_EQ(runs, (std::vector<std::array<std::int32_t, 3>>{{0, 6, 1}, {0, 8, 1}, {0, 11, 3}}));
  EXPECT_EQ(undo.before, (std::vector<std::uint8_t>(5, 1)));
  EXPECT_EQ(undo.after, (std::vector<std::uint8_t>(5, 2)));
  EXPECT_EQ(undo.frames, (std::vector<std::int64_t>{0}));
}

TEST(EnfaceWritePlan, RevertKeepsLaterStrokesOverTheWrittenVoxels) {
  const WbInputs in = small_inputs(false);
  Array map = in.map.copy();
  Histogram256 h = label_histogram(map);
  const EnfaceUndo undo =
      apply_enface_plan(map, plan_enface_writeback(in.target, in.last, in.upper_min, in.lower_max, nullptr), &h);
  ASSERT_FALSE(undo.empty());
  const Array written = map.copy();
  // A B-scan stroke of label 7 over frame 1, rows 4..6, columns 0..3: it covers part of the
  // written voxels (columns 2..3) and voxels the write-back left alone.
  auto* m = map.data<std::uint8_t>();
  std::vector<std::int64_t> stroke;
  for (std::int64_t z = 4; z < 7; ++z)
    for (std::int64_t x = 0; x < 4; ++x) {
      const std::int64_t i = (1 * 10 + z) * 6 + x;
      --h[m[i]];
      ++h[7];
      m[i] = 7;
      stroke.push_back(i);
    }
  ASSERT_EQ(h, label_histogram(map));
  std::vector<std::int64_t> touched = undo.revert(map, &h);
  EXPECT_EQ(h, label_histogram(map));
  EXPECT_EQ(touched, undo.frames);  // frame 1 has written voxels outside the stroke too
  for (std::int64_t i = 0; i < map.size(); ++i) {
    const bool stroked = std::find(stroke.begin(), stroke.end(), i) != stroke.end();
    ASSERT_EQ(map.get_i64(i), stroked ? 7 : in.map.get_i64(i)) << "voxel " << i;
  }
  // A second revert finds every recorded voxel restored or stroked: nothing changes.
  EXPECT_TRUE(undo.revert(map, &h).empty());
  EXPECT_EQ(h, label_histogram(map));
  EXPECT_FALSE(written.equals(map));
}

TEST(EnfaceWritePlan, BadInputIsRefusedBeforeAnythingIsWritten) {
  const WbInputs in = small_inputs(true);
  const EnfaceWritePlan good = plan_enface_writeback(in.target, in.last, in.upper_min, in.lower_max, in.mask.get());
  ASSERT_FALSE(good.empty());
  Array done = in.map.copy();
  const EnfaceUndo undo = apply_enface_plan(done, good);
  ASSERT_FALSE(undo.empty());

  const SlabMask other_depth = SlabMask::flat(4, 5, 6);
  EnfaceWritePlan column_past_width = good, rows_past_depth = good, unordered = good, bad_offsets = good;
  column_past_width.columns.back().x = 6;
  rows_past_depth.columns.front().row_end = 11;
  std::swap(unordered.columns[1], unordered.columns[2]);
  bad_offsets.frame_begin.back() -= 1;
  EnfaceWritePlan too_deep = plan_enface_writeback(in.target, in.last, 3, 11, nullptr);
  EnfaceUndo run_past_frame = undo, values_short = undo;
  run_past_frame.runs.back().start = 60 - run_past_frame.runs.back().length + 1;
  values_short.after.pop_back();

  const std::vector<std::pair<std::string, std::function<void(Array&)>>> cases = {
      {"plan: en-face of another type", [&](Array&) { plan_enface_writeback(in.target.astype(DType::u16), in.last, 3, 9, nullptr); }},
      {"plan: en-face not 2-D", [&](Array& m) { plan_enface_writeback(m, in.last, 3, 9, nullptr); }},
      {"plan: negative row", [&](Array&) { plan_enface_writeback(in.target, in.last, -1, 9, nullptr); }},
      {"plan: mask of another depth", [&](Array&) { plan_enface_writeback(in.target, in.last, 3, 9, &other_depth); }},
      {"apply: map of another type", [&](Array& m) { Array w = m.astype(DType::u16); apply_enface_plan(w, good); }},
      {"apply: map of other frames", [&](Array&) { Array w(DType::u8, {3, 10, 6}); apply_enface_plan(w, good); }},
      {"apply: rows past the depth", [&](Array& m) { apply_enface_plan(m, too_deep); }},
      {"apply: column past the width", [&](Array& m) { apply_enface_plan(m, column_past_width); }},
      {"apply: column rows past the depth", [&](Array& m) { apply_enface_plan(m, rows_past_depth); }},
      {"apply: columns out of order", [&](Array& m) { apply_enface_plan(m, unordered); }},
      {"apply: frame offsets", [&](Array& m) { apply_enface_plan(m, bad_offsets); }},
      {"revert: map of another shape", [&](Array&) { Array w(DType::u8, {4, 9, 6}); undo.revert(w); }},
      {"revert: map of another type", [&](Array& m) { Array w = m.astype(DType::i16); undo.revert(w); }},
      {"revert: run past its frame", [&](Array& m) { run_past_frame.revert(m); }},
      {"revert: values that do not fill the runs", [&](Array& m) { values_short.revert(m); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    const bool reverting = name.rfind("revert", 0) == 0;
    Array map = reverting ? done.copy() : in.map.copy();
    const Array before = map.copy();
    EXPECT_THROW(run(map), nd::ArrayError);
    EXPECT_TRUE(map.equals(before));
  }
  // An empty plan and an empty undo change nothing.
  Array map = in.map.copy();
  EXPECT_TRUE(apply_enface_plan(map, plan_enface_writeback(in.last, in.last, 3, 9, nullptr)).empty());
  EXPECT_TRUE(EnfaceUndo{}.revert(map).empty());
  EXPECT_TRUE(map.equals(in.map));
}

namespace {
/// Writes a byte into every page of rows [top, bottom) of each listed frame of a (frames, D, W)
/// u8 map, and the stretch's first and last byte; the number of pages written. The address
/// sanitizer's check of a write reads its own bookkeeping memory, whose first reads fault as
/// well: it is left out here, so that only the map's own faults are counted.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((no_sanitize("address")))
#endif
std::int64_t writePlannedRows(void* map, const std::vector<std::int32_t>& frames, std::int64_t D, std::int64_t W,
                              std::int64_t top, std::int64_t bottom, long page) {
  auto* bytes = static_cast<volatile std::uint8_t*>(map);
  std::int64_t pages = 0;
  for (const std::int32_t f : frames) {
    const std::int64_t from = (f * D + top) * W, to = (f * D + bottom) * W;
    for (std::int64_t i = from; i < to; i += page, ++pages) bytes[i] = 1;
    bytes[from] = 1;  // the stretch's first and last byte, in the pages it starts and ends in
    bytes[to - 1] = 1;
  }
  return pages;
}
}  // namespace

// The planning thread makes the pages a plan writes resident and writable beforehand, so that
// the thread applying it (the GUI thread) takes no page fault on them: the planned rows of a map
// the system maps untouched (zeros, never written) are written without a single minor fault,
// while the frames the plan leaves out stay untouched. The planned stretches start and end
// inside pages. Counting write faults tells a page made writable from one only mapped for
// reading. Anonymous memory, as the map's own, shows that only where a read maps the shared
// zero page (some kernels give a private writable page at once); a private mapping of a file
// shows it on every kernel, as a read maps the file's page and only a write copies it.
TEST(EnfaceWritePlan, PrefaultMakesThePlannedRowsWritableWithoutAFault) {
  const SmallPagesOnly smallPages;  // one write faults one small page, not a huge one
  constexpr std::int64_t F = 8, D = 128, W = 8200, top = 5, bottom = 101;
  static constexpr std::size_t bytesOfMap = std::size_t(F * D * W);
  const auto privateFileMapping = [&]() -> nd::Array {
    const int fd = memfd_create("map", 0);
    if (fd < 0 || ftruncate(fd, off_t(bytesOfMap)) != 0) {
      if (fd >= 0) close(fd);
      return {};
    }
    void* p = mmap(nullptr, bytesOfMap, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return {};
    const std::shared_ptr<void> owner(p, [](void* q) { munmap(q, bytesOfMap); });
    return nd::Array::adopt(DType::u8, {F, D, W}, owner, p);
  };
  struct Backing {
    const char* what;
    std::function<nd::Array()> make;
  };
  const Backing backings[] = {{"anonymous memory", [] { return Array::zeros(DType::u8, {F, D, W}); }},
                              {"a private mapping of a file", privateFileMapping}};
  for (const Backing& backing : backings) {
    SCOPED_TRACE(backing.what);
    Array map = backing.make();  // large enough to be mapped untouched
    ASSERT_TRUE(map.valid());
    ASSERT_EQ(residentBytes(map), 0u);
    EnfaceWritePlan plan;
    plan.frames = F;
    plan.width = W;
    plan.upper_min = top;
    plan.lower_max = bottom;
    plan.frame_ids = {1, 4, 6};
    for (std::size_t i = 0; i < plan.frame_ids.size(); ++i) {
      plan.frame_begin.push_back(std::int64_t(i));
      plan.columns.push_back({7, std::int32_t(top), std::int32_t(bottom), 3});
      plan.voxels += bottom - top;
    }
    plan.frame_begin.push_back(std::int64_t(plan.frame_ids.size()));
    const long page = sysconf(_SC_PAGESIZE);
    for (const std::int32_t f : plan.frame_ids)
      ASSERT_NE((reinterpret_cast<std::uintptr_t>(map.raw()) + std::uintptr_t((f * D + top) * W)) % std::uintptr_t(page), 0u)
          << "the fixture's stretches start inside a page";

    prefault_enface_plan(map, plan);

    const auto minorFaults = [] {
      rusage u{};
      getrusage(RUSAGE_THREAD, &u);
      return u.ru_minflt;
    };
    const long before = minorFaults();
    const std::int64_t pages = writePlannedRows(map.raw(), plan.frame_ids, D, W, top, bottom, page);
    const long faults = minorFaults() - before;
    ASSERT_GT(pages, 500);
    // A fault or two from elsewhere in the thread is tolerated; a page left unprepared faults
    // once per page, hundreds here.
    EXPECT_LE(faults, 2) << "of " << pages << " planned pages written";
    // Frames the plan does not write stay untouched; their first and last rows are left out, as a
    // planned stretch's first and last page may reach into a neighbour.
    const auto* base = static_cast<const std::uint8_t*>(map.raw());
    for (const std::int64_t f : {std::int64_t(0), std::int64_t(3), std::int64_t(7)}) {
      const std::vector<bool> in = residentPages(base + f * D * W + W, std::size_t((D - 2) * W));
      EXPECT_EQ(std::count(in.begin(), in.end(), true), 0) << "frame " << f;
    }
  }
}

}  // namespace test_writeback_measure
