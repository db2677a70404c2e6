#include "zolvix_ext_voxmark/ui/actions/open_volume.h"

#include <QDir>
#include <QMessageBox>
#include <algorithm>
#include <exception>

#include "common/logging.h"
#include "pyloader/errors.h"
#include "zolvix_ext_voxmark/io/file_reader.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/ui/actions/map_actions.h"
#include "zolvix_ext_voxmark/ui/actions/volume_loading.h"
#include "zolvix_ext_voxmark/utils/fs_locations.h"
#include "zolvix_ext_voxmark/utils/utils.h"

// The window's category: these lines are the window's as before.
VOXMARK_LOGGER_DECLARE(lcWindow)

namespace voxmark {

OpenVolume::OpenVolume(session::Session& session, DialogService& dialogs, VolumeLoading& loading, MapActions& maps,
                       QString extensionName, QObject* parent)
    : QObject(parent),
      _session(session),
      _dialogs(dialogs),
      _loading(loading),
      _maps(maps),
      _extensionName(std::move(extensionName)) {}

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
    // The user cancelled the loader script or the field picker: nothing failed, and the status
    // bar no longer tells of an earlier attempt.
    Q_EMIT status(QStringLiteral("Loading overlay volume cancelled"), 5000);
    return false;
  } catch (const std::exception& e) {
    reason = QString::fromUtf8(e.what());
  }
  if (!loaded.valid()) {
    if (reason.isEmpty()) reason = QStringLiteral("No volume data could be read from the file.");
    Q_EMIT status(QStringLiteral("Error loading overlay volume: ") + status_excerpt(reason), 0);
    qCWarning(lcWindow, "Error loading overlay volume from %s: %s", qPrintable(file_path), qPrintable(reason));
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Load Failed"),
                     QStringLiteral("Could not load overlay volume from:\n") +
                         fs_locations::format_path_for_display(file_path) + QStringLiteral("\n\n") + reason);
    return false;
  }
  // A single image becomes one frame; the file becomes the OCTA file list once it is applied.
  return applyOcta(loaded, file_path, QStringList{file_path});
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
  applyOcta(loaded, file_path, std::nullopt);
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
    if (!_maps.maybeSaveBeforeReplace()) return;
  }
  // The new set is one file with the companions found beside it. It is read before anything
  // of the loaded session is replaced: when it cannot be read, the previous file lists come
  // back and the loaded volume, its maps and the save folder stay as they were.
  const session::LoadOutcome outcome = _loading.openFiles({file_path});
  _maps.replaceEnded();
  if (outcome == session::LoadOutcome::Refused) return;
  Q_EMIT opened(file_path, _session.volumeSet().saveFolder.value_or(QString()));
}

// ---- the OCTA volume ----------------------------------------------------------------------------

namespace {
QString shape_text(const nd::Array& a, int axes) {
  QStringList parts;
  for (int k = 0; k < std::min(axes, a.ndim()); ++k) parts << QString::number(a.dim(k));
  return QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}
}  // namespace

bool OpenVolume::applyOcta(const nd::Array& given, const QString& file_path, const std::optional<QStringList>& sources) {
  // The session takes the array (a single en-face image as one frame) or refuses it, keeping
  // the OCTA volume held before.
  const session::Session::OctaResult result = _session.setOcta(given, sources);
  if (result.outcome == session::Session::OctaOutcome::Refused) {
    qCWarning(lcWindow, "OCTA data of shape %s from %s refused", qPrintable(result.shape), qPrintable(file_path));
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Load Failed"),
                     QStringLiteral("Could not load OCTA data from:\n") +
                         fs_locations::format_path_for_display(file_path) +
                         QStringLiteral("\n\nThe data has the shape ") + result.shape +
                         QStringLiteral("; OCTA data needs two axes (one en-face image) or three (frames, depth, width)."));
    return false;
  }
  if (result.outcome == session::Session::OctaOutcome::DoesNotFit && !confirmOctaSize()) return false;
  Q_EMIT octaApplied(file_path);
  Q_EMIT status(QStringLiteral("Loaded OCTA: ") + fs_locations::format_path_for_display(file_path), 3000);
  return true;
}

bool OpenVolume::confirmOctaSize() {
  if (_session.octaFitsVolume()) return true;
  const QMessageBox::StandardButton answer = _dialogs.ask(
      QMessageBox::Question, QStringLiteral("OCTA Size Mismatch"),
      QStringLiteral("The OCTA data size ") + shape_text(_session.images().octa, _session.images().octa.ndim()) +
          QStringLiteral(" does not match the loaded OCT volume size ") + shape_text(_session.images().volume, 3) +
          QStringLiteral(".\n\nClear OCTA data?"),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
  if (answer != QMessageBox::Yes) return true;
  _session.clearOcta();
  Q_EMIT octaCleared();
  return false;
}

}  // namespace voxmark
