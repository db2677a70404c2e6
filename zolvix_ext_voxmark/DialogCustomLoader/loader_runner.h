#pragma once
// Runs loader-script work (importing the user's scripts, calling one of their functions) on a
// worker thread while the GUI thread keeps handling events, so a script that loops or sleeps
// never freezes the application.
//
// Quick work shows nothing. Work that takes longer than kBusyDialogDelayMs shows an application-
// modal busy dialog (title "Loader Script", an endless progress bar and a "Cancel" button);
// until then user input waits in the queue, so nothing else can start meanwhile. Cancel
// interrupts the script (pyloader::Job::cancel); when the work then goes on with its next step
// (the next script of a folder) the dialog comes back after the same delay.
//
// A script that Cancel does not stop (it catches the interrupt, blocks outside the interpreter,
// runs one long native call) brings the dialog back kAbandonDelayMs after the cancel, saying so,
// with the button "Abandon": the work is then left to run on its own (pyloader::Job::abandon),
// the call ends as cancelled and the user goes on (and may save and quit). Loader work started
// later waits behind it, with its own busy dialog, while the abandoned code holds the
// interpreter.
//
// When a main window of the application is asked to close meanwhile (the host's main window by
// the window manager's close button, which Qt would drop while the dialog blocks the window, or
// by a call to close()), the close waits: the work is cancelled as Cancel does (the dialog comes
// back offering "Abandon" when the script goes on), and once the work has ended the window is
// closed again, so the close then runs as it always does (the host asks about unsaved labels).
// No loader work starts between the request and that close.
//
// When the application is told to quit meanwhile (every event loop then returns at once), the
// work is cancelled, given kQuitGraceMs to end, abandoned otherwise, and the call ends as
// cancelled, so the quit goes on.
//
// The work may outlive the call (when abandoned): it must capture what it uses by value, and hand
// its result back through memory it shares with the caller (call_loader does so).

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pyloader/errors.h"
#include "pyloader/runtime.h"

class QWidget;

namespace voxmark {

/// How long work runs before the busy dialog shows.
inline constexpr int kBusyDialogDelayMs = 400;
/// How long a cancelled script may go on before the dialog offers to abandon it.
inline constexpr int kAbandonDelayMs = 1000;
/// How long a quit waits for cancelled work to end before it abandons it.
inline constexpr int kQuitGraceMs = 500;

/// The busy dialog's window title.
inline const char* const kBusyDialogTitle = "Loader Script";
/// The busy dialog's button once a cancelled script goes on.
inline const char* const kAbandonButtonText = "Abandon";
/// The line the busy dialog adds once a cancelled script goes on.
inline const char* const kNotStoppingText =
    "The script does not stop. Abandon it to go on: the load is refused,\n"
    "and the script is left running in the background until it ends\n"
    "(loader scripts started later wait for it).";

/// Runs `work` as described above and returns once it has ended. `parent` places the dialog (the
/// active window when null); `text` is its label.
/// - Not cancelled: returns false, or rethrows the work's error.
/// - Cancelled, and the work ended with an error (the interrupt, usually): throws
///   pyloader::Cancelled. A script's error that came before the user's Cancel (the cancel
///   reached only its report; pyloader::PyError::raised_after_cancel() is false) won the race:
///   it is rethrown, and the user reads the script's error (not while a window waits to close:
///   the work then ends as cancelled).
/// - Cancelled, and the work still completed (a folder whose cancelled script was skipped, or
///   work that was done just before the interrupt came): returns true.
/// - Abandoned, or cut short by a quit: throws pyloader::Cancelled at once.
bool run_loader_work(const std::function<void()>& work, QWidget* parent, const QString& text);

/// The busy dialog's label while a loader function runs: "Running loader <script>.<function>...".
QString loader_call_text(const pyloader::Function& loader);

/// Runs one loader call with run_loader_work and returns its result; throws pyloader::Cancelled
/// whenever the user cancelled it (no result is used, even one that arrived meanwhile). `work`
/// captures by value (it may be abandoned); the result is kept where an abandoned call can still
/// put it.
template <class R>
R call_loader(QWidget* parent, const QString& text, std::function<R()> work) {
  auto result = std::make_shared<std::optional<R>>();
  if (run_loader_work([result, work = std::move(work)] { result->emplace(work()); }, parent, text))
    throw pyloader::Cancelled();
  return std::move(**result);
}

}  // namespace voxmark
