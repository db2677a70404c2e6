#pragma once
// CustomLoaderCodeEditorDialog: a modal editor for one loader script. The user edits the Python
// text and a save name, tests the script (the host's script loader imports it from a scratch
// folder of its own; no function of it is called), and OK saves it as <save name>.py in the
// loader-script folder. The dialog's result is `saved_path`, set only by a successful save.

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "zolvix_ext_voxmark/DialogCustomLoader/loader_settings.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace voxmark {

class CustomLoaderCodeEditorDialog : public QDialog {
  Q_OBJECT

 public:
  /// `initial_code`: the text to edit; a null or empty text shows the template of a new script.
  /// `file_path`: the path the text came from (not read here), or a null text for a new script;
  /// its stem becomes the proposed save name.
  explicit CustomLoaderCodeEditorDialog(QWidget* parent = nullptr,
                                        const QString& initial_code = QString(),
                                        const QString& file_path = QString());

  /// The path of the script being edited as the constructor received it; nothing for a new one.
  std::optional<QString> file_path;
  /// The full path of the script file written; nothing until a save succeeded.
  std::optional<QString> saved_path;

  QPlainTextEdit* editor = nullptr;
  QLineEdit* name_edit = nullptr;
  QPushButton* btn_test = nullptr;
  QPushButton* btn_ok = nullptr;
  QPushButton* btn_cancel = nullptr;

  /// Runs the dialog's message boxes (QMessageBox::exec by default).
  MessageBoxRunner runMessageBox;
  /// The host's script loader the load test calls with the scratch script's path.
  std::function<std::shared_ptr<const LoadedFunctions>(const QString&)> loadFunctions =
      load_loader_functions;

  void _setup_ui(const QString& initial_code, const std::optional<QString>& file_path);
  /// The editor's whole text, untrimmed.
  QString _current_code() const;
  /// The save name's stem, sanitised into a plain name; empty when the save name is blank.
  QString _normalized_base_name() const;
  /// Writes `code` to <loader folder>/<base name>.py after the checks and questions of a save;
  /// the path written, or nothing when refused, declined or failed (the user has been told).
  std::optional<QString> _resolve_save_path(const QString& code);

  /// The module name of the load test: the base name, or "custom_loader" when it is empty.
  QString _test_module_name() const;
  /// Loads `code` from a scratch folder; (ok, message) as the test box shows it.
  std::pair<bool, QString> _test_code(const QString& code);

 public Q_SLOTS:
  void on_ok();
  void on_test();

 private:
  /// Runs a slot body; an error it does not handle itself is logged and shown, and the dialog
  /// stays open.
  template <class F> void run_slot(const char* what, F&& body);
};

}  // namespace voxmark
