// En-face write-back and label measurements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "np_fixtures.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/core/writeback.h"

using namespace voxmark::core;
using nd::Array;
using nd::DType;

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
