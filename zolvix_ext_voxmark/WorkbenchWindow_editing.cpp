// Editing glue of the window: strokes on the B-scan panels and on the en-face panel, the
// binding of the session's en-face write-back to the views, the debounced background
// measurements and the status-bar field that lists queued and running work.
//
// The measurements follow one pattern: a single-shot timer collects requests, the timer slot
// starts one worker on copies taken here on the GUI thread, and the worker's result comes back
// queued to a slot that keeps it only while it is still current. "Current" is decided by
// counters (generation) and by the identity of the label map it was computed for, so a result
// for a map that was deleted or replaced meanwhile is never shown under that name. The en-face
// write-back (session/enface_writeback.h) decides the same way for its plans, and applies them
// into the map in place; the window redraws what it changed.
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>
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

void WorkbenchWindowClass::onLabelVolumeChanged(const nd::Array& labelVolume,
                                                const std::optional<QList<int>>& modifiedFrameRange) {
  if (!volume_data.valid()) return;
  std::optional<std::vector<std::int64_t>> listed;
  if (modifiedFrameRange) listed.emplace(modifiedFrameRange->begin(), modifiedFrameRange->end());
  const QString name = _current_map_name();
  // The canvases still paint into copies of their own: the edited frames are copied into the
  // map, whose label en-face rows of those frames follow over the current slab.
  const session::FramesEdit edit =
      _session->labelMaps().framesEdited(name, labelVolume, std::move(listed), _label_enface_slab());
  const nd::Array& enface = edit.enface;
  const std::vector<std::int64_t>& frames = edit.frames;
  const nd::Array current = *_session->labelMaps().labels(name);
  QList<int> frameList;
  for (std::int64_t f : frames) frameList << int(f);
  _apply_to_volume_plots("setLabelVolumeData",
                         [&](zolvix::VoxmarkPlot& p) { p.setLabelVolumeData(current, frameList); });
  _set_enface_plot_data({}, _merge_stroke_into_pending_enface(name, edit.identityBefore, enface, frames));
  _updateEnfaceLastSynced(name, enface);
  _scheduleMeasurementTableUpdate();
  // The 3-D view copies just these frames, coalesced, on its own schedule.
  if (widget_label_3d && label_panel_form && !_session->labelMaps().current().isEmpty())
    widget_label_3d->label_frames_changed(current, frames);
  else
    _refreshLabel3DDisplay();
}

nd::Array WorkbenchWindowClass::_merge_stroke_into_pending_enface(const QString& name,
                                                                    const std::optional<MapIdentity>& identity,
                                                                    const nd::Array& enface,
                                                                    const std::vector<std::int64_t>& frames) {
  return _session->writeBack().mergeStroke(name, identity, enface, frames);
}

void WorkbenchWindowClass::onLabelEnfaceChanged(const nd::Array&, const nd::Array& changedMask,
                                                int changedLabelIdx, const nd::Array&) {
  if (!volume_data.valid()) return;
  if (changedLabelIdx == -1) {
    _session->writeBack().requestUndo();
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

void WorkbenchWindowClass::onBoundaryChanged() {
  if (!volume_data.valid() || !core::_curves_dict(curve_data)) return;
  upper_boundary = _getBoundaryFromControls(QStringLiteral("upper"));
  lower_boundary = _getBoundaryFromControls(QStringLiteral("lower"));
  // Clipped into the depth and ordered (upper never below lower); the slab itself follows
  // after the debounce.
  const core::BoundarySurface clipped =
      core::_generateBoundarySurface(upper_boundary, lower_boundary, volume_data.dim(1));
  upper_boundary = clipped.upper_boundary;
  lower_boundary = clipped.lower_boundary;
  const nd::Array up = upper_boundary, low = lower_boundary;
  _apply_to_volume_plots("setBoundaries", [&](zolvix::VoxmarkPlot& p) { p.setBoundaries(up, low); });
  boundary_changed_timer->start(100);
}

void WorkbenchWindowClass::generateEnfaceImages() {
  if (!volume_data.valid() || !volume_mask) return;
  const QString name = _editing_current_map();
  if (name.isEmpty()) return;
  nd::Array* map = _session->labelMaps().labels(name);
  if (!map) return;
  const QString projection =
      widget_labeler_c ? widget_labeler_c->ui->comboBox_projection->currentText() : QStringLiteral("Mean");
  const core::BoundarySurface surface =
      core::_generateBoundarySurface(upper_boundary, lower_boundary, volume_data.dim(1));
  // A new slab object: a running write-back keeps reading the one it was given.
  slab_mask = surface.slab_mask;
  upper_min = surface.upper_min;
  lower_max = surface.lower_max;
  upper_boundary = surface.upper_boundary;
  lower_boundary = surface.lower_boundary;
  use_slab_mask = surface.use_slab_mask;
  enface_image = core::_generateEnfaceImage(volume_data, *upper_min, *lower_max, slab_mask.get(),
                                            projection.toStdString(), true, use_slab_mask);
  const nd::Array label = core::_generateEnfaceImage(*map, *upper_min, *lower_max, slab_mask.get(), "Maximum",
                                                     false, use_slab_mask);
  if (!enface_image_mask) enface_image_mask = nd::Dict{};
  enface_image_mask->set(name.toStdString(), nd::Value(label));
  const std::int64_t top = *upper_min, bottom = *lower_max;
  const std::shared_ptr<const core::SlabMask> mask = slab_mask;
  _apply_to_volume_plots("setSlab",
                         [&](zolvix::VoxmarkPlot& p) { p.setSlab(mask, nd::Value(top), nd::Value(bottom)); });
  const nd::Array up = upper_boundary, low = lower_boundary;
  _apply_to_volume_plots("setBoundaries", [&](zolvix::VoxmarkPlot& p) { p.setBoundaries(up, low); });
  _set_enface_plot_data(enface_image, label);
  _updateEnfaceLastSynced(name, label);
  _scheduleMeasurementTableUpdate();
}

void WorkbenchWindowClass::onProjectionChanged(const QString& value) {
  if (!volume_data.valid() || !volume_mask) return;
  const QString name = _editing_current_map();
  if (name.isEmpty()) return;
  nd::Array* map = _session->labelMaps().labels(name);
  if (!map) throw nd::ValueError("volume_mask has no entry '" + name.toStdString() + "'");
  const std::int64_t top = upper_min.value_or(0);
  const std::int64_t bottom = lower_max.value_or(volume_data.dim(1));
  enface_image = core::_generateEnfaceImage(volume_data, top, bottom, slab_mask.get(), value.toStdString(), true,
                                            use_slab_mask);
  const nd::Array label =
      core::_generateEnfaceImage(*map, top, bottom, slab_mask.get(), "Maximum", false, use_slab_mask);
  if (!enface_image_mask) enface_image_mask = nd::Dict{};
  enface_image_mask->set(name.toStdString(), nd::Value(label));
  _set_enface_plot_data(enface_image, label, true);
  _updateEnfaceLastSynced(name, label);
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

// ---- en-face write-back ----------------------------------------------------------------------------

void WorkbenchWindowClass::_bind_enface_writeback() {
  session::EnfaceWriteBack& writeBack = _session->writeBack();
  writeBack.hooks.active = [this] { return volume_data.valid() && volume_mask.has_value(); };
  writeBack.hooks.captureEnface = [this] {
    zolvix::PixmarkPlot* plot = _enface_plot();
    return plot && plot->labelImageData.valid() ? _downsample_enface_label_from_plot(plot->labelImageData) : nd::Array();
  };
  writeBack.hooks.slab = [this] {
    return session::EnfaceWriteBack::Slab{upper_min, lower_max, slab_mask, use_slab_mask};
  };
  connect(&writeBack, &session::EnfaceWriteBack::busyChanged, this,
          guard_slot("Voxmark: background status", [this] { _updateBackgroundSyncStatus(); }));
  connect(&writeBack, &session::EnfaceWriteBack::applied, this,
          guard_slot("Voxmark: en-face write-back display",
                     [this](const QString& name, bool undo, const QList<int>& frames) {
                       _onMapWrittenInPlace(name, undo, frames);
                     }));
}

bool WorkbenchWindowClass::_captureEnfaceSnapshot() { return _session->writeBack().captureSnapshot(); }

void WorkbenchWindowClass::_scheduleEnfaceSync(bool immediate) { _session->writeBack().schedule(immediate); }

void WorkbenchWindowClass::_processPendingEnfaceSync() { _session->writeBack().process(); }

void WorkbenchWindowClass::_onEnfaceSyncFinished(std::int64_t generation, EnfacePlanResult result,
                                                 MapIdentity map) {
  _session->writeBack().finish(generation, std::move(result), std::move(map));
}

void WorkbenchWindowClass::_onMapWrittenInPlace(const QString& name, bool undo, const QList<int>& frames) {
  if (_editing_current_map() != name) return;
  const nd::Array* map = _session->labelMaps().labels(name);
  if (!map) return;
  const nd::Array current = *map;
  if (!frames.isEmpty()) {
    // Only the frames written; the canvases keep their stroke histories.
    _apply_to_volume_plots("setLabelVolumeData", [&](zolvix::VoxmarkPlot& p) { p.setLabelVolumeData(current, frames); });
    if (widget_label_3d)
      widget_label_3d->label_frames_changed(current, std::vector<std::int64_t>(frames.begin(), frames.end()));
    else
      _refreshLabel3DDisplay();
  }
  // A write-back leaves the en-face panel as the user painted it; an undo shows the map again.
  if (undo) _set_enface_plot_data({}, _editing_label_enface(name));
  if (!frames.isEmpty() || !undo) _scheduleMeasurementTableUpdate();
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
  const bool ok = guarded(lcWindow(), "Voxmark: measurement scheduling", [&] {
    try {
      if (!volume_data.valid() || !volume_mask) {
        measurement_table_model->clear();
        return;
      }
      const QString name = _editing_current_map();
      if (name.isEmpty()) {
        measurement_table_model->clear();
        return;
      }
      nd::Array* map = _session->labelMaps().labels(name);
      if (!map) throw nd::ValueError("volume_mask has no entry '" + name.toStdString() + "'");
      const nd::Array area = _editing_label_enface(name);
      if (_measurement_worker && _measurement_worker->isRunning()) {
        _scheduleMeasurementTableUpdate(50);
        return;
      }
      const std::int64_t generation = ++_measurement_generation;
      _updateBackgroundSyncStatus();
      auto* worker = new MeasurementUpdateWorker(generation, map->copy(), area.copy(), this);
      worker->map_identity = _editing_map_identity(name).value_or(MapIdentity{name});
      _measurement_worker = worker;
      connect(worker, &MeasurementUpdateWorker::finishedWithResult, this,
              guard_slot("Voxmark: measurement result",
                         [this](std::int64_t g, core::MeasurementResult r, MapIdentity m) {
                           _onMeasurementUpdateFinished(g, std::move(r), std::move(m));
                         }));
      connect(worker, &MeasurementUpdateWorker::failedWithError, this,
              guard_slot("Voxmark: measurement failure", [this](std::int64_t, QString) { _updateBackgroundSyncStatus(); }));
      connect(worker, &QThread::finished, worker, &QObject::deleteLater);
      worker->start();
    } catch (const std::exception& e) {
      qCCritical(lcWindow, "Error scheduling measurement table update: %s", e.what());
      measurement_table_model->clear();
    }
  });
  if (!ok) measurement_table_model->clear();
}

void WorkbenchWindowClass::_onMeasurementUpdateFinished(std::int64_t generation, core::MeasurementResult measurements,
                                                        MapIdentity map) {
  // Counted for another map than the one now shown (deleted, replaced, another selection):
  // never shown under this map's name.
  const std::optional<MapIdentity> current = _editing_map_identity(_editing_current_map());
  const bool mapStillShown = current.has_value() && current->sameMap(map);
  if (!isMeasurementResultCurrent(generation, _measurement_generation, map, current) || !mapStillShown) {
    _updateBackgroundSyncStatus();
    return;
  }
  if (measurement_table_model) measurement_table_model->applyPrecomputedMeasurements(std::move(measurements));
  _measurement_worker = nullptr;
  _updateBackgroundSyncStatus();
}

void WorkbenchWindowClass::_updateMeasurementTable() {
  if (!measurement_table_model) return;
  try {
    if (!volume_data.valid() || !volume_mask) {
      measurement_table_model->clear();
      return;
    }
    const QString name = _editing_current_map();
    if (name.isEmpty()) {
      measurement_table_model->clear();
      return;
    }
    nd::Array* map = _session->labelMaps().labels(name);
    if (!map) throw nd::ValueError("volume_mask has no entry '" + name.toStdString() + "'");
    const nd::Array area = _editing_label_enface(name);
    measurement_table_model->updateMeasurements(*map, area);
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error updating measurement table: %s", e.what());
    measurement_table_model->clear();
  }
}

void WorkbenchWindowClass::_updateBackgroundSyncStatus() {
  if (!status_background_task || !statusbar) return;
  BackgroundWork work;
  work.enface_timer_active = _enface_sync_timer && _enface_sync_timer->isActive();
  work.enface_worker_running = _enface_sync_worker && _enface_sync_worker->isRunning();
  work.measurement_timer_active = _measurement_timer && _measurement_timer->isActive();
  work.measurement_worker_running = _measurement_worker && _measurement_worker->isRunning();
  const BackgroundStatusUpdate update = backgroundSyncStatus(work, statusbar->currentMessage());
  status_background_task->setText(update.field_text);
  if (update.message) statusbar->showMessage(*update.message, update.message_timeout_ms);
}

}  // namespace voxmark
