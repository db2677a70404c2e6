/*
 * Keeps the toolbox widgets and the session's tool settings equal in both directions. A change in
 * a widget copies the session's current settings, alters only what that widget edits and hands the
 * copy back through setTools with the bits of the changed fields. The session's toolsChanged
 * signal leads to show(), which refills the widgets with their signals blocked, so showing a
 * setting does not count as another user change. Values are read back from the widgets after being
 * set, so the session ends up holding what the widgets can display.
 */
#include "zolvix_ext_voxmark/ui/bind/toolbox_binding.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QToolButton>
#include <utility>
#include <vector>

#include "zolvix_ext_voxmark/BrushPanel.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"

namespace voxmark {

namespace {
/// The spin boxes of the toolbox and the settings field each one edits.
std::vector<std::pair<QSpinBox*, int session::ToolSettings::*>> spin_fields(const Ui_BrushPanel& f) {
  using S = session::ToolSettings;
  // Both the constructor's connections and show() walk this table, so a box added here is
  // connected and refreshed alike.
  return {{f.spinBox_size, &S::size},
          {f.spinBox_angle, &S::angle},
          {f.spinBox_hole, &S::hole},
          {f.spinBox_filt, &S::filter},
          {f.spinBox_thres_low, &S::thresholdLower},
          {f.spinBox_thres_up, &S::thresholdUpper},
          {f.spinBox_rg_low, &S::rangeLower},
          {f.spinBox_rg_up, &S::rangeUpper},
          {f.spinBox_propagation, &S::propagation}};
}
}  // namespace

ToolboxBinding::ToolboxBinding(Ui_BrushPanel& form, session::Session& session, const ActionReporter& reporter,
                               QObject* parent)
    : QObject(parent), _form(form), _session(session) {
  const char* const what = "Voxmark: handler";
  const char* const setting = "Voxmark: tool setting";
  const ActionText failed{"Error", "Failed to change the tool settings:"};
  for (const auto& [box, field] : spin_fields(_form)) {
    // A write of one field could send a lower bound above the upper one, so these two boxes get
    // their own slots below.
    if (box == _form.spinBox_rg_low || box == _form.spinBox_rg_up) continue;  // rangeChanged
    connect(box, &QSpinBox::valueChanged, this, guard_action(reporter, setting, failed, [this, field = field](int v) {
              session::ToolSettings t = _session.tools();
              t.*field = v;
              _session.setTools(t, session::ToolSettings::bit(field));
            }));
  }
  connect(_form.comboBox_shape, &QComboBox::currentTextChanged, this,
          guard_action(reporter, setting, failed, [this](const QString& shape) {
            session::ToolSettings t = _session.tools();
            t.shape = shape;
            _session.setTools(t, session::ToolSettings::Shape);
          }));
  connect(_form.spinBox_rg_low, &QSpinBox::valueChanged, this,
          guard_action(reporter, setting, failed, [this](int v) { rangeChanged(QStringLiteral("low"), v); }));
  connect(_form.spinBox_rg_up, &QSpinBox::valueChanged, this,
          guard_action(reporter, setting, failed, [this](int v) { rangeChanged(QStringLiteral("up"), v); }));
  connect(&_session, &session::Session::toolsChanged, this, guard_slot(what, [this](unsigned, const QObject*) { show(); }));
  // A new volume's notes.
  connect(&_session, &session::Session::volumeChanged, this, guard_slot(what, [this] {
            // After a failed load there is no valid volume, and the field keeps the text it had.
            if (_session.images().volume.valid()) showNotes();
          }));
  // Runs after the connections are made, and may already write clamped values back to the session.
  show();
}

void ToolboxBinding::showNotes() const {
  const QSignalBlocker block(_form.plainTextEdit_notes);
  _form.plainTextEdit_notes->setPlainText(_session.labelMaps().notes);
}

void ToolboxBinding::show() const {
  session::ToolSettings t = _session.tools();
  for (const auto& [box, field] : spin_fields(_form)) {
    const QSignalBlocker block(box);
    box->setValue(t.*field);
    t.*field = box->value();  // a value outside the box's range is shown clamped, and kept so
  }
  {
    const QSignalBlocker block(_form.comboBox_shape);
    // A shape the box does not list gives -1: the selection stays, and its text replaces the
    // unknown shape in the copy.
    const int index = _form.comboBox_shape->findText(t.shape);
    if (index >= 0) _form.comboBox_shape->setCurrentIndex(index);
    t.shape = _form.comboBox_shape->currentText();
  }
  // Writes back only when a widget altered something. With a box maximum of 100, a size of 500
  // becomes 100 and is sent once; a show() that this triggers finds 100 on both sides and stops.
  if (!(t == _session.tools())) _session.setTools(t);
}

void ToolboxBinding::chooseTool(const QString& tool) {
  const Ui_BrushPanel& f = _form;
  struct Tool {
    QToolButton* button;
    const char* toolboxName;
    const char* canvasName;
  };
  const Tool tools[] = {{f.toolButton_brush, "brush", "brush"},
                        {f.toolButton_change_label, "changeLabel", "changelabel"},
                        {f.toolButton_thres_low, "thresholdLow", "thresholdlower"},
                        {f.toolButton_thres_up, "thresholdUp", "thresholdupper"},
                        {f.toolButton_thres_range, "thresholdRange", "thresholdbetween"}};
  const Tool* chosen = nullptr;
  for (const Tool& t : tools)
    if (tool == QLatin1String(t.toolboxName)) chosen = &t;
  if (!chosen) return;  // not a toolbox name: no button changes, no canvas is called
  for (const Tool& t : tools)
    if (&t != chosen) t.button->setChecked(false);
  session::ToolSettings settings = _session.tools();
  // The button's state after the click decides: "thresholdLow" gives "thresholdlower" while
  // checked, and a second click that unchecks it gives "off".
  settings.tool = chosen->button->isChecked() ? QString::fromLatin1(chosen->canvasName) : QStringLiteral("off");
  _session.setTools(settings, session::ToolSettings::Tool);
}

void ToolboxBinding::rangeChanged(const QString& name, int value) {
  QSpinBox* low = _form.spinBox_rg_low;
  QSpinBox* up = _form.spinBox_rg_up;
  // Keeps low <= up; the corrected box re-enters here through its own connection.
  if (name == QLatin1String("low")) {
    // With up at 40, a low of 50 is set back to 40. That setValue runs this method again with 40,
    // which sends 40/40 before the outer call goes on.
    if (value > up->value()) low->setValue(up->value());
  } else if (value < low->value()) {
    up->setValue(low->value());
  }
  // The pair reaches every canvas, as the other tool parameters do, so the en-face range tool
  // selects with the bounds the toolbox shows.
  session::ToolSettings t = _session.tools();
  // Read from the boxes, since `value` may be the crossing number just corrected.
  t.rangeLower = low->value();
  t.rangeUpper = up->value();
  _session.setTools(t, session::ToolSettings::RangeLower | session::ToolSettings::RangeUpper);
}

void ToolboxBinding::canvasChanged(bool angle, int value, const QObject* origin) {
  QSpinBox* box = angle ? _form.spinBox_angle : _form.spinBox_size;
  {
    // Unblocked, the box's own slot would send the change without `origin`, and the canvas would
    // be handed back its own change.
    const QSignalBlocker block(box);
    box->setValue(value);
  }
  session::ToolSettings t = _session.tools();
  (angle ? t.angle : t.size) = box->value();
  _session.setTools(t, angle ? session::ToolSettings::Angle : session::ToolSettings::Size, origin);
}

}  // namespace voxmark
