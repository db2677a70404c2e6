#pragma once
// The side panel's volume-list actions: stepping through the volume set ("Previous", "Next",
// the number box) with the auto-save of the volume being left, choosing the save folder and
// loading boundary-curve files for the loaded volume. They work on the session, show their
// dialogs through the dialog service, save through the map actions and load through
// VolumeLoading; the widgets they read go through VolumeListActions::Views, and the views
// follow their signals.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace voxmark {

class DialogService;
class MapActions;
class VolumeLoading;

namespace session {
class Session;
}  // namespace session

class VolumeListActions : public QObject {
  Q_OBJECT
 public:
  /// What the actions read of the widgets. A member left empty reads as unset (a widget that
  /// does not exist).
  struct Views {
    /// The number box's value; nothing while the side panel does not exist.
    std::function<std::optional<int>()> stepBoxValue;
    /// Whether "AutoSave" is ticked.
    std::function<bool()> autosaveOn;
    /// Whether the side panel chooses the .kvd format (else the label stack).
    std::function<bool()> kvdChosen;
  };

  VolumeListActions(session::Session& session, DialogService& dialogs, VolumeLoading& loading, MapActions& maps,
                    Views views, QObject* parent = nullptr);

  /// "Previous": auto-saves, then moves the number box one entry back (not below the first).
  void previous();
  /// "Next": auto-saves, then moves the number box one entry on (not past the last).
  void next();
  /// The number box shows position `idx` (from 1): that entry is loaded unless it is on show;
  /// a failed auto-save or an entry that cannot be read keeps the loaded volume on show.
  void stepBoxChanged(int idx);
  /// Asks for the folder the labels are saved to.
  void selectSaveFolder();
  /// Asks for boundary-curve files and takes the curves of each that fit the loaded volume.
  void loadCurve();
  /// Tells the user (a "Load Failed" box, and the log) that the curve file `filePath` was not
  /// loaded because its reader refused it for `reason`.
  void reportUnreadableCurveFile(const QString& filePath, const QString& reason);

 Q_SIGNALS:
  /// "Previous" or "Next" moves the number box to `value` (its own signal then runs
  /// stepBoxChanged, inside the step).
  void stepBoxMoved(int value);
  /// The number box shows position `idx` (from 0): the file combo box follows, without its
  /// signal.
  void listPositionChanged(int idx);
  /// The step was not taken: the number box and the combo box show the loaded entry `idx` (from
  /// 0) again, without their signals.
  void stayedOn(int idx);
  /// The number box was set to the entry on show, `idx` (from 0): every view shows it again.
  void entryShownAgain(int idx);
  /// The number box's step has ended (an entry loaded or shown again): the measurement table
  /// follows.
  void stepEnded();
  /// The user chose `folder` as the save folder.
  void saveFolderChanged(const QString& folder);
  /// Boundary curves were taken for the loaded volume: the boundary controls, slab and
  /// en-faces follow.
  void curvesLoaded();
  /// A status-bar message that goes after `timeoutMs`.
  void status(const QString& text, int timeoutMs);

 private:
  /// When "AutoSave" is ticked, quick-saves the maps of the loaded volume in the chosen format.
  /// False when that save failed (shown in a critical message box and logged): no step follows.
  bool autosaveBeforeStep();

  session::Session& _session;
  DialogService& _dialogs;
  VolumeLoading& _loading;
  MapActions& _maps;
  Views _views;
  /// Set while "Previous" or "Next" moves the number box after its own auto-save, so the number
  /// box's handler does not save the same maps again.
  bool _stepAlreadySaved = false;
};

}  // namespace voxmark
