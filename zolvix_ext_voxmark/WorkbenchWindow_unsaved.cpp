// Unsaved label edits: before the tab closes (or the host quits), and before "Load Data...", a
// dropped volume file or a dropped workspace variable replaces the loaded volume, while the label
// maps hold edits that no file has, the user chooses to save them, to discard them or to keep
// things as they are.

#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/ui/actions/map_actions.h"

namespace voxmark {

// The question is the map actions' (MapActions::maybeSaveUnsavedEdits); "Save" runs their
// "Save As".
bool WorkbenchWindowClass::_maybe_save_unsaved_edits(const QString& question, const char* what) {
  return _map_actions->maybeSaveUnsavedEdits(question, what);
}

bool WorkbenchWindowClass::_maybe_save_before_close() { return _map_actions->maybeSaveBeforeClose(); }

bool WorkbenchWindowClass::_maybe_save_before_replace() { return _map_actions->maybeSaveBeforeReplace(); }

}  // namespace voxmark
