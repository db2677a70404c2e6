// Drop import: what a drop on the workbench loads, and the import of host workspace variables.
// The log lines go to the window's log category, where they were written before.
#include "zolvix_ext_voxmark/ui/actions/drop_import.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QScopeGuard>
#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>

#include "common/logging.h"
#include "pyloader/errors.h"
#include "zolvix/utils/utilsCommon.h"
#include "zolvix_ext_voxmark/core/file_types.h"
#include "zolvix_ext_voxmark/core/label_values.h"
#include "zolvix_ext_voxmark/io/file_table.h"
#include "zolvix_ext_voxmark/io/host_reads.h"
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/ui/actions/curve_file.h"
#include "zolvix_ext_voxmark/ui/actions/host_link.h"
#include "zolvix_ext_voxmark/ui/actions/map_actions.h"
#include "zolvix_ext_voxmark/ui/actions/open_volume.h"
#include "zolvix_ext_voxmark/ui/actions/volume_loading.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"
#include "zolvix_ext_voxmark/utils/fs_locations.h"
#include "zolvix_ext_voxmark/utils/paths.h"

VOXMARK_LOGGER_DECLARE(lcWindow)

namespace voxmark {

DropImport::DropImport(session::Session& session, DialogService& dialogs, VolumeLoading& loading, OpenVolume& open,
                       MapActions& maps, const HostLink& host, QString appName, QObject* parent)
    : QObject(parent),
      _session(session),
      _dialogs(dialogs),
      _loading(loading),
      _open(open),
      _maps(maps),
      _host(host),
      _appName(std::move(appName)) {}

// ---- dropped folders -------------------------------------------------------------------------------

QStringList DropImport::scanDirectory(const QString& directory_path) {
  QStringList found;
  const QString start = fs_locations::normalize_existing_dir_path(directory_path).value_or(directory_path);
  try {
    std::function<void(const QString&)> walk = [&](const QString& folder) {
      const QDir dir(folder);
      if (!dir.exists() || !dir.isReadable()) return;
      QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
      std::sort(names.begin(), names.end());  // code-point order, case-sensitive
      for (const QString& name : names) {
        if (!io::isDropExtension(name)) continue;
        if (const std::optional<QString> p = fs_locations::normalize_existing_file_path(dir.filePath(name)))
          if (!p->isEmpty()) found << *p;
      }
      const QFileInfoList subs = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort);
      for (const QFileInfo& sub : subs)
        if (!sub.isSymLink()) walk(sub.filePath());
    };
    walk(start);
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error scanning directory %s: %s", qPrintable(directory_path), e.what());
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Drop Failed"),
                     QStringLiteral("Could not scan the dropped folder:\n") +
                     fs_locations::format_path_for_display(directory_path, 120) + QStringLiteral("\n\n") +
                     QString::fromUtf8(e.what()));
  }
  return found;
}

// ---- dispatch ------------------------------------------------------------------------------------

std::optional<QString> DropImport::detectFileType(const QString& file_path, const QString& app_name) {
  const std::optional<core::DroppedFileType> type = io::detectFileType(file_path, app_name);
  if (!type) return std::nullopt;
  return core::toText(*type);
}

std::pair<QStringList, QStringList> DropImport::promptDroppedFileType(const QStringList& file_paths) {
  if (file_paths.isEmpty()) return {};
  const std::optional<int> chosen = _dialogs.choose(
      QMessageBox::Question, core::kDroppedFileTypeTitle,
      core::droppedFilePromptText(file_paths,
                                  [](const QString& p) { return fs_locations::format_path_for_display(p); }),
      {{core::kDroppedFileVolumeButton, QMessageBox::AcceptRole},
       {core::kDroppedFileLabelButton, QMessageBox::ActionRole}});
  core::DroppedFileChoice choice = core::DroppedFileChoice::Cancel;
  if (chosen == 0) choice = core::DroppedFileChoice::Volume;
  else if (chosen == 1) choice = core::DroppedFileChoice::Label;
  return core::splitDroppedFiles(choice, file_paths);
}

void DropImport::loadDroppedFiles(const QStringList& file_paths) {
  if (file_paths.isEmpty()) return;
  bool cursorSet = false;
  try {
    QStringList volumes, labels, curves, octas, undetermined, unsupported;
    for (const QString& path : file_paths) {
      if (io::isOctaByName(path)) {
        octas << path;
        continue;
      }
      if (!io::isDropExtension(path)) {
        unsupported << path;
        continue;
      }
      const std::optional<QString> kind = detectFileType(path, _appName);
      if (kind == QLatin1String("volume")) volumes << path;
      else if (kind == QLatin1String("label")) labels << path;
      else if (kind == QLatin1String("segmentation")) curves << path;
      else if (kind == QLatin1String("octa")) octas << path;
      else undetermined << path;
    }
    if (!unsupported.isEmpty()) {
      _dialogs.message(QMessageBox::Warning, QStringLiteral("Unsupported Files"),
                       QStringLiteral("The dropped file type is not supported.\n\nFile: ") +
                       fs_locations::format_path_for_display(unsupported.first()));
    }
    if (!undetermined.isEmpty()) {
      const auto [asVolumes, asLabels] = promptDroppedFileType(undetermined);
      volumes << asVolumes;
      labels << asLabels;
    }
    if (volumes.isEmpty() && labels.isEmpty() && curves.isEmpty() && octas.isEmpty()) {
      if (unsupported.isEmpty()) {
        _dialogs.message(QMessageBox::Warning, QStringLiteral("Drop Failed"),
                         QStringLiteral("No loadable files were found in the dropped item.\n\nPath: ") +
                         fs_locations::format_path_for_display(file_paths.first()));
      }
      return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    cursorSet = true;
    // Label maps, curves and OCTA files dropped together with a volume belong to that volume:
    // when it was not loaded (the replace question cancelled, loaded as an overlay, or
    // refused), they are not put on the volume on show.
    if (!volumes.isEmpty()) {
      if (!loadVolumeFiles(volumes)) {
        if (!(labels.isEmpty() && curves.isEmpty() && octas.isEmpty())) {
          qCWarning(lcWindow, "Voxmark: %d file(s) dropped with a volume that was not loaded were not loaded",
                    int(labels.size() + curves.size() + octas.size()));
          Q_EMIT status(QStringLiteral("The label, curve and OCTA files dropped with the volume were not loaded"), 5000);
        }
        labels.clear();
        curves.clear();
        octas.clear();
      } else {
        // A dropped file that is the label-map companion of a dropped volume belongs to that
        // volume, which reads it when it is loaded (the first one just was): it is not added
        // again to the volume on show under another name.
        const auto canonical = [](const QString& path) {
          const QString c = QFileInfo(path).canonicalFilePath();
          return c.isEmpty() ? path : c;
        };
        QStringList companions;
        for (const QString& c : _session.volumeSet().labelMaps.value_or(QStringList()))
          if (!c.isEmpty()) companions << canonical(c);
        labels.removeIf([&](const QString& path) { return companions.contains(canonical(path)); });
      }
    }
    if (!labels.isEmpty()) loadLabelFiles(labels);
    if (!curves.isEmpty()) loadCurveFiles(curves);
    if (!octas.isEmpty()) loadOctaFiles(octas);
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error in _load_dropped_files: %s", e.what());
    _dialogs.message(QMessageBox::Critical, QStringLiteral("Error"),
                     QStringLiteral("Failed to load dropped files:\n") + QString::fromUtf8(e.what()));
  }
  if (cursorSet) QApplication::restoreOverrideCursor();
}

// ---- loaders of each kind ------------------------------------------------------------------------

bool DropImport::loadVolumeFiles(const QStringList& volume_files) {
  if (volume_files.isEmpty()) return false;
  try {
    if (_session.images().volume.valid()) {
      const std::optional<QString> choice = _open.promptReplaceOrOverlay();
      if (!choice) return false;
      if (*choice == QLatin1String("overlay")) {
        _open.loadVolumeFileAsOverlay(volume_files.first());
        return false;
      }
      // As for "Load Data...": unsaved label edits are saved or discarded first, or the drop
      // loads nothing.
      if (!_maps.maybeSaveBeforeReplace()) return false;
    }
    // The dropped files and their companions become the set only once its first volume was
    // read: when it cannot be read, the previous file lists come back and the loaded volume,
    // its maps and the save folder stay as they were.
    // A cancelled label field picker is said by the load itself; the drop's own line must not
    // cover it.
    bool labelChoiceCancelled = false;
    const QMetaObject::Connection seen =
        connect(&_loading, &VolumeLoading::loadEnded, this,
                [&labelChoiceCancelled](int, const session::LoadReport& r) { labelChoiceCancelled = r.labelChoiceCancelled; });
    const auto unseen = qScopeGuard([&seen] { disconnect(seen); });
    const session::LoadOutcome outcome = _loading.openFiles(volume_files);
    _maps.replaceEnded();
    if (outcome == session::LoadOutcome::Refused) return false;
    Q_EMIT saveFolderChanged(_session.volumeSet().saveFolder.value_or(QString()));

    if (outcome == session::LoadOutcome::Loaded && !labelChoiceCancelled) {
      Q_EMIT status(
          QStringLiteral("Loaded volume: ") + fs_locations::format_path_for_display(_session.volumeSet().volumes->first()), 5000);
      qCInfo(lcWindow, "Loaded %d volume file(s) via drag-drop", int(volume_files.size()));
    }
    return outcome == session::LoadOutcome::Loaded;
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error loading dropped volume files: %s", e.what());
    _dialogs.message(QMessageBox::Critical, QStringLiteral("Error"),
                     QStringLiteral("Failed to load volume files:\n") + QString::fromUtf8(e.what()));
  }
  return false;
}

void DropImport::loadLabelFiles(const QStringList& label_files) {
  if (label_files.isEmpty()) return;
  if (!_session.images().volume.valid()) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Warning"),
                     QStringLiteral("No volume data loaded. Please load volume data first before loading label maps."));
    qCWarning(lcWindow, "Attempted to load label files without volume data");
    return;
  }
  try {
    _maps.loadLabelMapFile(label_files.first());
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error loading dropped label files: %s", e.what());
    _dialogs.message(QMessageBox::Critical, QStringLiteral("Error"),
                     QStringLiteral("Failed to load label files:\n") + QString::fromUtf8(e.what()));
  }
}

void DropImport::loadCurveFiles(const QStringList& curve_files) {
  if (curve_files.isEmpty()) return;
  if (!_session.images().volume.valid()) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Warning"),
                     QStringLiteral("No volume data loaded. Please load volume data first before loading segmentations."));
    qCWarning(lcWindow, "Attempted to load curve files without volume data");
    return;
  }
  try {
    const auto showStatus = [this](const QString& text, int timeoutMs) { Q_EMIT status(text, timeoutMs); };
    if (take_curve_file(_session, _dialogs, curve_files.first(), showStatus)) Q_EMIT curvesLoaded();
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error loading dropped curve files: %s", e.what());
    _dialogs.message(QMessageBox::Critical, QStringLiteral("Error"),
                     QStringLiteral("Failed to load curve files:\n") + QString::fromUtf8(e.what()));
  }
}

void DropImport::loadOctaFiles(const QStringList& octa_files) {
  if (octa_files.isEmpty()) return;
  try {
    const QString path = octa_files.first();
    const nd::Array loaded = _loading.reader().loadVolumeArrayFromPath(path, QStringLiteral("Select OCTA Data Field"));
    if (!loaded.valid()) {
      _dialogs.message(QMessageBox::Warning, QStringLiteral("Load Failed"),
                       QStringLiteral("Could not load OCTA data from:\n") +
                           fs_locations::format_path_for_display(path));
      return;
    }
    // A single image becomes one frame, as for an overlay file; the whole list becomes the
    // OCTA file list once the first file is applied.
    _open.applyOcta(loaded, path, octa_files);
    qCInfo(lcWindow, "Loaded OCTA file via drag-drop: %s", qPrintable(path));
  } catch (const pyloader::Cancelled&) {
    // the user cancelled the loader script: nothing to report
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error loading dropped OCTA files: %s", e.what());
    _dialogs.message(QMessageBox::Critical, QStringLiteral("Error"),
                     QStringLiteral("Failed to load OCTA files:\n") + QString::fromUtf8(e.what()));
  }
}

// ---- workspace variables -------------------------------------------------------------------------

namespace {

QString valueTypeName(const nd::Value& v) {
  if (v.is_array()) return QStringLiteral("ndarray");
  if (v.is_dict()) return QStringLiteral("dict");
  if (v.is_list()) return QStringLiteral("list");
  if (v.is_text()) return QStringLiteral("str");
  if (v.is_bool()) return QStringLiteral("bool");
  if (v.is_int()) return QStringLiteral("int");
  if (v.is_float()) return QStringLiteral("float");
  return QStringLiteral("NoneType");
}

using session::Session;

/// The title of the warning that tells the user why a workspace value was not imported.
QString refusalTitle(Session::ImportRefusal::Kind kind) {
  using Kind = Session::ImportRefusal::Kind;
  switch (kind) {
    case Kind::NoVolume: return QStringLiteral("Warning");
    case Kind::NotAnArray: return QStringLiteral("Invalid OCTA Data");
    case Kind::Shape: return QStringLiteral("Unsupported Shape");
    case Kind::Mismatch: return QStringLiteral("Shape Mismatch");
    case Kind::Values: return QStringLiteral("Invalid Label Map");
  }
  return QString();
}

}  // namespace

QString DropImport::detectVariableType(const nd::Value& var_data) {
  if (var_data.is_array()) {
    const nd::Array& a = var_data.as_array();
    if (a.ndim() < 2 || a.ndim() > 4) return QStringLiteral("unknown");
    // The guess only: only 8-bit unsigned arrays are guessed labels, so a floating-point array
    // is a volume whatever its values; integer arrays are told apart by their distinct values,
    // counted only until the count decides (at most kLabelGuessDistinctValues: label if 8-bit,
    // above 100: volume). Any other array is for the user to say; "Label data" takes it as a
    // map whenever its values can be labels, however many it holds.
    if (nd::is_floating(a.dtype())) return QStringLiteral("volume");
    const std::size_t n = core::count_distinct_values(a, 100);
    if (n <= core::kLabelGuessDistinctValues && a.dtype() == nd::DType::u8) return QStringLiteral("label");
    if (n > 100) return QStringLiteral("volume");
    return QStringLiteral("unknown");
  }
  if (var_data.is_dict()) {
    const nd::Dict& d = var_data.as_dict();
    if (d.contains("octa") && d.at("octa").is_array()) return QStringLiteral("octa");
    if (d.contains("curve") || d.contains("curves")) return QStringLiteral("curve");
  }
  return QStringLiteral("unknown");
}

void DropImport::loadWorkspaceVariable(const QString& var_name) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  try {
    const zolvix::DataDict workspace = _host.workspace();
    if (workspace.empty()) {
      _dialogs.message(QMessageBox::Warning, QStringLiteral("Workspace Not Available"),
                       QStringLiteral("Cannot access workspace data."));
    } else {
      std::optional<nd::Value> found;
      QString lookupError;
      bool failed = false;
      try {
        found = zolvix::Utils::get_var_from_ws_with_var_name(workspace, var_name);
      } catch (const std::exception& e) {
        failed = true;
        lookupError = QString::fromUtf8(e.what());
      }
      if (failed) {
        _dialogs.message(QMessageBox::Warning, QStringLiteral("Variable Not Found"),
                         QStringLiteral("Variable '") + var_name + QStringLiteral("' not found in workspace.\n") +
                             lookupError);
      } else if (!found || found->is_none()) {
        _dialogs.message(QMessageBox::Warning, QStringLiteral("Variable Not Found"),
                         QStringLiteral("Workspace variable '") + var_name + QStringLiteral("' not found."));
      } else {
        nd::Value value = *found;
        if (value.is_dict() && value.as_dict().contains("curve") && value.as_dict().at("curve").is_dict()) {
          const nd::Value inner = value.as_dict().at("curve");
          value = inner;
          qCDebug(lcWindow, "Extracted curve data from 'curve' wrapper for '%s'", qPrintable(var_name));
        }
        const QString kind = detectVariableType(value);
        if (kind == QLatin1String("volume")) {
          loadVolumeFromArray(var_name, value);
        } else if (kind == QLatin1String("octa")) {
          loadOctaFromArray(var_name, value);
        } else if (kind == QLatin1String("label")) {
          loadLabelFromArray(var_name, value);
        } else if (kind == QLatin1String("curve")) {
          // Checked against the volume only when one is loaded.
          using Outcome = session::BoundarySurface::CurveOutcome;
          const session::BoundarySurface::CurveResult result = _session.boundary().acceptCurves(
              value, _session.images().volume.valid() ? std::optional<nd::Shape>(_session.images().volume.shape()) : std::nullopt,
              QStringLiteral("Variable '") + var_name + QLatin1Char('\''));
          if (result.outcome == Outcome::NoCurves) {
            _dialogs.message(QMessageBox::Warning, QStringLiteral("Invalid Segmentation Data"),
                             QStringLiteral("Variable '") + var_name +
                                 QStringLiteral("' does not contain valid curve data."));
          } else if (result.outcome == Outcome::Mismatch) {
            _dialogs.message(QMessageBox::Warning, QStringLiteral("Segmentation Size Mismatch"), result.message);
          } else {
            Q_EMIT curvesLoaded();
          }
        } else {
          QString text = QStringLiteral("Variable '") + var_name + QStringLiteral("' has an ambiguous type.\nType: ") +
                         valueTypeName(value);
          if (value.is_array()) text += QStringLiteral("\nShape: ") + Session::shapeText(value.as_array());
          text += QStringLiteral("\n\nLoad as:");
          const std::optional<int> chosen =
              _dialogs.choose(QMessageBox::Question, QStringLiteral("Select Data Type"), text,
                              {{QStringLiteral("Volume data"), QMessageBox::AcceptRole},
                               {QStringLiteral("Label data"), QMessageBox::AcceptRole}});
          if (chosen == 0) loadVolumeFromArray(var_name, value);
          else if (chosen == 1) loadLabelFromArray(var_name, value);
        }
      }
    }
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error in _load_workspace_variable: %s", e.what());
    _dialogs.message(QMessageBox::Critical, QStringLiteral("Error"),
                     QStringLiteral("Failed to load workspace variable:\n") + QString::fromUtf8(e.what()));
  }
  QApplication::restoreOverrideCursor();
}

void DropImport::loadVolumeFromArray(const QString& var_name, const nd::Value& var_data) {
  try {
    const Session::WorkspaceArray checked = Session::workspaceVolume(var_data);
    if (checked.refusal) {
      _dialogs.message(QMessageBox::Warning, refusalTitle(checked.refusal->kind), checked.refusal->text);
      return;
    }
    const nd::Array& loaded = checked.frames;
    const QString pseudo = Session::workspacePath(var_name);
    if (_session.images().volume.valid()) {
      const std::optional<QString> choice = _open.promptReplaceOrOverlay();
      if (!choice) return;
      if (*choice == QLatin1String("overlay")) {
        _open.applyOcta(loaded.astype(nd::DType::f32), pseudo, QStringList{pseudo});
        return;
      }
      // As for a dropped volume file: unsaved label edits are saved or discarded first, or the
      // variable loads nothing and the volume, its maps and their edits stay as they were.
      if (!_maps.maybeSaveBeforeReplace()) return;
    }
    // The session becomes the one-entry set of the pseudo-path with the array as its volume,
    // settled as a loaded volume (the boundary offsets chosen before kept); the views follow.
    {
      // As for a volume file: a volume the views cannot show is taken back, and the import failed.
      ViewFailureWatch views;
      _session.importVolume(pseudo, loaded);
      _maps.replaceEnded();
      if (views.failure()) {
        _session.clearFailedLoad();
        throw std::runtime_error("The volume could not be shown: " + views.failure()->toStdString());
      }
    }
    Q_EMIT workspaceVolumeImported(var_name, pseudo);
    qCInfo(lcWindow, "Loaded volume from workspace variable: %s", qPrintable(var_name));
    Q_EMIT status(QStringLiteral("Loaded volume from workspace: ") + var_name, 3000);
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error loading volume from workspace variable: %s", e.what());
    _dialogs.message(QMessageBox::Critical, QStringLiteral("Error"),
                     QStringLiteral("Failed to load volume:\n") + QString::fromUtf8(e.what()));
  }
}

void DropImport::loadLabelFromArray(const QString& var_name, const nd::Value& var_data) {
  try {
    const Session::LabelImport imported = _session.importLabelMap(var_name, var_data);
    if (imported.refusal) {
      using Kind = Session::ImportRefusal::Kind;
      const Kind kind = imported.refusal->kind;
      // A refusal of the array names the variable: the values' refusal does so in its text.
      QString text = imported.refusal->text;
      if (kind == Kind::Shape || kind == Kind::Mismatch) text += QStringLiteral("\n\nVariable: ") + var_name;
      _dialogs.message(QMessageBox::Warning, refusalTitle(kind), text);
      if (kind == Kind::Values) qCWarning(lcWindow, "%s", qPrintable(imported.refusal->text));
      return;
    }
    // The map is the session's current map now: the map list and the views follow.
    Q_EMIT labelMapImported(imported.name);
    qCInfo(lcWindow, "Loaded label from workspace variable: %s", qPrintable(var_name));
    Q_EMIT status(QStringLiteral("Loaded label from workspace: ") + var_name, 3000);
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error loading label from workspace variable: %s", e.what());
    _dialogs.message(QMessageBox::Critical, QStringLiteral("Error"),
                     QStringLiteral("Failed to load label:\n") + QString::fromUtf8(e.what()));
  }
}

void DropImport::loadOctaFromArray(const QString& var_name, const nd::Value& var_data) {
  try {
    const Session::WorkspaceArray checked = Session::workspaceOcta(var_name, var_data);
    if (checked.refusal) {
      _dialogs.message(QMessageBox::Warning, refusalTitle(checked.refusal->kind), checked.refusal->text);
      return;
    }
    const QString pseudo = Session::workspacePath(var_name);
    _open.applyOcta(checked.frames, pseudo, QStringList{pseudo});
    qCInfo(lcWindow, "Loaded OCTA from workspace variable: %s", qPrintable(var_name));
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error loading OCTA from workspace variable: %s", e.what());
    _dialogs.message(QMessageBox::Critical, QStringLiteral("Error"),
                     QStringLiteral("Failed to load OCTA:\n") + QString::fromUtf8(e.what()));
  }
}

}  // namespace voxmark
