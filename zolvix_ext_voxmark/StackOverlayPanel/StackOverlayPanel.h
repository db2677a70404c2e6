#pragma once
// Variant of the labeling panel control strip without the projection selector (400 x 300, toggle
// tooltip "Show/Hide Label"). Nothing in the workbench applies it; it is kept for completeness.
//
// StackOverlayPanel.ui names its class FormLabler, the same name as the other labeling panel form, so the
// translation context and the host's default object name are both "FormLabler". Two global
// classes of one name would break the one-definition rule, so the generated header is compiled
// inside voxmark::stack_overlay. uic runs with --no-implicit-includes for this form (see forms.cmake):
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

namespace voxmark::stack_overlay {
#include "ui_StackOverlayPanel.h"
}  // namespace voxmark::stack_overlay
