#pragma once
// Side panel of the workbench: loading controls, the label-map list with its buttons and the
// label list. The widget tree comes from SidebarPanel.ui (class Ui_FormLabelPanel, translation
// context "FormLabelPanel"); its two lists are the extension's own list widgets, created with
// their group box as the only constructor argument.

#include "zolvix_ext_voxmark/LabelListTree.h"
#include "zolvix_ext_voxmark/MapListTree.h"

#include "ui_SidebarPanel.h"

namespace voxmark {
using ::Ui_FormLabelPanel;
}  // namespace voxmark
