#include "zolvix_ext_voxmark/session/enface_workers.h"

#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "common/guard.h"
#include "common/thread_priority.h"
#include "common/logging.h"

VOXMARK_LOGGER(lcWorkers, "zolvix_ext_voxmark.enface_workers")

namespace voxmark {

// ---- LabelMapIdentities ------------------------------------------------------------------------

MapIdentity LabelMapIdentities::assign(const QString& name) {
  Entry e{next_serial_++, 0};
  entries_[name] = e;
  return {name, e.serial, e.version};
}

std::optional<MapIdentity> LabelMapIdentities::touch(const QString& name) {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  ++it->second.version;
  return MapIdentity{name, it->second.serial, it->second.version};
}

void LabelMapIdentities::remove(const QString& name) { entries_.erase(name); }

void LabelMapIdentities::clear() { entries_.clear(); }

std::optional<MapIdentity> LabelMapIdentities::identity(const QString& name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return MapIdentity{name, it->second.serial, it->second.version};
}

// ---- workers -----------------------------------------------------------------------------------

void registerWorkerMetaTypes() {
  static const bool once = [] {
    qRegisterMetaType<voxmark::EnfacePlanResult>("voxmark::EnfacePlanResult");
    qRegisterMetaType<voxmark::core::MeasurementResult>("voxmark::core::MeasurementResult");
    qRegisterMetaType<voxmark::MapIdentity>("voxmark::MapIdentity");
    qRegisterMetaType<std::int64_t>("std::int64_t");
    return true;
  }();
  (void)once;
}

namespace {

/// Runs `body`; an exception is logged, its text stored in `message`, and false returned.
template <class F> bool run_capturing(const char* what, QString& message, F&& body) noexcept {
  message.clear();
  bool ok = false;
  const bool no_escape = common::guarded(lcWorkers(), what, [&] {
    try {
      body();
      ok = true;
    } catch (const std::exception& e) {
      message = QString::fromUtf8(e.what());
      throw;  // logged by the guard
    } catch (...) {
      message = QStringLiteral("unknown error");
      throw;
    }
  });
  return ok && no_escape;
}

/// A map the plan can be recorded on (else the thread that applies it reports the mismatch).
bool fits_plan(const nd::Array& map, const core::EnfaceWritePlan& plan) {
  return map.valid() && map.dtype() == nd::DType::u8 && map.ndim() == 3 && map.dim(0) == plan.frames &&
         map.dim(2) == plan.width && (plan.lower_max <= plan.upper_min || plan.lower_max <= map.dim(1)) &&
         map.dim(1) * map.dim(2) <= std::numeric_limits<std::int32_t>::max();
}

/// Ends a worker's life safely: no result after this point, and no running thread destroyed.
void retire(QThread& worker) noexcept {
  QObject::disconnect(&worker, nullptr, nullptr, nullptr);
  if (worker.isRunning()) worker.wait();
}

}  // namespace

EnfaceSyncWorker::EnfaceSyncWorker(std::int64_t generation_arg, std::int64_t sync_token_arg, QString label_name_arg,
                                   nd::Array target_enface_arg, nd::Array last_synced_enface_arg,
                                   std::int64_t upper_min_arg, std::int64_t lower_max_arg,
                                   std::shared_ptr<const core::SlabMask> slab_mask_arg, QObject* parent)
    : QThread(parent),
      generation(generation_arg),
      sync_token(sync_token_arg),
      label_name(std::move(label_name_arg)),
      target_enface(std::move(target_enface_arg)),
      last_synced_enface(std::move(last_synced_enface_arg)),
      upper_min(upper_min_arg),
      lower_max(lower_max_arg),
      slab_mask(std::move(slab_mask_arg)) {
  registerWorkerMetaTypes();
  map_identity.name = this->label_name;
}

EnfaceSyncWorker::~EnfaceSyncWorker() { retire(*this); }

void EnfaceSyncWorker::run() {
  // The plan takes 0.1 s and more at 1000 frames; the GUI thread, which goes on taking the
  // user's strokes meanwhile, goes first.
  common::yield_to_the_gui();
  std::optional<EnfacePlanResult> result;
  const bool ok = run_capturing("EnfaceSyncWorker.run", error_message_, [&] {
    EnfacePlanResult r;
    r.sync_token = sync_token;
    r.label_name = label_name;
    r.strokesBegun = strokes_begun;
    // The target is shared with the caller, which keeps it for a rerun: the result, which
    // becomes the map's en-face and is updated in place from then on, is a copy of its own.
    r.enface = std::exchange(target_enface, nd::Array()).copy();
    const nd::Array last = std::move(last_synced_enface);
    if (!r.enface.valid()) throw nd::ArrayError("en-face write-back: no edited label en-face");
    r.plan = core::plan_enface_writeback(r.enface, last, upper_min, lower_max, slab_mask.get());
    core::EnfaceUndo room = core::reserve_enface_undo(r.plan);
    const nd::Array pages = std::move(map_pages);
    // The pages first, so that the reads below do not map them read-only and leave their
    // writing fault to the thread that applies the plan.
    core::prefault_enface_plan(pages, r.plan);
    if (record_plan && fits_plan(pages, r.plan)) {
      // The record is made here, not by the thread that applies the plan: that thread then only
      // writes the voxels that change.
      r.record = std::make_shared<core::EnfaceUndo>(core::record_enface_plan(pages, r.plan, nullptr, std::move(room)));
      r.recordedBuffer = pages.raw();
    } else {
      r.undoRoom = std::make_shared<core::EnfaceUndo>(std::move(room));
    }
    result = std::move(r);
  });
  common::guarded(lcWorkers(), "EnfaceSyncWorker report", [&] {
    if (ok) {
      {
        const QMutexLocker lock(&result_mutex_);
        result_ = *result;
      }
      Q_EMIT finishedWithResult(generation, std::move(*result), map_identity);
    } else
      Q_EMIT failedWithError(generation, error_message_);
  });
}

std::optional<EnfacePlanResult> EnfaceSyncWorker::takeResult() {
  const QMutexLocker lock(&result_mutex_);
  std::optional<EnfacePlanResult> out = std::move(result_);
  result_.reset();
  return out;
}

// ---- decisions -----------------------------------------------------------------------------------

EnfaceResultDecision decideEnfaceSyncResult(std::int64_t result_generation, std::int64_t result_token,
                                            const EnfaceSyncState& state, const MapIdentity& computed_for,
                                            const LabelMapIdentities& maps) {
  // Tested in this order: a timer still counting, a noted rerun, a waiting undo.
  const bool pending = state.timer_active || state.reschedule || state.restore;
  EnfaceResultDecision d;
  d.start_next = pending;
  if (result_generation != state.generation || result_token != state.sync_token) {
    d.fate = EnfaceResultFate::Stale;
    return d;
  }
  if (pending) {
    d.fate = EnfaceResultFate::Superseded;
    return d;
  }
  const std::optional<MapIdentity> now = maps.identity(computed_for.name);
  if (!now || !now->sameMap(computed_for)) {
    d.fate = EnfaceResultFate::MapGone;
    return d;
  }
  d.fate = EnfaceResultFate::Accept;
  return d;
}

bool snapshotBelongsTo(const std::optional<MapIdentity>& taken_for,
                       const std::optional<MapIdentity>& current) {
  return taken_for && current && taken_for->sameMap(*current);
}

QStringList backgroundWorkTexts(const BackgroundWork& work) {
  QStringList texts;
  if (work.enface_timer_active) texts << QStringLiteral("Enface sync queued");
  if (work.enface_worker_running) texts << QStringLiteral("Syncing enface to volume");
  if (work.measurement_timer_active) texts << QStringLiteral("Measurements queued");
  return texts;
}

BackgroundStatusUpdate backgroundSyncStatus(const BackgroundWork& work,
                                            const QString& current_message) {
  static const QString busy = QStringLiteral("Background processing\u2026");
  BackgroundStatusUpdate u;
  const QStringList texts = backgroundWorkTexts(work);
  if (!texts.isEmpty()) {
    u.field_text = texts.join(QStringLiteral(" | "));
    u.message = busy;
    u.message_timeout_ms = 0;
    return u;
  }
  if (current_message == busy) {
    u.message = QStringLiteral("Ready");
    u.message_timeout_ms = 3000;
  }
  return u;
}

}  // namespace voxmark
