// Redo of an en-face edit in the window: the en-face canvas asks for it, the session writes the
// edit back into the map, and every view follows as after the edit itself.
#include <gtest/gtest.h>

#include <QTest>
#include <cstring>
#include <random>

#include "wait_for.h"
#include "window_fixture.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"

using voxmark::WorkbenchWindowClass;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_enface_redo {

namespace {

constexpr std::int64_t F = 3, D = 8, W = 6;

/// A window with a 3 x 8 x 6 volume, empty maps "Default" and "Other", "Default" selected and
/// its label en-face shown; the write-back fills rows 2..4.
std::unique_ptr<WorkbenchWindowClass> editingWindow(Shell& shell) {
  auto w = built(shell);
  placeVolume(*w, {F, D, W});
  w->session().labelMaps().maps = nd::Dict{{"Default", nd::Value(nd::Array::zeros(nd::DType::u8, {F, D, W}))},
                                           {"Other", nd::Value(nd::Array::zeros(nd::DType::u8, {F, D, W}))}};
  const nd::Array enface = nd::Array::zeros(nd::DType::u8, {F, W});
  w->session().labelMaps().enfaces = nd::Dict{{"Default", nd::Value(enface)}, {"Other", nd::Value(enface.copy())}};
  w->session().boundary().displayEnface = nd::Array::zeros(nd::DType::u8, {F, W});
  w->session().boundary().top = 2;
  w->session().boundary().bottom = 5;
  w->label_panel_form->treeWidget_maps->setListData({"Default", "Other"});
  w->label_panel_form->treeWidget_maps->setSelectedItem(0);
  w->_set_enface_plot_data(w->session().boundary().displayEnface, enface);
  w->_updateEnfaceLastSynced("Default", enface);
  return w;
}

QString cell(WorkbenchWindowClass& w, int row, int col) {
  auto* m = w.measurement_table_model.data();
  return m->data(m->index(row, col)).toString();
}

bool sameBytes(const nd::Array& a, const nd::Array& b) {
  return a.shape() == b.shape() && std::memcmp(a.copy().raw(), b.copy().raw(), a.nbytes()) == 0;
}

/// The label en-face the panel shows, at the map's size.
nd::Array shownEnface(WorkbenchWindowClass& w) {
  return w._downsample_enface_label_from_plot(w._enface_plot()->labelImageData);
}

}  // namespace

TEST(WindowEnfaceRedo, ARedoBringsTheEditBackIntoTheMapTheBScansTheEnfaceTheTableAndThe3DView) {
  Shell shell;
  auto w = editingWindow(shell);
  shell.widget.resize(900, 700);
  shell.widget.show();
  voxmark::VoxelSceneView* view = w->widget_label_3d;
  ASSERT_NE(view, nullptr);
  // Both B-scan canvases show frame 2, where the edit goes.
  for (zolvix::VoxmarkPlot* plot : w->_volume_plots()) plot->setCurrentFrameIndex(2);
  const voxmark::session::EnfaceWriteBack& writeBack = w->session().writeBack();
  const auto labelShown = [&] {
    bool all = true;
    for (zolvix::VoxmarkPlot* plot : w->_volume_plots())
      all = all && plot->labelImageItemBFrame->pixelColor(3, 3).alpha() > 0;
    return all;
  };
  const auto noLabelShown = [&] {
    bool none = true;
    for (zolvix::VoxmarkPlot* plot : w->_volume_plots())
      none = none && plot->labelImageItemBFrame->pixelColor(3, 3).alpha() == 0;
    return none;
  };

  // The edit: label 7 at (frame 2, column 3), written over rows 2..4.
  const auto [img, mask] = paintEnface(*w, 2, 3, 7);
  w->onLabelEnfaceChanged(img, mask, 7, img);
  EXPECT_EVENTUALLY(!writeBack.pending() && mapOf(*w).get_i64((2 * D + 3) * W + 3) == 7, 5000);
  const nd::Array edited = mapOf(*w).copy();
  EXPECT_EVENTUALLY(w->measurement_table_model->columnCount() == 1, 5000);
  const QString editedCount = cell(*w, 0, 0);
  EXPECT_EQ(editedCount, "3 (2.08%)");
  EXPECT_EVENTUALLY(labelShown(), 5000);
  EXPECT_EVENTUALLY(!view->label_update_pending() && view->label_updates() >= 1, 10000);

  // The undo through the canvas (its Ctrl+Z).
  int updates = view->label_updates();
  w->_enface_plot()->undo();
  EXPECT_EVENTUALLY(!writeBack.pending() && mapOf(*w).get_i64((2 * D + 3) * W + 3) == 0, 5000);
  EXPECT_EVENTUALLY(w->measurement_table_model->columnCount() == 0, 5000);
  EXPECT_TRUE(noLabelShown());
  EXPECT_EQ(shownEnface(*w).get_i64(2 * W + 3), 0);
  EXPECT_EVENTUALLY(view->label_updates() > updates, 10000);

  // The redo through the canvas (its Ctrl+Y): the map is as after the edit, in its own buffer,
  // which the B-scans still show and redraw; the en-face panel, the table and the 3-D view follow.
  updates = view->label_updates();
  const nd::Array held = mapOf(*w);  // held: its address is not reused
  const void* buffer = held.raw();
  w->session().setDirty(false);
  w->_enface_plot()->redo();
  EXPECT_TRUE(writeBack.redoWaiting());
  EXPECT_EQ(w->_last_painted_canvas.data(), static_cast<zolvix::LabelCanvasBase*>(w->_enface_plot()));
  EXPECT_EVENTUALLY(!writeBack.pending() && mapOf(*w).get_i64((2 * D + 3) * W + 3) == 7, 5000);
  EXPECT_TRUE(sameBytes(mapOf(*w), edited));
  EXPECT_EQ(mapOf(*w).raw(), buffer);
  EXPECT_TRUE(w->session().isDirty());
  for (zolvix::VoxmarkPlot* plot : w->_volume_plots()) EXPECT_EQ(plot->labelVolumeData().raw(), buffer);
  EXPECT_TRUE(labelShown());
  EXPECT_EQ(shownEnface(*w).get_i64(2 * W + 3), 7);
  EXPECT_EQ(w->session().labelMaps().enfaces->at("Default").as_array().get_i64(2 * W + 3), 7);
  EXPECT_EQ(w->session().labelMaps().syncedEnfaces.at("Default").as_array().get_i64(2 * W + 3), 7);
  EXPECT_EVENTUALLY(w->measurement_table_model->columnCount() == 1, 5000);
  EXPECT_EQ(w->measurement_table_model->headerData(0, Qt::Horizontal).toString(), "Label 7");
  EXPECT_EQ(cell(*w, 0, 0), editedCount);
  EXPECT_EVENTUALLY(view->label_updates() > updates && !view->label_update_pending(), 10000);
  EXPECT_TRUE(view->scene().label_volume().shares_buffer(mapOf(*w)));
  EXPECT_EQ(view->scene().label_volume().get_i64((2 * D + 3) * W + 3), 7);

  // The next en-face edit after an undo leaves nothing to redo, as a new stroke on a B-scan.
  w->_enface_plot()->undo();
  EXPECT_EVENTUALLY(!writeBack.pending() && mapOf(*w).get_i64((2 * D + 3) * W + 3) == 0, 5000);
  const auto [img2, mask2] = paintEnface(*w, 0, 1, 4);
  w->onLabelEnfaceChanged(img2, mask2, 4, img2);
  w->_enface_plot()->redo();
  EXPECT_EVENTUALLY(!writeBack.pending(), 5000);
  EXPECT_EQ(mapOf(*w).get_i64((2 * D + 3) * W + 3), 0) << "the edit undone stays undone";
  EXPECT_EQ(mapOf(*w).get_i64((0 * D + 3) * W + 1), 4) << "the new edit stays";
  EXPECT_EQ(shownEnface(*w).get_i64(0 * W + 1), 4);
  EXPECT_EQ(shownEnface(*w).get_i64(2 * W + 3), 0);
}

TEST(WindowEnfaceRedo, ARedoAfterSelectingAnotherMapWritesIntoNeither) {
  Shell shell;
  auto w = editingWindow(shell);
  const voxmark::session::EnfaceWriteBack& writeBack = w->session().writeBack();
  const auto [img, mask] = paintEnface(*w, 1, 2, 5);
  w->onLabelEnfaceChanged(img, mask, 5, img);
  EXPECT_EVENTUALLY(!writeBack.pending() && mapOf(*w).get_i64((1 * D + 2) * W + 2) == 5, 5000);
  const nd::Array edited = mapOf(*w).copy();
  w->_enface_plot()->undo();
  EXPECT_EVENTUALLY(!writeBack.pending() && mapOf(*w).get_i64((1 * D + 2) * W + 2) == 0, 5000);

  w->label_panel_form->treeWidget_maps->setSelectedItem(1);
  ASSERT_EQ(w->_current_map_name(), "Other");
  w->_enface_plot()->redo();
  EXPECT_EVENTUALLY(!writeBack.pending(), 5000);
  const nd::Array empty = nd::Array::zeros(nd::DType::u8, {F, D, W});
  EXPECT_TRUE(sameBytes(mapOf(*w, "Other"), empty));
  EXPECT_TRUE(sameBytes(mapOf(*w, "Default"), empty));
  EXPECT_TRUE(sameBytes(shownEnface(*w), nd::Array::zeros(nd::DType::u8, {F, W})));

  // Back on the edited map its redo is still there, as its undo would be.
  w->label_panel_form->treeWidget_maps->setSelectedItem(0);
  ASSERT_EQ(w->_current_map_name(), "Default");
  w->_enface_plot()->redo();
  EXPECT_EVENTUALLY(!writeBack.pending() && mapOf(*w).get_i64((1 * D + 2) * W + 2) == 5, 5000);
  EXPECT_TRUE(sameBytes(mapOf(*w), edited));
  EXPECT_TRUE(sameBytes(mapOf(*w, "Other"), empty));
  EXPECT_EQ(shownEnface(*w).get_i64(1 * W + 2), 5);
}

// The window hands the write-back's worker the map, so that the worker records the write-back:
// the GUI thread then writes the voxels that change and reads no planned voxel.
TEST(WindowEnfaceRedo, TheWorkerRecordsTheEditAndTheGuiThreadOnlyWritesTheChangedVoxels) {
  Shell shell;
  auto w = editingWindow(shell);
  const voxmark::session::EnfaceWriteBack& writeBack = w->session().writeBack();
  const nd::Array before = mapOf(*w).copy();
  const auto [img, mask] = paintEnface(*w, 1, 4, 6);
  w->onLabelEnfaceChanged(img, mask, 6, img);
  EXPECT_EVENTUALLY(!writeBack.pending() && mapOf(*w).get_i64((1 * D + 3) * W + 4) == 6, 5000);
  EXPECT_EQ(writeBack.stats.recordsTaken, 1);
  EXPECT_EQ(writeBack.stats.recordsMadeHere, 0);
  EXPECT_EQ(writeBack.stats.voxelsVisitedHere, 0);
  EXPECT_EQ(writeBack.stats.voxelsWrittenHere, 3);  // rows 2..4 of one column
  for (std::int64_t z = 0; z < D; ++z) EXPECT_EQ(mapOf(*w).get_i64((1 * D + z) * W + 4), z >= 2 && z < 5 ? 6 : 0) << z;
  const nd::Array edited = mapOf(*w).copy();
  w->_enface_plot()->undo();
  EXPECT_EVENTUALLY(!writeBack.pending() && sameBytes(mapOf(*w), before), 5000);
  w->_enface_plot()->redo();
  EXPECT_EVENTUALLY(!writeBack.pending() && sameBytes(mapOf(*w), edited), 5000);
}

}  // namespace test_window_enface_redo

namespace test_window_enface_redo {

// When a write-back lands, the GUI thread's work follows what it changed: the counts move by
// the voxels the step recorded (no frame of the map is counted, only the en-face rows painted),
// and the B-scans shown redraw the box of their frame the step wrote. An undo redraws that
// box as well.
TEST(WindowEnfaceRedo, AWriteBackCountsAndRedrawsWhatItChangedNotItsFrames) {
  Shell shell;
  auto w = editingWindow(shell);
  const voxmark::session::EnfaceWriteBack& writeBack = w->session().writeBack();
  const voxmark::session::Measurements& counts = w->session().measurements();
  for (zolvix::VoxmarkPlot* plot : w->_volume_plots()) plot->setCurrentFrameIndex(1);
  w->session().refreshCounts("Default");
  const auto rendered = [&] {
    std::vector<std::int64_t> n;
    for (zolvix::VoxmarkPlot* plot : w->_volume_plots()) n.push_back(plot->labelImageItemBFrame->renderedPixels());
    return n;
  };
  const voxmark::session::Measurements::Work work = counts.work();
  std::vector<std::int64_t> drawn = rendered();
  ASSERT_FALSE(drawn.empty());

  const auto [img, mask] = paintEnface(*w, 1, 4, 6);
  w->onLabelEnfaceChanged(img, mask, 6, img);
  EXPECT_EVENTUALLY(!writeBack.pending() && mapOf(*w).get_i64((1 * D + 3) * W + 4) == 6, 5000);
  EXPECT_EQ(counts.work().framesCounted, work.framesCounted);
  EXPECT_LE(counts.work().enfaceRowsCounted - work.enfaceRowsCounted, 2);
  EXPECT_EQ(counts.result("Default"),
            voxmark::core::_compute_label_measurements(mapOf(*w), w->session().labelMaps().enfaces->at("Default").as_array()));
  std::vector<std::int64_t> now = rendered();
  for (std::size_t k = 0; k < now.size(); ++k) EXPECT_EQ(now[k] - drawn[k], 3) << k;  // rows 2..4 of column 4
  for (zolvix::VoxmarkPlot* plot : w->_volume_plots()) EXPECT_GT(plot->labelImageItemBFrame->pixelColor(4, 3).alpha(), 0);
  EXPECT_EVENTUALLY(w->measurement_table_model->columnCount() == 1, 5000);
  EXPECT_EQ(cell(*w, 0, 0), "3 (2.08%)");

  // The undo: the same box of the frame is drawn again, and the label is gone from it.
  drawn = rendered();
  w->_enface_plot()->undo();
  EXPECT_EVENTUALLY(!writeBack.pending() && mapOf(*w).get_i64((1 * D + 3) * W + 4) == 0, 5000);
  now = rendered();
  for (std::size_t k = 0; k < now.size(); ++k) EXPECT_EQ(now[k] - drawn[k], 3) << k;
  for (zolvix::VoxmarkPlot* plot : w->_volume_plots()) EXPECT_EQ(plot->labelImageItemBFrame->pixelColor(4, 3).alpha(), 0);
  EXPECT_EVENTUALLY(w->measurement_table_model->columnCount() == 0, 5000);

  // A write-back on frames not shown draws nothing on the B-scans.
  drawn = rendered();
  const auto [img2, mask2] = paintEnface(*w, 0, 2, 5);
  w->onLabelEnfaceChanged(img2, mask2, 5, img2);
  EXPECT_EVENTUALLY(!writeBack.pending() && mapOf(*w).get_i64((0 * D + 3) * W + 2) == 5, 5000);
  EXPECT_EQ(rendered(), drawn);
}

}  // namespace test_window_enface_redo

namespace test_window_enface_redo {

// Whatever road the labels take (en-face strokes and erases, B-scan strokes landing before or
// after a write-back, undo and redo, another map selected between them), the counts the table
// shows equal a full count of the map and its label en-face, also over another slab. Seeded
// random sequences.
TEST(WindowEnfaceRedo, TheCountsEqualAFullCountAfterEveryRoad) {
  std::int64_t taken = 0;
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    Shell shell;
    auto w = editingWindow(shell);
    voxmark::session::Session& s = w->session();
    const voxmark::session::EnfaceWriteBack& writeBack = s.writeBack();
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const std::uint8_t values[] = {0, 1, 2, 5, 255};
    for (int step = 0; step < 40; ++step) {
      const int road = pick(7);
      const std::uint8_t value = values[pick(5)];
      if (road <= 1) {
        editEnface(*w, pick(int(F)), pick(int(W)), value, value);
      } else if (road == 2) {
        strokeVoxel(*w, pick(int(F * D * W)), value);  // maybe before the last write-back lands
      } else if (road == 3) {
        pick(2) ? w->_enface_plot()->undo() : w->_enface_plot()->redo();
      } else if (road == 4) {
        w->label_panel_form->treeWidget_maps->setSelectedItem(pick(2));
      } else if (road == 6) {
        // Another slab: the label en-faces are projected again.
        s.boundary().upper = nd::Array::full<double>({F, W}, double(pick(4)));
        s.boundary().lower = nd::Array::full<double>({F, W}, double(4 + pick(int(D) - 4)));
        s.rebuildEnfaces(w->_current_map_name());
      }
      if (road == 5 || pick(3) == 0) {
        ASSERT_TRUE(eventually([&] { return !writeBack.pending(); }, 10000)) << seed << " " << step;
        const QString name = w->_current_map_name();
        const voxmark::core::MeasurementResult shown = s.currentCounts(s.enfaceSlab());
        const nd::Array& map = mapOf(*w, name.toStdString());
        const nd::Array enface = s.labelMaps().enfaces->at(name.toStdString()).as_array();
        ASSERT_EQ(shown, voxmark::core::_compute_label_measurements(map, enface))
            << "seed " << seed << " step " << step << " road " << road << " map " << name.toStdString();
      }
    }
    ASSERT_TRUE(eventually([&] { return !writeBack.pending(); }, 10000));
    taken += writeBack.stats.recordsTaken;
  }
  // The worker's records were used (a record made here on a map painted meanwhile is in
  // test_enface_writeback).
  EXPECT_GT(taken, 0);
}

}  // namespace test_window_enface_redo
