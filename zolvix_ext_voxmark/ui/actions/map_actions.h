#pragma once
// The side panel's label-map actions: adding an empty map, saving the maps (quick save beside
// the volume, "Save As", into the host workspace) and loading label-map files. They work on the
// session and show their dialogs through the dialog service; what the window's widgets show
// afterwards goes through MapActions::Views.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

#include "nd/array.h"
#include "nd/value.h"

namespace zolvix {
class AppContext;
}

namespace voxmark {

class DialogService;

namespace session {
class Session;
struct SaveReport;
}  // namespace session

class MapActions {
 public:
  /// What the actions ask of the widgets. A member left empty is skipped (a widget that does not
  /// exist shows nothing and reads as unset).
  struct Views {
    /// Replaces the rows of the map list by `names` (the current map follows the list).
    std::function<void(const QStringList& names)> refillMapList;
    /// Selects row `row` of the map list (the list's notice shows that map).
    std::function<void(int row)> selectMapRow;
    /// Selects the row of a map just loaded and shows that map once.
    std::function<void(const QString& name, int row)> selectAddedMap;
    /// The volume panels edit `labels`, the en-face panel shows `enface`.
    std::function<void(const nd::Array& labels, const nd::Array& enface)> showMap;
    /// The notes field shows `notes`.
    std::function<void(const QString& notes)> showNotes;
    /// A status-bar message; `timeoutMs` 0 keeps it until the next one.
    std::function<void(const QString& text, int timeoutMs)> showStatus;
    /// Whether the side panel chooses the .kvd format (else the label stack).
    std::function<bool()> kvdChosen;
    /// The save folder the side panel shows (empty: none).
    std::function<QString()> saveFolderText;
    /// The host's application context, null outside the host.
    std::function<zolvix::AppContext*()> appContext;
  };

  /// `extensionName` tags what the actions write and finds the extension's records in files.
  MapActions(session::Session& session, DialogService& dialogs, Views views, QString extensionName);

  /// "Add Label Map": asks for a name and adds an empty map of the volume's shape, selected.
  void addLabelMap();
  /// Quick save of every map beside the save folder: label stack (false) or .kvd (true).
  void saveCurrentMap(bool kvd);
  /// "Save As": asks for a file and its format and writes every map there.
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

 private:
  /// Whether there is a volume with label maps to save; warns ("No Data", "No Labels") if not.
  bool hasMapsToSave();
  /// Says in the status bar and the log what a save wrote.
  void reportSaved(const session::SaveReport& saved);
  void showStatus(const QString& text, int timeoutMs = 0) const;

  session::Session& _session;
  DialogService& _dialogs;
  Views _views;
  QString _extensionName;
};

}  // namespace voxmark
