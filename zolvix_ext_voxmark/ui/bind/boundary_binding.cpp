#include "zolvix_ext_voxmark/ui/bind/boundary_binding.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QSpinBox>

#include "zolvix_ext_voxmark/SurfacePanel.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"

namespace voxmark {

BoundaryBinding::BoundaryBinding(Ui_SurfacePanel& form, session::Session& session, const ActionReporter& reporter,
                                 QObject* parent)
    : QObject(parent), _form(form), _session(session), _surface(session.boundary()) {
  // The layer texts and offsets are read by apply() itself.
  const char* const what = "Voxmark: boundary choice";
  const ActionText failed{"Error", "Failed to change the boundary:"};
  for (QComboBox* layer : {_form.comboBox_upper_layer, _form.comboBox_lower_layer})
    connect(layer, &QComboBox::currentTextChanged, this,
            guard_action(reporter, what, failed, [this](const QString&) { apply(); }));
  for (QSpinBox* offset : {_form.spinBox_lower_offset, _form.spinBox_upper_offset})
    connect(offset, &QSpinBox::valueChanged, this, guard_action(reporter, what, failed, [this](int) { apply(); }));
  connect(_form.spinBox_current_frame_idx, &QSpinBox::valueChanged, this,
          guard_action(reporter, "Voxmark: frame box", {"Error", "Failed to change the frame:"},
                       [this](int) { frameBoxChanged(); }));
  connect(&_session, &session::Session::frameChanged, this, guard_slot("Voxmark: frame box", [this](int frame) {
            const QSignalBlocker block(_form.spinBox_current_frame_idx);
            _form.spinBox_current_frame_idx->setValue(frame + 1);
          }));
  connect(&_session, &session::Session::volumeChanged, this, guard_slot(what, [this] { showVolume(); }));
  // Curves taken from a file or the workspace: the layer selectors offer their layers, the first
  // and the last chosen.
  connect(&_surface, &session::BoundarySurface::curvesChanged, this, guard_slot("Voxmark: layer selectors", [this] {
            if (!_surface.curvesDict()) return;
            _surface.refreshLayerNames();
            show(_surface.defaultChoice(), /*showOffsets=*/true);
          }));
}

void BoundaryBinding::frameBoxChanged() const { _session.setFrame(_form.spinBox_current_frame_idx->value() - 1); }

void BoundaryBinding::showVolume() const {
  if (!_session.images().volume.valid()) return;
  // The choice the new volume starts with: its first and last layer, with the offsets the
  // session kept or reset.
  if (_surface.curvesDict()) show(_surface.choice, /*showOffsets=*/true);
  const int frames = int(_session.images().volume.dim(0));
  {
    const QSignalBlocker block(_form.spinBox_current_frame_idx);
    _form.spinBox_current_frame_idx->setRange(1, frames);
    _form.spinBox_current_frame_idx->setValue(_session.navigation().frame + 1);
  }
  _form.spinBox_total->setRange(1, frames);
  _form.spinBox_total->setValue(frames);
}

session::BoundaryChoice BoundaryBinding::choice() const {
  session::BoundaryChoice c;
  c.upperLayer = _form.comboBox_upper_layer->currentText();
  c.upperOffset = _form.spinBox_upper_offset->value();
  c.lowerLayer = _form.comboBox_lower_layer->currentText();
  c.lowerOffset = _form.spinBox_lower_offset->value();
  return c;
}

void BoundaryBinding::apply() const {
  // Without a volume or curves nothing changes; otherwise the boundaries follow at once (the
  // volume canvases hear of it through boundariesChanged) and the slab after the debounce.
  _surface.setChoice(choice());
}

void BoundaryBinding::show(const session::BoundaryChoice& c, bool showOffsets) const {
  Ui_SurfacePanel& f = _form;
  const QSignalBlocker b1(f.comboBox_upper_layer), b2(f.comboBox_lower_layer), b3(f.spinBox_upper_offset),
      b4(f.spinBox_lower_offset);
  f.comboBox_upper_layer->clear();
  f.comboBox_lower_layer->clear();
  QStringList names;
  for (const auto& [display, layer] : _surface.layerNames) names << QString::fromStdString(display);
  f.comboBox_upper_layer->addItems(names);
  f.comboBox_upper_layer->setCurrentIndex(f.comboBox_upper_layer->findText(c.upperLayer));
  f.comboBox_lower_layer->addItems(names);
  f.comboBox_lower_layer->setCurrentIndex(f.comboBox_lower_layer->findText(c.lowerLayer));
  if (showOffsets) {
    f.spinBox_upper_offset->setValue(int(c.upperOffset));
    f.spinBox_lower_offset->setValue(int(c.lowerOffset));
  }
}

}  // namespace voxmark
