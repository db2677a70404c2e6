// The background workers (results equal to the core computations, delivered queued, failures
// reported without a result) and the decisions about their results.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "common/thread_priority.h"
#include "qt_printers.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/core/writeback.h"
#include "zolvix_ext_voxmark/session/enface_workers.h"

using namespace voxmark;
using nd::Array;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_enface_workers {

namespace {

/// What reached the GUI thread from one worker.
template <class Result> struct Received {
  int results = 0, failures = 0;
  std::int64_t generation = -99;
  std::optional<Result> result;
  MapIdentity map;
  QString message;
  bool on_gui_thread = true;
};

/// Starts `w`, waits for its run to end, then delivers the queued signals to `context`.
template <class Worker, class Result> Received<Result> run_worker(Worker& w) {
  Received<Result> got;
  QObject context;
  QObject::connect(&w, &Worker::finishedWithResult, &context,
                   [&](std::int64_t g, Result r, MapIdentity m) {
                     ++got.results;
                     got.generation = g;
                     got.result = std::move(r);
                     got.map = std::move(m);
                     got.on_gui_thread &= QThread::currentThread() == qApp->thread();
                   });
  QObject::connect(&w, &Worker::failedWithError, &context, [&](std::int64_t g, QString msg) {
    ++got.failures;
    got.generation = g;
    got.message = std::move(msg);
    got.on_gui_thread &= QThread::currentThread() == qApp->thread();
  });
  w.start();
  EXPECT_TRUE(w.wait());
  EXPECT_FALSE(w.isRunning());
  EXPECT_EQ(got.results + got.failures, 0) << "delivered before the GUI thread ran its events";
  QCoreApplication::sendPostedEvents(&context);
  return got;
}

/// A small write-back case: 2 frames, 6 rows, 3 A-scans; slab rows 1..4 with a curved mask.
struct SyncFixture {
  Array map = Array::full<std::uint8_t>({2, 6, 3}, 2);
  Array last = Array::full<std::uint8_t>({2, 3}, 2);
  Array target = Array::from_vector<std::uint8_t>({2, 3}, {2, 0, 9, 2, 2, 4});
  std::shared_ptr<const core::SlabMask> mask = std::make_shared<core::SlabMask>(
      core::SlabMask::from_intervals(2, 3, 3, {0, 1, 0, 0, 0, 2}, {3, 3, 2, 3, 3, 3}));
  std::int64_t upper = 1, lower = 4;

  std::unique_ptr<EnfaceSyncWorker> worker(std::int64_t gen = 4, std::int64_t token = 11) {
    // As the controller does: copies of the en-faces, the slab mask shared.
    auto copy = [](const Array& a) { return a.valid() ? a.copy() : a; };
    return std::make_unique<EnfaceSyncWorker>(gen, token, QStringLiteral("Default"), copy(target), copy(last),
                                              upper, lower, mask);
  }
};

}  // namespace

TEST(EnfaceSyncWorker, StoresItsArgumentsUnderTheirNames) {
  SyncFixture fx;
  auto w = fx.worker(3, 8);
  EXPECT_EQ(w->generation, 3);
  EXPECT_EQ(w->sync_token, 8);
  EXPECT_EQ(w->label_name, "Default");
  EXPECT_TRUE(w->target_enface.equals(fx.target));
  EXPECT_TRUE(w->last_synced_enface.equals(fx.last));
  EXPECT_EQ(w->upper_min, 1);
  EXPECT_EQ(w->lower_max, 4);
  EXPECT_EQ(w->slab_mask, fx.mask);
  EXPECT_EQ(w->map_identity.name, "Default");
}

TEST(EnfaceSyncWorker, ThePlanWritesWhatTheDirectWriteBackWrites) {
  SyncFixture fx;
  auto w = fx.worker();
  w->map_identity = MapIdentity{QStringLiteral("Default"), 7, 2};
  const auto got = run_worker<EnfaceSyncWorker, EnfacePlanResult>(*w);
  ASSERT_EQ(got.results, 1);
  EXPECT_EQ(got.failures, 0);
  EXPECT_TRUE(got.on_gui_thread);
  EXPECT_EQ(got.generation, 4);
  EXPECT_EQ(got.map, (MapIdentity{QStringLiteral("Default"), 7, 2}));
  EXPECT_TRUE(w->errorMessage().isEmpty());
  EXPECT_EQ(got.result->sync_token, 11);
  EXPECT_EQ(got.result->label_name, "Default");
  EXPECT_TRUE(got.result->enface.equals(fx.target));
  // Applied to the map, the plan gives what the direct write-back gives.
  Array planned = fx.map.copy();
  core::apply_enface_plan(planned, got.result->plan);
  const Array direct = core::_sync_enface_diff_to_volume(fx.map, fx.target, fx.last, fx.upper, fx.lower, fx.mask.get());
  EXPECT_TRUE(planned.equals(direct));
  // Column (0, 1) went to 0 within its mask rows 2..3 only; (0, 2) to 9 in rows 1..2.
  std::vector<int> col01, col02;
  for (int z = 0; z < 6; ++z) {
    col01.push_back(int(planned.get_i64(z * 3 + 1)));
    col02.push_back(int(planned.get_i64(z * 3 + 2)));
  }
  EXPECT_EQ(col01, (std::vector<int>{2, 2, 0, 0, 2, 2}));
  EXPECT_EQ(col02, (std::vector<int>{2, 9, 9, 2, 2, 2}));
}

TEST(EnfaceSyncWorker, AFinishedResultCanBeTakenWithoutTheEventLoop) {
  SyncFixture fx;
  auto w = fx.worker();
  w->start();
  ASSERT_TRUE(w->wait());
  std::optional<EnfacePlanResult> r = w->takeResult();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->plan.changed_columns(), 3);
  EXPECT_FALSE(w->takeResult());  // taken once
}

TEST(EnfaceSyncWorker, PlansBelowTheGuiThreadsPriority) {
  // The planner competes with the GUI thread for few cores while the user goes on painting.
  const auto nice_of_this_thread = [] {
    errno = 0;
    const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return errno == 0 ? std::optional<int>(n) : std::nullopt;
  };
  const std::optional<int> gui = nice_of_this_thread();
  ASSERT_TRUE(gui);
  if (*gui >= common::kBackgroundNice) GTEST_SKIP() << "the test runs at nice " << *gui << " already";
  SyncFixture fx;
  auto w = fx.worker();
  std::optional<int> planner;
  QObject::connect(w.get(), &EnfaceSyncWorker::finishedWithResult, w.get(),
                   [&](std::int64_t, const EnfacePlanResult&, const MapIdentity&) { planner = nice_of_this_thread(); },
                   Qt::DirectConnection);
  w->start();
  ASSERT_TRUE(w->wait());
  ASSERT_TRUE(planner);
  EXPECT_EQ(*planner, common::kBackgroundNice);
  EXPECT_EQ(nice_of_this_thread(), gui);  // the GUI thread keeps its own
}

TEST(EnfaceSyncWorker, AFailingRunReportsTheErrorAndNoResult) {
  struct Case {
    const char* what;
    void (*spoil)(SyncFixture&);
  } cases[] = {
      {"no edited en-face", [](SyncFixture& f) { f.target = Array(); }},
      {"en-face of floats", [](SyncFixture& f) { f.target = Array::full<float>({2, 3}, 1.0f); }},
      {"negative slab row", [](SyncFixture& f) { f.upper = -1; }},
      {"mask of another slab", [](SyncFixture& f) { f.lower = 5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncFixture fx;
    c.spoil(fx);
    auto w = fx.worker(12);
    const auto got = run_worker<EnfaceSyncWorker, EnfacePlanResult>(*w);
    EXPECT_EQ(got.results, 0);
    ASSERT_EQ(got.failures, 1);
    EXPECT_EQ(got.generation, 12);
    EXPECT_FALSE(got.message.isEmpty());
    EXPECT_EQ(got.message, w->errorMessage());
    EXPECT_FALSE(w->takeResult());
    // The ended worker no longer counts as running, so the next request can start a new one.
    EXPECT_FALSE(w->isRunning());
  }
}

TEST(EnfaceSyncWorker, DestroyedWithItsParentWhileRunning) {
  // Inputs large enough that the work is usually still running when its parent goes. Either way
  // the process survives (a running QThread destroyed would abort it), the thread has ended,
  // and the receiver gets a result only if it was emitted before the worker was retired.
  const Array prev = Array::full<std::uint8_t>({48, 256, 256}, 3);
  std::atomic<int> emitted{0};
  int delivered = 0;
  QObject receiver;
  {
    QObject parent;
    auto* w = new EnfaceSyncWorker(1, 1, QStringLiteral("A"), prev.sub(0).copy(), Array(), 0, 256, nullptr, &parent);
    QObject::connect(w, &EnfaceSyncWorker::finishedWithResult, w, [&] { ++emitted; }, Qt::DirectConnection);
    QObject::connect(w, &EnfaceSyncWorker::finishedWithResult, &receiver, [&] { ++delivered; });
    w->start();
  }
  QCoreApplication::sendPostedEvents(&receiver);
  EXPECT_EQ(delivered, emitted.load());
}

TEST(LabelMapIdentities, SerialsTellApartMapsOfOneName) {
  LabelMapIdentities ids;
  const MapIdentity a = ids.assign(QStringLiteral("A"));
  const MapIdentity b = ids.assign(QStringLiteral("B"));
  EXPECT_NE(a.serial, b.serial);
  EXPECT_EQ(ids.identity(QStringLiteral("A")), a);
  const auto touched = ids.touch(QStringLiteral("A"));
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->version, 1u);
  EXPECT_TRUE(touched->sameMap(a));
  EXPECT_FALSE(ids.touch(QStringLiteral("C")));
  ids.remove(QStringLiteral("A"));
  EXPECT_FALSE(ids.identity(QStringLiteral("A")));
  const MapIdentity again = ids.assign(QStringLiteral("A"));
  EXPECT_FALSE(again.sameMap(a));
  ids.clear();
  EXPECT_FALSE(ids.contains(QStringLiteral("B")));
}

TEST(EnfaceSyncDecision, StaleSupersededGoneOrAccepted) {
  LabelMapIdentities ids;
  const MapIdentity a = ids.assign(QStringLiteral("A"));
  ids.assign(QStringLiteral("B"));
  LabelMapIdentities a_replaced = ids;  // A deleted and added again
  a_replaced.remove(QStringLiteral("A"));
  a_replaced.assign(QStringLiteral("A"));
  LabelMapIdentities a_deleted = ids;
  a_deleted.remove(QStringLiteral("A"));
  LabelMapIdentities a_edited = ids;  // a B-scan edit while the worker ran
  a_edited.touch(QStringLiteral("A"));

  using F = EnfaceResultFate;
  struct Case {
    const char* what;
    std::int64_t gen, token;
    EnfaceSyncState state;
    const LabelMapIdentities* maps;
    F fate;
    bool start_next;
  } cases[] = {
      {"current and idle", 5, 9, {5, 9}, &ids, F::Accept, false},
      {"old generation", 4, 9, {5, 9}, &ids, F::Stale, false},
      {"old token", 5, 8, {5, 9}, &ids, F::Stale, false},
      {"record without a token", 5, -1, {5, 9}, &ids, F::Stale, false},
      {"old token, edit queued", 5, 8, {5, 9, true}, &ids, F::Stale, true},
      {"old generation, rerun noted", 4, 9, {5, 9, false, true}, &ids, F::Stale, true},
      {"current, timer active", 5, 9, {5, 9, true}, &ids, F::Superseded, true},
      {"current, rerun noted", 5, 9, {5, 9, false, true}, &ids, F::Superseded, true},
      {"current, undo waiting", 5, 9, {5, 9, false, false, true}, &ids, F::Superseded, true},
      {"map deleted", 5, 9, {5, 9}, &a_deleted, F::MapGone, false},
      {"map replaced by one of the same name", 5, 9, {5, 9}, &a_replaced, F::MapGone, false},
      {"map deleted, edit queued", 5, 9, {5, 9, true}, &a_deleted, F::Superseded, true},
      // The plan names only the columns edited on the en-face: it goes into the map as it is now.
      {"map edited meanwhile", 5, 9, {5, 9}, &a_edited, F::Accept, false},
  };
  for (const Case& c : cases) {
    const EnfaceResultDecision d = decideEnfaceSyncResult(c.gen, c.token, c.state, a, *c.maps);
    EXPECT_EQ(d.fate, c.fate) << c.what;
    EXPECT_EQ(d.start_next, c.start_next) << c.what;
    EXPECT_EQ(d.accepted(), c.fate == F::Accept) << c.what;
  }
  // A default result record carries no token (-1).
  EXPECT_EQ(EnfacePlanResult{}.sync_token, -1);
}

TEST(SnapshotDecision, OnlyForTheSameMap) {
  const MapIdentity a{QStringLiteral("A"), 1, 0}, a_later{QStringLiteral("A"), 1, 3},
      b{QStringLiteral("B"), 2, 0};
  EXPECT_TRUE(snapshotBelongsTo(a, a_later));
  EXPECT_FALSE(snapshotBelongsTo(a, b));
  EXPECT_FALSE(snapshotBelongsTo(std::nullopt, a));
  EXPECT_FALSE(snapshotBelongsTo(a, std::nullopt));
}

TEST(BackgroundStatus, FieldTextAndMessages) {
  const QString busy = QStringLiteral("Background processing\u2026");
  struct Case {
    BackgroundWork work;
    QString current;
    QString field;
    std::optional<QString> message;
    int timeout;
  } cases[] = {
      {{}, QString(), QString(), std::nullopt, 0},
      {{}, busy, QString(), QStringLiteral("Ready"), 3000},
      {{}, QStringLiteral("Loaded volume"), QString(), std::nullopt, 0},
      {{false, false, true}, QString(), QStringLiteral("Measurements queued"), busy, 0},
      {{false, true, true}, busy, QStringLiteral("Syncing enface to volume | Measurements queued"), busy, 0},
      {{true, true, true}, QString(),
       QStringLiteral("Enface sync queued | Syncing enface to volume | Measurements queued"), busy, 0},
  };
  for (const Case& c : cases) {
    const BackgroundStatusUpdate u = backgroundSyncStatus(c.work, c.current);
    EXPECT_EQ(u.field_text, c.field);
    EXPECT_EQ(u.message, c.message) << c.field.toStdString();
    EXPECT_EQ(u.message_timeout_ms, c.timeout);
  }
}

}  // namespace test_enface_workers
