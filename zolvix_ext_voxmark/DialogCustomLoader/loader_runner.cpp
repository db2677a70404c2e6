#include "zolvix_ext_voxmark/DialogCustomLoader/loader_runner.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>

#include "common/guard.h"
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
  // Declared after the loop, so the job (and its thread, which posts to the loop) ends first.
  pyloader::Job job(work, [&loop] {
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });

  bool cancelled = false;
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

  while (!job.finished()) {
    if (!dialog || !dialog->isVisible()) {
      show_timer.start(kBusyDialogDelayMs);
      loop.exec(QEventLoop::ExcludeUserInputEvents);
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
        // Cancel, Escape and closing the dialog all end here; the dialog hides itself.
        QObject::connect(dialog, &QProgressDialog::canceled, &loop,
                         common::guard_slot(lcLoaderRunner(), "Cancelling the loader script", [&] {
                           cancelled = true;
                           arrow.set(false);
                           loop.quit();
                           job.cancel();
                         }));
      }
      dialog->show();
      arrow.set(true);
    } else {
      heartbeat.start();
      loop.exec();
      heartbeat.stop();
    }
  }
  show_timer.stop();
  job.wait();
  arrow.set(false);
  delete dialog.data();
  if (!cancelled) {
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
