/*
 * Lets the user bind Python functions, found in a folder of scripts, as loaders for the data and
 * for the label map. A refresh scans the folder into loaded_functions and rebuilds the list from
 * it; a selected row can then be assigned to either role, which fills a line edit and the matching
 * data_bound_ or label_bound_. get_loader_settings turns those lines back into references and
 * returns them with the shared function map. Adding or deleting a script changes the folder first
 * and then refreshes, so the list follows what is on disk. Button, list and menu handlers run
 * through run_slot, which keeps exceptions out of Qt's event loop.
 */
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_binding_dialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/logging.h"
#include "zolvix/utils/highlighter.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_runner.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_script_editor.h"
#include "zolvix_ext_voxmark/ui/modal_run.h"
#include "zolvix_ext_voxmark/utils/loader_script_home.h"
#include "zolvix_ext_voxmark/utils/script_function_store.h"

VOXMARK_LOGGER(lcLoaderBindingDialog, "zolvix_ext_voxmark.DialogCustomLoader.loader_binding_dialog")

namespace voxmark {

namespace fs = std::filesystem;
namespace store = script_function_store;

namespace {

fs::path to_fs(const QString& p) { return fs::path(p.toStdString()); }
QString from_fs(const fs::path& p) { return QString::fromStdString(p.string()); }

QStringList sorted_code_points(QStringList list) {
  std::sort(list.begin(), list.end(), code_point_less);
  return list;
}

/// The first of the usual volume-loader names the functions hold, else the first function.
QString preferred_function(const pyloader::FunctionMap* functions) {
  // Callers pass the result of a map lookup straight in, so a null pointer simply means the module
  // is not loaded and gives an empty name.
  if (!functions) return QString();
  // The array order is the priority, not the order in the script: with load_data defined first and
  // load_volume second, the answer is load_volume.
  for (const char* name : {"load_volume_data", "load_volume", "load_data"})
    if (functions->contains(name)) return QString::fromLatin1(name);
  if (!functions->empty()) return QString::fromStdString(functions->front().first);
  return QString();
}

/// Copies `source` over `destination` with its permission bits and its access and modification
/// times. The copy is made beside the destination and renamed over it, so a copy that fails
/// part-way leaves the previous destination as it was. A destination that is a symbolic link to
/// a file is written through (the linked file is replaced).
///
/// A file-system error is rethrown naming the file the user knows: the source when it cannot be
/// read, otherwise the destination as given (never the temporary copy or a link's target).
void copy_with_metadata(const fs::path& source, const fs::path& destination) {
  // The target differs from the destination only for a link whose file exists. A dangling link
  // keeps its own path, so the rename below replaces the link itself.
  fs::path target = destination;
  std::error_code ec;
  if (fs::is_symlink(destination, ec) && fs::exists(destination, ec))
    target = fs::canonical(destination);
  // Staying in the target's folder keeps the rename within one file system. For mine.py the copy
  // is called .~mine.py.copying, which does not end in .py, so the "*.py" scan in
  // _cleanup_deleted_loader_files passes over a leftover one. The next copy overwrites such a
  // leftover.
  const fs::path temp = target.parent_path() / (".~" + target.filename().string() + ".copying");
  try {
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing);
    fs::permissions(temp, fs::status(source).permissions(), fs::perm_options::replace);
    {
      // Qt sets file times only on an open file. The access time is best effort: if the copy
      // cannot be opened for writing, the step is skipped and the copying goes on. The inner block
      // closes the file before its modification time is set and it is renamed.
      QFile copied(from_fs(temp));
      if (copied.open(QIODevice::ReadWrite))
        copied.setFileTime(QFileInfo(from_fs(source)).lastRead(), QFileDevice::FileAccessTime);
    }
    fs::last_write_time(temp, fs::last_write_time(source));
    // Up to this point only the temporary copy has been touched, so any earlier failure leaves the
    // target with its old content.
    fs::rename(temp, target);
  } catch (const fs::filesystem_error& e) {
    // The error_code overload does not throw, so a failed clean-up cannot hide the error being
    // handled.
    fs::remove(temp, ec);
    const QFileInfo source_info(from_fs(source));
    // The caught exception may name the temporary copy, so the file to report is worked out
    // afresh: if the source is not a readable file it is named, otherwise the destination is.
    const bool source_unreadable = !source_info.isFile() || !source_info.isReadable();
    throw fs::filesystem_error("cannot copy loader file", source_unreadable ? source : destination,
                               e.code());
  } catch (...) {
    fs::remove(temp, ec);
    throw;
  }
}

/// The text of a failed copy: the system's reason and the file it concerns,
/// e.g. "Permission denied: '/home/me/loaders/mine.py'".
QString copy_error_text(const fs::filesystem_error& e) {
  // path1 is the single path that copy_with_metadata puts into the error it throws, so the text
  // names either the source or the destination.
  return QString::fromStdString(e.code().message()) + QStringLiteral(": '") + from_fs(e.path1()) +
         QStringLiteral("'");
}

}  // namespace

// ---- construction -------------------------------------------------------------------------

LoaderBindingDialog::LoaderBindingDialog(QWidget* parent_window,
                                         std::optional<LoaderSettings> settings)
    : zolvix::IntakeSettings(parent_window, NoWindow{}),
      parentWindow(parent_window),
      data_loader_settings(std::move(settings)) {
  // The order matters: the refresh needs the list widget and the editor, and the restore needs the
  // line edits too. Without saved settings the restore does not refresh, so the list has to be
  // filled before it. These calls run outside run_slot, so an exception here reaches the code that
  // constructs the dialog.
  setupUI();
  _refresh_loader_list();
  _restore_saved_settings(data_loader_settings);
}

// Builds the widgets in a grid and connects them. The function list fills the left column over
// rows 0 to 2, the two binding rows and the source preview share the right side, and the button
// box spans row 3.
void LoaderBindingDialog::setupUI() {
  setWindowTitle(QStringLiteral("Intake Settings"));
  setModal(true);
  resize(760, 580);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* group = new QGroupBox(QString(), this);
  auto* grid = new QGridLayout(group);
  grid->setContentsMargins(7, 7, 7, 7);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(6);

  ui = Ui{};

  list_widget = new QListWidget(group);
  list_widget->setMinimumWidth(190);
  list_widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  list_widget->setContextMenuPolicy(Qt::CustomContextMenu);
  btn_remove = new QPushButton(QStringLiteral("Remove"), group);
  btn_add_from_file = new QPushButton(QStringLiteral("Add from file"), group);
  btn_add_from_code = new QPushButton(QStringLiteral("Add from code"), group);
  auto* list_buttons = new QHBoxLayout();
  list_buttons->addWidget(btn_remove);
  list_buttons->addWidget(btn_add_from_file);
  list_buttons->addWidget(btn_add_from_code);
  auto* left_host = new QWidget(group);
  auto* left_column = new QVBoxLayout(left_host);
  left_column->setSpacing(6);
  left_column->addWidget(list_widget, 1);
  left_column->addLayout(list_buttons);
  grid->addWidget(left_host, 0, 0, 3, 1);

  // The button and line parameters are references to pointers, so one call fills three of the
  // dialog's members and returns the host widget for the grid.
  auto make_row = [group](const QString& assign_text, QPushButton*& assign, QLineEdit*& line,
                          QPushButton*& clear) {
    assign = new QPushButton(assign_text, group);
    assign->setMinimumWidth(96);
    line = new QLineEdit(group);
    // With typing ruled out, the text changes only through assign, clear and restore, which set
    // the bound reference along with it. An empty line shows the placeholder and is parsed as the
    // default loader.
    line->setReadOnly(true);
    line->setPlaceholderText(QStringLiteral("default"));
    clear = new QPushButton(QStringLiteral("Clear"), group);
    clear->setFixedWidth(52);
    auto* host = new QWidget(group);
    auto* row = new QHBoxLayout(host);
    row->addWidget(assign);
    row->addWidget(line, 1);
    row->addWidget(clear);
    return host;
  };
  grid->addWidget(make_row(QStringLiteral("Data >>"), btn_assign_data, line_edit_data, btn_clear_data),
                  0, 1, 1, 2);
  grid->addWidget(
      make_row(QStringLiteral("Label Map >>"), btn_assign_label, line_edit_label, btn_clear_label),
      1, 1, 1, 2);

  code_editor = new QPlainTextEdit(group);
  code_editor->setReadOnly(true);
  code_editor->setLineWrapMode(QPlainTextEdit::NoWrap);
  code_editor->setFont(code_view_font());
  code_editor->setMinimumHeight(120);
  code_editor->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  grid->addWidget(code_editor, 2, 1, 1, 2);
  new zolvix::Highlighter(code_editor->document(), QStringLiteral("dark"));  // owned by the document

  ui.buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, group);
  grid->addWidget(ui.buttonBox, 3, 0, 1, 3);

  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(2, 1);
  grid->setRowStretch(0, 0);
  grid->setRowStretch(1, 0);
  grid->setRowStretch(2, 1);
  outer->addWidget(group, 1);

  // Every handler runs guarded: an error ends that step with the dialog left open.
  auto slot = [this](const char* what, void (LoaderBindingDialog::*fn)()) {
    // The handler outlives setupUI, so it copies the label pointer and the member pointer. The
    // labels passed are string literals, which stay valid for the whole run.
    return [this, what, fn] { run_slot(what, [this, fn] { (this->*fn)(); }); };
  };
  connect(btn_remove, &QPushButton::clicked, this,
          slot("Removing a loader function", &LoaderBindingDialog::_delete_selected_function));
  connect(btn_add_from_file, &QPushButton::clicked, this,
          slot("Adding a loader file", &LoaderBindingDialog::on_add_from_file));
  connect(btn_add_from_code, &QPushButton::clicked, this,
          slot("Adding a loader from code", &LoaderBindingDialog::on_add_from_code));
  connect(btn_assign_data, &QPushButton::clicked, this,
          slot("Assigning the data loader", &LoaderBindingDialog::on_assign_data_loader));
  connect(btn_assign_label, &QPushButton::clicked, this,
          slot("Assigning the label loader", &LoaderBindingDialog::on_assign_label_loader));
  connect(btn_clear_data, &QPushButton::clicked, this,
          slot("Clearing the data loader", &LoaderBindingDialog::on_clear_data_loader));
  connect(btn_clear_label, &QPushButton::clicked, this,
          slot("Clearing the label loader", &LoaderBindingDialog::on_clear_label_loader));
  // Selection changes by the user or by _select_list_entry come through here. A refresh blocks
  // this signal and calls the handler once itself.
  connect(list_widget, &QListWidget::currentItemChanged, this,
          [this](QListWidgetItem* current, QListWidgetItem* previous) {
            run_slot("Showing the loader source",
                     [&] { _on_list_selection_changed(current, previous); });
          });
  connect(list_widget, &QListWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    run_slot("The loader list menu", [&] { _on_list_context_menu(pos); });
  });
  // Accepting closes the dialog without reading or checking the bindings; that happens when
  // get_loader_settings is called.
  connect(ui.buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(ui.buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Runs one handler body to its end and stops any exception, since Qt does not support exceptions
// leaving a slot. A standard exception is logged and shown in a message box; any other kind
// carries no text to show and is only logged. The body runs before the function returns, so
// callers may capture locals by reference.
template <class F> void LoaderBindingDialog::run_slot(const char* what, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    qCWarning(lcLoaderBindingDialog, "%s failed: %s", what, e.what());
    // Showing the error can itself throw, and that second failure is dropped because the first is
    // already in the log.
    try {
      show_message_box(runMessageBox, this, QMessageBox::Critical, QStringLiteral("Error"),
                       QString::fromUtf8(e.what()));
    } catch (...) {
    }
  } catch (...) {
    qCWarning(lcLoaderBindingDialog, "%s failed", what);
  }
}

// ---- loader lines ---------------------------------------------------------------------------

QString LoaderBindingDialog::_format_loader_line(const QString& module, const QString& function) {
  // Builds the text for a binding: ("mine", "load_data") gives "mine.load_data", and a module
  // without a function gives just "mine". An empty module, or one named "default", gives "default"
  // whatever the function is.
  const QString m = module.trimmed();
  const QString f = function.trimmed();
  if (m.isEmpty() || m == QLatin1String("default")) return QStringLiteral("default");
  if (f.isEmpty()) return m;
  return m + u'.' + f;
}

// Reverses _format_loader_line for modules without a dot. Empty text and "default" in any letter
// case mean the default loader, and a text without a dot is a module with no function.
std::pair<QString, QString> LoaderBindingDialog::_parse_loader_line(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty() || t.compare(QLatin1String("default"), Qt::CaseInsensitive) == 0)
    return {QStringLiteral("default"), QString()};
  // The split is at the first dot, so "a.b.c" becomes module "a" and function "b.c". line_ref
  // handles bindings whose module itself holds a dot.
  const qsizetype dot = t.indexOf(u'.');
  if (dot < 0) return {t, QString()};
  return {t.left(dot).trimmed(), t.mid(dot + 1).trimmed()};
}

LoaderRef LoaderBindingDialog::line_ref(const QLineEdit* line,
                                        const std::optional<LoaderRef>& bound) const {
  const QString text = line->text().trimmed();
  // Text alone cannot restore a dotted module: "pkg.io" with "load" shows as "pkg.io.load", which
  // would parse as "pkg" and "io.load". The stored reference is used only while it still formats
  // to the shown text, so a stale one cannot override the line.
  if (bound && bound->module.contains(u'.') &&
      _format_loader_line(bound->module, bound->function) == text)
    return *bound;
  const auto [m, f] = _parse_loader_line(text);
  return LoaderRef{m, f};
}

// ---- the function list ----------------------------------------------------------------------

QString LoaderBindingDialog::_loader_dir() const {
  return from_fs(loader_script_home::get_custom_data_loader_dir());
}

// Deletes scripts whose functions have all been marked deleted. _refresh_loader_list calls it
// before loading, so such scripts are gone by the time the folder is read. The names are collected
// before the loop, so removing files does not disturb the iteration.
void LoaderBindingDialog::_cleanup_deleted_loader_files() {
  const QDir folder(_loader_dir());
  // The name filter matches like the script loader's own listing: "*.py" exactly, so a file such
  // as notes.PY, which is never loaded or listed, is never judged or removed here either.
  const QStringList files =
      folder.entryList({QStringLiteral("*.py")},
                       QDir::Files | QDir::Hidden | QDir::System | QDir::CaseSensitive, QDir::NoSort);
  for (const QString& name : files) store::delete_file_if_all_functions_deleted(to_fs(folder.filePath(name)));
}

void LoaderBindingDialog::_filter_deleted_functions() {
  if (!loaded_functions || loaded_functions->empty()) return;
  const fs::path folder = to_fs(_loader_dir());
  // A new map is built and swapped in instead of editing the current one, because
  // get_loader_settings hands out the same shared pointer and earlier holders must keep their
  // snapshot.
  auto result = std::make_shared<LoadedFunctions>();
  for (const auto& [module, functions] : *loaded_functions) {
    const fs::path script = folder / (module + ".py");
    pyloader::FunctionMap kept;
    for (const auto& [name, fn] : functions)
      if (!store::is_function_deleted(script, name)) kept.set(name, fn);
    // A module with no function left is dropped entirely, so a lookup by its name fails just as
    // for a script that was not loaded.
    if (!kept.empty()) result->set(module, std::move(kept));
  }
  loaded_functions = std::move(result);
}

// Rescans the folder and rebuilds the list. The requested module and function become the current
// row if they are still there; otherwise the first row does. The steps depend on each other: clean
// up files, load, filter out deleted functions, then fill the list.
void LoaderBindingDialog::_refresh_loader_list(
    const std::optional<std::pair<QString, QString>>& select) {
  _cleanup_deleted_loader_files();
  const QString folder = _loader_dir();
  loaded_functions = load_loader_functions(folder);
  _filter_deleted_functions();

  QListWidgetItem* remembered = nullptr;
  {
    // Without the blocker, clearing the list and setting the current row would each trigger the
    // preview, and each preview may have to wait for the interpreter. The block ends before the
    // single explicit call below.
    const QSignalBlocker blocker(list_widget);
    list_widget->clear();
    if (!loaded_functions || loaded_functions->empty()) {
      // Nothing left to show: the preview must not keep the source of a function that is gone.
      code_editor->clear();
      return;
    }
    QStringList modules;
    for (const auto& [module, functions] : *loaded_functions) modules << QString::fromStdString(module);
    for (const QString& module : sorted_code_points(modules)) {
      const pyloader::FunctionMap& functions = loaded_functions->at(module.toStdString());
      QStringList names;
      for (const auto& [name, fn] : functions) names << QString::fromStdString(name);
      for (const QString& function : sorted_code_points(names)) {
        auto* item = new QListWidgetItem(module + u'.' + function);
        // The entry keeps module, function and script path apart, so code that reads the selection
        // need not split the row's text, which would be ambiguous for names with dots.
        item->setData(Qt::UserRole,
                      QVariant::fromValue(LoaderListEntry{
                          module, function, QDir(folder).filePath(module + QStringLiteral(".py"))}));
        list_widget->addItem(item);
        if (select && !select->first.isEmpty() && select->first == module &&
            select->second == function && !remembered)
          remembered = item;
      }
    }
    if (remembered)
      list_widget->setCurrentItem(remembered);
    else if (list_widget->count() > 0)
      list_widget->setCurrentRow(0);
  }
  // Signals were blocked while the row was set, so the preview is updated by hand here.
  _on_list_selection_changed(list_widget->currentItem(), nullptr);
}

std::optional<LoaderListEntry> LoaderBindingDialog::_selected_loader_entry() const {
  const QListWidgetItem* item = list_widget->currentItem();
  if (!item) return std::nullopt;
  const QVariant role_data = item->data(Qt::UserRole);
  // QVariant::value returns a default-constructed entry on a type mismatch, so the type is checked
  // first to give no entry instead of one with empty names.
  if (role_data.metaType() != QMetaType::fromType<LoaderListEntry>()) return std::nullopt;
  return role_data.value<LoaderListEntry>();
}

// Gets the preview text in steps: the function's own source, then the whole script file, then a
// placeholder. The placeholders start with # so that they read as Python comments in the
// highlighted view.
QString LoaderBindingDialog::_function_source(const QString& module_name,
                                              const QString& function_name) const {
  const pyloader::Function* fn = nullptr;
  if (loaded_functions)
    if (const pyloader::FunctionMap* functions = loaded_functions->find(module_name.toStdString()))
      fn = functions->find(function_name.toStdString());
  if (!fn || !fn->valid())
    return QStringLiteral("# Function not found: ") + module_name + u'.' + function_name + u'\n';
  try {
    // Asked off the GUI thread: the interpreter lock may be held by a script's thread.
    const pyloader::Function f = *fn;
    // The lambda holds its own copy of the function, so it depends neither on this stack frame nor
    // on loaded_functions if the wait is given up.
    return QString::fromStdString(call_loader<std::string>(
        nullptr, QStringLiteral("Reading the source of %1.%2...").arg(module_name, function_name),
        [f] { return f.source(); }));
  } catch (const pyloader::PyError& e) {
    // Only these two Python errors lead on to the script file. Any other is rethrown, and run_slot
    // reports it when a handler started the request.
    if (!e.is("OSError") && !e.is("TypeError")) throw;
  } catch (const pyloader::Cancelled&) {
    // The interpreter stayed busy and the user gave up waiting: the file shows instead.
  }
  // No source for this callable: show the whole script file when it is there (display only, so
  // bytes that are not UTF-8 are shown replaced rather than refused).
  const QString script = QDir(_loader_dir()).filePath(module_name + QStringLiteral(".py"));
  if (QFileInfo(script).isFile()) {
    QFile f(script);
    if (!f.open(QIODevice::ReadOnly))
      throw std::runtime_error("cannot read " + script.toStdString() + ": " +
                               f.errorString().toStdString());
    return QString::fromUtf8(f.readAll());
  }
  return QStringLiteral("# Source unavailable for ") + module_name + u'.' + function_name + u'\n';
}

void LoaderBindingDialog::_on_list_selection_changed(QListWidgetItem* current, QListWidgetItem*) {
  // A null item is normal here: the list can lose its current row, and a refresh passes on
  // whatever currentItem returns.
  if (!current) {
    code_editor->clear();
    return;
  }
  const QVariant role_data = current->data(Qt::UserRole);
  if (role_data.metaType() != QMetaType::fromType<LoaderListEntry>()) {
    code_editor->clear();
    return;
  }
  const auto entry = role_data.value<LoaderListEntry>();
  code_editor->setPlainText(_function_source(entry.module, entry.function));
}

// Selects the row whose text is module.function, and the resulting signal updates the preview. If
// no row matches, the current selection stays.
void LoaderBindingDialog::_select_list_entry(const QString& module_name,
                                             const QString& function_name) {
  const QString target = module_name + u'.' + function_name;
  for (int row = 0; row < list_widget->count(); ++row) {
    if (list_widget->item(row)->text() == target) {
      list_widget->setCurrentRow(row);
      return;
    }
  }
}

// ---- bindings -------------------------------------------------------------------------------

void LoaderBindingDialog::_restore_saved_settings(const std::optional<LoaderSettings>& settings) {
  // Without settings both roles go back to default, and the list is left as the constructor filled
  // it.
  if (!settings) {
    line_edit_data->clear();
    line_edit_label->clear();
    data_bound_.reset();
    label_bound_.reset();
    return;
  }
  auto show = [](QLineEdit* line, const LoaderRef& ref) {
    const QString text = _format_loader_line(ref.module, ref.function);
    // The word "default" is turned into an empty line, so the placeholder shows it in the same way
    // as after Clear.
    line->setText(text == QLatin1String("default") ? QString() : text);
  };
  show(line_edit_data, settings->data_loader);
  show(line_edit_label, settings->label_loader);
  // The full references are kept beside the text because line_ref needs them to recover a module
  // name that contains a dot.
  data_bound_ = settings->data_loader;
  label_bound_ = settings->label_loader;
  const LoaderRef& bound = settings->data_loader;
  // The list selection follows the data binding; a saved label loader fills its line but does not
  // move the selection. A data binding without a function leaves the choice to the refresh, which
  // takes the first row.
  if (!bound.is_default() && !bound.function.isEmpty())
    _refresh_loader_list(std::make_pair(bound.module, bound.function));
  else
    _refresh_loader_list();
}

QString LoaderBindingDialog::_preferred_data_function(const QString& module_name) const {
  if (!loaded_functions) return QString();
  return preferred_function(loaded_functions->find(module_name.toStdString()));
}

void LoaderBindingDialog::on_assign_data_loader() {
  const auto entry = _selected_loader_entry();
  if (!entry) {
    show_message_box(runMessageBox, this, QMessageBox::Information, QStringLiteral("Intake Settings"),
                     QStringLiteral("Select a loader function in the list first."));
    return;
  }
  // The line and the bound reference must change together, since line_ref uses the reference only
  // when its text equals the line.
  line_edit_data->setText(entry->module + u'.' + entry->function);
  data_bound_ = LoaderRef{entry->module, entry->function};
}

void LoaderBindingDialog::on_assign_label_loader() {
  const auto entry = _selected_loader_entry();
  if (!entry) {
    show_message_box(runMessageBox, this, QMessageBox::Information, QStringLiteral("Intake Settings"),
                     QStringLiteral("Select a loader function in the list first."));
    return;
  }
  // The label role is independent of the data role, so the same function may be bound to both.
  line_edit_label->setText(entry->module + u'.' + entry->function);
  label_bound_ = LoaderRef{entry->module, entry->function};
}

void LoaderBindingDialog::on_clear_data_loader() {
  line_edit_data->clear();
  data_bound_.reset();
}

void LoaderBindingDialog::on_clear_label_loader() {
  line_edit_label->clear();
  label_bound_.reset();
}

// Refreshes after the code editor has saved a script and selects that script's preferred function.
// This only moves the selection; the function is bound once the user presses one of the assign
// buttons.
void LoaderBindingDialog::_apply_saved_loader(const QString& path) {
  const QString module = path_stem(path);
  _refresh_loader_list();
  // Filtering has already run, so a script that loads but has all its functions marked deleted
  // ends in this warning as well.
  if (!loaded_functions || loaded_functions->empty() ||
      !loaded_functions->contains(module.toStdString())) {
    show_message_box(runMessageBox, this, QMessageBox::Warning, QStringLiteral("Loader Error"),
                     QStringLiteral("No loader functions were found in:\n") + path);
    return;
  }
  const QString name = _preferred_data_function(module);
  if (!name.isEmpty()) _select_list_entry(module, name);
}

std::optional<LoaderSettings> LoaderBindingDialog::get_loader_settings() {
  if (!loaded_functions || loaded_functions->empty()) _refresh_loader_list();
  const QString folder = _loader_dir();
  const LoaderRef data_ref = line_ref(line_edit_data, data_bound_);
  const LoaderRef label = line_ref(line_edit_label, label_bound_);
  // The warning and the empty result need both roles to be default. With only a label loader
  // bound, settings are returned with a default data reference.
  if (data_ref.is_default() && label.is_default()) {
    show_message_box(runMessageBox, this, QMessageBox::Warning, QStringLiteral("Warning"),
                     QStringLiteral("No loader selected. Default loader will be used."));
    return std::nullopt;
  }
  // The function map is shared, not copied. A later refresh points the dialog at another map and
  // leaves the one returned here as it is.
  return LoaderSettings{folder, loaded_functions, data_ref, label};
}

// ---- managing scripts -----------------------------------------------------------------------

void LoaderBindingDialog::_on_list_context_menu(const QPoint& pos) {
  QListWidgetItem* item = list_widget->itemAt(pos);
  // A click on the empty area below the rows hits no item and opens no menu.
  if (!item) return;
  // Deletion works on the current row, so the row under the pointer is made current first;
  // otherwise a different function could be removed.
  list_widget->setCurrentItem(item);
  QMenu menu(this);
  QAction* remove = menu.addAction(QStringLiteral("Delete"));
  // The request's position is in the list's viewport coordinates.
  const QPoint global = list_widget->viewport()->mapToGlobal(pos);
  // A dismissed menu returns null, which differs from the Delete action, so nothing is removed.
  QAction* chosen = runMenu ? runMenu(menu, global) : menu.exec(global);
  if (chosen == remove) _delete_selected_function();
}

// Deletes by marking the function in its script after a confirmation that defaults to No. The
// bindings and the list change only once the marker is written, so a failed write leaves the
// dialog as it was.
void LoaderBindingDialog::_delete_selected_function() {
  const auto entry = _selected_loader_entry();
  if (!entry) {
    show_message_box(runMessageBox, this, QMessageBox::Information, QStringLiteral("Intake Settings"),
                     QStringLiteral("Select a loader function in the list first."));
    return;
  }
  const QString name = entry->module + u'.' + entry->function;
  const fs::path path = to_fs(entry->path);
  const int answer = show_message_box(
      runMessageBox, this, QMessageBox::Question, QStringLiteral("Remove Loader Function"),
      QStringLiteral("Mark '") + name +
          QStringLiteral("' as deleted?\n\nA '#deleted' marker will be added in:\n") + entry->path,
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  if (!store::mark_function_deleted(path, entry->function.toStdString())) {
    show_message_box(runMessageBox, this, QMessageBox::Warning, QStringLiteral("Remove Loader Function"),
                     QStringLiteral("Could not mark '") + name + QStringLiteral("' as deleted in:\n") +
                         entry->path);
    return;
  }
  // If that was the script's last unmarked function, the file goes now; otherwise it stays for the
  // functions that remain.
  store::delete_file_if_all_functions_deleted(path);
  // Both lines are checked because one function can serve both roles, and a binding to a removed
  // function must not be returned as a setting.
  if (line_edit_data->text().trimmed() == name) on_clear_data_loader();
  if (line_edit_label->text().trimmed() == name) on_clear_label_loader();
  _refresh_loader_list();
}

void LoaderBindingDialog::on_add_from_file() {
  const QString folder = _loader_dir();
  const QString caption = QStringLiteral("Add loader from file");
  const QString filter = QStringLiteral("Python (*.py);;All Files (*)");
  // The immediately called lambda ends the guard's scope as soon as the file dialog closes, before
  // any message box below opens.
  const QString source = [&] {
    const ActivationBack back(this);
    return getOpenFileName ? getOpenFileName(this, caption, folder, filter)
                           : QFileDialog::getOpenFileName(this, caption, folder, filter);
  }();
  if (source.isEmpty()) return;
  // Only the chosen file's own name is used, so the copy always lands directly in the folder.
  const QString destination = QDir(folder).filePath(QFileInfo(source).fileName());
  const QString source_canonical = QFileInfo(source).canonicalFilePath();
  const QString dest_canonical = QFileInfo(destination).canonicalFilePath();
  // canonicalFilePath resolves links and is empty for a file that does not exist, so a missing
  // destination is not taken for the source. Picking a script already in the folder, directly or
  // through a link, skips both the question and the copy.
  const bool same_file = !dest_canonical.isEmpty() && dest_canonical == source_canonical;
  if (QFileInfo::exists(destination) && !same_file) {
    const int answer = show_message_box(
        runMessageBox, this, QMessageBox::Question, QStringLiteral("Add Loader From File"),
        QStringLiteral("Replace existing loader file?\n") + destination,
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
  }
  if (!same_file) {
    try {
      copy_with_metadata(to_fs(source), to_fs(destination));
    } catch (const fs::filesystem_error& e) {
      show_message_box(runMessageBox, this, QMessageBox::Warning, QStringLiteral("Add Loader From File"),
                       QStringLiteral("Could not copy loader file:\n") + copy_error_text(e));
      return;
    }
  }
  // Only the added file is loaded here, to check that it offers functions and to choose one to
  // select. The refresh below then loads the whole folder; if it does not list the chosen
  // function, the first row is selected.
  const std::shared_ptr<const LoadedFunctions> loaded = load_loader_functions(destination);
  if (!loaded || loaded->empty()) {
    show_message_box(runMessageBox, this, QMessageBox::Warning, QStringLiteral("Loader Error"),
                     QStringLiteral("No loader functions were found in:\n") + destination);
    return;
  }
  const QString stem = path_stem(destination);
  const QString chosen = preferred_function(loaded->find(stem.toStdString()));
  if (!chosen.isEmpty())
    _refresh_loader_list(std::make_pair(stem, chosen));
  else
    _refresh_loader_list();
}

void LoaderBindingDialog::on_add_from_code() {
  QString initial_code;
  QString edit_path;
  // The selected function's script is opened for editing if its file still exists. With no
  // selection the editor starts empty and without a path.
  if (const auto entry = _selected_loader_entry(); entry && QFileInfo(entry->path).isFile()) {
    edit_path = entry->path;
    QFile f(edit_path);
    if (f.open(QIODevice::ReadOnly)) {
      const QByteArray bytes = f.readAll();
      // The editor may write the text back, so it is decoded strictly: bytes that are not UTF-8
      // end the step instead of being replaced and saved over the user's script.
      QStringDecoder decode(QStringDecoder::Utf8);
      QString text = decode(bytes);
      if (decode.hasError())
        throw std::runtime_error(edit_path.toStdString() + " is not UTF-8 text");
      // The pair is replaced first; the other order would turn one "\r\n" into two line breaks.
      // For example, "a\r\nb\rc" becomes "a\nb\nc".
      text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
      initial_code = text;
    }
  }
  CustomLoaderCodeEditorDialog editor(this, initial_code, edit_path.isEmpty() ? QString() : edit_path);
  int result = 0;
  {
    const ActivationBack back(this);
    result = runEditor ? runEditor(editor) : editor.exec();
  }
  if (result != QDialog::Accepted) return;
  // The path reported by the editor is used, not edit_path. Closing with acceptance but without a
  // saved path leaves the list unchanged.
  if (editor.saved_path && !editor.saved_path->isEmpty()) _apply_saved_loader(*editor.saved_path);
}

// Browsing for a folder opens the code editor and browsing for a file opens the add-file step.
// Called directly, these two are not wrapped by run_slot, so exceptions go to the caller.
void LoaderBindingDialog::on_browse_folder() { on_add_from_code(); }
void LoaderBindingDialog::on_browse_file() { on_add_from_file(); }
void LoaderBindingDialog::on_text_changed(const QString&) {}

}  // namespace voxmark
