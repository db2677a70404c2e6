#pragma once
// Opening a volume file from the side panel ("Load Data..."): over a loaded volume the user
// chooses to replace it (after the unsaved-edits question) or to overlay the new file as the
// OCTA volume. And "Load OCTA": a file read as the OCTA volume of the loaded one. The action
// reads through the session's loader choice and shows its dialogs through the dialog service;
// the volume load and the views go through OpenVolume::Views.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "nd/array.h"

namespace voxmark {

class DialogService;

namespace session {
class Session;
enum class LoadOutcome;
}  // namespace session

class OpenVolume {
 public:
  /// What the action asks of the window. A member left empty is skipped.
  struct Views {
    /// With unsaved label edits, asks whether to save them before the volume is replaced;
    /// false when the load is given up.
    std::function<bool()> confirmReplace;
    /// Makes `files` the volume set, loads its first entry and shows the outcome.
    std::function<session::LoadOutcome(const QStringList& files)> openVolumeFiles;
    /// The side panel shows the file just opened and the save folder.
    std::function<void(const QString& path, const QString& saveFolder)> showOpened;
    /// Makes `data` (read from `path`) the OCTA volume, with `sources` as its file list when
    /// given, and shows it; false when it was refused or cleared.
    std::function<bool(const nd::Array& data, const QString& path, const std::optional<QStringList>& sources)>
        applyOcta;
    /// A status-bar message; `timeoutMs` 0 keeps it until the next one.
    std::function<void(const QString& text, int timeoutMs)> showStatus;
  };

  /// `extensionName` is the tool's name handed to loader scripts and readers.
  OpenVolume(session::Session& session, DialogService& dialogs, Views views, QString extensionName);

  /// "Load Data...": asks for a volume file and opens it (replacing or overlaying a loaded one).
  void loadVolume();
  /// "Load OCTA": asks for a file and makes what it holds the OCTA volume.
  void loadOcta();
  /// "replace", "overlay" or nothing (cancelled): asked when a volume is opened over a loaded one.
  std::optional<QString> promptReplaceOrOverlay();
  /// Reads `file_path` as the OCTA overlay of the loaded volume; false when it was not applied
  /// (a file that cannot be read is reported).
  bool loadVolumeFileAsOverlay(const QString& file_path);

 private:
  nd::Array readVolumeArray(const QString& file_path, const QString& title);

  session::Session& _session;
  DialogService& _dialogs;
  Views _views;
  QString _extensionName;
};

}  // namespace voxmark
