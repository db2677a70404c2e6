#pragma once
// What a drop on the workbench loads: the files of a dropped folder, the sorting of dropped files
// by kind (asking about those of no clear kind) and the loaders of each kind, and the import of a
// host workspace variable ("ws." drops) as a volume, label map, OCTA volume or boundary curves.
// The window receives the drag events and turns them into paths or a variable name; this class
// decides and loads, shows its dialogs through the DialogService and reaches the window's views
// only through DropImportViews.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

#include "nd/array.h"
#include "nd/value.h"
#include "zolvix/utils/dataDict.h"
#include "zolvix_ext_voxmark/session/session.h"

namespace voxmark {

class DialogService;

/// The window-side operations a drop import needs; the window fills each with a lambda.
struct DropImportViews {
  /// The tool's name, handed to the host readers that classify a dropped file.
  std::function<QString()> appName;
  /// Shows `text` in the status bar for `timeout_ms` (nothing without a status bar).
  std::function<void(const QString& text, int timeout_ms)> showStatus;
  /// "replace", "overlay" or nothing (cancelled): asked before a volume replaces a loaded one.
  std::function<std::optional<QString>()> askReplaceOrOverlay;
  /// Loads a volume file as the OCTA overlay of the loaded volume.
  std::function<bool(const QString& path)> loadOverlayFile;
  /// Saves or discards unsaved label edits before the volume is replaced; false: load nothing.
  std::function<bool()> maybeSaveBeforeReplace;
  /// Makes `files` the volume set and loads its first entry, showing the outcome.
  std::function<session::LoadOutcome(const QStringList& files)> openVolumeFiles;
  /// The side panel shows the save folder `folder`.
  std::function<void(const QString& folder)> showSaveFolder;
  /// Loads one label-map file and merges its maps after the existing ones.
  std::function<void(const QString& path)> loadLabelMapFile;
  /// The boundary curves changed: the boundary controls, slab and en-faces follow.
  std::function<void()> boundaryChanged;
  /// Reads an array from a file (through the loader choice; `title` names the field picker).
  std::function<nd::Array(const QString& path, const QString& title)> loadVolumeArray;
  /// Makes `data` the OCTA volume with `sources` as the OCTA file list; false when refused.
  std::function<bool(const nd::Array& data, const QString& path, const QStringList& sources)> applyOcta;
  /// The host workspace (empty when there is none to reach).
  std::function<zolvix::DataDict()> workspace;
  /// Empties the views of the per-volume state once the session holds a new volume.
  std::function<void()> clearVolumeViews;
  /// Fills the map list, boundary controls, slab and en-faces of a workspace volume.
  std::function<void()> showMapsAndSlab;
  /// Shows the workspace volume `pseudo_path` (the variable `var_name`) in the side panel and
  /// every view.
  std::function<void(const QString& var_name, const QString& pseudo_path)> showWorkspaceVolume;
  /// Refills the map list with `names` (nothing without the side panel).
  std::function<void(const QStringList& names)> refillMapList;
  /// Selects the row `row` of a map just added and shows it.
  std::function<void(const QString& name, int row)> selectAddedMap;
};

class DropImport {
 public:
  DropImport(session::Session& session, DialogService& dialogs, DropImportViews views);

  /// Files with a supported drop extension in a folder tree, depth first, names sorted.
  QStringList scanDirectory(const QString& directory_path);
  /// Sorts the paths of one drop by kind and hands each group to its loader.
  void loadDroppedFiles(const QStringList& file_paths);
  /// Detection of one dropped file with the host readers:
  /// "volume", "label", "segmentation", "octa", "unknown" or nothing.
  static std::optional<QString> detectFileType(const QString& file_path, const QString& app_name);
  /// Asks whether files of undetermined kind are volumes or label maps: (volumes, labels).
  std::pair<QStringList, QStringList> promptDroppedFileType(const QStringList& file_paths);
  /// True when a volume of `volume_files` was loaded as the volume on show.
  bool loadVolumeFiles(const QStringList& volume_files);
  void loadLabelFiles(const QStringList& label_files);
  void loadCurveFiles(const QStringList& curve_files);
  void loadOctaFiles(const QStringList& octa_files);

  /// Imports the host workspace variable of that name.
  void loadWorkspaceVariable(const QString& var_name);
  /// "volume", "label", "octa", "curve" or "unknown" for a workspace value.
  static QString detectVariableType(const nd::Value& var_data);
  /// A workspace array as the working volume (or, when asked, the OCTA overlay).
  void loadVolumeFromArray(const QString& var_name, const nd::Value& var_data);
  /// A workspace array as a new label map named after the variable.
  void loadLabelFromArray(const QString& var_name, const nd::Value& var_data);
  /// A workspace array (or a mapping with "octa") as the OCTA volume.
  void loadOctaFromArray(const QString& var_name, const nd::Value& var_data);

 private:
  session::Session& _session;
  DialogService& _dialogs;
  DropImportViews _views;
};

}  // namespace voxmark
