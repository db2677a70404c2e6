#pragma once
// Control strip of the labeling panels: projection selector, low contrast, colour-bar area, high
// contrast, show/hide-label toggle and label transparency above the image area.
//
// SliceOverlayPanel.ui names its class FormLabler, the same name as the other labeling panel form, so the
// translation context and the host's default object name are both "FormLabler". Two global
// classes of one name would break the one-definition rule, so the generated header is compiled
// inside voxmark::slice_overlay. uic runs with --no-implicit-includes for this form (see forms.cmake):
// everything the generated code needs is included here, outside the namespace.

#include <QtCore/QVariant>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include "plotkit/GraphicsLayoutWidget.h"

namespace voxmark::slice_overlay {
#include "ui_SliceOverlayPanel.h"
}  // namespace voxmark::slice_overlay
