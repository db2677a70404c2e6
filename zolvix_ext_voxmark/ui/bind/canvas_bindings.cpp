#include "zolvix_ext_voxmark/ui/bind/canvas_bindings.h"

#include <QGraphicsPathItem>
#include <algorithm>
#include <set>
#include <string>

#include "plotkit/ColorBarItem.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/SliceOverlayPanel/SliceCanvas.h"
#include "zolvix_ext_voxmark/StackOverlayPanel/StackCanvas.h"
#include "zolvix_ext_voxmark/core/square.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"

namespace voxmark {

namespace {

/// Fits a canvas's view to its content without letting the (possibly hidden) tool cursor
/// count, and gives the cursor back the visibility it had.
void fit_canvas_view(zolvix::LabelCanvasBase& plot) {
  QGraphicsPathItem* cursor = plot.cursorItem;
  const bool visible = cursor && cursor->isVisible();
  if (cursor) cursor->setVisible(false);
  plot.vb->autoRange();
  if (cursor) cursor->setVisible(visible);
}

/// The label map `name` of the session; throws when there is none.
const nd::Array& map_named(const session::Session& s, const QString& name) {
  const std::optional<nd::Dict>& maps = s.labelMaps().maps;
  if (!maps) throw std::runtime_error("volume_mask holds nothing");
  const nd::Value* v = maps->find(name.toStdString());
  if (!v) throw nd::ValueError("volume_mask has no entry '" + name.toStdString() + "'");
  if (!v->is_array()) throw nd::ValueError("volume_mask entry '" + name.toStdString() + "' holds no image");
  return v->as_array();
}

/// The label map `name` of the session, null when there is none.
const nd::Array* find_map(const session::Session& s, const QString& name) {
  const std::optional<nd::Dict>& maps = s.labelMaps().maps;
  if (!maps) return nullptr;
  const nd::Value* v = maps->find(name.toStdString());
  return v && v->is_array() ? &v->as_array() : nullptr;
}

/// The current map's name; throws when no map is current.
QString current_map(const session::Session& s) {
  const QString& name = s.labelMaps().current();
  if (name.isEmpty()) throw std::runtime_error("no label map is selected");
  return name;
}

/// Whether a map that was in `before` is no longer in the set.
bool map_removed(const QStringList& before, const QStringList& now) {
  return std::any_of(before.begin(), before.end(), [&](const QString& n) { return !now.contains(n); });
}

}  // namespace

// ---- PaintBinding --------------------------------------------------------------------------------

PaintBinding::PaintBinding(zolvix::LabelCanvasBase& canvas, session::Session& session, bool volumeCanvas,
                           QObject* parent)
    : QObject(parent),
      _canvas(canvas),
      _volumeCanvas(volumeCanvas ? static_cast<zolvix::VoxmarkPlot*>(&canvas) : nullptr),
      _session(session) {
  // Every canvas paints with what the toolbox shows from the start: the brush size, the
  // threshold offsets and range, the label colours.
  const session::ToolSettings& t = _session.tools();
  _canvas.setCursorSize(t.size);
  _canvas.setLoDiff(t.rangeLower);
  _canvas.setUpDiff(t.rangeUpper);
  _canvas.setOffset_lower(t.thresholdLower);
  _canvas.setOffset_upper(t.thresholdUpper);
  _canvas.setLabelColors(_session.labels().colorTable());

  connect(&_session, &session::Session::toolsChanged, this,
          guard_slot("Voxmark: tool settings", [this](unsigned fields, const QObject* origin) { showTools(fields, origin); }));
  // After every load (or a load that failed), each canvas is sent the whole state again.
  connect(&_session, &session::Session::volumeChanged, this, guard_slot("Voxmark: tool settings", [this] { showAll(); }));
  connect(&_session.labels(), &session::LabelCatalogue::edited, this,
          guard_slot("Voxmark: label colours", [this] { _canvas.setLabelColors(_session.labels().colorTable()); }));
  connect(&_session, &session::Session::selectedLabelChanged, this,
          guard_slot("Voxmark: label selection", [this](int row) {
            if (takesVolumeSettings()) _canvas.setCurrentColorIndex(row + 1);
          }));
}

bool PaintBinding::takesVolumeSettings() const { return !_volumeCanvas || _volumeCanvas->volumeData.valid(); }

void PaintBinding::showTools(unsigned fields, const QObject* origin) {
  using F = session::ToolSettings;
  // The canvas's own wheel: it holds the change already. A change from something that is no
  // canvas and no toolbox (origin not null) reaches no canvas.
  if (origin && (origin == &_canvas || !qobject_cast<const zolvix::LabelCanvasBase*>(origin))) return;
  const session::ToolSettings& t = _session.tools();
  // A B-scan canvas takes the settings that act on a volume only while it holds one.
  const bool volume = takesVolumeSettings();
  if ((fields & F::Tool) && volume) _canvas.setLabelTool(t.tool);
  if (fields & F::Shape) _canvas.setToolShape(t.shape);
  if (fields & F::Size) _canvas.setCursorSize(t.size);
  if (fields & F::Angle) _canvas.setToolAngle(t.angle);
  if (!volume) return;
  if (fields & F::Hole) _canvas.setFillHole(t.hole);
  if (fields & F::Filter) _canvas.setRemoveRgn(t.filter);
  if (fields & F::ThresholdLower) _canvas.setOffset_lower(t.thresholdLower);
  if (fields & F::ThresholdUpper) _canvas.setOffset_upper(t.thresholdUpper);
  if (fields & F::RangeLower) _canvas.setLoDiff(t.rangeLower);
  if (fields & F::RangeUpper) _canvas.setUpDiff(t.rangeUpper);
  if (_volumeCanvas && (fields & F::Propagation)) _volumeCanvas->setPropagateStep(t.propagation - 1);
}

void PaintBinding::showAll() {
  const session::ToolSettings& t = _session.tools();
  _canvas.setLabelTool(t.tool);
  _canvas.setToolShape(t.shape);
  _canvas.setCursorSize(t.size);
  _canvas.setToolAngle(t.angle);
  _canvas.setFillHole(t.hole);
  _canvas.setRemoveRgn(t.filter);
  _canvas.setOffset_lower(t.thresholdLower);
  _canvas.setOffset_upper(t.thresholdUpper);
  _canvas.setLoDiff(t.rangeLower);
  _canvas.setUpDiff(t.rangeUpper);
  _canvas.setCurrentColorIndex(_session.navigation().label + 1);
  _canvas.setLabelColors(_session.labels().colorTable());
  if (_volumeCanvas) _volumeCanvas->setPropagateStep(t.propagation - 1);
}

// ---- BscanBinding --------------------------------------------------------------------------------

BscanBinding::BscanBinding(StackCanvas& panel, session::Session& session, Role role, QObject* parent)
    : QObject(parent), _panel(panel), _session(session), _role(role) {
  session::Session& s = _session;
  session::LabelMapSet& maps = s.labelMaps();
  session::BoundarySurface& surface = s.boundary();
  // A new volume (or none after a failed load): the panel shows it, or is emptied when it
  // cannot be shown.
  connect(&s, &session::Session::volumeChanged, this, guard_slot("Voxmark: volume display", [this] {
            try {
              showVolume();
            } catch (...) {
              clear();
              throw;
            }
          }));
  if (_role == Role::Octa)
    connect(&s, &session::Session::octaChanged, this, guard_slot("Voxmark: OCTA display", [this] { showOcta(); }));
  connect(&maps, &session::LabelMapSet::currentMapChanged, this, guard_slot("Voxmark: map display", [this] {
            if (!_session.puttingVolumeInPlace()) showCurrentMap();
          }));
  // A map deleted: the canvas shows the current map again.
  connect(&maps, &session::LabelMapSet::mapsChanged, this, guard_slot("Voxmark: map display", [this] {
            const QStringList names = _session.labelMaps().names();
            const QStringList before = std::exchange(_mapNames, names);
            if (!_session.puttingVolumeInPlace() && map_removed(before, names)) showCurrentMap();
          }));
  connect(&surface, &session::BoundarySurface::boundariesChanged, this,
          guard_slot("Voxmark: boundary display", [this] { showBoundaries(); }));
  connect(&surface, &session::BoundarySurface::slabChanged, this, guard_slot("Voxmark: slab display", [this] {
            if (!_session.puttingVolumeInPlace()) showSlab();
          }));
  connect(&s, &session::Session::frameChanged, this, guard_slot("Voxmark: frame display", [this](int f) { showFrame(f); }));
  connect(&s, &session::Session::framesChanged, this, guard_slot("Voxmark: label display",
                                                                  [this](const QString& name, const session::FramesEdit& e) {
                                                                    showFramesEdited(name, e);
                                                                  }));
  connect(&s.writeBack(), &session::EnfaceWriteBack::applied, this,
          guard_slot("Voxmark: en-face write-back display", [this](const QString& name, bool, const QList<int>& frames) {
            showWrittenBack(name, frames);
          }));
  // Made last: after a load it sends the tool state once the panel shows the volume.
  _paint = new PaintBinding(*panel.voxmark_plot, session, /*volumeCanvas=*/true, this);
}

zolvix::VoxmarkPlot& BscanBinding::plot() const { return *_panel.voxmark_plot; }

bool BscanBinding::hasVolume() const { return plot().volumeData.valid(); }

void BscanBinding::shareMap(zolvix::VoxmarkPlot& plot, const nd::Array& map) {
  const nd::Array& held = plot.labelVolumeData();
  if (held.valid() && map.valid() && held.shares_buffer(map) && held.raw() == map.raw() && held.shape() == map.shape())
    return;
  plot.setLabelBuffer(map);
}

void BscanBinding::clear() { _panel.clear_display(); }

void BscanBinding::showVolume() {
  _mapNames = _session.labelMaps().names();
  const session::Session& s = _session;
  if (_role == Role::Octa) {
    _panel.clear_display();
    showOcta();
    if (hasVolume()) fit_canvas_view(plot());
    return;
  }
  if (!s.images().volume.valid()) {  // a load that failed: nothing to show
    _panel.clear_display();
    return;
  }
  zolvix::VoxmarkPlot& p = plot();
  const session::BoundarySurface& b = s.boundary();
  p.setVolumeData(s.images().volume);
  shareMap(p, map_named(s, current_map(s)));
  p.setSlab(b.slab, b.top ? nd::Value(*b.top) : nd::Value(), b.bottom ? nd::Value(*b.bottom) : nd::Value());
  p.setBoundaries(b.upper, b.lower);
  if (_panel.colorbar) _panel.colorbar->setImageItem(p.imageItemBFrame);
  _panel.set_data_range(s.images().range);
  p.setCurrentFrameIndex(s.navigation().frame);
  _panel._updateDisplay();
  fit_canvas_view(p);
}

void BscanBinding::showOcta() {
  if (_role != Role::Octa) return;
  const session::Session& s = _session;
  zolvix::VoxmarkPlot& p = plot();
  _panel.sync_overlay_colorbar(s.images().octa.valid());
  if (s.images().volume.valid()) {
    p.setVolumeData(s.images().volume);
    if (s.labelMaps().maps && !s.labelMaps().current().isEmpty()) shareMap(p, map_named(s, current_map(s)));
    const session::BoundarySurface& b = s.boundary();
    if (b.slab && b.top && b.bottom) p.setSlab(b.slab, nd::Value(*b.top), nd::Value(*b.bottom));
    p.setBoundaries(b.upper, b.lower);
    _panel.set_data_range(s.images().octa.valid() ? s.images().octaRange : s.images().range);
  } else if (s.images().octa.valid()) {
    p.setVolumeData(s.images().octa);
    _panel.set_data_range(s.images().octaRange);
  } else {
    _panel.clear_display();
    return;
  }
  p.setCurrentFrameIndex(s.navigation().frame);
  _panel._updateDisplay();
}

void BscanBinding::showCurrentMap() {
  const QString& name = _session.labelMaps().current();
  if (name.isEmpty() || !hasVolume()) return;
  if (const nd::Array* map = find_map(_session, name)) shareMap(plot(), *map);
}

void BscanBinding::showSlab() {
  const session::BoundarySurface& b = _session.boundary();
  if (!b.top || !b.bottom || !hasVolume()) return;
  plot().setSlab(b.slab, nd::Value(*b.top), nd::Value(*b.bottom));
  plot().setBoundaries(b.upper, b.lower);
}

void BscanBinding::showBoundaries() {
  if (hasVolume()) plot().setBoundaries(_session.boundary().upper, _session.boundary().lower);
}

void BscanBinding::showFrame(int frame) {
  if (hasVolume()) {
    plot().setCurrentFrameIndex(frame);
    plot().setBoundaries(_session.boundary().upper, _session.boundary().lower);
  }
  _panel._updateDisplay();
}

void BscanBinding::showFramesEdited(const QString& name, const session::FramesEdit& edit) {
  // The canvases share the map's buffer: the others only redraw, and nothing is handed back to
  // the canvas that made the edit.
  if (name != _session.labelMaps().current() || edit.origin == &plot()) return;
  // A stroke, undo or redo of another canvas: only the part it changed is drawn again.
  const auto* from = qobject_cast<const zolvix::VoxmarkPlot*>(edit.origin);
  plot().refreshFrames(QList<int>(edit.frames.begin(), edit.frames.end()), from ? from->lastEditRect() : QRect());
}

void BscanBinding::showWrittenBack(const QString& name, const QList<int>& frames) {
  // The canvases show the map's own buffer: they redraw the frames written and keep their
  // stroke histories.
  if (frames.isEmpty() || name != _session.labelMaps().current()) return;
  const nd::Array* map = find_map(_session, name);
  if (!map) return;
  shareMap(plot(), *map);
  // Only the box of the frame shown that the step may have written is drawn again.
  QRect changed;
  if (const core::EnfaceUndo* step = _session.writeBack().written(); step && step->shape == map->shape()) {
    const core::EnfaceUndo::Box box = step->frame_box(plot().currentFrameIdx);
    if (box.empty()) return;  // nothing written on the frame shown
    changed = QRect(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
  }
  plot().refreshFrames(frames, changed);
}

// ---- EnfaceBinding -------------------------------------------------------------------------------

EnfaceBinding::EnfaceBinding(SliceCanvas& panel, session::Session& session, int& side, double& frameScale,
                             double& ascanScale, QObject* parent)
    : QObject(parent), _panel(panel), _session(session), _side(side), _frameScale(frameScale), _ascanScale(ascanScale) {
  session::Session& s = _session;
  session::LabelMapSet& maps = s.labelMaps();
  connect(&s, &session::Session::volumeChanged, this, guard_slot("Voxmark: en-face display", [this] {
            try {
              showVolume();
            } catch (...) {
              clear();
              throw;
            }
          }));
  // A new display en-face (a rebuild or another projection): shown with the current map's
  // label en-face.
  connect(&s.boundary(), &session::BoundarySurface::displayEnfaceChanged, this,
          guard_slot("Voxmark: en-face display", [this] {
            if (!_session.puttingVolumeInPlace()) show(_session.boundary().displayEnface, currentEnface());
          }));
  connect(&maps, &session::LabelMapSet::currentMapChanged, this, guard_slot("Voxmark: en-face display", [this] {
            if (_session.puttingVolumeInPlace() || _session.labelMaps().current().isEmpty()) return;
            show({}, _session.labelMaps().ensureEnface(_session.labelMaps().current(), _session.enfaceSlab()));
          }));
  // A map deleted: the panel shows the current map's en-face again.
  connect(&maps, &session::LabelMapSet::mapsChanged, this, guard_slot("Voxmark: en-face display", [this] {
            const QStringList names = _session.labelMaps().names();
            const QStringList before = std::exchange(_mapNames, names);
            if (_session.puttingVolumeInPlace() || !map_removed(before, names)) return;
            if (const nd::Array label = currentEnface(); label.valid()) show({}, label);
          }));
  connect(&s, &session::Session::frameChanged, this, guard_slot("Voxmark: frame line", [this](int f) { showFrame(f); }));
  connect(&s, &session::Session::framesChanged, this,
          guard_slot("Voxmark: en-face rows", [this](const QString& name, const session::FramesEdit& e) {
            showFramesEdited(name, e);
          }));
  // A write-back leaves the panel as the user painted it; an undo or a redo shows the map again.
  connect(&s.writeBack(), &session::EnfaceWriteBack::applied, this,
          guard_slot("Voxmark: en-face write-back display", [this](const QString& name, bool undo, const QList<int>&) {
            if (!undo || name != _session.labelMaps().current() || !_session.labelMaps().labels(name)) return;
            show({}, _session.labelMaps().ensureEnface(name, _session.enfaceSlab()));
          }));
  // Made last: after a load it sends the tool state once the panel shows the volume.
  _paint = new PaintBinding(*panel.pixmark_plot, session, /*volumeCanvas=*/false, this);
}

zolvix::PixmarkPlot& EnfaceBinding::plot() const { return *_panel.pixmark_plot; }

nd::Array EnfaceBinding::currentEnface() const {
  const session::LabelMapSet& maps = _session.labelMaps();
  const std::string current = maps.current().toStdString();
  if (maps.enfaces && maps.enfaces->contains(current) && maps.enfaces->at(current).is_array())
    return maps.enfaces->at(current).as_array();
  return {};
}

void EnfaceBinding::setSquare(std::int64_t frames, std::int64_t cols) {
  if (frames <= 0 || cols <= 0) {
    _side = 1;
    _frameScale = 1.0;
    _ascanScale = 1.0;
    return;
  }
  _side = int(std::max(frames, cols));
  _frameScale = double(_side) / double(frames);
  _ascanScale = double(_side) / double(cols);
}

std::vector<double> EnfaceBinding::indicatorPos(double frame) const {
  const double scale = _frameScale == 0.0 ? 1.0 : _frameScale;
  const double p = frame * scale;
  return {p, p};
}

void EnfaceBinding::show(const nd::Array& image, const nd::Array& label, bool draw) {
  zolvix::PixmarkPlot& p = plot();
  if (image.valid()) {
    setSquare(image.dim(0), image.ndim() > 1 ? image.dim(1) : 0);
    p.setImage(core::_nearest_square_upsample(image));
  }
  if (label.valid()) {
    setSquare(label.dim(0), label.ndim() > 1 ? label.dim(1) : 0);
    // Stretched straight into the panel's label buffer when it has the shape and nobody else
    // holds it: a map switch or a new map then meets no fresh memory. Otherwise the panel
    // takes its own copy of the stretched image (never the session's en-face itself).
    const bool inPlace = label.ndim() == 2 && label.dtype() == nd::DType::u8 && label.dim(0) > 0 && label.dim(1) > 0 &&
                         p.replaceLabelImage(nd::Shape{std::max(label.dim(0), label.dim(1)), std::max(label.dim(0), label.dim(1))},
                                             [&](nd::Array& square) { core::_nearest_square_upsample_into(label, square); });
    if (!inPlace) p.setLabelImageData(core::_nearest_square_upsample(label));
  }
  const int side = _side > 0 ? _side : 1;
  p.setPlotSize({side, side});
  if (draw) p.plot();
}

void EnfaceBinding::clear() {
  plot().clear();
  plot().setLabelImageData(nd::Array());
}

void EnfaceBinding::showVolume() {
  _mapNames = _session.labelMaps().names();
  // The square display starts afresh with every volume.
  _side = 1;
  _frameScale = 1.0;
  _ascanScale = 1.0;
  zolvix::PixmarkPlot& p = plot();
  const session::Session& s = _session;
  if (!s.images().volume.valid()) {  // a load that failed: nothing to show
    clear();
    return;
  }
  p.setDirection(1);
  p.setTransposed(false);
  // An entry that holds nothing yet (a label en-face not built) is passed on as nothing: the
  // panel keeps its label image.
  const QString name = current_map(s);
  if (!s.labelMaps().enfaces) throw std::runtime_error("enface_image_mask holds nothing");
  const nd::Value* entry = s.labelMaps().enfaces->find(name.toStdString());
  if (!entry) throw nd::ValueError("enface_image_mask has no entry '" + name.toStdString() + "'");
  // The frame line is placed before the panel is drawn, so the drawing shows it.
  const nd::Array label = entry->is_array() ? entry->as_array() : nd::Array();
  const nd::Array& image = s.boundary().displayEnface;
  const nd::Array& shaped = label.valid() ? label : image;
  if (shaped.valid()) setSquare(shaped.dim(0), shaped.ndim() > 1 ? shaped.dim(1) : 0);
  p.setLineIndicatorPos(indicatorPos(s.navigation().frame));
  show(image, label, true);
  fit_canvas_view(p);
}

void EnfaceBinding::showFrame(int frame) {
  plot().setLineIndicatorPos(indicatorPos(double(frame)));
  plot().plot_update_line_indicator_item();
}

void EnfaceBinding::showFramesEdited(const QString& name, const session::FramesEdit& edit) {
  if (name != _session.labelMaps().current()) return;
  // The panel redraws only the rows of those frames when it shows this en-face's shape already;
  // otherwise it is given the whole label en-face.
  const nd::Array& shown = edit.shown;
  zolvix::PixmarkPlot& p = plot();
  std::optional<std::pair<std::int64_t, std::int64_t>> rows;
  if (!p.strokeActive()) rows = core::_nearest_square_upsample_rows(shown, p.labelImageData, edit.frames);
  if (!rows || !p.labelImageRowsChanged(int(rows->first), int(rows->second))) show({}, shown);
}

}  // namespace voxmark
