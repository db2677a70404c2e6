#pragma once
// Shared by the window's source files: the module's log category and the guard that keeps
// every exception inside the slot or timer callback it was raised in.

#include <QApplication>
#include <utility>

class QLabel;
class QString;

#include "common/guard.h"
#include "common/logging.h"

VOXMARK_LOGGER_DECLARE(lcWindow)

namespace voxmark {
using common::guarded;

namespace detail {
template <class F, class R, class... A>
auto guard_exact(const char* what, F f, R (F::*)(A...) const) {
  return [what, f = std::move(f)](A... args) {
    guarded(lcWindow(), what, [&] { f(std::forward<A>(args)...); });
  };
}
}  // namespace detail

/// Shows `text` in a status bar field. A QLabel whose text changes asks its layout to look
/// again, and from the status bar that request climbs to the top-level window, which is then
/// repainted whole at every mouse move over a canvas and every stroke (10-30 ms in software on
/// a large window). The field keeps a fixed size that only grows: a text that fits repaints
/// the field alone, and one that outgrows it lays out the status bar alone (its holder keeps
/// the bar at a fixed size).
void set_status_field(QLabel* field, const QString& text);

/// Wraps a (non-generic) lambda for connect / singleShot: the wrapper takes exactly the
/// lambda's parameters, so Qt passes only those, and runs the lambda guarded.
template <class F> auto guard_slot(const char* what, F f) {
  return detail::guard_exact(what, std::move(f), &F::operator());
}

/// The wait cursor of a volume load: set when made, restored exactly once, whichever way the
/// scope is left.
struct WaitCursor {
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { release(); }
  /// Gives the cursor back early (before a message box is shown).
  void release() {
    if (!active) return;
    active = false;
    QApplication::restoreOverrideCursor();
  }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
  bool active = true;
};
}  // namespace voxmark
