// The en-face undo history of one label map: undo and redo of write-backs many steps deep, the
// redo that keeps voxels changed since the undo, and the limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/core/writeback.h"

using namespace voxmark::core;
using nd::Array;
using nd::DType;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_enface_history {

namespace {

constexpr std::int64_t F = 3, D = 6, W = 4;
// The write-backs fill rows [1, 4) of a column.
constexpr std::int64_t kTop = 1, kBottom = 4;

std::int64_t at(std::int64_t f, std::int64_t z, std::int64_t x) { return (f * D + z) * W + x; }

/// A map and the label en-face last written back into it, edited as the en-face panel edits it.
struct Desk {
  Array map = Array::zeros(DType::u8, {F, D, W});
  Array synced = Array::zeros(DType::u8, {F, W});
  Histogram256 hist = label_histogram(map);

  /// Writes en-face pixels `pixels` (frame, column) with `value` into the map; the step.
  EnfaceUndo write(const std::vector<std::pair<std::int64_t, std::int64_t>>& pixels, std::uint8_t value) {
    Array target = synced.copy();
    for (const auto& [f, x] : pixels) target.data<std::uint8_t>()[f * W + x] = value;
    EnfaceUndo step = apply_enface_plan(map, plan_enface_writeback(target, synced, kTop, kBottom, nullptr), &hist);
    synced = target;
    return step;
  }
};

}  // namespace

TEST(EnfaceHistory, UndoAndRedoWalkThroughTheWriteBacksManyStepsDeep) {
  Desk d;
  EnfaceHistory history;
  std::vector<Array> states{d.map.copy()};
  std::vector<std::vector<std::int64_t>> frames;
  // A over frames 0 and 2, B over part of A's columns with another label, C over frame 1.
  for (const auto& [pixels, value] : std::vector<std::pair<std::vector<std::pair<std::int64_t, std::int64_t>>, int>>{
           {{{0, 1}, {2, 3}}, 5}, {{{2, 3}}, 6}, {{{1, 0}, {1, 1}}, 7}}) {
    EnfaceUndo step = d.write(pixels, std::uint8_t(value));
    ASSERT_FALSE(step.empty());
    frames.push_back(step.frames);
    history.push(std::move(step));
    states.push_back(d.map.copy());
  }
  ASSERT_EQ(history.undoDepth(), 3u);

  for (int k = 3; k > 0; --k) {
    SCOPED_TRACE("undo to state " + std::to_string(k - 1));
    EXPECT_EQ(history.undo(d.map, &d.hist), frames[k - 1]);
    EXPECT_TRUE(d.map.equals(states[k - 1]));
    EXPECT_EQ(d.hist, label_histogram(d.map));
  }
  EXPECT_TRUE(history.undo(d.map, &d.hist).empty()) << "nothing left to undo";
  EXPECT_EQ(history.redoDepth(), 3u);
  EXPECT_EQ(history.nextUndo(), nullptr);

  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE("redo to state " + std::to_string(k));
    EXPECT_EQ(history.redo(d.map, &d.hist), frames[k - 1]);
    EXPECT_TRUE(d.map.equals(states[k]));
    EXPECT_EQ(d.hist, label_histogram(d.map));
  }
  EXPECT_TRUE(history.redo(d.map, &d.hist).empty()) << "nothing left to redo";
  EXPECT_TRUE(d.map.equals(states[3]));

  // Undone twice, then a new write-back: the steps undone cannot be redone any more, the one
  // before them can still be undone.
  history.undo(d.map, &d.hist);
  history.undo(d.map, &d.hist);
  ASSERT_TRUE(d.map.equals(states[1]));
  d.synced = voxmark::core::_generate_enface_max_projection(d.map, kTop, kBottom, nullptr, false);
  history.push(d.write({{0, 0}}, 9));
  const Array afterNew = d.map.copy();
  EXPECT_EQ(history.redoDepth(), 0u);
  EXPECT_TRUE(history.redo(d.map, &d.hist).empty());
  EXPECT_TRUE(d.map.equals(afterNew));
  history.undo(d.map, &d.hist);
  EXPECT_TRUE(d.map.equals(states[1]));
  history.undo(d.map, &d.hist);
  EXPECT_TRUE(d.map.equals(states[0]));
}

TEST(EnfaceHistory, ARedoKeepsVoxelsChangedSinceTheUndo) {
  Desk d;
  EnfaceHistory history;
  history.push(d.write({{1, 2}, {1, 3}}, 4));
  const Array written = d.map.copy();
  history.undo(d.map, &d.hist);
  // A B-scan stroke of label 8 over row 2 of columns 2..3 of frame 1, where the write-back wrote.
  for (std::int64_t x = 2; x < 4; ++x) {
    --d.hist[d.map.data<std::uint8_t>()[at(1, 2, x)]];
    ++d.hist[8];
    d.map.data<std::uint8_t>()[at(1, 2, x)] = 8;
  }
  EXPECT_EQ(history.redo(d.map, &d.hist), std::vector<std::int64_t>{1});
  EXPECT_EQ(d.hist, label_histogram(d.map));
  for (std::int64_t z = 0; z < D; ++z)
    for (std::int64_t x = 0; x < W; ++x)
      EXPECT_EQ(d.map.get_i64(at(1, z, x)), z == 2 && x >= 2 ? 8 : written.get_i64(at(1, z, x))) << z << "," << x;
  // Every recorded voxel holds the write-back's value or the stroke's: undoing and redoing
  // again leaves the stroke as it is.
  history.undo(d.map, &d.hist);
  history.redo(d.map, &d.hist);
  EXPECT_EQ(d.map.get_i64(at(1, 2, 2)), 8);
  EXPECT_EQ(d.map.get_i64(at(1, 3, 2)), 4);
}

// A write-back lands on a B-scan stroke still being painted (label 8 over rows 1..2 of column 1
// of frame 0, where 3 was before), and the stroke is then dropped. Restated, the step's undo
// brings back what the voxels held without the stroke, never the stroke's value, and its redo
// writes the step again; a listed voxel whose recorded value is not the one found, and the
// frames not named, stay as recorded.
TEST(EnfaceHistory, AStepRecordedOverADroppedStrokeUndoesToWhatWasThereWithoutIt) {
  Desk d;
  d.map.data<std::uint8_t>()[at(0, 1, 1)] = 3;
  d.map.data<std::uint8_t>()[at(0, 2, 1)] = 3;
  const Array withoutStroke = d.map.copy();
  d.map.data<std::uint8_t>()[at(0, 1, 1)] = 8;  // the stroke, number 4
  d.map.data<std::uint8_t>()[at(0, 2, 1)] = 8;
  d.hist = label_histogram(d.map);
  EnfaceHistory history;
  EnfaceUndo step = d.write({{0, 1}, {2, 1}}, 5);  // rows 1..3 of column 1 in frames 0 and 2
  step.strokesBegun = 4;                           // recorded while the stroke was painted
  history.push(std::move(step));
  const Array written = d.map.copy();
  // The stroke dropped: both of its voxels were written over. Row 3 is listed with a value the
  // step did not record there.
  d.map.data<std::uint8_t>()[at(0, 1, 1)] = 5;
  const std::int32_t o1 = 1 * W + 1, o2 = 2 * W + 1, o3 = 3 * W + 1;
  EXPECT_EQ(history.restateBefore(0, {o1, o2, o3}, {8, 8, 9}, {3, 3, 7}, 4), 2);
  EXPECT_EQ(history.restateBefore(1, {o1, o2}, {0, 0}, {6, 6}, 4), 0) << "frame 1 holds no recorded voxel";
  history.undo(d.map, &d.hist);
  EXPECT_EQ(std::memcmp(d.map.raw(), withoutStroke.raw(), withoutStroke.nbytes()), 0);
  EXPECT_EQ(d.hist, label_histogram(d.map));
  history.redo(d.map, &d.hist);
  EXPECT_EQ(std::memcmp(d.map.raw(), written.raw(), written.nbytes()), 0);
}

// Only steps recorded while the dropped stroke was painted are restated. Column 1 of frame 0
// holds 3 in rows 1..3 when step A (label 5 over the column, recorded before the stroke) is
// written: A found 3 there, the map's own value. Stroke number 1, label 3, is then painted over
// rows 1..2 of columns 1 and 2; meanwhile step B (label 6 over column 2) lands on it and
// records the stroke's 3 as found, and another party writes 5 over the stroke's voxels of
// column 1. The stroke is dropped: each of those four voxels was found holding 3. Undoing B and
// then A must give back the map as it was before A; an A restated as well would write 5 where
// it found 3, so its undo would leave rows 1..2 of column 1 at 5.
TEST(EnfaceHistory, AStepRecordedBeforeADroppedStrokeKeepsWhatItFound) {
  for (const bool aUndoneAndRedone : {false, true}) {
    SCOPED_TRACE(aUndoneAndRedone ? "A undone and redone before the stroke" : "A as written");
    Desk d;
    for (std::int64_t z = 1; z < 4; ++z) d.map.data<std::uint8_t>()[at(0, z, 1)] = 3;
    d.hist = label_histogram(d.map);
    const Array beforeA = d.map.copy();
    EnfaceHistory history;
    EnfaceUndo a = d.write({{0, 1}}, 5);
    a.strokesBegun = 0;  // no stroke begun yet
    history.push(std::move(a));
    if (aUndoneAndRedone) {
      history.undo(d.map, &d.hist);
      history.redo(d.map, &d.hist);
    }
    const Array writtenA = d.map.copy();
    // Stroke number 1 of label 3 over rows 1..2 of columns 1 and 2.
    const auto paint = [&](std::int64_t z, std::int64_t x, std::uint8_t v) {
      std::uint8_t& voxel = d.map.data<std::uint8_t>()[at(0, z, x)];
      --d.hist[voxel];
      ++d.hist[v];
      voxel = v;
    };
    for (std::int64_t z = 1; z < 3; ++z)
      for (std::int64_t x = 1; x < 3; ++x) paint(z, x, 3);
    EnfaceUndo b = d.write({{0, 2}}, 6);
    b.strokesBegun = 1;
    history.push(std::move(b));
    for (std::int64_t z = 1; z < 3; ++z) paint(z, 1, 5);  // another party's write over the stroke
    // Dropped: nothing of the stroke is left (every voxel of it was written over).
    const std::vector<std::int32_t> offsets{1 * W + 1, 1 * W + 2, 2 * W + 1, 2 * W + 2};
    EXPECT_EQ(history.restateBefore(0, offsets, {3, 3, 3, 3}, {5, 0, 5, 0}, 1), 2) << "B's two voxels, none of A's";
    history.undo(d.map, &d.hist);  // B
    EXPECT_TRUE(d.map.equals(writtenA));
    history.undo(d.map, &d.hist);  // A
    EXPECT_TRUE(d.map.equals(beforeA)) << "rows 1..2 of column 1: " << d.map.get_i64(at(0, 1, 1)) << ", "
                                        << d.map.get_i64(at(0, 2, 1));
    EXPECT_EQ(d.hist, label_histogram(d.map));
  }
}

// Which steps a drop of stroke 5 restates, by the count of strokes begun when each was
// recorded: one recorded before the stroke began (4) keeps what it found; one recorded once it had
// begun (5), or once a later stroke had begun as well (6: another canvas began one meanwhile),
// may have found the stroke's value, to undo or to redo alike.
TEST(EnfaceHistory, ADropRestatesTheStepsRecordedSinceItsStrokeBegan) {
  struct Row {
    std::uint64_t stamp;
    bool restated;
  };
  for (const bool toRedo : {false, true})
    for (const Row row : {Row{4, false}, Row{5, true}, Row{6, true}}) {
      SCOPED_TRACE(std::string(toRedo ? "to redo" : "to undo") + ", stamped " + std::to_string(row.stamp));
      Desk d;
      EnfaceHistory history;
      EnfaceUndo step = d.write({{0, 1}}, 5);  // found 0 in rows 1..3 of column 1
      step.strokesBegun = row.stamp;
      history.push(std::move(step));
      if (toRedo) history.undo(d.map, &d.hist);
      EXPECT_EQ(history.restateBefore(0, {1 * W + 1, 2 * W + 1}, {0, 0}, {7, 8}, 5), row.restated ? 2 : 0);
      const EnfaceUndo* kept = toRedo ? history.nextRedo() : history.nextUndo();
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->before, row.restated ? (std::vector<std::uint8_t>{7, 8, 0}) : (std::vector<std::uint8_t>{0, 0, 0}));
      EXPECT_EQ(kept->strokesBegun, row.stamp) << "the stamp stays with the step";
    }
}

TEST(EnfaceHistory, AStepThatDoesNotFitTheMapIsRefusedAndTheHistoryDropped) {
  for (const bool redoing : {false, true}) {
    SCOPED_TRACE(redoing ? "redo" : "undo");
    Desk d;
    EnfaceHistory history;
    history.push(d.write({{0, 0}}, 3));
    history.push(d.write({{2, 1}}, 4));
    if (redoing) history.undo(d.map, &d.hist);
    Array other = Array::zeros(DType::u8, {F, D + 1, W});
    const Array before = other.copy();
    EXPECT_THROW(redoing ? history.redo(other) : history.undo(other), nd::ArrayError);
    EXPECT_TRUE(other.equals(before));
    EXPECT_EQ(history.undoDepth() + history.redoDepth(), 0u);
    EXPECT_EQ(history.bytes(), 0u);
  }
}

TEST(EnfaceHistory, TheLimitsDropTheRedoStepsFirstThenTheOldestAndKeepTheNewest) {
  struct Case {
    const char* what;
    std::size_t memorySteps, depth;  // memory for that many of the steps below; the depth
    int undosBeforeLimit;
    std::size_t undoLeft, redoLeft;
  } cases[] = {
      {"depth of two", 100, 2, 0, 2, 0},
      {"depth of three with two undone: the furthest redo step goes", 100, 3, 2, 2, 1},
      {"memory for two", 2, 100, 0, 2, 0},
      {"memory for two with one undone", 2, 100, 1, 2, 0},
      {"memory for none keeps the newest", 0, 100, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Desk d;
    EnfaceHistory history;
    std::size_t stepBytes = 0;
    std::vector<Array> states{d.map.copy()};
    for (std::int64_t x = 0; x < W; ++x) {  // four steps of one column each, of equal size
      EnfaceUndo step = d.write({{0, x}}, std::uint8_t(x + 1));
      stepBytes = std::max(stepBytes, step.bytes());
      history.push(std::move(step));
      states.push_back(d.map.copy());
    }
    for (int k = 0; k < c.undosBeforeLimit; ++k) history.undo(d.map);
    const Array now = d.map.copy();
    history.setLimits(c.memorySteps * stepBytes, c.depth);
    EXPECT_EQ(history.undoDepth(), c.undoLeft);
    EXPECT_EQ(history.redoDepth(), c.redoLeft);
    EXPECT_LE(history.bytes(), std::max(c.memorySteps, std::size_t(1)) * stepBytes);
    // The steps left are the newest ones: undoing all of them stops at the state that many
    // steps back, and the steps dropped stay in the map.
    const std::size_t shownState = states.size() - 1 - std::size_t(c.undosBeforeLimit);
    ASSERT_TRUE(d.map.equals(now));
    while (!history.undo(d.map).empty()) {
    }
    EXPECT_TRUE(d.map.equals(states[shownState - c.undoLeft]));
  }
}

// The record of a write-back made without writing (on a worker, while the map stays with the
// thread that paints it): for every kind of edit it is the record apply_enface_plan makes, the
// map is left untouched, and writing the record gives the map apply_enface_plan gives.
TEST(EnfaceRecord, RecordingAPlanReadsTheMapOnlyAndItsRecordWritesWhatApplyingWrites) {
  constexpr std::int64_t Fr = 5, Dp = 9, Wd = 7;
  const std::vector<std::int32_t> begins = {0, 2, 3, 1, 0, 5, 9, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1,
                                            0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4};
  const std::vector<std::int32_t> ends = {9, 5, 3, 8, 1, 9, 9, 6, 6, 6, 6, 6, 6, 6, 8, 8, 8, 8, 8, 8, 8,
                                          9, 9, 9, 9, 9, 9, 9, 7, 7, 7, 7, 7, 7, 7};
  // Rows relative to the slab [1, 8); interval ends are clipped to its 7 rows.
  const SlabMask mask = SlabMask::from_intervals(Fr, 7, Wd, begins, ends);
  struct Case {
    const char* what;
    bool masked;
    bool withSynced;  // else every column counts as changed
    std::uint8_t value;
  };
  for (const Case& c : {Case{"a label over a labelled map", false, true, 3}, Case{"erasing", false, true, 0},
                        Case{"a label inside a slab mask", true, true, 5}, Case{"no synced en-face", false, false, 2},
                        Case{"no synced en-face, masked", true, false, 4},
                        Case{"the value most voxels already hold", false, true, 1}}) {
    SCOPED_TRACE(c.what);
    // A map holding labels 0, 1 and 2 in stripes, and an edit of scattered en-face pixels.
    Array map = Array::zeros(DType::u8, {Fr, Dp, Wd});
    for (std::int64_t i = 0; i < map.size(); ++i) map.data<std::uint8_t>()[i] = std::uint8_t((i / 5) % 3 == 0 ? 0 : 1 + (i % 7 == 0));
    const Array synced = Array::zeros(DType::u8, {Fr, Wd});
    Array target = synced.copy();
    for (std::int64_t p : {0, 3, 4, 10, 11, 12, 13, 20, 27, 34}) target.data<std::uint8_t>()[p] = c.value ? c.value : 0;
    if (!c.value)
      for (std::int64_t p : {0, 3, 4}) target.data<std::uint8_t>()[p] = 9;  // an erase needs a synced label to differ from
    const Array base = c.withSynced ? (c.value ? synced : target.copy()) : Array();
    if (!c.value)
      for (std::int64_t p : {0, 3, 4}) target.data<std::uint8_t>()[p] = 0;
    const EnfaceWritePlan plan = plan_enface_writeback(target, base, 1, 8, c.masked ? &mask : nullptr);
    ASSERT_FALSE(plan.empty());

    const Array before = map.copy();
    Histogram256 recordedCounts{}, appliedCounts{};
    const EnfaceUndo record = record_enface_plan(map, plan, &recordedCounts, reserve_enface_undo(plan));
    EXPECT_EQ(std::memcmp(map.raw(), before.raw(), map.nbytes()), 0) << "the map was written";

    Array applied = before.copy();
    const EnfaceUndo step = apply_enface_plan(applied, plan, &appliedCounts);
    EXPECT_EQ(record.shape, step.shape);
    EXPECT_EQ(record.frames, step.frames);
    ASSERT_EQ(record.runs.size(), step.runs.size());
    for (std::size_t r = 0; r < step.runs.size(); ++r) {
      EXPECT_EQ(record.runs[r].frame, step.runs[r].frame) << r;
      EXPECT_EQ(record.runs[r].start, step.runs[r].start) << r;
      EXPECT_EQ(record.runs[r].length, step.runs[r].length) << r;
    }
    EXPECT_EQ(record.before, step.before);
    EXPECT_EQ(record.after, step.after);
    EXPECT_EQ(recordedCounts, appliedCounts);
    EXPECT_FALSE(step.empty());

    // Written into the map it was read from, the record leaves what applying the plan leaves,
    // writing only the voxels that change; its undo brings the map back.
    Array written = before.copy();
    EXPECT_EQ(record.reapply(written), step.frames);
    EXPECT_EQ(std::memcmp(written.raw(), applied.raw(), map.nbytes()), 0);
    record.revert(written);
    EXPECT_EQ(std::memcmp(written.raw(), before.raw(), map.nbytes()), 0);
  }
}

TEST(EnfaceRecord, RecordingAPlanThatDoesNotFitTheMapThrowsAsApplyingDoes) {
  Array map = Array::zeros(DType::u8, {F, D, W});
  Array target = Array::zeros(DType::u8, {F, W});
  target.data<std::uint8_t>()[1] = 4;
  const EnfaceWritePlan plan = plan_enface_writeback(target, Array::zeros(DType::u8, {F, W}), kTop, kBottom, nullptr);
  EXPECT_THROW(record_enface_plan(Array::zeros(DType::u8, {F + 1, D, W}), plan), nd::ArrayError);
  EXPECT_THROW(record_enface_plan(Array::zeros(DType::u8, {F, kBottom - 1, W}), plan), nd::ArrayError);
  EXPECT_THROW(record_enface_plan(Array::zeros(DType::u16, {F, D, W}), plan), nd::ArrayError);
  EXPECT_EQ(record_enface_plan(map, plan).after, std::vector<std::uint8_t>(kBottom - kTop, 4));
}

}  // namespace test_enface_history

namespace test_enface_history {

// The box of a frame bounds every voxel a revert or reapply of the step may write there, and
// nothing more: rows and columns of runs within a row, runs that wrap to the next row, frames
// with no run.
TEST(EnfaceUndo, TheFrameBoxBoundsTheRecordedVoxelsOfThatFrame) {
  constexpr std::int32_t Wd = 10;
  struct Case {
    const char* what;
    std::vector<EnfaceUndo::Run> runs;
    std::int64_t frame;
    EnfaceUndo::Box box;  // all 0: empty
  };
  const std::vector<Case> cases = {
      {"no runs", {}, 0, {}},
      {"one voxel", {{1, 3 * Wd + 4, 1}}, 1, {4, 3, 5, 4}},
      {"a run within a row", {{1, 2 * Wd + 2, 5}}, 1, {2, 2, 7, 3}},
      {"a column of voxels", {{0, 1 * Wd + 6, 1}, {0, 2 * Wd + 6, 1}, {0, 3 * Wd + 6, 1}}, 0, {6, 1, 7, 4}},
      {"two columns apart", {{2, 0 * Wd + 1, 1}, {2, 4 * Wd + 8, 1}}, 2, {1, 0, 9, 5}},
      {"a run wrapping to the next row", {{1, 2 * Wd + 8, 4}}, 1, {0, 2, Wd, 4}},
      {"a frame before the runs", {{1, 5, 1}, {2, 7, 1}}, 0, {}},
      {"a frame between the runs", {{0, 5, 1}, {2, 7, 1}}, 1, {}},
      {"a frame after the runs", {{0, 5, 1}}, 2, {}},
      {"only that frame's runs", {{0, 0, 1}, {1, 3 * Wd + 3, 2}, {2, 5 * Wd + 9, 1}}, 1, {3, 3, 5, 4}},
  };
  for (const Case& c : cases) {
    EnfaceUndo step;
    step.shape = {3, 6, Wd};
    step.runs = c.runs;
    const EnfaceUndo::Box b = step.frame_box(c.frame);
    EXPECT_EQ(b.empty(), c.box.empty()) << c.what;
    if (c.box.empty()) continue;
    EXPECT_EQ(b.x0, c.box.x0) << c.what;
    EXPECT_EQ(b.y0, c.box.y0) << c.what;
    EXPECT_EQ(b.x1, c.box.x1) << c.what;
    EXPECT_EQ(b.y1, c.box.y1) << c.what;
  }
}

// A write-back's step: its box on each frame holds every voxel the write-back changed there.
TEST(EnfaceUndo, TheFrameBoxOfAWriteBackHoldsEveryVoxelItChanged) {
  Desk d;
  const Array before = d.map.copy();
  const EnfaceUndo step = d.write({{0, 1}, {0, 3}, {2, 2}}, 9);
  for (std::int64_t f = 0; f < F; ++f) {
    const EnfaceUndo::Box b = step.frame_box(f);
    bool any = false;
    for (std::int64_t z = 0; z < D; ++z)
      for (std::int64_t x = 0; x < W; ++x)
        if (d.map.get_i64(at(f, z, x)) != before.get_i64(at(f, z, x))) {
          any = true;
          EXPECT_TRUE(x >= b.x0 && x < b.x1 && z >= b.y0 && z < b.y1) << f << " " << z << " " << x;
        }
    EXPECT_EQ(any, !b.empty()) << f;
  }
  EXPECT_EQ(step.frame_box(0).x0, 1);
  EXPECT_EQ(step.frame_box(0).x1, 4);
  EXPECT_EQ(step.frame_box(0).y0, kTop);
  EXPECT_EQ(step.frame_box(0).y1, kBottom);
}

}  // namespace test_enface_history

namespace test_enface_history {

// Undo and redo write the same voxels and report the same frames whether or not counts are
// kept: runs of every length (one voxel, a vector's width and its remainder, whole frames),
// voxels that still hold the recorded value and voxels painted since, every value 0..255.
TEST(EnfaceUndo, RevertAndReapplyWriteTheSameWithAndWithoutCounts) {
  std::mt19937 rng(7);
  const std::int64_t Fr = 5, Dp = 9, Wd = 37, per = Dp * Wd;
  for (int trial = 0; trial < 40; ++trial) {
    EnfaceUndo step;
    step.shape = {Fr, Dp, Wd};
    for (std::int32_t f = 0; f < Fr; ++f) {
      if (rng() % 4 == 0) continue;  // a frame without runs
      std::int32_t at = std::int32_t(rng() % 5);
      while (at < per) {
        const std::int32_t lengths[] = {1, 15, 16, 17, 31, 32, 33, 64, 100, std::int32_t(per)};
        const std::int32_t len = std::min<std::int32_t>(lengths[rng() % 10], std::int32_t(per) - at);
        step.runs.push_back({f, at, len});
        for (std::int32_t i = 0; i < len; ++i) {
          step.before.push_back(std::uint8_t(rng()));
          step.after.push_back(std::uint8_t(rng()));
        }
        at += len + std::int32_t(rng() % 40);
      }
      step.frames.push_back(f);
    }
    if (step.empty()) continue;
    // A map that holds the recorded `after` (for the revert) or `before` (for the reapply) at
    // about half of the recorded voxels and anything elsewhere.
    for (const bool redo : {false, true}) {
      Array map = Array::zeros(DType::u8, {Fr, Dp, Wd});
      std::uint8_t* v = map.data<std::uint8_t>();
      for (std::int64_t i = 0; i < map.size(); ++i) v[i] = std::uint8_t(rng());
      std::size_t k = 0;
      for (const EnfaceUndo::Run& r : step.runs)
        for (std::int32_t i = 0; i < r.length; ++i, ++k)
          if (rng() % 2) v[r.frame * per + r.start + i] = redo ? step.before[k] : step.after[k];
      Array counted = map.copy(), plain = map.copy();
      Histogram256 hist = label_histogram(counted);
      const std::vector<std::int64_t> withCounts = redo ? step.reapply(counted, &hist) : step.revert(counted, &hist);
      const std::vector<std::int64_t> without = redo ? step.reapply(plain) : step.revert(plain);
      ASSERT_TRUE(plain.equals(counted)) << trial << " " << redo;
      EXPECT_EQ(without, withCounts) << trial << " " << redo;
      EXPECT_EQ(hist, label_histogram(counted)) << trial << " " << redo;
    }
  }
}

}  // namespace test_enface_history
