#pragma once
// Variant of the labeling panel control strip without the projection selector (400 x 300, toggle
// tooltip "Show/Hide Label"). No panel of the workbench applies it.
//
// StackOverlayPanel.ui names its class FormLabler, as the other labeling panel form does, so the
// translation context and the host's default object name are both "FormLabler". Two global
// classes of one name would break the one-definition rule, so the generated header is compiled
// inside voxmark::stack_overlay. Every header that the generated code includes is included here
// first, outside the namespace, which makes the includes inside the namespace no-ops; the
// compile-time check at the end fails if a generated member ever names a type of the namespace.

#include <QtCore/QVariant>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>
#include <type_traits>

#include "plotkit/GraphicsLayoutWidget.h"

namespace voxmark::stack_overlay {
#include "ui_StackOverlayPanel.h"
}  // namespace voxmark::stack_overlay

static_assert(
    std::is_same_v<decltype(voxmark::stack_overlay::Ui_FormLabler::doubleSpinBox_low), ::QDoubleSpinBox*> &&
        std::is_same_v<decltype(voxmark::stack_overlay::Ui_FormLabler::widget),
                       ::plotkit::GraphicsLayoutWidget*>,
    "the generated form must use the global Qt and toolkit classes");
