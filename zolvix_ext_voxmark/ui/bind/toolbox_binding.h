#pragma once
// Binds the toolbox to the session's tool settings, both ways: every change the user makes in
// the toolbox (a number, the shape, a tool button) is written into the session's settings, and
// the toolbox shows the settings whenever they are set (without the widgets' signals). The
// T-Range pair stays ordered (lower never above upper). The notes field shows the notes of a
// new volume.

#include <QObject>
#include <QString>

class Ui_BrushPanel;
class QSpinBox;

namespace voxmark {

class ActionReporter;
namespace session {
class Session;
}

class ToolboxBinding : public QObject {
  Q_OBJECT
 public:
  /// A failed change of the user is told through `reporter`, which must outlive the binding.
  ToolboxBinding(Ui_BrushPanel& form, session::Session& session, const ActionReporter& reporter,
                 QObject* parent = nullptr);

  /// The toolbox shows the session's settings (signals blocked); a value outside a box's range
  /// is shown clamped and kept so.
  void show() const;
  /// The notes field shows the notes of the maps (without its signal).
  void showNotes() const;
  /// A click on the tool button of toolbox name `tool` ("brush", "changeLabel", "thresholdLow",
  /// "thresholdUp", "thresholdRange"): the other buttons are unchecked and the canvas tool of
  /// the button, or "off" when it is unchecked now, becomes the session's tool. Any other name
  /// changes nothing.
  void chooseTool(const QString& tool);
  /// The T-Range box `name` ("low"; anything else: the upper box) changed: the pair is kept
  /// ordered (the box that crossed the other is set back to it) and goes to the session.
  void rangeChanged(const QString& name, int value);
  /// A canvas's wheel changed the brush size (or, with `angle`, the angle) to `value`: the box
  /// shows it, clamped, and the session takes it from `origin`, which shows it already.
  void canvasChanged(bool angle, int value, const QObject* origin);

 private:
  Ui_BrushPanel& _form;
  session::Session& _session;
};

}  // namespace voxmark
