#include "zolvix_ext_voxmark/session/enface_writeback.h"

#include <QScopedValueRollback>

#include <utility>

#include "common/guard.h"
#include "common/logging.h"
#include "zolvix_ext_voxmark/core/enface.h"

VOXMARK_LOGGER(lcWriteBack, "zolvix_ext_voxmark.enface_writeback")

namespace voxmark::session {

EnfaceWriteBack::EnfaceWriteBack(LabelMapSet& maps, QObject* parent) : QObject(parent), _maps(maps) {
  registerWorkerMetaTypes();
  timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this,
          [this] { common::guarded(lcWriteBack(), "Voxmark: en-face write-back", [this] { process(); }); });
}

EnfaceWriteBack::~EnfaceWriteBack() {
  timer->stop();
  if (EnfaceSyncWorker* w = worker.data()) {
    w->disconnect(this);
    w->wait();
  }
}

bool EnfaceWriteBack::captureSnapshot() {
  const nd::Array native = hooks.captureEnface ? hooks.captureEnface() : nd::Array();
  if (!native.valid()) return false;
  // Into the snapshot's own buffer when no worker holds it: its pages are in memory already.
  snapshot.assign_copy(native);
  // The snapshot shows the map that is current now and may be written into that map only.
  snapshotMap = _maps.identity(_maps.current());
  return true;
}

void EnfaceWriteBack::schedule(bool immediate) {
  if (hooks.active && !hooks.active()) return;
  ++token;
  if (!restore && !redo) captureSnapshot();
  timer->start(immediate ? 0 : 50);
  Q_EMIT busyChanged();
}

void EnfaceWriteBack::requestUndo() {
  // An edit still waiting or being computed is written first: the undo then takes back the
  // last edit the user made, not the one before it, and that edit is not lost.
  flush();
  restore = true;
  schedule(true);
}

void EnfaceWriteBack::requestRedo() {
  // As an undo: an edit still waiting is written first, and that new edit drops the steps
  // there were to redo.
  flush();
  redo = true;
  schedule(true);
}

void EnfaceWriteBack::process() {
  if (hooks.active && !hooks.active()) return;
  if (workerRunning()) {
    reschedule = true;
    Q_EMIT busyChanged();
    return;
  }
  // An undo or redo request runs what waits first (flush()), so at most one of them waits.
  const bool undo = restore, again = redo;
  restore = false;
  redo = false;
  const QString name = _maps.current();
  if (name.isEmpty()) return;
  nd::Array* map = _maps.labels(name);
  if (!map) {
    qCWarning(lcWriteBack, "Voxmark: en-face write-back skipped: label map '%s' has no entry", qPrintable(name));
    timer->stop();
    Q_EMIT busyChanged();
    return;
  }
  if (undo || again) {
    timer->stop();
    // An undo writes a step's voxels back only where they still hold what it wrote, a redo
    // only where they hold what it found: under a B-scan stroke being painted they hold the
    // stroke's value, which must not decide that (the stroke may yet be dropped). It runs once
    // the stroke has ended, on this map only.
    if (hooks.painting && hooks.painting()) {
      _heldUndo = HeldUndo{again, _maps.identity(name).value_or(MapIdentity{name})};
      Q_EMIT busyChanged();
      return;
    }
    undoLast(name, again);
    Q_EMIT busyChanged();
    return;
  }
  const std::optional<MapIdentity> identity = _maps.identity(name);
  if (!snapshot.valid() && !captureSnapshot()) return;
  if (!snapshotBelongsTo(snapshotMap, identity)) {
    // The edit was made on another map (or one since replaced): it must not reach this one.
    snapshot = nd::Array();
    snapshotMap.reset();
    Q_EMIT busyChanged();
    return;
  }
  // The worker shares the snapshot and the last synchronised en-face: both are only ever
  // replaced, or written through nd::Array::assign_copy, which leaves a buffer someone else
  // holds alone. The worker makes its own copy of the snapshot, on its own thread.
  nd::Array last;
  if (const nd::Value* v = _maps.syncedEnfaces.find(name.toStdString()); v && v->is_array()) last = v->as_array();
  const std::int64_t started = ++generation;
  timer->stop();
  const Slab slab = hooks.slab ? hooks.slab() : Slab{};
  const std::int64_t top = slab.top.value_or(0);
  const std::int64_t bottom = slab.bottom.value_or(map->ndim() == 3 ? map->dim(1) : 0);
  auto* w = new EnfaceSyncWorker(started, token, name, snapshot, std::move(last), top, bottom, slab.mask, this);
  w->map_identity = identity.value_or(MapIdentity{name});
  // The buffer, shared: the worker makes the pages the plan writes resident and records what
  // the plan changes in them.
  w->map_pages = *map;
  // A stroke being painted may be cancelled before the result arrives, its bytes put back
  // without a new version: the worker is not to record what it may read of the stroke.
  w->record_plan = !(hooks.strokeActive && hooks.strokeActive());
  w->strokes_begun = hooks.strokesBegun ? hooks.strokesBegun() : 0;
  worker = w;
  // Only the worker still current may deliver: one whose result flush() already took (or that
  // a later worker replaced) is ignored when its queued signal arrives.
  connect(w, &EnfaceSyncWorker::finishedWithResult, this,
          common::guard_slot(lcWriteBack(), "Voxmark: en-face write-back result",
                             [this, w](std::int64_t g, const EnfacePlanResult&, const MapIdentity& m) {
                               if (worker.data() != w) return;
                               std::optional<EnfacePlanResult> r = w->takeResult();
                               if (!r) return;
                               if (hooks.painting && hooks.painting()) {
                                 worker = nullptr;
                                 _held = Held{g, std::move(*r), m};
                                 Q_EMIT busyChanged();
                                 return;
                               }
                               finish(g, std::move(*r), m);
                             }));
  connect(w, &EnfaceSyncWorker::failedWithError, this,
          common::guard_slot(lcWriteBack(), "Voxmark: en-face write-back failure", [this, w](std::int64_t, QString message) {
            qCWarning(lcWriteBack, "Voxmark: en-face write-back failed: %s", qPrintable(message));
            if (worker.data() != w) return;
            worker = nullptr;
            // An edit that came in while it ran is not lost with it.
            if (reschedule) {
              reschedule = false;
              process();
            }
            Q_EMIT busyChanged();
          }));
  connect(w, &QThread::finished, w, &QObject::deleteLater);
  w->start();
  Q_EMIT busyChanged();
}

namespace {

QList<int> frame_list(const std::vector<std::int64_t>& frames) {
  QList<int> out;
  out.reserve(qsizetype(frames.size()));
  for (std::int64_t f : frames) out << int(f);
  return out;
}

}  // namespace

void EnfaceWriteBack::undoLast(const QString& name, bool again) {
  nd::Array* map = _maps.labels(name);
  if (!map) return;
  std::vector<std::int64_t> frames;
  if (const auto it = _maps.undos.find(name); it != _maps.undos.end())
    frames = again ? it->second.redo(*map) : it->second.undo(*map);
  const core::EnfaceUndo* step = nullptr;
  if (const auto it = _maps.undos.find(name); it != _maps.undos.end())
    step = again ? it->second.nextUndo() : it->second.nextRedo();
  if (frames.empty()) {
    // Nothing to undo or redo, or every voxel of the step was painted over since: the map
    // stays as it is, and the en-face panel is shown the map again (it may hold an edit not
    // yet written back).
    Q_EMIT applied(name, true, {});
    return;
  }
  _maps.identities.touch(name);
  // The en-face rows of those frames follow the map, and count as written back.
  if (!_maps.enfaces) _maps.enfaces = nd::Dict{};
  nd::Value& entry = (*_maps.enfaces)[name.toStdString()];
  const Slab slab = hooks.slab ? hooks.slab() : Slab{};
  const std::int64_t top = slab.top.value_or(0), bottom = slab.bottom.value_or(map->dim(1));
  if (entry.is_array() && entry.as_array().valid())
    core::update_enface_max_projection_frames(entry.as_array(), *map, frames, top, bottom, slab.mask.get(),
                                              slab.useMask);
  else
    entry = nd::Value(LabelMapSet::projectEnface(*map, top, bottom, slab.mask.get(), slab.useMask));
  _maps.setSyncedEnface(name, entry.as_array());
  Q_EMIT _maps.edited();
  reportApplied(name, true, frame_list(frames), step);
}

void EnfaceWriteBack::reportApplied(const QString& name, bool undo, const QList<int>& frames,
                                    const core::EnfaceUndo* step) {
  const QScopedValueRollback keep(_written, frames.isEmpty() ? nullptr : step);
  Q_EMIT applied(name, undo, frames);
}

void EnfaceWriteBack::finish(std::int64_t resultGeneration, EnfacePlanResult result, MapIdentity map) {
  // Only the worker that made this result is done; a held result may finish while a newer
  // worker runs, which must still deliver.
  if (worker && worker->generation == resultGeneration) worker = nullptr;
  const QString name = result.label_name;
  // Brings the identity of that name up to date (deleted maps lose it).
  _maps.identity(name);
  EnfaceSyncState state;
  state.generation = generation;
  state.sync_token = token;
  state.timer_active = timerActive();
  state.reschedule = reschedule;
  state.restore = restore || redo;
  const EnfaceResultDecision decision = decideEnfaceSyncResult(resultGeneration, result.sync_token, state, map, _maps.identities);
  nd::Array* target = decision.accepted() ? _maps.labels(name) : nullptr;
  if (target) {
    // Into the map's own buffer; a plan that does not fit the map is refused before anything
    // is written.
    std::optional<core::EnfaceUndo> undo;
    // The worker recorded what the plan changes on the map as it read it. While that is still
    // the map as it is (the same buffer, no edit since: the version the worker was started
    // with, and no stroke painting), the record is the plan's: this thread writes the changed
    // voxels alone. Otherwise the plan is applied and recorded here, on the map as it is now.
    const std::optional<MapIdentity> now = _maps.identities.identity(name);
    // A stroke begun since (even one cancelled, which advances no version) may have been read.
    const bool recorded = result.record && result.recordedBuffer == target->raw() && now && *now == map &&
                          !(hooks.strokeActive && hooks.strokeActive()) &&
                          (!hooks.strokesBegun || hooks.strokesBegun() == result.strokesBegun);
    common::guarded(lcWriteBack(), "Voxmark: en-face write-back", [&] {
      if (recorded) {
        core::EnfaceUndo record = std::exchange(*result.record, core::EnfaceUndo{});
        record.reapply(*target);
        stats.voxelsWrittenHere += static_cast<std::int64_t>(record.after.size());
        ++stats.recordsTaken;
        undo = std::move(record);
        return;
      }
      // The worker made the record's room when it could not record, so this thread meets no
      // fresh pages.
      core::EnfaceUndo room;
      if (result.undoRoom) room = std::exchange(*result.undoRoom, core::EnfaceUndo{});
      ++stats.recordsMadeHere;
      stats.voxelsVisitedHere += 2 * result.plan.voxels;  // counted, then written
      undo = core::apply_enface_plan(*target, result.plan, nullptr, std::move(room));
      stats.voxelsWrittenHere += static_cast<std::int64_t>(undo->after.size());
    });
    if (undo) {
      const std::vector<std::int64_t> frames = undo->frames;
      // The en-face keeps one level of undo: a second undo in a row finds nothing more, and a
      // redo takes the one undo back.
      auto [history, fresh] = _maps.undos.try_emplace(name);
      if (fresh) history->second.setLimits(core::EnfaceHistory::kMemoryLimit, 1);
      // Stamped with the strokes begun so far: a B-scan stroke dropped later restates only
      // steps that may have found its value in the map (core::EnfaceHistory::restateBefore).
      undo->strokesBegun = hooks.strokesBegun ? hooks.strokesBegun() : 0;
      history->second.push(std::move(*undo));
      _maps.identities.touch(name);
      if (!_maps.enfaces) _maps.enfaces = nd::Dict{};
      _maps.enfaces->set(name.toStdString(), nd::Value(result.enface));
      _maps.setSyncedEnface(name, result.enface);
      Q_EMIT _maps.edited();
      reportApplied(name, false, frame_list(frames), history->second.nextUndo());
    }
  } else if (!decision.accepted()) {
    qCDebug(lcWriteBack, "Voxmark: en-face write-back result for '%s' dropped (%d)", qPrintable(name),
            int(decision.fate));
  }
  if (decision.start_next || reschedule) {
    reschedule = false;
    process();
  }
  Q_EMIT busyChanged();
}

nd::Array EnfaceWriteBack::mergeStroke(const QString& name, const std::optional<MapIdentity>& identity,
                                       const nd::Array& enface, const std::vector<std::int64_t>& frames) {
  // An en-face edit still waiting for its write-back (queued, or being computed on the map as it
  // was before this stroke) is a snapshot taken against the last synchronised label en-face. The
  // stroke changes the label en-face of its frames; where the user did not edit the en-face,
  // the snapshot takes those new values, so that its write-back (or the rerun of a write-back
  // that the stroke made stale) brings the en-face edits and leaves the stroke alone. The panel
  // then shows both.
  const bool started = inFlight();
  const bool due = timerActive() || started || reschedule;
  if (!due || restore || redo || !snapshot.valid() || snapshot.shape() != enface.shape() ||
      snapshot.dtype() != enface.dtype() || !snapshotBelongsTo(snapshotMap, identity))
    return enface;
  const nd::Value* lv = _maps.syncedEnfaces.find(name.toStdString());
  const nd::Array last = lv && lv->is_array() ? lv->as_array() : nd::Array();
  const bool haveLast = last.valid() && last.shape() == enface.shape() && last.dtype() == enface.dtype();
  const std::int64_t width = enface.dim(1);
  nd::Array merged = snapshot.copy();
  auto* out = merged.data<std::uint8_t>();
  const auto* now = enface.data<std::uint8_t>();
  const auto* before = haveLast ? last.data<std::uint8_t>() : nullptr;
  for (std::int64_t f : frames)
    for (std::int64_t x = 0, i = f * width; x < width; ++x, ++i)
      if (!before || out[i] == before[i]) out[i] = now[i];  // without a base, the stroke wins
  snapshot.assign_copy(merged);
  if (started) reschedule = true;  // its result is stale now: run it again
  return merged;
}

void EnfaceWriteBack::applyHeld() {
  if (_held) {
    Held held = std::move(*_held);
    _held.reset();
    finish(held.generation, std::move(held.result), std::move(held.map));
  }
  if (!_heldUndo) return;
  const HeldUndo held = *_heldUndo;
  _heldUndo.reset();
  const QString name = _maps.current();
  const std::optional<MapIdentity> now = _maps.identity(name);
  if (!now || !now->sameMap(held.map)) {
    qCWarning(lcWriteBack, "Voxmark: an en-face %s asked for during a B-scan stroke was not run: label map '%s' "
              "is no longer the one shown", held.again ? "redo" : "undo", qPrintable(held.map.name));
    Q_EMIT busyChanged();
    return;
  }
  (held.again ? redo : restore) = true;
  process();
}

void EnfaceWriteBack::flush() {
  // Each round either waits for the worker and applies its result, or starts the waiting
  // write-back; applying may ask for a rerun, which the next round serves.
  applyHeld();
  for (int round = 0; round < 64; ++round) {
    if (EnfaceSyncWorker* w = worker.data()) {
      w->wait();
      std::optional<EnfacePlanResult> r = w->takeResult();
      const MapIdentity m = w->map_identity;
      const std::int64_t g = w->generation;
      worker = nullptr;  // its queued signal, when it arrives, is no longer current
      if (r) finish(g, std::move(*r), m);
      Q_EMIT busyChanged();
      continue;
    }
    if (!timerActive() && !reschedule) break;
    timer->stop();
    reschedule = false;
    process();
    if (!worker) break;  // nothing to write back
  }
}

void EnfaceWriteBack::cancel() {
  timer->stop();
  _held.reset();
  _heldUndo.reset();
  reschedule = false;
  restore = false;
  redo = false;
  snapshot = nd::Array();
  snapshotMap.reset();
  ++generation;
  ++token;
  Q_EMIT busyChanged();
}

}  // namespace voxmark::session
