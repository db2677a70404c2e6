// The window's dialogs: every message box, file chooser and prompt it shows is parented to the
// dialog parent (the host window here), which is where the user sees the tab, and not to the
// window object, which is never shown itself.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QWidget>
#include <optional>
#include <vector>

#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "window_fixture.h"

using voxmark::DialogService;
using voxmark::WorkbenchWindowClass;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_dialogs {

namespace {

/// Answers every dialog hook of `w` (cancelling file choosers, giving `text` to prompts) and
/// records each dialog's title and the parent it was given.
struct ParentRecorder {
  // Each of the four hooks appends to titles and to parents together, so entry i of both lists
  // describes the same dialog.
  QStringList titles;
  std::vector<QWidget*> parents;
  // The answer given to a text prompt. An act sets it before it opens the prompt.
  QString text;
  // The path the save chooser answers with. The overwrite case gives it without an extension, so
  // that the window has to complete the name itself.
  QString saveTo;

  // The hooks capture this recorder by pointer, so it must stay where it is for as long as the
  // window can open a dialog through them.
  void install(WorkbenchWindowClass& w) {
    w.dialogs().runDialog = [this](QDialog& d) {
      titles << d.windowTitle();
      parents.push_back(d.parentWidget());
      // Rejected is the result of a box closed without a choice, so an overwrite question answered
      // this way does not confirm anything.
      return int(QDialog::Rejected);
    };
    w.dialogs().getOpenFileName = [this](QWidget* p, const QString& caption, const QString&, const QString&) {
      titles << caption;
      parents.push_back(p);
      // An empty path is what a Qt file chooser returns when the user cancels it.
      return QString();
    };
    w.dialogs().getTextInput = [this](QWidget* p, const QString& title, const QString&, const QString&) {
      titles << title;
      parents.push_back(p);
      return std::optional<QString>(text);
    };
    // The chooser has two results: the path, and the filter written through the pointer. The
    // filter names the TIFF extensions, which tells the window how to complete a name typed
    // without one.
    w.dialogs().getSaveFileName = [this](QWidget* p, const QString& caption, const QString&, const QString&, QString* filter) {
      titles << caption;
      parents.push_back(p);
      *filter = "TIFF Files (*.tiff *.tif)";
      return saveTo;
    };
  }
};

}  // namespace

// Runs one window action per case under a real host widget, then compares the dialog titles in
// order and the parent each dialog was given.
TEST(WindowDialogs, EveryDialogIsParentedToTheDialogParent) {
  struct Case {
    const char* name;
    // Whether a 2 x 4 x 3 volume is loaded before the act. Some refusals need a volume to compare
    // with, others need its absence.
    bool loaded;
    std::function<void(WorkbenchWindowClass&, ParentRecorder&, QTemporaryDir&)> act;
    QStringList titles;
  };
  // The generic lambdas take the window, the recorder and the folder in that order, and leave
  // unnamed what they do not use.
  const std::vector<Case> cases = {
      {"Load Data, cancelled", false, [](auto& w, auto&, auto&) { w.onLoadVolume(); }, {"Select Volume Data File"}},
      {"Load OCTA, cancelled", true, [](auto& w, auto&, auto&) { w.onLoadOCTA(); }, {"Select OCTA Data File"}},
      {"Add Label Map without a volume", false,
       [](auto& w, auto& r, auto&) {
         // The prompt is answered before the missing volume is reported, hence two titles: the
         // prompt, then the warning.
         r.text = "Vessels";
         w.onAddLabelMap();
       },
       {"Add Label Map", "Warning"}},
      {"Add Label Map under a name taken", true,
       [](auto& w, auto& r, auto&) {
         // "Default" is the map that loading a volume creates, so the name is already taken when
         // the prompt returns it.
         r.text = "Default";
         w.onAddLabelMap();
       },
       {"Add Label Map", "Warning"}},
      {"Save As over a completed name that exists", true,
       [](auto& w, auto& r, auto& dir) {
         // The file on disk is kept.tiff while the chooser returns "kept". The overwrite question
         // therefore appears only if the window adds the extension before it looks for an existing
         // file.
         ASSERT_TRUE(writeFile(dir.filePath("kept.tiff"), "old"));
         r.saveTo = dir.filePath("kept");
         w.onSaveAs();
       },
       {"Save Label Map As", "Confirm Overwrite"}},
      {"label map file of another shape", true,
       [](auto& w, auto&, auto& dir) {
         // The file has depth 5 where the loaded volume has depth 4; frames and width agree, so
         // one differing axis is enough for the warning.
         w._load_label_map_file(writeVolumeFile(dir, "other.tif", nd::Array::zeros(nd::DType::u8, {2, 5, 3})));
       },
       {"Warning"}},
      {"workspace label map of another shape", true,
       [](auto& w, auto&, auto&) { w._load_label_from_array("lab", nd::Array::zeros(nd::DType::u8, {3, 4, 3})); },
       {"Shape Mismatch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget host;
    QTemporaryDir dir;
    Shell shell;
    // The host is handed over as a QObject pointer inside a QVariant, since the fixture takes the
    // window's properties by name.
    auto w = built(shell, {{"parentWindow", QVariant::fromValue<QObject*>(&host)}});
    ASSERT_EQ(w->_get_dialog_parent(), &host);
    if (c.loaded) {
      ASSERT_TRUE(loadVolumeFile(*w, writeVolumeFile(dir, "scan.tif", nd::Array::full<std::uint8_t>({2, 4, 3}, 7))));
    }
    ParentRecorder r;
    // Installed after the volume is loaded, so the lists hold only what the act itself opens.
    r.install(*w);
    c.act(*w, r, dir);
    // The titles prove that the expected dialogs ran. Without this check the loop over the parents
    // would also pass for an act that opened nothing.
    EXPECT_EQ(r.titles, c.titles);
    for (QWidget* p : r.parents) EXPECT_EQ(p, &host);
  }
}

// Shows that the service asks its callback again for each dialog, and that the results come from
// the hooks, for a message box, a multi-file chooser and a text prompt.
TEST(DialogService, AsksForTheParentAtEachDialogAndAnswersThroughItsHooks) {
  QWidget first, second;
  QWidget* current = &first;
  // The callback reads the variable by reference, so changing `current` later changes the parent
  // of the dialogs that follow.
  DialogService dialogs([&] { return current; });
  std::vector<QWidget*> parents;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString shown;
  dialogs.runDialog = [&](QDialog& d) {
    parents.push_back(d.parentWidget());
    // The cast is unchecked and relies on message() handing a QMessageBox to the hook.
    auto& box = static_cast<QMessageBox&>(d);
    icon = box.icon();
    shown = box.windowTitle() + "|" + box.text();
    EXPECT_EQ(box.standardButtons(), QMessageBox::Ok);
    return int(QMessageBox::Ok);
  };
  EXPECT_EQ(dialogs.message(QMessageBox::Critical, "Save Error", "disk full"), int(QMessageBox::Ok));
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(shown, "Save Error|disk full");
  // a parent that appears later (the host window) is the one the next dialog gets
  current = &second;
  // The hook returns its own arguments, so the comparison below also proves that caption, start
  // folder and filter arrive in that order.
  dialogs.getOpenFileNames = [&](QWidget* p, const QString& caption, const QString& start, const QString& filter) {
    parents.push_back(p);
    return QStringList{caption, start, filter};
  };
  EXPECT_EQ(dialogs.openFiles("c", "s", "f"), (QStringList{"c", "s", "f"}));
  // The added "!" separates an answer that passed through the hook from the initial text merely
  // handed back; nullopt stands for a cancelled prompt.
  dialogs.getTextInput = [&](QWidget* p, const QString&, const QString&, const QString& initial) {
    parents.push_back(p);
    return initial.isEmpty() ? std::nullopt : std::optional<QString>(initial + "!");
  };
  EXPECT_EQ(dialogs.text("t", "l", "name"), std::optional<QString>("name!"));
  EXPECT_EQ(dialogs.text("t", "l", ""), std::nullopt);  // cancelled
  // One entry per dialog: the message box had the first parent, then the file chooser and both
  // prompts had the second, the cancelled one included.
  EXPECT_EQ(parents, (std::vector<QWidget*>{&first, &second, &second, &second}));
}

// Covers how ask() settles its answer: a clicked button comes first, then a result code that
// equals one button of the box, and otherwise NoButton.
TEST(DialogService, AskReturnsTheStandardButtonPressed) {
  // What the hook does with the box: click one of its buttons (or none) and return a result code.
  struct Case {
    const char* name;
    QMessageBox::StandardButton click;
    int code;
    QMessageBox::StandardButton expected;
  };
  // The code matters only without a click. Discard is one of the box's buttons and is returned;
  // Yes is not in the box; Save | Discard equals no single button; Rejected (0) and Accepted (1)
  // are dialog codes and not button values.
  const std::vector<Case> cases = {
      {"Discard clicked", QMessageBox::Discard, 0, QMessageBox::Discard},
      {"Cancel clicked", QMessageBox::Cancel, 0, QMessageBox::Cancel},
      {"the clicked button wins over the code", QMessageBox::Save, int(QMessageBox::Discard), QMessageBox::Save},
      {"a code naming one of the buttons", QMessageBox::NoButton, int(QMessageBox::Discard), QMessageBox::Discard},
      {"a code naming a button the box lacks", QMessageBox::NoButton, int(QMessageBox::Yes), QMessageBox::NoButton},
      {"a code naming two buttons", QMessageBox::NoButton, int(QMessageBox::Save | QMessageBox::Discard),
       QMessageBox::NoButton},
      {"closed without an answer", QMessageBox::NoButton, int(QDialog::Rejected), QMessageBox::NoButton},
      {"Accepted is no button", QMessageBox::NoButton, int(QDialog::Accepted), QMessageBox::NoButton},
  };
  QWidget parent;
  DialogService dialogs([&] { return &parent; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the runs of the hook. The expectations inside it would pass unnoticed if the dialog
    // were never run.
    int runs = 0;
    dialogs.runDialog = [&](QDialog& d) {
      ++runs;
      auto* box = qobject_cast<QMessageBox*>(&d);
      EXPECT_NE(box, nullptr);
      // The ASSERT macros need a function returning void, so the hook reports with EXPECT and then
      // leaves by hand before it would use a null box.
      if (!box) return 0;
      EXPECT_EQ(box->parentWidget(), &parent);
      EXPECT_EQ(box->icon(), QMessageBox::Warning);
      EXPECT_EQ(box->windowTitle(), "Unsaved");
      EXPECT_EQ(box->text(), "Save them?");
      EXPECT_EQ(box->standardButtons(), QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
      EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Save));
      EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::Cancel));
      // For NoButton the box has no matching button and button() returns null, so nothing is
      // clicked and the result code alone decides.
      if (QAbstractButton* b = box->button(c.click)) b->click();
      return c.code;
    };
    EXPECT_EQ(dialogs.ask(QMessageBox::Warning, "Unsaved", "Save them?",
                          QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save,
                          QMessageBox::Cancel),
              c.expected);
    EXPECT_EQ(runs, 1);
  }
}

// Leaves out the last argument of ask(), so the hook must find a default button but no escape
// button set on the box.
TEST(DialogService, AskWithoutAnEscapeButtonLeavesEscapeToTheBox) {
  QWidget parent;
  DialogService dialogs([&] { return &parent; });
  dialogs.runDialog = [&](QDialog& d) {
    auto& box = static_cast<QMessageBox&>(d);
    EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::No));
    EXPECT_EQ(box.escapeButton(), nullptr);
    // Clicks the button that is not the default, so the Yes returned below cannot come from the
    // default button.
    box.button(QMessageBox::Yes)->click();
    return 0;
  };
  EXPECT_EQ(dialogs.ask(QMessageBox::Question, "Confirm", "Replace?", QMessageBox::Yes | QMessageBox::No,
                        QMessageBox::No),
            QMessageBox::Yes);
}

// The answer of choose() is the position of the clicked choice in the list passed in, or nullopt
// when Cancel or nothing was clicked.
TEST(DialogService, ChooseReturnsTheIndexOfTheChoiceClicked) {
  struct Case {
    const char* name;
    QString click;  // the text of the choice the hook clicks; "Cancel": the Cancel button; empty: none
    // Counted from 0 in the order passed to choose(): Replace is 0, Overlay is 1.
    std::optional<int> expected;
  };
  const std::vector<Case> cases = {
      {"first choice", "Replace", 0},
      {"second choice", "Overlay", 1},
      {"Cancel", "Cancel", std::nullopt},
      {"closed without an answer", "", std::nullopt},
  };
  QWidget parent;
  DialogService dialogs([&] { return &parent; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList choices;
    dialogs.runDialog = [&](QDialog& d) {
      auto* box = qobject_cast<QMessageBox*>(&d);
      EXPECT_NE(box, nullptr);
      if (!box) return 0;
      EXPECT_EQ(box->parentWidget(), &parent);
      EXPECT_EQ(box->icon(), QMessageBox::Question);
      EXPECT_EQ(box->windowTitle(), "Volume Already Loaded");
      EXPECT_EQ(box->text(), "Replace or overlay?");
      QAbstractButton* cancel = box->button(QMessageBox::Cancel);
      EXPECT_NE(cancel, nullptr);
      // Records text and role of the choices as one string such as "Replace:0", where the number
      // is the value of the role. Cancel is left out because choose() adds it without being asked.
      for (QAbstractButton* b : box->buttons())
        if (b != cancel) choices << b->text() + ":" + QString::number(box->buttonRole(b));
      // Cancel is clicked through its standard button and not through its text, which may be
      // translated or differ between platforms.
      if (c.click == "Cancel" && cancel) cancel->click();
      for (QAbstractButton* b : box->buttons())
        if (b != cancel && b->text() == c.click) b->click();
      // a result code that equals a choice's index names no choice
      return 1;
    };
    EXPECT_EQ(dialogs.choose(QMessageBox::Question, "Volume Already Loaded", "Replace or overlay?",
                             {{"Replace", QMessageBox::AcceptRole}, {"Overlay", QMessageBox::ActionRole}}),
              c.expected);
    // Sorted so that the comparison does not depend on the order in which the box lists its
    // buttons.
    choices.sort();
    EXPECT_EQ(choices, (QStringList{"Overlay:" + QString::number(QMessageBox::ActionRole),
                                    "Replace:" + QString::number(QMessageBox::AcceptRole)}));
  }
}

}  // namespace test_window_dialogs
