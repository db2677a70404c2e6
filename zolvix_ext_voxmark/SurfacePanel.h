#pragma once
// Boundary controls: upper and lower boundary selectors with their offsets, and the current
// frame over the number of frames. The widget tree comes from SurfacePanel.ui (class
// Ui_SurfacePanel, translation context "SurfacePanel").

#include "ui_SurfacePanel.h"

namespace voxmark {
using ::Ui_SurfacePanel;
}  // namespace voxmark
