#pragma once
// Image-list import dialog form: the source choice (file list, folder with a pattern, file
// selection), one stacked page per source and the Ok/Cancel buttons, which the form connects to
// the dialog's accept and reject. The widget tree comes from ImportStackPanel.ui (class
// Ui_DialogLoadVolumData, translation context "DialogLoadVolumData").

#include "ui_ImportStackPanel.h"

namespace voxmark {
using ::Ui_DialogLoadVolumData;
}  // namespace voxmark
