#pragma once
// The one way the workbench window shows its modal dialogs: message boxes, its own dialogs,
// file and folder choosers, text prompts and the loader-field picker. Every dialog gets the same
// parent (the window's dialog parent, asked for when the dialog is made). Each kind of dialog
// has a replaceable hook: null in the application, where the dialog runs modally; tests set a
// hook to answer without a nested event loop. It is also what the file reader asks of the user
// (io::LoaderPrompts): the loader scripts' busy dialog and the field picker.

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "nd/value.h"
#include "zolvix_ext_voxmark/io/loader_prompts.h"

class QDialog;
class QWidget;

namespace voxmark {

class DialogService final : public io::LoaderPrompts {
 public:
  /// `parent` gives the parent of every dialog; it is called each time a dialog is made, so a
  /// parent that appears later (the host window, the dock area) is used.
  explicit DialogService(std::function<QWidget*()> parent);

  // ---- hooks: null by default -----------------------------------------------------------------
  /// Runs a modal dialog and returns its result code, in place of QDialog::exec.
  std::function<int(QDialog&)> runDialog;
  /// (parent, caption, start folder, filter) -> chosen file, empty when cancelled.
  std::function<QString(QWidget*, const QString&, const QString&, const QString&)> getOpenFileName;
  /// (parent, caption, start folder, filter) -> chosen files, empty when cancelled.
  std::function<QStringList(QWidget*, const QString&, const QString&, const QString&)> getOpenFileNames;
  /// (parent, caption, start, filter, chosen filter) -> chosen path, empty when cancelled.
  std::function<QString(QWidget*, const QString&, const QString&, const QString&, QString*)> getSaveFileName;
  /// (parent, caption, start folder) -> chosen folder, empty when cancelled.
  std::function<QString(QWidget*, const QString&, const QString&)> getExistingDirectory;
  /// (parent, title, label, initial text) -> the text, nothing when cancelled.
  std::function<std::optional<QString>(QWidget*, const QString&, const QString&, const QString&)> getTextInput;
  /// (dictionary, parent, title) -> the chosen field's value, nothing when cancelled.
  std::function<std::optional<nd::Value>(const nd::Value&, QWidget*, const QString&)> pickLoaderField;

  // ---- showing ---------------------------------------------------------------------------------
  /// The parent every dialog gets; give it to a dialog or box built by the caller.
  QWidget* parent() const;
  /// Runs a dialog built by the caller (with parent() as its parent) and returns its result code.
  int run(QDialog& dialog) const;
  /// Shows a message box with an Ok button and returns the button pressed.
  int message(QMessageBox::Icon icon, const QString& title, const QString& text) const;
  /// Shows a message box with the standard `buttons`, `default_button` preselected and
  /// `escape_button` (when given) answering Escape, and returns the button pressed. A hook that
  /// clicks no button may return one of `buttons` as its result instead; anything else, a box
  /// closed without an answer, gives QMessageBox::NoButton.
  QMessageBox::StandardButton ask(QMessageBox::Icon icon, const QString& title, const QString& text,
                                  QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button,
                                  QMessageBox::StandardButton escape_button = QMessageBox::NoButton) const;
  /// One of the buttons of a choice box: its text and its role.
  struct Choice {
    QString text;
    QMessageBox::ButtonRole role;
  };
  /// Shows a message box with the buttons `choices`, in order, followed by a Cancel button, and
  /// returns the index of the choice clicked; nothing for Cancel, Escape or a box closed without
  /// an answer.
  std::optional<int> choose(QMessageBox::Icon icon, const QString& title, const QString& text,
                            const std::vector<Choice>& choices) const;
  QString openFile(const QString& caption, const QString& start, const QString& filter) const;
  QStringList openFiles(const QString& caption, const QString& start, const QString& filter) const;
  /// `chosen_filter` receives the filter the user picked (it may be null).
  QString saveFile(const QString& caption, const QString& start, const QString& filter, QString* chosen_filter) const;
  QString directory(const QString& caption, const QString& start) const;
  /// A one-line text prompt; nothing when cancelled.
  std::optional<QString> text(const QString& title, const QString& label, const QString& initial) const;

  // ---- what the file reader asks (io::LoaderPrompts) -------------------------------------------
  /// The loader runner's busy dialog (run_loader_work), placed over parent().
  bool runLoaderCall(const pyloader::Function& loader, const std::function<void()>& work) const override;
  /// Lets the user pick one field of a loader's dictionary result, with the application's wait
  /// cursor lifted meanwhile; nothing when cancelled.
  std::optional<nd::Value> pickField(const nd::Value& data, const QString& title) const override;

 private:
  std::function<QWidget*()> _parent;
};

}  // namespace voxmark
