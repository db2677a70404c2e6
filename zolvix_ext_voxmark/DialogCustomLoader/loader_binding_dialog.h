#pragma once
// LoaderBindingDialog: the loader settings dialog. It lists the loader functions of the
// loader-script folder, previews the source of the current one, binds one function to volume
// loading and one to label-map loading, and lets the user add, write and remove loader scripts
// (every change to the scripts is written to disk at once, whatever the dialog ends with).
//
// The caller creates it with its current settings, runs it modally and, when it ends Accepted,
// stores get_loader_settings().

#include <QMetaType>
#include <QPoint>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "zolvix/utils/intakeSettingsDlg.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_settings.h"

class QAction;
class QDialogButtonBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPlainTextEdit;
class QPushButton;

namespace voxmark {

class CustomLoaderCodeEditorDialog;

/// One row of the loader function list.
struct LoaderListEntry {
  QString module;
  QString function;
  QString path;  // <loader folder>/<module>.py
};

class LoaderBindingDialog : public zolvix::IntakeSettings {
  Q_OBJECT

 public:
  /// Loads the folder and restores `data_loader_settings` into the two binding lines. An error
  /// of the folder or the script loader leaves the constructor (the dialog is not shown).
  explicit LoaderBindingDialog(QWidget* parentWindow = nullptr,
                               std::optional<LoaderSettings> data_loader_settings = std::nullopt);

  QWidget* parentWindow = nullptr;
  std::optional<LoaderSettings> data_loader_settings;
  /// The functions of the last list reload; null before the first one.
  std::shared_ptr<const LoadedFunctions> loaded_functions;

  struct Ui {
    QDialogButtonBox* buttonBox = nullptr;
  } ui;
  QListWidget* list_widget = nullptr;
  QPushButton* btn_remove = nullptr;
  QPushButton* btn_add_from_file = nullptr;
  QPushButton* btn_add_from_code = nullptr;
  QPushButton* btn_assign_data = nullptr;
  QLineEdit* line_edit_data = nullptr;
  QPushButton* btn_clear_data = nullptr;
  QPushButton* btn_assign_label = nullptr;
  QLineEdit* line_edit_label = nullptr;
  QPushButton* btn_clear_label = nullptr;
  QPlainTextEdit* code_editor = nullptr;

  // Seams for the nested modal steps; each defaults to the real Qt call.
  /// Message boxes (QMessageBox::exec).
  MessageBoxRunner runMessageBox;
  /// The file-open dialog of "Add from file" (QFileDialog::getOpenFileName).
  std::function<QString(QWidget* parent, const QString& caption, const QString& dir,
                        const QString& filter)>
      getOpenFileName;
  /// The list's popup menu, run at a global position (QMenu::exec); the action chosen or null.
  std::function<QAction*(QMenu& menu, const QPoint& global_pos)> runMenu;
  /// The loader-script editor of "Add from code" (QDialog::exec); returns the dialog's result.
  std::function<int(CustomLoaderCodeEditorDialog& editor)> runEditor;

  void setupUI();

  /// "default" for an empty module or the module "default"; the module alone for an empty
  /// function; else "module.function" (both trimmed).
  static QString _format_loader_line(const QString& module, const QString& function);
  /// ("default", "") for a blank line or "default" in any letter case; (text, "") without a full
  /// stop; else the trimmed parts around the first full stop.
  static std::pair<QString, QString> _parse_loader_line(const QString& text);

  /// The loader-script folder, created when missing.
  QString _loader_dir() const;
  /// Removes every script of the folder whose functions are all marked deleted.
  void _cleanup_deleted_loader_files();
  /// Drops the functions their script marks deleted, and modules left without functions.
  void _filter_deleted_functions();
  /// Reloads the folder and refills the list; `select` (module, function) becomes the current
  /// row when listed, else row 0.
  void _refresh_loader_list(const std::optional<std::pair<QString, QString>>& select = std::nullopt);
  std::optional<LoaderListEntry> _selected_loader_entry() const;

  void _restore_saved_settings(const std::optional<LoaderSettings>& settings);
  /// load_volume_data, load_volume or load_data when the module has it, else its first function.
  QString _preferred_data_function(const QString& module_name) const;

  QString _function_source(const QString& module_name, const QString& function_name) const;
  void _on_list_selection_changed(QListWidgetItem* current, QListWidgetItem* previous);

  void on_assign_data_loader();
  void on_assign_label_loader();
  void on_clear_data_loader();
  void on_clear_label_loader();

  void _on_list_context_menu(const QPoint& pos);
  void _delete_selected_function();
  void on_add_from_file();
  void on_add_from_code();

  void _select_list_entry(const QString& module_name, const QString& function_name);
  /// Reloads the list after a script was saved into the folder and makes its preferred function
  /// current ("Loader Error" when it offers none).
  void _apply_saved_loader(const QString& path);

  void on_browse_folder() override;
  void on_browse_file() override;
  void on_text_changed(const QString& _text) override;

  /// The settings of the two lines; nothing (after a warning) when both are the default loader.
  std::optional<LoaderSettings> get_loader_settings();

 private:
  template <class F> void run_slot(const char* what, F&& body);
  LoaderRef line_ref(const QLineEdit* line, const std::optional<LoaderRef>& bound) const;

  // The references last written into the lines. A script name holding a full stop cannot be
  // read back from its line (the line splits at the first full stop), so the line's own
  // reference is kept for as long as the line shows it.
  std::optional<LoaderRef> data_bound_;
  std::optional<LoaderRef> label_bound_;
};

}  // namespace voxmark

Q_DECLARE_METATYPE(voxmark::LoaderListEntry)
