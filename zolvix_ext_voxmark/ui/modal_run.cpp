#include "zolvix_ext_voxmark/ui/modal_run.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QWindow>

namespace voxmark {

namespace {
/// The window whose activation was asked for after a dialog and may not have come yet (the
/// system answers later): a dialog that follows at once counts the window as active.
QPointer<QWidget>& activationAsked() {
  static QPointer<QWidget> asked;
  return asked;
}
}  // namespace

ActivationBack::ActivationBack(QWidget* parent) : _window(parent ? parent->window() : nullptr) {
  if (!_window) return;
  if (_window->isActiveWindow()) {
    activationAsked() = nullptr;  // it came
    _wasActive = true;
  } else {
    // Another window of the application (a dialog over it) has the keys, or the window's own
    // activation is on its way.
    _wasActive = QApplication::activeWindow() != nullptr || activationAsked().data() == _window.data();
  }
  // The user may go to another program while the dialog is up, and come back (to the dialog)
  // or not: only the last word counts. A dialog closing by itself then (the loader's work
  // ended) takes nothing back.
  // An activation asked for long ago that the user answered by going elsewhere counts only
  // if the keys come to the application while the dialog lives.
  _left = QGuiApplication::focusWindow() == nullptr;
  if (_wasActive)
    _watch = QObject::connect(qApp, &QGuiApplication::focusWindowChanged,
                              [this](QWindow* focus) { _left = focus == nullptr; });
}

ActivationBack::~ActivationBack() {
  QObject::disconnect(_watch);
  QWidget* w = _window.data();
  if (!w || !_wasActive || _left || !w->isVisible() || w->isActiveWindow()) return;
  // Another dialog is up: it keeps the keys. The window may itself be the dialog that is up
  // (a prompt over a dialog): it has them back.
  if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != w) return;
  activationAsked() = w;
  w->activateWindow();
}

int run_modal(QDialog& dialog) {
  const ActivationBack back(dialog.parentWidget());
  return dialog.exec();
}

}  // namespace voxmark
