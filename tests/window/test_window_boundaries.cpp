// The boundary choice of the workbench window across loads: which loads start the boundaries
// from offset 0 and which keep the offsets the user entered, as the offset boxes, the session's
// choice, the lines on the B-scan canvases and the slab show it.
#include <gtest/gtest.h>

#include <QGraphicsPathItem>
#include <QTemporaryDir>
#include <functional>

#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using zolvix::FileIO;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_boundaries {

namespace {

constexpr std::int64_t F = 2, D = 10, W = 4;

/// Writes the volume `name`.tif with the curve file `name`.adat beside it (layers ILM at row
/// `ilm` and RPEBM at row `rpebm` over every A-scan); the volume's path.
QString volumeWithCurves(const QTemporaryDir& dir, const QString& name, std::int16_t ilm, std::int16_t rpebm) {
  const QString volume = writeVolumeFile(dir, name + ".tif", countingVolume<std::uint8_t>(F, D, W, 90));
  FileIO::write_curve_adat_file(
      dir.filePath(name + ".adat"),
      nd::Value(nd::Dict{{"volume_size", nd::List{F, D, W}},
                         {"curves", nd::Dict{{"ILM", nd::Array::full<std::int16_t>({F, W}, ilm)},
                                             {"RPEBM", nd::Array::full<std::int16_t>({F, W}, rpebm)}}}}));
  return volume;
}

/// The row a canvas draws a boundary line at on its shown frame; -1 when it draws none.
double lineRow(const QGraphicsPathItem* line) {
  return line->isVisible() && line->path().elementCount() > 0 ? line->path().elementAt(0).y - 0.5 : -1.0;
}

}  // namespace

// A volume file loaded by any road starts its boundaries from offset 0, whatever offsets the
// user had entered for the volume before; a volume from the workspace keeps them.
TEST(WindowBoundaries, AFileLoadStartsTheBoundariesFromOffsetZeroAndAWorkspaceVolumeKeepsTheOffsets) {
  QTemporaryDir dir;
  const QString a = volumeWithCurves(dir, "a", 2, 6);
  const QString b = volumeWithCurves(dir, "b", 3, 7);
  struct Case {
    const char* road;
    std::function<void(WorkbenchWindowClass&)> load;  // loads b (or a workspace volume) over a
    QString shown;                                     // the file list's entry on show afterwards
    std::int64_t upperOffset, lowerOffset;             // the offsets afterwards
    std::int64_t upper, lower;                         // the boundary rows afterwards
  };
  const Case cases[] = {
      {"Load Data...",
       [&](WorkbenchWindowClass& w) {
         w.dialogs().getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) { return b; };
         w.onLoadVolume();
       },
       b, 0, 0, 3, 7},
      {"a dropped volume file", [&](WorkbenchWindowClass& w) { w.load_dropped_volume_files({b}); }, b, 0, 0, 3, 7},
      {"the next volume of the list", [&](WorkbenchWindowClass& w) { w.onNextImage(); }, b, 0, 0, 3, 7},
      // without curves of its own: the default boundaries (rows 0 and D - 1) moved by the offsets
      {"a workspace volume",
       [&](WorkbenchWindowClass& w) { w._load_volume_from_array("ws", countingVolume<std::uint8_t>(F, D, W, 70)); },
       "<workspace:ws>", 1, -1, 1, D - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    Shell shell;
    auto w = built(shell);
    DialogRecorder dialogs;
    dialogs.answer = "Replace";
    w->dialogs().runDialog = dialogs.runner();
    ASSERT_TRUE(w->load_dropped_volume_files({a, b}));  // the set {a, b}, a loaded with its curves
    Ui_SurfacePanel& f = *w->boundary_form;
    f.spinBox_upper_offset->setValue(1);
    f.spinBox_lower_offset->setValue(-1);
    const voxmark::session::BoundarySurface& surface = w->session().boundary();
    ASSERT_EQ(surface.upper.get_i64(0), 3);
    ASSERT_EQ(surface.lower.get_i64(0), 5);

    c.load(*w);
    const voxmark::session::VolumeSet& set = w->session().volumeSet();
    ASSERT_EQ(set.volumes->value(set.current), c.shown) << "the load did not happen";
    EXPECT_TRUE(dialogs.titles.isEmpty() || dialogs.titles == QStringList{"Volume Already Loaded"})
        << dialogs.titles.join(", ").toStdString();  // asked at most whether to replace, no warning
    EXPECT_EQ(f.spinBox_upper_offset->value(), c.upperOffset);
    EXPECT_EQ(f.spinBox_lower_offset->value(), c.lowerOffset);
    EXPECT_EQ(surface.choice.upperOffset, c.upperOffset);
    EXPECT_EQ(surface.choice.lowerOffset, c.lowerOffset);
    for (std::int64_t i = 0; i < F * W; ++i) {
      ASSERT_EQ(surface.upper.get_i64(i), c.upper) << i;
      ASSERT_EQ(surface.lower.get_i64(i), c.lower) << i;
    }
    ASSERT_TRUE(surface.top && surface.bottom);
    EXPECT_EQ(*surface.top, c.upper);
    EXPECT_EQ(*surface.bottom, c.lower);
    for (zolvix::VoxmarkPlot* p : {w->widget_labeler_a->voxmark_plot, w->widget_labeler_octa->voxmark_plot}) {
      EXPECT_EQ(lineRow(p->upperBoundaryItem), double(c.upper));
      EXPECT_EQ(lineRow(p->lowerBoundaryItem), double(c.lower));
    }
  }
}

}  // namespace test_window_boundaries
