#pragma once
// Shared by the window's source files: the module's log category, the guard that keeps every
// exception inside the slot or timer callback it was raised in (ui/slot_guard.h) and the
// wait cursor of a load.

#include <QApplication>
#include <utility>

#include "zolvix_ext_voxmark/ui/slot_guard.h"
#include "zolvix_ext_voxmark/ui/bind/view_bindings.h"  // set_status_field

namespace voxmark {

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
