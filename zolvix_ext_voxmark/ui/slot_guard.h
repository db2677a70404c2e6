#pragma once
// The guards of every slot the window and its bindings connect; no exception crosses the event
// loop. There are two kinds:
// - guard_slot, for what follows the session or a timer (a view drawing, a debounce, a worker's
//   step): an exception ends the slot and is logged under the window's category; a volume load
//   that watches the views (ViewFailureWatch) hears of it, so a volume they cannot show is
//   taken back;
// - guard_action, for what the user does (a button, a menu entry, a key, a drop, a list click, a
//   dialog's answer): an exception ends the action, is logged and is told to the user through
//   the window's ActionReporter (a critical box naming the action; for a volume load, the
//   status bar).

#include <QString>
#include <functional>
#include <optional>
#include <utility>

#include "common/guard.h"
#include "common/logging.h"

class QMessageBox;
class QWidget;

// The window's category: what the bindings log reads as the window's, as before.
VOXMARK_LOGGER_DECLARE(lcWindow)

namespace voxmark {
using common::guarded;

// ---- views and timers --------------------------------------------------------------------------

/// While it lives and once armed, hears of every view slot (guard_slot) that fails. A volume
/// load keeps one around the session's load and arms it when the session puts the new volume in
/// place: a view that then fails to show the volume makes the load a failed one. Only the GUI
/// thread uses it; the innermost watch hears.
class ViewFailureWatch {
 public:
  ViewFailureWatch();
  ~ViewFailureWatch();
  ViewFailureWatch(const ViewFailureWatch&) = delete;
  ViewFailureWatch& operator=(const ViewFailureWatch&) = delete;

  /// From now on the failures of view slots count.
  void arm() { _armed = true; }
  /// The error's text of the first failure heard since arm() (the log names the slot).
  const std::optional<QString>& failure() const { return _failure; }

  /// Arms the innermost watch, if there is one.
  static void armActive();
  /// Tells the innermost watch, if it is armed, that the view slot `what` failed with `error`.
  static void heard(const char* what, const QString& error) noexcept;

 private:
  ViewFailureWatch* _outer;
  bool _armed = false;
  std::optional<QString> _failure;
};

namespace detail {
template <class B> void run_view_slot(const char* what, B&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    qCWarning(lcWindow(), "%s failed: %s", what, e.what());
    ViewFailureWatch::heard(what, QString::fromUtf8(e.what()));
  } catch (...) {
    qCWarning(lcWindow(), "%s failed: unknown error", what);
    ViewFailureWatch::heard(what, QStringLiteral("unknown error"));
  }
}

template <class F, class R, class... A>
auto guard_exact(const char* what, F f, R (F::*)(A...) const) {
  return [what, f = std::move(f)](A... args) { run_view_slot(what, [&] { f(std::forward<A>(args)...); }); };
}
}  // namespace detail

/// Wraps a (non-generic) lambda for connect / singleShot: the wrapper takes exactly the
/// lambda's parameters, so Qt passes only those, and runs the lambda guarded. For slots that
/// follow the session or a timer; what the user does is guarded by guard_action.
template <class F> auto guard_slot(const char* what, F f) {
  return detail::guard_exact(what, std::move(f), &F::operator());
}

// ---- user actions ------------------------------------------------------------------------------

/// How the failure of one user action is told. `title` is the critical box's title ("Error";
/// for saving "Save Error"), `failed` names the action ("Failed to load label map:"); the box
/// says `failed`, a line break and the error's text. A null `title` is the volume load's way:
/// no box, the status bar says `failed`, a blank and the error's text.
struct ActionText {
  const char* title;
  const char* failed;
};

/// Tells the user that an action failed and logs it; the window makes one over its dialog
/// service and its status bar.
class ActionReporter {
 public:
  /// `box(title, text)` shows a critical box; `status(text)` writes the status bar. Failures
  /// are logged under `category`, the window's when null.
  ActionReporter(std::function<void(const QString&, const QString&)> box, std::function<void(const QString&)> status,
                 const QLoggingCategory* category = nullptr);

  /// Runs `body`, the work of the user action `what` (its name in the log); an exception ends
  /// it and is reported as `text` says.
  template <class B> void run(const char* what, const ActionText& text, B&& body) const noexcept {
    try {
      if (beforeAction) beforeAction(what);
      body();
    } catch (const std::exception& e) {
      failed(what, text, QString::fromUtf8(e.what()));
    } catch (...) {
      failed(what, text, QStringLiteral("unknown error"));
    }
  }
  /// Logs the failure of the action `what` and tells the user as `text` says.
  void failed(const char* what, const ActionText& text, const QString& error) const noexcept;

  /// Called with the action's name before every guarded action's work; null in the
  /// application. A test sets it to make one action fail: it throws.
  std::function<void(const char* what)> beforeAction;

 private:
  std::function<void(const QString&, const QString&)> _box;
  std::function<void(const QString&)> _status;
  const QLoggingCategory* _category;
};

/// The critical box of a failed action for a widget that has no window reporter at hand (a
/// list, a panel, the 3-D view, a dialog): a QMessageBox over `parent` titled `title` with an Ok
/// button and `text` as plain text, cut to what a screen holds (the whole text is in the log),
/// run by `run` (the widget's dialog hook; QMessageBox::exec when null).
void show_action_box(QWidget* parent, const QString& title, const QString& text,
                     const std::function<int(QMessageBox&)>& run);

namespace detail {
template <class F, class R, class... A>
auto action_exact(const ActionReporter& reporter, const char* what, ActionText text, F f, R (F::*)(A...) const) {
  return [&reporter, what, text, f = std::move(f)](A... args) {
    reporter.run(what, text, [&] { f(std::forward<A>(args)...); });
  };
}
}  // namespace detail

/// Wraps a (non-generic) lambda that does what the user asked for, as guard_slot does; an
/// exception is logged and told to the user by `reporter` as `text` says. `reporter` must
/// outlive the connection.
template <class F> auto guard_action(const ActionReporter& reporter, const char* what, ActionText text, F f) {
  return detail::action_exact(reporter, what, text, std::move(f), &F::operator());
}

}  // namespace voxmark
