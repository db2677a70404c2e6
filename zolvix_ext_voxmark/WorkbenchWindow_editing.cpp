// Editing glue of the window: strokes on the B-scan panels and on the en-face panel, the
// debounced background write-back of en-face edits into the label map, the debounced refresh
// of the measurement table and the status-bar field that lists queued and running work.
//
// The write-back follows one pattern: a single-shot timer collects requests, the timer slot
// starts one worker on copies taken here on the GUI thread, and the worker's result comes back
// queued to a slot that keeps it only while it is still current. "Current" is decided by
// counters (generation, token) and by the identity of the label map it was computed for, so a
// result for a map that was deleted or replaced meanwhile is dropped, never written into a map
// that merely has the same name. The measurements need no worker: the session updates the
// counts of the frames each edit touches, and the table's timer only coalesces the redraws.
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/core/curves.h"
#include "zolvix_ext_voxmark/core/enface.h"

namespace voxmark {

// ---- map identity --------------------------------------------------------------------------------

QString WorkbenchWindowClass::_editing_current_map() const {
  if (!label_panel_form) return {};
  return _session->labelMaps().current();
}

std::optional<MapIdentity> WorkbenchWindowClass::_editing_map_identity(const QString& name) {
  return _session->labelMaps().identity(name);
}

session::EnfaceSlab WorkbenchWindowClass::_label_enface_slab() const {
  return session::EnfaceSlab{upper_min, lower_max, slab_mask.get(), use_slab_mask};
}

// ---- strokes ---------------------------------------------------------------------------------------

void WorkbenchWindowClass::onLabelFramesEdited(zolvix::VoxmarkPlot* origin, const QList<int>& frames) {
  if (!volume_data.valid() || !origin || frames.isEmpty()) return;
  const QString name = _current_map_name();
  // The canvas painted into the map's own buffer: nothing is copied, the session counts the
  // frames and projects their en-face rows again.
  const session::FramesEdit edit = _session->framesEdited(
      name, origin->labelVolumeData(), std::vector<std::int64_t>(frames.begin(), frames.end()), _label_enface_slab());
  _show_label_frames_edited(name, edit, origin);
  _run_writes_held_for_strokes();  // a stroke has ended
}

void WorkbenchWindowClass::onLabelVolumeChanged(const nd::Array& labelVolume,
                                                const std::optional<QList<int>>& modifiedFrameRange) {
  if (!volume_data.valid()) return;
  const QString name = _current_map_name();
  _run_writes_held_for_strokes();  // writes held for a stroke that has ended go first
  std::vector<std::int64_t> frames;
  if (modifiedFrameRange)
    frames.assign(modifiedFrameRange->begin(), modifiedFrameRange->end());
  else if (labelVolume.valid() && labelVolume.ndim() == 3)
    for (std::int64_t f = 0; f < labelVolume.dim(0); ++f) frames.push_back(f);
  const nd::Array* map = _session->labelMaps().labels(name);
  const bool foreign = !map || !labelVolume.shares_buffer(*map) || labelVolume.raw() != map->raw();
  // Another buffer's frames are written into the map in place. A frame a canvas is painting
  // right now waits for the end of that stroke (its bytes are kept), the others go in at once.
  if (foreign && map && labelVolume.valid() && labelVolume.shape() == map->shape() &&
      labelVolume.dtype() == map->dtype()) {
    const std::vector<std::int64_t> busy = _frames_being_painted();
    std::vector<std::int64_t> now;
    for (std::int64_t f : frames) {
      if (f < 0 || f >= map->dim(0) || std::find(busy.begin(), busy.end(), f) == busy.end()) {
        now.push_back(f);  // out of range: refused below with the others
        continue;
      }
      const nd::Array bytes = labelVolume.sub(f).copy();
      const std::optional<MapIdentity> target = _editing_map_identity(name);
      _after_strokes([this, name, f, bytes, target] {
        nd::Array* m = _session->labelMaps().labels(name);
        const std::optional<MapIdentity> nowId = _editing_map_identity(name);
        if (!m || !target || !nowId || !nowId->sameMap(*target)) {
          qCWarning(lcWindow, "Voxmark: an edit of frame %lld of label map '%s' was not applied: the map was "
                    "replaced or deleted meanwhile", static_cast<long long>(f), qPrintable(name));
          return;
        }
        const std::size_t frameBytes = bytes.nbytes();
        std::memcpy(static_cast<unsigned char*>(m->raw()) + std::size_t(f) * frameBytes, bytes.raw(), frameBytes);
        const session::FramesEdit edit =
            _session->framesEdited(name, *m, std::vector<std::int64_t>{f}, _label_enface_slab());
        if (_editing_current_map() == name) _show_label_frames_edited(name, edit, nullptr);
      });
    }
    if (now.empty()) return;
    frames = std::move(now);
  }
  const session::FramesEdit edit = _session->framesEdited(name, labelVolume, std::move(frames), _label_enface_slab());
  _show_label_frames_edited(name, edit, nullptr);
}

void WorkbenchWindowClass::_show_label_frames_edited(const QString& name, const session::FramesEdit& edit,
                                                     zolvix::VoxmarkPlot* origin) {
  // The canvases share the map's buffer: the others only redraw, and nothing is handed back
  // to the canvas that made the edit.
  const QList<int> frameList(edit.frames.begin(), edit.frames.end());
  for (zolvix::VoxmarkPlot* plot : _volume_plots())
    if (plot != origin) plot->refreshFrames(frameList);
  _set_enface_plot_data({}, _merge_stroke_into_pending_enface(name, edit.identityBefore, edit.enface, edit.frames));
  _updateEnfaceLastSynced(name, edit.enface);
  _scheduleMeasurementTableUpdate();  // the counts of those frames are already up to date
  // The 3-D view copies just these frames, coalesced, on its own schedule.
  const nd::Array* current = _session->labelMaps().labels(name);
  if (widget_label_3d && label_panel_form && current)
    widget_label_3d->label_frames_changed(*current, edit.frames);
  else
    _refreshLabel3DDisplay();
}

void WorkbenchWindowClass::_share_label_map(zolvix::VoxmarkPlot& plot, const nd::Array& map) {
  const nd::Array& held = plot.labelVolumeData();
  if (held.valid() && map.valid() && held.shares_buffer(map) && held.raw() == map.raw() && held.shape() == map.shape())
    return;
  plot.setLabelBuffer(map);
}

std::vector<std::int64_t> WorkbenchWindowClass::_frames_being_painted() const {
  std::vector<std::int64_t> frames;
  for (zolvix::VoxmarkPlot* plot : _volume_plots())
    if (plot->strokeActive()) frames.push_back(plot->currentFrameIdx);
  return frames;
}

void WorkbenchWindowClass::_after_strokes(std::function<void()> write) {
  _writes_held_for_strokes.push_back(std::move(write));
  _run_writes_held_for_strokes();
}

void WorkbenchWindowClass::_run_writes_held_for_strokes() {
  if (_writes_held_for_strokes.empty()) return;
  if (!_frames_being_painted().empty()) {
    // A stroke that changes nothing, or is cancelled, reports nothing: look again shortly.
    if (!_held_writes_timer) {
      _held_writes_timer = new QTimer(this);
      _held_writes_timer->setSingleShot(true);
      connect(_held_writes_timer, &QTimer::timeout, this,
              guard_slot("Voxmark: held label writes", [this] { _run_writes_held_for_strokes(); }));
    }
    _held_writes_timer->start(20);
    return;
  }
  std::vector<std::function<void()>> writes = std::move(_writes_held_for_strokes);
  _writes_held_for_strokes.clear();
  for (const std::function<void()>& write : writes)
    guarded(lcWindow(), "Voxmark: held label write", [&] { write(); });
}

nd::Array WorkbenchWindowClass::_merge_stroke_into_pending_enface(const QString& name,
                                                                    const std::optional<MapIdentity>& identity,
                                                                    const nd::Array& enface,
                                                                    const std::vector<std::int64_t>& frames) {
  // An en-face edit still waiting for its write-back (queued, or being computed on the map as it
  // was before this stroke) is a snapshot taken against the last synchronised label en-face. The
  // stroke changes the label en-face of its frames; where the user did not edit the en-face,
  // the snapshot takes those new values, so that its write-back (or the rerun of a write-back
  // that the stroke made stale) brings the en-face edits and leaves the stroke alone. The panel
  // then shows both.
  // a worker that was started and whose result has not been delivered yet
  const bool inFlight = _enface_sync_worker != nullptr;
  const bool due = _enface_sync_timer->isActive() || inFlight || _enface_sync_reschedule;
  if (!due || _enface_sync_restore || !_pending_enface_snapshot.valid() ||
      _pending_enface_snapshot.shape() != enface.shape() || _pending_enface_snapshot.dtype() != enface.dtype() ||
      !snapshotBelongsTo(_pending_snapshot_map, identity))
    return enface;
  const nd::Value* lv = _enface_last_synced.find(name.toStdString());
  const nd::Array last = lv && lv->is_array() ? lv->as_array() : nd::Array();
  const bool haveLast = last.valid() && last.shape() == enface.shape() && last.dtype() == enface.dtype();
  const std::int64_t width = enface.dim(1);
  nd::Array merged = _pending_enface_snapshot.copy();
  auto* out = merged.data<std::uint8_t>();
  const auto* now = enface.data<std::uint8_t>();
  const auto* before = haveLast ? last.data<std::uint8_t>() : nullptr;
  for (std::int64_t f : frames)
    for (std::int64_t x = 0, i = f * width; x < width; ++x, ++i)
      if (!before || out[i] == before[i]) out[i] = now[i];  // without a base, the stroke wins
  _pending_enface_snapshot = merged.copy();
  if (inFlight) _enface_sync_reschedule = true;  // its result is stale now: run it again
  return merged;
}

void WorkbenchWindowClass::onLabelEnfaceChanged(const nd::Array&, const nd::Array& changedMask,
                                                int changedLabelIdx, const nd::Array&) {
  if (!volume_data.valid()) return;
  if (changedLabelIdx == -1) {
    _enface_sync_restore = true;
    _scheduleEnfaceSync(true);
    return;
  }
  if (!changedMask.valid()) return;
  bool anyRow = false;
  if (changedMask.ndim() == 2) {
    const std::int64_t rows = changedMask.dim(0), cols = changedMask.dim(1);
    for (std::int64_t r = 0; r < rows && !anyRow; ++r)
      for (std::int64_t c = 0; c < cols; ++c)
        if (changedMask.get_f64(r * cols + c) != 0.0) {
          anyRow = true;
          break;
        }
  }
  if (!anyRow && changedLabelIdx != 0) return;
  _scheduleEnfaceSync();
}

// ---- boundary changes and en-face regeneration ----------------------------------------------------

session::BoundaryChoice WorkbenchWindowClass::_boundary_choice_from_controls() const {
  session::BoundaryChoice choice;
  if (!boundary_form) return choice;
  const Ui_SurfacePanel& f = *boundary_form;
  choice.upperLayer = f.comboBox_upper_layer->currentText();
  choice.upperOffset = f.spinBox_upper_offset->value();
  choice.lowerLayer = f.comboBox_lower_layer->currentText();
  choice.lowerOffset = f.spinBox_lower_offset->value();
  return choice;
}

core::ProjectionKind WorkbenchWindowClass::_projection_from_menu() const {
  if (!widget_labeler_c) return core::ProjectionKind::Mean;
  return core::projection_kind(widget_labeler_c->ui->comboBox_projection->currentText().toStdString());
}

void WorkbenchWindowClass::onBoundaryChanged() {
  // Without a volume or curves nothing changes; otherwise the boundaries follow at once (the
  // volume canvases hear of it through boundariesChanged) and the slab after the debounce.
  _session->boundary().setChoice(_boundary_choice_from_controls());
}

void WorkbenchWindowClass::generateEnfaceImages() {
  if (!volume_data.valid() || !volume_mask) return;
  const QString name = _editing_current_map();
  if (name.isEmpty() || !_session->labelMaps().labels(name)) return;
  session::BoundarySurface& surface = _session->boundary();
  surface.setProjection(_projection_from_menu());
  const nd::Array label = surface.rebuild(name);
  const std::int64_t top = *upper_min, bottom = *lower_max;
  const std::shared_ptr<const core::SlabMask> mask = slab_mask;
  _apply_to_volume_plots("setSlab",
                         [&](zolvix::VoxmarkPlot& p) { p.setSlab(mask, nd::Value(top), nd::Value(bottom)); });
  const nd::Array up = upper_boundary, low = lower_boundary;
  _apply_to_volume_plots("setBoundaries", [&](zolvix::VoxmarkPlot& p) { p.setBoundaries(up, low); });
  _set_enface_plot_data(enface_image, label);
  _scheduleMeasurementTableUpdate();
}

void WorkbenchWindowClass::onProjectionChanged(const QString& value) {
  session::BoundarySurface& surface = _session->boundary();
  surface.setProjection(core::projection_kind(value.toStdString()));
  if (!volume_data.valid() || !volume_mask) return;
  const QString name = _editing_current_map();
  if (name.isEmpty()) return;
  // The en-faces over the slab there is; the slab itself is not rebuilt.
  const nd::Array label = surface.rebuild(name, session::BoundarySurface::Scope::EnfacesOnly);
  _set_enface_plot_data(enface_image, label, true);
}

// ---- frame navigation ------------------------------------------------------------------------------

void WorkbenchWindowClass::onFrameIdxChanged(int) {
  if (!boundary_form) return;
  const int frame = boundary_form->spinBox_current_frame_idx->value() - 1;
  _apply_to_volume_plots("setCurrentFrameIndex", [&](zolvix::VoxmarkPlot& p) { p.setCurrentFrameIndex(frame); });
  const nd::Array up = upper_boundary, low = lower_boundary;
  _apply_to_volume_plots("setBoundaries", [&](zolvix::VoxmarkPlot& p) { p.setBoundaries(up, low); });
  for (StackCanvas* panel : _iter_voxmarks()) panel->_updateDisplay();
  if (zolvix::PixmarkPlot* plot = _enface_plot()) {
    plot->setLineIndicatorPos(_scaled_enface_indicator_pos(double(frame)));
    plot->plot_update_line_indicator_item();
  }
}

void WorkbenchWindowClass::onIndicatorChanged(const QList<double>& indicatorPos) {
  if (indicatorPos.size() < 2 || !boundary_form) return;
  const double scale = (_enface_frame_scale != 0.0 && std::isfinite(_enface_frame_scale)) ? _enface_frame_scale : 1.0;
  const double q = indicatorPos[1] / scale;
  if (std::isnan(q)) return;
  const double k = std::nearbyint(q);  // halves to the even neighbour
  const int total = boundary_form->spinBox_total->value();
  const int frame = int(std::max(1.0, std::min(double(total), k + 1.0)));
  // A different frame runs onFrameIdxChanged at once, through the spin box's signal.
  boundary_form->spinBox_current_frame_idx->setValue(frame);
  _apply_to_volume_plots("setCurrentFrameIndex", [&](zolvix::VoxmarkPlot& p) { p.setCurrentFrameIndex(frame - 1); });
  for (StackCanvas* panel : _iter_voxmarks()) panel->_updateDisplay();
}

// ---- en-face write-back --------------------------------------------------------------------------

bool WorkbenchWindowClass::_captureEnfaceSnapshot() {
  zolvix::PixmarkPlot* plot = _enface_plot();
  if (!plot || !plot->labelImageData.valid()) return false;
  const nd::Array native = _downsample_enface_label_from_plot(plot->labelImageData);
  if (!native.valid()) return false;
  _pending_enface_snapshot = native.copy();
  // The snapshot shows the map that is current now and may be written into that map only.
  _pending_snapshot_map = _editing_map_identity(_editing_current_map());
  return true;
}

void WorkbenchWindowClass::_scheduleEnfaceSync(bool immediate) {
  if (!volume_data.valid() || !volume_mask) return;
  ++_enface_sync_token;
  if (!_enface_sync_restore) _captureEnfaceSnapshot();
  _updateBackgroundSyncStatus();
  _enface_sync_timer->start(immediate ? 0 : 50);
}

void WorkbenchWindowClass::_processPendingEnfaceSync() {
  if (!volume_data.valid() || !volume_mask) return;
  if (_enface_sync_worker && _enface_sync_worker->isRunning()) {
    _enface_sync_reschedule = true;
    _updateBackgroundSyncStatus();
    return;
  }
  const bool restore = _enface_sync_restore;
  _enface_sync_restore = false;
  const QString name = _editing_current_map();
  if (name.isEmpty()) return;
  nd::Array* map = _session->labelMaps().labels(name);
  nd::Array* prev = _session->labelMaps().undoCopy(name);
  if (!map || !prev) {
    qCWarning(lcWindow, "Voxmark: en-face write-back skipped: label map '%s' has no %s", qPrintable(name),
              map ? "previous state" : "entry");
    _enface_sync_timer->stop();
    _updateBackgroundSyncStatus();
    return;
  }
  const std::optional<MapIdentity> identity = _editing_map_identity(name);
  nd::Array target, last;
  const std::int64_t token = _enface_sync_token;
  if (!restore) {
    if (!_pending_enface_snapshot.valid() && !_captureEnfaceSnapshot()) return;
    if (!snapshotBelongsTo(_pending_snapshot_map, identity)) {
      // The edit was made on another map (or one since replaced): it must not reach this one.
      _pending_enface_snapshot = nd::Array();
      _pending_snapshot_map.reset();
      _updateBackgroundSyncStatus();
      return;
    }
    target = _pending_enface_snapshot.copy();
    if (const nd::Value* v = _enface_last_synced.find(name.toStdString()); v && v->is_array())
      last = v->as_array().copy();
  }
  const std::int64_t generation = ++_enface_sync_generation;
  _enface_sync_timer->stop();
  _updateBackgroundSyncStatus();
  const std::int64_t top = upper_min.value_or(0);
  const std::int64_t bottom = lower_max.value_or(map->ndim() == 3 ? map->dim(1) : 0);
  auto* worker = new EnfaceSyncWorker(generation, token, name, map->copy(), prev->copy(), std::move(target),
                                      std::move(last), restore, top, bottom, slab_mask, use_slab_mask, this);
  worker->map_identity = identity.value_or(MapIdentity{name});
  _enface_sync_worker = worker;
  connect(worker, &EnfaceSyncWorker::finishedWithResult, this,
          guard_slot("Voxmark: en-face write-back result",
                     [this](std::int64_t g, core::EnfaceSyncResult r, MapIdentity m) {
                       _onEnfaceSyncFinished(g, std::move(r), std::move(m));
                     }));
  connect(worker, &EnfaceSyncWorker::failedWithError, this,
          guard_slot("Voxmark: en-face write-back failure", [this](std::int64_t, QString message) {
            qCWarning(lcWindow, "Voxmark: en-face write-back failed: %s", qPrintable(message));
            _updateBackgroundSyncStatus();
          }));
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

void WorkbenchWindowClass::_onEnfaceSyncFinished(std::int64_t generation, core::EnfaceSyncResult result,
                                                 MapIdentity map) {
  _enface_sync_worker = nullptr;
  const QString name = QString::fromStdString(result.label_name);
  // Brings the identity of that name up to date (deleted or replaced maps lose it).
  _editing_map_identity(name);
  EnfaceSyncState state;
  state.generation = _enface_sync_generation;
  state.sync_token = _enface_sync_token;
  state.timer_active = _enface_sync_timer->isActive();
  state.reschedule = _enface_sync_reschedule;
  state.restore = _enface_sync_restore;
  const EnfaceResultDecision decision =
      decideEnfaceSyncResult(generation, result.sync_token, result.is_restore, state, map, _map_identities);
  if (decision.accepted() && volume_mask && volume_mask_prev) {
    volume_mask->set(result.label_name, nd::Value(result.volume_mask));
    volume_mask_prev->set(result.label_name, nd::Value(result.volume_mask_prev));
    _session->setDirty(true);
    if (!enface_image_mask) enface_image_mask = nd::Dict{};
    enface_image_mask->set(result.label_name, nd::Value(result.enface_image_mask));
    // The map now lives in the result's buffer: a new identity, so older results for it are
    // no longer current.
    _map_identities.assign(name);
    _map_buffers[name] = result.volume_mask.raw();
    _updateEnfaceLastSynced(name, result.enface_image_mask);
    // The result is a new buffer: the map is counted again, as one that entered the set.
    _session->refreshCounts(name);
    if (_editing_current_map() == name) {
      // A new buffer: the canvases show it and start new undo histories.
      const nd::Array current = result.volume_mask;
      _apply_to_volume_plots("setLabelBuffer", [&](zolvix::VoxmarkPlot& p) { _share_label_map(p, current); });
      if (result.is_restore) _set_enface_plot_data({}, result.enface_image_mask);
      if (measurement_table_model) measurement_table_model->applyPrecomputedMeasurements(_session->measurements().result(name));
      _refreshLabel3DDisplay();
    }
  } else if (!decision.accepted()) {
    qCDebug(lcWindow, "Voxmark: en-face write-back result for '%s' dropped (%d)", qPrintable(name),
            int(decision.fate));
  }
  if (decision.start_next || _enface_sync_reschedule) {
    _enface_sync_reschedule = false;
    _processPendingEnfaceSync();
  }
  _updateBackgroundSyncStatus();
}

// ---- measurements ------------------------------------------------------------------------------

void WorkbenchWindowClass::_scheduleMeasurementTableUpdate(int delay_ms) {
  if (!volume_data.valid() || !volume_mask) return;
  _updateBackgroundSyncStatus();
  _measurement_timer->start(delay_ms);
}

nd::Array WorkbenchWindowClass::_editing_label_enface(const QString& name) {
  // Every map gets an entry (possibly holding nothing) when it is loaded or created. A map
  // without one means the map set is out of step; the callers log that and clear the table
  // instead of inventing an entry. Only the counts are affected; no map data is touched.
  return _session->labelMaps().ensureEnface(name, _label_enface_slab());
}

void WorkbenchWindowClass::_processPendingMeasurementUpdate() {
  if (!measurement_table_model) return;
  // The session keeps the counts of every map up to date as it is edited: the table only reads
  // those of the current map (counting it first if it was never counted).
  const bool ok = guarded(lcWindow(), "Voxmark: measurement refresh", [&] {
    try {
      if (!volume_data.valid() || !volume_mask || _editing_current_map().isEmpty()) {
        measurement_table_model->clear();
        return;
      }
      measurement_table_model->applyPrecomputedMeasurements(_session->currentCounts(_label_enface_slab()));
    } catch (const std::exception& e) {
      qCCritical(lcWindow, "Error updating measurement table: %s", e.what());
      measurement_table_model->clear();
    }
  });
  if (!ok) measurement_table_model->clear();
  _updateBackgroundSyncStatus();
}

void WorkbenchWindowClass::_updateBackgroundSyncStatus() {
  if (!status_background_task || !statusbar) return;
  BackgroundWork work;
  work.enface_timer_active = _enface_sync_timer && _enface_sync_timer->isActive();
  work.enface_worker_running = _enface_sync_worker && _enface_sync_worker->isRunning();
  work.measurement_timer_active = _measurement_timer && _measurement_timer->isActive();
  const BackgroundStatusUpdate update = backgroundSyncStatus(work, statusbar->currentMessage());
  status_background_task->setText(update.field_text);
  if (update.message) statusbar->showMessage(*update.message, update.message_timeout_ms);
}

}  // namespace voxmark
