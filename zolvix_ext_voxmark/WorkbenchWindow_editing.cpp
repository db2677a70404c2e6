// Editing glue of the window: strokes on the B-scan panels and on the en-face panel, what the
// session's en-face write-back reads from the window, and the handlers of the measurement table's
// refresh and of the status-bar field that lists queued and running work (their bindings do the
// work: ui/bind/view_bindings.h).
//
// The en-face write-back (session/enface_writeback.h) plans an edit on a worker and applies the
// plan into the map in place; whether a plan is still current is decided by counters
// (generation, token) and by the identity of the map it was made for, so a plan for a map that
// was deleted or replaced meanwhile is dropped, never written into a map that merely has the
// same name. The views redraw the frames it changed (their bindings). The measurements need no
// worker: the session updates the counts of the frames each edit touches, and the table's timer
// only coalesces the redraws.
#include <QEvent>
#include <QGraphicsView>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/strokeCount.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/ui/bind/boundary_binding.h"
#include "zolvix_ext_voxmark/ui/bind/enface_press_gate.h"
#include "zolvix_ext_voxmark/ui/bind/view_bindings.h"
#include "zolvix_ext_voxmark/core/square.h"
#include "zolvix_ext_voxmark/core/curves.h"
#include "zolvix_ext_voxmark/core/enface.h"

namespace voxmark {

// ---- map identity --------------------------------------------------------------------------------

QString WorkbenchWindowClass::_editing_current_map() const {
  if (!label_panel_form) return {};
  return _session->labelMaps().current();
}

// ---- strokes ---------------------------------------------------------------------------------------

void WorkbenchWindowClass::onLabelFramesEdited(zolvix::VoxmarkPlot* origin, const QList<int>& frames) {
  if (!origin || !label_panel_form) return;
  // The canvas painted into the map's own buffer: nothing is copied, the session counts the
  // frames, projects their en-face rows again and tells the views (every one but `origin`,
  // which drew the stroke itself).
  _session->strokeEdited(origin->labelVolumeData(), std::vector<std::int64_t>(frames.begin(), frames.end()), origin);
  // A stroke has ended. Writes held for it came from elsewhere: every canvas, the one that
  // painted included, shows them.
  _run_writes_held_for_strokes();
}

void WorkbenchWindowClass::onLabelStrokeDropped(zolvix::VoxmarkPlot* origin, const QList<int>& frames) {
  if (!origin || !label_panel_form || !_session->labelMaps().maps) return;
  // The stroke may be dropped because the canvas is being given another map: the map it was
  // painted in is the one whose buffer the canvas still holds. A map deleted meanwhile needs
  // nothing.
  const nd::Array& painted = origin->labelVolumeData();
  if (!painted.valid()) return;
  for (const QString& name : _session->labelMaps().names()) {
    const nd::Array* map = _session->labelMaps().labels(name);
    if (!map || !map->shares_buffer(painted) || map->raw() != painted.raw()) continue;
    // An en-face write-back that landed on the stroke's pixels recorded the stroke's value as
    // what it wrote over: its undo is to bring back what the voxels held without the stroke.
    // Only steps recorded since the stroke began can have found it there; an older one that
    // found the same value found the map's own.
    const zolvix::FrameDelta& over = origin->strokeWrittenOver();
    if (!over.empty())
      if (const auto it = _session->labelMaps().undos.find(name); it != _session->labelMaps().undos.end()) {
        std::vector<std::int32_t> offsets;
        offsets.reserve(over.before.size());
        for (const zolvix::FrameDelta::Run& run : over.runs)
          for (std::int32_t i = 0; i < run.length; ++i) offsets.push_back(run.start + i);
        it->second.restateBefore(over.frame, offsets, over.before, over.after, origin->strokeNumber());
      }
    _session->framesEdited(name, *map, std::vector<std::int64_t>(frames.begin(), frames.end()),
                           _session->enfaceSlab(), origin);
    return;
  }
}

void WorkbenchWindowClass::onLabelVolumeChanged(const nd::Array& labelVolume,
                                                const std::optional<QList<int>>& modifiedFrameRange) {
  if (!_session->images().volume.valid()) return;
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
      const std::optional<MapIdentity> target = _session->labelMaps().identity(name);
      _after_strokes([this, name, f, bytes, target] {
        nd::Array* m = _session->labelMaps().labels(name);
        const std::optional<MapIdentity> nowId = _session->labelMaps().identity(name);
        if (!m || !target || !nowId || !nowId->sameMap(*target)) {
          qCWarning(lcWindow, "Voxmark: an edit of frame %lld of label map '%s' was not applied: the map was "
                    "replaced or deleted meanwhile", static_cast<long long>(f), qPrintable(name));
          return;
        }
        const std::size_t frameBytes = bytes.nbytes();
        std::memcpy(static_cast<unsigned char*>(m->raw()) + std::size_t(f) * frameBytes, bytes.raw(), frameBytes);
        _session->framesEdited(name, *m, std::vector<std::int64_t>{f}, _session->enfaceSlab());
      });
    }
    if (now.empty()) return;
    frames = std::move(now);
  }
  _session->framesEdited(name, labelVolume, std::move(frames), _session->enfaceSlab());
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

void WorkbenchWindowClass::onLabelEnfaceChanged(const nd::Array&, const nd::Array& changedMask,
                                                int changedLabelIdx, const nd::Array&) {
  if (!_session->images().volume.valid()) return;
  if (changedLabelIdx == zolvix::PixmarkPlot::kUndoRequest) {
    _session->writeBack().requestUndo();
    return;
  }
  if (changedLabelIdx == zolvix::PixmarkPlot::kRedoRequest) {
    _session->writeBack().requestRedo();
    return;
  }
  if (!changedMask.valid()) return;
  bool anyRow = false;
  if (changedMask.ndim() == 2) {
    const std::int64_t n = changedMask.dim(0) * changedMask.dim(1);
    if (changedMask.dtype() == nd::DType::boolean) {
      // The panel's mask: read as bytes, not element by element through a conversion.
      const bool* m = changedMask.data<bool>();
      anyRow = std::any_of(m, m + n, [](bool b) { return b; });
    } else
      for (std::int64_t i = 0; i < n && !anyRow; ++i) anyRow = changedMask.get_f64(i) != 0.0;
  }
  if (!anyRow && changedLabelIdx != 0) return;
  _scheduleEnfaceSync();
}

// ---- boundary changes and en-face regeneration ----------------------------------------------------

session::BoundaryChoice WorkbenchWindowClass::_boundary_choice_from_controls() const {
  return _boundary_binding ? _boundary_binding->choice() : session::BoundaryChoice{};
}

core::ProjectionKind WorkbenchWindowClass::_projection_from_menu() const {
  if (!widget_labeler_c) return core::ProjectionKind::Mean;
  return core::projection_kind(widget_labeler_c->ui->comboBox_projection->currentText().toStdString());
}

void WorkbenchWindowClass::onBoundaryChanged() {
  if (_boundary_binding) _boundary_binding->apply();
}

void WorkbenchWindowClass::generateEnfaceImages() {
  if (!_session->images().volume.valid() || !_session->labelMaps().maps) return;
  // The rebuild first writes a waiting en-face edit into the map: while a B-scan stroke is
  // painted it waits for the stroke's end, so the stroke's undo step never takes that edit in.
  if (!_frames_being_painted().empty()) {
    _after_strokes([this] { generateEnfaceImages(); });
    return;
  }
  // Nor is the en-face replaced under a stroke being painted on it: the debounce runs again.
  // The stroke is written back over the slab it was painted on (the rebuild flushes it first).
  if (zolvix::PixmarkPlot* enface = _enface_plot(); enface && enface->strokeActive()) {
    _session->boundary().rebuildTimer->start(session::BoundarySurface::kRebuildDelayMs);
    return;
  }
  const QString name = _editing_current_map();
  if (name.isEmpty() || !_session->labelMaps().labels(name)) return;
  // The B-scans and the en-face panel follow the rebuild (slabChanged, displayEnfaceChanged).
  _session->rebuildEnfaces(name);
  _scheduleMeasurementTableUpdate();
}

void WorkbenchWindowClass::onProjectionChanged(const QString& value) {
  session::BoundarySurface& surface = _session->boundary();
  surface.setProjection(core::projection_kind(value.toStdString()));
  const auto rebuild = [this] {
    if (!_session->images().volume.valid() || !_session->labelMaps().maps) return;
    const QString name = _editing_current_map();
    if (name.isEmpty()) return;
    // The en-faces over the slab there is; the slab itself is not rebuilt. The en-face panel
    // follows (displayEnfaceChanged).
    _session->rebuildEnfaces(name, session::BoundarySurface::Scope::EnfacesOnly);
  };
  // The label en-face is projected from the map again: not from a B-scan stroke still being
  // painted (it may yet be dropped), so that waits for the stroke's end, as the slab's rebuild
  // does; it is built with the projection chosen by then.
  if (!_frames_being_painted().empty()) {
    _after_strokes(rebuild);
    return;
  }
  rebuild();
}

// ---- frame navigation ------------------------------------------------------------------------------

void WorkbenchWindowClass::onFrameIdxChanged(int) {
  if (_boundary_binding) _boundary_binding->frameBoxChanged();  // the views follow the session's frame
}

void WorkbenchWindowClass::onIndicatorChanged(const QList<double>& indicatorPos) {
  if (indicatorPos.size() < 2 || !boundary_form) return;
  const double scale = (_enface_frame_scale != 0.0 && std::isfinite(_enface_frame_scale)) ? _enface_frame_scale : 1.0;
  const double q = indicatorPos[1] / scale;
  if (std::isnan(q)) return;
  const double k = std::nearbyint(q);  // halves to the even neighbour
  const int total = boundary_form->spinBox_total->value();
  const int frame = int(std::max(1.0, std::min(double(total), k + 1.0)));
  // The session's frame: the frame box, the volume canvases (frame, boundaries, redraw) and the
  // en-face frame line follow it, also when the frame is the one on show.
  _session->setFrame(frame - 1);
}

// ---- en-face write-back ----------------------------------------------------------------------------

void WorkbenchWindowClass::_bind_enface_press_gate() {
  if (!widget_labeler_c) return;
  gateEnfacePresses(
      widget_labeler_c->ui->widget->viewport(), [this] { return _enface_plot(); }, *_session,
      [this] { generateEnfaceImages(); });
}

void WorkbenchWindowClass::_bind_enface_writeback() {
  session::EnfaceWriteBack& writeBack = _session->writeBack();
  writeBack.hooks.active = [this] { return _session->images().volume.valid() && _session->labelMaps().maps.has_value(); };
  // The panel's label image at native size goes into a buffer kept from capture to capture
  // (the write-back copies it at once): a fresh one would pay a page fault for each of its
  // pages on every en-face stroke.
  writeBack.hooks.captureEnface = [this, buffer = nd::Array()]() mutable {
    zolvix::PixmarkPlot* plot = _enface_plot();
    return plot && plot->labelImageData.valid() ? _downsample_enface_label_from_plot(plot->labelImageData, &buffer)
                                                : nd::Array();
  };
  writeBack.hooks.slab = [this] {
    return session::EnfaceWriteBack::Slab{_session->boundary().top, _session->boundary().bottom, _session->boundary().slab, _session->boundary().useSlab};
  };
  // A plan that arrives while a B-scan stroke is painted is written once the stroke has ended.
  writeBack.hooks.strokeActive = [this] { return !_frames_being_painted().empty(); };
  writeBack.hooks.strokesBegun = [] { return zolvix::labelStrokesBegun(); };
  writeBack.hooks.painting = [this] {
    if (_frames_being_painted().empty()) return false;
    _after_strokes([this] { _session->writeBack().applyHeld(); });
    return true;
  };
}

bool WorkbenchWindowClass::_captureEnfaceSnapshot() { return _session->writeBack().captureSnapshot(); }

void WorkbenchWindowClass::_scheduleEnfaceSync(bool immediate) { _session->writeBack().schedule(immediate); }

void WorkbenchWindowClass::_processPendingEnfaceSync() { _session->writeBack().process(); }

void WorkbenchWindowClass::_onEnfaceSyncFinished(std::int64_t generation, EnfacePlanResult result,
                                                 MapIdentity map) {
  _session->writeBack().finish(generation, std::move(result), std::move(map));
}

// ---- measurements ------------------------------------------------------------------------------

void WorkbenchWindowClass::_scheduleMeasurementTableUpdate(int delay_ms) {
  if (_measurement_binding) _measurement_binding->schedule(delay_ms);
}

nd::Array WorkbenchWindowClass::_editing_label_enface(const QString& name) {
  // Every map gets an entry (possibly holding nothing) when it is loaded or created. A map
  // without one means the map set is out of step; the callers log that and clear the table
  // instead of inventing an entry. Only the counts are affected; no map data is touched.
  return _session->labelMaps().ensureEnface(name, _session->enfaceSlab());
}

void WorkbenchWindowClass::_processPendingMeasurementUpdate() {
  if (_measurement_binding) _measurement_binding->refresh();
}

void WorkbenchWindowClass::_updateBackgroundSyncStatus() {
  if (_status_binding) _status_binding->showBackgroundWork();
}

}  // namespace voxmark
