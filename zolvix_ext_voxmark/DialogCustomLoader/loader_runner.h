#pragma once
// Runs loader-script work (importing the user's scripts, calling one of their functions) on a
// worker thread while the GUI thread keeps handling events, so a script that loops or sleeps
// never freezes the application.
//
// Quick work shows nothing. Work that takes longer than kBusyDialogDelayMs shows an application-
// modal busy dialog (title "Loader Script", an endless progress bar and a "Cancel" button);
// until then user input waits in the queue, so nothing else can start meanwhile. Cancel
// interrupts the script (pyloader::Job::cancel); when the work then still runs (the next script
// of a folder, or a script that swallows the interrupt) the dialog comes back after the same
// delay.

#include <QString>
#include <functional>
#include <optional>
#include <utility>

#include "pyloader/errors.h"
#include "pyloader/runtime.h"

class QWidget;

namespace voxmark {

/// How long work runs before the busy dialog shows.
inline constexpr int kBusyDialogDelayMs = 400;

/// The busy dialog's window title.
inline const char* const kBusyDialogTitle = "Loader Script";

/// Runs `work` as described above and returns once it has ended. `parent` places the dialog (the
/// active window when null); `text` is its label.
/// - Not cancelled: returns false, or rethrows the work's error.
/// - Cancelled, and the work ended with an error (the interrupt, usually): throws
///   pyloader::Cancelled.
/// - Cancelled, and the work still completed (a folder whose cancelled script was skipped, or
///   work that was done just before the interrupt came): returns true.
bool run_loader_work(const std::function<void()>& work, QWidget* parent, const QString& text);

/// The busy dialog's label while a loader function runs: "Running loader <script>.<function>...".
QString loader_call_text(const pyloader::Function& loader);

/// Runs one loader call with run_loader_work and returns its result; throws pyloader::Cancelled
/// whenever the user cancelled it (no result is used, even one that arrived meanwhile).
template <class R>
R call_loader(QWidget* parent, const QString& text, const std::function<R()>& work) {
  std::optional<R> result;
  if (run_loader_work([&] { result.emplace(work()); }, parent, text)) throw pyloader::Cancelled();
  return std::move(*result);
}

}  // namespace voxmark
