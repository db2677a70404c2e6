/*
 * Keeps the chain of failure watches and tells the user about failed actions. Watches are linked
 * through _outer with the innermost in g_activeViewWatch, and only that one is told of a failure.
 * ActionReporter::failed logs first, then uses the box or the status callback; show_action_box is
 * a ready-made box for widgets.
 */
#include "zolvix_ext_voxmark/ui/slot_guard.h"

#include <QMessageBox>

#include "zolvix_ext_voxmark/ui/modal_run.h"
#include "zolvix_ext_voxmark/utils/utils.h"

namespace voxmark {

namespace {
/// The innermost ViewFailureWatch alive (GUI thread only).
ViewFailureWatch* g_activeViewWatch = nullptr;
}  // namespace

ViewFailureWatch::ViewFailureWatch() : _outer(g_activeViewWatch) { g_activeViewWatch = this; }

// Correct only if watches end in reverse order of creation: with B made inside A, ending B makes A
// active again.
ViewFailureWatch::~ViewFailureWatch() { g_activeViewWatch = _outer; }

void ViewFailureWatch::armActive() {
  if (g_activeViewWatch) g_activeViewWatch->arm();
}

void ViewFailureWatch::heard(const char*, const QString& error) noexcept {
  ViewFailureWatch* watch = g_activeViewWatch;
  // The first failure is kept; later ones, and those before arming, are dropped.
  if (!watch || !watch->_armed || watch->_failure) return;
  try {
    watch->_failure = error;
  } catch (...) {
  }
}

ActionReporter::ActionReporter(std::function<void(const QString&, const QString&)> box,
                               std::function<void(const QString&)> status, const QLoggingCategory* category)
    : _box(std::move(box)), _status(std::move(status)), _category(category) {}

void ActionReporter::failed(const char* what, const ActionText& text, const QString& error) const noexcept {
  try {
    qCCritical((_category ? *_category : lcWindow()), "%s failed: %s", what, qPrintable(error));
    const QString failed = QString::fromUtf8(text.failed);
    // A missing callback is skipped, so the log line may be the only trace.
    if (!text.title) {
      if (_status) _status(failed + QLatin1Char(' ') + error);
    } else if (_box) {
      _box(QString::fromUtf8(text.title), failed + QLatin1Char('\n') + error);
    }
  } catch (...) {
    // Telling the user failed as well (a box that could not be made): the log line stands.
  }
}

void show_action_box(QWidget* parent, const QString& title, const QString& text,
                     const std::function<int(QMessageBox&)>& run) {
  QMessageBox box(QMessageBox::Critical, title, message_excerpt(text), QMessageBox::Ok, parent);
  // An error's text is never read as markup.
  box.setTextFormat(Qt::PlainText);
  if (run)
    run(box);
  else
    run_modal(box);
}

}  // namespace voxmark
