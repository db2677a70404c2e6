#pragma once
// Modal dialogs of the workbench give their window the keys and the mouse back when they close.
//
// A window manager activates a modal dialog's parent window again once the dialog is gone; the
// toolkit does not, and without a window manager (or before it acts) the window stays inactive.
// Its next click then pays for the activation: every widget of the window is drawn again in
// the active colours in the middle of that click, which on a labeling canvas is the first press
// of a stroke. The window is activated as soon as the dialog has closed instead, so that work
// follows the dialog.

#include <QPointer>
#include <QWidget>

class QDialog;

namespace voxmark {

/// Made before a modal dialog with parent `parent` runs; when it goes, the window of `parent`
/// is activated again if the application had the keys before the dialog (the window, a dialog
/// over it, or the window's activation asked for after a dialog just before), kept them while
/// it lived, the window is still shown and not active, and no other modal dialog is up (the
/// window may be a modal dialog itself: a prompt over a dialog gives that dialog the keys back). A
/// dialog (or the loader's busy dialog) that closes by itself while the user works in another
/// application takes nothing from it.
class ActivationBack {
 public:
  explicit ActivationBack(QWidget* parent);
  ~ActivationBack();
  ActivationBack(const ActivationBack&) = delete;
  ActivationBack& operator=(const ActivationBack&) = delete;

 private:
  QPointer<QWidget> _window;
  bool _wasActive = false;
  bool _left = false;  // the keys went to another application and have not come back
  QMetaObject::Connection _watch;
};

/// Runs `dialog` modally (QDialog::exec) and gives its parent's window the activation back.
int run_modal(QDialog& dialog);

}  // namespace voxmark
