#pragma once
// Loading an entry of the volume set: a new set made of volume files ("Load Data...", a drop)
// or another entry of the loaded set (the volume list). The load reads through the session's
// loader choice (io::FileReader, whose busy dialog and field picker the dialog service shows)
// and is one session call; the views follow the two signals around it, the second of which
// carries the session's report of how the load ended.

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "zolvix_ext_voxmark/io/file_reader.h"
#include "zolvix_ext_voxmark/session/session.h"

namespace voxmark {

class DialogService;

class VolumeLoading : public QObject {
  Q_OBJECT
 public:
  /// `extensionName` is the tool's name handed to loader scripts and readers.
  VolumeLoading(session::Session& session, DialogService& dialogs, QString extensionName, QObject* parent = nullptr);

  /// Makes `files` and their companions the volume set and loads its first entry
  /// (Session::openVolumeFiles); nothing happens for an empty list (Refused).
  session::LoadOutcome openFiles(const QStringList& files);
  /// Loads entry `idx` of the volume set (Session::loadEntry).
  session::LoadOutcome loadEntry(int idx);
  /// The reader of the session's loader choice.
  io::FileReader reader() const;

 Q_SIGNALS:
  /// Entry `idx` of a set of `count` volumes is about to be read (-1: the session holds no set);
  /// nothing has changed yet.
  void loadStarting(int idx, int count);
  /// The load of entry `idx` ended as `report` says. The views show the outcome and tell the
  /// user; a volume they fail to show is taken out of the session again
  /// (Session::clearFailedLoad), and the load then counts as Failed.
  void loadEnded(int idx, const voxmark::session::LoadReport& report);

 private:
  /// Emits loadEnded and gives the outcome the load has once the views showed it. A load the
  /// views failed to show (`viewFailure`, the first view's error) is taken back and Failed.
  session::LoadOutcome ended(int idx, session::LoadReport report, const std::optional<QString>& viewFailure);

  session::Session& _session;
  DialogService& _dialogs;
  QString _extensionName;
};

}  // namespace voxmark
