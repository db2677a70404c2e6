#pragma once
// Modify-label dialog form: name field, colour button, description and Ok/Cancel (connected
// to the dialog's own accept and reject). The widget tree comes from LabelEditPanel.ui (class
// Ui_LabelEditPanel, translation context "LabelEditPanel").

#include "ui_LabelEditPanel.h"

namespace voxmark {
using ::Ui_LabelEditPanel;
}  // namespace voxmark
