/*
 * Opens modal dialogs on behalf of other code and hands back the user's answer. Messages go
 * through run(), which shortens a long text before the box is shown, while file, folder, text and
 * field requests go to a replaceable function member when one is set and to the built-in dialog
 * otherwise. The owner widget is asked for anew at each such request, so it may change between two
 * calls.
 */
#include "zolvix_ext_voxmark/DialogService.h"

#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <utility>

#include "common/logging.h"
#include "zolvix_ext_voxmark/utils/field_picker_dialog.h"
#include "zolvix_ext_voxmark/utils/utils.h"

VOXMARK_LOGGER(lcDialogs, "zolvix_ext_voxmark.DialogService")

namespace voxmark {

DialogService::DialogService(std::function<QWidget*()> parent) : _parent(std::move(parent)) {}

// Gives null when no parent function was set; the dialogs then open without an owner.
QWidget* DialogService::parent() const { return _parent ? _parent() : nullptr; }

int DialogService::run(QDialog& dialog) const {
  // A message box shows a bounded excerpt of a long text; the whole text goes to the log.
  if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
    const QString text = box->text();
    const QString shown = message_excerpt(text);
    // Equal length is taken to mean that nothing was cut, so a short text is neither logged nor
    // set again.
    if (shown.size() != text.size()) {
      qCWarning(lcDialogs, "%s: %s", qPrintable(box->windowTitle()), qPrintable(text));
      box->setText(shown);
    }
  }
  // A set runDialog takes the place of the modal loop and its return value is the result; for a
  // message box it already sees the shortened text.
  return runDialog ? runDialog(dialog) : dialog.exec();
}

int DialogService::message(QMessageBox::Icon icon, const QString& title, const QString& text) const {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent());
  return run(box);
}

QString DialogService::openFile(const QString& caption, const QString& start, const QString& filter) const {
  QWidget* p = parent();
  return getOpenFileName ? getOpenFileName(p, caption, start, filter)
                         : QFileDialog::getOpenFileName(p, caption, start, filter);
}

QStringList DialogService::openFiles(const QString& caption, const QString& start, const QString& filter) const {
  QWidget* p = parent();
  return getOpenFileNames ? getOpenFileNames(p, caption, start, filter)
                          : QFileDialog::getOpenFileNames(p, caption, start, filter);
}

QString DialogService::saveFile(const QString& caption, const QString& start, const QString& filter,
                                QString* chosen_filter) const {
  QWidget* p = parent();
  return getSaveFileName ? getSaveFileName(p, caption, start, filter, chosen_filter)
                         : QFileDialog::getSaveFileName(p, caption, start, filter, chosen_filter);
}

QString DialogService::directory(const QString& caption, const QString& start) const {
  QWidget* p = parent();
  return getExistingDirectory ? getExistingDirectory(p, caption, start)
                              : QFileDialog::getExistingDirectory(p, caption, start);
}

std::optional<QString> DialogService::text(const QString& title, const QString& label, const QString& initial) const {
  QWidget* p = parent();
  if (getTextInput) return getTextInput(p, title, label, initial);
  bool ok = false;
  const QString t = QInputDialog::getText(p, title, label, QLineEdit::Normal, initial, &ok);
  // Cancel gives nothing, while OK on an empty field gives an empty string, so callers can tell
  // the two apart.
  if (!ok) return std::nullopt;
  return t;
}

std::optional<nd::Value> DialogService::pickField(const nd::Value& data, const QString& title) const {
  QWidget* p = parent();
  return pickLoaderField ? pickLoaderField(data, p, title) : pick_loader_dict_field(data, p, title);
}

}  // namespace voxmark
