#pragma once
// Binds the toolbox to the session's tool settings, both ways: show() puts the settings into
// the toolbox's widgets without their signals, and every change the user makes in the toolbox
// is written into the settings before the window's handler for it runs (the binding connects
// first). The tool buttons are not bound here: the window's tool handler decides which tool a
// click leaves on and records it.

#include <QObject>

#include "zolvix_ext_voxmark/session/tool_settings.h"

class Ui_BrushPanel;

namespace voxmark {

class ToolboxBinding : public QObject {
  Q_OBJECT
 public:
  ToolboxBinding(Ui_BrushPanel& form, session::ToolSettings& settings, QObject* parent = nullptr);

  /// The toolbox shows `settings` (signals blocked).
  void show() const;

 private:
  Ui_BrushPanel& _form;
  session::ToolSettings& _settings;
};

}  // namespace voxmark
