/*
 * Reads a boundary-curve file, offers its curves to the session's boundary surface and reports the
 * outcome. take_curve_file runs in steps that each end the call on failure: the read, then the
 * surface's own check, then the success messages. It returns true only when the surface reports
 * neither missing curves nor a mismatch, which the drop import relies on before it emits
 * curvesLoaded.
 */
#include "zolvix_ext_voxmark/ui/actions/curve_file.h"

#include <QMessageBox>

#include "common/logging.h"
#include "zolvix_ext_voxmark/io/host_reads.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/utils/paths.h"

VOXMARK_LOGGER_DECLARE(lcWindow)

namespace voxmark {

void report_unreadable_curve_file(const DialogService& dialogs, const QString& path, const QString& reason) {
  qCWarning(lcWindow, "Voxmark: Could not read the boundary curve file %s: %s", qPrintable(path), qPrintable(reason));
  // The box names only the file, while the log line above has the full path. A very long reason is
  // shortened by DialogService::run.
  dialogs.message(QMessageBox::Warning, QStringLiteral("Load Failed"),
                  QStringLiteral("The segmentation data in '") + paths::baseName(path) +
                      QStringLiteral("' could not be read.\n\n") + reason +
                      QStringLiteral("\n\nThe segmentation was not loaded."));
}

bool take_curve_file(session::Session& session, const DialogService& dialogs, const QString& path,
                     const std::function<void(const QString&, int)>& showStatus) {
  // A file its reader refuses (a broken JSON file, say) is reported with the reader's reason;
  // the curves shown stay.
  QString readError;
  const nd::Value loaded = io::readCurveFile(path, readError);
  // The error text, not the returned value, decides whether the read failed, so it is tested
  // before `loaded` is used.
  if (!readError.isEmpty()) {
    report_unreadable_curve_file(dialogs, path, readError);
    return false;
  }
  using Outcome = session::BoundarySurface::CurveOutcome;
  // The volume's shape is passed without asking whether a volume is loaded; the drop import checks
  // that before it calls here.
  const session::BoundarySurface::CurveResult result = session.boundary().acceptCurves(
      loaded, session.images().volume.shape(),
      QStringLiteral("The segmentation data in '") + paths::baseName(path) + QLatin1Char('\''));
  if (result.outcome == Outcome::NoCurves) {
    qCWarning(lcWindow, "Voxmark: No valid curve data found in the selected file: %s", qPrintable(path));
    return false;
  }
  if (result.outcome == Outcome::Mismatch) {
    dialogs.message(QMessageBox::Warning, QStringLiteral("Segmentation Size Mismatch"), result.message);
    return false;
  }
  qCInfo(lcWindow, "Voxmark: Loaded boundary curve: %s", qPrintable(path));
  // An empty std::function throws when called, so callers without a status line may pass one only
  // because of this test.
  if (showStatus) showStatus(QStringLiteral("Loaded boundary curve: ") + path, 3000);
  return true;
}

}  // namespace voxmark
