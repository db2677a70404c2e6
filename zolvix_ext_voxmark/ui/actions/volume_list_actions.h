#pragma once
// The side panel's volume-list actions: stepping through the volume set ("Previous", "Next",
// the number box) with the auto-save of the volume being left, choosing the save folder and
// loading boundary-curve files for the loaded volume. They work on the session and show their
// dialogs through the dialog service; the widgets they read and drive go through
// VolumeListActions::Views.

#include <QString>
#include <functional>
#include <optional>

namespace voxmark {

class DialogService;

namespace session {
class Session;
enum class LoadOutcome;
}  // namespace session

class VolumeListActions {
 public:
  /// What the actions ask of the widgets. A member left empty is skipped (a widget that does not
  /// exist shows nothing and reads as unset).
  struct Views {
    /// The number box's value; nothing while the side panel does not exist.
    std::function<std::optional<int>()> stepBoxValue;
    /// Sets the number box (its signal runs the number-box handler).
    std::function<void(int value)> setStepBoxValue;
    /// Whether "AutoSave" is ticked.
    std::function<bool()> autosaveOn;
    /// Whether the side panel chooses the .kvd format (else the label stack).
    std::function<bool()> kvdChosen;
    /// Quick-saves every map of the loaded volume (.kvd when `kvd`); throws when that fails.
    std::function<void(bool kvd)> quickSave;
    /// The file combo box shows entry `idx` of the volume list (without its signal).
    std::function<void(int idx)> showListPosition;
    /// The number box (without its signal) and the combo box show entry `idx` again.
    std::function<void(int idx)> showLoadedPosition;
    /// Loads entry `idx` of the volume set and shows the outcome.
    std::function<session::LoadOutcome(int idx)> loadEntry;
    /// Every view shows entry `idx`, which is loaded already.
    std::function<void(int idx)> showVolume;
    /// The measurement table is refreshed soon.
    std::function<void()> scheduleTableUpdate;
    /// The save-folder field shows `folder`.
    std::function<void(const QString& folder)> showSaveFolder;
    /// The views follow new boundary curves.
    std::function<void()> boundaryChanged;
    /// A status-bar message that goes after `timeoutMs`.
    std::function<void(const QString& text, int timeoutMs)> showStatus;
  };

  VolumeListActions(session::Session& session, DialogService& dialogs, Views views);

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

 private:
  /// When "AutoSave" is ticked, quick-saves the maps of the loaded volume in the chosen format.
  /// False when that save failed (shown in a critical message box and logged): no step follows.
  bool autosaveBeforeStep();

  session::Session& _session;
  DialogService& _dialogs;
  Views _views;
  /// Set while "Previous" or "Next" moves the number box after its own auto-save, so the number
  /// box's handler does not save the same maps again.
  bool _stepAlreadySaved = false;
};

}  // namespace voxmark
