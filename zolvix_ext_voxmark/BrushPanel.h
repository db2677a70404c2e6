#pragma once
// Toolbox strip of the workbench: tool size, shape and angle, post-processing sizes, the five
// tool buttons with their threshold offsets, the measurement table and the notes editor.
// The widget tree comes from BrushPanel.ui (class Ui_BrushPanel, translation context
// "BrushPanel"); the window applies it to its toolbox widget and wires every control itself.

#include "ui_BrushPanel.h"

namespace voxmark {
using ::Ui_BrushPanel;
}  // namespace voxmark
