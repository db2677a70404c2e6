#pragma once
// Add-label dialog form: editable name combo, colour button, description and Ok/Cancel
// (connected to the dialog's own accept and reject). The widget tree comes from
// LabelCreatePanel.ui (class Ui_LabelCreatePanel, translation context "LabelCreatePanel").

#include "ui_LabelCreatePanel.h"

namespace voxmark {
using ::Ui_LabelCreatePanel;
}  // namespace voxmark
