// The loader-script editor: its window, the load test and the save flow with its questions.
#include <QFileInfo>
#include <QFontDatabase>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "busy_dialog_canceller.h"
#include "loader_fixture.h"
#include "zolvix/utils/highlighter.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_script_editor.h"
#include "zolvix_ext_voxmark/utils/loader_script_home.h"

using namespace loadertest;
using voxmark::CustomLoaderCodeEditorDialog;
using voxmark::LoadedFunctions;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_script_editor {

namespace {

// Drives the script editor through its load test, its save flow and its cancel, with the files
// kept in the fixture's folders. A load test writes the code to a scratch folder, imports it from
// there and reports the function names or the reason it failed. Saving runs that same test first,
// then settles the file name, asks before it replaces another script, and only then writes. The
// recorder has to be attached to a dialog before the action, since it stands in for the message
// boxes and holds what the checks read afterwards. One test swaps the dialog's loadFunctions for
// lambdas, to feed it results and errors made by hand.
const QString kTemplate = QString::fromUtf8(voxmark::loader_script_home::DEFAULT_LOADER_TEMPLATE.data(),
                                            voxmark::loader_script_home::DEFAULT_LOADER_TEMPLATE.size());
// When a failed import has a reason to show, it follows this sentence after an empty line, which
// is why the tests append "\n\n" to it.
const QString kFailed = "Loader test failed! Please check your code.";
const QString kNoFunctions = "No loader functions were found. Define at least one function.";

class ScriptEditor : public LoaderTest {
 protected:
  // Lives as long as one test, so dialogs made in a loop share it and its list of boxes grows from
  // round to round unless the test clears it.
  BoxRecorder boxes;
};

/// Builds a runtime result by hand: module -> function names (the callables stay null).
std::shared_ptr<const LoadedFunctions> fake(
    std::vector<std::pair<std::string, std::vector<std::string>>> modules) {
  auto out = std::make_shared<LoadedFunctions>();
  for (auto& [m, names] : modules) {
    pyloader::FunctionMap fm;
    for (auto& n : names) fm.set(n, pyloader::Function());
    out->set(m, std::move(fm));
  }
  return out;
}

}  // namespace

TEST_F(ScriptEditor, ANewScriptShowsTheTemplateInACodeView) {
  // A null and an empty QString are different values in Qt; both have to count as "no code given"
  // and bring up the template.
  for (const QString& initial : {QString(), QString("")}) {
    CustomLoaderCodeEditorDialog d(nullptr, initial);
    EXPECT_EQ(d.windowTitle(), "Custom Data Loader Editor");
    EXPECT_TRUE(d.isModal());
    EXPECT_EQ(d.size(), QSize(720, 520));
    EXPECT_EQ(d.editor->toPlainText(), kTemplate);
    EXPECT_EQ(d.name_edit->text(), "custom_loader");
    EXPECT_EQ(d.name_edit->placeholderText(), "custom_loader");
    EXPECT_FALSE(d.file_path.has_value());
    // Stays empty until a save succeeds, so a caller can tell from it whether a file was written.
    EXPECT_FALSE(d.saved_path.has_value());
  }
  CustomLoaderCodeEditorDialog d;
  // The expected font depends on the machine: Consolas where it is installed, Courier New
  // elsewhere. QFont::family() returns the name that was asked for, so the check holds even if Qt
  // has to substitute another font for it.
  const QString family = QFontDatabase::families().contains("Consolas") ? "Consolas" : "Courier New";
  EXPECT_EQ(d.editor->font().family(), family);
  EXPECT_EQ(d.editor->font().pointSize(), 10);
  EXPECT_EQ(d.editor->lineWrapMode(), QPlainTextEdit::NoWrap);
  // The highlighter is looked up as a child of the document, and exactly one is expected: a second
  // would format the same text again.
  EXPECT_EQ(d.editor->document()->findChildren<zolvix::Highlighter*>().size(), 1);
  EXPECT_EQ(d.editor->document()->findChild<zolvix::Highlighter*>()->theme(), "dark");
  for (QPushButton* b : {d.btn_test, d.btn_ok, d.btn_cancel}) EXPECT_FALSE(b->isDefault());
  EXPECT_EQ(d.btn_test->text(), "Test");
  EXPECT_EQ(d.btn_ok->text(), "OK");
  EXPECT_EQ(d.btn_cancel->text(), "Cancel");
}

TEST_F(ScriptEditor, TheTemplateTestsAsCustomLoaderAndLeavesNoScratchFolder) {
  CustomLoaderCodeEditorDialog d;
  boxes.attach(d);
  d.on_test();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.last().icon, QMessageBox::Information);
  EXPECT_EQ(boxes.last().title, "Test Loader");
  EXPECT_EQ(boxes.last().parent, &d);
  EXPECT_EQ(boxes.last().text,
            "Loader test succeeded.\n\nModule: custom_loader\nAvailable functions:\n"
            "  - load_label_map, load_volume_data");
  // The script was imported from a scratch folder, which has to be gone by the time on_test
  // returns.
  EXPECT_TRUE(scratch_folders().empty());
  EXPECT_FALSE(fs::exists(loader_dir() / "custom_loader.py"));  // testing saves nothing
  EXPECT_FALSE(d.saved_path.has_value());
  EXPECT_EQ(d.editor->toPlainText(), kTemplate);
}

TEST_F(ScriptEditor, LoadTestOutcomesWithTheRealRuntime) {
  struct Case {
    const char* code;
    bool ok;
    QString message;                // the whole text, or (failed tests) its first part
    std::vector<QString> reason;    // failed tests: what the reason below it holds
  };
  // The last case defines b, B and a in that order and expects "B, a, b": the names are sorted by
  // character code, so capitals come first.
  const Case cases[] = {
      {"  \n\t\n", false, "Loader code is empty.", {}},
      {"x = 1\n", false, kNoFunctions, {}},
      // A failed import shows the first sentence and below it the Python traceback: the line
      // of the script and the error with its message.
      {"def broken(:\n", false, kFailed + "\n\n", {"my_test.py", "line 1", "SyntaxError: "}},
      {"import no_such_module_here\ndef f(p): pass\n", false, kFailed + "\n\nTraceback (most recent call last):",
       {"my_test.py\", line 1, in <module>", "ModuleNotFoundError: No module named 'no_such_module_here'"}},
      {"def f(p): pass\nraise RuntimeError('the scanner folder is gone')\n", false, kFailed + "\n\n",
       {"line 2", "RuntimeError: the scanner folder is gone"}},
      // Nothing is called: a function that would raise still passes.
      {"def b(p):\n    raise RuntimeError('boom')\ndef B(p): pass\ndef a(p): pass\n", true,
       "Loader test succeeded.\n\nModule: my_test\nAvailable functions:\n  - B, a, b", {}},
  };
  for (const Case& c : cases) {
    CustomLoaderCodeEditorDialog d;
    boxes.attach(d);
    // The blank becomes an underscore in the module name, hence my_test and my_test.py in the
    // expected texts.
    d.name_edit->setText("my test");
    d.editor->setPlainText(c.code);
    d.on_test();
    ASSERT_FALSE(boxes.shown.empty());
    EXPECT_EQ(boxes.last().icon, c.ok ? QMessageBox::Information : QMessageBox::Warning) << c.code;
    EXPECT_EQ(boxes.last().title, "Test Loader");
    // An empty reason list asks for the whole text to match. Tracebacks hold a scratch path and
    // wording that differs between Python versions, so for them only the beginning and some stable
    // parts are compared.
    if (c.reason.empty()) {
      EXPECT_EQ(boxes.last().text, c.message) << c.code;
    } else {
      EXPECT_TRUE(boxes.last().text.startsWith(c.message)) << c.code << "\n" << boxes.last().text.toStdString();
      for (const QString& part : c.reason) EXPECT_TRUE(boxes.last().text.contains(part)) << part.toStdString() << "\n" << boxes.last().text.toStdString();
    }
    EXPECT_TRUE(scratch_folders().empty()) << c.code;
  }
}

namespace {
// Global because a Qt message handler is a plain function pointer and cannot capture a local list.
// It takes messages of every type, so the tests that count its lines also notice unrelated ones.
QStringList g_logged;
void remember_log_line(QtMsgType, const QMessageLogContext&, const QString& text) { g_logged << text; }
}  // namespace

TEST_F(ScriptEditor, AFailedTestShowsTheEndOfALongReasonAndLogsAllOfIt) {
  // An error raised on import whose traceback is far longer than a box can hold: the box keeps
  // the end (the error's type and the end of its message), the log has all of it.
  const std::string head(3000, 'h'), middle(3000, 'm');
  // The message is 3000 h's, 3000 m's and " END", 6004 characters in all. An end of 2000
  // characters therefore holds only m's and " END", and the h's can serve as proof of the cut. The
  // pieces are joined when Python runs, so the unbroken text occurs in the error and not in the
  // quoted source line.
  const std::string code = "def f(p): pass\nraise ValueError('" + head + "' + '" + middle + "' + ' END')\n";
  CustomLoaderCodeEditorDialog d;
  boxes.attach(d);
  d.editor->setPlainText(QString::fromStdString(code));
  g_logged.clear();
  const QtMessageHandler previous = qInstallMessageHandler(remember_log_line);
  d.on_test();
  // Put back before the first ASSERT, which returns from the test when it fails and would leave
  // the handler installed for later tests.
  qInstallMessageHandler(previous);
  ASSERT_EQ(boxes.shown.size(), 1u);
  const QString text = boxes.last().text;
  EXPECT_EQ(boxes.last().icon, QMessageBox::Warning);
  EXPECT_TRUE(text.startsWith(kFailed + "\n\n...\n")) << text.left(200).toStdString();
  EXPECT_TRUE(text.endsWith(QString::fromStdString(middle.substr(0, 100)) + " END")) << text.right(200).toStdString();
  // The 2 is the empty line after the first sentence, the 4 is "...\n", and 2000 is the most that
  // is kept of the reason.
  EXPECT_LE(text.size(), kFailed.size() + 2 + 4 + 2000);
  // The kept end may come out somewhat shorter than the limit, but not by more than 200
  // characters.
  EXPECT_GE(text.size(), kFailed.size() + 2 + 4 + 1800);
  EXPECT_FALSE(text.contains(QString::fromStdString(head.substr(0, 100)))) << "the start is cut";
  // The whole traceback is one log message, not one per line of it.
  ASSERT_EQ(g_logged.size(), 1) << g_logged.join("\n").left(500).toStdString();
  EXPECT_TRUE(g_logged[0].contains("Loader test of 'custom_loader' failed"));
  EXPECT_TRUE(g_logged[0].contains("Traceback (most recent call last):"));
  EXPECT_TRUE(g_logged[0].contains(QString::fromStdString("ValueError: " + head + middle + " END")));
}

TEST_F(ScriptEditor, AnEnormousErrorIsShownAndLoggedAsAnExcerptThatSaysItsLength) {
  // Fifty million characters: the runtime cuts the message before it reaches the dialog, so
  // the box and the one log line are small, and both say how long the message was.
  CustomLoaderCodeEditorDialog d;
  boxes.attach(d);
  // Python builds the long text at run time, so the script itself stays a few dozen characters and
  // only the error is huge.
  d.editor->setPlainText("def f(p): pass\nraise ValueError('x' * 50000000)\n");
  g_logged.clear();
  const QtMessageHandler previous = qInstallMessageHandler(remember_log_line);
  d.on_test();
  qInstallMessageHandler(previous);
  const QString note = "... [cut: the message has 50000000 characters]";
  ASSERT_EQ(boxes.shown.size(), 1u);
  // Even the excerpt is longer than the box's limit, so the box cuts its front too; the note
  // survives because it stands at the very end.
  EXPECT_TRUE(boxes.last().text.startsWith(kFailed + "\n\n...\n")) << boxes.last().text.left(200).toStdString();
  EXPECT_TRUE(boxes.last().text.endsWith("xxxx" + note)) << boxes.last().text.right(200).toStdString();
  ASSERT_EQ(g_logged.size(), 1);
  // A loose ceiling: far above the excerpt, far below the fifty million characters of the message.
  EXPECT_LT(g_logged[0].size(), 20000);
  EXPECT_TRUE(g_logged[0].contains("ValueError: xxxx")) << g_logged[0].left(300).toStdString();
  EXPECT_TRUE(g_logged[0].contains(note)) << g_logged[0].right(300).toStdString();
}

TEST_F(ScriptEditor, ALoadTestThatLoopsOrSleepsIsCancelledAndTheNextTestRuns) {
  // The first script keeps running bytecode, the second sits in one long sleep; the Cancel has to
  // get through to both.
  for (const char* code : {"while True:\n    pass\ndef f(p): pass\n",
                           "from time import sleep\nsleep(1000)\ndef f(p): pass\n"}) {
    CustomLoaderCodeEditorDialog d;
    boxes.attach(d);
    d.editor->setPlainText(code);
    // Must exist before on_test, which does not return until the script has ended. Each round has
    // its own, so the count below belongs to one script.
    testutil::BusyDialogCanceller canceller;
    d.on_test();
    EXPECT_EQ(canceller.seen.size(), 1u) << code;
    ASSERT_FALSE(boxes.shown.empty());
    EXPECT_EQ(boxes.last().icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.last().text, kFailed + "\n\nLoader script cancelled by the user") << code;
    EXPECT_TRUE(scratch_folders().empty()) << code;
  }
  // A harmless script after the two cancelled ones shows that the interpreter still works and that
  // no leftover cancel strikes the next run.
  CustomLoaderCodeEditorDialog d;
  boxes.attach(d);
  d.editor->setPlainText("def f(p): pass\n");
  d.on_test();
  EXPECT_EQ(boxes.last().text,
            "Loader test succeeded.\n\nModule: custom_loader\nAvailable functions:\n  - f");
}

TEST_F(ScriptEditor, LoadTestReadsTheRuntimeResult) {
  struct Case {
    QString name;
    std::shared_ptr<const LoadedFunctions> result;
    bool ok;
    QString message;
  };
  // No result and a result without modules both fail. A module without functions passes and is
  // listed as "(none)".
  const Case cases[] = {
      {"", nullptr, false, kNoFunctions},
      {"", fake({}), false, kNoFunctions},
      {"", fake({{"custom_loader", {}}}), true,
       "Loader test succeeded.\n\nModule: custom_loader\nAvailable functions:\n  - (none)"},
      // One module under another name: its name and functions are shown.
      {"mine", fake({{"other", {"z", "Y"}}}), true,
       "Loader test succeeded.\n\nModule: other\nAvailable functions:\n  - Y, z"},
      // Two modules, none under the test name: the test name stays, with no functions.
      {"mine", fake({{"a", {"f"}}, {"b", {"g"}}}), true,
       "Loader test succeeded.\n\nModule: mine\nAvailable functions:\n  - (none)"},
  };
  for (const Case& c : cases) {
    CustomLoaderCodeEditorDialog d;
    d.name_edit->setText(c.name);
    QStringList paths;
    bool existed = false;
    // Takes the place of the runtime. The path and the state of the file are noted during the
    // call, because the scratch folder is gone once _test_code returns.
    d.loadFunctions = [&](const QString& p) {
      paths << p;
      const QFileInfo folder(QFileInfo(p).path());
      // Qt reports the owner's rights twice, as Owner and as User flags. With no Group or Other
      // flag the folder has mode 0700, so other users cannot read the script under test.
      existed = QFileInfo(p).isFile() && folder.fileName().startsWith("zolvix_loader_test_") &&
                folder.path() == qpath(tmp_) &&
                folder.permissions() == (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
      return c.result;
    };
    const auto [ok, message] = d._test_code("def f(p): pass\n");
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(message, c.message);
    // Checked with ASSERT because paths[0] is read next.
    ASSERT_EQ(paths.size(), 1);
    // A blank save name tests the script as custom_loader.py.
    EXPECT_EQ(QFileInfo(paths[0]).fileName(), (c.name.isEmpty() ? QString("custom_loader") : c.name) + ".py");
    EXPECT_TRUE(existed);
    EXPECT_TRUE(scratch_folders().empty());
  }
  // Blank code never reaches the runtime.
  CustomLoaderCodeEditorDialog d;
  int calls = 0;
  d.loadFunctions = [&](const QString&) {
    ++calls;
    return fake({});
  };
  EXPECT_EQ(d._test_code(" \n ").second, "Loader code is empty.");
  EXPECT_EQ(calls, 0);
  // A runtime error is a failed test, whatever it says, and what it says is shown below.
  d.loadFunctions = [](const QString&) -> std::shared_ptr<const LoadedFunctions> {
    throw std::runtime_error("anything");
  };
  EXPECT_EQ(d._test_code("def f(p): pass\n"), std::make_pair(false, kFailed + "\n\nanything"));
  // A Python error shows its traceback (the message alone when it has none).
  d.loadFunctions = [](const QString&) -> std::shared_ptr<const LoadedFunctions> {
    // This traceback ends in a newline and the expected message does not: trailing white space is
    // trimmed before the text is shown.
    throw pyloader::PyError("ImportError", {"ImportError", "Exception"}, "no numpy here",
                            "Traceback (most recent call last):\n  File \"x.py\", line 1\nImportError: no numpy here\n");
  };
  EXPECT_EQ(d._test_code("def f(p): pass\n").second,
            kFailed + "\n\nTraceback (most recent call last):\n  File \"x.py\", line 1\nImportError: no numpy here");
  d.loadFunctions = [](const QString&) -> std::shared_ptr<const LoadedFunctions> {
    // With an empty traceback the reason falls back to the error's type and message, joined as
    // "ImportError: no numpy here".
    throw pyloader::PyError("ImportError", {"ImportError"}, "no numpy here", "");
  };
  EXPECT_EQ(d._test_code("def f(p): pass\n").second, kFailed + "\n\nImportError: no numpy here");
  // An error that is no exception at all still fails the test, with the first sentence alone.
  d.loadFunctions = [](const QString&) -> std::shared_ptr<const LoadedFunctions> { throw 7; };
  EXPECT_EQ(d._test_code("def f(p): pass\n"), std::make_pair(false, kFailed));
  // The calls above left loadFunctions by an exception, so the scratch folder has to be removed on
  // that way out too.
  EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(ScriptEditor, SavingUnderItsOwnNameRewritesWithoutAQuestion) {
  const fs::path mine = script("my_reader.py", "def load_data(p):\n    return 1\n");
  // The third argument names the file being edited. Its base name fills the name field, and a save
  // to that same path counts as an update, not as replacing another script.
  CustomLoaderCodeEditorDialog d(nullptr, "def load_data(p):\n    return 2\n", qpath(mine));
  boxes.attach(d);
  EXPECT_EQ(d.name_edit->text(), "my_reader");
  EXPECT_EQ(d.file_path, qpath(mine));
  d.on_ok();
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.saved_path, qpath(mine));
  EXPECT_EQ(read_file(mine), "def load_data(p):\n    return 2\n");
}

TEST_F(ScriptEditor, TheSavedTextIsTheEditedTextExactly) {
  // Holds a no-break space, a two-byte letter, a character outside the 16-bit range and two final
  // newlines, each of which a careless conversion could change or drop.
  const QString code = QString::fromUtf8("def f(p):\n    return 'a\u00a0b \u00e9 \U0001F600'\n\n");
  CustomLoaderCodeEditorDialog d(nullptr, code);
  boxes.attach(d);
  d.name_edit->setText("exact");
  EXPECT_NE(d.editor->toPlainText(), code);  // the plain-text view turns the no-break space into a blank
  // The code therefore cannot be taken from toPlainText(), or saving would alter string literals
  // in the script.
  EXPECT_EQ(d._current_code(), code);
  d.on_ok();
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(read_file(loader_dir() / "exact.py"), code.toStdString());  // UTF-8, no BOM
}

TEST_F(ScriptEditor, ReplacingAnotherScriptAsksFirst) {
  const fs::path mine = script("my_reader.py", "def a(p): pass\n");
  const fs::path other = script("other.py", "def b(p): pass\n");
  // Renamed onto another script: No keeps both files and the dialog open.
  {
    CustomLoaderCodeEditorDialog d(nullptr, "def c(p): pass\n", qpath(mine));
    boxes.attach(d);
    // The target is now other.py, which exists and is not the file being edited; both together
    // bring up the question.
    d.name_edit->setText("other");
    d.on_ok();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.last().icon, QMessageBox::Question);
    EXPECT_EQ(boxes.last().title, "Overwrite Loader");
    EXPECT_EQ(boxes.last().text, "A loader named 'other.py' already exists.\n\nOverwrite it?");
    // Pressing Enter without reading must not destroy a script.
    EXPECT_EQ(boxes.last().default_button, QMessageBox::No);
    EXPECT_EQ(boxes.last().parent, &d);
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_FALSE(d.saved_path.has_value());
    EXPECT_EQ(read_file(mine), "def a(p): pass\n");
    EXPECT_EQ(read_file(other), "def b(p): pass\n");
  }
  // A new script under an existing name: Yes replaces it.
  boxes.shown.clear();
  // Without a path no existing file counts as the dialog's own, so any name already taken leads to
  // the question.
  CustomLoaderCodeEditorDialog d(nullptr, "def c(p): pass\n");
  boxes.attach(d);
  d.name_edit->setText("other");
  boxes.answers = {QMessageBox::Yes};
  d.on_ok();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.last().title, "Overwrite Loader");
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(read_file(other), "def c(p): pass\n");
}

TEST_F(ScriptEditor, TheSaveNameBecomesAPlainFileNameInTheFolder) {
  // Only the last part of a path is kept, its extension is dropped, and characters unfit for a
  // module name become underscores: "sub/my loader-v2.txt" gives "my loader-v2" and then
  // my_loader_v2.py. A Python keyword such as class gets an underscore at the end, since it could
  // not be used as a module name in an import.
  const std::pair<QString, std::string> cases[] = {
      {"  my_loader.py  ", "my_loader.py"},
      {"../elsewhere/x.py", "x.py"},
      {"sub/my loader-v2.txt", "my_loader_v2.py"},
      {"/etc/passwd", "passwd.py"},
      {"class", "class_.py"},
  };
  for (const auto& [name, file] : cases) {
    CustomLoaderCodeEditorDialog d(nullptr, "def f(p): pass\n");
    boxes.attach(d);
    d.name_edit->setText(name);
    d.on_ok();
    EXPECT_EQ(d.saved_path, qpath(loader_dir() / file)) << name.toStdString();
    EXPECT_EQ(read_file(loader_dir() / file), "def f(p): pass\n");
  }
  // Where "../elsewhere" would have led from the loader folder, had the path been followed.
  EXPECT_FALSE(fs::exists(home_ / ".zolvix" / "elsewhere"));
  // The five names give five different files, so no round meets a file of an earlier one and no
  // overwrite question comes up.
  EXPECT_TRUE(boxes.shown.empty());
  // Exactly the five files, nothing else anywhere under the home folder.
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(home_)) files += e.is_regular_file();
  EXPECT_EQ(files, 5);
}

TEST_F(ScriptEditor, ABlankSaveNameIsRefusedAfterTheTest) {
  CustomLoaderCodeEditorDialog d(nullptr, "def f(p): pass\n");
  boxes.attach(d);
  d.name_edit->setText("   ");
  // The load test falls back to a default name, but the save does not: code can be tried out
  // before it has a name.
  EXPECT_EQ(d._test_module_name(), "custom_loader");
  d.on_ok();
  ASSERT_EQ(boxes.shown.size(), 1u);  // the test passed, so only the refusal shows
  EXPECT_EQ(boxes.last().icon, QMessageBox::Warning);
  EXPECT_EQ(boxes.last().title, "Save Name Required");
  EXPECT_EQ(boxes.last().text, "Enter a loader base name.");
  EXPECT_NE(d.result(), QDialog::Accepted);
  EXPECT_FALSE(d.saved_path.has_value());
}

TEST_F(ScriptEditor, CodeThatFailsTheTestIsSavedOnlyAfterYes) {
  // No has to come first: it leaves no blank.py behind, so the Yes round meets only this question
  // and not the one about overwriting.
  for (int answer : {int(QMessageBox::No), int(QMessageBox::Yes)}) {
    boxes.shown.clear();
    CustomLoaderCodeEditorDialog d;
    boxes.attach(d);
    d.editor->setPlainText("  \n");
    d.name_edit->setText("blank");
    boxes.answers = {answer};
    d.on_ok();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.last().title, "Save Loader");
    // The question opens with the message of the failed test, so the user sees what is wrong
    // before deciding.
    EXPECT_EQ(boxes.last().text, "Loader code is empty.\n\nSave this loader anyway?");
    EXPECT_EQ(boxes.last().default_button, QMessageBox::No);
    if (answer == QMessageBox::No) {
      EXPECT_FALSE(fs::exists(loader_dir() / "blank.py"));
      EXPECT_NE(d.result(), QDialog::Accepted);
    } else {
      // Written as typed: neither trimmed nor replaced by the template.
      EXPECT_EQ(read_file(loader_dir() / "blank.py"), "  \n");
      EXPECT_EQ(d.result(), QDialog::Accepted);
    }
  }
}

TEST_F(ScriptEditor, TestThenCancelChangesNothing) {
  const fs::path mine = script("my_reader.py", "def a(p): pass\n");
  CustomLoaderCodeEditorDialog d(nullptr, "def z(p): pass\n", qpath(mine));
  boxes.attach(d);
  d.show();
  // Real clicks, so the connections from the buttons to their actions are tested as well.
  QTest::mouseClick(d.btn_test, Qt::LeftButton);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.last().title, "Test Loader");
  QTest::mouseClick(d.btn_cancel, Qt::LeftButton);
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_FALSE(d.saved_path.has_value());
  EXPECT_EQ(read_file(mine), "def a(p): pass\n");
  // Counts the folder's entries: my_reader.py alone, so the test run left nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(loader_dir()), fs::directory_iterator()), 1);
}

TEST_F(ScriptEditor, AFailedWriteIsReportedAndKeepsTheDialogOpen) {
  // A folder stands where the script file would go, so the write fails (also for root).
  fs::create_directories(loader_dir() / "stuck.py");
  CustomLoaderCodeEditorDialog d(nullptr, "def f(p): pass\n");
  boxes.attach(d);
  d.name_edit->setText("stuck");
  d.on_ok();
  // The folder is not mistaken for an existing script: the failure is reported without an
  // overwrite question before it.
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.last().icon, QMessageBox::Critical);
  EXPECT_EQ(boxes.last().title, "Save Failed");
  EXPECT_TRUE(boxes.last().text.startsWith("Could not save loader file:\n"));
  // Something must follow the heading, namely the reason for the failure.
  EXPECT_GT(boxes.last().text.size(), QString("Could not save loader file:\n").size());
  EXPECT_NE(d.result(), QDialog::Accepted);
  EXPECT_FALSE(d.saved_path.has_value());
}

TEST_F(ScriptEditor, AnUncreatableLoaderFolderEndsTheSaveWithTheDialogOpen) {
  // A plain file under the loader folder's name keeps that folder from being created, so the save
  // fails before any script is written.
  write_file(home_ / ".zolvix" / "customDataLoader", "a file, not a folder");
  CustomLoaderCodeEditorDialog d(nullptr, "def f(p): pass\n");
  boxes.attach(d);
  d.on_ok();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.last().icon, QMessageBox::Critical);
  EXPECT_NE(d.result(), QDialog::Accepted);
  EXPECT_FALSE(d.saved_path.has_value());
  // The file in the way is neither deleted nor overwritten to make room for the folder.
  EXPECT_EQ(read_file(home_ / ".zolvix" / "customDataLoader"), "a file, not a folder");
}

}  // namespace test_script_editor
