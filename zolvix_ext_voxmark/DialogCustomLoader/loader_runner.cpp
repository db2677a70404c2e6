#include "zolvix_ext_voxmark/DialogCustomLoader/loader_runner.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>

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

}  // namespace

QString loader_call_text(const pyloader::Function& loader) {
  return QStringLiteral("Running loader %1.%2...")
      .arg(QString::fromStdString(loader.module_name()), QString::fromStdString(loader.name()));
}

bool run_loader_work(const std::function<void()>& work, QWidget* parent, const QString& text) {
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
  qCInfo(lcLoaderRunner, "Loader script cancelled: %s", qPrintable(text));
  try {
    job.rethrow_error();
  } catch (...) {
    throw pyloader::Cancelled();
  }
  return true;
}

}  // namespace voxmark
