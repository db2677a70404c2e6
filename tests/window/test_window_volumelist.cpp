// Stepping through a set of volume files with the side panel's navigator (number box, combo box,
// "Previous" and "Next", auto-save of the volume left), the save folder, and loading boundary-curve
// files for the loaded volume from the side panel.
#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_binding_dialog.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "wait_for.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using zolvix::FileIO;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_volumelist {

namespace {

/// A set of three volume files a.tif, b.tif, c.tif with 2, 3 and 4 frames (so each load is
/// recognisable by its shape), loaded at its first entry.
struct ThreeVolumes {
  // Declared before the window so that the files and the shell outlive it.
  QTemporaryDir dir;
  QStringList paths;
  Shell shell;
  std::unique_ptr<WorkbenchWindowClass> w;
  ThreeVolumes() {
    // Counts up from 2, so entry idx has idx + 2 frames: a.tif 2, b.tif 3, c.tif 4. expectAt
    // relies on this.
    std::int64_t frames = 2;
    for (const char* name : {"a.tif", "b.tif", "c.tif"})
      paths << writeVolumeFile(dir, name, countingVolume<std::uint8_t>(frames++, 5, 4, 200));
    w = built(shell);
    setFileSet(*w, paths);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(w->loadVolumeData(0));
  }
  Ui_FormLabelPanel& panel() const { return *w->label_panel_form; }
  /// Whether the window shows entry `idx`: loaded volume, number box, combo row and tool tip.
  void expectAt(int idx, const char* what) const {
    EXPECT_EQ(w->session().volumeSet().current, idx) << what;
    // Guards the shape reads below. It leaves only this helper, so the calling test goes on to its
    // next step.
    ASSERT_TRUE(w->session().images().volume.valid()) << what;
    EXPECT_EQ(w->session().images().volume.dim(0), idx + 2) << what;
    EXPECT_EQ(w->widget_labeler_a->voxmark_plot->volumeData.dim(0), idx + 2) << what;
    // The number box counts from 1 and the other positions from 0: entry 1 means 3 frames, number
    // box 2 and combo row 1.
    EXPECT_EQ(panel().spinBox_current_idx->value(), idx + 1) << what;
    EXPECT_EQ(w->session().navigation().listPosition, idx) << what;
    EXPECT_EQ(panel().comboBox_current_fn->currentIndex(), idx) << what;
    EXPECT_EQ(panel().comboBox_current_fn->currentText(), QFileInfo(paths[idx]).fileName()) << what;
    EXPECT_EQ(panel().comboBox_current_fn->toolTip(), paths[idx]) << what;
  }
};

}  // namespace

// One walk to both ends and back, where each row starts from the entry the row before it reached.
// At an end a step must neither wrap round nor load the same file again.
TEST(WindowVolumeList, NextAndPreviousLoadEachVolumeAndStayAtTheEnds) {
  ThreeVolumes set;
  WorkbenchWindowClass& w = *set.w;
  ASSERT_EQ(set.panel().spinBox_current_idx->maximum(), 3);
  set.expectAt(0, "first load");
  enum Step { Next, Prev };
  const struct {
    Step step;
    int idx;
    bool reloads;
    const char* what;
  } steps[] = {{Prev, 0, false, "previous at the first entry"},
               {Next, 1, true, "next to b"},
               {Next, 2, true, "next to c"},
               {Next, 2, false, "next at the last entry"},
               {Prev, 1, true, "previous to b"},
               {Prev, 0, true, "previous to a"},
               {Prev, 0, false, "previous at the first entry again"}};
  for (const auto& s : steps) {
    const nd::Array before = w.session().images().volume;
    // Stopped by hand, so a running timer after the step was started by that step and is not left
    // over from the one before.
    w._measurement_timer->stop();
    if (s.step == Next)
      w.onNextImage();
    else
      w.onPrevImage();
    set.expectAt(s.idx, s.what);
    // A different buffer is the sign of a load; at the ends the same buffer has to remain.
    EXPECT_EQ(!w.session().images().volume.shares_buffer(before), s.reloads) << s.what;
    // a step refreshes the measurements of the volume it arrives at
    EXPECT_EQ(w._measurement_timer->isActive(), s.reloads) << s.what;
  }
}

// Whichever control is used, all of them have to agree afterwards, which expectAt checks. The
// number box takes 1 for the first entry, the combo box 0.
TEST(WindowVolumeList, ButtonsAndComboBoxDriveTheNumberBox) {
  ThreeVolumes set;
  set.panel().pushButton_next->click();
  set.expectAt(1, "Next button");
  set.panel().comboBox_current_fn->setCurrentIndex(2);
  set.expectAt(2, "combo box row 2");
  set.panel().pushButton_prev->click();
  set.expectAt(1, "Previous button");
  set.panel().spinBox_current_idx->setValue(1);
  set.expectAt(0, "number box value 1");
}

// Values outside the list are clamped: 7 becomes the last entry, index 2 with 4 frames, and -4
// becomes index 0. A value that lands on the loaded entry redraws it and leaves its buffer alone.
TEST(WindowVolumeList, NumberBoxValueIsBroughtIntoTheListAndTheLoadedVolumeIsOnlyRedrawn) {
  ThreeVolumes set;
  WorkbenchWindowClass& w = *set.w;
  const struct {
    int value, idx;
    bool reloads;
    const char* what;
  } cases[] = {{7, 2, true, "above the list: the last entry"},
               {3, 2, false, "the loaded entry: redrawn only"},
               {0, 0, true, "below 1: the first entry"},
               {-4, 0, false, "below 1 again: the loaded first entry"}};
  for (const auto& c : cases) {
    const nd::Array before = w.session().images().volume;
    w._measurement_timer->stop();
    // Called directly because the box itself has the maximum 3 and would not pass on a value such
    // as 7.
    w.onSpinbox_changed(c.value);
    EXPECT_EQ(w.session().volumeSet().current, c.idx) << c.what;
    EXPECT_EQ(w.session().images().volume.dim(0), c.idx + 2) << c.what;
    EXPECT_EQ(set.panel().comboBox_current_fn->currentIndex(), c.idx) << c.what;
    EXPECT_EQ(set.panel().comboBox_current_fn->toolTip(), set.paths[c.idx]) << c.what;
    EXPECT_EQ(!w.session().images().volume.shares_buffer(before), c.reloads) << c.what;
    // Runs even when the entry was only redrawn, unlike "Next" and "Previous" at the ends, which
    // leave the timer stopped.
    EXPECT_TRUE(w._measurement_timer->isActive()) << c.what;
  }
}

TEST(WindowVolumeList, NothingMovesBeforeTheFirstLoad) {
  Shell shell;
  auto w = built(shell);
  // Keeps the auto-save out of it, so the test is about the steps alone.
  w->label_panel_form->checkBox_autosave->setChecked(false);
  w->onNextImage();
  w->onPrevImage();
  w->onSpinbox_changed(2);
  EXPECT_FALSE(w->session().volumeSet().volumes);
  EXPECT_FALSE(w->session().images().volume.valid());
  // 0 is below the first entry number, 1, and so stands for no position while the list is empty.
  EXPECT_EQ(w->label_panel_form->spinBox_current_idx->value(), 0);
  EXPECT_EQ(w->label_panel_form->comboBox_current_fn->count(), 0);
  EXPECT_FALSE(w->_measurement_timer->isActive());
}

// The side panel and the session hold one navigation state: what the user changes in the side
// panel (a tick, a format, a folder typed into the field) is the session's before anything reads
// it, the steps and the saves read the session, and the side panel shows what the session is set
// to.
TEST(WindowVolumeList, TheSidePanelWritesAndShowsTheSessionsNavigationState) {
  using Format = voxmark::session::MapFileFormat;
  ThreeVolumes set;
  WorkbenchWindowClass& w = *set.w;
  Ui_FormLabelPanel& f = set.panel();
  // A reference, so the reads below see the session's current values without asking for them
  // again.
  const voxmark::session::Session::Navigation& nav = w.session().navigation();
  // The click below toggles the box, so it turns the auto-save on only if it was off before.
  ASSERT_FALSE(nav.autoSave);

  f.checkBox_autosave->click();
  f.radioButton_kvd->click();
  EXPECT_TRUE(nav.autoSave);
  EXPECT_EQ(nav.autoSaveFormat, Format::Kvd);
  f.radioButton_tif->click();
  EXPECT_EQ(nav.autoSaveFormat, Format::Stack);

  // A folder typed into the field is where the quick save writes and where "Save As" starts.
  QTemporaryDir typed;
  const QDir folder(typed.path());
  // Selects the old content so that the typed path replaces it instead of being added to it.
  f.lineEdit_savefolder->selectAll();
  QTest::keyClicks(f.lineEdit_savefolder, typed.path());
  // Checked without Enter and without leaving the field: the session has to follow the typing
  // itself, or a save started right away would go to the old folder.
  EXPECT_EQ(w.session().volumeSet().saveFolder, typed.path());
  w.onSaveCurrentMap(false);
  EXPECT_TRUE(QFileInfo::exists(folder.filePath("a_lmp.tiff")));
  QString start;
  // Notes where the dialog would start and then cancels, so "Save As" writes nothing here.
  w.dialogs().getSaveFileName = [&](QWidget*, const QString&, const QString& s, const QString&, QString*) {
    start = s;
    return QString();
  };
  w.onSaveAs();
  // The suggested name is made of the folder, the volume's base name and the chosen format: a.tif
  // with Stack gives a_lmp.tiff, and further down b.tif with Kvd gives b_lmp.kvd.
  EXPECT_EQ(start, folder.filePath("a_lmp.tiff"));

  // What the session is set to, the side panel shows, and the next step follows.
  w.session().setAutoSave(true, Format::Kvd);
  EXPECT_TRUE(f.checkBox_autosave->isChecked());
  EXPECT_TRUE(f.radioButton_kvd->isChecked());
  EXPECT_FALSE(f.radioButton_tif->isChecked());
  // Saves the maps of a.tif in the format set through the session, then moves on to b.tif.
  w.onNextImage();
  EXPECT_TRUE(QFileInfo::exists(folder.filePath("a_lmp.kvd")));
  set.expectAt(1, "next, auto-saved as set in the session");
  w.onSaveAs();
  EXPECT_EQ(start, folder.filePath("b_lmp.kvd"));
  w.session().setAutoSave(false, Format::Stack);
  EXPECT_FALSE(f.checkBox_autosave->isChecked());
  EXPECT_TRUE(f.radioButton_tif->isChecked());
  // The folder need not exist; it is only shown, and nothing is saved after this.
  w.session().setSaveFolder(QStringLiteral("/data/labels"));
  EXPECT_EQ(f.lineEdit_savefolder->text(), "/data/labels");
  // Moves the box to 3 without the load that a user's change to 3 would cause. If showing a
  // position counted as a change, b.tif would be replaced here.
  w.session().setListPosition(2);
  EXPECT_EQ(f.spinBox_current_idx->value(), 3);
  EXPECT_EQ(f.comboBox_current_fn->currentIndex(), 2);
  EXPECT_EQ(w.session().volumeSet().current, 1);  // the number box was only shown the position
}

TEST(WindowVolumeList, WithoutTheSidePanelPreviousAndNextDoNothingNotEvenTheAutoSave) {
  QTemporaryDir saves;
  Shell shell;
  // Constructed directly and not through built(), which is what leaves label_panel_form null while
  // the session is already usable.
  WorkbenchWindowClass w(shell.kwargs());  // its construction steps have not run yet
  ASSERT_FALSE(w.label_panel_form);
  voxmark::session::Session& s = w.session();
  constexpr std::int64_t F = 2, D = 3, W = 4;
  // Volume, maps, folder and format are all filled in by hand, so an auto-save would have
  // something to write and somewhere to put it. The empty folder at the end is then due to the
  // missing panel.
  s.images().volume = nd::Array::zeros(nd::DType::u8, {F, D, W});
  nd::Dict maps;
  maps.set("Default", nd::Value(nd::Array::zeros(nd::DType::u8, {F, D, W})));
  s.labelMaps().replaceAll(maps, {F, D, W}, QString());
  s.volumeSet().volumes = QStringList{QStringLiteral("/data/a.tif"), QStringLiteral("/data/b.tif"),
                                      QStringLiteral("/data/c.tif")};
  // The middle of three entries, so both "Next" and "Previous" would have somewhere to go.
  s.volumeSet().current = 1;
  s.setListPosition(1);
  s.setSaveFolder(saves.path());
  s.setAutoSave(true, voxmark::session::MapFileFormat::Stack);
  DialogRecorder dialogs;
  w.dialogs().runDialog = dialogs.runner();
  w.onNextImage();
  w.onPrevImage();
  // The steps stop before the save as well as before the load; an attempt to load one of the
  // made-up paths would also have left a box in the recorder.
  EXPECT_TRUE(QDir(saves.path()).isEmpty());
  EXPECT_TRUE(dialogs.titles.isEmpty());
  EXPECT_EQ(s.volumeSet().current, 1);
  EXPECT_EQ(s.navigation().listPosition, 1);
}

// The cases build on each other: a cancelled dialog returns an empty path and must leave the
// folder the previous case set, or none at all if there was none.
TEST(WindowVolumeList, SaveFolderIsChosenOrKept) {
  Shell shell;
  auto w = built(shell);
  QStringList starts;
  QString answer;
  // Checks the arguments on each call and reads the answer by reference, so the loop can change it
  // between calls.
  w->dialogs().getExistingDirectory = [&](QWidget* parent, const QString& caption, const QString& start) {
    EXPECT_EQ(parent, w->_get_dialog_parent());
    EXPECT_EQ(caption, "Select the folder to save the labels");
    starts << start;
    return answer;
  };
  const struct {
    QString answer;
    std::optional<QString> folder;
    const char* what;
  } cases[] = {{QString(), std::nullopt, "cancelled before any folder: nothing set"},
               {"/data/labels", QString("/data/labels"), "chosen"},
               {QString(), QString("/data/labels"), "cancelled: the chosen folder stays"},
               {"/data/other", QString("/data/other"), "chosen again"}};
  for (const auto& c : cases) {
    answer = c.answer;
    w->onSelectSaveFolder();
    EXPECT_EQ(w->session().volumeSet().saveFolder, c.folder) << c.what;
    EXPECT_EQ(w->label_panel_form->lineEdit_savefolder->text(), c.folder.value_or(QString())) << c.what;
  }
  // the dialog starts in the save folder, in none while there is none
  EXPECT_EQ(starts, (QStringList{QString(), QString(), "/data/labels", "/data/labels"}));
}

namespace {

// A layer lying at one depth in all frames and columns, so the slab ends expected later are simply
// that depth.
nd::Array rows(std::int64_t frames, std::int64_t width, std::int64_t value) {
  return nd::Array::full<std::int16_t>({frames, width}, std::int16_t(value));
}

/// A boundary-curve file with the layers ILM at depth `ilm` and RPEBM at depth `rpe`.
QString curveFile(const QTemporaryDir& dir, const char* name, std::int64_t frames, std::int64_t ilm,
                  std::int64_t rpe) {
  // The size is frames x depth x width with depth 8 and width 5 fixed; volumes meant to fit are
  // written with 8 and 5, and only the number of frames varies.
  nd::Dict set{{"volume_size", nd::List{frames, 8, 5}},
               {"curves", nd::Dict{{"ILM", rows(frames, 5, ilm)}, {"RPEBM", rows(frames, 5, rpe)}}}};
  FileIO::write_curve_json_file(dir.filePath(name), nd::Value(set));
  return dir.filePath(name);
}

}  // namespace

// The check for a volume comes before the file dialog, so the user is not made to choose files
// that could not be used. The flag shows that the dialog was not reached.
TEST(WindowVolumeList, LoadBoundariesWithoutAVolumeWarnsAndOpensNoDialog) {
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  bool asked = false;
  w->dialogs().getOpenFileNames = [&](QWidget*, const QString&, const QString&, const QString&) {
    asked = true;
    return QStringList{};
  };
  w->onLoadCurve();
  EXPECT_FALSE(asked);
  EXPECT_EQ(dialogs.titles, QStringList{"Warning"});
  EXPECT_EQ(dialogs.texts, QStringList{"No volume data loaded. Please load a volume data first."});
  EXPECT_FALSE(w->session().boundary().curves);
}

// The chosen files are read in order and a later fitting one replaces an earlier one, while a
// misfit takes nothing away. With first.json and second.json the slab ends at 1 and 5; with
// first.json and misfit.json it stays at 2 and 6.
TEST(WindowVolumeList, LoadBoundariesTakesTheLastFittingFileAndRefusesMisfits) {
  QTemporaryDir dir;
  const QString volume = writeVolumeFile(dir, "scan.tif", countingVolume<std::uint8_t>(3, 8, 5, 200));
  const QString first = curveFile(dir, "first.json", 3, 2, 6);
  const QString second = curveFile(dir, "second.json", 3, 1, 5);
  const QString misfit = curveFile(dir, "misfit.json", 4, 1, 5);  // another number of frames
  const QString noCurves = dir.filePath("nocurves.json");
  ASSERT_TRUE(writeFile(noCurves, "{\"something\": 1}"));
  const struct {
    QStringList chosen;
    std::optional<QString> accepted;  // the file whose curves remain
    // One box at most per row: the missing file in the last row is passed over silently, so only
    // nocurves.json is reported.
    const char* box;                  // the title of the one box shown, or nullptr for none
    std::int64_t upper, lower;        // the slab after the debounce
    const char* what;
  } cases[] = {{{}, std::nullopt, nullptr, 0, 7, "cancelled"},
               {{first, misfit}, first, "Segmentation Size Mismatch", 2, 6, "a fitting file and a misfit"},
               {{first, second}, second, nullptr, 1, 5, "two fitting files: the second remains"},
               // the JSON reader refuses a file without curves and says so; a missing file is skipped
               {{noCurves, dir.filePath("missing.json")}, std::nullopt, "Load Failed", 0, 7, "no usable curves"}};
  for (const auto& c : cases) {
    Shell shell;
    auto w = built(shell);
    DialogRecorder dialogs;
    w->dialogs().runDialog = dialogs.runner();
    ASSERT_TRUE(loadVolumeFile(*w, volume)) << c.what;
    Ui_SurfacePanel& b = *w->boundary_form;
    {
      // The offsets are set without their signals so that they start no rebuild. Being different
      // from 0, they show later whether a load reset them or left them alone.
      const QSignalBlocker b1(b.spinBox_upper_offset), b2(b.spinBox_lower_offset);
      b.spinBox_upper_offset->setValue(2);
      b.spinBox_lower_offset->setValue(-1);
    }
    // Must hold before the call, since a pending rebuild afterwards is taken as the work of
    // onLoadCurve.
    ASSERT_FALSE(w->session().boundary().rebuildPending()) << c.what;  // the load rebuilt the slab
    // The load of the volume may have left a message; an empty bar lets the check below tell
    // whether the curves wrote one.
    w->statusbar->clearMessage();
    w->dialogs().getOpenFileNames = [&](QWidget* parent, const QString& caption, const QString& start, const QString& filter) {
      EXPECT_EQ(parent, w->_get_dialog_parent());
      EXPECT_EQ(caption, "Select Boundary Curve Files");
      EXPECT_TRUE(start.isEmpty());
      EXPECT_EQ(filter, "Curve files (*.json *.mat *.kvd *.dcm *.adat);;All files (*)");
      return c.chosen;
    };
    w->onLoadCurve();

    // Comparing with a QString compares the text; two char pointers would compare addresses. For a
    // row without a box the result is false and the last branch is taken.
    if (c.box == QStringLiteral("Segmentation Size Mismatch")) {
      ASSERT_EQ(dialogs.titles, QStringList{"Segmentation Size Mismatch"}) << c.what;
      EXPECT_TRUE(dialogs.texts[0].startsWith(
          "The segmentation data in 'misfit.json' does not match the loaded volume size.\n\n"))
          << c.what;
      EXPECT_TRUE(dialogs.texts[0].endsWith("\n\nThe segmentation was not loaded.")) << c.what;
    } else if (c.box) {
      ASSERT_EQ(dialogs.titles, QStringList{"Load Failed"}) << c.what;
      EXPECT_TRUE(dialogs.texts[0].startsWith("The segmentation data in 'nocurves.json' could not be read.\n\n"))
          << c.what;
      EXPECT_TRUE(dialogs.texts[0].contains("no \"curves\" or \"curve\" entry")) << c.what;
      EXPECT_TRUE(dialogs.texts[0].endsWith("\n\nThe segmentation was not loaded.")) << c.what;
    } else {
      EXPECT_TRUE(dialogs.titles.isEmpty()) << c.what;
    }
    // There are curves even if none was accepted: the loaded volume has the default layers "Upper"
    // and "Lower", which a refused file must not remove.
    ASSERT_TRUE(w->session().boundary().curves) << c.what;
    const std::vector<std::string> layers = w->session().boundary().curves->at("curves").as_dict().keys();
    if (c.accepted) {
      EXPECT_EQ(layers, (std::vector<std::string>{"ILM", "RPEBM"})) << c.what;
      EXPECT_EQ(b.comboBox_upper_layer->currentText(), "1.ILM") << c.what;
      EXPECT_EQ(b.comboBox_lower_layer->currentText(), "11.RPEBM") << c.what;
      // Accepted curves put both offsets back to 0, so the slab runs exactly from ILM to RPEBM,
      // for instance from 2 to 6 for first.json.
      EXPECT_EQ(b.spinBox_upper_offset->value(), 0) << c.what;
      EXPECT_EQ(b.spinBox_lower_offset->value(), 0) << c.what;
      // Names the file whose curves remain, which in the misfit row is not the last one chosen.
      EXPECT_EQ(w->statusbar->currentMessage(), "Loaded boundary curve: " + *c.accepted) << c.what;
    } else {
      EXPECT_EQ(layers, (std::vector<std::string>{"Upper", "Lower"})) << c.what;
      EXPECT_EQ(b.spinBox_upper_offset->value(), 2) << c.what;
      EXPECT_EQ(b.spinBox_lower_offset->value(), -1) << c.what;
      EXPECT_TRUE(w->statusbar->currentMessage().isEmpty()) << c.what;
    }
    if (c.chosen.isEmpty()) {
      // a cancelled dialog changes nothing, not even the boundaries
      EXPECT_FALSE(w->session().boundary().rebuildPending()) << c.what;
      // The whole depth of 8 rows, 0 to 7.
      EXPECT_EQ(*w->session().boundary().top, c.upper) << c.what;
      EXPECT_EQ(*w->session().boundary().bottom, c.lower) << c.what;
      continue;
    }
    // the boundary change ran once at the end: the slab and the en-face images follow
    EXPECT_TRUE(w->session().boundary().rebuildPending()) << c.what;
    // Kept to show that the debounced rebuild puts a new slab in place, instead of just clearing
    // the pending flag.
    const auto slabBefore = w->session().boundary().slab;
    EXPECT_EVENTUALLY(!w->session().boundary().rebuildPending(), 5000);
    EXPECT_NE(w->session().boundary().slab, slabBefore) << c.what;
    // Without accepted curves the offsets 2 and -1 are still set and now take part in the rebuild,
    // so the ends are compared only for accepted files.
    if (c.accepted) {
      EXPECT_EQ(*w->session().boundary().top, c.upper) << c.what;
      EXPECT_EQ(*w->session().boundary().bottom, c.lower) << c.what;
    }
  }
}

// A broken file costs only itself. The rows put it before and after a good one, because reading
// must neither stop at the first failure nor drop curves already taken.
TEST(WindowVolumeList, LoadBoundariesShowsWhyABrokenCurveFileWasRefusedAndReadsTheRest) {
  QTemporaryDir dir;
  const QString volume = writeVolumeFile(dir, "scan.tif", countingVolume<std::uint8_t>(3, 8, 5, 200));
  const QString good = curveFile(dir, "good.json", 3, 2, 6);
  const QString cut = dir.filePath("cut.json");  // a curve file that ends in the middle of a row
  ASSERT_TRUE(writeFile(cut, "{\"volume_size\": [3, 8, 5], \"curves\": {\"ILM\": [[2, 2, 2, 2, 2], [2, 2"));
  const QString notJson = dir.filePath("garbled.json");
  ASSERT_TRUE(writeFile(notJson, "curves: ILM 2 2 2"));
  const struct {
    QStringList chosen;
    QStringList refused;  // the files named in the boxes, in order
    bool goodTaken;
  } cases[] = {{{cut}, {"cut.json"}, false},
               {{cut, good}, {"cut.json"}, true},
               {{good, notJson}, {"garbled.json"}, true},
               {{notJson, cut}, {"garbled.json", "cut.json"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.join(", ").toStdString());
    Shell shell;
    auto w = built(shell);
    DialogRecorder dialogs;
    w->dialogs().runDialog = dialogs.runner();
    ASSERT_TRUE(loadVolumeFile(*w, volume));
    w->dialogs().getOpenFileNames = [&](QWidget*, const QString&, const QString&, const QString&) { return c.chosen; };
    w->onLoadCurve();

    // One box per refused file, in the order the files were chosen; the list holds as many copies
    // of the title as there are refused files.
    ASSERT_EQ(dialogs.titles, QStringList(c.refused.size(), "Load Failed"));
    for (int i = 0; i < c.refused.size(); ++i) {
      const QString& text = dialogs.texts[i];
      EXPECT_TRUE(text.startsWith("The segmentation data in '" + c.refused[i] + "' could not be read.\n\n"))
          << text.toStdString();
      // the reader's own reason, between the two fixed lines
      EXPECT_TRUE(text.contains("not valid JSON")) << text.toStdString();
      EXPECT_TRUE(text.endsWith("\n\nThe segmentation was not loaded.")) << text.toStdString();
    }
    ASSERT_TRUE(w->session().boundary().curves);
    const std::vector<std::string> layers = w->session().boundary().curves->at("curves").as_dict().keys();
    // The good file's layers remain in either order; when all files are refused, the default
    // layers stay.
    EXPECT_EQ(layers, c.goodTaken ? (std::vector<std::string>{"ILM", "RPEBM"})
                                  : (std::vector<std::string>{"Upper", "Lower"}));
  }
}

// Each row starts where the one before ended: b to c, stay at c, back to b, back to a, stay at a.
// The file written belongs to the volume shown before the step, and it is written even when the
// step has nowhere to go.
TEST(WindowVolumeList, AutoSaveWritesTheMapsOfTheVolumeLeftInTheChosenFormat) {
  ThreeVolumes set;
  WorkbenchWindowClass& w = *set.w;
  QTemporaryDir saves;
  // Set away from the folder of the volumes, so the files counted below can only be saves.
  w.session().volumeSet().saveFolder = saves.path();
  Ui_FormLabelPanel& f = set.panel();
  const auto saved = [&](const char* name) { return QFileInfo::exists(saves.filePath(name)); };

  // not ticked: a step writes nothing
  f.checkBox_autosave->setChecked(false);
  // Brings the set to b.tif, the starting point of the first row, and shows that the folder stays
  // empty without the tick.
  w.onNextImage();
  set.expectAt(1, "next without auto-save");
  EXPECT_TRUE(QDir(saves.path()).isEmpty());

  const struct {
    bool kvd;
    bool next;
    int idx;
    const char* file;
    const char* what;
  } cases[] = {{true, true, 2, "b_lmp.kvd", "record file of b, then on to c"},
               {false, true, 2, "c_lmp.tiff", "label stack of c, staying at the last entry"},
               {false, false, 1, "c_lmp.tiff", "label stack of c, back to b"},
               {true, false, 0, "b_lmp.kvd", "record file of b, back to a"},
               {true, false, 0, "a_lmp.kvd", "record file of a, staying at the first entry"}};
  f.checkBox_autosave->setChecked(true);
  // Every save writes one log line; a step saves the maps it leaves once.
  static int saves_logged = 0;
  static QtMessageHandler previous = nullptr;
  previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& ctx, const QString& text) {
    if (text.contains(QStringLiteral("Voxmark: Saved"))) ++saves_logged;
    // Hands each message on to the handler that was there, so logging goes on as usual. The check
    // for null also covers a message that arrives before the assignment above has finished.
    if (previous) previous(type, ctx, text);
  });
  // Puts the old handler back when the test is left by any return, so later tests do not log
  // through this one.
  struct Restore {
    ~Restore() { qInstallMessageHandler(previous); }
  } restore;
  for (const auto& c : cases) {
    // Emptied before each step, so the one file found afterwards was written by this step.
    for (const QString& name : QDir(saves.path()).entryList(QDir::Files)) QFile::remove(saves.filePath(name));
    (c.kvd ? f.radioButton_kvd : f.radioButton_tif)->setChecked(true);
    saves_logged = 0;
    if (c.next)
      w.onNextImage();
    else
      w.onPrevImage();
    EXPECT_TRUE(saved(c.file)) << c.what;
    // Both the button and the number box it drives can auto-save; together they must do it once.
    EXPECT_EQ(saves_logged, 1) << c.what;
    EXPECT_EQ(QDir(saves.path()).entryList(QDir::Files).size(), 1) << c.what;
    set.expectAt(c.idx, c.what);
  }
}

// The step is given up when the save fails, since the maps of the volume left would otherwise be
// lost. Number box and combo box have already changed by then and have to be set back to the
// loaded entry.
TEST(WindowVolumeList, FailedAutoSaveKeepsTheLoadedVolumeAndItsPosition) {
  ThreeVolumes set;
  WorkbenchWindowClass& w = *set.w;
  DialogRecorder dialogs;
  w.dialogs().runDialog = dialogs.runner();
  // The folders in this path do not exist, so the write fails.
  w.session().volumeSet().saveFolder = set.dir.filePath("no/such/folder");
  Ui_FormLabelPanel& f = set.panel();
  f.checkBox_autosave->setChecked(true);
  f.radioButton_kvd->setChecked(true);
  const nd::Array before = w.session().images().volume;

  w.onNextImage();  // the button's own auto-save fails: no step
  set.expectAt(0, "Next");
  f.spinBox_current_idx->setValue(3);  // the step's auto-save fails: the number box goes back
  set.expectAt(0, "number box");
  f.comboBox_current_fn->setCurrentIndex(1);
  set.expectAt(0, "combo box");
  EXPECT_TRUE(w.session().images().volume.shares_buffer(before));
  // Three attempts, three boxes. Setting a control back must not count as another step, which
  // would try the save again and show a further box.
  ASSERT_EQ(dialogs.titles.size(), 3);
  for (const QString& title : dialogs.titles) EXPECT_EQ(title, "Auto-save Failed");
}

TEST(WindowVolumeList, LoaderSettingsChangeOnlyWhenAcceptedAndReloadNothing) {
  // The settings dialog keeps its scripts under the home folder: a private one here.
  QTemporaryDir home;
  const QByteArray oldHome = qgetenv("HOME");
  qputenv("HOME", home.path().toLocal8Bit());
  {
    ThreeVolumes set;
    WorkbenchWindowClass& w = *set.w;
    const nd::Array before = w.session().images().volume;
    QStringList warnings;
    int answer = QDialog::Rejected;
    // The dialog is not run at all: the runner prepares it and returns the wanted result, so its
    // loaders stay on the default.
    w.dialogs().runDialog = [&](QDialog& d) {
      auto* dialog = qobject_cast<voxmark::LoaderBindingDialog*>(&d);
      EXPECT_TRUE(dialog);
      if (dialog) {
        EXPECT_EQ(dialog->parentWidget(), w._get_dialog_parent());
        // The dialog has a message box hook of its own, which the window's runDialog does not
        // cover.
        dialog->runMessageBox = [&](QMessageBox& box) {
          warnings << box.text();
          return int(QMessageBox::Ok);
        };
      }
      return answer;
    };
    // An empty but present value, so has_value() tells whether onLoadSetting touched the settings.
    // Cancelling must leave it; accepting without a loader must remove it.
    w.session().setLoaderSettings(voxmark::LoaderSettings{});
    w.onLoadSetting();  // cancelled: the settings stay
    EXPECT_TRUE(w.session().loaderSettings().has_value());
    EXPECT_TRUE(warnings.isEmpty());
    answer = QDialog::Accepted;
    w.onLoadSetting();  // accepted with both loaders on the default: the built-in readers
    EXPECT_FALSE(w.session().loaderSettings().has_value());
    EXPECT_EQ(warnings, QStringList{"No loader selected. Default loader will be used."});
    EXPECT_TRUE(w.session().images().volume.shares_buffer(before));  // nothing is reloaded
    EXPECT_EQ(w.session().volumeSet().current, 0);
  }
  qputenv("HOME", oldHome);
}

// The new file has to be read successfully before the old volume, its maps or the position are
// given up. All three ways of stepping meet the same missing file.
TEST(WindowVolumeList, AStepToAnUnreadableFileKeepsTheLoadedVolumeAndItsPosition) {
  ThreeVolumes set;
  WorkbenchWindowClass& w = *set.w;
  DialogRecorder dialogs;
  w.dialogs().runDialog = dialogs.runner();
  // an edit of the loaded volume that no file has yet
  strokeVoxel(w, 3, 4);
  const nd::Array loaded = w.session().images().volume;
  // Removed from the disk but not from the list, so the step is tried and fails while reading.
  ASSERT_TRUE(QFile::remove(set.paths[1]));
  const struct {
    const char* what;
    std::function<void()> step;
  } steps[] = {{"Next", [&] { w.onNextImage(); }},
               {"combo box row 1", [&] { set.panel().comboBox_current_fn->setCurrentIndex(1); }},
               {"number box 2", [&] { set.panel().spinBox_current_idx->setValue(2); }}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    dialogs.titles.clear();
    s.step();
    // the failure is shown, and the window stays on the volume it had, edits and all
    EXPECT_EQ(dialogs.titles, QStringList{"Load Failed"});
    EXPECT_TRUE(dialogs.texts.value(0).contains("b.tif"));
    EXPECT_TRUE(w.statusbar->currentMessage().startsWith("Error Loading volume data: "));
    // The combo box and the number box had already moved to b.tif in two of the three steps, so
    // this also shows that they were set back.
    set.expectAt(0, s.what);
    EXPECT_TRUE(w.session().images().volume.shares_buffer(loaded));
    EXPECT_EQ(w.session().labelMaps().maps->at("Default").as_array().get_i64(3), 4);
    // The unreadable entry stays in the list, so the numbering of the entries after it does not
    // shift.
    EXPECT_EQ(set.panel().spinBox_current_idx->maximum(), 3);
    EXPECT_EQ(set.panel().comboBox_current_fn->count(), 3);
  }
  // the entry after the unreadable one is still reachable
  set.panel().spinBox_current_idx->setValue(3);
  set.expectAt(2, "the entry after the unreadable one");
}

// With no save folder chosen, labels go beside their volume. Two volumes named scan.tif would
// otherwise share one scan_lmp.tiff, and the second save would overwrite the first.
TEST(WindowVolumeList, AutoSaveOfSameNamedVolumesKeepsEachOnesLabels) {
  QTemporaryDir dir;
  // The subfolders have to exist before the volume files can be written into them.
  QDir().mkpath(dir.filePath("p1"));
  QDir().mkpath(dir.filePath("p2"));
  const QString v1 = writeVolumeFile(dir, "p1/scan.tif", countingVolume<std::uint8_t>(2, 5, 4, 200));
  const QString v2 = writeVolumeFile(dir, "p2/scan.tif", countingVolume<std::uint8_t>(2, 5, 4, 100));
  Shell shell;
  auto w = built(shell);
  ASSERT_EQ(w->_open_volume_files({v1, v2}), WorkbenchWindowClass::VolumeLoad::Loaded);
  w->label_panel_form->checkBox_autosave->setChecked(true);
  w->label_panel_form->radioButton_tif->setChecked(true);
  // Written straight into the map's buffer, past the editing methods; the auto-save still has to
  // write the map when the volume is left.
  currentMap(*w).data<std::uint8_t>()[0] = 1;
  w->onNextImage();
  currentMap(*w).data<std::uint8_t>()[0] = 2;
  // Saves the 2 for the second volume, then loads the first with its labels from disk.
  w->onPrevImage();
  ASSERT_EQ(w->session().volumeSet().current, 0);
  // With one shared file the value read back here would be 2, the label of the other volume.
  EXPECT_EQ(currentMap(*w).data<std::uint8_t>()[0], 1);
  // Each volume's labels are beside it, where opening the volume alone finds them.
  EXPECT_TRUE(QFileInfo::exists(dir.filePath("p1/scan_lmp.tiff")));
  EXPECT_TRUE(QFileInfo::exists(dir.filePath("p2/scan_lmp.tiff")));
}

}  // namespace test_window_volumelist
