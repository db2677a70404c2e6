#pragma once
// The key binding of label undo and redo: Ctrl+Z undoes, Ctrl+Shift+Z and Ctrl+Y redo, from
// whichever widget of the workbench has the keyboard. The window makes one and tells it which
// widgets are the workbench's and what an undo does.

#include <QObject>
#include <functional>

class QWidget;

namespace voxmark {

class ActionReporter;

/// Takes the label undo keys wherever the workbench has the keyboard, before any widget or
/// shortcut sees them, and hands them to `undo` (the window's _undo_on_canvas).
///
/// It filters the whole application: a key goes to the focus widget of its window, also when
/// that window is not the active one (under a window system without a window manager, after a
/// dialog closed), and there no shortcut fires, since shortcuts match only in the active
/// window. So the relay answers the shortcut override of these keys itself (no shortcut of the
/// host or of a widget takes them, none becomes ambiguous) and does the undo at the key press,
/// which it swallows: the canvas's own key handling never sees it, so one press is one undo.
/// Fields that edit their own text keep the keys (editsOwnTextForUndo).
class UndoKeyRelay : public QObject {
 public:
  /// `isWorkbench(widget)`: whether the widget is the workbench's (other host tabs and dialogs
  /// are not); `undo(redo)`: the undo or redo itself, run guarded by `reporter`, which (as
  /// `parent`) must outlive the relay.
  UndoKeyRelay(QObject* parent, const ActionReporter& reporter, std::function<bool(const QWidget*)> isWorkbench,
               std::function<void(bool redo)> undo);
  bool eventFilter(QObject* obj, QEvent* event) override;

 private:
  const ActionReporter& reporter_;
  std::function<bool(const QWidget*)> isWorkbench_;
  std::function<void(bool)> undo_;
};

}  // namespace voxmark
