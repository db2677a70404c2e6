#include "zolvix_ext_voxmark/ui/actions/map_actions.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <exception>

#include "common/logging.h"
#include "zolvix/app/appContext.h"
#include "zolvix_ext_voxmark/io/file_table.h"
#include "zolvix_ext_voxmark/io/host_reads.h"
#include "zolvix_ext_voxmark/io/map_writer.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/ui/actions/host_link.h"
#include "zolvix_ext_voxmark/utils/fs_locations.h"
#include "zolvix_ext_voxmark/utils/utils.h"

// The window's category: these lines are the window's as before.
VOXMARK_LOGGER_DECLARE(lcWindow)

namespace voxmark {

MapActions::MapActions(session::Session& session, DialogService& dialogs, const HostLink& host,
                       QString extensionName, QObject* parent)
    : QObject(parent),
      _session(session),
      _dialogs(dialogs),
      _host(host),
      _extensionName(std::move(extensionName)) {
  // Edits discarded for a new volume are gone only once the session really replaces the maps.
  connect(&_session, &session::Session::volumeChanged, this, [this] {
    if (!_discardedForReplace) return;
    _discardedForReplace = false;
    qCInfo(lcWindow, "Voxmark: unsaved label changes discarded as the volume is replaced");
  });
}

void MapActions::replaceEnded() { _discardedForReplace = false; }

void MapActions::showStatus(const QString& text, int timeoutMs) { Q_EMIT status(text, timeoutMs); }

// ---- adding a map ------------------------------------------------------------------------------------

void MapActions::addLabelMap() {
  const std::optional<QString> name =
      _dialogs.text(QStringLiteral("Add Label Map"), QStringLiteral("Enter the label map name:"), QString());
  if (!name) return;
  if (!_session.labelMaps().maps || !_session.images().volume.valid()) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Warning"),
                     QStringLiteral("No volume data loaded. Please load a volume data first."));
    return;
  }
  // The new map is current at once; the map list and the views follow the session.
  if (!_session.addEmptyMap(*name)) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Warning"),
                     QStringLiteral("The label map name '") + *name + QStringLiteral("' already exists!"));
    return;
  }
  Q_EMIT mapAdded(*name);
}

// ---- saving ----------------------------------------------------------------------------------------

void MapActions::reportSaved(const session::SaveReport& saved) {
  if (saved.format == session::MapFileFormat::Stack) {
    showStatus(QStringLiteral("Saved %1 label map(s) to %2").arg(saved.names.size()).arg(saved.path), 3000);
    qCInfo(lcWindow, "Voxmark: Saved %d label map(s) to %s - Maps: %s", int(saved.names.size()),
           qPrintable(saved.path), qPrintable(saved.names.join(QStringLiteral(", "))));
  } else {
    showStatus(QStringLiteral("Saved label map to ") + saved.path, 3000);
    qCInfo(lcWindow, "Voxmark: Saved label map to %s", qPrintable(saved.path));
  }
}

void MapActions::saveCurrentMap(bool kvd) {
  if (!_session.images().volume.valid()) return;
  const session::MapFileFormat format = kvd ? session::MapFileFormat::Kvd : session::MapFileFormat::Stack;
  const std::optional<QString> path = _session.quickSavePath(format);
  if (!path) {
    qCWarning(lcWindow, "Voxmark: no file name for the current volume; label maps not saved");
    return;
  }
  if (!_session.labelMaps().maps) return;
  io::HostMapWriter writer;
  reportSaved(_session.saveMaps(*path, format, writer, _extensionName));
}

bool MapActions::hasMapsToSave() {
  if (!_session.images().volume.valid()) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("No Data"), QStringLiteral("No volume data loaded to save."));
    return false;
  }
  if (!_session.labelMaps().maps || _session.labelMaps().maps->empty()) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("No Labels"), QStringLiteral("No label data to save."));
    return false;
  }
  return true;
}

void MapActions::saveAs() {
  if (!hasMapsToSave()) return;
  const std::optional<QString> stem = _session.volumeSet().currentStem();
  if (!stem) {
    qCWarning(lcWindow, "Voxmark: no file name for the current volume; label maps not saved");
    return;
  }
  const QString filter = QStringLiteral("TIFF Files (*.tiff *.tif);;MAT Files (*.mat);;KVD Files (*.kvd);;All Files (*)");
  const bool kvd = _session.navigation().autoSaveFormat == session::MapFileFormat::Kvd;
  const QString proposed = *stem + (kvd ? QStringLiteral("_lmp.kvd") : QStringLiteral("_lmp.tiff"));
  // The save-folder field writes what is typed into the session: its folder is the field's text.
  QString folder = _session.volumeSet().saveFolder.value_or(QString());
  if (folder.isEmpty()) folder = QFileInfo(_session.volumeSet().volumes->at(_session.volumeSet().current)).path();
  const QString start = QDir(folder).filePath(proposed);
  QString chosen_filter;
  QString path = _dialogs.saveFile(QStringLiteral("Save Label Map As"), start, filter, &chosen_filter);
  if (path.isEmpty()) return;
  const QString p = path;
  using Format = session::MapFileFormat;
  const auto [saveAs, completed] = io::labelMapSaveTarget(chosen_filter, path);
  path = completed;
  const Format format = saveAs == io::SaveAs::Mat   ? Format::Mat
                        : saveAs == io::SaveAs::Kvd ? Format::Kvd
                                                    : Format::Stack;
  // The dialog confirmed overwriting only the name the user typed: a completed name that
  // exists is asked about here.
  if (path.size() != p.size() && QFileInfo::exists(path)) {
    const QMessageBox::StandardButton answer =
        _dialogs.ask(QMessageBox::Question, QStringLiteral("Confirm Overwrite"),
                     QStringLiteral("The file '%1' already exists. Do you want to replace it?").arg(path),
                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
  }
  QString error;
  try {
    io::HostMapWriter writer;
    reportSaved(_session.saveMaps(path, format, writer, _extensionName));
    return;
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  // The status bar may still tell of an earlier save: it now says this one failed.
  showStatus(QStringLiteral("Failed to save label map to ") + path);
  _dialogs.message(QMessageBox::Critical, QStringLiteral("Save Error"),
                   QStringLiteral("Failed to save label map:\n") + error);
  qCCritical(lcWindow, "Voxmark: Failed to save label map to %s: %s", qPrintable(path), qPrintable(error));
}

// ---- workspace ---------------------------------------------------------------------------------------

void MapActions::saveToWorkspace() {
  if (!hasMapsToSave()) return;
  zolvix::AppContext* context = _host.appContext.data();
  if (!context) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Workspace Not Available"),
                     QStringLiteral("Workspace is not available in this context."));
    return;
  }
  auto* manager = context->component<zolvix::WorkspaceManager>(QStringLiteral("workspace_manager"));
  if (!manager) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Workspace Not Available"),
                     QStringLiteral("Cannot access workspace manager."));
    return;
  }
  const std::optional<QString> stem = _session.volumeSet().currentStem();
  const QString initial = Utils::sanitize_variable_name(stem.value_or(QString()) + QStringLiteral("_labels"));
  const std::optional<QString> name =
      _dialogs.text(QStringLiteral("Save to Workspace"), QStringLiteral("Enter variable name:"), initial);
  if (!name || name->isEmpty()) return;
  QString rest = *name;
  rest.remove(QLatin1Char('_'));
  bool valid = !rest.isEmpty() && !name->at(0).isDigit();
  for (const QChar c : rest) valid = valid && c.isLetterOrNumber();
  if (!valid) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Invalid Name"),
                     QStringLiteral("Variable name must be a valid Python identifier (letters, numbers, and "
                                    "underscores only, cannot start with a number)."));
    return;
  }
  QString error;
  try {
    // An en-face edit still waiting for its write-back is part of the maps being published.
    _session.writeBack().flush();
    zolvix::DataDict& store = manager->get_workspace_data();
    QStringList quoted;
    for (const auto& [key, value] : *_session.labelMaps().maps) {
      // The workspace gets copies (a variable that shares a map would let it be changed behind
      // the session's back); frames never touched are left out of the copy, unread.
      const nd::Array saved = session::Session::mapForSaving(value.as_array());
      store.set(key, nd::Value(saved.shares_buffer(value.as_array()) ? saved.copy() : saved));
      quoted << QStringLiteral("'") + QString::fromStdString(key) + QStringLiteral("'");
    }
    manager->update_workspace_data(store, QStringLiteral("voxmark"));
    const QString list = QStringLiteral("[") + quoted.join(QStringLiteral(", ")) + QStringLiteral("]");
    showStatus(QStringLiteral("Saved label maps to workspace variables: ") + list, 3000);
    qCInfo(lcWindow, "Voxmark: Saved label maps to workspace variables: %s", qPrintable(list));
    return;
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  // The status bar may still tell of an earlier save: it now says this one failed.
  showStatus(QStringLiteral("Failed to save label maps to the workspace"));
  _dialogs.message(QMessageBox::Critical, QStringLiteral("Save Error"),
                   QStringLiteral("Failed to save to workspace:\n") + error);
  qCCritical(lcWindow, "Voxmark: Failed to save to workspace: %s", qPrintable(error));
}

// ---- loading label-map files ---------------------------------------------------------------------------

std::pair<std::optional<nd::Dict>, QString> MapActions::extractLabelMapsFromTaggedData(const nd::Value& tagged) const {
  return io::labelMapsFromRecord(tagged, _extensionName);
}

void MapActions::loadLabelMap() {
  if (!_session.images().volume.valid()) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Warning"),
                     QStringLiteral("No volume data loaded. Please load a volume data first."));
    qCWarning(lcWindow, "Voxmark: No volume data loaded. Please load a volume data first.");
    return;
  }
  const QString caption = QStringLiteral("Select Label Map Files");
  const QString filter = QStringLiteral("Label Map files (*.tiff *.tif *.kvd *.mat *.png);;All files (*)");
  const QStringList files = _dialogs.openFiles(caption, QString(), filter);
  if (files.isEmpty()) return;
  loadLabelMapFile(files.first());
}

void MapActions::loadLabelMapFile(const QString& file_path) {
  // The host's label-map reader, then the file's tagged-data record.
  io::LabelMapFileRead read = io::readLabelMapFile(file_path, _extensionName);
  std::optional<nd::Dict> maps = std::move(read.maps);
  const QString notes = read.notes;
  if (!maps) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Warning"),
                     QStringLiteral("No valid label map data found in the selected file.\n\nFile: ") +
                         fs_locations::format_path_for_display(file_path));
    qCWarning(lcWindow, "Voxmark: No valid label map data found in the selected file.");
    return;
  }
  const QString shownPath = fs_locations::format_path_for_display(file_path);
  // A file whose record holds no maps loads nothing: the maps, their notes, the current map
  // and the unsaved state stay as they are, and the user is told.
  if (maps->empty()) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Warning"),
                     QStringLiteral("The selected file holds no label maps; nothing was loaded.\n\nFile: ") + shownPath);
    qCWarning(lcWindow, "Voxmark: %s holds no label maps; nothing was loaded.", qPrintable(file_path));
    return;
  }
  // The session takes the maps by the rule of every label map, or refuses the whole file.
  const session::Session::MapFileImport imported =
      _session.addLabelMapFile(file_path, session::LabelMapsRead{std::move(maps), notes});
  for (qsizetype i = 0; i < imported.infos.size(); ++i) {
    _dialogs.message(QMessageBox::Information, QStringLiteral("Info"), imported.infos[i]);
    qCInfo(lcWindow, "Voxmark: %s", qPrintable(imported.infoLogs[i]));
  }
  if (imported.refusal) {
    const QString& reason = imported.refusal->reason;
    if (imported.refusal->notALabelMap) {
      _dialogs.message(QMessageBox::Warning, QStringLiteral("Invalid Label Map"),
                       QStringLiteral("The label maps of the selected file were not loaded.\n\nFile: ") +
                           shownPath + QStringLiteral("\n\n") + reason);
      qCWarning(lcWindow, "Voxmark: %s was not loaded: %s", qPrintable(file_path), qPrintable(reason));
    } else {
      _dialogs.message(QMessageBox::Warning, QStringLiteral("Warning"),
                       reason + QStringLiteral("\n\nFile: ") + shownPath);
      qCWarning(lcWindow, "Voxmark: %s", qPrintable(reason));
    }
    return;
  }
  if (imported.added.isEmpty()) return;
  Q_EMIT mapFileLoaded(imported.added.front());
  qCInfo(lcWindow, "Voxmark: Loaded label map: %s", qPrintable(file_path));
  showStatus(QStringLiteral("Loaded label map: ") + file_path, 3000);
}

// ---- unsaved label edits ---------------------------------------------------------------------------

bool MapActions::maybeSaveUnsavedEdits(const QString& question, const char* what) {
  _discardedForReplace = false;
  // An en-face edit still waiting for its write-back is an edit as well: it lands first.
  _session.writeBack().flush();
  if (!_session.isDirty() || !_session.images().volume.valid() || !_session.labelMaps().maps) return true;
  // A box closed without an answer counts as Cancel.
  const QMessageBox::StandardButton answer =
      _dialogs.ask(QMessageBox::Warning, QStringLiteral("Unsaved Label Changes"),
                   QStringLiteral("The label maps have changes that were not saved.\n\n") + question,
                   QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save,
                   QMessageBox::Cancel);
  if (answer == QMessageBox::Discard) {
    // Before a replace the edits are still there until the new volume is in place (a load that
    // fails or is cancelled keeps them): the line is written then.
    if (what)
      qCInfo(lcWindow, "Voxmark: unsaved label changes discarded %s", what);
    else
      _discardedForReplace = true;
    return true;
  }
  if (answer != QMessageBox::Save) return false;
  saveAs();
  // A save that was cancelled or failed (and said so) leaves the changes unsaved: nothing goes on.
  return !_session.isDirty();
}

bool MapActions::maybeSaveBeforeClose() {
  return maybeSaveUnsavedEdits(QStringLiteral("Save them before closing?"), "on close");
}

bool MapActions::maybeSaveBeforeReplace() {
  return maybeSaveUnsavedEdits(QStringLiteral("Save them before the volume is replaced?"), nullptr);
}

}  // namespace voxmark
