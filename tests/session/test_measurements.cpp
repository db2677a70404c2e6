// Counts kept up to date edit by edit must always equal a full recount of the same map and
// en-face.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <random>
#include <set>
#include <vector>

#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/core/writeback.h"
#include "zolvix_ext_voxmark/session/measurements.h"

using voxmark::session::Measurements;
namespace core = voxmark::core;

namespace voxmark::core {
// A failed comparison shows the record, not its bytes.
void PrintTo(const MeasurementResult& r, std::ostream* os) { *os << r.to_value().repr(); }
}  // namespace voxmark::core

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_measurements {

namespace {

/// A map with a few label layers across every B-scan, as a labelled scan has them.
nd::Array layeredMap(std::int64_t F, std::int64_t D, std::int64_t W) {
  nd::Array m = nd::Array::zeros(nd::DType::u8, {F, D, W});
  auto* p = m.data<std::uint8_t>();
  for (std::int64_t f = 0; f < F; ++f)
    for (std::int64_t z = 0; z < D; ++z)
      for (std::int64_t x = 0; x < W; ++x)
        if (z > D / 4 + x % 3 && z < D / 2 + f % 2) p[(f * D + z) * W + x] = std::uint8_t(1 + z % 3);
  return m;
}

nd::Array enfaceOf(const nd::Array& map) {
  return core::_generate_enface_max_projection(map, 0, map.dim(1), nullptr);
}

/// A brush disc of `value` (0 erases) at a random place of frame `f`, as a B-scan stroke leaves
/// it, and the label en-face row of that frame updated as the window updates it.
void stroke(nd::Array& map, nd::Array& enface, std::int64_t f, std::uint8_t value, std::mt19937& rng) {
  const std::int64_t D = map.dim(1), W = map.dim(2);
  const std::int64_t cz = std::int64_t(rng() % D), cx = std::int64_t(rng() % W), r = 1 + std::int64_t(rng() % 3);
  auto* p = map.data<std::uint8_t>();
  for (std::int64_t z = std::max<std::int64_t>(0, cz - r); z <= std::min(D - 1, cz + r); ++z)
    for (std::int64_t x = std::max<std::int64_t>(0, cx - r); x <= std::min(W - 1, cx + r); ++x)
      if ((z - cz) * (z - cz) + (x - cx) * (x - cx) <= r * r) p[(f * D + z) * W + x] = value;
  if (enface.valid()) {
    const std::int64_t frames[] = {f};
    core::update_enface_max_projection_frames(enface, map, frames, 0, D, nullptr);
  }
}

}  // namespace

TEST(Measurements, IncrementalCountsEqualAFullRecountAfterStrokes) {
  struct Case {
    const char* what;
    std::int64_t F, D, W;
    bool layered;                          // else all zeros
    bool enfaceBuilt;                      // built when the map is entered
    std::vector<std::vector<std::int64_t>> rounds;  // frames stroked per round
    std::vector<std::uint8_t> values;      // label values painted, in turn
  };
  const std::vector<Case> cases = {
      {"empty map, nothing stroked", 3, 8, 5, false, true, {{}}, {1}},
      {"empty map, an erase that changes nothing", 3, 8, 5, false, true, {{1}}, {0}},
      {"a map of one frame", 1, 16, 12, true, true, {{0}, {0}, {0}}, {2, 0, 5}},
      {"every frame in one edit", 6, 16, 12, true, true, {{0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}}, {4, 0}},
      {"the last frame", 7, 16, 12, true, true, {{6}, {6}, {5, 6}}, {3, 0, 9}},
      {"label 255 painted and erased", 4, 16, 12, true, true, {{1}, {2, 3}, {1}}, {255, 255, 0}},
      {"a frame listed twice counts once", 4, 16, 12, true, true, {{2, 2, 0, 2}}, {6}},
      {"an en-face built after the map was entered", 5, 16, 12, true, false, {{1}, {3}}, {2, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(42);
    nd::Array map = c.layered ? layeredMap(c.F, c.D, c.W) : nd::Array::zeros(nd::DType::u8, {c.F, c.D, c.W});
    nd::Array enface = enfaceOf(map);
    Measurements m;
    m.mapEntered("map", map, c.enfaceBuilt ? enface : nd::Array());
    if (c.enfaceBuilt) {
      EXPECT_EQ(m.result("map"), core::_compute_label_measurements(map, enface));
    } else {
      // only the voxels are counted until the en-face exists
      const core::MeasurementResult r = m.result("map");
      EXPECT_EQ(r.volume_data, core::count_labels(map));
      EXPECT_TRUE(r.area_data.empty());
      EXPECT_EQ(r.total_area, 0);
      EXPECT_EQ(r.total_volume, map.size());
    }
    std::size_t v = 0;
    for (const auto& frames : c.rounds) {
      for (std::int64_t f : frames) stroke(map, enface, f, c.values[v % c.values.size()], rng);
      ++v;
      m.framesChanged("map", map, enface, frames);
      ASSERT_EQ(m.result("map"), core::_compute_label_measurements(map, enface)) << "after round " << v;
    }
    EXPECT_EQ(m.volumeHistogram("map"), core::label_histogram(map));
  }
}

TEST(Measurements, WriteBackOverManyFramesRecountsTheListedFrames) {
  // An en-face write-back fills a column of every frame it touches: the caller lists those
  // frames, and the counts follow, label 255 included.
  nd::Array map = layeredMap(9, 20, 14);
  nd::Array enface = enfaceOf(map);
  Measurements m;
  m.mapEntered("map", map, enface);
  const std::vector<std::int64_t> written = {0, 3, 4, 8};
  auto* p = map.data<std::uint8_t>();
  for (std::int64_t f : written)
    for (std::int64_t z = 2; z < 11; ++z) p[(f * 20 + z) * 14 + 5] = 255;
  core::update_enface_max_projection_frames(enface, map, written, 0, 20, nullptr);
  QSignalSpy spy(&m, &Measurements::countsChanged);
  m.framesChanged("map", map, enface, written);
  EXPECT_EQ(m.result("map"), core::_compute_label_measurements(map, enface));
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), "map");
}

TEST(Measurements, VoxelDeltaMatchesARecountAndAWrongDeltaChangesNothing) {
  nd::Array map = layeredMap(4, 16, 10);
  nd::Array enface = enfaceOf(map);
  Measurements m;
  m.mapEntered("map", map, enface);
  // frame 2: three voxels rewritten in place, one of them to 255 and one erased
  auto* p = map.data<std::uint8_t>();
  const std::int64_t at[] = {(2 * 16 + 0) * 10 + 1, (2 * 16 + 9) * 10 + 4, (2 * 16 + 15) * 10 + 9};
  const std::uint8_t after[] = {255, 0, 3};
  std::vector<std::uint8_t> before;
  for (int k = 0; k < 3; ++k) {
    before.push_back(p[at[k]]);
    p[at[k]] = after[k];
  }
  core::update_enface_max_projection_frames(enface, map, std::vector<std::int64_t>{2}, 0, 16, nullptr);
  m.voxelsChanged("map", 2, before, after, enface);
  const core::MeasurementResult good = core::_compute_label_measurements(map, enface);
  EXPECT_EQ(m.result("map"), good);

  // a delta that removes voxels of a value the frame does not hold, or of unequal lengths
  const std::uint8_t absent[] = {200, 200};
  const std::uint8_t two[] = {1, 1};
  EXPECT_THROW(m.voxelsChanged("map", 2, absent, two, enface), nd::ArrayError);
  EXPECT_THROW(m.voxelsChanged("map", 2, two, std::span<const std::uint8_t>(after, 3), enface), nd::ArrayError);
  EXPECT_THROW(m.voxelsChanged("map", 4, two, two, enface), nd::ArrayError);
  EXPECT_EQ(m.result("map"), good);
}

TEST(Measurements, BadInputIsRefusedAndTheCountsStay) {
  nd::Array map = layeredMap(3, 8, 6);
  const nd::Array enface = enfaceOf(map);
  Measurements m;
  m.mapEntered("map", map, enface);
  const core::MeasurementResult before = m.result("map");
  QSignalSpy spy(&m, &Measurements::countsChanged);
  const std::int64_t outOfRange[] = {1, 3};
  const std::int64_t negative[] = {-1};
  const std::int64_t one[] = {1};
  EXPECT_THROW(m.framesChanged("other", map, enface, one), nd::ValueError);
  EXPECT_THROW(m.framesChanged("map", map, enface, outOfRange), nd::ArrayError);
  EXPECT_THROW(m.framesChanged("map", map, enface, negative), nd::ArrayError);
  EXPECT_THROW(m.framesChanged("map", layeredMap(3, 8, 7), enfaceOf(layeredMap(3, 8, 7)), one), nd::ArrayError);
  EXPECT_THROW(m.framesChanged("map", map, nd::Array::zeros(nd::DType::u8, {3, 5}), one), nd::ArrayError);
  EXPECT_THROW(m.framesChanged("map", map.astype(nd::DType::u16), enface, one), nd::ArrayError);
  EXPECT_THROW(m.mapEntered("map", map.sub(0), nd::Array()), nd::ArrayError);
  EXPECT_THROW(m.mapEntered("map", map, nd::Array::zeros(nd::DType::u16, {3, 6})), nd::ArrayError);
  EXPECT_EQ(m.result("map"), before);
  EXPECT_EQ(spy.count(), 0);
}

TEST(Measurements, ARemovedMapHasNoCounts) {
  const nd::Array a = layeredMap(3, 8, 6), b = layeredMap(2, 8, 6);
  Measurements m;
  m.mapEntered("a", a, enfaceOf(a));
  m.mapEntered("b", b, enfaceOf(b));
  QSignalSpy spy(&m, &Measurements::countsChanged);
  m.mapRemoved("a");
  EXPECT_FALSE(m.contains("a"));
  EXPECT_EQ(m.result("a"), core::MeasurementResult{});
  EXPECT_FALSE(m.volumeHistogram("a").has_value());
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), "a");
  m.mapRemoved("a");  // already gone: nothing to tell
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(m.result("b"), core::_compute_label_measurements(b, enfaceOf(b)));  // the other map keeps its counts
  const std::int64_t one[] = {0};
  EXPECT_THROW(m.framesChanged("a", a, enfaceOf(a), one), nd::ValueError);

  // entered again under the same name: counted afresh, nothing of the old counts is left
  m.mapEntered("a", b, enfaceOf(b));
  EXPECT_EQ(m.result("a"), core::_compute_label_measurements(b, enfaceOf(b)));
  m.clear();
  EXPECT_FALSE(m.contains("a"));
  EXPECT_FALSE(m.contains("b"));
}

}  // namespace test_measurements

namespace test_measurements {

// Frames and en-face rows of zeros keep no histogram: a new map costs its counts no memory per
// frame, and a frame or row erased back to zeros lets its histogram go. Every road an edit
// takes (a recount of frames, a voxel delta, a write-back step, a new en-face) keeps the counts
// equal to a full recount.
TEST(Measurements, FramesAndRowsOfZerosKeepNoHistogram) {
  const std::int64_t F = 6, D = 5, W = 7;
  nd::Array map = nd::Array::zeros(nd::DType::u8, {F, D, W});
  Measurements m;
  m.mapEntered("map", map, enfaceOf(map));
  EXPECT_EQ(m.histogramsKept(), 0);
  EXPECT_EQ(m.result("map"), core::_compute_label_measurements(map, enfaceOf(map)));
  auto* p = map.data<std::uint8_t>();
  auto check = [&](const char* step, std::int64_t kept) {
    EXPECT_EQ(m.result("map"), core::_compute_label_measurements(map, enfaceOf(map))) << step;
    EXPECT_EQ(m.volumeHistogram("map"), core::label_histogram(map)) << step;
    EXPECT_EQ(m.histogramsKept(), kept) << step;
  };

  p[(2 * D + 1) * W + 3] = 5;  // a stroke on frame 2
  const std::int64_t two[] = {2};
  m.framesChanged("map", map, enfaceOf(map), two);
  check("a stroke recounted", 2);  // frame 2 and its en-face row

  const std::uint8_t before[] = {0, 0}, after[] = {7, 7};
  p[(4 * D + 0) * W + 0] = 7;
  p[(4 * D + 4) * W + 6] = 7;
  m.voxelsChanged("map", 4, before, after, enfaceOf(map));
  check("a voxel delta", 4);

  p[(2 * D + 1) * W + 3] = 0;  // frame 2 erased back to zeros
  m.framesChanged("map", map, enfaceOf(map), two);
  check("an erase recounted", 2);

  nd::Array target = enfaceOf(map);
  target.data<std::uint8_t>()[1 * W + 2] = 9;
  const nd::Array counted = enfaceOf(map);
  const core::EnfaceUndo step = core::apply_enface_plan(map, core::plan_enface_writeback(target, counted, 1, 4, nullptr));
  ASSERT_FALSE(step.empty());
  m.enfaceReplaced("map", enfaceOf(map), counted);
  m.stepWritten("map", step, enfaceOf(map));
  check("a write-back step", 4);

  step.revert(map);
  core::EnfaceUndo undo = step;  // what the revert wrote: the step's values the other way
  std::swap(undo.before, undo.after);
  m.stepWritten("map", undo, enfaceOf(map));
  check("the step undone", 2);

  m.enfaceReplaced("map", nd::Array::zeros(nd::DType::u8, {F, W}));
  EXPECT_EQ(m.histogramsKept(), 1);  // frame 4 alone; the rows of zeros let theirs go
  m.mapEntered("map", map, nd::Array());
  EXPECT_EQ(m.histogramsKept(), 1);
}

// A map large enough to be counted on several threads at once: each thread keeps the
// histograms of its own frames, and frames of zeros (written or never touched) keep none.
TEST(Measurements, AMapCountedOnSeveralThreadsKeepsEveryFrame) {
  const std::int64_t F = 64, D = 128, W = 1024;  // 8 MiB: frames split over threads
  nd::Array map = nd::Array::zeros(nd::DType::u8, {F, D, W});
  auto* p = map.data<std::uint8_t>();
  std::int64_t labelled = 0;
  for (std::int64_t f = 0; f < F; ++f) {
    if (f % 4 == 3) continue;                           // never touched
    std::uint8_t* frame = p + f * D * W;
    std::fill(frame, frame + D * W, std::uint8_t(0));   // touched, zeros
    if (f % 4 == 2) continue;
    for (std::int64_t x = 0; x < W; x += 5) frame[(f % D) * W + x] = std::uint8_t(1 + (f + x) % 255);
    ++labelled;
  }
  const nd::Array enface = enfaceOf(map);
  Measurements m;
  m.mapEntered("map", map, enface);
  EXPECT_EQ(m.result("map"), core::_compute_label_measurements(map, enface));
  EXPECT_EQ(m.volumeHistogram("map"), core::label_histogram(map));
  EXPECT_EQ(m.histogramsKept(), 2 * labelled);  // a frame and its en-face row each
}

// A write-back's step moves the counts by what it recorded: the counts equal a full recount of
// the map, and no frame of the map is read; a new en-face buffer costs the rows that differ
// from the one counted. Steps of many frames, steps that erase, and label 255 included.
TEST(Measurements, AWriteBackStepMovesTheCountsWithoutReadingItsFrames) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> pixels;  // (frame, column) painted on the en-face
    std::uint8_t value;
  };
  const std::vector<Case> cases = {
      {"one column", {{2, 5}}, 4},
      {"columns over many frames", {{0, 1}, {3, 5}, {4, 5}, {4, 6}, {8, 13}}, 255},
      {"an erase", {{1, 0}, {1, 1}, {1, 2}, {6, 9}}, 0},
  };
  for (const Case& c : cases) {
    nd::Array map = layeredMap(9, 20, 14);
    const nd::Array enface = enfaceOf(map);
    Measurements m;
    m.mapEntered("map", map, enface);
    nd::Array target = enface.copy();
    for (const auto& [f, x] : c.pixels) target.data<std::uint8_t>()[f * 14 + x] = c.value;
    const core::EnfaceUndo step =
        core::apply_enface_plan(map, core::plan_enface_writeback(target, enface, 2, 11, nullptr));
    ASSERT_FALSE(step.empty()) << c.what;
    const Measurements::Work before = m.work();
    QSignalSpy spy(&m, &Measurements::countsChanged);
    m.enfaceReplaced("map", target, enface);
    m.stepWritten("map", step, target);
    EXPECT_EQ(m.result("map"), core::_compute_label_measurements(map, target)) << c.what;
    EXPECT_EQ(m.volumeHistogram("map"), core::label_histogram(map)) << c.what;
    EXPECT_EQ(m.work().framesCounted, before.framesCounted) << c.what;
    // The rows painted, counted when the en-face came and again with the step's frames.
    std::set<std::int64_t> rows;
    for (const auto& p : c.pixels) rows.insert(p.first);
    EXPECT_LE(m.work().enfaceRowsCounted - before.enfaceRowsCounted, 2 * std::int64_t(rows.size())) << c.what;
    EXPECT_EQ(spy.count(), 2) << c.what;
  }
}

// A step that does not fit the counts (another shape, values the frame does not hold, runs
// out of the map) is refused before anything changes; an en-face compared with one of another
// shape is counted in full.
TEST(Measurements, AStepThatDoesNotFitTheCountsChangesNothing) {
  nd::Array map = layeredMap(4, 16, 10);
  const nd::Array enface = enfaceOf(map);
  Measurements m;
  m.mapEntered("map", map, enface);
  const core::MeasurementResult good = m.result("map");
  QSignalSpy spy(&m, &Measurements::countsChanged);
  core::EnfaceUndo step;
  step.shape = {4, 16, 10};
  step.runs = {{1, 0, 2}};
  step.before = {200, 200};  // frame 1 holds no voxel of 200
  step.after = {1, 1};
  EXPECT_THROW(m.stepWritten("map", step, enface), nd::ArrayError);
  step.before = {0, 0};
  step.shape = {4, 16, 11};
  EXPECT_THROW(m.stepWritten("map", step, enface), nd::ArrayError);
  step.shape = {4, 16, 10};
  step.runs = {{4, 0, 2}};
  EXPECT_THROW(m.stepWritten("map", step, enface), nd::ArrayError);
  step.runs = {{1, 159, 2}};
  EXPECT_THROW(m.stepWritten("map", step, enface), nd::ArrayError);
  step.runs = {{1, 0, 3}};
  EXPECT_THROW(m.stepWritten("map", step, enface), nd::ArrayError);
  EXPECT_THROW(m.stepWritten("other", step, enface), nd::ValueError);
  EXPECT_EQ(m.result("map"), good);
  EXPECT_EQ(spy.count(), 0);

  const Measurements::Work before = m.work();
  nd::Array other = enface.copy();
  other.data<std::uint8_t>()[3] = 9;
  m.enfaceReplaced("map", other, nd::Array::zeros(nd::DType::u8, {4, 9}));
  EXPECT_EQ(m.work().enfaceRowsCounted - before.enfaceRowsCounted, 4);
  EXPECT_EQ(m.result("map"), core::_compute_label_measurements(map, other));
}

}  // namespace test_measurements

namespace test_measurements {

// An en-face compared with the one counted: a change at any pixel (first or last row, first
// or last column) is counted, and so is a change the rows before it hide.
TEST(Measurements, AnEnfaceComparedWithTheOneCountedMissesNoPixel) {
  const nd::Array map = layeredMap(4, 16, 10);
  const nd::Array enface = enfaceOf(map);
  for (std::int64_t f = 0; f < 4; ++f)
    for (std::int64_t x = 0; x < 10; ++x) {
      Measurements m;
      m.mapEntered("map", map, enface);
      nd::Array other = enface.copy();
      std::uint8_t& v = other.data<std::uint8_t>()[f * 10 + x];
      v = std::uint8_t(v + 7);
      m.enfaceReplaced("map", other, enface);
      ASSERT_EQ(m.result("map"), core::_compute_label_measurements(map, other)) << f << " " << x;
      // Back to the first: the counts follow again.
      m.enfaceReplaced("map", enface, other);
      ASSERT_EQ(m.result("map"), core::_compute_label_measurements(map, enface)) << f << " " << x;
    }
}

}  // namespace test_measurements
