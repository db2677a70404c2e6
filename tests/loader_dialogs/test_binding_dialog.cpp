// The loader settings dialog: its window, the function list and preview, the two bindings and
// the settings result, and managing scripts (soft delete, add from file, add from code).
#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include "busy_dialog_canceller.h"
#include "loader_fixture.h"
#include "zolvix/utils/highlighter.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_binding_dialog.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_script_editor.h"
#include "zolvix_ext_voxmark/utils/loader_script_home.h"

using namespace loadertest;
using voxmark::CustomLoaderCodeEditorDialog;
using voxmark::LoaderBindingDialog;
using voxmark::LoaderRef;
using voxmark::LoaderSettings;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_binding_dialog {

namespace {

class BindingDialog : public LoaderTest {
 protected:
  std::unique_ptr<LoaderBindingDialog> open(std::optional<LoaderSettings> settings = std::nullopt) {
    auto d = std::make_unique<LoaderBindingDialog>(nullptr, std::move(settings));
    boxes.attach(*d);
    return d;
  }
  static QStringList rows(const LoaderBindingDialog& d) {
    QStringList out;
    for (int i = 0; i < d.list_widget->count(); ++i) out << d.list_widget->item(i)->text();
    return out;
  }
  static QString current(const LoaderBindingDialog& d) {
    return d.list_widget->currentItem() ? d.list_widget->currentItem()->text() : QString();
  }
  static LoaderSettings settings(LoaderRef data, LoaderRef label = {}) {
    return LoaderSettings{QString(), nullptr, std::move(data), std::move(label)};
  }
  BoxRecorder boxes;
};

}  // namespace

// A loader's box names scripts, paths and errors ('File "<string>"', "<b>" in a file name): its
// text is shown as written, never read as markup.
TEST(LoaderMessageBox, ShowsItsTextAsWritten) {
  for (const QString& text : {QStringLiteral("Error in <b>load</b>: bad"), QStringLiteral("x <i>y & z\nmore"),
                             QStringLiteral("plain text")}) {
    SCOPED_TRACE(text.toStdString());
    QString shown;
    bool plain = false;
    voxmark::show_message_box(
        [&](QMessageBox& box) {
          shown = box.text();
          plain = box.textFormat() == Qt::PlainText ||
                  (box.textFormat() == Qt::AutoText && !Qt::mightBeRichText(box.text()));
          return int(QMessageBox::Ok);
        },
        nullptr, QMessageBox::Warning, QStringLiteral("Loader Error"), text);
    EXPECT_EQ(shown, text);
    EXPECT_TRUE(plain);
  }
}

TEST(LoaderLines, FormatAndParse) {
  const std::tuple<QString, QString, QString> formats[] = {
      {"", "f", "default"},        {"default", "f", "default"}, {"  ", "", "default"},
      {"m", "", "m"},              {" m ", " f ", "m.f"},       {"Default", "f", "Default.f"},
      {"m", "  ", "m"},
  };
  for (const auto& [m, f, line] : formats)
    EXPECT_EQ(LoaderBindingDialog::_format_loader_line(m, f), line) << m.toStdString();

  const std::tuple<QString, QString, QString> parses[] = {
      {"", "default", ""},     {"   ", "default", ""},  {"DEFAULT", "default", ""},
      {" Default ", "default", ""}, {"m", "m", ""},     {"a.b.c", "a", "b.c"},
      {"a . b", "a", "b"},     {".x", "", "x"},         {"m.", "m", ""},
  };
  for (const auto& [line, m, f] : parses)
    EXPECT_EQ(LoaderBindingDialog::_parse_loader_line(line), std::make_pair(m, f)) << line.toStdString();
}

TEST_F(BindingDialog, WindowLayoutAndWidgets) {
  auto d = open();
  EXPECT_EQ(d->windowTitle(), "Intake Settings");
  EXPECT_TRUE(d->isModal());
  EXPECT_EQ(d->size(), QSize(760, 580));
  EXPECT_EQ(d->parentWindow, nullptr);
  EXPECT_TRUE(dynamic_cast<zolvix::IntakeSettings*>(d.get()));

  EXPECT_EQ(d->btn_remove->text(), "Remove");
  EXPECT_EQ(d->btn_add_from_file->text(), "Add from file");
  EXPECT_EQ(d->btn_add_from_code->text(), "Add from code");
  EXPECT_EQ(d->btn_assign_data->text(), "Data >>");
  EXPECT_EQ(d->btn_assign_label->text(), "Label Map >>");
  for (QPushButton* b : {d->btn_assign_data, d->btn_assign_label}) EXPECT_EQ(b->minimumWidth(), 96);
  for (QPushButton* b : {d->btn_clear_data, d->btn_clear_label}) {
    EXPECT_EQ(b->text(), "Clear");
    EXPECT_EQ(b->minimumWidth(), 52);
    EXPECT_EQ(b->maximumWidth(), 52);
  }
  for (QLineEdit* l : {d->line_edit_data, d->line_edit_label}) {
    EXPECT_TRUE(l->isReadOnly());
    EXPECT_EQ(l->placeholderText(), "default");
    EXPECT_EQ(l->text(), "");
  }
  EXPECT_EQ(d->list_widget->minimumWidth(), 190);
  EXPECT_EQ(d->list_widget->contextMenuPolicy(), Qt::CustomContextMenu);
  EXPECT_EQ(d->list_widget->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
  EXPECT_TRUE(d->code_editor->isReadOnly());
  EXPECT_EQ(d->code_editor->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(d->code_editor->minimumHeight(), 120);
  EXPECT_EQ(d->code_editor->font().pointSize(), 10);
  EXPECT_EQ(d->code_editor->document()->findChild<zolvix::Highlighter*>()->theme(), "dark");
  EXPECT_EQ(d->ui.buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

  auto* group = d->findChild<QGroupBox*>();
  ASSERT_TRUE(group);
  EXPECT_EQ(group->title(), "");
  auto* grid = qobject_cast<QGridLayout*>(group->layout());
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->columnStretch(0), 0);
  EXPECT_EQ(grid->columnStretch(1), 1);
  EXPECT_EQ(grid->columnStretch(2), 1);
  EXPECT_EQ(grid->rowStretch(2), 1);
  EXPECT_EQ(grid->horizontalSpacing(), 8);
  EXPECT_EQ(grid->verticalSpacing(), 6);

  // The extra size of a larger window goes to the preview; the rows keep their height.
  d->show();
  QApplication::processEvents();
  const int row_h = d->line_edit_data->height(), list_w = d->list_widget->width();
  const QSize preview = d->code_editor->size();
  d->resize(1200, 900);
  QApplication::processEvents();
  EXPECT_EQ(d->line_edit_data->height(), row_h);
  EXPECT_EQ(d->list_widget->width(), list_w);
  EXPECT_GT(d->code_editor->width(), preview.width());
  EXPECT_GT(d->code_editor->height(), preview.height());
  EXPECT_EQ(d->btn_clear_data->width(), 52);

  // OK ends Accepted without any check.
  QTest::mouseClick(d->ui.buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(BindingDialog, AnEmptyFolderListsNothing) {
  auto d = open();
  EXPECT_TRUE(fs::is_directory(loader_dir()));
  EXPECT_EQ(d->list_widget->count(), 0);
  EXPECT_EQ(d->list_widget->currentItem(), nullptr);
  EXPECT_EQ(d->code_editor->toPlainText(), "");
  EXPECT_FALSE(d->_selected_loader_entry());
  // Assigning or removing without an entry only tells the user.
  for (auto fn : {&LoaderBindingDialog::on_assign_data_loader, &LoaderBindingDialog::on_assign_label_loader,
                  &LoaderBindingDialog::_delete_selected_function}) {
    boxes.shown.clear();
    ((*d).*fn)();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.last().icon, QMessageBox::Information);
    EXPECT_EQ(boxes.last().title, "Intake Settings");
    EXPECT_EQ(boxes.last().text, "Select a loader function in the list first.");
  }
  EXPECT_EQ(d->line_edit_data->text(), "");
}

TEST_F(BindingDialog, ListsLiveFunctionsSortedByCodePointWithTheirSource) {
  script("alpha.py", "def b(p):\n    return 'alpha b'\n\ndef a(p):\n    return 'alpha a'\n");
  script("Zeta.py", "def b(p):\n    return 2\n\ndef a(p):\n    return 1\n");
  script("marked.py", "def live(p):\n    return 0\n\n#deleted\ndef gone(p):\n    return 0\n");
  script("all_marked.py", "#deleted\ndef x(p):\n    return 0\n");
  script("broken.py", "def broken(:\n");
  // Not a loader script (the extension differs in case): never listed, so never removed.
  script("notes.PY", "#deleted\ndef x(p):\n    return 0\n");
  auto d = open();
  EXPECT_EQ(rows(*d), QStringList({"Zeta.a", "Zeta.b", "alpha.a", "alpha.b", "marked.live"}));
  EXPECT_EQ(current(*d), "Zeta.a");
  EXPECT_EQ(d->code_editor->toPlainText(), "def a(p):\n    return 1\n");
  // The fully marked script was removed; the marked function is not loaded either.
  EXPECT_FALSE(fs::exists(loader_dir() / "all_marked.py"));
  EXPECT_TRUE(fs::exists(loader_dir() / "notes.PY"));
  ASSERT_TRUE(d->loaded_functions);
  EXPECT_FALSE(d->loaded_functions->at("marked").contains("gone"));
  // A script that does not import is skipped; the others still load.
  EXPECT_FALSE(d->loaded_functions->contains("broken"));
  EXPECT_TRUE(fs::exists(loader_dir() / "broken.py"));

  const auto entry = d->_selected_loader_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->module, "Zeta");
  EXPECT_EQ(entry->function, "a");
  EXPECT_EQ(entry->path, qpath(loader_dir() / "Zeta.py"));

  d->list_widget->setCurrentRow(3);
  EXPECT_EQ(d->code_editor->toPlainText(), "def b(p):\n    return 'alpha b'\n");

  // Selection by name: a miss changes nothing, a hit follows with the preview.
  d->_select_list_entry("alpha", "zzz");
  EXPECT_EQ(current(*d), "alpha.b");
  d->_select_list_entry("Zeta", "b");
  EXPECT_EQ(current(*d), "Zeta.b");
  EXPECT_EQ(d->code_editor->toPlainText(), "def b(p):\n    return 2\n");

  // A reload with a listed selection makes it current, without one row 0.
  d->_refresh_loader_list(std::make_pair(QString("alpha"), QString("a")));
  EXPECT_EQ(current(*d), "alpha.a");
  d->_refresh_loader_list(std::make_pair(QString("alpha"), QString("nope")));
  EXPECT_EQ(current(*d), "Zeta.a");
  // A reload on the same row reads the preview anew from the changed file.
  script("Zeta.py", "def b(p):\n    return 2\n\ndef a(p):\n    return 'changed'\n");
  d->_refresh_loader_list();
  EXPECT_EQ(d->code_editor->toPlainText(), "def a(p):\n    return 'changed'\n");
}

TEST_F(BindingDialog, ScriptsThatLoopOrSleepOnImportAreCancelledAndTheRestIsListed) {
  script("a_good.py", "def a(p):\n    return 1\n");
  script("b_loops.py", "while True:\n    pass\ndef b(p):\n    return 2\n");
  script("c_sleeps.py", "import time\ntime.sleep(1000)\ndef c(p):\n    return 3\n");
  script("d_good.py", "def d(p):\n    return 4\n");
  testutil::BusyDialogCanceller canceller;
  auto d = open();
  // Each hanging script got the busy dialog and was skipped on Cancel; the dialog opened.
  ASSERT_EQ(canceller.seen.size(), 2u);
  EXPECT_EQ(canceller.seen[0].title, "Loader Script");
  EXPECT_EQ(canceller.seen[0].label, "Loading loader scripts...");
  EXPECT_EQ(rows(*d), QStringList({"a_good.a", "d_good.d"}));
  EXPECT_EQ(d->code_editor->toPlainText(), "def a(p):\n    return 1\n");
  EXPECT_EQ(d->loaded_functions->at("d_good").at("d").call_with_path("").as_int(), 4);
  // The scripts themselves are left as they are.
  EXPECT_TRUE(fs::exists(loader_dir() / "b_loops.py"));
  EXPECT_TRUE(fs::exists(loader_dir() / "c_sleeps.py"));
}

TEST_F(BindingDialog, PreviewFallbacks) {
  // g has no source of its own (made by exec): the preview shows the whole script.
  const std::string text = "exec('def g(p):\\n    return 1')\n";
  script("m.py", text);
  auto d = open();
  ASSERT_EQ(rows(*d), QStringList({"m.g"}));
  EXPECT_EQ(d->code_editor->toPlainText(), QString::fromStdString(text));
  EXPECT_EQ(d->_function_source("m", "nothere"), "# Function not found: m.nothere\n");
  EXPECT_EQ(d->_function_source("zz", "g"), "# Function not found: zz.g\n");
  fs::remove(loader_dir() / "m.py");
  EXPECT_EQ(d->_function_source("m", "g"), "# Source unavailable for m.g\n");
}

TEST_F(BindingDialog, RestoresSavedBindings) {
  script("m.py", "def load_data(p): pass\n\ndef f(p): pass\n");
  script("n.py", "def a(p): pass\n");
  {
    auto d = open(settings({"n", "a"}));
    EXPECT_EQ(d->line_edit_data->text(), "n.a");
    EXPECT_EQ(d->line_edit_label->text(), "");
    EXPECT_EQ(current(*d), "n.a");
    EXPECT_EQ(d->code_editor->toPlainText(), "def a(p): pass\n");
  }
  {
    // A module without a function is shown alone and passed through unchanged.
    auto d = open(settings({"n", ""}, {"m", "load_data"}));
    EXPECT_EQ(d->line_edit_data->text(), "n");
    EXPECT_EQ(d->line_edit_label->text(), "m.load_data");
    EXPECT_EQ(current(*d), "m.f");  // row 0: the label loader is never reselected
    const auto result = d->get_loader_settings();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->data_loader, (LoaderRef{"n", ""}));
    EXPECT_EQ(result->label_loader, (LoaderRef{"m", "load_data"}));
    EXPECT_EQ(result->path, qpath(loader_dir()));
    EXPECT_EQ(result->loaded_functions, d->loaded_functions);  // shared, not copied
  }
  {
    // Default references show empty lines; accepting them gives nothing, after one warning.
    auto d = open(settings({"default", "x"}, {"", ""}));
    EXPECT_EQ(d->line_edit_data->text(), "");
    EXPECT_EQ(d->line_edit_label->text(), "");
    EXPECT_FALSE(d->get_loader_settings());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.last().icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.last().title, "Warning");
    EXPECT_EQ(boxes.last().text, "No loader selected. Default loader will be used.");
  }
}

TEST_F(BindingDialog, AssignClearAndTheSettingsResult) {
  script("m.py", "def load_volume(p): pass\n\ndef load_data(p): pass\n");
  script("lab.py", "def read(p, app_name='voxmark'): pass\n");
  auto d = open(settings({"m", "load_data"}, {"lab", "read"}));
  d->_select_list_entry("lab", "read");
  QTest::mouseClick(d->btn_assign_data, Qt::LeftButton);
  EXPECT_EQ(d->line_edit_data->text(), "lab.read");  // one function may serve both lines
  QTest::mouseClick(d->btn_clear_label, Qt::LeftButton);
  EXPECT_EQ(d->line_edit_label->text(), "");
  auto result = d->get_loader_settings();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data_loader, (LoaderRef{"lab", "read"}));
  EXPECT_EQ(result->label_loader, (LoaderRef{"default", ""}));
  ASSERT_TRUE(result->loaded_functions);
  EXPECT_TRUE(result->loaded_functions->at("lab").at("read").valid());

  // Only the label line set: the data reference is the default one.
  d->_select_list_entry("m", "load_volume");
  QTest::mouseClick(d->btn_assign_label, Qt::LeftButton);
  QTest::mouseClick(d->btn_clear_data, Qt::LeftButton);
  result = d->get_loader_settings();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data_loader, (LoaderRef{"default", ""}));
  EXPECT_EQ(result->label_loader, (LoaderRef{"m", "load_volume"}));

  // A later reload hands out a new mapping; the one handed out keeps its content.
  const auto handed = result->loaded_functions;
  d->_refresh_loader_list();
  EXPECT_NE(d->loaded_functions, handed);
  EXPECT_TRUE(handed->contains("m"));

  EXPECT_EQ(d->_preferred_data_function("m"), "load_volume");
  EXPECT_EQ(d->_preferred_data_function("lab"), "read");
  EXPECT_EQ(d->_preferred_data_function("none"), "");
}

TEST_F(BindingDialog, ScriptNamesThatLinesCannotSayPlainly) {
  // A script named "default" is listed and bindable, but its reference is the built-in reader.
  script("default.py", "def f(p): pass\n");
  // A script name with a full stop keeps its whole name in the result.
  script("my.loader.py", "def load(p): pass\n");
  auto d = open();
  EXPECT_EQ(rows(*d), QStringList({"default.f", "my.loader.load"}));
  QTest::mouseClick(d->btn_assign_data, Qt::LeftButton);
  EXPECT_EQ(d->line_edit_data->text(), "default.f");
  EXPECT_FALSE(d->get_loader_settings());
  EXPECT_EQ(boxes.last().title, "Warning");

  d->_select_list_entry("my.loader", "load");
  QTest::mouseClick(d->btn_assign_label, Qt::LeftButton);
  EXPECT_EQ(d->line_edit_label->text(), "my.loader.load");
  auto result = d->get_loader_settings();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->label_loader, (LoaderRef{"my.loader", "load"}));
  ASSERT_TRUE(result->loaded_functions->find("my.loader"));
  // Restored from settings, the reference survives the same way.
  auto again = open(*result);
  EXPECT_EQ(again->line_edit_label->text(), "my.loader.load");
  EXPECT_EQ(again->get_loader_settings()->label_loader, (LoaderRef{"my.loader", "load"}));
}

TEST_F(BindingDialog, DeletingFunctions) {
  const fs::path two = script("two.py", "def keep(p):\n    pass\n\nclass K:\n    def gone(self, p):\n        pass\n\n"
                                        "def gone(p):\n    pass\n");
  const fs::path one = script("one.py", "def only(p):\r\n    pass\r\n");
  auto d = open(settings({"two", "gone"}, {"two", "keep"}));
  ASSERT_EQ(rows(*d), QStringList({"one.only", "two.gone", "two.keep"}));

  // No (or closing the box) changes nothing.
  d->_select_list_entry("two", "gone");
  d->_delete_selected_function();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.last().icon, QMessageBox::Question);
  EXPECT_EQ(boxes.last().title, "Remove Loader Function");
  EXPECT_EQ(boxes.last().text, "Mark 'two.gone' as deleted?\n\nA '#deleted' marker will be added in:\n" +
                                   qpath(two));
  EXPECT_EQ(boxes.last().default_button, QMessageBox::No);
  EXPECT_EQ(rows(*d).size(), 3);

  // Yes: the first definition of gone is marked with its own indentation; the data line that
  // showed it is emptied, the label line with another function of the script stays.
  boxes.answers = {QMessageBox::Yes};
  d->_delete_selected_function();
  EXPECT_EQ(read_file(two), "def keep(p):\n    pass\n\nclass K:\n    #deleted\n    def gone(self, p):\n        pass\n\n"
                            "def gone(p):\n    pass\n");
  EXPECT_EQ(d->line_edit_data->text(), "");
  EXPECT_EQ(d->line_edit_label->text(), "two.keep");
  EXPECT_EQ(rows(*d), QStringList({"one.only", "two.keep"}));
  EXPECT_EQ(current(*d), "one.only");

  // The only function of a script: the file goes, and with it the module; CRLF was no obstacle.
  boxes.answers = {QMessageBox::Yes};
  d->_delete_selected_function();
  EXPECT_FALSE(fs::exists(one));
  EXPECT_EQ(rows(*d), QStringList({"two.keep"}));

  // A script removed behind the dialog's back: the warning, and the stale row stays.
  fs::remove(two);
  boxes.answers = {QMessageBox::Yes};
  d->_delete_selected_function();
  EXPECT_EQ(boxes.last().icon, QMessageBox::Warning);
  EXPECT_EQ(boxes.last().title, "Remove Loader Function");
  EXPECT_EQ(boxes.last().text, "Could not mark 'two.keep' as deleted in:\n" + qpath(two));
  EXPECT_EQ(rows(*d), QStringList({"two.keep"}));
  EXPECT_EQ(d->line_edit_label->text(), "two.keep");

  // After the last function is gone, the preview does not keep its source.
  script("two.py", "def keep(p):\n    pass\n");
  boxes.answers = {QMessageBox::Yes};
  d->_delete_selected_function();
  EXPECT_EQ(d->list_widget->count(), 0);
  EXPECT_EQ(d->code_editor->toPlainText(), "");
  EXPECT_EQ(d->line_edit_label->text(), "");
}

// Deleting the last live function of a script removes the script file; a binding line that
// showed that function is emptied with it and the settings no longer name it, while the other
// line keeps its own binding.
TEST_F(BindingDialog, DeletingTheLastFunctionOfABoundScriptEmptiesTheLinesThatNamedIt) {
  const LoaderRef solo{"solo", "read"}, other{"other", "load"}, none{"default", ""};
  struct Case {
    const char* what;
    LoaderRef data, label;  // the bindings the dialog opens with
    // The bindings of the settings afterwards; none: the dialog hands out no settings.
    std::optional<LoaderRef> dataAfter, labelAfter;
  };
  const Case cases[] = {{"data line", solo, other, none, other},
                        {"label line", other, solo, other, none},
                        {"both lines", solo, solo, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // solo.py: one live function after one marked earlier
    const fs::path script_file = script("solo.py", "#deleted\ndef old(p):\n    pass\n\ndef read(p):\n    pass\n");
    script("other.py", "def load(p):\n    pass\n");
    auto d = open(settings(c.data, c.label));
    ASSERT_EQ(rows(*d), QStringList({"other.load", "solo.read"}));
    d->_select_list_entry("solo", "read");
    boxes.answers = {QMessageBox::Yes};
    d->_delete_selected_function();
    ASSERT_FALSE(fs::exists(script_file));
    EXPECT_EQ(rows(*d), QStringList({"other.load"}));
    const auto lineOf = [](const LoaderRef& ref) {
      return ref.is_default() ? QString() : ref.module + "." + ref.function;
    };
    EXPECT_EQ(d->line_edit_data->text(), lineOf(c.dataAfter.value_or(none)));
    EXPECT_EQ(d->line_edit_label->text(), lineOf(c.labelAfter.value_or(none)));
    const std::size_t shown = boxes.shown.size();
    const std::optional<LoaderSettings> result = d->get_loader_settings();
    if (c.dataAfter) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->data_loader, *c.dataAfter);
      EXPECT_EQ(result->label_loader, *c.labelAfter);
      EXPECT_EQ(boxes.shown.size(), shown);
    } else {
      EXPECT_FALSE(result);
      ASSERT_EQ(boxes.shown.size(), shown + 1);
      EXPECT_EQ(boxes.last().text, "No loader selected. Default loader will be used.");
    }
  }
}

TEST_F(BindingDialog, ContextMenuOnARowOnly) {
  script("s.py", "def a(p): pass\n\ndef b(p): pass\n");
  auto d = open();
  d->resize(760, 580);
  d->show();
  QApplication::processEvents();
  QStringList menus;
  QAction* pick = nullptr;
  d->runMenu = [&](QMenu& menu, const QPoint&) {
    for (QAction* a : menu.actions()) menus << a->text();
    return pick;
  };
  QSignalSpy requests(d->list_widget, &QListWidget::customContextMenuRequested);
  QListWidget* list = d->list_widget;

  // Empty space below the rows: no menu, the current row stays.
  const QPoint empty(10, list->viewport()->height() - 5);
  ASSERT_EQ(list->itemAt(empty), nullptr);
  QContextMenuEvent on_empty(QContextMenuEvent::Mouse, empty, list->viewport()->mapToGlobal(empty));
  QApplication::sendEvent(list->viewport(), &on_empty);
  EXPECT_EQ(requests.size(), 1);
  EXPECT_TRUE(menus.isEmpty());
  EXPECT_EQ(current(*d), "s.a");

  // A row: it becomes current even when the menu is dismissed.
  const QPoint on_b = list->visualItemRect(list->item(1)).center();
  QContextMenuEvent ev(QContextMenuEvent::Mouse, on_b, list->viewport()->mapToGlobal(on_b));
  QApplication::sendEvent(list->viewport(), &ev);
  EXPECT_EQ(menus, QStringList({"Delete"}));
  EXPECT_EQ(current(*d), "s.b");
  EXPECT_TRUE(boxes.shown.empty());

  // "Delete" asks the deletion question for that row.
  d->runMenu = [&](QMenu& menu, const QPoint&) { return menu.actions().value(0); };
  QApplication::sendEvent(list->viewport(), &ev);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_TRUE(boxes.last().text.startsWith("Mark 's.b' as deleted?"));
}

TEST_F(BindingDialog, AddingAScriptFile) {
  const fs::path outside = home_ / "elsewhere";
  struct Case {
    std::string file, text, selected;
  };
  const Case cases[] = {
      {"three.py", "def parse(p): pass\ndef load_data(p): pass\ndef load_volume_data(p): pass\n",
       "three.load_volume_data"},
      {"two.py", "def parse(p): pass\ndef load_data(p): pass\n", "two.load_data"},
      {"one.py", "def zed(p): pass\ndef parse(p): pass\n", "one.zed"},
  };
  auto d = open();
  for (const Case& c : cases) {
    const fs::path src = outside / c.file;
    write_file(src, c.text);
    ::chmod(src.c_str(), 0640);
    const auto mtime = fs::last_write_time(src) - std::chrono::hours(30);
    fs::last_write_time(src, mtime);
    QString caption, dir, filter;
    d->getOpenFileName = [&](QWidget*, const QString& cap, const QString& dr, const QString& flt) {
      caption = cap, dir = dr, filter = flt;
      return qpath(src);
    };
    d->on_add_from_file();
    EXPECT_EQ(caption, "Add loader from file");
    EXPECT_EQ(dir, qpath(loader_dir()));
    EXPECT_EQ(filter, "Python (*.py);;All Files (*)");
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(read_file(loader_dir() / c.file), c.text);
    EXPECT_EQ(fs::status(loader_dir() / c.file).permissions(), fs::status(src).permissions());
    EXPECT_EQ(fs::last_write_time(loader_dir() / c.file), mtime);
    EXPECT_EQ(current(*d).toStdString(), c.selected);
  }
  EXPECT_TRUE(fs::is_regular_file(outside / "one.py"));  // the source stays

  // A name that exists as another file: No keeps the old one.
  write_file(outside / "two.py", "def other(p): pass\n");
  d->getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) {
    return qpath(outside / "two.py");
  };
  boxes.shown.clear();
  d->on_add_from_file();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.last().title, "Add Loader From File");
  EXPECT_EQ(boxes.last().text, "Replace existing loader file?\n" + qpath(loader_dir() / "two.py"));
  EXPECT_EQ(boxes.last().default_button, QMessageBox::No);
  EXPECT_EQ(read_file(loader_dir() / "two.py"), cases[1].text);
  // Yes replaces it.
  boxes.answers = {QMessageBox::Yes};
  d->on_add_from_file();
  EXPECT_EQ(read_file(loader_dir() / "two.py"), "def other(p): pass\n");
  EXPECT_EQ(current(*d), "two.other");

  // A file chosen inside the folder: nothing asked, nothing copied, its function selected.
  boxes.shown.clear();
  d->getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) {
    return qpath(loader_dir() / "three.py");
  };
  d->list_widget->setCurrentRow(0);
  d->on_add_from_file();
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(current(*d), "three.load_volume_data");

  // Cancel in the file dialog: nothing happens. The host base's file hook leads here too.
  int asked = 0;
  d->getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) {
    ++asked;
    return QString();
  };
  zolvix::IntakeSettings* base = d.get();
  base->on_browse_file();
  base->on_text_changed("ignored");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(BindingDialog, AddedFilesThatOfferNoFunction) {
  const fs::path outside = home_ / "elsewhere";
  auto d = open();
  QString chosen;
  d->getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) { return chosen; };

  // No function: "Loader Error", the copy stays, the list is not reloaded. Its own extension
  // is kept.
  write_file(outside / "notes.txt", "x = 1\n");
  chosen = qpath(outside / "notes.txt");
  d->on_add_from_file();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.last().icon, QMessageBox::Warning);
  EXPECT_EQ(boxes.last().title, "Loader Error");
  EXPECT_EQ(boxes.last().text, "No loader functions were found in:\n" + qpath(loader_dir() / "notes.txt"));
  EXPECT_TRUE(fs::exists(loader_dir() / "notes.txt"));

  // Every function marked: the copy is dropped again by the reload's clean-up.
  write_file(outside / "dead.py", "#deleted\ndef a(p): pass\n");
  chosen = qpath(outside / "dead.py");
  boxes.shown.clear();
  d->on_add_from_file();
  EXPECT_TRUE(boxes.shown.empty());  // it has functions, so no warning; the reload drops it
  EXPECT_FALSE(fs::exists(loader_dir() / "dead.py"));
  script("live.py", "def f(p): pass\n");
  d->_refresh_loader_list();
  EXPECT_EQ(rows(*d), QStringList({"live.f"}));

  // A copy that cannot be made: the warning, nothing reloaded, no half-written file left.
  fs::create_directories(loader_dir() / "blocked.py" / "inside");
  write_file(outside / "blocked.py", "def g(p): pass\n");
  chosen = qpath(outside / "blocked.py");
  boxes.shown.clear();
  boxes.answers = {QMessageBox::Yes};
  d->on_add_from_file();
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.last().icon, QMessageBox::Warning);
  EXPECT_EQ(boxes.last().title, "Add Loader From File");
  // The text is the fixed line and the error's own text, which names the file the user knows:
  // the destination as chosen, not the temporary copy made beside it.
  const QString is_dir =
      QString::fromStdString(std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_EQ(boxes.last().text,
            "Could not copy loader file:\n" + is_dir + ": '" + qpath(loader_dir() / "blocked.py") + "'");
  QStringList names;
  for (const auto& e : fs::directory_iterator(loader_dir())) names << qpath(e.path().filename());
  names.sort();
  EXPECT_EQ(names, QStringList({"blocked.py", "live.py", "notes.txt"}));  // no temporary copy left

  // A source that is gone by the time it is copied: the error names the source.
  chosen = qpath(outside / "vanished.py");
  boxes.shown.clear();
  d->on_add_from_file();
  ASSERT_EQ(boxes.shown.size(), 1u);
  const QString missing =
      QString::fromStdString(std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(boxes.last().text, "Could not copy loader file:\n" + missing + ": '" + chosen + "'");
  EXPECT_FALSE(fs::exists(loader_dir() / "vanished.py"));
  EXPECT_EQ(rows(*d), QStringList({"live.f"}));
}

TEST_F(BindingDialog, AddingFromCode) {
  const fs::path m = script("m.py", "def load_volume(p):\r\n    return 1\r\n\r\ndef z(p):\r\n    return 2\r\n");
  auto d = open(settings({"m", "z"}));
  ASSERT_EQ(current(*d), "m.z");

  // With a current entry: the whole script (line ends made plain) and its name.
  QString seen_code, seen_name;
  std::optional<QString> seen_path;
  d->runEditor = [&](CustomLoaderCodeEditorDialog& e) {
    seen_code = e.editor->toPlainText();
    seen_name = e.name_edit->text();
    seen_path = e.file_path;
    EXPECT_EQ(e.parent(), d.get());
    return int(QDialog::Rejected);
  };
  d->on_add_from_code();
  EXPECT_EQ(seen_code, "def load_volume(p):\n    return 1\n\ndef z(p):\n    return 2\n");
  EXPECT_EQ(seen_name, "m");
  EXPECT_EQ(seen_path, qpath(m));
  // Cancel changed nothing.
  EXPECT_EQ(read_file(m), "def load_volume(p):\r\n    return 1\r\n\r\ndef z(p):\r\n    return 2\r\n");
  EXPECT_EQ(current(*d), "m.z");

  // Saving a new script from the template-less editor makes its preferred function current;
  // the binding lines stay.
  d->runEditor = [&](CustomLoaderCodeEditorDialog& e) {
    boxes.attach(e);
    e.editor->setPlainText("def parse(p): pass\ndef load_data(p): pass\n");
    e.name_edit->setText("fresh");
    e.on_ok();
    return e.result();
  };
  d->on_add_from_code();
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(read_file(loader_dir() / "fresh.py"), "def parse(p): pass\ndef load_data(p): pass\n");
  EXPECT_EQ(current(*d), "fresh.load_data");
  EXPECT_EQ(d->line_edit_data->text(), "m.z");

  // A saved script without live functions: "Loader Error", row 0 current.
  d->runEditor = [&](CustomLoaderCodeEditorDialog& e) {
    boxes.attach(e);
    e.editor->setPlainText("x = 1\n");
    e.name_edit->setText("empty");
    boxes.answers = {QMessageBox::Yes};  // save although the test found no function
    e.on_ok();
    return e.result();
  };
  d->on_add_from_code();
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[0].title, "Save Loader");
  EXPECT_EQ(boxes.last().title, "Loader Error");
  EXPECT_EQ(boxes.last().text, "No loader functions were found in:\n" + qpath(loader_dir() / "empty.py"));
  EXPECT_EQ(current(*d), "fresh.load_data");

  // No current entry: the template under the default name. The hooks of the host base lead to
  // the same actions.
  d->list_widget->setCurrentItem(nullptr);
  d->runEditor = [&](CustomLoaderCodeEditorDialog& e) {
    seen_code = e.editor->toPlainText();
    seen_name = e.name_edit->text();
    seen_path = e.file_path;
    return int(QDialog::Rejected);
  };
  d->on_browse_folder();
  EXPECT_EQ(seen_code.toStdString(), std::string(voxmark::loader_script_home::DEFAULT_LOADER_TEMPLATE));
  EXPECT_EQ(seen_name, "custom_loader");
  EXPECT_FALSE(seen_path.has_value());
}

TEST_F(BindingDialog, AScriptThatIsNotUtf8IsNotOpenedForEditing) {
  const fs::path bad = script("bad.py", "def f(p):\n    return 1\n");
  auto d = open();
  ASSERT_EQ(rows(*d), QStringList({"bad.f"}));
  write_file(bad, "def f(p):\n    return '\xff'\n");  // changed on disk after the listing
  bool opened = false;
  d->runEditor = [&](CustomLoaderCodeEditorDialog&) {
    opened = true;
    return int(QDialog::Rejected);
  };
  QTest::mouseClick(d->btn_add_from_code, Qt::LeftButton);  // guarded: reported, dialog stays
  EXPECT_FALSE(opened);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.last().icon, QMessageBox::Critical);
  EXPECT_EQ(read_file(bad), "def f(p):\n    return '\xff'\n");
}

TEST_F(BindingDialog, AFolderThatCannotBeMadeStopsTheConstruction) {
  write_file(home_ / ".zolvix" / "customDataLoader", "a file, not a folder");
  EXPECT_THROW(LoaderBindingDialog d, fs::filesystem_error);
  EXPECT_EQ(read_file(home_ / ".zolvix" / "customDataLoader"), "a file, not a folder");
}

}  // namespace test_binding_dialog
