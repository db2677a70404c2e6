// The measurement table of the workbench window: it follows the label edits of the current map
// (voxels per label in the volume row, pixels per label of the label en-face in the area row)
// once its debounce has run.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <utility>
#include <vector>

#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "wait_for.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_measurements {

namespace {

constexpr std::int64_t F = 3, D = 8, W = 6;  // 144 voxels, an en-face of 18 pixels

/// The table as text: one "Label n: volume cell | area cell" per label column.
QStringList tableText(const WorkbenchWindowClass& w) {
  const auto* m = w.measurement_table_model.data();
  QStringList out;
  for (int c = 0; c < m->columnCount(); ++c)
    out << m->headerData(c, Qt::Horizontal).toString() + ": " + m->data(m->index(0, c)).toString() + " | " +
               m->data(m->index(1, c)).toString();
  return out;
}

}  // namespace

// A stroke a B-scan canvas paints into the map's buffer and reports by its frames, on either
// canvas and over one frame or several, shows in the table; so does taking one back.
TEST(WindowMeasurements, TheTableFollowsEveryStrokeEitherBScanCanvasReports) {
  QTemporaryDir dir;
  const QString scan = writeVolumeFile(dir, "scan.tif", countingVolume<std::uint8_t>(F, D, W, 70));
  Shell shell;
  auto w = built(shell);
  ASSERT_TRUE(loadVolumeFile(*w, scan));
  ASSERT_TRUE(eventually([&] { return !w->_measurement_timer->isActive(); }));
  ASSERT_EQ(tableText(*w), QStringList());  // an empty map: no label column
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  zolvix::VoxmarkPlot* octa = w->widget_labeler_octa->voxmark_plot;
  nd::Array& map = mapOf(*w);
  for (zolvix::VoxmarkPlot* canvas : {image, octa}) ASSERT_EQ(canvas->labelVolumeData().raw(), map.raw());

  using Voxel = std::pair<std::int64_t, std::int64_t>;  // (row, column)
  struct Stroke {
    const char* what;
    zolvix::VoxmarkPlot* canvas;
    std::vector<int> frames;
    std::vector<Voxel> voxels;  // painted on each of the frames
    std::uint8_t value;         // 0 erases
    QStringList table;          // what the table shows afterwards
  };
  const Stroke strokes[] = {
      {"image canvas, one frame", image, {1}, {{2, 4}, {3, 4}}, 5, {"Label 5: 2 (1.39%) | 1 (5.56%)"}},
      {"OCTA canvas, another label",
       octa,
       {0},
       {{0, 0}, {0, 1}, {0, 2}},
       7,
       {"Label 5: 2 (1.39%) | 1 (5.56%)", "Label 7: 3 (2.08%) | 3 (16.67%)"}},
      {"image canvas, propagated over three frames",
       image,
       {0, 1, 2},
       {{6, 5}},
       9,
       {"Label 5: 2 (1.39%) | 1 (5.56%)", "Label 7: 3 (2.08%) | 3 (16.67%)", "Label 9: 3 (2.08%) | 3 (16.67%)"}},
      {"OCTA canvas erases the first stroke",
       octa,
       {1},
       {{2, 4}, {3, 4}},
       0,
       {"Label 7: 3 (2.08%) | 3 (16.67%)", "Label 9: 3 (2.08%) | 3 (16.67%)"}},
  };
  for (const Stroke& s : strokes) {
    SCOPED_TRACE(s.what);
    for (int f : s.frames)
      for (const auto& [row, column] : s.voxels) map.data<std::uint8_t>()[(f * D + row) * W + column] = s.value;
    Q_EMIT s.canvas->sigFramesEdited(QList<int>(s.frames.begin(), s.frames.end()));
    // Each stroke builds on the table the one before left.
    ASSERT_TRUE(eventually([&] { return tableText(*w) == s.table; }))
        << tableText(*w).join("; ").toStdString();
  }
}

}  // namespace test_window_measurements
