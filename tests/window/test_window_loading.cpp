// Loading a volume into the workbench window and showing it: the load sequence with its label-map
// and segmentation companions, the failure paths, the en-face square state and "Load Data...".
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <limits>
#include <tuple>
#include <vector>

#include "wait_for.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/square.h"
#include "zolvix_ext_voxmark/utils/fs_locations.h"
#include <QGraphicsPathItem>
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using zolvix::FileIO;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_loading {

namespace {

/// Shape, element type and bytes of an image, to compare two images whole.
std::tuple<nd::Shape, nd::DType, std::vector<std::uint8_t>> imageBytes(const nd::Array& a) {
  // An invalid image becomes a value-initialised tuple, so two invalid images compare equal. A
  // caller that needs an image to exist has to check that apart from the comparison.
  if (!a.valid()) return {};
  // The bytes are taken as one run of nbytes() from raw(), so the result relies on copy() storing
  // the elements without gaps. Shape and type go into the tuple too, because equal bytes alone
  // would not tell a 3 x 5 image from a 5 x 3 one.
  const nd::Array c = a.copy();
  const auto* p = static_cast<const std::uint8_t*>(c.raw());
  return {c.shape(), c.dtype(), std::vector<std::uint8_t>(p, p + c.nbytes())};
}

// A flat curve: one row index per frame and A-scan, the same everywhere, so that a test can read
// any element. curveRows(2, 4, 1) is a line at row 1 over 2 frames of 4 A-scans. The value is
// narrowed to int16 and has to fit that type.
nd::Array curveRows(std::int64_t f, std::int64_t w, std::int64_t value) {
  return nd::Array::full<std::int16_t>({f, w}, std::int16_t(value));
}

}  // namespace

// The volume stands alone in its folder, so everything else the session holds after the load is a
// default made from the volume itself. The checks go from the session's data to the forms and then
// to the panels, which take their content from that data.
TEST(WindowLoading, HostReadableVolumeGetsDefaultMapCurvesSlabAndEnfaces) {
  QTemporaryDir dir;
  const QString path = writeVolumeFile(dir, "scan.tif", rampVolume(3, 8, 5));
  Shell shell;
  auto w = built(shell);
  ASSERT_TRUE(loadVolumeFile(*w, path));

  // volume as read and its range
  ASSERT_TRUE(w->session().images().volume.valid());
  EXPECT_EQ(w->session().images().volume.shape(), (nd::Shape{3, 8, 5}));
  EXPECT_EQ(w->session().images().volume.dtype(), nd::DType::u16);
  // The upper end is the ramp's value in its last voxel: 20 for frame 2, 7 for row 7 and 4 for
  // column 4, 31 in all.
  EXPECT_EQ(*w->session().images().range, (std::vector<double>{0.0, 20.0 + 7 + 4}));
  // one empty map "Default"
  ASSERT_TRUE(w->session().labelMaps().maps);
  EXPECT_EQ(w->session().labelMaps().maps->keys(), std::vector<std::string>{"Default"});
  const nd::Array& map = w->session().labelMaps().maps->at("Default").as_array();
  EXPECT_EQ(map.dtype(), nd::DType::u8);
  EXPECT_EQ(map.shape(), (nd::Shape{3, 8, 5}));
  EXPECT_TRUE(w->session().labelMaps().notes.isEmpty());
  // default curves from the top to the bottom row
  ASSERT_TRUE(w->session().boundary().curves);
  const nd::Dict& curves = w->session().boundary().curves->at("curves").as_dict();
  EXPECT_EQ(curves.keys(), (std::vector<std::string>{"Upper", "Lower"}));
  EXPECT_EQ(curves.at("Lower").as_array().shape(), (nd::Shape{3, 5}));
  // With 8 rows the lower default curve lies at index 7, the last row counted from zero, not at 8.
  EXPECT_EQ(curves.at("Lower").as_array().get_i64(0), 7);
  EXPECT_EQ(w->boundary_form->comboBox_upper_layer->currentText(), "0.Upper");
  EXPECT_EQ(w->boundary_form->comboBox_lower_layer->currentText(), "1.Lower");
  // The form counts frames from 1, unlike the arrays: three frames give a maximum of 3 and a start
  // at 1.
  EXPECT_EQ(w->boundary_form->spinBox_current_frame_idx->maximum(), 3);
  EXPECT_EQ(w->boundary_form->spinBox_current_frame_idx->value(), 1);
  EXPECT_EQ(w->boundary_form->spinBox_total->value(), 3);
  // the boundary surface
  ASSERT_TRUE(w->session().boundary().slab && w->session().boundary().top && w->session().boundary().bottom);
  EXPECT_EQ(*w->session().boundary().top, 0);
  EXPECT_EQ(w->session().boundary().upper.shape(), (nd::Shape{3, 5}));
  EXPECT_EQ(w->session().boundary().lower.get_i64(0), 7);
  // en-faces: the display one stretched over 0..255, the label one of the first map, remembered
  EXPECT_EQ(w->session().boundary().displayEnface.shape(), (nd::Shape{3, 5}));
  EXPECT_EQ(w->session().boundary().displayEnface.dtype(), nd::DType::u8);
  EXPECT_EQ(w->session().boundary().displayEnface.get_i64(0), 0);
  // Element 14 is the last of the 3 x 5 en-face (2 * 5 + 4), where the ramp is brightest. A lower
  // bound is checked instead of exactly 255, so the test does not pin down how the stretch treats
  // its top end.
  EXPECT_GE(w->session().boundary().displayEnface.get_i64(14), 250);
  ASSERT_TRUE(w->session().labelMaps().enfaces);
  EXPECT_EQ(w->session().labelMaps().enfaces->at("Default").as_array().shape(), (nd::Shape{3, 5}));
  // The en-face made by the load is recorded as the synchronised one, the state against which a
  // later en-face edit can be compared. The undo call at the end of this test relies on a load
  // leaving nothing to take back.
  EXPECT_TRUE(w->session().labelMaps().syncedEnfaces.contains("Default"));
  // every view shows it
  EXPECT_EQ(w->widget_labeler_a->voxmark_plot->volumeData.shape(), (nd::Shape{3, 8, 5}));
  EXPECT_EQ(w->widget_labeler_a->voxmark_plot->labelVolumeData().shape(), (nd::Shape{3, 8, 5}));
  EXPECT_EQ(w->widget_labeler_octa->voxmark_plot->volumeData.shape(), (nd::Shape{3, 8, 5}));
  // The 3 x 5 label en-face is shown on a square whose side is the larger of the two sizes, max(3,
  // 5) = 5. The session keeps the native 3 x 5 shape; only the plot has the square one.
  EXPECT_EQ(w->widget_labeler_c->pixmark_plot->labelImageData.shape(), (nd::Shape{5, 5}));
  EXPECT_EQ(w->_enface_display_side, 5);
  // Display pixels per frame: 5 / 3, as three frames are spread over a side of 5. The A-scans
  // already fill the side, so their scale is 1.
  EXPECT_DOUBLE_EQ(w->_enface_frame_scale, 5.0 / 3.0);
  EXPECT_DOUBLE_EQ(w->_enface_ascan_scale, 1.0);
  EXPECT_EQ(w->label_panel_form->treeWidget_maps->selectedMapName(), QString("Default"));
  EXPECT_EQ(w->label_panel_form->spinBox_total->value(), 1);
  EXPECT_EQ(w->label_panel_form->spinBox_current_idx->value(), 1);
  EXPECT_EQ(w->label_panel_form->comboBox_current_fn->itemText(0), "scan.tif");
  EXPECT_EQ(w->statusbar->currentMessage(), "Volume data loaded successfully: 1/1");
  EXPECT_TRUE(w->status_data_shape->text().contains("3 x 8 x 5"));
  // an en-face undo right after the load has nothing to take back: nothing changes
  w->onLabelEnfaceChanged({}, {}, -1, {});
  // Pending write-back work is run here, so that the checks below look at its outcome and not at a
  // state in which it is still waiting.
  w->session().writeBack().flush();
  EXPECT_FALSE(w->session().writeBack().undoWaiting());
  // ASSERT inside the loop stops at the first voxel that is not zero and prints its index, instead
  // of reporting up to 120 failures.
  for (std::int64_t i = 0; i < map.size(); ++i) ASSERT_EQ(map.data<std::uint8_t>()[i], 0) << i;
  EXPECT_FALSE(w->session().isDirty());
}

// The test hands over the path of scan.tif alone; the label maps and curves have to be found
// through their file names beside it. The values are chosen so that each companion leaves a trace
// in the session and in the panels.
TEST(WindowLoading, CompanionLabelMapsAndCurvesAreUsed) {
  QTemporaryDir dir;
  const QString path = writeVolumeFile(dir, "scan.tif", rampVolume(2, 6, 4));
  nd::Array a = nd::Array::zeros(nd::DType::u8, {2, 6, 4});
  // Flat index 5 in a 2 x 6 x 4 volume is frame 0, row 1, A-scan 1 (1 * 4 + 1). Projected over the
  // rows, it shows up at index 1 of the en-face, which is checked further down.
  a.data<std::uint8_t>()[5] = 3;
  nd::Array b = nd::Array::zeros(nd::DType::u8, {2, 6, 4});
  nd::Dict record{{"maps", nd::Dict{{"first", a}, {"second", b}}}, {"notes", "seen twice"}};
  FileIO::write_kvd_file(dir.filePath("scan_lmp.kvd"), nd::Dict{{"label", record}});
  // RPEBM is written before ILM although its row 4 lies below ILM's row 1. The controls therefore
  // cannot get upper and lower right by taking the curves in the order of the file.
  nd::Dict curveSet{{"volume_size", nd::List{2, 6, 4}},
                    {"curves", nd::Dict{{"RPEBM", curveRows(2, 4, 4)}, {"ILM", curveRows(2, 4, 1)}}}};
  FileIO::write_curve_json_file(dir.filePath("scan.adat.json"), nd::Value(curveSet));  // not a candidate
  FileIO::write_curve_adat_file(dir.filePath("scan.adat"), nd::Value(curveSet));

  Shell shell;
  auto w = built(shell);
  // The stub stands in for the native file dialog and checks the caption on the way. It answers
  // with the path alone, so the search for companions is left to onLoadVolume.
  w->dialogs().getOpenFileName = [&](QWidget*, const QString& caption, const QString&, const QString&) {
    EXPECT_EQ(caption, "Select Volume Data File");
    return path;
  };
  w->onLoadVolume();

  // The file set lists the companions as parallel lists, one entry per volume, so a single volume
  // gives lists of length one even though two label maps are inside the file.
  EXPECT_EQ(*w->session().volumeSet().labelMaps, QStringList{dir.filePath("scan_lmp.kvd")});
  EXPECT_EQ(*w->session().volumeSet().curves, QStringList{dir.filePath("scan.adat")});
  EXPECT_EQ(*w->session().volumeSet().saveFolder, dir.path());
  EXPECT_EQ(w->label_panel_form->lineEdit_savefolder->text(), dir.path());
  ASSERT_TRUE(w->session().labelMaps().maps);
  EXPECT_EQ(w->session().labelMaps().maps->keys(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(w->session().labelMaps().notes, "seen twice");
  EXPECT_EQ(w->toolbox_form->plainTextEdit_notes->toPlainText(), "seen twice");
  EXPECT_EQ(w->label_panel_form->treeWidget_maps->selectedMapName(), QString("first"));
  EXPECT_TRUE(w->session().labelMaps().enfaces->at("first").is_array());
  // Just the selected first map gets its label en-face during the load. The other map has its key
  // in the dictionary with a none value, so code that reads an en-face has to test for none before
  // it calls as_array().
  EXPECT_TRUE(w->session().labelMaps().enfaces->at("second").is_none());
  EXPECT_EQ(w->session().labelMaps().enfaces->at("first").as_array().get_i64(1), 3);  // frame 0, A-scan 1
  EXPECT_EQ(w->widget_labeler_a->voxmark_plot->labelVolumeData().get_i64(5), 3);
  // known layers in anatomical order: upper ILM, lower RPEBM
  EXPECT_EQ(w->boundary_form->comboBox_upper_layer->currentText(), "1.ILM");
  EXPECT_EQ(w->boundary_form->comboBox_lower_layer->currentText(), "11.RPEBM");
  // Both curves are flat and the offsets are unchanged, so the top and bottom rows are simply the
  // curve values, 1 and 4.
  EXPECT_EQ(*w->session().boundary().top, 1);
  EXPECT_EQ(*w->session().boundary().bottom, 4);
}

// The load succeeds in spite of the misfit: one box tells the user, and the curves are replaced by
// the default pair. A segmentation file can therefore cost the curves but not the volume.
TEST(WindowLoading, MisfittingSegmentationWarnsAndFallsBackToTheDefaultCurves) {
  QTemporaryDir dir;
  const QString path = writeVolumeFile(dir, "scan.tif", rampVolume(2, 6, 4));
  // The curves cover 2 frames of 3 A-scans while the volume has 4 A-scans per frame. The record
  // has no volume_size, so the misfit has to be found from the shape of the curves.
  nd::Dict curveSet{{"curves", nd::Dict{{"ILM", curveRows(2, 3, 1)}}}};
  FileIO::write_curve_json_file(dir.filePath("seg.json"), nd::Value(curveSet));
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  w->session().volumeSet().volumes = QStringList{path};
  // The lists run in parallel, so a volume without label maps still needs a slot, here a null
  // string. A list that is too short makes the load refuse the entry, as a later test shows.
  w->session().volumeSet().labelMaps = QStringList{QString()};
  w->session().volumeSet().curves = QStringList{dir.filePath("seg.json")};
  ASSERT_TRUE(w->loadVolumeData(0));
  ASSERT_EQ(dialogs.titles, QStringList{"Segmentation Size Mismatch"});
  EXPECT_TRUE(dialogs.texts[0].startsWith("The segmentation data in 'seg.json' does not match"));
  EXPECT_EQ(w->session().boundary().curves->at("curves").as_dict().keys(), (std::vector<std::string>{"Upper", "Lower"}));
}

TEST(WindowLoading, HostileDicomSegmentationCompanionFallsBackToTheDefaultCurves) {
  // "<stem>segmentation.dcm" is read with every load of the volume beside it, unasked: a file
  // whose file meta group has an unknown value representation (which stopped the process inside
  // GDCM) only costs the curves.
  QTemporaryDir dir;
  const QString path = dir.filePath("scan.tif");
  FileIO::write_volume_data(path, rampVolume(2, 6, 4));
  // A fitting curve file whose first meta element, (0002,0000) "UL", is relabelled "UK".
  const QString seg = dir.filePath("scansegmentation.dcm");
  nd::Dict curveSet{{"volume_size", nd::List{2, 6, 4}}, {"curves", nd::Dict{{"ILM", curveRows(2, 4, 1)}}}};
  // The file is first written complete and with fitting curves, so the single byte changed below
  // is the one reason why its curves are not used.
  FileIO::write_curve_dicom_file(seg, nd::Value(curveSet));
  QFile hostile(seg);
  ASSERT_TRUE(hostile.open(QIODevice::ReadWrite));
  QByteArray bytes = hostile.readAll();
  // A DICOM file begins with a 128-byte preamble and the letters DICM, so the first element's tag
  // takes bytes 132 to 135 and its two-letter value representation bytes 136 and 137. This check
  // stops the test if the layout differs, before byte 137 is overwritten.
  ASSERT_EQ(bytes.mid(136, 2), "UL");
  bytes[137] = 'K';
  // readAll() left the position at the end of the file; without the seek the changed bytes would
  // be appended behind the old ones. The length stays the same, so nothing has to be truncated.
  ASSERT_TRUE(hostile.seek(0));
  hostile.write(bytes);
  // Closing writes out what QFile has buffered. The load below opens the file again by its path
  // and has to see the changed byte.
  hostile.close();
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  w->dialogs().getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) { return path; };
  w->onLoadVolume();
  // The companion is in the file set, so it was found and tried. Without this check the default
  // curves could also mean that the search had missed the file.
  EXPECT_EQ(*w->session().volumeSet().curves, QStringList{dir.filePath("scansegmentation.dcm")});
  ASSERT_TRUE(w->session().images().volume.valid());
  EXPECT_EQ(w->session().images().volume.shape(), (nd::Shape{2, 6, 4}));
  EXPECT_EQ(w->session().boundary().curves->at("curves").as_dict().keys(), (std::vector<std::string>{"Upper", "Lower"}));
  // A segmentation that cannot be read is dropped without a box, unlike one that reads but has the
  // wrong size, which raises "Segmentation Size Mismatch".
  EXPECT_TRUE(dialogs.titles.isEmpty()) << dialogs.titles.join(", ").toStdString();
}

namespace {

/// A window with good.tif (2 x 4 x 3) and its two label maps "first" and "second" loaded through
/// "Load Data...", and a stroke on frame 1 of "first" (voxel 16 set to 7) not yet saved.
struct EditedSession {
  // Members are destroyed in reverse order: the window goes before the shell it was built with,
  // and the folder goes last, when nothing here uses its files any more. Keep this order when
  // adding members.
  QTemporaryDir dir;
  QString good;
  Shell shell;
  std::unique_ptr<WorkbenchWindowClass> w;
  DialogRecorder dialogs;
  // What the file dialog stub answers. It is read at the moment of the call, so a test sets it
  // just before onLoadVolume().
  QString chosen;
  // A handle on the loaded volume's buffer. expectUnchanged() compares buffers, not values, so
  // even a reload of the same file would be noticed.
  nd::Array volume;

  // The constructor goes through the real load and then paints, so each test starts from a session
  // with unsaved work. gtest's ASSERT macros return from the function and cannot be used in a
  // constructor, hence EXPECT here.
  EditedSession() {
    good = writeVolumeFile(dir, "good.tif", rampVolume(2, 4, 3));
    const nd::Array empty = nd::Array::zeros(nd::DType::u8, {2, 4, 3});
    FileIO::write_kvd_file(dir.filePath("good_lmp.kvd"),
                           nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"first", empty}, {"second", empty.copy()}}},
                                                       {"notes", "kept"}}}});
    w = built(shell);
    w->dialogs().runDialog = dialogs.runner();
    // The stub captures this, so the object has to stay at the address where it was built.
    w->dialogs().getOpenFileName = [this](QWidget*, const QString&, const QString&, const QString&) { return chosen; };
    chosen = good;
    w->onLoadVolume();
    EXPECT_TRUE(w->session().labelMaps().maps && w->session().labelMaps().maps->contains("first"));
    // Index 16 in a 2 x 4 x 3 volume is 12 + 4: past the 12 voxels of frame 0, at row 1, column 1
    // of frame 1.
    strokeVoxel(*w, 16, 7);  // frame 1 of the current map "first"
    volume = w->session().images().volume;
    // Boxes from the setup are dropped, so a test can compare the whole list of titles with what
    // its own steps raised.
    dialogs.clear();
  }

  /// Everything of the loaded session is as it was: the volume, the edited maps, the file set,
  /// the side panel, the boundary controls, the panels, and "Save..." still has data to save.
  void expectUnchanged() const {
    // Sharing the buffer proves that the volume was not replaced, not merely that an equal one is
    // there. The same test is made on the panel's volume below.
    EXPECT_TRUE(w->session().images().volume.shares_buffer(volume));
    EXPECT_EQ(w->session().volumeSet().current, 0);
    ASSERT_TRUE(w->session().labelMaps().maps);
    EXPECT_EQ(w->session().labelMaps().maps->keys(), (std::vector<std::string>{"first", "second"}));
    // The unsaved stroke itself has to survive. The map file on disk holds a zero there, so maps
    // read again from the file would fail here.
    EXPECT_EQ(w->session().labelMaps().maps->at("first").as_array().get_i64(16), 7);
    EXPECT_EQ(w->session().labelMaps().notes, "kept");
    EXPECT_TRUE(w->session().isDirty());
    EXPECT_EQ(*w->session().volumeSet().volumes, QStringList{good});
    EXPECT_EQ(*w->session().volumeSet().labelMaps, QStringList{dir.filePath("good_lmp.kvd")});
    EXPECT_EQ(*w->session().volumeSet().saveFolder, dir.path());
    EXPECT_EQ(w->label_panel_form->lineEdit_savefolder->text(), dir.path());
    EXPECT_EQ(w->label_panel_form->comboBox_current_fn->currentText(), "good.tif");
    EXPECT_EQ(w->label_panel_form->spinBox_current_idx->value(), 1);
    EXPECT_EQ(w->label_panel_form->treeWidget_maps->topLevelItemCount(), 2);
    EXPECT_EQ(w->label_panel_form->treeWidget_maps->selectedMapName(), QString("first"));
    EXPECT_EQ(w->boundary_form->comboBox_lower_layer->currentText(), "1.Lower");
    EXPECT_EQ(w->boundary_form->spinBox_total->value(), 2);
    EXPECT_TRUE(w->widget_labeler_a->voxmark_plot->volumeData.shares_buffer(volume));
    EXPECT_EQ(w->widget_labeler_a->voxmark_plot->labelVolumeData().get_i64(16), 7);
    EXPECT_TRUE(w->widget_labeler_octa->voxmark_plot->volumeData.valid());
    EXPECT_TRUE(w->widget_labeler_c->pixmark_plot->labelImageData.valid());
    EXPECT_TRUE(w->status_data_shape->text().contains("2 x 4 x 3"));
    // A null override cursor means that every wait cursor set during the load was taken off again,
    // also on the failure path.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    bool asked = false;
    // The stub notes that the dialog was reached and returns a null name, which cancels the save.
    // Reaching the dialog is the proof that there was data to save, and no file is written.
    w->dialogs().getSaveFileName = [&](QWidget*, const QString&, const QString&, const QString&, QString*) {
      asked = true;
      return QString();  // cancelled
    };
    w->onSaveAs();
    EXPECT_TRUE(asked) << "Save... found no data to save";
    // The stub refers to the local variable asked, so it has to be taken out before this function
    // returns.
    w->dialogs().getSaveFileName = nullptr;
  }

  /// The one message box of a refused load, naming the file and the reason.
  void expectReported(const QString& file, const QString& reason) const {
    // The list is compared whole: one box and no second one for the same failure. ASSERT also
    // guards the texts[0] below, but it leaves this helper alone and not the calling test.
    ASSERT_EQ(dialogs.titles, QStringList{"Load Failed"});
    EXPECT_TRUE(dialogs.texts[0].startsWith("Could not load volume data")) << dialogs.texts[0].toStdString();
    EXPECT_TRUE(dialogs.texts[0].contains(file)) << dialogs.texts[0].toStdString();
    EXPECT_TRUE(dialogs.texts[0].contains(reason)) << dialogs.texts[0].toStdString();
    EXPECT_TRUE(w->statusbar->currentMessage().startsWith("Error ")) << w->statusbar->currentMessage().toStdString();
  }
};

/// Bad entries of a file set, each in its own file beside good.tif.
struct BadFiles {
  QString junk, missing, novolume, misfit, misfitMaps;
  explicit BadFiles(const QTemporaryDir& dir) {
    junk = dir.filePath("junk.tif");
    EXPECT_TRUE(writeFile(junk, "not a tiff at all"));
    // The path is only named here; no file is written for it.
    missing = dir.filePath("gone.tif");
    novolume = dir.filePath("notes.kvd");
    FileIO::write_kvd_file(novolume, nd::Dict{{"notes", "no array in here"}});
    // a readable volume whose label-map companion has another shape
    misfit = writeVolumeFile(dir, "misfit.tif", rampVolume(3, 4, 3));
    // The name is the volume's stem with "_lmp", so the load finds this file by itself as the
    // companion of misfit.tif. Its map is 3 x 4 x 2 against a volume of 3 x 4 x 3.
    misfitMaps = dir.filePath("misfit_lmp.kvd");
    FileIO::write_kvd_file(misfitMaps,
                           nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"odd", nd::Array::zeros(nd::DType::u8, {3, 4, 2})}}}}}});
  }
};

}  // namespace

// Each case alters the file lists and loads an entry directly. Refused promises that nothing of
// the loaded session was touched, so the entry has to be read and checked before anything is
// replaced.
TEST(WindowLoading, AnEntryThatCannotBeReadIsRefusedAndTheLoadedWorkStays) {
  struct Case {
    const char* name;
    // Puts the session's lists into the state of the case; the entry idx is loaded afterwards.
    // file and reason are pieces that the message box has to contain.
    std::function<void(WorkbenchWindowClass&, const BadFiles&)> lists;
    int idx;
    const char* file;
    const char* reason;
  };
  const Case cases[] = {
      {"no file list", [](WorkbenchWindowClass& w, const BadFiles&) { w.session().volumeSet().volumes.reset(); }, 0, "",
       "no file set is loaded"},
      {"mask list too short",
       [](WorkbenchWindowClass& w, const BadFiles& b) {
         // Two volumes but a single label-map slot: entry 0 would have its slot, entry 1 has none.
         // The load has to compare idx with both lists and not just with the volumes.
         w.session().volumeSet().volumes = QStringList{b.misfit, b.misfit};
         w.session().volumeSet().labelMaps = QStringList{QString()};
       },
       1, "misfit.tif", "no label-map entry"},
      {"index beyond the list", [](WorkbenchWindowClass&, const BadFiles&) {}, 4, "", "out of range"},
      {"unreadable file",
       [](WorkbenchWindowClass& w, const BadFiles& b) { w.session().volumeSet().volumes = QStringList{b.junk}; }, 0, "junk.tif", ""},
      {"missing file",
       [](WorkbenchWindowClass& w, const BadFiles& b) { w.session().volumeSet().volumes = QStringList{b.missing}; }, 0, "gone.tif", ""},
      {"file without a volume",
       [](WorkbenchWindowClass& w, const BadFiles& b) { w.session().volumeSet().volumes = QStringList{b.novolume}; }, 0, "notes.kvd",
       "No volume data could be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so damage done by one refusal cannot hide in the next. The bad
    // files go into the session's own folder, which is why they are made after it.
    EditedSession s;
    const BadFiles bad(s.dir);
    // Copies of the optional lists, taken before the case changes or resets them.
    const std::optional<QStringList> vols = s.w->session().volumeSet().volumes, masks = s.w->session().volumeSet().labelMaps;
    c.lists(*s.w, bad);
    EXPECT_EQ(s.w->_load_volume_entry(c.idx), WorkbenchWindowClass::VolumeLoad::Refused);
    s.expectReported(c.file, c.reason);
    // _load_volume_entry does not restore the lists; that is the caller's part. It has to happen
    // before expectUnchanged(), which compares both lists with the ones from the first load.
    s.w->session().volumeSet().volumes = vols;  // what the callers put back
    s.w->session().volumeSet().labelMaps = masks;
    s.expectUnchanged();
  }
}

// The counterpart of Refused: here the old session is already being replaced when the error comes,
// so it cannot be kept. The window is emptied instead of being left with the volume of one state
// and the maps of another.
TEST(WindowLoading, AFailureWhileTheNewEntryIsPutInPlaceEmptiesTheWindowAndSaysWhy) {
  EditedSession s;
  // The entry reads and fits; putting its maps in place fails.
  bool armed = true;
  QObject::connect(&s.w->session().labelMaps(), &voxmark::session::LabelMapSet::mapsChanged, [&] {
    if (armed && s.w->session().labelMaps().maps) {
      armed = false;
      throw std::runtime_error("no memory left for the maps");
    }
  });
  // Failed tells the caller that the loaded work is gone. After Refused it may put its lists back
  // and go on with the old session; here there is no session to go back to.
  EXPECT_EQ(s.w->_load_volume_entry(0), WorkbenchWindowClass::VolumeLoad::Failed);
  ASSERT_EQ(s.dialogs.titles, QStringList{"Load Failed"});
  EXPECT_TRUE(s.dialogs.texts[0].startsWith("Could not load volume data from:\n")) << s.dialogs.texts[0].toStdString();
  EXPECT_TRUE(s.dialogs.texts[0].contains("good.tif")) << s.dialogs.texts[0].toStdString();
  EXPECT_TRUE(s.dialogs.texts[0].endsWith("\n\nno memory left for the maps")) << s.dialogs.texts[0].toStdString();
  EXPECT_EQ(s.w->statusbar->currentMessage(), "Error Loading volume data: no memory left for the maps");
  EXPECT_FALSE(s.w->session().images().volume.valid());
  EXPECT_FALSE(s.w->session().labelMaps().maps);
  EXPECT_EQ(s.w->session().volumeSet().current, 0);
  // The stroke was lost together with its map, so nothing is left to save. A session still marked
  // as dirty would ask about changes that no longer exist.
  EXPECT_FALSE(s.w->session().isDirty());
  EXPECT_EQ(s.w->label_panel_form->spinBox_total->value(), 0);
  EXPECT_EQ(s.w->label_panel_form->comboBox_current_fn->count(), 0);
  EXPECT_FALSE(s.w->widget_labeler_c->pixmark_plot->labelImageData.valid());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// The user has agreed to replace the volume and to drop the edits, and then the new file turns out
// to be unusable. That consent must not cost anything until the file has been read.
TEST(WindowLoading, ReplacingTheVolumeWithAFileThatCannotBeReadKeepsTheSession) {
  enum Road { LoadData, Drop };
  for (Road road : {LoadData, Drop}) {
    for (int which = 0; which < 2; ++which) {
      EditedSession s;
      const BadFiles bad(s.dir);
      // Two kinds of failure: a file the reader cannot decode, and one that reads well but holds
      // no volume. The second is noticed only after reading has succeeded.
      const QString file = which == 0 ? bad.junk : bad.novolume;
      SCOPED_TRACE((road == LoadData ? "Load Data... " : "drop ") + file.toStdString());
      // The two questions are answered in different ways: the first by the text of its button, the
      // second by a standard button.
      s.dialogs.answer = "Replace";
      s.dialogs.button = QMessageBox::Discard;  // the edits may go: the file is read next
      if (road == LoadData) {
        s.chosen = file;
        s.w->onLoadVolume();
      } else {
        s.w->load_dropped_volume_files({file});
      }
      // The order matters: the user is first asked what to do with the new file and then about the
      // unsaved labels, and both come before the file is read.
      ASSERT_EQ(s.dialogs.titles.mid(0, 2), (QStringList{"Volume Already Loaded", "Unsaved Label Changes"}));
      // Titles and texts are parallel lists, so both lose the same two entries. expectReported()
      // then finds the failure box at index 0.
      s.dialogs.titles.remove(0, 2);
      s.dialogs.texts.remove(0, 2);
      s.expectReported(QFileInfo(file).fileName(), "");
      s.expectUnchanged();
      // a good file afterwards replaces the session as usual
      const QString next = s.dir.filePath("next.tif");
      FileIO::write_volume_data(next, rampVolume(5, 4, 3));
      s.chosen = next;
      // The recorder still answers Replace and Discard, and the edits are still there, so this
      // load passes through the same questions. It shows that the refused attempt left the window
      // able to load.
      s.w->onLoadVolume();
      EXPECT_EQ(*s.w->session().volumeSet().volumes, QStringList{next});
      // good.tif has 2 frames and next.tif has 5, so the number of frames tells which file is
      // open.
      EXPECT_EQ(s.w->session().images().volume.dim(0), 5);
      EXPECT_EQ(s.w->session().labelMaps().maps->keys(), std::vector<std::string>{"Default"});
      EXPECT_FALSE(s.w->session().isDirty());
    }
  }
}

// A volume that reads always opens: a label-map companion that cannot be used is left out, the
// volume gets its empty "Default" map, and one box names the map file and the reason, whichever
// road opened the volume.
TEST(WindowLoading, AVolumeWhoseCompanionMapsCannotBeUsedOpensWithAnEmptyMapAndOneBox) {
  // Each road brings misfit.tif into the window by another entry point; the checks after it are
  // the same for the three of them.
  const struct {
    const char* name;
    std::function<void(EditedSession&, const BadFiles&)> open;
  } roads[] = {
      {"Load Data...",
       [](EditedSession& s, const BadFiles& b) {
         s.chosen = b.misfit;
         s.w->onLoadVolume();
       }},
      {"drop", [](EditedSession& s, const BadFiles& b) { s.w->load_dropped_volume_files({b.misfit}); }},
      {"next volume",
       [](EditedSession& s, const BadFiles& b) {
         // Dropping both files makes a set whose first volume is the good one with its fitting
         // maps. The misfit is then opened by stepping and not by the drop itself.
         s.w->load_dropped_volume_files({s.good, b.misfit});
         ASSERT_EQ(s.w->session().labelMaps().names(), (QStringList{"first", "second"}));
         // The questions raised by the drop are removed, so what the recorder holds afterwards
         // comes from the step alone.
         s.dialogs.clear();
         s.w->onNextImage();
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    EditedSession s;
    const BadFiles bad(s.dir);
    s.dialogs.answer = "Replace";
    s.dialogs.button = QMessageBox::Discard;
    road.open(s, bad);
    // The questions before a replacement, then the one box about the maps.
    while (!s.dialogs.titles.isEmpty() && s.dialogs.titles.first() != "Label Map Not Loaded") {
      s.dialogs.titles.removeFirst();
      s.dialogs.texts.removeFirst();
    }
    ASSERT_EQ(s.dialogs.titles, QStringList{"Label Map Not Loaded"});
    EXPECT_EQ(s.dialogs.texts[0], "Could not load the label maps from:\n" +
                                      voxmark::fs_locations::format_path_for_display(bad.misfitMaps) +
                                      "\n\nLabel map shape (3, 4, 2) does not match image shape (3, 4, 3)."
                                      "\n\nThe volume was opened with an empty \"Default\" map.");
    // The volume is open and shown, with the empty "Default" map.
    EXPECT_EQ(s.w->session().images().volume.shape(), (nd::Shape{3, 4, 3}));
    EXPECT_EQ(s.w->session().volumeSet().volumes->at(s.w->session().volumeSet().current), bad.misfit);
    ASSERT_EQ(s.w->session().labelMaps().names(), QStringList{"Default"});
    // A minimum and maximum of zero show that the map is there but holds no label, so nothing of
    // the misfitting file was taken over.
    EXPECT_EQ(nd::min_max(*s.w->session().labelMaps().labels("Default")), (std::pair<double, double>{0.0, 0.0}));
    EXPECT_TRUE(s.w->session().labelMaps().notes.isEmpty());
    EXPECT_EQ(s.w->label_panel_form->treeWidget_maps->selectedMapName(), QString("Default"));
    EXPECT_EQ(s.w->label_panel_form->comboBox_current_fn->currentText(), "misfit.tif");
    EXPECT_TRUE(s.w->status_data_shape->text().contains("3 x 4 x 3"));
    EXPECT_FALSE(s.w->statusbar->currentMessage().startsWith("Error")) << s.w->statusbar->currentMessage().toStdString();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
}

// The companion of a volume is taken whenever its values are whole numbers 0..255, in any
// element type and however many values it holds; values that cannot be labels, a shape that
// does not fit and a companion in which the reader finds no map are said in one box that names
// the map file and the reason. Every road that opens a volume with its companion.
TEST(WindowLoading, CompanionMapsOfWholeValuesAreTakenOthersAreSaidWithTheirReason) {
  constexpr std::int64_t F = 3, D = 4, W = 5;  // 60 voxels
  // Repeats the values over the 60 voxels and converts at the end. {0, 2.5} puts 0 on even and 2.5
  // on odd indices. A list longer than 60 would be cut, and its last values would not be tested.
  auto holding = [](nd::DType type, const std::vector<double>& values) {
    nd::Array a = nd::Array::zeros(nd::DType::f64, {F, D, W});
    for (std::int64_t i = 0; i < a.size(); ++i) a.data<double>()[i] = values[std::size_t(i) % values.size()];
    return a.astype(type);
  };
  // Fifty values, 0 to 49, so each appears in the 60 voxels and the first ten appear twice.
  std::vector<double> labels49{0};
  for (int k = 1; k <= 49; ++k) labels49.push_back(k);
  struct Case {
    const char* name;
    nd::Array map;  ///< written as the companion TIFF; invalid: a .kvd companion without maps
    const char* reason;  ///< part of the box's text; null when the map is taken
  };
  // The cases lie on both sides of the limits: int32 reaches 255 and is taken, uint16 goes one
  // further to 256 and is not. The element type does not decide, since float32 appears among the
  // taken maps and among the refused ones.
  const Case cases[] = {
      {"labels 1..49 and the background", holding(nd::DType::u8, labels49), nullptr},
      {"float32 of whole values 0..3", holding(nd::DType::f32, {0, 1, 2, 3}), nullptr},
      {"int32 of whole values", holding(nd::DType::i32, {0, 255, 7}), nullptr},
      {"a fraction", holding(nd::DType::f32, {0, 2.5}), "include the fraction 2.5"},
      {"the value 256", holding(nd::DType::u16, {0, 256}), "its values range from 0 to 256."},
      {"a negative value", holding(nd::DType::i16, {0, -3}), "its values range from -3 to 0."},
      {"NaN", holding(nd::DType::f64, {1, std::numeric_limits<double>::quiet_NaN()}), "include NaN"},
      {"wrong shape", nd::Array::zeros(nd::DType::u8, {F, D, W + 1}), "does not match image shape (3, 4, 5)"},
      {"no map in the file", nd::Array(), "No valid label map data found in the file."},
  };
  enum Road { LoadData, Drop, NextVolume };
  for (const Road road : {LoadData, Drop, NextVolume}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(road == LoadData ? "Load Data... " : road == Drop ? "drop " : "next volume ") + c.name);
      // Every combination of road and case has a folder and a window of its own, so a companion of
      // one case cannot be found by another.
      QTemporaryDir dir;
      const QString scan = writeVolumeFile(dir, "scan.tif", rampVolume(F, D, W));
      QString mapFile;
      if (c.map.valid()) {
        mapFile = writeVolumeFile(dir, "scan_lmp.tiff", c.map);
      } else {
        // A different suffix but the same stem, so the file is found as the companion like the
        // TIFF is. It can be read, yet has no entry for label maps.
        mapFile = dir.filePath("scan_lmp.kvd");
        FileIO::write_kvd_file(mapFile, nd::Dict{{"notes", "no maps in here"}});
      }
      Shell shell;
      auto w = built(shell);
      DialogRecorder boxes;
      w->dialogs().runDialog = boxes.runner();
      if (road == LoadData) {
        w->dialogs().getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) { return scan; };
        w->onLoadVolume();
      } else if (road == Drop) {
        w->load_dropped_volume_files({scan});
      } else {
        // first.tif has no companion, so opening it must raise no box. The assertion below checks
        // that, which ties a box seen later to the step onto scan.tif.
        const QString first = writeVolumeFile(dir, "first.tif", rampVolume(F, D, W));
        w->load_dropped_volume_files({first, scan});
        ASSERT_TRUE(boxes.titles.isEmpty()) << boxes.texts.join(" | ").toStdString();
        w->onNextImage();
      }
      EXPECT_EQ(w->session().volumeSet().volumes->at(w->session().volumeSet().current), scan);
      EXPECT_EQ(w->session().images().volume.shape(), (nd::Shape{F, D, W}));
      if (!c.reason) {
        EXPECT_TRUE(boxes.titles.isEmpty()) << boxes.texts.join(" | ").toStdString();
        ASSERT_EQ(w->session().labelMaps().names(), QStringList{"Default"});
        const nd::Array& taken = *w->session().labelMaps().labels("Default");
        EXPECT_EQ(taken.dtype(), nd::DType::u8);
        // The map is held as uint8 whatever type the file had, so both sides are compared as
        // float64. Whole numbers from 0 to 255 are exact in every type used here.
        EXPECT_TRUE(taken.astype(nd::DType::f64).equals(c.map.astype(nd::DType::f64)));
        // A taken map is finished at this point; the checks below are for the refused ones.
        continue;
      }
      ASSERT_EQ(boxes.titles, QStringList{"Label Map Not Loaded"});
      EXPECT_TRUE(boxes.texts[0].contains(voxmark::fs_locations::format_path_for_display(mapFile)))
          << boxes.texts[0].toStdString();
      EXPECT_TRUE(boxes.texts[0].contains(QLatin1String(c.reason))) << boxes.texts[0].toStdString();
      ASSERT_EQ(w->session().labelMaps().names(), QStringList{"Default"});
      EXPECT_EQ(nd::min_max(*w->session().labelMaps().labels("Default")), (std::pair<double, double>{0.0, 0.0}));
    }
  }
}

// An overlay is added beside the loaded volume, so its failure must leave the volume, the edited
// maps and the file set as they were, and the edits are not asked about at all.
TEST(WindowLoading, AnOverlayFileThatCannotBeReadIsReportedWithItsReasonAndChangesNothing) {
  enum Road { LoadData, Drop };
  for (Road road : {LoadData, Drop}) {
    for (int which = 0; which < 3; ++which) {
      EditedSession s;
      const BadFiles bad(s.dir);
      const QString brokenMat = s.dir.filePath("broken.mat");
      // A MAT-file of version 5 has a header of 128 bytes; this text ends long before that, so the
      // reader fails on a file whose first words look right.
      ASSERT_TRUE(writeFile(brokenMat, QByteArray("MATLAB 5.0 MAT-file, cut short")));
      const QString file = which == 0 ? bad.junk : which == 1 ? brokenMat : bad.missing;
      SCOPED_TRACE((road == LoadData ? "Load Data... " : "drop ") + file.toStdString());
      // an older error that has nothing to do with this load
      s.w->statusbar->showMessage("Error loading volume data from an earlier file");
      s.dialogs.answer = "Overlay";
      if (road == LoadData) {
        s.chosen = file;
        s.w->onLoadVolume();
      } else {
        EXPECT_FALSE(s.w->load_dropped_volume_files({file}));
      }
      // an overlay keeps the label maps: no question about them
      ASSERT_EQ(s.dialogs.titles, (QStringList{"Volume Already Loaded", "Load Failed"}));
      const QString text = s.dialogs.texts[1];
      // The fixed first part of the message. What follows it is the reason, which is cut out below
      // and then compared with the status bar, so both places have to tell the user the same.
      const QString head =
          "Could not load overlay volume from:\n" + voxmark::fs_locations::format_path_for_display(file) + "\n\n";
      ASSERT_TRUE(text.startsWith(head)) << text.toStdString();
      const QString reason = text.mid(head.size());
      EXPECT_FALSE(reason.trimmed().isEmpty()) << text.toStdString();
      if (file == bad.missing) {
        EXPECT_EQ(reason, "No volume data could be read from the file.");
      }
      EXPECT_EQ(s.w->statusbar->currentMessage(), "Error loading overlay volume: " + reason);
      EXPECT_FALSE(s.w->session().images().octa.valid());
      EXPECT_EQ(s.w->session().volumeSet().octa.value_or(QStringList{"unset"}), QStringList());
      s.expectUnchanged();
    }
  }
}

TEST(WindowLoading, EnfaceSquareStateIndicatorAndNativeSize) {
  Shell shell;
  auto w = built(shell);
  struct Sq {
    std::int64_t f, c;
    int side;
    double fs, as;
  };
  // The side is the larger of the two sizes: 100 x 400 gives 400, with 400 / 100 = 4 display
  // pixels per frame. When a size is zero or negative the side becomes 1 and both scales 1, so
  // nothing divides by zero.
  for (const Sq& s : {Sq{100, 400, 400, 4.0, 1.0}, Sq{512, 512, 512, 1.0, 1.0}, Sq{0, 300, 1, 1.0, 1.0},
                      Sq{-1, 5, 1, 1.0, 1.0}, Sq{120, 400, 400, 400.0 / 120, 1.0}}) {
    EXPECT_EQ(WorkbenchWindowClass::_square_enface_side(s.f, s.c), s.side);
    w->_update_enface_square_state(s.f, s.c);
    EXPECT_EQ(w->_enface_display_side, s.side);
    EXPECT_DOUBLE_EQ(w->_enface_frame_scale, s.fs);
    EXPECT_DOUBLE_EQ(w->_enface_ascan_scale, s.as);
  }
  w->_enface_frame_scale = 4.0;
  // Frame 10 at 4 display pixels per frame lies at 40. The position comes back twice, as the two
  // ends of a level line.
  EXPECT_EQ(w->_scaled_enface_indicator_pos(10), (std::vector<double>{40.0, 40.0}));
  // A scale of zero counts as no scaling, so the frame index 10 comes back unchanged instead of
  // collapsing to 0.
  w->_enface_frame_scale = 0.0;
  EXPECT_EQ(w->_scaled_enface_indicator_pos(10), (std::vector<double>{10.0, 10.0}));
  // an image and a label of other shapes in one call: the label decides
  w->_set_enface_plot_data(nd::Array::zeros(nd::DType::u8, {100, 400}), nd::Array::zeros(nd::DType::u8, {120, 400}));
  EXPECT_EQ(w->_enface_display_side, 400);
  EXPECT_EQ(w->widget_labeler_c->pixmark_plot->labelImageData.shape(), (nd::Shape{400, 400}));
  // back to native size: without a volume the square stays, with one it is (frames, width)
  const nd::Array square = nd::Array::zeros(nd::DType::u8, {16, 16});
  EXPECT_EQ(w->_downsample_enface_label_from_plot(square).shape(), (nd::Shape{16, 16}));
  w->session().images().volume = nd::Array::zeros(nd::DType::u8, {4, 7, 16});
  // The display en-face gets a size that fits nothing else here. The result below is still 4 x 16,
  // so the native size comes from the volume's frames and width and not from this image.
  w->session().boundary().displayEnface = nd::Array::zeros(nd::DType::u8, {9, 9});
  EXPECT_EQ(w->_downsample_enface_label_from_plot(square).shape(), (nd::Shape{4, 16}));
  // the last synchronised en-face is a copy; nothing removes it
  nd::Array e = nd::Array::zeros(nd::DType::u8, {2, 2});
  w->_updateEnfaceLastSynced("m", e);
  // Changing the source after the call must not reach the stored en-face. If the buffer were
  // shared, a later edit would alter the reference it is to be compared with.
  e.data<std::uint8_t>()[0] = 9;
  EXPECT_EQ(w->session().labelMaps().syncedEnfaces.at("m").as_array().get_i64(0), 0);
  // An invalid array drops the entry of that name; this is the "nothing" of the note above.
  w->_updateEnfaceLastSynced("m", nd::Array());
  EXPECT_FALSE(w->session().labelMaps().syncedEnfaces.contains("m"));
}

TEST(WindowLoading, LoadDataCancelledOrAskedChangesNothing) {
  QTemporaryDir dir;
  const QString first = dir.filePath("first.tif");
  const QString second = dir.filePath("second.tif");
  FileIO::write_volume_data(first, rampVolume(2, 4, 3));
  FileIO::write_volume_data(second, rampVolume(5, 4, 3));
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  QString chosen;
  w->dialogs().getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) { return chosen; };
  // chosen is still a null string, which is what the dialog returns when the user cancels.
  w->onLoadVolume();  // cancelled without a volume
  EXPECT_FALSE(w->session().volumeSet().volumes);
  chosen = first;
  w->onLoadVolume();  // no question without a volume
  // The question about a loaded volume depends on there being one, so the first real load goes
  // through without a box.
  EXPECT_TRUE(dialogs.titles.isEmpty());
  ASSERT_EQ(w->session().images().volume.dim(0), 2);
  chosen = second;
  // The file has been chosen by the time the question comes; answering Cancel has to leave both
  // the file list and the volume alone.
  dialogs.answer = "Cancel";
  w->onLoadVolume();
  EXPECT_EQ(dialogs.titles, QStringList{"Volume Already Loaded"});
  EXPECT_EQ(*w->session().volumeSet().volumes, QStringList{first});
  EXPECT_EQ(w->session().images().volume.dim(0), 2);
  dialogs.answer = "Replace";
  w->onLoadVolume();
  EXPECT_EQ(*w->session().volumeSet().volumes, QStringList{second});
  // second.tif has 5 frames and first.tif 2, so the frame count shows which of them is in place.
  EXPECT_EQ(w->session().images().volume.dim(0), 5);
  EXPECT_EQ(w->boundary_form->spinBox_total->value(), 5);
}

TEST(WindowLoading, OctaCompanionIsLoadedAndAMisfitCanBeCleared) {
  QTemporaryDir dir;
  const QString path = writeVolumeFile(dir, "scan.tif", rampVolume(2, 4, 3));
  struct Case {
    const char* companion;
    nd::Shape shape;
    const char* answer;
    bool kept;
  };
  // Each case uses another spelling of the companion's name. The volume has 2 frames, so the two
  // companions of 3 frames raise the question: "&No" keeps the misfitting OCTA data and "&Yes"
  // clears it.
  const Case cases[] = {{"scan.octa", {2, 4, 3}, "", true},
                        {"scan_octa.octa", {3, 4, 3}, "&No", true},
                        {"scan_OCTA.octa", {3, 4, 3}, "&Yes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.companion);
    // A folder for each case, so that exactly one companion lies beside the copied volume and the
    // search cannot settle on the file of another case.
    QTemporaryDir sub;
    const QString vol = sub.filePath("scan.tif");
    QFile::copy(path, vol);
    FileIO::write_raw_volume(sub.filePath(c.companion), rampVolume(c.shape[0], c.shape[1], c.shape[2]));
    Shell shell;
    auto w = built(shell);
    DialogRecorder dialogs;
    dialogs.answer = c.answer;
    w->dialogs().runDialog = dialogs.runner();
    ASSERT_TRUE(loadVolumeFile(*w, vol));
    EXPECT_EQ(dialogs.titles.contains("OCTA Size Mismatch"), c.shape[0] != 2);
    EXPECT_EQ(w->session().images().octa.valid(), c.kept);
    if (c.kept) {
      EXPECT_EQ(w->session().images().octa.shape(), c.shape);
      // The ramp's maximum for 4 rows and 3 columns: 10 * 1 + 3 + 2 = 15 with two frames and 25
      // with three. The range has to be that of the OCTA data itself, also when its frames do not
      // match the volume.
      EXPECT_EQ((*w->session().images().octaRange)[1], 10.0 * (c.shape[0] - 1) + 3 + 2);
      EXPECT_TRUE(w->widget_labeler_octa->_overlay_colorbar_armed);
      EXPECT_TRUE(w->status_data_shape->text().contains("OCTA: "));
    }
  }
}

TEST(WindowLoading, LoadDataAsOverlayKeepsTheSet) {
  QTemporaryDir dir;
  const QString first = dir.filePath("first.tif");
  const QString over = dir.filePath("over.tif");
  FileIO::write_volume_data(first, rampVolume(2, 4, 3));
  FileIO::write_volume_data(over, rampVolume(2, 4, 3));
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  QString chosen = first;
  w->dialogs().getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) { return chosen; };
  w->onLoadVolume();
  ASSERT_TRUE(w->session().images().volume.valid());
  chosen = over;
  dialogs.answer = "Overlay";
  w->onLoadVolume();
  EXPECT_EQ(*w->session().volumeSet().volumes, QStringList{first});
  // The overlay goes into its own list. The volume list and the save folder still belong to the
  // first file, so a later save does not move to the overlay's place.
  EXPECT_EQ(*w->session().volumeSet().octa, QStringList{over});
  EXPECT_EQ(*w->session().volumeSet().saveFolder, dir.path());
  ASSERT_TRUE(w->session().images().octa.valid());
  EXPECT_EQ(w->session().images().octa.shape(), (nd::Shape{2, 4, 3}));
  EXPECT_TRUE(w->statusbar->currentMessage().startsWith("Loaded OCTA: "));
  // an unreadable overlay is reported and changes nothing
  chosen = dir.filePath("missing.tif");
  // The recorder still answers Overlay, so this is a second overlay on top of a good one. When it
  // fails, the list has to keep naming the overlay that is shown.
  w->onLoadVolume();
  EXPECT_EQ(dialogs.titles.last(), "Load Failed");
  EXPECT_EQ(*w->session().volumeSet().octa, QStringList{over});
}

TEST(WindowLoading, CustomLoadersWithFieldPickerAndPathOnlyLabelLoader) {
  QTemporaryDir dir;
  // volume returns a mapping, so one field has to be picked. labels accepts nothing but the path,
  // so it has to be called without the app_name argument; its bare array becomes the map "Default"
  // and its number 3 the note "3". ragged has rows of different length and cannot form an array.
  ASSERT_TRUE(writeFile(dir.filePath("myloaders.py"),
      "import numpy as np\n"
      "def volume(path):\n"
      "    return {'vol': np.arange(24, dtype=np.uint8).reshape(2, 3, 4), 'meta': {'a': 1}}\n"
      "def labels(path):\n"
      "    return (np.ones((2, 3, 4), dtype=np.uint8), 3)\n"
      "def ragged(path):\n"
      "    return [[1, 2], [3]]\n"));
  voxmark::LoaderSettings settings = loaderSettings(dir.path());
  settings.data_loader = {"myloaders", "volume"};
  settings.label_loader = {"myloaders", "labels"};

  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  QStringList pickerTitles;
  bool cursorLifted = false;
  // The picker waits for the user, so a wait cursor must not be on while it is open. The cursor is
  // looked at inside the stub, because after the load it is gone in any case.
  w->dialogs().pickLoaderField = [&](const nd::Value& data, QWidget*, const QString& title) -> std::optional<nd::Value> {
    pickerTitles << title;
    cursorLifted = QApplication::overrideCursor() == nullptr;
    return data.as_dict().at("vol");
  };
  w->session().setLoaderSettings(settings);
  ASSERT_TRUE(loadVolumeFile(*w, dir.filePath("anything.bin")));
  EXPECT_EQ(pickerTitles, QStringList{"Select Volume Data Field"});
  EXPECT_TRUE(cursorLifted);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(w->session().images().volume.shape(), (nd::Shape{2, 3, 4}));
  // arange(24) fills the array in order, so the last element, index 23, holds 23. It shows that
  // the picked field came through whole and in the right order.
  EXPECT_EQ(w->session().images().volume.get_i64(23), 23);
  ASSERT_TRUE(w->session().labelMaps().maps);
  EXPECT_EQ(w->session().labelMaps().maps->keys(), std::vector<std::string>{"Default"});
  EXPECT_EQ(w->session().labelMaps().maps->at("Default").as_array().get_i64(0), 1);
  EXPECT_EQ(w->session().labelMaps().notes, "3");

  // a ragged result is no array: one "Load Failed" box names the file and the reason; the
  // volume loaded before stays
  const nd::Array loaded = w->session().images().volume;
  settings.data_loader = {"myloaders", "ragged"};
  w->session().setLoaderSettings(settings);
  EXPECT_FALSE(w->loadVolumeData(0));
  EXPECT_EQ(dialogs.titles, (QStringList{"Load Failed"}));
  // value(0) gives an empty string when no box was recorded, so a failed check above does not turn
  // into an access past the end of the list.
  EXPECT_TRUE(dialogs.texts.value(0).startsWith("Could not load volume data from:"));
  EXPECT_TRUE(dialogs.texts.value(0).endsWith("\n\nThe selected data field is not a numeric array."));
  EXPECT_EQ(w->statusbar->currentMessage(),
            "Error Loading volume data: The selected data field is not a numeric array.");
  EXPECT_TRUE(w->session().images().volume.shares_buffer(loaded));
  // a function that is not there fails the load
  settings.data_loader = {"myloaders", ""};
  w->session().setLoaderSettings(settings);
  EXPECT_FALSE(w->loadVolumeData(0));
  EXPECT_TRUE(w->statusbar->currentMessage().startsWith("Error Loading volume data: "));
  EXPECT_TRUE(dialogs.texts.last().contains("loader function '' is not in module 'myloaders'"));
  EXPECT_TRUE(w->session().images().volume.shares_buffer(loaded));
}

TEST(WindowLoading, RefreshEdgeCases) {
  QTemporaryDir dir;
  const QString path = writeVolumeFile(dir, "scan.tif", rampVolume(2, 4, 3));
  Shell shell;
  auto w = built(shell);
  // no volume: nothing is touched, not even the status bar
  w->status_data_shape->setText("untouched");
  w->updateVolumeShow(0);
  EXPECT_EQ(w->status_data_shape->text(), "untouched");
  // OCTA without OCT: the OCTA panel shows the OCTA volume with its range, bar armed
  w->session().images().octa = rampVolume(2, 4, 3);
  // The range is set by hand because the volume is put into the session directly, without the load
  // that would compute it. 15 is the ramp's maximum, 10 + 3 + 2.
  w->session().images().octaRange = std::vector<double>{0.0, 15.0};
  w->_refreshOctaDisplay();
  EXPECT_EQ(w->widget_labeler_octa->voxmark_plot->volumeData.shape(), (nd::Shape{2, 4, 3}));
  EXPECT_TRUE(w->widget_labeler_octa->_overlay_colorbar_armed);
  // neither: cleared
  w->session().images().octa = nd::Array();
  w->_refreshOctaDisplay();
  EXPECT_FALSE(w->widget_labeler_octa->voxmark_plot->volumeData.valid());
  EXPECT_FALSE(w->widget_labeler_octa->_overlay_colorbar_armed);

  ASSERT_TRUE(loadVolumeFile(*w, path));
  // a hidden tool cursor stays hidden after the views were fitted, a visible one stays visible
  for (bool visible : {false, true}) {
    w->widget_labeler_a->voxmark_plot->cursorItem->setVisible(visible);
    w->widget_labeler_c->pixmark_plot->cursorItem->setVisible(visible);
    w->updateVolumeShow(7);
    EXPECT_EQ(w->widget_labeler_a->voxmark_plot->cursorItem->isVisible(), visible);
    EXPECT_EQ(w->widget_labeler_c->pixmark_plot->cursorItem->isVisible(), visible);
  }
  // the notes field is set without running its handler
  w->session().labelMaps().notes = "from the file";
  w->updateVolumeShow(0);
  EXPECT_EQ(w->toolbox_form->plainTextEdit_notes->toPlainText(), "from the file");
  EXPECT_EQ(w->session().labelMaps().notes, "from the file");
  // a map whose label en-face holds nothing yet: the panels keep their data and the en-face
  // panel its label image
  w->session().labelMaps().enfaces->set(w->_current_map_name().toStdString(), nd::Value());
  w->updateVolumeShow(0);
  EXPECT_TRUE(w->widget_labeler_a->voxmark_plot->volumeData.valid());
  EXPECT_TRUE(w->widget_labeler_c->pixmark_plot->labelImageData.valid());
  // no selected map: panels emptied, the summary still rewritten
  w->label_panel_form->treeWidget_maps->setSelectedItem(-1);
  w->status_data_shape->setText("stale");
  w->updateVolumeShow(0);
  EXPECT_FALSE(w->widget_labeler_a->voxmark_plot->volumeData.valid());
  EXPECT_FALSE(w->widget_labeler_octa->voxmark_plot->volumeData.valid());
  EXPECT_FALSE(w->widget_labeler_c->pixmark_plot->labelImageData.valid());
  EXPECT_TRUE(w->status_data_shape->text().contains("2 x 4 x 3"));
}

TEST(WindowLoading, ProgressDialogClosesAtTheValueOne) {
  Shell shell;
  auto w = built(shell);
  int cancelled = 0;
  // The dialog may be deleted while the test still refers to it; a QPointer then becomes null
  // instead of dangling.
  QPointer<QDialog> dialog = w->_create_progress_dialog("Working", "first", [&] { ++cancelled; });
  ASSERT_TRUE(dialog);
  auto* progress = qobject_cast<QProgressDialog*>(dialog.data());
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->windowTitle(), "Working");
  // With minimum and maximum both 0, QProgressDialog shows a busy bar without a percentage. The
  // value passed on updates therefore does not show progress; it tells the window whether the work
  // is done.
  EXPECT_EQ(progress->maximum(), 0);
  EXPECT_TRUE(progress->isVisible());
  w->_update_progress_dialog(dialog, 0, QString("second"));
  EXPECT_EQ(progress->labelText(), "second");
  EXPECT_TRUE(progress->isVisible());
  // The signal is emitted directly, so the test needs neither key events nor a focused window. The
  // callback has to run once and not twice.
  Q_EMIT progress->canceled();  // what the Escape key sends
  EXPECT_EQ(cancelled, 1);
  QPointer<QDialog> other = w->_create_progress_dialog("Again", "text");
  // The value 1 ends the work and closes the dialog, while the 0 used above just changes the text.
  w->_update_progress_dialog(other, 1);
  QApplication::processEvents();
  // processEvents() does not by itself carry out deletions requested with deleteLater(), so they
  // are sent explicitly here. The check below accepts both outcomes, a deleted dialog and a hidden
  // one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(!other || !other->isVisible());
}

TEST(WindowLoading, LaterEntryKeepsTheFileListAndLooksForNoOcta) {
  QTemporaryDir dir;
  QStringList vols;
  for (const char* name : {"a.tif", "b.tif", "c.tif"}) {
    vols << dir.filePath(name);
    FileIO::write_volume_data(vols.last(), rampVolume(2, 4, 3));
  }
  // Both the first and the third volume have an OCTA file beside them. Its absence after the step
  // to c.tif therefore comes from the load not looking, not from a missing file.
  FileIO::write_raw_volume(dir.filePath("c.octa"), rampVolume(2, 4, 3));
  FileIO::write_raw_volume(dir.filePath("a.octa"), rampVolume(2, 4, 3));
  Shell shell;
  auto w = built(shell);
  setFileSet(*w, vols);
  w->session().setLoaderSettings(voxmark::LoaderSettings{});  // both "default": the host readers
  ASSERT_TRUE(w->loadVolumeData(0));
  EXPECT_TRUE(w->session().images().octa.valid());  // a.octa beside the first entry
  const Ui_FormLabelPanel& f = *w->label_panel_form;
  EXPECT_EQ(f.comboBox_current_fn->count(), 3);
  EXPECT_EQ(f.comboBox_current_fn->itemText(2), "c.tif");
  ASSERT_TRUE(w->loadVolumeData(2));
  // This also shows that the overlay of a.tif was dropped and does not lie over another volume.
  EXPECT_FALSE(w->session().images().octa.valid());  // c.octa is not looked for
  EXPECT_EQ(w->session().volumeSet().current, 2);
  EXPECT_EQ(f.comboBox_current_fn->count(), 3);
  EXPECT_EQ(f.comboBox_current_fn->currentIndex(), 2);
  // The session counts entries from 0 and the form from 1, so entry 2 is shown as 3.
  EXPECT_EQ(f.spinBox_current_idx->value(), 3);
  EXPECT_EQ(f.spinBox_current_idx->maximum(), 3);
  EXPECT_EQ(f.spinBox_total->value(), 3);
  EXPECT_EQ(w->statusbar->currentMessage(), "Volume data loaded successfully: 3/3");
  EXPECT_TRUE(w->status_data_shape->text().startsWith("Vol 3/3"));
}

TEST(WindowLoading, TheEnfacePanelShowsTheProjectionItsMenuShowsFromTheLoadOn) {
  QTemporaryDir dir;
  // values that repeat with a period unrelated to the frame size: the four projections differ
  const nd::Array volume = countingVolume<std::uint16_t>(3, 8, 5, 37);
  const QString path = writeVolumeFile(dir, "scan.tif", volume);
  for (const char* projection : {"Maximum", "Minimum", "Thickness", "Mean"}) {
    // A new window each time, because the projection has to be chosen before the first load; in a
    // window already used, the choice would cause a redraw by itself.
    Shell shell;
    auto w = built(shell);
    // chosen before any volume is loaded
    w->widget_labeler_c->ui->comboBox_projection->setCurrentText(projection);
    ASSERT_EQ(w->widget_labeler_c->ui->comboBox_projection->currentText(), projection);
    ASSERT_TRUE(loadVolumeFile(*w, path)) << projection;
    // The expected image is built from the session's own rows and slab, so a difference can only
    // come from the projection used by the load and not from the boundaries.
    const nd::Array expected = voxmark::core::_generateEnfaceImage(
        w->session().images().volume, *w->session().boundary().top, *w->session().boundary().bottom, w->session().boundary().slab.get(), projection, true, w->session().boundary().useSlab);
    const nd::Array mean = voxmark::core::_generateEnfaceImage(w->session().images().volume, *w->session().boundary().top, *w->session().boundary().bottom,
                                                               w->session().boundary().slab.get(), "Mean", true, w->session().boundary().useSlab);
    // If a projection gave the same image as "Mean", a load that ignored the menu would pass
    // unseen. The case is given up in that event.
    if (std::string(projection) != "Mean") {
      ASSERT_NE(imageBytes(expected), imageBytes(mean)) << projection << ": the case would not tell them apart";
    }
    EXPECT_EQ(imageBytes(w->session().boundary().displayEnface), imageBytes(expected)) << projection;
    // The panel shows the 3 x 5 projection widened to a square, so it is compared with the
    // upsampled image, while the session keeps the native one.
    const nd::Array& shown = w->widget_labeler_c->pixmark_plot->imageItem->image();
    EXPECT_EQ(imageBytes(shown), imageBytes(voxmark::core::_nearest_square_upsample(expected))) << projection;
  }
}

TEST(WindowLoading, BoundaryControlsRefillAndRead) {
  Shell shell;
  auto w = built(shell);
  Ui_SurfacePanel& f = *w->boundary_form;
  // no curves: the controls stay as they are
  f.comboBox_upper_layer->addItem("kept");
  w->_updateBoundaryLayerControls();
  EXPECT_EQ(f.comboBox_upper_layer->currentText(), "kept");
  EXPECT_EQ(w->_curves_dict(), nullptr);
  EXPECT_THROW(w->_getBoundaryFromControls("upper"), nd::ValueError);

  // The dictionary's order is Upper, Lower, ILM, while the rows from the top are 0, 4, 9. The
  // tests below need the difference: the lists follow the layers, the fallback by index follows
  // the dictionary.
  nd::Dict curves{{"Upper", nd::Array::full<std::int16_t>({2, 3}, 0)},
                  {"Lower", nd::Array::full<std::int16_t>({2, 3}, 9)},
                  {"ILM", nd::Array::full<std::int16_t>({2, 3}, 4)}};
  w->session().boundary().curves = nd::Dict{{"curves", curves}};
  // Refilling a combo box would normally emit currentTextChanged, and handlers of it would run on
  // a half-filled list. The spy shows that the refill keeps the signal back.
  QSignalSpy upperChanged(f.comboBox_upper_layer, &QComboBox::currentTextChanged);
  f.spinBox_upper_offset->setValue(2);
  f.spinBox_lower_offset->setValue(-1);
  w->_updateBoundaryLayerControls(false);  // offsets kept, no signal
  EXPECT_EQ(upperChanged.count(), 0);
  EXPECT_EQ(f.spinBox_upper_offset->value(), 2);
  EXPECT_EQ(f.comboBox_upper_layer->currentText(), "1.ILM");
  EXPECT_EQ(f.comboBox_lower_layer->currentText(), "2.Lower");
  // The upper control points at ILM, flat at row 4, and its offset is 2: 4 + 2 = 6.
  EXPECT_EQ(w->_getBoundaryFromControls("upper").get_i64(0), 6);
  // Case matters: "Upper" is not "upper", so the lower control is read, 9 with the offset -1.
  EXPECT_EQ(w->_getBoundaryFromControls("Upper").get_i64(0), 8);  // any other text: lower
  // A text that names no curve falls back to the index, held within the dictionary: -3 becomes the
  // first key, "Upper", and 99 the last, "ILM".
  EXPECT_EQ(w->_resolveCurveFromCombo("nothing", -3), "Upper");
  EXPECT_EQ(w->_resolveCurveFromCombo("nothing", 99), "ILM");
  // Without an argument the offsets are reset to 0, as suits new curves; the call with false above
  // kept them.
  w->_updateBoundaryLayerControls();
  EXPECT_EQ(f.spinBox_upper_offset->value(), 0);
  EXPECT_EQ(f.spinBox_lower_offset->value(), 0);
}

TEST(WindowLoading, VolumeSourceMappingIsReadOnlyFromMatAndKvdFiles) {
  QTemporaryDir dir;
  const nd::Array vol = rampVolume(2, 3, 4);
  // The suffix is in capitals, so the choice by file type has to ignore case.
  const QString mat = dir.filePath("rec.MAT");
  const QString kvd = dir.filePath("rec.kvd");
  const QString tif = dir.filePath("rec.tif");
  FileIO::write_mat_file(mat, nd::Dict{{"oct", vol}, {"other", vol}});
  FileIO::write_kvd_file(kvd, nd::Dict{{"volume", vol}});
  FileIO::write_volume_data(tif, vol);
  Shell shell;
  auto w = built(shell);
  const nd::Value fromMat = w->_read_volume_source_dict(mat);
  ASSERT_TRUE(fromMat.is_dict());
  EXPECT_TRUE(fromMat.as_dict().contains("oct") && fromMat.as_dict().contains("other"));
  ASSERT_TRUE(w->_read_volume_source_dict(kvd).is_dict());
  EXPECT_TRUE(w->_read_volume_source_dict(tif).is_none());
  EXPECT_TRUE(w->_read_volume_source_dict(dir.filePath("missing.tif")).is_none());
  // a mapping goes through the field picker; a plain volume file through the host reader
  QString pickerTitle;
  // The stub takes the second field, so the array that comes back went through the picker and was
  // not simply the first one in the file.
  w->dialogs().pickLoaderField = [&](const nd::Value& data, QWidget*, const QString& title) -> std::optional<nd::Value> {
    pickerTitle = title;
    return data.as_dict().at("other");
  };
  EXPECT_EQ(w->_load_volume_array_from_path(mat, "Pick").shape(), (nd::Shape{2, 3, 4}));
  EXPECT_EQ(pickerTitle, "Pick");
  // Cleared, so that a title found after the next call could only come from a picker opened for
  // the plain volume file.
  pickerTitle.clear();
  EXPECT_EQ(w->_load_volume_array_from_path(tif, "Pick").shape(), (nd::Shape{2, 3, 4}));
  EXPECT_TRUE(pickerTitle.isEmpty());
}

TEST(WindowLoading, VolumeCanvasesKeepTheWindowsSlabMask) {
  QTemporaryDir dir;
  const QString path = writeVolumeFile(dir, "scan.tif", rampVolume(2, 9, 4));
  Shell shell;
  auto w = built(shell);
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  zolvix::VoxmarkPlot* octa = w->widget_labeler_octa->voxmark_plot;
  ASSERT_TRUE(loadVolumeFile(*w, path));
  // the very mask object, shared rather than copied or densified, with its rows
  ASSERT_TRUE(w->session().boundary().slab);
  for (zolvix::VoxmarkPlot* p : {image, octa}) {
    // The addresses are compared: both canvases and the session hold the same mask object. A copy
    // with equal content would fail, which guards against holding a large mask several times.
    EXPECT_EQ(p->slabMask().get(), static_cast<const void*>(w->session().boundary().slab.get()));
    EXPECT_EQ(p->slabUpperMin().as_int(), 0);
    EXPECT_EQ(p->slabLowerMax().as_int(), *w->session().boundary().bottom);
  }
  // a boundary change rebuilds the slab after the debounce and both canvases get the new one
  const auto before = w->session().boundary().slab;
  w->boundary_form->spinBox_upper_offset->setValue(2);
  // The rebuild runs from a timer after the change, so the event loop has to run until the mask is
  // a different one, for 3 seconds at most.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->session().boundary().slab != before; }, 3000));
  for (zolvix::VoxmarkPlot* p : {image, octa}) {
    EXPECT_EQ(p->slabMask().get(), static_cast<const void*>(w->session().boundary().slab.get()));
    // The default upper curve lies at row 0, so an offset of 2 puts the top of the slab at row 2.
    EXPECT_EQ(p->slabUpperMin().as_int(), 2);
  }
  // the OCTA panel's refresh sends the slab only when mask and both rows are all present
  const auto held = w->session().boundary().slab;
  // Without a mask the refresh must leave the canvas as it is, which is seen by the old mask still
  // being there.
  w->session().boundary().slab.reset();
  w->_refreshOctaDisplay();
  EXPECT_EQ(octa->slabMask().get(), static_cast<const void*>(held.get()));
  w->session().boundary().slab = held;
  w->session().boundary().bottom.reset();
  // The canvas is emptied first, so a slab sent in spite of the missing bottom row would show up
  // as a mask that is no longer null.
  octa->setSlab(nullptr, nd::Value(), nd::Value());
  w->_refreshOctaDisplay();
  EXPECT_EQ(octa->slabMask(), nullptr);
}

TEST(WindowLoading, MeasurementTableShowsTheNewMapsAfterEveryLoad) {
  QTemporaryDir dir;
  // three volumes, each with a label map holding one label value of its own
  const struct {
    const char* name;
    int label;
  } files[] = {{"a", 3}, {"b", 5}, {"c", 6}};
  for (const auto& f : files) {
    FileIO::write_volume_data(dir.filePath(QString(f.name) + ".tif"), rampVolume(2, 4, 3));
    nd::Array map = nd::Array::zeros(nd::DType::u8, {2, 4, 3});
    // One labelled voxel with a value belonging to that file alone, so the column title tells
    // which map was counted.
    map.data<std::uint8_t>()[1] = std::uint8_t(f.label);
    FileIO::write_kvd_file(dir.filePath(QString(f.name) + "_lmp.kvd"),
                           nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"m", map}}}}}});
  }
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  dialogs.answer = "Replace";
  w->dialogs().runDialog = dialogs.runner();
  QString chosen;
  w->dialogs().getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) { return chosen; };
  // True when the table has counted the expected map. It is polled, since the count may be
  // finished after the load has returned, and it gives false and not a failure while the size is
  // still wrong.
  auto shows = [&](int label) {
    const auto* m = w->measurement_table_model.data();
    // Counted, not merely emptied by the load: the table knows the new map's size.
    if (m->measurements().total_volume != 2 * 4 * 3) return false;
    if (label == 0) return m->columnCount() == 0;  // a map without labels
    return m->columnCount() == 1 && m->headerData(0, Qt::Horizontal).toString() == QString("Label %1").arg(label);
  };
  // The order is part of the test: each road starts from what the one before left. Neighbouring
  // rows expect different labels (3, 5, 3, 6, 3, 6, none), so a table that was not refreshed fails
  // at the next road.
  const struct {
    const char* road;
    std::function<void()> load;
    int label;
  } roads[] = {
      {"Load Data... first", [&] { chosen = dir.filePath("a.tif"); w->onLoadVolume(); }, 3},
      {"Load Data... again", [&] { chosen = dir.filePath("b.tif"); w->onLoadVolume(); }, 5},
      {"drop", [&] { w->load_dropped_volume_files({dir.filePath("a.tif"), dir.filePath("c.tif")}); }, 3},
      {"step to the next volume", [&] { w->onNextImage(); }, 6},
      {"step back", [&] { w->onPrevImage(); }, 3},
      {"loadVolumeData", [&] { w->loadVolumeData(1); }, 6},
      // a workspace volume comes with an empty map: no label column is left from the last file
      {"workspace volume", [&] { w->_load_volume_from_array("scan", rampVolume(2, 4, 3)); }, 0},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.road);
    r.load();
    // The lambda asks again on each try, as one look right after the load could come before the
    // count is done.
    EXPECT_TRUE(eventually([&] { return shows(r.label); }));
  }
}

TEST(WindowLoading, AKeptTwoAxisOctaIsShownAsOneFrameAndTheLoadGoesOn) {
  QTemporaryDir dir;
  const QString scan = writeVolumeFile(dir, "scan.tif", rampVolume(2, 4, 3));
  nd::Array image = nd::Array::zeros(nd::DType::f32, {4, 3});
  // The values 0 to 11 give the range {0, 11} that is checked below for the kept image.
  for (int i = 0; i < 12; ++i) image.data<float>()[i] = float(i);
  FileIO::write_mat_file(dir.filePath("scan_octa.mat"), nd::Dict{{"octa", image}});
  FileIO::write_mat_file(dir.filePath("image.mat"), nd::Dict{{"octa", image}});
  struct Case {
    const char* name;
    bool companion;  // found beside the volume by Load Data, else chosen with "Load OCTA"
    const char* answer;
    bool kept;
  };
  const Case cases[] = {{"companion kept", true, "&No", true},
                        {"companion cleared", true, "&Yes", false},
                        {"chosen file kept", false, "&No", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    auto w = built(shell);
    DialogRecorder dialogs;
    dialogs.answer = c.answer;
    w->dialogs().runDialog = dialogs.runner();
    QString chosen = scan;
    w->dialogs().getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) { return chosen; };
    w->dialogs().pickLoaderField = [](const nd::Value& data, QWidget*, const QString&) -> std::optional<nd::Value> {
      return data.as_dict().at("octa");
    };
    if (!c.companion) {
      // The companion is renamed for a moment, so loading the volume finds no OCTA file and the
      // one question comes from onLoadOCTA(). Afterwards it gets its name back, so the cases do
      // not depend on their order.
      QFile::rename(dir.filePath("scan_octa.mat"), dir.filePath("aside.mat"));
      w->onLoadVolume();
      ASSERT_TRUE(w->session().images().volume.valid());
      chosen = dir.filePath("image.mat");
      w->onLoadOCTA();
      QFile::rename(dir.filePath("aside.mat"), dir.filePath("scan_octa.mat"));
    } else {
      w->onLoadVolume();
    }
    EXPECT_EQ(dialogs.titles, QStringList{"OCTA Size Mismatch"});
    // The 4 x 3 image is given a frame axis before it is compared, so the message speaks of (1, 4,
    // 3) against a volume of 2 frames.
    EXPECT_TRUE(dialogs.texts.value(0).startsWith("The OCTA data size (1, 4, 3) does not match"));
    // the volume is loaded whatever the answer
    ASSERT_TRUE(w->session().images().volume.valid());
    EXPECT_EQ(w->session().images().volume.shape(), (nd::Shape{2, 4, 3}));
    EXPECT_EQ(w->session().labelMaps().maps->keys(), std::vector<std::string>{"Default"});
    EXPECT_TRUE(w->statusbar->currentMessage().startsWith(c.companion ? "Volume data loaded" : "Loaded OCTA: "));
    EXPECT_EQ(w->session().images().octa.valid(), c.kept);
    if (c.kept) {
      EXPECT_EQ(w->session().images().octa.shape(), (nd::Shape{1, 4, 3}));
      EXPECT_EQ(*w->session().images().octaRange, (std::vector<double>{0.0, 11.0}));
    }
    // every later refresh works: the summary, the views, the frames
    for (int frame : {2, 1}) {
      w->boundary_form->spinBox_current_frame_idx->setValue(frame);
      w->updateVolumeShow(0);
      EXPECT_TRUE(w->status_data_shape->text().contains("Shape: 2 x 4 x 3"));
      EXPECT_EQ(w->status_data_shape->text().contains("OCTA: 1 x 4 x 3"), c.kept);
      // This holds for both answers: with the OCTA data cleared, the panel shows the volume
      // itself.
      EXPECT_TRUE(w->widget_labeler_octa->voxmark_plot->volumeData.valid());
      EXPECT_TRUE(w->widget_labeler_a->voxmark_plot->volumeData.valid());
    }
  }
}

TEST(WindowLoading, OctaDataOfNoUsableShapeIsRefusedAndTheHeldOneStays) {
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  const nd::Array held = rampVolume(2, 4, 3);
  // Data of a usable shape is accepted even though no volume is loaded; it is the one that the
  // refusals below must leave in place.
  ASSERT_TRUE(w->_apply_octa_data(held, "held.octa"));
  const struct {
    const char* name;
    nd::Array data;
    const char* shape;
  } cases[] = {{"one axis", nd::Array::zeros(nd::DType::u8, {5}), "(5,)"},
               {"four axes", nd::Array::zeros(nd::DType::u8, {2, 4, 3, 2}), "(2, 4, 3, 2)"},
               {"no elements", nd::Array::zeros(nd::DType::u8, {0, 4, 3}), "(0, 4, 3)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.clear();
    EXPECT_FALSE(w->_apply_octa_data(c.data, "bad.octa"));
    ASSERT_EQ(dialogs.titles, QStringList{"Load Failed"});
    EXPECT_TRUE(dialogs.texts[0].contains(QString("has the shape ") + c.shape)) << dialogs.texts[0].toStdString();
    EXPECT_TRUE(w->session().images().octa.shares_buffer(held));
    // The summary is rebuilt after each refusal. There is nothing to compare; the call has to get
    // through with the data that is held.
    w->_update_volume_status_bar();
  }
}

TEST(WindowLoading, ColourOctaStacksBecomeGreyInTheirOwnType) {
  // Channels last (3 or 4): 0.299 r + 0.587 g + 0.114 b summed in float32 in that order, then
  // back to the stack's type as numpy's astype converts (integers truncate toward zero);
  // greyscale stacks and single images pass through with a frame axis.
  auto expected = [](const nd::Array& colour) {
    const std::int64_t c = colour.dim(3), n = colour.size() / c;
    nd::Array grey(nd::DType::f32, {colour.dim(0), colour.dim(1), colour.dim(2)});
    for (std::int64_t i = 0; i < n; ++i) {
      // Each product and the partial sum are stored as float, so the rounding happens step by
      // step. For the first pixel (0, 1, 255) the sum is 0.587 + 29.07 = 29.657, which becomes 29
      // in an integer type, not 30. A fourth channel is skipped, as i * c moves on by the whole
      // pixel.
      const float a = 0.299f * float(colour.get_f64(i * c)), b = 0.587f * float(colour.get_f64(i * c + 1)),
                  d = 0.114f * float(colour.get_f64(i * c + 2));
      const float ab = a + b;
      grey.data<float>()[i] = ab + d;
    }
    // A float32 stack already has the type of the sum and is returned directly; the others are
    // converted back.
    return colour.dtype() == nd::DType::f32 ? grey : grey.astype(colour.dtype());
  };
  // Eighteen values fill the 2 x 1 x 3 x 3 stack exactly once. With four channels there are 24
  // elements, and the last six start again from the front.
  const double samples[] = {0, 1, 255, 254, 17, 200, 255, 255, 255, 3, 250, 128, 7, 9, 11, 255, 0, 255};
  for (const nd::DType dt : {nd::DType::u8, nd::DType::u16, nd::DType::i16, nd::DType::f32, nd::DType::f64}) {
    for (const std::int64_t channels : {3, 4}) {
      SCOPED_TRACE(testing::Message() << nd::dtype_name(dt) << " x " << channels);
      nd::Array colour(dt, {2, 1, 3, channels});
      for (std::int64_t i = 0; i < colour.size(); ++i)
        nd::dispatch(dt, [&](auto tag) {
          using T = typename decltype(tag)::type;
          // The factor 257 spreads the samples over the whole uint16 range, 255 * 257 = 65535.
          // Floating types get an extra 0.5, so a conversion that cut off fractions would be
          // noticed.
          colour.data<T>()[i] = T(samples[i % 18] * (dt == nd::DType::u16 ? 257 : 1) + (nd::is_floating(dt) ? 0.5 : 0));
        });
      const nd::Array grey = WorkbenchWindowClass::_as_grayscale_volume(colour);
      EXPECT_TRUE(grey.equals(expected(colour)));
    }
  }
  const nd::Array single = rampVolume(1, 4, 5).reshape({4, 5});
  EXPECT_EQ(WorkbenchWindowClass::_as_grayscale_volume(single).shape(), (nd::Shape{1, 4, 5}));
  EXPECT_TRUE(WorkbenchWindowClass::_as_grayscale_volume(rampVolume(2, 4, 5)).equals(rampVolume(2, 4, 5)));
  // A last axis of 2 is neither a colour stack nor a frame axis that could be added, so the result
  // is an invalid array. Callers have to test valid() before using it.
  EXPECT_FALSE(WorkbenchWindowClass::_as_grayscale_volume(nd::Array(nd::DType::u8, {2, 3, 4, 2})).valid());
}

}  // namespace test_window_loading
