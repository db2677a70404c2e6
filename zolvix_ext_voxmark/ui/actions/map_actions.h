#pragma once
// The side panel's label-map actions: adding an empty map, saving the maps (quick save beside
// the volume, "Save As", into the host workspace), loading label-map files, and the question
// about unsaved label edits before the volume is replaced or the tab closes. They work on the
// session (the save format and the save folder are the session's), show their dialogs through
// the dialog service and reach the host workspace through the window's HostLink; the views
// follow their signals.

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

#include "nd/array.h"
#include "nd/value.h"

namespace voxmark {

class DialogService;
struct HostLink;

namespace session {
class Session;
struct SaveReport;
}  // namespace session

class MapActions : public QObject {
  Q_OBJECT
 public:
  /// `extensionName` tags what the actions write and finds the extension's records in files.
  /// `host` is read each time the maps go to the workspace and must outlive the actions.
  MapActions(session::Session& session, DialogService& dialogs, const HostLink& host, QString extensionName,
             QObject* parent = nullptr);
  /// The link is kept, never copied: a temporary one would be gone before it is read.
  MapActions(session::Session&, DialogService&, const HostLink&&, QString, QObject* = nullptr) = delete;

  /// "Add Label Map": asks for a name and adds an empty map of the volume's shape, selected.
  void addLabelMap();
  /// Quick save of every map beside the save folder: label stack (false) or .kvd (true).
  void saveCurrentMap(bool kvd);
  /// "Save As": asks for a file and its format and writes every map there. The name proposed
  /// ends as the session's auto-save format and lies in the session's save folder (else beside
  /// the volume).
  void saveAs();
  /// Copies every map into a host workspace variable of the map's name.
  void saveToWorkspace();
  /// Asks for label-map files and loads the first one.
  void loadLabelMap();
  /// Loads one label-map file and merges its maps after the existing ones (a volume must be
  /// loaded). Errors other than those of the tagged-data readers reach the caller.
  void loadLabelMapFile(const QString& file_path);
  /// Label maps and notes found in the tagged data of a .mat or .kvd file.
  std::pair<std::optional<nd::Dict>, QString> extractLabelMapsFromTaggedData(const nd::Value& tagged) const;

  /// With unsaved label edits (an en-face edit waiting for its write-back is written first),
  /// asks "Unsaved Label Changes" with `question`: Save runs "Save As", Discard goes on, Cancel
  /// (or a box closed without an answer) stops. True when the caller may go on; a save that was
  /// cancelled or failed leaves the edits unsaved and stops. `what` ends the log line of a
  /// discard; null: the line is written once the session replaces the volume (see
  /// maybeSaveBeforeReplace).
  bool maybeSaveUnsavedEdits(const QString& question, const char* what);
  /// maybeSaveUnsavedEdits before the loaded volume is replaced. A discard is logged when the
  /// session puts the new volume in place, not when a load that fails or is cancelled keeps the
  /// edits; the caller ends the replace with replaceEnded().
  bool maybeSaveBeforeReplace();
  /// The replace that maybeSaveBeforeReplace asked about has ended: a discard not yet logged
  /// (the volume was not replaced) is forgotten.
  void replaceEnded();
  /// maybeSaveUnsavedEdits before the tab closes.
  bool maybeSaveBeforeClose();

 Q_SIGNALS:
  /// "Add Label Map" added the empty map `name` after the others and made it current (the views
  /// follow the session).
  void mapAdded(const QString& name);
  /// A label-map file added its maps after the others, `first` the first of them and current,
  /// and its notes replaced the notes unless they were empty; the notes field shows them.
  void mapFileLoaded(const QString& first);
  /// A status-bar message; `timeoutMs` 0 keeps it until the next one.
  void status(const QString& text, int timeoutMs);

 private:
  /// Whether there is a volume with label maps to save; warns ("No Data", "No Labels") if not.
  bool hasMapsToSave();
  /// Says in the status bar and the log what a save wrote.
  void reportSaved(const session::SaveReport& saved);
  void showStatus(const QString& text, int timeoutMs = 0);

  session::Session& _session;
  DialogService& _dialogs;
  const HostLink& _host;
  QString _extensionName;
  /// Discard was answered before a replace that has not put its volume in place yet.
  bool _discardedForReplace = false;
};

}  // namespace voxmark
