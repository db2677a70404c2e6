/*
 * Seeds a dialog from the session's loader settings, runs it through the dialog service and writes
 * its result back on acceptance.
 */
#include "zolvix_ext_voxmark/ui/actions/loader_settings_action.h"

#include <QDialog>

#include "zolvix_ext_voxmark/DialogCustomLoader/loader_binding_dialog.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"

namespace voxmark {

// Only references are kept, so the session and the dialog service must outlive this action.
LoaderSettingsAction::LoaderSettingsAction(session::Session& session, DialogService& dialogs)
    : _session(session), _dialogs(dialogs) {}

void LoaderSettingsAction::run() {
  // A new dialog each time, starting from the current settings.
  LoaderBindingDialog dialog(_dialogs.parent(), _session.loaderSettings());
  const int result = _dialogs.run(dialog);
  // Any other result, such as a cancel, skips the setter, so edits made in the dialog vanish with
  // it.
  if (result == QDialog::Accepted) _session.setLoaderSettings(dialog.get_loader_settings());
}

}  // namespace voxmark
