#pragma once
// Control strip of the labeling panels: projection selector, low contrast, colour-bar area, high
// contrast, show/hide-label toggle and label transparency above the image area.
//
// SliceOverlayPanel.ui names its class FormLabler, as the other labeling panel form does, so the
// translation context and the host's default object name are both "FormLabler". Two global
// classes of one name would break the one-definition rule, so the generated header is compiled
// inside voxmark::slice_overlay. Every header that the generated code includes is included here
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

namespace voxmark::slice_overlay {
#include "ui_SliceOverlayPanel.h"
}  // namespace voxmark::slice_overlay

static_assert(
    std::is_same_v<decltype(voxmark::slice_overlay::Ui_FormLabler::comboBox_projection), ::QComboBox*> &&
        std::is_same_v<decltype(voxmark::slice_overlay::Ui_FormLabler::widget),
                       ::plotkit::GraphicsLayoutWidget*>,
    "the generated form must use the global Qt and toolkit classes");
