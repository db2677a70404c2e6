// Unsaved label edits: which edits mark the label maps unsaved, what clears the mark, and the
// question asked before the tab closes, or a new volume replaces the loaded one, while the mark
// is set.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

#include "wait_for.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using zolvix::FileIO;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_unsaved {

namespace {

// Kept small and all different, so a swapped axis shows up as a wrong shape. Voxels are addressed
// by flat index, frame * D * W + row * W + column, which runs from 0 to 23 here.
constexpr std::int64_t F = 2, D = 4, W = 3;

/// A window that loaded scan.tif (2 x 4 x 3) with the maps "first" and "second" of scan_lmp.kvd
/// through "Load Data...".
struct Loaded {
  // Declared before the window, so they are destroyed after it: the folder with scan.tif and the
  // shell still exist while the window is torn down.
  QTemporaryDir dir;
  Shell shell;
  std::unique_ptr<WorkbenchWindowClass> w;
  DialogRecorder answers;  // "Replace" where a box has it, else the standard button set by the test
  QString scan;

  Loaded() {
    scan = writeVolumeFile(dir, "scan.tif", countingVolume<std::uint8_t>(F, D, W, F * D * W));
    // The second map gets its own copy because array handles can share one buffer; a stroke on
    // "first" would otherwise show up in "second" too.
    const nd::Array empty = nd::Array::zeros(nd::DType::u8, {F, D, W});
    // The label file has to be on disk before load() runs, since it is the load of scan.tif that
    // picks up scan_lmp.kvd beside it. Its maps are all zero, so a nonzero voxel found later comes
    // from an edit.
    FileIO::write_kvd_file(dir.filePath("scan_lmp.kvd"),
                           nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"first", empty}, {"second", empty.copy()}}}}}});
    w = built(shell);
    answers.answer = "Replace";
    w->dialogs().runDialog = answers.runner();
    // Captures this and reads the path when the dialog is asked for, so the struct has to stay
    // where it was constructed.
    w->dialogs().getOpenFileName = [this](QWidget*, const QString&, const QString&, const QString&) { return scan; };
    load();
  }
  void load() {
    // On a window that already holds a volume this runs through the replace question and, with
    // edits pending, through the question about them. The test therefore sets answers.button
    // before calling load() again.
    w->onLoadVolume();
    answers.clear();  // "Volume Already Loaded" from the second load on
    EXPECT_EQ(w->session().images().volume.dim(0), F);
  }
  /// A B-scan stroke on frame 1 of the current map.
  void stroke(std::uint8_t value = 4) { strokeVoxel(*w, (1 * D + 1) * W + 1, value); }
  /// An en-face edit of pixel (frame 0, column 2), as the en-face panel reports it.
  void enfaceEdit(int label) { editEnface(*w, 0, 2, 5, label); }
};

/// Drags the text "ws." + `name` onto the window's dock area and drops it there, as a drag from
/// the host's Variables dock arrives; the import runs on a later turn of the event loop.
void dropWorkspaceVariable(WorkbenchWindowClass& w, const QString& name) {
  // The mime data lives on this stack frame and the events do not own it. The import that runs
  // later can therefore rely on nothing but what the drop handler took out of it during sendEvent.
  QMimeData mime;
  mime.setText("ws." + name);
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w.dock_area, &enter);
  // Mirrors Qt's own rule that a widget has to accept the drag before it gets the drop. A failed
  // ASSERT leaves just this helper, not the calling test, so callers still wait for a visible
  // effect of the import.
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w.dock_area, &drop);
  ASSERT_TRUE(drop.isAccepted());
}

}  // namespace

// Each case runs its edit on a fresh window and then waits for the unsaved mark. A new kind of
// label edit belongs in this table, because closing and replacing ask their question on the
// strength of that mark.
TEST(WindowUnsaved, EveryKindOfLabelEditMarksTheMapsUnsaved) {
  struct Case {
    const char* name;
    // An ASSERT inside one of these lambdas returns from the lambda alone; the check of the mark
    // after it still runs.
    std::function<void(Loaded&)> edit;
  };
  const Case cases[] = {
      {"B-scan stroke", [](Loaded& s) { s.stroke(); }},
      {"en-face edit written back", [](Loaded& s) { s.enfaceEdit(5); }},
      {"en-face undo of a write-back",
       [](Loaded& s) {
         // The edit is flushed first so that there is something to take back, and the mark is then
         // cleared by hand. Whatever sets it again must be the undo itself, which the en-face
         // panel reports as label -1.
         s.enfaceEdit(5);
         s.w->session().writeBack().flush();
         s.w->session().setDirty(false);  // saved since
         s.enfaceEdit(-1);
       }},
      {"map added",
       [](Loaded& s) {
         // Stands in for the name prompt; a present value means the user confirmed, here with a
         // name the maps do not have yet.
         s.w->dialogs().getTextInput = [](QWidget*, const QString&, const QString&, const QString&) {
           return std::optional<QString>("extra");
         };
         s.w->onAddLabelMap();
         ASSERT_TRUE(s.w->session().labelMaps().maps->contains("extra"));
       }},
      {"map deleted",
       [](Loaded& s) {
         voxmark::MapListTree* tree = s.w->label_panel_form->treeWidget_maps;
         // The tree has its own hook for the confirmation, separate from the window's dialogs().
         // Without an answer here the deletion would wait for a user.
         tree->runMessageBox = [](QMessageBox&) { return int(QMessageBox::Yes); };
         // Row 1 is "second", as the maps are listed in the order "first", "second".
         tree->onLabelRemove(1);
         ASSERT_FALSE(s.w->session().labelMaps().maps->contains("second"));
       }},
      {"label edited",
       [](Loaded& s) {
         // Works on a copy of the entries, so the session's list is unchanged until the signal
         // hands over the edited one, the way the tree reports a change.
         voxmark::core::LabelList labels = *s.w->session().labels().entries;
         labels[0].label = "renamed";
         Q_EMIT s.w->label_panel_form->treeWidget_labels->SigDataChanged(0, labels);
       }},
      {"notes typed", [](Loaded& s) { s.w->toolbox_form->plainTextEdit_notes->setPlainText("seen twice"); }},
      {"label-map file merged",
       [](Loaded& s) {
         // The map has a name of its own and the loaded volume's shape, so it joins the two
         // present maps instead of clashing with them.
         const QString more = s.dir.filePath("more_lmp.kvd");
         FileIO::write_kvd_file(
             more, nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"third", nd::Array::zeros(nd::DType::u8, {F, D, W})}}}}}});
         s.w->_load_label_map_file(more);
         ASSERT_TRUE(s.w->session().labelMaps().maps->contains("third"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, so a mark set by the previous edit cannot make this one pass.
    Loaded s;
    EXPECT_FALSE(s.w->session().isDirty()) << "a fresh load has nothing unsaved";
    c.edit(s);
    // Polled because an en-face edit is not marked at once: it waits for its write-back, which
    // comes on a later turn of the event loop.
    EXPECT_TRUE(eventually([&] { return s.w->session().isDirty(); }));
  }
  // An en-face undo with nothing to take back changes nothing, so nothing becomes unsaved.
  Loaded s;
  // No edit came before, so there is nothing to undo. The flush then forces any waiting write-back
  // to happen now, so that the checks below do not merely run too early.
  s.enfaceEdit(-1);
  s.w->session().writeBack().flush();
  EXPECT_FALSE(s.w->session().writeBack().undoWaiting());
  EXPECT_FALSE(s.w->session().isDirty());
}

// The steps share one window and run in order, each after a new stroke. The last column is the
// state of the mark expected after the step: gone after a completed save or load, still set when
// the save was cancelled or failed.
TEST(WindowUnsaved, ALoadOrASaveOfAllMapsClearsTheMarkAndAFailedSaveDoesNot) {
  Loaded s;
  WorkbenchWindowClass& w = *s.w;
  // Read by reference at the moment the dialog is asked for, so a step sets it just before calling
  // onSaveAs. An empty path means the user cancelled.
  QString saveTo;
  w.dialogs().getSaveFileName = [&](QWidget*, const QString&, const QString&, const QString&, QString*) { return saveTo; };
  const struct {
    const char* name;
    std::function<void()> act;
    bool unsaved;
  } steps[] = {
      {"quick save as a label stack", [&] { w.onSaveCurrentMap(false); }, false},
      {"quick save as .kvd", [&] { w.onSaveCurrentMap(true); }, false},
      {"Save As", [&] { saveTo = s.dir.filePath("copy_lmp.kvd"); w.onSaveAs(); }, false},
      {"Save As cancelled", [&] { saveTo.clear(); w.onSaveAs(); }, true},
      {"Save As into a missing folder", [&] { saveTo = s.dir.filePath("missing/x_lmp.kvd"); w.onSaveAs(); }, true},
      {"the volume loaded again, the edits discarded",
       [&] {
         // The reload passes two boxes: "Replace" by its text on the first, then this standard
         // button on the question about the edits.
         s.answers.button = QMessageBox::Discard;
         s.load();
       },
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // From the second step on the voxel already holds 4, so the stroke has to set the mark even
    // when it writes the value that is there.
    s.stroke();
    ASSERT_TRUE(w.session().isDirty());
    step.act();
    EXPECT_EQ(w.session().isDirty(), step.unsaved);
  }
  // Checks the two files that did not exist before. The quick save as .kvd goes to scan_lmp.kvd,
  // which the fixture had already written, so its existence would prove nothing.
  EXPECT_TRUE(QFileInfo::exists(s.dir.filePath("scan_lmp.tiff")));
  EXPECT_TRUE(QFileInfo::exists(s.dir.filePath("copy_lmp.kvd")));
}

// The return value of _maybe_save_before_close() decides: true lets the tab close. Saving closes
// it only if the file was really written, so a cancelled save dialog or a failed write has to
// count as keeping the tab.
TEST(WindowUnsaved, BeforeClosingTheUserSavesDiscardsOrKeepsTheTab) {
  struct Case {
    const char* name;
    bool edited;
    QMessageBox::StandardButton answer;
    const char* saveTo;  // nullptr: the save dialog is cancelled
    bool closes;
  };
  // The first row is answered with Cancel on purpose: if a question were asked although nothing is
  // unsaved, the tab would stay open and the row would fail.
  const Case cases[] = {
      {"nothing unsaved", false, QMessageBox::Cancel, nullptr, true},
      {"Cancel", true, QMessageBox::Cancel, nullptr, false},
      {"box closed without an answer", true, QMessageBox::NoButton, nullptr, false},
      {"Discard", true, QMessageBox::Discard, nullptr, true},
      {"Save", true, QMessageBox::Save, "saved_lmp.kvd", true},
      {"Save, save dialog cancelled", true, QMessageBox::Save, nullptr, false},
      {"Save into a missing folder", true, QMessageBox::Save, "missing/saved_lmp.kvd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded s;
    WorkbenchWindowClass& w = *s.w;
    if (c.edited) s.stroke(9);
    QStringList saveDialogs;
    // Records the caption, so the test can tell a save dialog that was shown and cancelled from
    // one that was not shown at all.
    w.dialogs().getSaveFileName = [&](QWidget*, const QString& caption, const QString&, const QString&, QString*) {
      saveDialogs << caption;
      return c.saveTo ? s.dir.filePath(c.saveTo) : QString();
    };
    s.answers.button = c.answer;
    EXPECT_EQ(w._maybe_save_before_close(), c.closes);
    // The remaining checks look for the box and for the stroke's value 9, neither of which exists
    // without an edit.
    if (!c.edited) {
      EXPECT_TRUE(s.answers.titles.isEmpty());
      continue;
    }
    ASSERT_EQ(s.answers.titles.value(0), "Unsaved Label Changes");
    EXPECT_EQ(s.answers.texts.value(0), "The label maps have changes that were not saved.\n\nSave them before closing?");
    EXPECT_EQ(saveDialogs, c.answer == QMessageBox::Save ? QStringList{"Save Label Map As"} : QStringList{});
    // The mark goes away only with a completed save. Discard closes the tab too, but leaves the
    // mark set: Save with closes true gives false, Discard gives true.
    EXPECT_EQ(w.session().isDirty(), !(c.answer == QMessageBox::Save && c.closes));
    if (c.saveTo && c.closes) {
      const zolvix::LabelMapFile saved = FileIO::read_label_map(s.dir.filePath(c.saveTo));
      ASSERT_TRUE(saved.maps);
      // Frame 1, row 1, column 1 is flat index (1 * 4 + 1) * 3 + 1 = 16, the voxel the stroke set.
      // Reading it back shows that the file holds the edit and not the maps as they were loaded.
      EXPECT_EQ(saved.maps->at("first").as_array().get_i64((1 * D + 1) * W + 1), 9);
    }
    // The failed write is reported in a second box, after the question.
    if (c.saveTo && !c.closes) {
      EXPECT_EQ(s.answers.titles.value(1), "Save Error");
    }
    // the maps are untouched whatever was answered
    EXPECT_EQ(w.session().labelMaps().maps->at("first").as_array().get_i64((1 * D + 1) * W + 1), 9);
  }
}

TEST(WindowUnsaved, AnEnfaceEditWaitingForItsWriteBackIsAskedAbout) {
  Loaded s;
  WorkbenchWindowClass& w = *s.w;
  s.enfaceEdit(5);
  // Both preconditions matter: the edit is queued but not yet marked. A check of the mark alone
  // would find nothing unsaved and let the tab close without a question.
  ASSERT_TRUE(w.session().writeBack().pending());
  ASSERT_FALSE(w.session().isDirty());  // still waiting for the write-back
  s.answers.button = QMessageBox::Cancel;
  EXPECT_FALSE(w._maybe_save_before_close());
  EXPECT_EQ(s.answers.titles, QStringList{"Unsaved Label Changes"});
  // the edit reached the map before the question
  EXPECT_EQ(w.session().labelMaps().maps->at("first").as_array().get_i64(2), 5);
}

// Seven answers over two ways in, the file dialog and the drop, which have to behave alike. The
// question about the edits comes after "Replace" and before anything of the old volume is given
// up, so a refusal leaves all of it in place.
TEST(WindowUnsaved, ReplacingTheVolumeAsksFirstAndOnlyGoesOnOnceTheEditsAreSavedOrDiscarded) {
  enum Road { LoadData, Drop };
  struct Case {
    const char* name;
    bool edited;
    QMessageBox::StandardButton answer;
    const char* saveTo;  // nullptr: the save dialog is cancelled
    bool replaced;
  };
  const Case cases[] = {
      {"nothing unsaved", false, QMessageBox::Cancel, nullptr, true},
      {"Cancel", true, QMessageBox::Cancel, nullptr, false},
      {"box closed without an answer", true, QMessageBox::NoButton, nullptr, false},
      {"Discard", true, QMessageBox::Discard, nullptr, true},
      {"Save", true, QMessageBox::Save, "saved_lmp.kvd", true},
      {"Save, save dialog cancelled", true, QMessageBox::Save, nullptr, false},
      {"Save into a missing folder", true, QMessageBox::Save, "missing/saved_lmp.kvd", false},
  };
  for (Road road : {LoadData, Drop}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(road == LoadData ? "Load Data... " : "drop ") + c.name);
      Loaded s;
      WorkbenchWindowClass& w = *s.w;
      // Three frames against the two of scan.tif, so dim(0) alone tells which volume is loaded.
      const QString other = writeVolumeFile(s.dir, "other.tif", countingVolume<std::uint8_t>(3, D, W, 5));
      if (c.edited) s.stroke(9);
      // A handle on the buffer in use, compared later with shares_buffer: equal contents would not
      // be enough, since a reload of the same file gives those too.
      const nd::Array volume = w.session().images().volume;
      // "Replace" on the first question, the case's answer on the question about the edits
      QStringList titles, texts;
      // The two boxes need different answers, so this runner replaces the recorder of the fixture.
      // It returns Rejected whatever was clicked; the window has to take the answer from the
      // clicked button.
      w.dialogs().runDialog = [&](QDialog& d) {
        titles << d.windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(&d)) {
          texts << box->text();
          // "Replace" is a button with its own text, so it is found by text, whereas the answers
          // about the edits are standard buttons. For NoButton the lookup finds none and the box
          // ends without a click.
          if (d.windowTitle() == "Volume Already Loaded") {
            for (QAbstractButton* b : box->buttons())
              if (b->text() == "Replace") b->click();
          } else if (QAbstractButton* b = box->button(c.answer)) {
            b->click();
          }
        }
        return int(QDialog::Rejected);
      };
      QStringList saveDialogs;
      w.dialogs().getSaveFileName = [&](QWidget*, const QString& caption, const QString&, const QString&, QString*) {
        saveDialogs << caption;
        return c.saveTo ? s.dir.filePath(c.saveTo) : QString();
      };
      w.dialogs().getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) { return other; };
      if (road == LoadData)
        w.onLoadVolume();
      else
        EXPECT_EQ(w.load_dropped_volume_files({other}), c.replaced);

      ASSERT_EQ(titles.value(0), "Volume Already Loaded");
      if (c.edited) {
        ASSERT_EQ(titles.value(1), "Unsaved Label Changes");
        EXPECT_EQ(texts.value(1),
                  "The label maps have changes that were not saved.\n\nSave them before the volume is replaced?");
      } else {
        EXPECT_FALSE(titles.contains("Unsaved Label Changes"));
      }
      EXPECT_EQ(saveDialogs, c.answer == QMessageBox::Save ? QStringList{"Save Label Map As"} : QStringList{});
      // Third box: the replace question is at 0, the question about the edits at 1, the failed
      // write at 2.
      if (c.saveTo && !c.replaced) {
        EXPECT_EQ(titles.value(2), "Save Error");
      }
      if (c.saveTo && c.replaced) {
        const zolvix::LabelMapFile saved = FileIO::read_label_map(s.dir.filePath(c.saveTo));
        ASSERT_TRUE(saved.maps);
        EXPECT_EQ(saved.maps->at("first").as_array().get_i64((1 * D + 1) * W + 1), 9);
      }
      // No label file lies beside other.tif, so its load starts with one map, "Default"; finding
      // "first" or "second" here would mean that old maps were carried over.
      if (c.replaced) {
        EXPECT_EQ(w.session().images().volume.dim(0), 3);
        EXPECT_EQ(*w.session().volumeSet().volumes, QStringList{other});
        EXPECT_EQ(mapNames(w), QStringList{"Default"});
        EXPECT_FALSE(w.session().isDirty());
        continue;
      }
      // kept exactly as it was: the volume, the maps with the edit, the unsaved mark, the panels
      EXPECT_TRUE(w.session().images().volume.shares_buffer(volume));
      EXPECT_EQ(*w.session().volumeSet().volumes, QStringList{s.scan});
      EXPECT_EQ(mapNames(w), (QStringList{"first", "second"}));
      EXPECT_EQ(w.session().labelMaps().maps->at("first").as_array().get_i64((1 * D + 1) * W + 1), 9);
      EXPECT_TRUE(w.session().isDirty());
      EXPECT_EQ(w.label_panel_form->comboBox_current_fn->currentText(), "scan.tif");
      // The plot has to go on showing the edited map as well; the session alone keeping it would
      // leave the display out of step.
      EXPECT_EQ(w.widget_labeler_a->voxmark_plot->labelVolumeData().get_i64((1 * D + 1) * W + 1), 9);
      EXPECT_EQ(w.boundary_form->spinBox_total->value(), F);
    }
  }
}

TEST(WindowUnsaved, AnOverlayAndAStepThroughTheSetAskNothing) {
  Loaded s;
  WorkbenchWindowClass& w = *s.w;
  // Same 2 x 4 x 3 shape as scan.tif, since it serves both as the overlay and as the next entry of
  // the set.
  const QString other = writeVolumeFile(s.dir, "other.tif", countingVolume<std::uint8_t>(F, D, W, 5));
  // the set of scan.tif and other.tif, loaded at scan.tif without edits: no question
  ASSERT_TRUE(w.load_dropped_volume_files({s.scan, other}));
  EXPECT_EQ(s.answers.titles, QStringList{"Volume Already Loaded"});

  // an overlay leaves the label maps alone
  s.stroke(9);
  // Cleared after the stroke and before the drop, so the recorded titles belong to the overlay
  // alone.
  s.answers.clear();
  s.answers.answer = "Overlay";
  // False because no volume was replaced, although the overlay itself was taken, as the valid octa
  // array shows.
  EXPECT_FALSE(w.load_dropped_volume_files({other}));
  EXPECT_EQ(s.answers.titles, QStringList{"Volume Already Loaded"});
  EXPECT_TRUE(w.session().images().octa.valid());
  EXPECT_TRUE(w.session().isDirty());

  // "Next" saves the edits itself when auto-save is on and asks nothing
  s.answers.clear();
  // Leaving scan.tif would lose the stroke; the auto-save writes it to scan_lmp.tiff before the
  // step, which is why no question is needed.
  w.label_panel_form->checkBox_autosave->setChecked(true);
  w.onNextImage();
  EXPECT_TRUE(s.answers.titles.isEmpty()) << s.answers.titles.join(", ").toStdString();
  EXPECT_EQ(w.session().volumeSet().current, 1);
  EXPECT_TRUE(QFileInfo::exists(s.dir.filePath("scan_lmp.tiff")));
}

// Workspace variables take another way in than files, yet must pass the same questions. The last
// part covers the opposite case, a variable that joins the maps and so puts no edit at risk.
TEST(WindowUnsaved, AWorkspaceVariableReplacingTheVolumeAsksFirstAndALabelMapVariableDoesNot) {
  enum Road { VolumeDrop, AmbiguousAsVolume };
  struct Case {
    const char* name;
    bool edited;
    QMessageBox::StandardButton answer;
    const char* saveTo;  // nullptr: the save dialog is cancelled
    bool replaced;
  };
  const Case cases[] = {
      {"nothing unsaved", false, QMessageBox::Cancel, nullptr, true},
      {"Cancel", true, QMessageBox::Cancel, nullptr, false},
      {"box closed without an answer", true, QMessageBox::NoButton, nullptr, false},
      {"Discard", true, QMessageBox::Discard, nullptr, true},
      {"Save", true, QMessageBox::Save, "saved_lmp.kvd", true},
      {"Save, save dialog cancelled", true, QMessageBox::Save, nullptr, false},
  };
  for (Road road : {VolumeDrop, AmbiguousAsVolume}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(road == VolumeDrop ? "dropped volume variable " : "ambiguous variable as volume ") +
                   c.name);
      Loaded s;
      WorkbenchWindowClass& w = *s.w;
      zolvix::AppContext ctx;
      zolvix::WorkspaceManager manager;
      ctx.register_component("workspace_manager", &manager);
      // The window reaches the variables through this context, so it is set before the first drop
      // or import.
      w.app_context = &ctx;
      // a floating-point array is a volume; a 16-bit one with few values is asked about
      nd::Array floats = nd::Array::zeros(nd::DType::f32, {3, D, W});
      // 36 voxels with the values 0 to 35.
      for (std::int64_t i = 0; i < floats.size(); ++i) floats.data<float>()[i] = float(i);
      manager.get_workspace_data().set("other", floats);
      manager.get_workspace_data().set("amb", countingVolume<std::uint16_t>(3, D, W, 5));
      if (c.edited) s.stroke(9);
      const nd::Array volume = w.session().images().volume;
      // "Replace" and "Volume data" on the questions before, the case's answer on the one about
      // the edits
      QStringList titles, texts;
      // Here the edits question is the one told apart, since the boxes before it differ between
      // the two ways in; both are answered by button text.
      w.dialogs().runDialog = [&](QDialog& d) {
        titles << d.windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(&d)) {
          texts << box->text();
          if (d.windowTitle() == "Unsaved Label Changes") {
            if (QAbstractButton* b = box->button(c.answer)) b->click();
          } else {
            for (QAbstractButton* b : box->buttons())
              if (b->text() == "Replace" || b->text() == "Volume data") b->click();
          }
        }
        return int(QDialog::Rejected);
      };
      QStringList saveDialogs;
      w.dialogs().getSaveFileName = [&](QWidget*, const QString& caption, const QString&, const QString&, QString*) {
        saveDialogs << caption;
        return c.saveTo ? s.dir.filePath(c.saveTo) : QString();
      };
      if (road == VolumeDrop) {
        dropWorkspaceVariable(w, "other");
        // The drop returns before the import has run. The boxes are answered inside the import
        // itself, so once the first title is seen the later ones are recorded as well.
        ASSERT_TRUE(eventually([&] { return titles.contains("Volume Already Loaded"); }));
      } else {
        w._load_workspace_variable("amb");
      }
      // An override cursor set during the import has to be taken back on each path, including the
      // refused ones, or the whole application would keep it.
      EXPECT_EQ(QApplication::overrideCursor(), nullptr);

      const QStringList before = road == VolumeDrop ? QStringList{"Volume Already Loaded"}
                                                    : QStringList{"Select Data Type", "Volume Already Loaded"};
      if (c.edited) {
        EXPECT_EQ(titles, before + QStringList{"Unsaved Label Changes"});
        // The edits question comes right after the earlier boxes, at index 1 for the drop and 2
        // for the ambiguous variable. The index fits texts too because those boxes are message
        // boxes.
        EXPECT_EQ(texts.value(before.size()),
                  "The label maps have changes that were not saved.\n\nSave them before the volume is replaced?");
      } else {
        EXPECT_EQ(titles, before);
      }
      EXPECT_EQ(saveDialogs, c.answer == QMessageBox::Save ? QStringList{"Save Label Map As"} : QStringList{});
      // No row of this table saves into a missing folder, so a given name means a completed save.
      if (c.saveTo) {
        const zolvix::LabelMapFile saved = FileIO::read_label_map(s.dir.filePath(c.saveTo));
        ASSERT_TRUE(saved.maps);
        EXPECT_EQ(saved.maps->at("first").as_array().get_i64((1 * D + 1) * W + 1), 9);
      }
      if (c.replaced) {
        const QString name = road == VolumeDrop ? "other" : "amb";
        EXPECT_EQ(w.session().images().volume.dim(0), 3);
        // A variable has no path; its entry in the volume list is its name in this form.
        EXPECT_EQ(*w.session().volumeSet().volumes, QStringList{"<workspace:" + name + ">"});
        EXPECT_EQ(mapNames(w), QStringList{"Default"});
        EXPECT_FALSE(w.session().isDirty());
        continue;
      }
      // kept exactly as it was: the volume, the maps with the edit, the unsaved mark, the panels
      EXPECT_TRUE(w.session().images().volume.shares_buffer(volume));
      EXPECT_EQ(*w.session().volumeSet().volumes, QStringList{s.scan});
      EXPECT_EQ(mapNames(w), (QStringList{"first", "second"}));
      EXPECT_EQ(w.session().labelMaps().maps->at("first").as_array().get_i64((1 * D + 1) * W + 1), 9);
      EXPECT_TRUE(w.session().isDirty());
      EXPECT_EQ(w.label_panel_form->comboBox_current_fn->currentText(), "scan.tif");
      EXPECT_EQ(w.widget_labeler_a->voxmark_plot->labelVolumeData().get_i64((1 * D + 1) * W + 1), 9);
      EXPECT_EQ(w.boundary_form->spinBox_total->value(), F);
    }
  }

  // a label-map variable joins the loaded volume's maps: nothing is replaced, nothing asked
  Loaded s;
  WorkbenchWindowClass& w = *s.w;
  zolvix::AppContext ctx;
  zolvix::WorkspaceManager manager;
  ctx.register_component("workspace_manager", &manager);
  w.app_context = &ctx;
  // An 8-bit array of the loaded volume's shape with a single nonzero label, which the import
  // takes as a label map without asking.
  nd::Array seg = nd::Array::zeros(nd::DType::u8, {F, D, W});
  seg.data<std::uint8_t>()[3] = 2;
  manager.get_workspace_data().set("seg", seg);
  // Makes the maps unsaved first, so the silence that follows is due to nothing being replaced and
  // not to nothing being at stake.
  s.stroke(9);
  dropWorkspaceVariable(w, "seg");
  ASSERT_TRUE(eventually([&] { return w.session().labelMaps().maps->contains("seg"); }));
  EXPECT_TRUE(s.answers.titles.isEmpty()) << s.answers.titles.join(", ").toStdString();
  EXPECT_EQ(mapNames(w), (QStringList{"first", "second", "seg"}));
  EXPECT_EQ(*w.session().volumeSet().volumes, QStringList{s.scan});
  EXPECT_EQ(w.session().labelMaps().maps->at("first").as_array().get_i64((1 * D + 1) * W + 1), 9);
  EXPECT_TRUE(w.session().isDirty());
}

}  // namespace test_window_unsaved
