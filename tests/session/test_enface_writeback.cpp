// The en-face write-back controller without a window: plans applied in place into the map's own
// buffer, flush() without the event loop, and the undo that takes back only what is unchanged.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <cstring>
#include <functional>
#include <string>

#include "wait_for.h"
#include "zolvix_ext_voxmark/session/session.h"

using namespace voxmark::session;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_enface_writeback {

namespace {

constexpr std::int64_t F = 3, D = 6, W = 4;
const nd::Shape kShape{F, D, W};

/// A session with one empty map "Default" shown, whose en-face panel holds `panel`; the
/// write-back fills rows 1..3.
struct Bench {
  Session s;
  nd::Array panel = nd::Array::zeros(nd::DType::u8, {F, W});
  Bench() {
    LabelMapSet& maps = s.labelMaps();
    maps.replaceAll(std::nullopt, kShape, {});
    maps.setSyncedEnface("Default", nd::Array::zeros(nd::DType::u8, {F, W}));
    maps.setCurrent("Default");
    EnfaceWriteBack& wb = s.writeBack();
    wb.hooks.active = [] { return true; };
    wb.hooks.captureEnface = [this] { return panel; };
    wb.hooks.slab = [] { return EnfaceWriteBack::Slab{1, 4, nullptr, false}; };
  }
  nd::Array& map() { return *s.labelMaps().labels("Default"); }
  std::uint8_t at(std::int64_t f, std::int64_t z, std::int64_t x) { return map().data<std::uint8_t>()[(f * D + z) * W + x]; }
  /// Paints en-face pixel (f, x) and asks for its write-back.
  void edit(std::int64_t f, std::int64_t x, std::uint8_t v) {
    panel.data<std::uint8_t>()[f * W + x] = v;
    s.writeBack().schedule();
  }
};

}  // namespace

TEST(EnfaceWriteBack, FlushAppliesAFinishedPlanOnceWithoutRunningQueuedCalls) {
  Bench b;
  EnfaceWriteBack& wb = b.s.writeBack();
  const nd::Array held = b.map();  // held: its address is not reused
  const void* buffer = held.raw();
  b.edit(1, 2, 7);
  wb.process();  // the worker starts now
  const QPointer<voxmark::EnfaceSyncWorker> worker = wb.worker;
  ASSERT_NE(worker, nullptr);
  worker->wait();  // finished, its result queued
  int ranElsewhere = 0, ranHere = 0;
  QObject other;
  QMetaObject::invokeMethod(&other, [&] { ++ranElsewhere; }, Qt::QueuedConnection);
  QMetaObject::invokeMethod(&wb, [&] { ++ranHere; }, Qt::QueuedConnection);
  QSignalSpy applied(&wb, &EnfaceWriteBack::applied);

  wb.flush();
  EXPECT_EQ(ranElsewhere + ranHere, 0);
  ASSERT_EQ(applied.count(), 1);
  EXPECT_EQ(applied.at(0).at(0).toString(), "Default");
  EXPECT_FALSE(applied.at(0).at(1).toBool());
  EXPECT_EQ(applied.at(0).at(2).value<QList<int>>(), QList<int>{1});
  EXPECT_EQ(b.map().raw(), buffer);  // in place
  for (std::int64_t z = 0; z < D; ++z) EXPECT_EQ(b.at(1, z, 2), (z >= 1 && z < 4) ? 7 : 0) << z;
  EXPECT_TRUE(b.s.isDirty());
  EXPECT_NE(b.s.labelMaps().undo("Default"), nullptr);

  // The queued signal of the worker arrives (before the worker is deleted) and is not applied again.
  EXPECT_EVENTUALLY(worker.isNull() && ranElsewhere == 1 && ranHere == 1, 5000);
  EXPECT_EQ(applied.count(), 1);
}

TEST(EnfaceWriteBack, UndoTakesBackOnlyWhatTheWriteBackWroteAndThenFindsNothingLeft) {
  Bench b;
  EnfaceWriteBack& wb = b.s.writeBack();
  LabelMapSet& maps = b.s.labelMaps();
  b.edit(2, 1, 5);
  wb.flush();
  ASSERT_EQ(b.at(2, 2, 1), 5);
  // a B-scan stroke over part of the written column, and one elsewhere
  b.map().data<std::uint8_t>()[(2 * D + 2) * W + 1] = 9;
  b.map().data<std::uint8_t>()[(0 * D + 0) * W + 0] = 3;
  maps.framesEdited("Default", b.map(), std::vector<std::int64_t>{0, 2}, {1, 4, nullptr, false});

  QSignalSpy applied(&wb, &EnfaceWriteBack::applied);
  b.s.setDirty(false);
  wb.requestUndo();
  wb.flush();
  ASSERT_EQ(applied.count(), 1);
  EXPECT_TRUE(applied.at(0).at(1).toBool());
  EXPECT_EQ(applied.at(0).at(2).value<QList<int>>(), QList<int>{2});
  for (std::int64_t z = 0; z < D; ++z) EXPECT_EQ(b.at(2, z, 1), z == 2 ? 9 : 0) << z;
  EXPECT_EQ(b.at(0, 0, 0), 3);
  EXPECT_EQ(maps.at("Default").enface.data<std::uint8_t>()[2 * W + 1], 9);  // the en-face follows
  EXPECT_TRUE(b.s.isDirty());

  // Nothing left to undo: a second undo changes nothing and marks nothing (it is reported
  // without frames, so the views show the map again).
  b.s.setDirty(false);
  wb.requestUndo();
  wb.flush();
  ASSERT_EQ(applied.count(), 2);
  EXPECT_TRUE(applied.at(1).at(2).value<QList<int>>().isEmpty());
  EXPECT_EQ(b.at(2, 2, 1), 9);
  EXPECT_FALSE(b.s.isDirty());

  // An import forgets the undo of every map: an undo right after it keeps the maps as they are.
  b.panel = maps.at("Default").enface.copy();  // the panel shows the map after an undo
  b.edit(0, 3, 4);
  wb.flush();
  ASSERT_EQ(b.at(0, 1, 3), 4);
  maps.merge(nd::Dict{{"Imported", nd::Value(nd::Array::zeros(nd::DType::u8, kShape))}});
  wb.requestUndo();
  wb.flush();
  EXPECT_EQ(b.at(0, 1, 3), 4);
}

TEST(EnfaceWriteBack, APlanForADeletedOrReplacedMapIsDropped) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced under the same name" : "deleted");
    Bench b;
    EnfaceWriteBack& wb = b.s.writeBack();
    LabelMapSet& maps = b.s.labelMaps();
    b.edit(0, 0, 6);
    wb.process();
    ASSERT_NE(wb.worker, nullptr);
    wb.worker->wait();
    maps.remove("Default");
    if (replaced) {
      ASSERT_TRUE(maps.addEmpty("Default", kShape));
    }
    QSignalSpy applied(&wb, &EnfaceWriteBack::applied);
    wb.flush();
    EXPECT_EQ(applied.count(), 0);
    if (replaced) {
      for (std::int64_t i = 0; i < F * D * W; ++i) ASSERT_EQ(b.map().data<std::uint8_t>()[i], 0) << i;
      EXPECT_EQ(maps.undo("Default"), nullptr);
    }
  }
}

// What the queries report at each stage of a write-back, of an undo and of a redo; a plan that
// arrives while a stroke is painted stays in flight until it is applied.
TEST(EnfaceWriteBack, QueriesFollowAWriteBackAnUndoAndARedoThroughTheirStages) {
  Bench b;
  EnfaceWriteBack& wb = b.s.writeBack();
  bool painting = false;
  wb.hooks.painting = [&] { return painting; };
  struct Seen {
    bool timer, inFlight, undo, redo, pending;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [&] { return Seen{wb.timerActive(), wb.inFlight(), wb.undoWaiting(), wb.redoWaiting(), wb.pending()}; };
  struct Stage {
    const char* what;
    std::function<void()> step;
    Seen expected;
  } stages[] = {
      {"idle", [] {}, {false, false, false, false, false}},
      {"an edit waits for the debounce", [&] { b.edit(0, 1, 3); }, {true, false, false, false, true}},
      {"its worker started", [&] { wb.process(); }, {false, true, false, false, true}},
      {"its plan held during a stroke",
       [&] {
         painting = true;
         ASSERT_TRUE(eventually([&] { return wb.holding(); }));
       },
       {false, true, false, false, true}},
      {"the held plan applied after the stroke",
       [&] {
         painting = false;
         wb.applyHeld();
         EXPECT_EQ(b.at(0, 2, 1), 3);
       },
       {false, false, false, false, false}},
      {"an undo asked for", [&] { wb.requestUndo(); }, {true, false, true, false, true}},
      {"the undo run",
       [&] {
         wb.flush();
         EXPECT_EQ(b.at(0, 2, 1), 0);
       },
       {false, false, false, false, false}},
      {"a redo asked for", [&] { wb.requestRedo(); }, {true, false, false, true, true}},
      {"the redo run", [&] { wb.flush(); }, {false, false, false, false, false}},
  };
  for (const Stage& s : stages) {
    s.step();
    const Seen now = seen();
    EXPECT_TRUE(now == s.expected) << s.what << ": timer " << now.timer << ", in flight " << now.inFlight
                                   << ", undo " << now.undo << ", redo " << now.redo << ", pending " << now.pending;
  }
  EXPECT_EQ(b.at(0, 2, 1), 3);  // written, taken back, then written again
}

namespace {

/// A session whose en-face write-back is still being planned by its worker: once written, rows
/// [3, 1023) of every frame of map "Default" take 4.
struct WriteBackUnderway {
  static constexpr std::int64_t LF = 5, LD = 1024, LW = 64, top = 3, bottom = 1023;
  Session s;
  nd::Array panel = nd::Array::zeros(nd::DType::u8, {LF, LW});
  WriteBackUnderway() {
    LabelMapSet& maps = s.labelMaps();
    maps.replaceAll(std::nullopt, {LF, LD, LW}, {});
    maps.setSyncedEnface("Default", nd::Array::zeros(nd::DType::u8, {LF, LW}));
    maps.setCurrent("Default");
    std::fill_n(panel.data<std::uint8_t>(), LF * LW, std::uint8_t(4));
    EnfaceWriteBack& wb = s.writeBack();
    wb.hooks.active = [] { return true; };
    wb.hooks.captureEnface = [this] { return panel; };
    wb.hooks.slab = [] { return EnfaceWriteBack::Slab{top, bottom, nullptr, false}; };
    wb.schedule();
    wb.process();
  }
  nd::Array& map() { return *s.labelMaps().labels("Default"); }
  bool written(std::int64_t f) { return map().data<std::uint8_t>()[(f * LD + top) * LW] == 4; }
};

}  // namespace

// Adding maps forgets every map's en-face undo steps: a write-back still on its way lands
// before that, so an en-face undo of its map afterwards leaves the map as it was at the import.
TEST(EnfaceWriteBack, AnImportDuringAWriteBackForgetsItsUndo) {
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file);
    WriteBackUnderway u;
    u.s.images().volume = nd::Array::zeros(nd::DType::f32, {u.LF, u.LD, u.LW});
    ASSERT_TRUE(u.s.writeBack().inFlight());
    const nd::Array other = nd::Array::zeros(nd::DType::u8, {u.LF, u.LD, u.LW});
    if (file)
      u.s.addLabelMapFile("other.tif", LabelMapsRead{nd::Dict{{"other", nd::Value(other)}}, {}});
    else
      u.s.importLabelMap("other", nd::Value(other));
    ASSERT_EQ(u.s.labelMaps().names().size(), 2);
    u.s.setCurrentMap("Default");
    u.s.writeBack().requestUndo();
    u.s.writeBack().flush();
    for (std::int64_t f = 0; f < u.LF; ++f) EXPECT_TRUE(u.written(f)) << f;
  }
}

// The worker records what its plan changes; this thread only writes the changed voxels from that
// record, and the undo and redo of the write-back are exact.
TEST(EnfaceWriteBack, TheWorkerRecordsTheWriteBackAndThisThreadWritesOnlyTheVoxelsThatChange) {
  Bench b;
  EnfaceWriteBack& wb = b.s.writeBack();
  // Row 2 of column (1, 2) already holds the label: of the three planned voxels two change.
  b.map().data<std::uint8_t>()[(1 * D + 2) * W + 2] = 7;
  const nd::Array before = b.map().copy();
  b.edit(1, 2, 7);
  wb.process();
  ASSERT_NE(wb.worker, nullptr);
  wb.flush();
  EXPECT_EQ(wb.stats.recordsTaken, 1);
  EXPECT_EQ(wb.stats.recordsMadeHere, 0);
  EXPECT_EQ(wb.stats.voxelsVisitedHere, 0);
  EXPECT_EQ(wb.stats.voxelsWrittenHere, 2);
  for (std::int64_t z = 0; z < D; ++z) EXPECT_EQ(b.at(1, z, 2), (z >= 1 && z < 4) ? 7 : 0) << z;
  const nd::Array after = b.map().copy();
  const voxmark::core::EnfaceUndo* step = b.s.labelMaps().undo("Default");
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->before, (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(step->frames, std::vector<std::int64_t>{1});
  // The counts follow the write-back.
  EXPECT_EQ(b.s.measurements().volumeHistogram("Default").value()[7], 3);

  wb.requestUndo();
  wb.flush();
  EXPECT_EQ(std::memcmp(b.map().raw(), before.raw(), before.nbytes()), 0);
  wb.requestRedo();
  wb.flush();
  EXPECT_EQ(std::memcmp(b.map().raw(), after.raw(), after.nbytes()), 0);
}

// A record made on a map that has changed since (a B-scan stroke ended, or one is being painted)
// is not used: the plan is applied and recorded here, on the map as it is now.
TEST(EnfaceWriteBack, APlanForAMapEditedSinceTheWorkerReadItIsRecordedHere) {
  for (const bool painting : {false, true}) {
    SCOPED_TRACE(painting ? "a stroke being painted" : "a stroke ended");
    Bench b;
    EnfaceWriteBack& wb = b.s.writeBack();
    LabelMapSet& maps = b.s.labelMaps();
    b.edit(1, 2, 7);
    wb.process();
    ASSERT_NE(wb.worker, nullptr);
    wb.worker->wait();  // it has read the map
    // A B-scan stroke over the column: row 1 takes 5, row 3 takes 7 already.
    b.map().data<std::uint8_t>()[(1 * D + 1) * W + 2] = 5;
    b.map().data<std::uint8_t>()[(1 * D + 3) * W + 2] = 7;
    if (painting)
      wb.hooks.strokeActive = [] { return true; };
    else
      maps.framesEdited("Default", b.map(), std::vector<std::int64_t>{1}, {1, 4, nullptr, false});
    const nd::Array before = b.map().copy();
    wb.flush();
    EXPECT_EQ(wb.stats.recordsTaken, 0);
    EXPECT_EQ(wb.stats.recordsMadeHere, 1);
    EXPECT_EQ(wb.stats.voxelsVisitedHere, 2 * 3);
    EXPECT_EQ(wb.stats.voxelsWrittenHere, 2);
    for (std::int64_t z = 0; z < D; ++z) EXPECT_EQ(b.at(1, z, 2), (z >= 1 && z < 4) ? 7 : 0) << z;
    const voxmark::core::EnfaceUndo* step = maps.undo("Default");
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->before, (std::vector<std::uint8_t>{5, 0}));
    wb.hooks.strokeActive = nullptr;
    wb.requestUndo();
    wb.flush();
    EXPECT_EQ(std::memcmp(b.map().raw(), before.raw(), before.nbytes()), 0);
  }
}

}  // namespace test_enface_writeback

namespace test_enface_writeback {

// A B-scan stroke paints into the map's buffer without advancing its version, and a stroke that
// is cancelled (Escape, the canvas given another buffer) puts the old bytes back and reports
// nothing. The worker may have read the stroke's bytes: whether the stroke was already being
// painted when the worker started or began while it ran, its record is not used once a stroke
// was painted meanwhile, even with the map back as it was and no stroke painting any more.
TEST(EnfaceWriteBack, ARecordReadWhileAStrokeWasPaintedIsNotUsedAfterTheStrokeIsCancelled) {
  for (const bool beforeStart : {true, false}) {
    SCOPED_TRACE(beforeStart ? "stroke painting when the worker starts" : "stroke begun while the worker runs");
    Bench b;
    EnfaceWriteBack& wb = b.s.writeBack();
    bool painting = false;
    std::uint64_t begun = 0;
    wb.hooks.strokeActive = [&] { return painting; };
    wb.hooks.strokesBegun = [&] { return begun; };
    std::uint8_t* const row2 = b.map().data<std::uint8_t>() + (1 * D + 2) * W + 2;
    const auto stroke = [&] {
      ++begun;
      painting = true;
      *row2 = 7;  // the stroke's label, in the column the en-face edit writes
    };
    b.edit(1, 2, 7);
    if (beforeStart) stroke();
    wb.process();
    ASSERT_NE(wb.worker, nullptr);
    wb.worker->wait();
    // Begun while the worker ran: whether the worker read the stroke's bytes cannot be told
    // afterwards (here it did not, but it is not asked).
    if (!beforeStart) stroke();
    // Escape: the stroke's bytes go back, nothing is reported.
    *row2 = 0;
    painting = false;
    wb.flush();
    for (std::int64_t z = 0; z < D; ++z) EXPECT_EQ(b.at(1, z, 2), (z >= 1 && z < 4) ? 7 : 0) << z;
    EXPECT_EQ(wb.stats.recordsTaken, 0);
    EXPECT_EQ(wb.stats.recordsMadeHere, 1);
    const voxmark::core::EnfaceUndo* step = b.s.labelMaps().undo("Default");
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->before, (std::vector<std::uint8_t>{0, 0, 0}));
  }
}

}  // namespace test_enface_writeback

namespace test_enface_writeback {

// A write-back landing on a map a B-scan stroke changed since the worker read it (the stroke
// ended, or it is still being painted and ends after): once the stroke is reported, the counts
// equal a full count of the map and its label en-face, whether the stroke's value was in the
// frame already or not.
TEST(EnfaceWriteBack, TheCountsOfAPlanRecordedHereEqualAFullCount) {
  for (const bool painting : {false, true})
    for (const std::uint8_t strokeValue : {std::uint8_t(5), std::uint8_t(9)}) {
      SCOPED_TRACE(std::string(painting ? "a stroke being painted" : "a stroke ended") + ", value " +
                   std::to_string(strokeValue));
      Bench b;
      EnfaceWriteBack& wb = b.s.writeBack();
      const voxmark::session::EnfaceSlab slab{1, 4, nullptr, false};
      // Frame 1 holds some 5s already.
      b.map().data<std::uint8_t>()[(1 * D + 5) * W + 0] = 5;
      b.map().data<std::uint8_t>()[(1 * D + 5) * W + 1] = 5;
      b.s.framesEdited("Default", b.map(), std::vector<std::int64_t>{1}, slab, nullptr);
      b.edit(1, 2, 7);
      wb.process();
      ASSERT_NE(wb.worker, nullptr);
      wb.worker->wait();  // it has read the map
      b.map().data<std::uint8_t>()[(1 * D + 1) * W + 2] = strokeValue;
      b.map().data<std::uint8_t>()[(1 * D + 3) * W + 2] = 7;
      if (painting)
        wb.hooks.strokeActive = [] { return true; };
      else
        b.s.framesEdited("Default", b.map(), std::vector<std::int64_t>{1}, slab, nullptr);
      wb.flush();
      // Painted over: the worker's record is not used. Ended: the session plans again.
      if (painting) EXPECT_EQ(wb.stats.recordsMadeHere, 1);
      if (painting) {
        wb.hooks.strokeActive = nullptr;
        b.s.framesEdited("Default", b.map(), std::vector<std::int64_t>{1}, slab, nullptr);
      }
      const nd::Array enface = b.s.labelMaps().enfaces->at("Default").as_array();
      EXPECT_EQ(b.s.measurements().volumeHistogram("Default").value(), voxmark::core::label_histogram(b.map()));
      EXPECT_EQ(b.s.measurements().result("Default"), voxmark::core::_compute_label_measurements(b.map(), enface));
    }
}

}  // namespace test_enface_writeback

namespace test_enface_writeback {

// An en-face write-back that lands while a B-scan stroke is painted carries that stroke's
// number, also when its worker started (and read the map) before the stroke began: it is applied
// on the map as it is, the stroke's voxels included, so a drop of the stroke must restate it.
// Column 2 of frame 1 is written with 7 over the stroke's 5 in row 1; the stroke is then dropped
// (its voxel was written over, 0 without it). The undo must leave the column as it was, not
// bring the dropped stroke's 5 back.
TEST(EnfaceWriteBack, AWriteBackLandingDuringAStrokeCarriesItsNumberWheneverItsWorkerStarted) {
  for (const bool startedBefore : {true, false}) {
    SCOPED_TRACE(startedBefore ? "worker started before the stroke" : "worker started during the stroke");
    Bench b;
    EnfaceWriteBack& wb = b.s.writeBack();
    LabelMapSet& maps = b.s.labelMaps();
    bool painting = false;
    std::uint64_t begun = 3;  // strokes painted earlier
    wb.hooks.strokeActive = [&] { return painting; };
    wb.hooks.strokesBegun = [&] { return begun; };
    const nd::Array untouched = b.map().copy();
    b.edit(1, 2, 7);
    const auto start = [&] {
      wb.process();
      ASSERT_NE(wb.worker, nullptr);
      wb.worker->wait();  // it has read the map
    };
    if (startedBefore) start();
    const std::uint64_t stroke = ++begun;
    painting = true;
    b.map().data<std::uint8_t>()[(1 * D + 1) * W + 2] = 5;  // the stroke's value
    if (!startedBefore) start();
    wb.flush();
    for (std::int64_t z = 0; z < D; ++z) EXPECT_EQ(b.at(1, z, 2), (z >= 1 && z < 4) ? 7 : 0) << z;
    const voxmark::core::EnfaceUndo* step = maps.undo("Default");
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->before, (std::vector<std::uint8_t>{5, 0, 0}));
    EXPECT_EQ(step->strokesBegun, stroke);
    // Dropped, as the window reports it: the voxel found holding 5 holds 0 without the stroke.
    EXPECT_EQ(maps.undos.at("Default").restateBefore(1, {1 * W + 2}, {5}, {0}, stroke), 1);
    painting = false;
    wb.requestUndo();
    wb.flush();
    EXPECT_TRUE(b.map().equals(untouched)) << "row 1 of column 2: " << int(b.at(1, 1, 2));
  }
}

}  // namespace test_enface_writeback

namespace test_enface_writeback {

// The snapshot and the last synchronised en-face are written into their own buffers from edit to
// edit (a fresh buffer pays a page fault for each of its pages), but never while anything else
// holds them: a write-back worker reads both while it plans, and the map's en-face, which is
// updated in place, is never one of them.
TEST(EnfaceWriteBack, TheSnapshotAndTheSyncedEnfaceKeepTheirBuffersOnlyWhileNothingElseHoldsThem) {
  Bench b;
  EnfaceWriteBack& wb = b.s.writeBack();
  LabelMapSet& maps = b.s.labelMaps();
  auto synced = [&]() -> const nd::Array& { return maps.syncedEnfaces.at("Default").as_array(); };
  auto enface = [&]() -> const nd::Array& { return maps.enfaces->at("Default").as_array(); };
  b.edit(1, 2, 7);
  wb.flush();
  const void* snapshotBuffer = wb.snapshot.raw();
  const void* syncedBuffer = synced().raw();
  EXPECT_FALSE(enface().shares_buffer(wb.snapshot));
  EXPECT_FALSE(enface().shares_buffer(synced()));

  // Nothing else holds them: the next edit goes into the same buffers.
  b.edit(1, 3, 7);
  EXPECT_EQ(wb.snapshot.raw(), snapshotBuffer);
  wb.flush();
  EXPECT_EQ(synced().raw(), syncedBuffer);
  EXPECT_TRUE(synced().equals(b.panel));
  EXPECT_FALSE(enface().shares_buffer(wb.snapshot));
  EXPECT_FALSE(enface().shares_buffer(synced()));
  for (std::int64_t z = 0; z < D; ++z) EXPECT_EQ(b.at(1, z, 3), (z >= 1 && z < 4) ? 7 : 0) << z;

  // Held elsewhere (as a worker holds them): what the holders see does not change.
  const nd::Array heldSnapshot = wb.snapshot, heldSynced = synced();
  const nd::Array snapshotBefore = heldSnapshot.copy(), syncedBefore = heldSynced.copy();
  b.edit(0, 1, 5);
  EXPECT_NE(wb.snapshot.raw(), snapshotBuffer);
  EXPECT_TRUE(heldSnapshot.equals(snapshotBefore));
  wb.flush();
  EXPECT_NE(synced().raw(), syncedBuffer);
  EXPECT_TRUE(heldSynced.equals(syncedBefore));
  EXPECT_TRUE(synced().equals(b.panel));
  for (std::int64_t z = 0; z < D; ++z) EXPECT_EQ(b.at(0, z, 1), (z >= 1 && z < 4) ? 5 : 0) << z;

  // A B-scan stroke merged into a waiting edit's snapshot: the same rule.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "snapshot held elsewhere" : "snapshot held by nobody else");
    b.edit(2, 0, 3);  // waits
    const nd::Array holder = held ? wb.snapshot : nd::Array();
    const nd::Array holderBefore = held ? holder.copy() : nd::Array();
    const void* before = wb.snapshot.raw();
    nd::Array strokeEnface = synced().copy();
    strokeEnface.data<std::uint8_t>()[0 * W + 0] = 9;  // the stroke's frame 0
    const nd::Array merged = wb.mergeStroke("Default", maps.identity("Default"), strokeEnface, {0});
    EXPECT_EQ(merged.data<std::uint8_t>()[0 * W + 0], 9);
    EXPECT_EQ(merged.data<std::uint8_t>()[2 * W + 0], 3);
    EXPECT_TRUE(wb.snapshot.equals(merged));
    EXPECT_FALSE(wb.snapshot.shares_buffer(merged));
    EXPECT_EQ(wb.snapshot.raw() == before, !held);
    if (held) EXPECT_TRUE(holder.equals(holderBefore));
    b.panel = merged.copy();  // the panel shows both
    wb.flush();
  }
}

}  // namespace test_enface_writeback
