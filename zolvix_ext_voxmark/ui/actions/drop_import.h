#pragma once
// What a drop on the workbench loads: the files of a dropped folder, the sorting of dropped files
// by kind (asking about those of no clear kind) and the loaders of each kind, and the import of a
// host workspace variable ("ws." drops) as a volume, label map, OCTA volume or boundary curves.
// The window receives the drag events and turns them into paths or a variable name; this class
// decides and loads, shows its dialogs through the DialogService, asks the other actions what
// they do (the replace-or-overlay and unsaved-edits questions, an overlay, a label-map file) and
// loads volumes through VolumeLoading; it reaches the host workspace through the window's
// HostLink, and the views follow its signals.

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

#include "nd/array.h"
#include "nd/value.h"
#include "zolvix/utils/dataDict.h"
#include "zolvix_ext_voxmark/session/session.h"

namespace voxmark {

class DialogService;
struct HostLink;
class MapActions;
class OpenVolume;
class VolumeLoading;

class DropImport : public QObject {
  Q_OBJECT
 public:
  /// `appName` is the tool's name, handed to the host readers that classify a dropped file and
  /// to the loader scripts. `host` is read at each workspace import and must outlive the action.
  DropImport(session::Session& session, DialogService& dialogs, VolumeLoading& loading, OpenVolume& open,
             MapActions& maps, const HostLink& host, QString appName, QObject* parent = nullptr);
  /// The link is kept, never copied: a temporary one would be gone before it is read.
  DropImport(session::Session&, DialogService&, VolumeLoading&, OpenVolume&, MapActions&, const HostLink&&, QString,
             QObject* = nullptr) = delete;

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

 Q_SIGNALS:
  /// A status-bar message for `timeout_ms`.
  void status(const QString& text, int timeout_ms);
  /// Dropped volume files were loaded (or failed after the session took them): the session's
  /// save folder is `folder`.
  void saveFolderChanged(const QString& folder);
  /// Boundary curves were taken for the loaded volume: the boundary controls, slab and
  /// en-faces follow.
  void curvesLoaded();
  /// The session holds the workspace variable `var_name` as its only volume, recorded under
  /// `pseudo_path`, with the empty "Default" map, settled as a loaded volume (the views follow
  /// the session); the side panel names the variable.
  void workspaceVolumeImported(const QString& var_name, const QString& pseudo_path);
  /// The workspace array was added as the label map `name` after the others and is current (the
  /// views follow the session).
  void labelMapImported(const QString& name);

 private:
  session::Session& _session;
  DialogService& _dialogs;
  VolumeLoading& _loading;
  OpenVolume& _open;
  MapActions& _maps;
  const HostLink& _host;
  QString _appName;
};

}  // namespace voxmark
