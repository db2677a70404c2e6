#include "zolvix_ext_voxmark/ui/bind/undo_key_relay.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>
#include <optional>
#include <utility>

#include "zolvix_ext_voxmark/ui/slot_guard.h"

namespace voxmark {

namespace {
constexpr ActionText kUndoFailed{"Error", "Failed to undo the label edit:"};
constexpr ActionText kRedoFailed{"Error", "Failed to redo the label edit:"};

/// Whether `event` is a label undo key: nothing for other keys, false for undo (Ctrl+Z), true
/// for redo (Ctrl+Shift+Z, Ctrl+Y). The modifiers must be exactly these (the keypad's aside).
std::optional<bool> undoKeyOf(const QKeyEvent& event) {
  const Qt::KeyboardModifiers mods = event.modifiers() & ~Qt::KeypadModifier;
  if (mods == Qt::ControlModifier && event.key() == Qt::Key_Z) return false;
  if (mods == (Qt::ControlModifier | Qt::ShiftModifier) && event.key() == Qt::Key_Z) return true;
  if (mods == Qt::ControlModifier && event.key() == Qt::Key_Y) return true;
  return std::nullopt;
}

/// Whether `widget` keeps Ctrl+Z and its redo keys for text it edits itself: an editable line
/// edit, text edit or combo box. A number box is no such field (its digits are applied as they
/// are typed, and its own undo would only bring typed digits back): there the keys undo labels,
/// as in every other widget of the workbench.
bool editsOwnTextForUndo(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (qobject_cast<const QAbstractSpinBox*>(w)) return false;  // also its inner line edit
    if (w->isWindow()) break;
  }
  if (const auto* line = qobject_cast<const QLineEdit*>(widget)) return !line->isReadOnly();
  if (const auto* combo = qobject_cast<const QComboBox*>(widget)) return combo->isEditable();
  // A text edit has the keys itself or through its viewport.
  for (const QWidget* w : {widget, widget ? static_cast<const QWidget*>(widget->parentWidget()) : nullptr}) {
    if (const auto* text = qobject_cast<const QTextEdit*>(w)) return !text->isReadOnly();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(w)) return !plain->isReadOnly();
  }
  return false;
}
}  // namespace

UndoKeyRelay::UndoKeyRelay(QObject* parent, const ActionReporter& reporter,
                           std::function<bool(const QWidget*)> isWorkbench, std::function<void(bool redo)> undo)
    : QObject(parent), reporter_(reporter), isWorkbench_(std::move(isWorkbench)), undo_(std::move(undo)) {
  QCoreApplication::instance()->installEventFilter(this);
}

bool UndoKeyRelay::eventFilter(QObject* obj, QEvent* event) {
  const QEvent::Type type = event->type();
  if ((type != QEvent::ShortcutOverride && type != QEvent::KeyPress) || !obj->isWidgetType()) return false;
  const std::optional<bool> redo = undoKeyOf(*static_cast<QKeyEvent*>(event));
  if (!redo) return false;
  auto* widget = static_cast<QWidget*>(obj);
  // A key the focus widget left unanswered travels up to its parents: it is judged by the
  // widget it was meant for, so a text field's parent does not take what the field kept.
  QWidget* meant = widget;
  if (QWidget* focus = widget->window()->focusWidget(); focus && widget->isAncestorOf(focus)) meant = focus;
  if (!isWorkbench_(meant) || editsOwnTextForUndo(meant)) return false;
  event->accept();
  if (type == QEvent::KeyPress) {
    const bool isRedo = *redo;
    reporter_.run(isRedo ? "Voxmark: redo" : "Voxmark: undo", isRedo ? kRedoFailed : kUndoFailed,
                  [&] { undo_(isRedo); });
  }
  return true;
}

}  // namespace voxmark
