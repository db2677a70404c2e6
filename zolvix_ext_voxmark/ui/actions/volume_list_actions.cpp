#include "zolvix_ext_voxmark/ui/actions/volume_list_actions.h"

#include <QMessageBox>
#include <QScopedValueRollback>
#include <algorithm>
#include <exception>

#include "common/logging.h"
#include "zolvix_ext_voxmark/io/host_reads.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/ui/actions/curve_file.h"
#include "zolvix_ext_voxmark/ui/actions/map_actions.h"
#include "zolvix_ext_voxmark/ui/actions/volume_loading.h"
#include "zolvix_ext_voxmark/utils/paths.h"

// The window's category: these lines are the window's as before.
VOXMARK_LOGGER_DECLARE(lcWindow)

namespace voxmark {

VolumeListActions::VolumeListActions(session::Session& session, DialogService& dialogs, VolumeLoading& loading,
                                     MapActions& maps, QObject* parent)
    : QObject(parent), _session(session), _dialogs(dialogs), _loading(loading), _maps(maps) {}

// ---- stepping through the volume list ---------------------------------------------------------------

bool VolumeListActions::autosaveBeforeStep() {
  const session::Session::Navigation& nav = _session.navigation();
  if (!nav.autoSave) return true;
  const bool kvd = nav.autoSaveFormat == session::MapFileFormat::Kvd;
  try {
    _maps.saveCurrentMap(kvd);
    return true;
  } catch (const std::exception& e) {
    // The step is not taken: the labels of the volume being left were not saved.
    qCCritical(lcWindow, "Voxmark: Auto-save failed, the volume was not changed: %s", e.what());
    _dialogs.message(QMessageBox::Critical, QStringLiteral("Auto-save Failed"),
                     QStringLiteral("The label maps could not be saved, so the volume was not changed:\n\n") +
                         QString::fromUtf8(e.what()));
    return false;
  }
}

void VolumeListActions::previous() {
  // The number box's value: the session's list position, from 1.
  const int v = _session.navigation().listPosition + 1;
  if (!autosaveBeforeStep()) return;
  // At position 1 the number box keeps its value and signals nothing. The step's own save is
  // done: the number box's handler does not save a second time.
  const QScopedValueRollback saved(_stepAlreadySaved, true);
  if (v > 0) Q_EMIT stepBoxMoved(v - 1);
}

void VolumeListActions::next() {
  const int v = _session.navigation().listPosition + 1;
  if (!autosaveBeforeStep()) return;
  const int n = _session.volumeSet().volumes ? int(_session.volumeSet().volumes->size()) : 0;
  const QScopedValueRollback saved(_stepAlreadySaved, true);
  if (v < n) Q_EMIT stepBoxMoved(v + 1);
}

void VolumeListActions::stepBoxChanged(int idx) {
  if (!_session.volumeSet().volumes || _session.volumeSet().volumes->isEmpty()) return;
  const int n = int(_session.volumeSet().volumes->size());
  idx = std::clamp(idx, 1, n);
  _session.setListPosition(idx - 1);
  Q_EMIT listPositionChanged(idx - 1);
  if (_session.volumeSet().current != idx - 1) {
    // Stay on the loaded volume: the list position, the number box and the combo box are back
    // on it.
    auto stay = [&] {
      const int current = _session.volumeSet().current;
      if (current < 0 || current >= n) return;
      _session.setListPosition(current);
      Q_EMIT stayedOn(current);
    };
    if (_session.images().volume.valid() && !_stepAlreadySaved && !autosaveBeforeStep()) {
      stay();
      return;
    }
    // An entry that cannot be read leaves the loaded volume in place (the load reported why).
    if (_loading.loadEntry(idx - 1) == session::LoadOutcome::Refused) {
      if (_session.images().volume.valid()) stay();
      return;
    }
  } else {
    Q_EMIT entryShownAgain(idx - 1);
  }
  Q_EMIT stepEnded();
}

void VolumeListActions::selectSaveFolder() {
  const QString caption = QStringLiteral("Select the folder to save the labels");
  const QString start = _session.volumeSet().saveFolder ? *_session.volumeSet().saveFolder : QString();
  const QString folder = _dialogs.directory(caption, start);
  if (folder.isEmpty()) return;
  _session.setSaveFolder(folder);  // the save-folder field follows the session
}

// ---- boundary curves ---------------------------------------------------------

void VolumeListActions::reportUnreadableCurveFile(const QString& filePath, const QString& reason) {
  report_unreadable_curve_file(_dialogs, filePath, reason);
}

void VolumeListActions::loadCurve() {
  if (!_session.images().volume.valid()) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Warning"),
                     QStringLiteral("No volume data loaded. Please load a volume data first."));
    qCWarning(lcWindow, "Voxmark: No volume data loaded. Please load a volume data first.");
    return;
  }
  const QString caption = QStringLiteral("Select Boundary Curve Files");
  const QString filter = QStringLiteral("Curve files (*.json *.mat *.kvd *.dcm *.adat);;All files (*)");
  const QStringList files = _dialogs.openFiles(caption, QString(), filter);
  if (files.isEmpty()) return;

  // Each file is taken on its own: one that is refused is told, and the others are still read.
  const auto showStatus = [this](const QString& text, int timeoutMs) { Q_EMIT status(text, timeoutMs); };
  for (const QString& file_path : files) take_curve_file(_session, _dialogs, file_path, showStatus);
  Q_EMIT curvesLoaded();
}

}  // namespace voxmark
