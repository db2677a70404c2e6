/*
 * Shows the window's modal dialogs, sending each kind either to its hook, when one is set, or to
 * the real Qt or Voxmark dialog. Message boxes from message, ask and choose all pass through run,
 * which shortens long text before anything is shown; the file choosers and the text prompt call
 * their hook or Qt directly. The parent is asked for anew on each call and never stored.
 * Cancelling is reported as an empty path, an empty optional or NoButton, depending on the kind of
 * dialog.
 */
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <utility>

#include "common/logging.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_runner.h"
#include "zolvix_ext_voxmark/ui/modal_run.h"
#include "zolvix_ext_voxmark/utils/field_picker_dialog.h"
#include "zolvix_ext_voxmark/utils/utils.h"

VOXMARK_LOGGER(lcDialogs, "zolvix_ext_voxmark.DialogService")

namespace voxmark {

DialogService::DialogService(std::function<QWidget*()> parent) : _parent(std::move(parent)) {}

// Without a parent function the result is null, and Qt then shows the dialogs as top-level
// windows.
QWidget* DialogService::parent() const { return _parent ? _parent() : nullptr; }

int DialogService::run(QDialog& dialog) const {
  // A message box shows a bounded excerpt of a long text; the whole text goes to the log. Its
  // text is shown as written: names of files and variables in it may look like markup ("<b>").
  if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
    box->setTextFormat(Qt::PlainText);
    const QString text = box->text();
    const QString shown = message_excerpt(text);
    // Equal length is taken to mean that nothing was cut, so short texts are neither logged nor
    // set again.
    if (shown.size() != text.size()) {
      qCWarning(lcDialogs, "%s: %s", qPrintable(box->windowTitle()), qPrintable(text));
      box->setText(shown);
    }
  }
  // The hook gets the dialog after the shortening above, so it sees the same text a user would.
  return runDialog ? runDialog(dialog) : run_modal(dialog);
}

int DialogService::message(QMessageBox::Icon icon, const QString& title, const QString& text) const {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent());
  return run(box);
}

QMessageBox::StandardButton DialogService::ask(QMessageBox::Icon icon, const QString& title, const QString& text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton default_button,
                                               QMessageBox::StandardButton escape_button) const {
  QMessageBox box(icon, title, text, buttons, parent());
  box.setDefaultButton(default_button);
  // With NoButton nothing is set, and QMessageBox picks its own escape button where it can.
  if (escape_button != QMessageBox::NoButton) box.setEscapeButton(escape_button);
  const int code = run(box);
  // The clicked button decides; a result code counts only when it names one of the box's buttons.
  if (QAbstractButton* clicked = box.clickedButton()) return box.standardButton(clicked);
  const auto bits = unsigned(code);
  // A code must be a single bit that is also in `buttons`. For Yes|No (0x4000 and 0x10000), 0x4000
  // is accepted; 1, the value of QDialog::Accepted, is not among the buttons, and 0x14000 has two
  // bits set. The test for a positive code keeps out 0, which would pass both bit tests.
  const bool one_of_buttons = code > 0 && (bits & (bits - 1)) == 0 && (unsigned(buttons.toInt()) & bits) == bits;
  return one_of_buttons ? QMessageBox::StandardButton(code) : QMessageBox::NoButton;
}

std::optional<int> DialogService::choose(QMessageBox::Icon icon, const QString& title, const QString& text,
                                         const std::vector<Choice>& choices) const {
  QMessageBox box(parent());
  box.setWindowTitle(title);
  box.setIcon(icon);
  box.setText(text);
  std::vector<QAbstractButton*> added;
  added.reserve(choices.size());
  // The buttons are remembered in the order of `choices`, because the box may lay them out
  // differently according to role and platform.
  for (const Choice& c : choices) added.push_back(box.addButton(c.text, c.role));
  box.addButton(QMessageBox::Cancel);
  // The result code is ignored here, unlike in ask: a hook has to click a button for a choice to
  // count.
  run(box);
  QAbstractButton* clicked = box.clickedButton();
  // Cancel is not in `added`, so clicking it matches nothing and ends in nullopt, as does a box
  // with no clicked button.
  for (std::size_t i = 0; i < added.size(); ++i)
    if (clicked && clicked == added[i]) return int(i);
  return std::nullopt;
}

QString DialogService::openFile(const QString& caption, const QString& start, const QString& filter) const {
  QWidget* p = parent();
  // Lives until the chooser or its hook has returned, so it spans the whole call; the other
  // choosers and the text prompt do the same.
  const ActivationBack activation(p);
  return getOpenFileName ? getOpenFileName(p, caption, start, filter)
                         : QFileDialog::getOpenFileName(p, caption, start, filter);
}

QStringList DialogService::openFiles(const QString& caption, const QString& start, const QString& filter) const {
  QWidget* p = parent();
  const ActivationBack activation(p);
  return getOpenFileNames ? getOpenFileNames(p, caption, start, filter)
                          : QFileDialog::getOpenFileNames(p, caption, start, filter);
}

QString DialogService::saveFile(const QString& caption, const QString& start, const QString& filter,
                                QString* chosen_filter) const {
  QWidget* p = parent();
  const ActivationBack activation(p);
  return getSaveFileName ? getSaveFileName(p, caption, start, filter, chosen_filter)
                         : QFileDialog::getSaveFileName(p, caption, start, filter, chosen_filter);
}

QString DialogService::directory(const QString& caption, const QString& start) const {
  QWidget* p = parent();
  const ActivationBack activation(p);
  return getExistingDirectory ? getExistingDirectory(p, caption, start)
                              : QFileDialog::getExistingDirectory(p, caption, start);
}

std::optional<QString> DialogService::text(const QString& title, const QString& label, const QString& initial) const {
  QWidget* p = parent();
  const ActivationBack activation(p);
  if (getTextInput) return getTextInput(p, title, label, initial);
  // `ok` tells an accepted empty text from a cancel: the first gives an empty string, the second
  // nothing.
  bool ok = false;
  const QString t = QInputDialog::getText(p, title, label, QLineEdit::Normal, initial, &ok);
  if (!ok) return std::nullopt;
  return t;
}

bool DialogService::runLoaderCall(const pyloader::Function& loader, const std::function<void()>& work) const {
  // This call has no hook in this class: the work goes straight to run_loader_work, whose result
  // is returned unchanged.
  const ActivationBack activation(parent());
  return run_loader_work(work, parent(), loader_call_text(loader));
}

std::optional<nd::Value> DialogService::pickField(const nd::Value& data, const QString& title) const {
  // The user picks with the normal cursor; the wait cursor of the load comes back afterwards.
  const QCursor* current = QApplication::overrideCursor();
  // The cursor is copied because `current` points into the application's cursor stack, and
  // restoreOverrideCursor removes that entry.
  const std::optional<QCursor> lifted = current ? std::optional<QCursor>(*current) : std::nullopt;
  if (lifted) QApplication::restoreOverrideCursor();
  // Putting the cursor back in a destructor covers a picker that throws as well as a normal
  // return. It holds a reference to `lifted`, which must therefore stay declared before it.
  struct Back {
    const std::optional<QCursor>& c;
    ~Back() {
      if (c) QApplication::setOverrideCursor(*c);
    }
  } back{lifted};
  QWidget* p = parent();
  const ActivationBack activation(p);
  return pickLoaderField ? pickLoaderField(data, p, title) : pick_loader_dict_field(data, p, title);
}

}  // namespace voxmark
