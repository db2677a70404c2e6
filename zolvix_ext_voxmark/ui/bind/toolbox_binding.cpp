#include "zolvix_ext_voxmark/ui/bind/toolbox_binding.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QSpinBox>

#include "zolvix_ext_voxmark/BrushPanel.h"

namespace voxmark {

namespace {
/// The spin boxes of the toolbox and the settings field each one edits.
template <typename F>
void for_each_spin(Ui_BrushPanel& f, session::ToolSettings& s, F&& call) {
  call(f.spinBox_size, s.size);
  call(f.spinBox_angle, s.angle);
  call(f.spinBox_hole, s.hole);
  call(f.spinBox_filt, s.filter);
  call(f.spinBox_thres_low, s.thresholdLower);
  call(f.spinBox_thres_up, s.thresholdUpper);
  call(f.spinBox_rg_low, s.rangeLower);
  call(f.spinBox_rg_up, s.rangeUpper);
  call(f.spinBox_propagation, s.propagation);
}
}  // namespace

ToolboxBinding::ToolboxBinding(Ui_BrushPanel& form, session::ToolSettings& settings, QObject* parent)
    : QObject(parent), _form(form), _settings(settings) {
  for_each_spin(_form, _settings, [this](QSpinBox* box, int& field) {
    connect(box, &QSpinBox::valueChanged, this, [&field](int v) { field = v; });
  });
  connect(_form.comboBox_shape, &QComboBox::currentTextChanged, this,
          [this](const QString& shape) { _settings.shape = shape; });
}

void ToolboxBinding::show() const {
  for_each_spin(_form, _settings, [](QSpinBox* box, int& field) {
    const QSignalBlocker block(box);
    box->setValue(field);
    field = box->value();  // a value outside the box's range is shown clamped, and kept so
  });
  const QSignalBlocker block(_form.comboBox_shape);
  const int index = _form.comboBox_shape->findText(_settings.shape);
  if (index >= 0) _form.comboBox_shape->setCurrentIndex(index);
  _settings.shape = _form.comboBox_shape->currentText();
}

}  // namespace voxmark
