#pragma once
// Taking a boundary-curve file into the session, as "Load Boundaries..." and a dropped curve file
// both do.

#include <QString>
#include <functional>

namespace voxmark {

class DialogService;
namespace session {
class Session;
}

/// Tells the user (a "Load Failed" box, and the log) that the curve file `path` was not loaded
/// because its reader refused it for `reason`.
void report_unreadable_curve_file(const DialogService& dialogs, const QString& path, const QString& reason);

/// Reads the curve file `path` and gives its curves to the session's boundary surface, checked
/// against the loaded volume. What keeps them out is told: a file its reader refuses
/// (report_unreadable_curve_file), a file without curves (logged), curves that do not fit the
/// volume ("Segmentation Size Mismatch"). True when the curves were taken; "Loaded boundary
/// curve" then goes to the log and to `showStatus` (when given).
bool take_curve_file(session::Session& session, const DialogService& dialogs, const QString& path,
                     const std::function<void(const QString&, int)>& showStatus);

}  // namespace voxmark
