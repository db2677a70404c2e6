#pragma once
// The side panel's volume-list actions: stepping through the volume set ("Previous", "Next",
// the number box) with the auto-save of the volume being left, choosing the save folder and
// loading boundary-curve files for the loaded volume. They work on the session, whose
// navigation state (the list position, auto-save and its format) the side panel writes, show
// their dialogs through the dialog service, save through the map actions and load through
// VolumeLoading; the views follow their signals.

#include <QObject>
#include <QString>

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
  VolumeListActions(session::Session& session, DialogService& dialogs, VolumeLoading& loading, MapActions& maps,
                    QObject* parent = nullptr);

  /// "Previous": auto-saves, then moves the number box one entry back from the session's list
  /// position (not below the first).
  void previous();
  /// "Next": auto-saves, then moves the number box one entry on from the session's list
  /// position (not past the last).
  void next();
  /// The number box shows position `idx` (from 1): it is the session's list position, and that
  /// entry is loaded unless it is on show; a failed auto-save or an entry that cannot be read
  /// keeps the loaded volume on show and puts the list position back on it.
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
  /// Boundary curves were taken for the loaded volume: the boundary controls, slab and
  /// en-faces follow.
  void curvesLoaded();
  /// A status-bar message that goes after `timeoutMs`.
  void status(const QString& text, int timeoutMs);

 private:
  /// With the session's auto-save on, quick-saves the maps of the loaded volume in its format.
  /// False when that save failed (shown in a critical message box and logged): no step follows.
  bool autosaveBeforeStep();

  session::Session& _session;
  DialogService& _dialogs;
  VolumeLoading& _loading;
  MapActions& _maps;
  /// Set while "Previous" or "Next" moves the number box after its own auto-save, so the number
  /// box's handler does not save the same maps again.
  bool _stepAlreadySaved = false;
};

}  // namespace voxmark
