#pragma once
// Opening a volume file from the side panel ("Load Data..."): over a loaded volume the user
// chooses to replace it (after the unsaved-edits question) or to overlay the new file as the
// OCTA volume. And "Load OCTA": a file read as the OCTA volume of the loaded one. The action
// reads through the session's loader choice, shows its dialogs through the dialog service, asks
// the unsaved-edits question of the map actions and loads through VolumeLoading; the views
// follow its signals.

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "nd/array.h"

namespace voxmark {

class DialogService;
class MapActions;
class VolumeLoading;

namespace session {
class Session;
}  // namespace session

class OpenVolume : public QObject {
  Q_OBJECT
 public:
  /// `extensionName` is the tool's name handed to loader scripts and readers.
  OpenVolume(session::Session& session, DialogService& dialogs, VolumeLoading& loading, MapActions& maps,
             QString extensionName, QObject* parent = nullptr);

  /// "Load Data...": asks for a volume file and opens it (replacing or overlaying a loaded one).
  void loadVolume();
  /// "Load OCTA": asks for a file and makes what it holds the OCTA volume.
  void loadOcta();
  /// "replace", "overlay" or nothing (cancelled): asked when a volume is opened over a loaded one.
  std::optional<QString> promptReplaceOrOverlay();
  /// Reads `file_path` as the OCTA overlay of the loaded volume; false when it was not applied
  /// (a file that cannot be read is reported).
  bool loadVolumeFileAsOverlay(const QString& file_path);
  /// Makes `data` (read from `file_path`) the OCTA volume, with `sources` as the OCTA file list
  /// when given (Session::setOcta). An array of another number of axes is refused with a "Load
  /// Failed" warning, keeping the OCTA volume held before; one whose shape is not the volume's
  /// is kept unless the user clears it (confirmOctaSize). False when refused or cleared.
  bool applyOcta(const nd::Array& data, const QString& file_path,
                 const std::optional<QStringList>& sources = std::nullopt);
  /// When the OCTA volume's shape is not the volume's, asks "OCTA Size Mismatch" whether to
  /// clear it; false when it was cleared.
  bool confirmOctaSize();

 Q_SIGNALS:
  /// "Load Data..." opened `path`; the session's save folder is `saveFolder`.
  void opened(const QString& path, const QString& saveFolder);
  /// The session holds a new OCTA volume, read from `path`.
  void octaApplied(const QString& path);
  /// The session holds no OCTA volume any more (the user cleared one that did not fit).
  void octaCleared();
  /// A status-bar message; `timeoutMs` 0 keeps it until the next one.
  void status(const QString& text, int timeoutMs);

 private:
  nd::Array readVolumeArray(const QString& file_path, const QString& title);

  session::Session& _session;
  DialogService& _dialogs;
  VolumeLoading& _loading;
  MapActions& _maps;
  QString _extensionName;
};

}  // namespace voxmark
