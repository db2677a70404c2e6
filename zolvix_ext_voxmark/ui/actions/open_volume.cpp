#include "zolvix_ext_voxmark/ui/actions/open_volume.h"

#include <QDir>
#include <QMessageBox>
#include <exception>

#include "common/logging.h"
#include "pyloader/errors.h"
#include "zolvix_ext_voxmark/io/file_reader.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/utils/fs_locations.h"
#include "zolvix_ext_voxmark/utils/utils.h"

// The window's category: these lines are the window's as before.
VOXMARK_LOGGER_DECLARE(lcWindow)

namespace voxmark {

OpenVolume::OpenVolume(session::Session& session, DialogService& dialogs, Views views, QString extensionName)
    : _session(session), _dialogs(dialogs), _views(std::move(views)), _extensionName(std::move(extensionName)) {}

nd::Array OpenVolume::readVolumeArray(const QString& file_path, const QString& title) {
  return io::FileReader(_session.loaderSettings(), _dialogs, _extensionName).loadVolumeArrayFromPath(file_path, title);
}

std::optional<QString> OpenVolume::promptReplaceOrOverlay() {
  const std::optional<int> chosen = _dialogs.choose(
      QMessageBox::Question, QStringLiteral("Volume Already Loaded"),
      QStringLiteral("A volume is already loaded.\n\nReplace the current volume, or overlay the new "
                     "volume as OCTA on top of the current OCT volume?"),
      {{QStringLiteral("Replace"), QMessageBox::AcceptRole}, {QStringLiteral("Overlay"), QMessageBox::ActionRole}});
  if (chosen == 0) return QStringLiteral("replace");
  if (chosen == 1) return QStringLiteral("overlay");
  return std::nullopt;
}

bool OpenVolume::loadVolumeFileAsOverlay(const QString& file_path) {
  // A reader that refuses the file says why; the reason is shown as for a volume that replaces
  // the loaded one, and the loaded volume with its OCTA volume stays.
  nd::Array loaded;
  QString reason;
  try {
    loaded = readVolumeArray(file_path, QStringLiteral("Select Overlay Data Field"));
  } catch (const pyloader::Cancelled&) {
    return false;  // the user cancelled the loader script: nothing to report
  } catch (const std::exception& e) {
    reason = QString::fromUtf8(e.what());
  }
  if (!loaded.valid()) {
    if (reason.isEmpty()) reason = QStringLiteral("No volume data could be read from the file.");
    if (_views.showStatus) _views.showStatus(QStringLiteral("Error loading overlay volume: ") + status_excerpt(reason), 0);
    qCWarning(lcWindow, "Error loading overlay volume from %s: %s", qPrintable(file_path), qPrintable(reason));
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Load Failed"),
                     QStringLiteral("Could not load overlay volume from:\n") +
                         fs_locations::format_path_for_display(file_path) + QStringLiteral("\n\n") + reason);
    return false;
  }
  // A single image becomes one frame; the file becomes the OCTA file list once it is applied.
  return _views.applyOcta && _views.applyOcta(loaded, file_path, QStringList{file_path});
}

void OpenVolume::loadOcta() {
  const std::optional<QString>& saveFolder = _session.volumeSet().saveFolder;
  const QString start = (saveFolder && !saveFolder->isEmpty()) ? *saveFolder : QDir::currentPath();
  const QString caption = QStringLiteral("Select OCTA Data File");
  const QString filter = QStringLiteral("OCTA Files (*.ssada *.octa *.dcm *.mat *.tif *.tiff);;All Files (*)");
  const QString file_path = _dialogs.openFile(caption, start, filter);
  if (file_path.isEmpty()) return;
  nd::Array loaded;
  QString reason;
  try {
    loaded = readVolumeArray(file_path, QStringLiteral("Select OCTA Data Field"));
  } catch (const pyloader::Cancelled&) {
    return;  // the user cancelled the loader script: nothing to report
  } catch (const std::exception& e) {
    reason = QStringLiteral("\n\n") + QString::fromUtf8(e.what());
  }
  if (!loaded.valid()) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Load Failed"),
                     QStringLiteral("Could not load OCTA data from:\n") + file_path + reason);
    return;
  }
  if (_views.applyOcta) _views.applyOcta(loaded, file_path, std::nullopt);
}

void OpenVolume::loadVolume() {
  const std::optional<QString>& saveFolder = _session.volumeSet().saveFolder;
  const QString start = (saveFolder && !saveFolder->isEmpty()) ? *saveFolder : QDir::currentPath();
  const QString caption = QStringLiteral("Select Volume Data File");
  const QString filter = QStringLiteral("Volume Data (*.kvd *.tiff *.tif *.mat *.*oct *.dcm);;All files (*)");
  const QString file_path = _dialogs.openFile(caption, start, filter);
  if (file_path.isEmpty()) return;
  if (_session.images().volume.valid()) {
    const std::optional<QString> choice = promptReplaceOrOverlay();
    if (!choice) return;
    if (*choice == QLatin1String("overlay")) {
      loadVolumeFileAsOverlay(file_path);
      return;
    }
    // Replacing the volume drops the label maps with it: unsaved edits are saved, discarded or
    // the load is given up, before the new file is read.
    if (_views.confirmReplace && !_views.confirmReplace()) return;
  }
  // The new set is one file with the companions found beside it. It is read before anything
  // of the loaded session is replaced: when it cannot be read, the previous file lists come
  // back and the loaded volume, its maps and the save folder stay as they were.
  if (!_views.openVolumeFiles || _views.openVolumeFiles({file_path}) == session::LoadOutcome::Refused) return;
  if (_views.showOpened) _views.showOpened(file_path, _session.volumeSet().saveFolder.value_or(QString()));
}

}  // namespace voxmark
