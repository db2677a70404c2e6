// Editing glue of the window on a small volume set directly into its state: B-scan strokes,
// en-face write-back and undo through the background worker, the debounced measurements, and
// results for maps that were deleted or replaced meanwhile.
#include <gtest/gtest.h>

#include <cstring>

#include <QTest>
#include <functional>

#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "wait_for.h"
#include "window_fixture.h"
#include "zolvix_ext_voxmark/core/square.h"

using voxmark::WorkbenchWindowClass;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_editing {

namespace {

constexpr std::int64_t F = 3, D = 8, W = 6;

/// A window with a 3 x 8 x 6 volume, one empty map "Default" selected, its label en-face shown.
std::unique_ptr<WorkbenchWindowClass> editingWindow(Shell& shell) {
  auto w = built(shell);
  // The state below is placed by hand, without everything a load builds: a step that fails on
  // it tells the user in a box, which is closed here rather than waited on.
  w->dialogs().runDialog = [](QDialog&) { return int(QDialog::Rejected); };
  placeVolume(*w, {F, D, W});
  const nd::Array map = nd::Array::zeros(nd::DType::u8, {F, D, W});
  w->session().labelMaps().maps = nd::Dict{{"Default", nd::Value(map)}};
  const nd::Array enface = nd::Array::zeros(nd::DType::u8, {F, W});
  w->session().labelMaps().enfaces = nd::Dict{{"Default", nd::Value(enface)}};
  w->session().boundary().displayEnface = nd::Array::zeros(nd::DType::u8, {F, W});
  w->label_panel_form->treeWidget_maps->setListData({"Default"});
  w->label_panel_form->treeWidget_maps->setSelectedItem(0);
  w->_set_enface_plot_data(w->session().boundary().displayEnface, enface);
  w->_updateEnfaceLastSynced("Default", enface);
  return w;
}

QString cell(WorkbenchWindowClass& w, int row, int col) {
  auto* m = w.measurement_table_model.data();
  return m->data(m->index(row, col)).toString();
}

}  // namespace

TEST(WindowEditing, BScanStrokeUpdatesMapEnfaceAndThenTheTable) {
  Shell shell;
  auto w = editingWindow(shell);
  nd::Array stroke = mapOf(*w).copy();
  auto* s = stroke.data<std::uint8_t>();
  s[(1 * D + 2) * W + 4] = 5;  // frame 1, rows 2 and 3, column 4
  s[(1 * D + 3) * W + 4] = 5;
  s[(2 * D + 0) * W + 0] = 9;  // frame 2 is not listed: not copied
  const nd::Array panelBuffer = w->_enface_plot()->labelImageData;  // held: its address is not reused
  w->onLabelVolumeChanged(stroke, QList<int>{1});

  const auto* m = mapOf(*w).data<std::uint8_t>();
  EXPECT_EQ(m[(1 * D + 2) * W + 4], 5);
  EXPECT_EQ(m[(1 * D + 3) * W + 4], 5);
  EXPECT_EQ(m[(2 * D + 0) * W + 0], 0);
  const nd::Array& enface = w->session().labelMaps().enfaces->at("Default").as_array();
  EXPECT_EQ(enface.data<std::uint8_t>()[1 * W + 4], 5);
  EXPECT_EQ(enface.data<std::uint8_t>()[2 * W + 0], 0);
  const nd::Array& synced = w->session().labelMaps().syncedEnfaces.at("Default").as_array();
  EXPECT_EQ(synced.data<std::uint8_t>()[1 * W + 4], 5);
  EXPECT_FALSE(synced.shares_buffer(enface));  // a copy
  // the en-face panel shows the new label en-face: the stroke's rows are drawn again in the
  // panel's own square image, which then is the whole en-face stretched
  const nd::Array& square = w->_enface_plot()->labelImageData;
  const nd::Array shown = w->_downsample_enface_label_from_plot(square);
  EXPECT_EQ(shown.data<std::uint8_t>()[1 * W + 4], 5);
  EXPECT_EQ(square.raw(), panelBuffer.raw());
  const nd::Array stretched = voxmark::core::_nearest_square_upsample(enface);
  ASSERT_EQ(square.shape(), stretched.shape());
  EXPECT_EQ(std::memcmp(square.raw(), stretched.raw(), square.nbytes()), 0);

  // the table follows after the debounce, from the counts kept up to date by the stroke
  EXPECT_TRUE(w->_measurement_timer->isActive());
  EXPECT_EQ(w->measurement_table_model->columnCount(), 0);
  EXPECT_EVENTUALLY(w->measurement_table_model->columnCount() == 1, 5000);
  EXPECT_EQ(w->measurement_table_model->headerData(0, Qt::Horizontal).toString(), "Label 5");
  EXPECT_EQ(cell(*w, 0, 0), "2 (1.39%)");  // 2 of 144 voxels
  EXPECT_EQ(cell(*w, 1, 0), "1 (5.56%)");  // 1 of 18 pixels
}

TEST(WindowEditing, BScanStrokeWithoutFrameListCopiesEveryFrame) {
  Shell shell;
  auto w = editingWindow(shell);
  nd::Array stroke = nd::Array::full<std::uint8_t>({F, D, W}, 3);
  w->onLabelVolumeChanged(stroke, std::nullopt);
  const auto* m = mapOf(*w).data<std::uint8_t>();
  for (std::int64_t i = 0; i < F * D * W; ++i) ASSERT_EQ(m[i], 3) << i;
  const nd::Array& enface = w->session().labelMaps().enfaces->at("Default").as_array();
  for (std::int64_t i = 0; i < F * W; ++i) ASSERT_EQ(enface.data<std::uint8_t>()[i], 3) << i;
}

TEST(WindowEditing, BScanStrokeEnfaceRowsUseTheSlabChoiceOfTheRebuild) {
  // The slab mask keeps rows 2..3 of every column; whether it applies is the window's
  // use_slab_mask, which a rebuild of the label en-face follows too. A stroke's en-face rows
  // must agree with that rebuild.
  for (const bool useMask : {true, false}) {
    SCOPED_TRACE(useMask ? "mask used" : "mask not used");
    Shell shell;
    auto w = editingWindow(shell);
    w->session().boundary().top = 0;
    w->session().boundary().bottom = D;
    w->session().boundary().slab = std::make_shared<const voxmark::core::SlabMask>(voxmark::core::SlabMask::from_intervals(
        F, D, W, std::vector<std::int32_t>(F * W, 2), std::vector<std::int32_t>(F * W, 4)));
    w->session().boundary().useSlab = useMask;
    nd::Array stroke = mapOf(*w).copy();
    stroke.data<std::uint8_t>()[(1 * D + 6) * W + 4] = 5;  // outside the mask's rows
    stroke.data<std::uint8_t>()[(1 * D + 2) * W + 1] = 3;  // inside them
    w->onLabelVolumeChanged(stroke, QList<int>{1});

    const nd::Array& enface = w->session().labelMaps().enfaces->at("Default").as_array();
    const nd::Array rebuilt = voxmark::core::_generateEnfaceImage(mapOf(*w), 0, D, w->session().boundary().slab.get(), "Maximum",
                                                                  false, useMask);
    for (std::int64_t x = 0; x < W; ++x)
      EXPECT_EQ(enface.data<std::uint8_t>()[1 * W + x], rebuilt.data<std::uint8_t>()[1 * W + x]) << x;
    EXPECT_EQ(enface.data<std::uint8_t>()[1 * W + 4], useMask ? 0 : 5);
    EXPECT_EQ(enface.data<std::uint8_t>()[1 * W + 1], 3);
  }
}

TEST(WindowEditing, BScanStrokesReachThe3DViewCoalescedAndOnlyWhileItIsShown) {
  Shell shell;
  auto w = editingWindow(shell);
  voxmark::VoxelSceneView* view = w->widget_label_3d;
  ASSERT_NE(view, nullptr);
  nd::Array stroke = mapOf(*w).copy();
  stroke.data<std::uint8_t>()[(1 * D + 2) * W + 4] = 5;
  w->onLabelVolumeChanged(stroke, QList<int>{1});
  stroke.data<std::uint8_t>()[(2 * D + 2) * W + 4] = 6;
  w->onLabelVolumeChanged(stroke, QList<int>{2});
  // Not shown yet: the view only remembers the edits, nothing is drawn.
  EXPECT_TRUE(view->label_update_pending());
  EXPECT_EQ(view->label_updates(), 0);

  shell.widget.resize(900, 700);
  shell.widget.show();
  EXPECT_EVENTUALLY(view->label_updates() == 1, 10000);  // both strokes in one update
  EXPECT_FALSE(view->label_update_pending());
  EXPECT_TRUE(view->scene().label_volume().shares_buffer(mapOf(*w)));
}

TEST(WindowEditing, TheCanvasesShowTheSessionsMapBufferWhicheverWayTheMapCameIn) {
  Shell shell;
  auto w = editingWindow(shell);
  w->dialogs().getTextInput = [](QWidget*, const QString&, const QString&, const QString&) { return QString("Added"); };
  // Both B-scan canvases show and edit the current map's own storage: no canvas holds a copy.
  auto canvasesShareTheCurrentMap = [&] {
    const nd::Array& map = *w->session().labelMaps().labels(w->_current_map_name());
    for (zolvix::VoxmarkPlot* plot : w->_volume_plots())
      if (!plot->labelVolumeData().shares_buffer(map) || plot->labelVolumeData().raw() != map.raw()) return false;
    return true;
  };
  ASSERT_EQ(w->_volume_plots().size(), 2u);
  struct Case {
    const char* what;
    std::function<void()> change;
    QString current;
  } cases[] = {
      {"selected at the start", [] {}, "Default"},
      {"a map added", [&] { w->onAddLabelMap(); }, "Added"},
      {"back to the first map", [&] { w->label_panel_form->treeWidget_maps->setSelectedItem(0); }, "Default"},
      {"a workspace map imported",
       [&] { w->_load_label_from_array("lab", nd::Value(nd::Array::full<std::uint8_t>({F, D, W}, 2))); }, "lab"},
      {"an accepted en-face write-back (written into the same buffer)",
       [&] {
         const nd::Array before = currentMap(*w);
         const auto [img, mask] = paintEnface(*w, 1, 1, 4);
         w->onLabelEnfaceChanged(img, mask, 4, img);
         EXPECT_EVENTUALLY(currentMap(*w).data<std::uint8_t>()[(1 * D + 4) * W + 1] == 4, 5000);
         EXPECT_TRUE(currentMap(*w).shares_buffer(before) && currentMap(*w).raw() == before.raw());
       },
       "lab"},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(w->_current_map_name(), c.current) << c.what;
    EXPECT_TRUE(canvasesShareTheCurrentMap()) << c.what;
  }
}

TEST(WindowEditing, TheEnfacePanelTakesEachNewLabelEnfaceIntoTheBufferItShows) {
  // Map switches, new maps and imports give the en-face panel a whole label en-face of the
  // stretched shape it shows: it is written into the panel's buffer (no fresh pages), shows
  // exactly the new pixels, and the panel never holds the session's en-face itself.
  Shell shell;
  auto w = editingWindow(shell);
  w->dialogs().getTextInput = [](QWidget*, const QString&, const QString&, const QString&) { return QString("Added"); };
  zolvix::PixmarkPlot* p = w->_enface_plot();
  ASSERT_TRUE(p && p->labelImageData.valid());
  ASSERT_EQ(p->labelImageData.shape(), (nd::Shape{W, W}));
  const void* buffer = p->labelImageData.raw();
  auto shownRight = [&](const nd::Array& enface) {
    const nd::Array& shown = p->labelImageData;
    return shown.equals(voxmark::core::_nearest_square_upsample(enface)) && !shown.shares_buffer(enface) &&
           p->labelImageItem->image().shares_buffer(shown) && p->labelImageItem->image().equals(shown);
  };
  auto currentEnface = [&] { return w->session().labelMaps().enfaces->find(w->_current_map_name().toStdString())->as_array(); };
  nd::Array given = nd::Array::zeros(nd::DType::u8, {F, W});
  for (std::int64_t i = 0; i < given.size(); ++i) given.data<std::uint8_t>()[i] = std::uint8_t(i % 4);
  struct Case {
    const char* what;
    std::function<nd::Array()> change;  // the en-face the panel shows then
  } cases[] = {
      {"given by the window", [&] { w->_set_enface_plot_data({}, given); return given; }},
      {"a map added", [&] { w->onAddLabelMap(); return currentEnface(); }},
      {"a workspace map imported",
       [&] {
         w->_load_label_from_array("lab", nd::Value(nd::Array::full<std::uint8_t>({F, D, W}, 2)));
         return currentEnface();
       }},
      {"back to the first map",
       [&] {
         w->label_panel_form->treeWidget_maps->setSelectedItem(0);
         return currentEnface();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const nd::Array enface = c.change();
    ASSERT_TRUE(enface.valid());
    EXPECT_TRUE(shownRight(enface));
    EXPECT_EQ(p->labelImageData.raw(), buffer) << "the panel's buffer is reused";
  }

  // A buffer held elsewhere (a kept handle) is never written: the panel takes a new one.
  const nd::Array kept = p->labelImageData;
  const nd::Array keptPixels = kept.copy();
  w->_set_enface_plot_data({}, given);
  EXPECT_TRUE(shownRight(given));
  EXPECT_NE(p->labelImageData.raw(), kept.raw());
  EXPECT_TRUE(kept.equals(keptPixels));
}

TEST(WindowEditing, ASquareLabelEnfaceIsNeverSharedWithThePanel) {
  // Frames == A-scans: the en-face is shown as it is, and the write-back's snapshot of the
  // panel is the panel's own array. Whichever road, the panel and the session never share
  // pixels: the panel's buffer is written only while nobody else holds it.
  Shell shell;
  auto w = editingWindow(shell);
  constexpr std::int64_t S = 6;
  w->session().images().volume = nd::Array::zeros(nd::DType::u8, {S, D, S});
  zolvix::PixmarkPlot* p = w->_enface_plot();
  auto square = [](int seed) {
    nd::Array a(nd::DType::u8, {S, S});
    for (std::int64_t i = 0; i < a.size(); ++i) a.data<std::uint8_t>()[i] = std::uint8_t((i + seed) % 5);
    return a;
  };
  nd::Array first = square(1);
  w->_set_enface_plot_data({}, first);
  EXPECT_TRUE(p->labelImageData.equals(first));
  EXPECT_FALSE(p->labelImageData.shares_buffer(first));
  const void* buffer = p->labelImageData.raw();
  nd::Array second = square(2);
  w->_set_enface_plot_data({}, second);
  EXPECT_EQ(p->labelImageData.raw(), buffer) << "written into the panel's buffer";
  EXPECT_FALSE(p->labelImageData.shares_buffer(second));
  second.data<std::uint8_t>()[0] = 77;
  first.data<std::uint8_t>()[1] = 77;
  EXPECT_TRUE(p->labelImageData.equals(square(2))) << "the panel holds its own pixels";

  // The write-back's snapshot is the panel's array itself; shown again or replaced, it stays
  // what it was and the panel keeps its own copy.
  const nd::Array snapshot = w->_downsample_enface_label_from_plot(p->labelImageData);
  ASSERT_TRUE(snapshot.shares_buffer(p->labelImageData)) << "the fixture: no resize, the same array";
  const nd::Array snapshotPixels = snapshot.copy();
  const nd::Array third = square(3);
  w->_set_enface_plot_data({}, third);
  EXPECT_TRUE(p->labelImageData.equals(third));
  EXPECT_TRUE(snapshot.equals(snapshotPixels)) << "the snapshot is not written over";
  w->_set_enface_plot_data({}, snapshot);
  EXPECT_TRUE(p->labelImageData.equals(snapshotPixels));
  EXPECT_FALSE(p->labelImageData.shares_buffer(snapshot));
  p->labelImageData.data<std::uint8_t>()[2] = 99;
  EXPECT_TRUE(snapshot.equals(snapshotPixels));
}

// The write-back's capture brings the panel's square label image to native size in a buffer
// kept from capture to capture (fresh memory pays a page fault per page on every en-face
// stroke), and never writes into one that something else still holds.
TEST(WindowEditing, TheEnfaceCaptureReusesItsNativeSizedBufferOnlyWhileNobodyElseHoldsIt) {
  Shell shell;
  auto w = editingWindow(shell);
  nd::Array& square = w->_enface_plot()->labelImageData;
  ASSERT_EQ(square.shape(), (nd::Shape{W, W}));
  auto capture = w->session().writeBack().hooks.captureEnface;
  ASSERT_TRUE(capture);
  for (int round = 0; round < 3; ++round) {
    square.data<std::uint8_t>()[(round * 2) * W + round] = std::uint8_t(4 + round);
    const nd::Array want = w->_downsample_enface_label_from_plot(square);
    ASSERT_EQ(want.shape(), (nd::Shape{F, W}));
    const void* first = capture().raw();  // let go at once, as the write-back does
    const nd::Array decoy(nd::DType::u8, {F, W});  // takes a freed buffer of that size, if any
    const nd::Array got = capture();
    EXPECT_EQ(got.raw(), first) << round;
    EXPECT_TRUE(got.equals(want)) << round;
    EXPECT_FALSE(got.shares_buffer(square));
  }
  // Held by somebody: the next capture goes elsewhere, and the holder keeps what it has.
  const nd::Array held = capture();
  const nd::Array heldPixels = held.copy();
  square.data<std::uint8_t>()[5 * W + 5] = 9;
  const nd::Array next = capture();
  EXPECT_NE(next.raw(), held.raw());
  EXPECT_TRUE(held.equals(heldPixels));
  EXPECT_TRUE(next.equals(w->_downsample_enface_label_from_plot(square)));
}

TEST(WindowEditing, EnfaceEditIsWrittenBackAndUndoRestores) {
  Shell shell;
  auto w = editingWindow(shell);
  w->session().boundary().top = 2;  // slab rows 2..4
  w->session().boundary().bottom = 5;
  const nd::Array before = mapOf(*w);
  const voxmark::session::EnfaceWriteBack& writeBack = w->session().writeBack();
  const auto [img, mask] = paintEnface(*w, 2, 3, 7);
  ASSERT_FALSE(writeBack.pending());
  w->onLabelEnfaceChanged(img, mask, 7, img);
  EXPECT_TRUE(writeBack.timerActive());  // waits for the debounce
  EXPECT_EQ(mapOf(*w).data<std::uint8_t>()[(2 * D + 3) * W + 3], 0);  // not before the worker

  EXPECT_EVENTUALLY(mapOf(*w).data<std::uint8_t>()[(2 * D + 3) * W + 3] == 7, 5000);
  EXPECT_EQ(mapOf(*w).raw(), before.raw());  // written into the map's own buffer
  const auto* m = mapOf(*w).data<std::uint8_t>();
  for (std::int64_t r = 0; r < D; ++r)
    EXPECT_EQ(m[(2 * D + r) * W + 3], (r >= 2 && r < 5) ? 7 : 0) << "row " << r;
  EXPECT_EQ(m[(1 * D + 3) * W + 3], 0);
  EXPECT_EQ(w->session().labelMaps().enfaces->at("Default").as_array().data<std::uint8_t>()[2 * W + 3], 7);
  EXPECT_EQ(w->session().labelMaps().syncedEnfaces.at("Default").as_array().data<std::uint8_t>()[2 * W + 3], 7);
  EXPECT_FALSE(writeBack.pending());
  EXPECT_TRUE(w->session().isDirty());
  // the table counts the written map after its debounce
  EXPECT_EVENTUALLY(w->measurement_table_model->columnCount() == 1, 5000);
  EXPECT_EQ(w->measurement_table_model->headerData(0, Qt::Horizontal).toString(), "Label 7");
  EXPECT_EQ(cell(*w, 0, 0), "3 (2.08%)");

  // undo: the map goes back to the state before the write-back, in place, and the panel shows it
  w->onLabelEnfaceChanged(img, nd::Array(), -1, img);
  EXPECT_TRUE(writeBack.undoWaiting());
  EXPECT_EVENTUALLY(mapOf(*w).data<std::uint8_t>()[(2 * D + 3) * W + 3] == 0, 5000);
  EXPECT_FALSE(writeBack.undoWaiting());
  EXPECT_EQ(mapOf(*w).raw(), before.raw());
  for (std::int64_t i = 0; i < F * D * W; ++i) ASSERT_EQ(mapOf(*w).data<std::uint8_t>()[i], 0) << i;
  EXPECT_EQ(w->session().labelMaps().enfaces->at("Default").as_array().data<std::uint8_t>()[2 * W + 3], 0);
  const nd::Array shown = w->_downsample_enface_label_from_plot(w->_enface_plot()->labelImageData);
  EXPECT_EQ(shown.data<std::uint8_t>()[2 * W + 3], 0);
  EXPECT_EVENTUALLY(w->measurement_table_model->columnCount() == 0, 5000);
}

// A B-scan stroke that lands while an en-face edit still waits for its write-back (queued, or
// being computed on the map as it was before the stroke): both edits end up in the map, and
// the en-face panel shows both.
TEST(WindowEditing, BScanStrokeDuringAPendingEnfaceWriteBackKeepsBothEdits) {
  enum class Stage { Queued, Running, FinishedNotDelivered };
  for (const Stage stage : {Stage::Queued, Stage::Running, Stage::FinishedNotDelivered}) {
    SCOPED_TRACE(stage == Stage::Queued ? "queued" : stage == Stage::Running ? "running" : "finished, not delivered");
    Shell shell;
    auto w = editingWindow(shell);
    voxmark::session::EnfaceWriteBack& writeBack = w->session().writeBack();
    const auto [img, mask] = paintEnface(*w, 1, 2, 3);
    w->onLabelEnfaceChanged(img, mask, 3, img);
    ASSERT_TRUE(writeBack.timerActive());
    if (stage != Stage::Queued) {
      w->session().writeBack().process();
      ASSERT_TRUE(writeBack.inFlight());
      if (stage == Stage::FinishedNotDelivered) writeBack.worker->wait();  // no events run
    }
    // frame 0, rows 1 and 2 of column 0
    nd::Array stroke = mapOf(*w).copy();
    stroke.data<std::uint8_t>()[(0 * D + 1) * W + 0] = 2;
    stroke.data<std::uint8_t>()[(0 * D + 2) * W + 0] = 2;
    w->onLabelVolumeChanged(stroke, QList<int>{0});
    const nd::Array shownNow = w->_downsample_enface_label_from_plot(w->_enface_plot()->labelImageData);
    EXPECT_EQ(shownNow.data<std::uint8_t>()[0 * W + 0], 2);
    EXPECT_EQ(shownNow.data<std::uint8_t>()[1 * W + 2], 3);  // the en-face edit stays on show

    EXPECT_EVENTUALLY(!writeBack.pending(), 5000);
    const auto* m = mapOf(*w).data<std::uint8_t>();
    for (std::int64_t r = 0; r < D; ++r) {
      EXPECT_EQ(m[(0 * D + r) * W + 0], (r == 1 || r == 2) ? 2 : 0) << "stroke column, row " << r;
      EXPECT_EQ(m[(1 * D + r) * W + 2], 3) << "en-face column, row " << r;
    }
    const nd::Array shown = w->_downsample_enface_label_from_plot(w->_enface_plot()->labelImageData);
    EXPECT_EQ(shown.data<std::uint8_t>()[0 * W + 0], 2);
    EXPECT_EQ(shown.data<std::uint8_t>()[1 * W + 2], 3);
  }
}

TEST(WindowEditing, EnfaceStrokesThatChangeNothingScheduleNothing) {
  Shell shell;
  auto w = editingWindow(shell);
  const nd::Array img = w->_enface_plot()->labelImageData;
  const nd::Array empty = nd::Array::zeros(nd::DType::u8, img.shape());
  struct Case {
    const char* what;
    nd::Array mask;
    int label;
    bool scheduled;
  } cases[] = {{"no mask", nd::Array(), 4, false},
               {"empty mask, painting", empty, 4, false},
               {"empty mask, erasing", empty, 0, true}};
  voxmark::session::EnfaceWriteBack& writeBack = w->session().writeBack();
  for (const Case& c : cases) {
    writeBack.flush();
    ASSERT_FALSE(writeBack.pending()) << c.what;
    w->onLabelEnfaceChanged(img, c.mask, c.label, img);
    EXPECT_EQ(writeBack.pending(), c.scheduled) << c.what;
  }
}

TEST(WindowEditing, ResultForDeletedOrReplacedMapIsDropped) {
  enum class Change { None, Deleted, Replaced, OtherMapSelected, EditedOnBScan };
  struct Case {
    const char* what;
    Change change;
    bool accepted;
  } cases[] = {{"unchanged map", Change::None, true},
               {"map deleted", Change::Deleted, false},
               {"map replaced under the same name", Change::Replaced, false},
               {"another map selected", Change::OtherMapSelected, true},
               {"map edited on a B-scan meanwhile", Change::EditedOnBScan, true}};
  for (const Case& c : cases) {
    Shell shell;
    auto w = editingWindow(shell);
    const voxmark::MapIdentity computedFor = *w->session().labelMaps().identity("Default");
    // an en-face edit of (frame 2, column 3) to 4, over every row
    nd::Array edited = nd::Array::zeros(nd::DType::u8, {F, W});
    edited.data<std::uint8_t>()[2 * W + 3] = 4;
    // a plan current for the write-back as it stands (nothing was asked for since)
    voxmark::session::EnfaceWriteBack& writeBack = w->session().writeBack();
    voxmark::EnfacePlanResult result;
    result.sync_token = writeBack.token;
    result.label_name = "Default";
    result.enface = edited;
    result.plan = voxmark::core::plan_enface_writeback(edited, nd::Array::zeros(nd::DType::u8, {F, W}), 0, D, nullptr);
    switch (c.change) {
      case Change::None:
        break;
      case Change::Deleted:
        w->session().labelMaps().maps->erase("Default");
        w->session().labelMaps().enfaces->erase("Default");
        break;
      case Change::Replaced:
        w->session().labelMaps().remove("Default");
        ASSERT_TRUE(w->session().labelMaps().addEmpty("Default", {F, D, W}));
        break;
      case Change::OtherMapSelected:
        w->session().labelMaps().maps->set("Other", nd::Value(nd::Array::zeros(nd::DType::u8, {F, D, W})));
        w->label_panel_form->treeWidget_maps->setListData({"Default", "Other"});
        w->label_panel_form->treeWidget_maps->setSelectedItem(1);
        break;
      case Change::EditedOnBScan:
        strokeVoxel(*w, 0, 2);
        break;
    }
    writeBack.finish(writeBack.generation, result, computedFor);
    if (c.change == Change::Deleted) {
      EXPECT_FALSE(w->session().labelMaps().maps->contains("Default")) << c.what;
      continue;
    }
    const auto* now = mapOf(*w).data<std::uint8_t>();
    for (std::int64_t r = 0; r < D; ++r)
      EXPECT_EQ(now[(2 * D + r) * W + 3], c.accepted ? 4 : 0) << c.what << ", row " << r;
    // a stroke made meanwhile elsewhere stays
    EXPECT_EQ(now[0], c.change == Change::EditedOnBScan ? 2 : 0) << c.what;
    EXPECT_FALSE(writeBack.pending()) << c.what;
  }
}

// A B-scan stroke made after an en-face write-back survives the en-face undo: the undo takes back
// only the voxels that still hold what the write-back wrote.
TEST(WindowEditing, EnfaceUndoKeepsALaterBScanStroke) {
  Shell shell;
  auto w = editingWindow(shell);
  const auto [img, mask] = paintEnface(*w, 1, 2, 3);  // frame 1, column 2: every row to 3
  w->onLabelEnfaceChanged(img, mask, 3, img);
  EXPECT_EVENTUALLY(mapOf(*w).data<std::uint8_t>()[(1 * D + 4) * W + 2] == 3, 5000);
  strokeVoxel(*w, (1 * D + 4) * W + 2, 6);  // over the written column
  strokeVoxel(*w, (0 * D + 1) * W + 5, 8);  // elsewhere
  w->onLabelEnfaceChanged(img, nd::Array(), -1, img);
  EXPECT_EVENTUALLY(mapOf(*w).data<std::uint8_t>()[(1 * D + 0) * W + 2] == 0, 5000);
  const auto* m = mapOf(*w).data<std::uint8_t>();
  for (std::int64_t r = 0; r < D; ++r)
    EXPECT_EQ(m[(1 * D + r) * W + 2], r == 4 ? 6 : 0) << "written column, row " << r;
  EXPECT_EQ(m[(0 * D + 1) * W + 5], 8);
  // the en-face follows the map: the stroke still shows in column 2 of frame 1
  EXPECT_EQ(w->session().labelMaps().enfaces->at("Default").as_array().data<std::uint8_t>()[1 * W + 2], 6);

  // Painted and undone before its write-back: the edit is written first and the undo takes that
  // edit back (not the one before it), so the map is as it was and the panel shows it again.
  const auto [img2, mask2] = paintEnface(*w, 0, 0, 9);
  w->onLabelEnfaceChanged(img2, mask2, 9, img2);
  w->onLabelEnfaceChanged(img2, nd::Array(), -1, img2);
  EXPECT_EVENTUALLY(!w->session().writeBack().pending(), 5000);
  EXPECT_EQ(mapOf(*w).data<std::uint8_t>()[(1 * D + 4) * W + 2], 6);
  for (std::int64_t r = 0; r < D; ++r) EXPECT_EQ(m[(0 * D + r) * W + 0], 0) << "row " << r;
  const nd::Array shown = w->_downsample_enface_label_from_plot(w->_enface_plot()->labelImageData);
  EXPECT_EQ(shown.data<std::uint8_t>()[0], 0);
  EXPECT_EQ(shown.data<std::uint8_t>()[1 * W + 2], 6);
}

TEST(WindowEditing, TheTableShowsTheCountsOfTheMapShown) {
  Shell shell;
  auto w = editingWindow(shell);
  strokeVoxel(*w, (1 * D + 2) * W + 4, 5);
  nd::Array other = nd::Array::zeros(nd::DType::u8, {F, D, W});
  other.data<std::uint8_t>()[0] = 2;
  other.data<std::uint8_t>()[1] = 2;
  w->session().labelMaps().maps->set("Other", nd::Value(other));
  w->session().labelMaps().enfaces->set("Other", nd::Value());
  w->label_panel_form->treeWidget_maps->setListData({"Default", "Other"});
  auto labelsShown = [&] {
    w->_processPendingMeasurementUpdate();  // what the table's timer runs
    QStringList out;
    for (int c = 0; c < w->measurement_table_model->columnCount(); ++c)
      out << w->measurement_table_model->headerData(c, Qt::Horizontal).toString() + " " + cell(*w, 0, c);
    return out;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    QStringList shown;
  } cases[] = {
      {"the edited map", [&] { w->label_panel_form->treeWidget_maps->setSelectedItem(0); }, {"Label 5 1 (0.69%)"}},
      {"another map selected", [&] { w->label_panel_form->treeWidget_maps->setSelectedItem(1); }, {"Label 2 2 (1.39%)"}},
      {"back to the first", [&] { w->label_panel_form->treeWidget_maps->setSelectedItem(0); }, {"Label 5 1 (0.69%)"}},
      {"the map replaced under its name",
       [&] {
         w->session().labelMaps().maps->set("Default", nd::Value(nd::Array::full<std::uint8_t>({F, D, W}, 4)));
         w->session().labelMaps().enfaces->set("Default", nd::Value());
       },
       {"Label 4 144 (100.00%)"}},
      {"no map selected", [&] { w->label_panel_form->treeWidget_maps->clearSelection(); }, {}},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(labelsShown(), c.shown) << c.what;
  }
}

TEST(WindowEditing, BackgroundWorkIsListedInTheStatusBar) {
  Shell shell;
  auto w = editingWindow(shell);
  // Selecting the fixture's map schedules a measurement refresh; start from idle.
  w->_measurement_timer->stop();
  w->_updateBackgroundSyncStatus();
  EXPECT_EQ(w->status_background_task->text(), "");
  const auto [img, mask] = paintEnface(*w, 1, 1, 7);
  w->onLabelEnfaceChanged(img, mask, 7, img);  // its write-back waits for the debounce
  w->_measurement_timer->start(100000);
  w->_updateBackgroundSyncStatus();
  EXPECT_EQ(w->status_background_task->text(), "Enface sync queued | Measurements queued");
  EXPECT_EQ(w->statusbar->currentMessage(), QString::fromUtf8("Background processing…"));
  w->session().writeBack().flush();
  w->_measurement_timer->stop();
  w->_updateBackgroundSyncStatus();
  EXPECT_EQ(w->status_background_task->text(), "");
  EXPECT_EQ(w->statusbar->currentMessage(), "Ready");
}

namespace {
/// Curves "ILM" (row 2) and "BM" (row 5) over every column, set into the window with the
/// boundary controls filled as loading fills them.
void giveCurves(WorkbenchWindowClass& w) {
  w.session().boundary().curves = nd::Dict{{"volume_size", nd::Value()},
                          {"curves", nd::Dict{{"ILM", nd::Value(nd::Array::full<std::int16_t>({F, W}, 2))},
                                              {"BM", nd::Value(nd::Array::full<std::int16_t>({F, W}, 5))}}}};
  w._updateBoundaryLayerControls();
  w.session().boundary().upper = w._getBoundaryFromControls("upper");
  w.session().boundary().lower = w._getBoundaryFromControls("lower");
  w.generateEnfaceImages();
}
}  // namespace

TEST(WindowEditing, BoundaryOffsetsAreClippedAndOrderedAndTheSlabFollowsLater) {
  struct Case {
    const char* what;
    int upper_offset, lower_offset;
    std::int64_t upper, lower;
  } cases[] = {{"plain offsets", 1, -1, 3, 4},
               {"upper pushed below lower", 4, 0, 5, 5},
               {"far above row 0", -50, 0, 0, 5},
               {"beyond the depth", 0, 50, 2, D - 1}};
  for (const Case& c : cases) {
    Shell shell;
    auto w = editingWindow(shell);
    giveCurves(*w);
    ASSERT_FALSE(w->session().boundary().rebuildPending());
    const auto slabBefore = w->session().boundary().slab;
    {
      const QSignalBlocker b1(w->boundary_form->spinBox_upper_offset), b2(w->boundary_form->spinBox_lower_offset);
      w->boundary_form->spinBox_upper_offset->setValue(c.upper_offset);
      w->boundary_form->spinBox_lower_offset->setValue(c.lower_offset);
    }
    w->onBoundaryChanged();
    EXPECT_EQ(w->session().boundary().upper.get_i64(0), c.upper) << c.what;
    EXPECT_EQ(w->session().boundary().lower.get_i64(0), c.lower) << c.what;
    EXPECT_TRUE(w->session().boundary().rebuildPending()) << c.what;
    EXPECT_EQ(w->session().boundary().slab, slabBefore) << c.what;  // not before the debounce
    EXPECT_EVENTUALLY(!w->session().boundary().rebuildPending(), 5000);
    EXPECT_NE(w->session().boundary().slab, slabBefore) << c.what;
    EXPECT_EQ(*w->session().boundary().top, c.upper) << c.what;
    EXPECT_EQ(*w->session().boundary().bottom, c.lower) << c.what;
    EXPECT_TRUE(w->_measurement_timer->isActive()) << c.what;
  }
}

TEST(WindowEditing, OffsetControlsAreWiredToTheBoundaryChange) {
  Shell shell;
  auto w = editingWindow(shell);
  giveCurves(*w);
  ASSERT_FALSE(w->session().boundary().rebuildPending());
  w->boundary_form->spinBox_upper_offset->setValue(1);
  EXPECT_EQ(w->session().boundary().upper.get_i64(0), 3);
  EXPECT_TRUE(w->session().boundary().rebuildPending());
}

TEST(WindowEditing, RegenerationRebuildsTheLabelEnfaceOverTheNewSlab) {
  Shell shell;
  auto w = editingWindow(shell);
  auto* m = mapOf(*w).data<std::uint8_t>();
  m[(0 * D + 1) * W + 0] = 6;  // above the slab of rows 2..4
  m[(0 * D + 3) * W + 1] = 8;  // inside it
  giveCurves(*w);
  const nd::Array& enface = w->session().labelMaps().enfaces->at("Default").as_array();
  EXPECT_EQ(enface.data<std::uint8_t>()[0], 0);
  EXPECT_EQ(enface.data<std::uint8_t>()[1], 8);
  EXPECT_EQ(w->session().labelMaps().syncedEnfaces.at("Default").as_array().data<std::uint8_t>()[1], 8);
  // a projection change recomputes both en-face images but leaves the slab alone
  const auto slab = w->session().boundary().slab;
  w->_measurement_timer->stop();
  w->onProjectionChanged("Maximum");
  EXPECT_EQ(w->session().boundary().slab, slab);
  EXPECT_FALSE(w->_measurement_timer->isActive());
  EXPECT_EQ(w->session().labelMaps().enfaces->at("Default").as_array().data<std::uint8_t>()[1], 8);
}

TEST(WindowEditing, BoundaryChangeWithoutVolumeOrCurvesDoesNothing) {
  Shell shell;
  auto w = editingWindow(shell);
  w->onBoundaryChanged();  // a volume but no curves
  EXPECT_FALSE(w->session().boundary().rebuildPending());
  EXPECT_FALSE(w->session().boundary().upper.valid());
  giveCurves(*w);
  w->session().images().volume = nd::Array();
  ASSERT_FALSE(w->session().boundary().rebuildPending());
  w->onBoundaryChanged();
  EXPECT_FALSE(w->session().boundary().rebuildPending());
}

TEST(WindowEditing, IndicatorSelectsTheNearestFrame) {
  Shell shell;
  auto w = editingWindow(shell);
  QSpinBox* frame = w->boundary_form->spinBox_current_frame_idx;
  QSpinBox* total = w->boundary_form->spinBox_total;
  struct Case {
    double scale;
    int frames;
    double pos;
    int number;  // the spin box's frame number afterwards
  } cases[] = {{2.5, 40, 25.0, 11},  {2.5, 40, -3.0, 1}, {2.5, 40, 1000.0, 40},
               {1.0, 40, 2.5, 3},    {1.0, 40, 3.5, 5},  {0.0, 40, 4.0, 5},
               {1.0, 40, 4.4, 5}};
  for (const Case& c : cases) {
    {
      const QSignalBlocker b1(frame), b2(total);
      total->setRange(0, 1000);
      total->setValue(c.frames);
      frame->setRange(1, c.frames);
      frame->setValue(1);
    }
    w->_enface_frame_scale = c.scale;
    w->onIndicatorChanged({c.pos, c.pos});
    EXPECT_EQ(frame->value(), c.number) << c.scale << " " << c.pos;
    // The session holds the frame and the volume canvases show it, whether or not the frame
    // box's value changed.
    EXPECT_EQ(w->session().navigation().frame, c.number - 1) << c.scale << " " << c.pos;
    for (zolvix::VoxmarkPlot* plot : w->_volume_plots())
      if (plot->volumeData.valid()) {  // a canvas keeps to its volume's frames
        EXPECT_EQ(plot->currentFrameIdx, std::min<long>(c.number - 1, long(plot->volumeData.dim(0)) - 1))
            << c.scale << " " << c.pos;
      }
  }
  const int before = frame->value();
  w->onIndicatorChanged({7.0});  // too short: nothing
  EXPECT_EQ(frame->value(), before);
}

TEST(WindowEditing, ClosingTheWindowWaitsForARunningWriteBack) {
  Shell shell;
  auto w = editingWindow(shell);
  const auto [img, mask] = paintEnface(*w, 1, 1, 3);
  w->onLabelEnfaceChanged(img, mask, 3, img);
  w->session().writeBack().process();  // the worker starts now, not after the debounce
  ASSERT_TRUE(w->session().writeBack().inFlight());
  w->_measurement_timer->start(0);
  w.reset();  // must neither crash nor deliver into the destroyed window
  QCoreApplication::processEvents();
  SUCCEED();
}

TEST(WindowEditing, ATableRefreshBuildsAMissingLabelEnfaceAndAMissingEntryEmptiesTheTable) {
  Shell shell;
  auto w = editingWindow(shell);
  strokeVoxel(*w, (1 * D + 4) * W + 2, 9);
  w->session().labelMaps().enfaces->set("Default", nd::Value());  // not built yet: built on demand
  w->_processPendingMeasurementUpdate();
  ASSERT_TRUE(w->session().labelMaps().enfaces->at("Default").is_array());
  EXPECT_EQ(w->session().labelMaps().enfaces->at("Default").as_array().data<std::uint8_t>()[1 * W + 2], 9);
  ASSERT_EQ(w->measurement_table_model->columnCount(), 1);
  EXPECT_EQ(cell(*w, 0, 0), "1 (0.69%)");
  EXPECT_EQ(cell(*w, 1, 0), "1 (5.56%)");

  // no entry at all is an error: the table empties and no entry is made up
  w->session().labelMaps().enfaces->erase("Default");
  w->_processPendingMeasurementUpdate();
  EXPECT_EQ(w->measurement_table_model->columnCount(), 0);
  EXPECT_FALSE(w->session().labelMaps().enfaces->contains("Default"));
  // the map itself is untouched
  EXPECT_EQ(mapOf(*w).data<std::uint8_t>()[(1 * D + 4) * W + 2], 9);
}

TEST(WindowEditing, DeletingAnotherMapKeepsAPendingEnfaceEdit) {
  Shell shell;
  auto w = editingWindow(shell);
  ASSERT_TRUE(w->session().labelMaps().addEmpty("Other", {F, D, W}));
  auto* tree = w->label_panel_form->treeWidget_maps;
  tree->setListData({"Default", "Other"});
  tree->setSelectedItem(0);
  const voxmark::session::EnfaceWriteBack& writeBack = w->session().writeBack();
  editEnface(*w, 1, 2, 3, 3);
  ASSERT_TRUE(writeBack.pending());
  tree->runMessageBox = [](QMessageBox&) { return int(QMessageBox::Yes); };
  tree->onLabelRemove(1);
  // The panel still shows the edit, and a second en-face edit keeps the first in the map.
  const nd::Array shown = w->_downsample_enface_label_from_plot(w->_enface_plot()->labelImageData);
  EXPECT_EQ(shown.data<std::uint8_t>()[1 * W + 2], 3);
  EXPECT_EVENTUALLY(!writeBack.pending(), 5000);
  editEnface(*w, 0, 0, 5, 5);
  EXPECT_EVENTUALLY(!writeBack.pending(), 5000);
  EXPECT_EQ(mapOf(*w).data<std::uint8_t>()[(1 * D + 4) * W + 2], 3);
}

}  // namespace test_window_editing
