#include "zolvix_ext_voxmark/ui/actions/volume_loading.h"

#include <QApplication>

#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"

namespace voxmark {

namespace {
/// The wait cursor while the session reads; given back before the views show the outcome.
struct ReadingCursor {
  ReadingCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~ReadingCursor() { QApplication::restoreOverrideCursor(); }
  ReadingCursor(const ReadingCursor&) = delete;
  ReadingCursor& operator=(const ReadingCursor&) = delete;
};
}  // namespace

VolumeLoading::VolumeLoading(session::Session& session, DialogService& dialogs, QString extensionName,
                             QObject* parent)
    : QObject(parent), _session(session), _dialogs(dialogs), _extensionName(std::move(extensionName)) {
  // Made before any view: this runs first when the session puts a new volume in place, so the
  // load's watch hears every view that then fails to show it.
  connect(&_session, &session::Session::volumeChanged, this, [] { ViewFailureWatch::armActive(); });
}

io::FileReader VolumeLoading::reader() const {
  return io::FileReader(_session.loaderSettings(), _dialogs, _extensionName);
}

session::LoadOutcome VolumeLoading::openFiles(const QStringList& files) {
  if (files.isEmpty()) return session::LoadOutcome::Refused;
  session::LoadReport report;
  ViewFailureWatch views;
  {
    const ReadingCursor wait;
    const QStringList volumes = session::VolumeSet::fromVolumeFiles(files).volumes.value_or(QStringList());
    Q_EMIT loadStarting(0, int(volumes.size()));
    // The session builds the set and reads its first entry before it replaces anything; a
    // refused entry puts the previous set back.
    io::FileReader r = reader();
    report = _session.openVolumeFiles(files, r);
  }
  return ended(0, report, views.failure());
}

session::LoadOutcome VolumeLoading::loadEntry(int idx) {
  session::LoadReport report;
  ViewFailureWatch views;
  {
    const ReadingCursor wait;
    const std::optional<QStringList>& volumes = _session.volumeSet().volumes;
    Q_EMIT loadStarting(idx, volumes ? int(volumes->size()) : -1);
    // The session reads the entry into locals and checks it before it replaces anything: an
    // entry that cannot be read or does not fit is refused, and the volume, the maps with their
    // unsaved edits, the curves and every panel stay as they were.
    io::FileReader r = reader();
    report = _session.loadEntry(idx, r);
  }
  return ended(idx, report, views.failure());
}

session::LoadOutcome VolumeLoading::ended(int idx, session::LoadReport report,
                                          const std::optional<QString>& viewFailure) {
  // A volume a view could not show is taken back: the load failed, and says why.
  if (report.outcome == session::LoadOutcome::Loaded && viewFailure) {
    _session.clearFailedLoad();
    report.outcome = session::LoadOutcome::Failed;
    report.error = QStringLiteral("The volume could not be shown: ") + *viewFailure;
    report.curveMismatch.reset();
    report.mapsLeftOut.reset();
    report.labelChoiceCancelled = false;
    report.mapInfos.clear();
    report.octaCompanion.reset();
    report.octa = nd::Array();
    report.octaError.clear();
  }
  Q_EMIT loadEnded(idx, report);
  if (report.outcome == session::LoadOutcome::Loaded && !_session.images().volume.valid())
    return session::LoadOutcome::Failed;
  return report.outcome;
}

}  // namespace voxmark
