// Unsaved label edits: before the tab closes (or the host quits), and before "Load Data...", a
// dropped volume file or a dropped workspace variable replaces the loaded volume, while the label
// maps hold edits that no file has, the user chooses to save them, to discard them or to keep
// things as they are.
#include <QMessageBox>

#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"

namespace voxmark {

bool WorkbenchWindowClass::_maybe_save_unsaved_edits(const QString& question, const char* what) {
  // An en-face edit still waiting for its write-back is an edit as well: it lands first.
  _session->writeBack().flush();
  if (!_session->isDirty() || !_session->images().volume.valid() || !_session->labelMaps().maps) return true;
  // A box closed without an answer counts as Cancel.
  const QMessageBox::StandardButton answer =
      _dialogs.ask(QMessageBox::Warning, QStringLiteral("Unsaved Label Changes"),
                   QStringLiteral("The label maps have changes that were not saved.\n\n") + question,
                   QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save,
                   QMessageBox::Cancel);
  if (answer == QMessageBox::Discard) {
    qCInfo(lcWindow, "Voxmark: unsaved label changes discarded %s", what);
    return true;
  }
  if (answer != QMessageBox::Save) return false;
  onSaveAs();
  // A save that was cancelled or failed (and said so) leaves the changes unsaved: nothing goes on.
  return !_session->isDirty();
}

bool WorkbenchWindowClass::_maybe_save_before_close() {
  return _maybe_save_unsaved_edits(QStringLiteral("Save them before closing?"), "on close");
}

bool WorkbenchWindowClass::_maybe_save_before_replace() {
  return _maybe_save_unsaved_edits(QStringLiteral("Save them before the volume is replaced?"),
                                   "as the volume is replaced");
}

}  // namespace voxmark
