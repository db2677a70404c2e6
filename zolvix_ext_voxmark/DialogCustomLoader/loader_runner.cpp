#include "zolvix_ext_voxmark/DialogCustomLoader/loader_runner.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QList>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#if defined(VOXMARK_HAS_XCB)
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#endif

#include "common/guard.h"
#include "zolvix/app/appContext.h"
#include "common/logging.h"
#include "pyloader/job.h"

VOXMARK_LOGGER(lcLoaderRunner, "zolvix_ext_voxmark.DialogCustomLoader.loader_runner")

namespace voxmark {

namespace {

/// An arrow cursor over the busy dialog while a wait cursor is set for the application (its
/// Cancel button must look clickable); gone again when the dialog hides.
class ArrowOverWait {
 public:
  void set(bool on) {
    if (on && !pushed_ && QApplication::overrideCursor()) {
      QApplication::setOverrideCursor(Qt::ArrowCursor);
      pushed_ = true;
    } else if (!on && pushed_) {
      QApplication::restoreOverrideCursor();
      pushed_ = false;
    }
  }
  ~ArrowOverWait() { set(false); }

 private:
  bool pushed_ = false;
};

// ---- closing a window while loader work runs ------------------------------------------------

/// One run_loader_work call under way.
struct ActiveRun {
  /// Cancels its work for a close, as the busy dialog's Cancel does.
  std::function<void()> cancel_for_close;
};

/// The runs under way, innermost last (a timer of a run's event loop may start another).
std::vector<ActiveRun*> g_runs;
/// The windows asked to close while loader work ran; closed once the last run has ended.
QList<QPointer<QWidget>> g_windows_to_close;
/// From a close asked for during loader work until that close has been carried out: no new
/// loader work starts meanwhile.
bool g_close_pending = false;

/// Whether a close of `w` waits for the loader work: a shown main window of the application.
/// Dialogs close as they always do (a dialog's accept and reject close it too, and code may end
/// a dialog while loader work runs), and so do popups and tool tips.
bool closes_after_loader_work(const QWidget* w) {
  return w && w->isWindow() && w->isVisible() && w->windowType() == Qt::Window;
}

/// Schedules the closes asked for during the loader work that has just ended.
void close_waiting_windows() {
  if (!g_close_pending) return;
  QTimer::singleShot(0, QCoreApplication::instance(), [] {
    const QList<QPointer<QWidget>> windows = std::exchange(g_windows_to_close, {});
    for (const QPointer<QWidget>& w : windows) {
      if (!w) continue;
      qCInfo(lcLoaderRunner, "Closing the window that was asked to close while a loader script ran");
      w->close();
    }
    g_close_pending = false;
  });
}

void close_after_loader_work(QWidget* window) {
  if (g_runs.empty()) {
    // The work ended before the request was handled: the window closes now.
    window->close();
    return;
  }
  if (!g_windows_to_close.contains(window)) g_windows_to_close << window;
  g_close_pending = true;
  qCInfo(lcLoaderRunner, "Close asked for while a loader script runs: the script is cancelled first");
  for (ActiveRun* run : g_runs) run->cancel_for_close();
}

/// While loader work runs: takes every close of a main window (closes_after_loader_work) and
/// hands it to close_after_loader_work. A close the window system asks for (the window manager's
/// close button) never reaches a window that the busy dialog blocks: Qt drops it. On X11 it is
/// taken from the window system's events before Qt drops it.
class CloseCatcher : public QObject, public QAbstractNativeEventFilter {
 public:
  CloseCatcher() {
    QCoreApplication::instance()->installEventFilter(this);
    QCoreApplication::instance()->installNativeEventFilter(this);
#if defined(VOXMARK_HAS_XCB)
    find_x11_atoms();
#endif
  }
  ~CloseCatcher() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

  bool eventFilter(QObject* obj, QEvent* event) override {
    if (event->type() != QEvent::Close || !obj->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(obj);
    if (!closes_after_loader_work(w)) return false;
    event->ignore();
    close_after_loader_work(w);
    return true;
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
#if defined(VOXMARK_HAS_XCB)
    if (!wm_delete_window_ || type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* request = reinterpret_cast<const xcb_client_message_event_t*>(event);
    if (request->format != 32 || request->type != wm_protocols_ || request->data.data32[0] != wm_delete_window_)
      return false;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->internalWinId() != WId(request->window) || !closes_after_loader_work(w)) continue;
      // Handled on the event loop's next turn, outside the window system's event handling.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [w = QPointer<QWidget>(w)] {
            if (w) close_after_loader_work(w);
          },
          Qt::QueuedConnection);
      return true;
    }
#else
    Q_UNUSED(type);
    Q_UNUSED(message);
#endif
    return false;
  }

 private:
#if defined(VOXMARK_HAS_XCB)
  void find_x11_atoms() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return;
    const auto atom = [connection](const char* name) -> xcb_atom_t {
      const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name);
      xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
      const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
      std::free(reply);
      return a;
    };
    wm_protocols_ = atom("WM_PROTOCOLS");
    wm_delete_window_ = atom("WM_DELETE_WINDOW");
  }
  xcb_atom_t wm_protocols_ = XCB_ATOM_NONE;
  xcb_atom_t wm_delete_window_ = XCB_ATOM_NONE;
#endif
};

/// Registers a run while it lives; the first run installs the close catcher and the last one
/// removes it and carries out the closes asked for meanwhile.
class RunRegistration {
 public:
  explicit RunRegistration(ActiveRun& run) {
    if (g_runs.empty()) catcher_ = std::make_unique<CloseCatcher>();
    g_runs.push_back(&run);
  }
  ~RunRegistration() {
    g_runs.pop_back();
    catcher_.reset();
    if (g_runs.empty()) close_waiting_windows();
  }
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;

 private:
  std::unique_ptr<CloseCatcher> catcher_;
};

}  // namespace

QString loader_call_text(const pyloader::Function& loader) {
  return QStringLiteral("Running loader %1.%2...")
      .arg(QString::fromStdString(loader.module_name()), QString::fromStdString(loader.name()));
}

bool run_loader_work(const std::function<void()>& work, QWidget* parent, const QString& text) {
  if (g_close_pending) {
    // A window closes once the loader work has ended: no new script starts before it has.
    qCInfo(lcLoaderRunner, "Loader script not started, a window is closing: %s", qPrintable(text));
    throw pyloader::Cancelled();
  }
  QEventLoop loop;
  // Declared after the loop, so the job (and its thread, which posts to the loop) ends first;
  // an abandoned job no longer posts.
  pyloader::Job job(work, [&loop] {
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });

  bool cancelled = false;
  bool abandon = false;       // the user abandoned the work
  bool offer_abandon = false; // the dialog on show offers to abandon
  bool quitting = false;      // the application was told to quit
  ArrowOverWait arrow;
  QPointer<QProgressDialog> dialog;
  QTimer show_timer;
  show_timer.setSingleShot(true);
  QObject::connect(&show_timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  // While the dialog shows, the finished flag is looked at now and then as well, in case the
  // wake-up was taken by an event loop nested in this one.
  QTimer heartbeat;
  heartbeat.setInterval(250);
  QObject::connect(&heartbeat, &QTimer::timeout, &loop, &QEventLoop::quit);
  // Once the application is told to quit, every event loop returns -1 at once without handling
  // an event: waiting on would spin for ever.
  // The dialog offers Cancel, or (a cancelled step that goes on) Abandon.
  const auto offer = [&](bool abandon_it) {
    offer_abandon = abandon_it;
    dialog->setLabelText(abandon_it ? text + QStringLiteral("\n\n") + QString::fromLatin1(kNotStoppingText) : text);
    dialog->setCancelButtonText(abandon_it ? QString::fromLatin1(kAbandonButtonText) : QStringLiteral("Cancel"));
  };
  const auto wait = [&](QEventLoop::ProcessEventsFlags flags) {
    if (loop.exec(flags) < 0) quitting = true;
    return !quitting;
  };

  // A close asked for meanwhile cancels the work as Cancel does (unless it was cancelled
  // already): a script that goes on gets the dialog back offering to abandon it. The window
  // closes once the work has ended.
  ActiveRun active;
  active.cancel_for_close = [&] {
    loop.quit();
    if (job.finished() || job.stopping()) return;
    cancelled = true;
    job.cancel();
    arrow.set(false);
    if (dialog) dialog->hide();
  };
  const RunRegistration registration(active);

  while (!job.finished() && !abandon) {
    if (!dialog || !dialog->isVisible()) {
      // A script that goes on after its cancel gets the dialog back later, offering to abandon it.
      show_timer.start(job.stopping() ? kAbandonDelayMs : kBusyDialogDelayMs);
      if (!wait(QEventLoop::ExcludeUserInputEvents)) break;
      if (job.finished()) break;
      if (show_timer.isActive()) continue;
      if (!dialog) {
        QWidget* owner = parent ? parent : QApplication::activeModalWidget();
        if (!owner) owner = QApplication::activeWindow();
        dialog = new QProgressDialog(text, QStringLiteral("Cancel"), 0, 0, owner);
        dialog->setWindowTitle(QString::fromLatin1(kBusyDialogTitle));
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->setMinimumWidth(380);
        dialog->setAutoClose(false);
        dialog->setAutoReset(false);
        dialog->reset();  // no show of its own (QProgressDialog would show it after 4 s)
        // Cancel (or Abandon), Escape and closing the dialog all end here; the dialog hides
        // itself.
        QObject::connect(dialog, &QProgressDialog::canceled, &loop,
                         common::guard_slot(lcLoaderRunner(), "Cancelling the loader script", [&] {
                           arrow.set(false);
                           loop.quit();
                           // The offer holds only while the cancelled step still runs (a folder
                           // may have gone on to its next script meanwhile).
                           if (offer_abandon && job.stopping()) {
                             abandon = true;
                             return;
                           }
                           cancelled = true;
                           job.cancel();
                         }));
      }
      offer(job.stopping());
      dialog->show();
      arrow.set(true);
    } else {
      heartbeat.start();
      const bool on = wait(QEventLoop::AllEvents);
      heartbeat.stop();
      if (!on) break;
      // A cancelled step that ended lets the next one be cancelled again.
      if (offer_abandon && !job.stopping() && dialog && dialog->isVisible()) offer(false);
    }
  }
  show_timer.stop();
  arrow.set(false);
  delete dialog.data();

  if (quitting && !job.finished()) {
    // The quit goes on: the work is cancelled, and left to itself when it does not end soon.
    job.cancel();
    if (!job.wait_for(kQuitGraceMs)) abandon = true;
  }
  if (abandon && job.abandon()) {
    qCWarning(lcLoaderRunner, "Loader script abandoned, still running in the background: %s",
              qPrintable(text));
    // Its threads run on; the process must not run its exit-time destructors under them.
    zolvix::request_exit_without_cleanup();
    throw pyloader::Cancelled();
  }
  job.wait();
  if (quitting) {
    qCInfo(lcLoaderRunner, "Loader script cancelled by quitting: %s", qPrintable(text));
    throw pyloader::Cancelled();
  }
  if (!cancelled && !abandon) {
    job.rethrow_error();
    return false;
  }
  try {
    job.rethrow_error();
  } catch (const pyloader::PyError& e) {
    // The script's error came before the user's Cancel (which reached only its report): the
    // user reads that error, not a cancel. A window waiting to close shows no error.
    if (!e.raised_after_cancel() && !g_close_pending) {
      qCInfo(lcLoaderRunner, "Loader script failed before its cancel took effect: %s", qPrintable(text));
      throw;
    }
    qCInfo(lcLoaderRunner, "Loader script cancelled: %s", qPrintable(text));
    throw pyloader::Cancelled();
  } catch (...) {
    qCInfo(lcLoaderRunner, "Loader script cancelled: %s", qPrintable(text));
    throw pyloader::Cancelled();
  }
  qCInfo(lcLoaderRunner, "Loader script cancelled: %s", qPrintable(text));
  return true;
}

}  // namespace voxmark
