// Both volume panels and the en-face panel on a real display (Xvfb) with a synthetic retina-like
// volume, a vessel-like OCTA volume and two labelled layers. With the environment variable
// VOXMARK_PANELS_SCREENSHOT set to a file name, the window is saved there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QTest>
#include <array>
#include <cmath>
#include <cstdlib>

#include "fake_host.h"
#include "plotkit/ImageItem.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/SliceOverlayPanel/SliceCanvas.h"

using namespace voxmark;

namespace {

// Frames, depth and width, in the axis order of the volumes. A voxel (f, y, x) lies at (f * H + y)
// * W + x.
constexpr int F = 160, H = 120, W = 160;

// The upper boundary stays within 20 to 40 and the lower one lies 42 to 54 below it, so at most at
// 94. Both fit into the depth of 120, and the 10-deep and 8-deep labelled bands between them
// cannot meet.
double top(int f, int x) { return 30 + 10 * std::sin(x / 30.0 + f / 25.0); }
double rpe(int f, int x) { return top(f, x) + 48 + 6 * std::cos(x / 22.0); }

struct Synthetic {
  nd::Array oct{nd::DType::u8, {F, H, W}};
  nd::Array octa{nd::DType::f32, {F, H, W}};
  nd::Array labels{nd::DType::u8, {F, H, W}};
  nd::Array enface{nd::DType::u8, {F, W}};
  nd::Array enfaceLabels{nd::DType::u8, {F, W}};

  Synthetic() {
    auto* o = oct.data<std::uint8_t>();
    auto* a = octa.data<float>();
    auto* l = labels.data<std::uint8_t>();
    auto* e = enface.data<std::uint8_t>();
    auto* el = enfaceLabels.data<std::uint8_t>();
    // A fixed seed makes the noise, and so the volumes, the same on every run.
    std::uint32_t seed = 977;
    for (int f = 0; f < F; ++f)
      for (int x = 0; x < W; ++x) {
        // Vessels: a few wavy lines in the en-face plane.
        const double vessel = std::max({std::exp(-std::pow(x - 50 - 15 * std::sin(f / 20.0), 2) / 8.0),
                                        std::exp(-std::pow(f - 90 - 20 * std::cos(x / 25.0), 2) / 10.0),
                                        std::exp(-std::pow(x - 120 + 0.3 * f, 2) / 6.0)});
        double sum = 0;
        for (int y = 0; y < H; ++y) {
          // Unsigned arithmetic wraps modulo 2^32 by definition, so the overflow is intended. The
          // top byte, 0 to 255, is then scaled to noise between 0 and 30.
          seed = seed * 1664525u + 1013904223u;
          const double noise = double(seed >> 24) / 255.0 * 30.0;
          const double t = top(f, x), r = rpe(f, x);
          double v = 12;
          std::uint8_t lv = 0;
          // At f = 0, x = 0 the boundaries are t = 30 and r = 84: rows 30 to 39 get 185 and label
          // 1, rows 40 to 75 get 90, rows 76 to 83 get 220 and label 2, and rows from 84 on get
          // 50. Rows above 30 keep 12.
          if (y >= t && y < t + 10) v = 185, lv = 1;
          else if (y >= t + 10 && y < r - 8) v = 90;
          else if (y >= r - 8 && y < r) v = 220, lv = 2;
          else if (y >= r) v = 50;
          const std::size_t i = (std::size_t(f) * H + y) * W + x;
          o[i] = std::uint8_t(std::min(255.0, v + noise));
          // The vessel factor is at most 1, so the signal peaks at 200 + 9 = 209, just inside the
          // range of 0 to 210 that the host reports for this volume.
          a[i] = float((y >= t && y < r) ? vessel * 200.0 + noise * 0.3 : noise * 0.2);
          // Labels only in the left part of the volume, as if painted so far.
          l[i] = x < 110 ? lv : 0;
          sum += a[i];
        }
        // The en-face image: the mean OCTA signal over the depth, as a vessel map; two painted
        // regions in its label image.
        e[f * W + x] = std::uint8_t(std::min(255.0, 20.0 + sum / H * 4.0));
        // Scaled distances from two ellipse centres; below 1 is inside. The first spans x from 17
        // to 73 and the second from 99 to 131, so they do not overlap and the order of the tests
        // does not matter.
        const double d1 = std::hypot((x - 45) / 28.0, (f - 60) / 20.0);
        const double d2 = std::hypot((x - 115) / 16.0, (f - 120) / 24.0);
        el[f * W + x] = d1 < 1.0 ? 1 : (d2 < 1.0 ? 2 : 0);
      }
  }
};

}  // namespace

TEST(PanelsScreenshot, VolumePanelsAndEnfacePanelShowASyntheticVolume) {
  Synthetic s;
  panels_test::FakeHost host;
  host.volume = s.oct;
  host.volume_range = std::vector<double>{0.0, 255.0};
  host.octa = s.octa;
  host.octa_range = std::vector<double>{0.0, 210.0};

  auto* octaPanel = new StackCanvas(&host, nullptr, "dark", "octa");
  auto* imagePanel = new StackCanvas(&host, nullptr, "dark", "oct");
  auto* enfacePanel = new SliceCanvas(&host);
  host.image_panel = imagePanel;
  // Must be set before the contrast spin box is changed further down, since that change reaches
  // the OCTA panel through this callback.
  host.onContrast = [octaPanel] { octaPanel->_updateDisplay(); };
  // Adding the panels to the layout makes host their parent, so they are deleted with it and need
  // no delete here.
  auto* layout = new QHBoxLayout(&host);
  layout->addWidget(octaPanel);
  layout->addWidget(imagePanel);
  layout->addWidget(enfacePanel);
  host.setStyleSheet("background-color: rgb(37, 37, 38); color: rgb(240, 240, 240);");
  host.resize(1500, 560);

  // One colour for each label value the synthetic data uses: 0, 1 and 2.
  const std::vector<std::array<int, 3>> colours = {{0, 0, 0}, {230, 60, 60}, {60, 200, 90}};
  const int frame = 70;
  for (StackCanvas* panel : {octaPanel, imagePanel}) {
    auto* plot = panel->voxmark_plot;
    plot->setLabelColors(colours);
    // Both panels get the same structural volume and labels; the OCTA volume is not passed here
    // but offered by the host through host_octa_data().
    plot->setVolumeData(s.oct);
    plot->setLabelVolumeData(s.labels);
    plot->setCurrentFrameIndex(frame);
    plot->setLabelTransparency(0.45);
  }
  octaPanel->arm_second_volume_colorbar();
  octaPanel->sync_overlay_colorbar(true);
  octaPanel->_updateDisplay();
  imagePanel->ui->doubleSpinBox_up->setValue(0.9);  // redraws both volume panels

  auto* plot = enfacePanel->pixmark_plot;
  plot->setLabelColors(colours);
  plot->setImage(s.enface);
  plot->setLabelImageData(s.enfaceLabels);
  // Width comes first here, while the en-face array is shaped {F, W}.
  plot->setPlotSize({W, F});
  plot->setDirection(1);
  // Both ends share one value, so the line marks the frame shown in the volume panels. Frame 70
  // crosses the first painted region, which spans frames 40 to 80.
  plot->setLineIndicatorPos({double(frame), double(frame)});
  plot->plot();
  plot->plot_update_line_indicator_item();
  enfacePanel->ui->doubleSpinBox_low->setValue(0.1);

  host.show();
  // The views get their real sizes only once the window is laid out and shown, so fitting the
  // ranges comes after this.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  for (StackCanvas* panel : {octaPanel, imagePanel}) panel->voxmark_plot->autoRange();
  plot->autoRange();
  // Runs the event loop so that pending repaints are done before the window is grabbed.
  QTest::qWait(300);

  EXPECT_TRUE(imagePanel->voxmark_plot->imageItemBFrame->hasImage());
  EXPECT_TRUE(octaPanel->voxmark_plot->imageItemBFrame->hasImage());
  EXPECT_TRUE(octaPanel->img_item_octa->hasImage());
  EXPECT_EQ(octaPanel->colorbar->colorMap()->name(), "CET-L4");
  const QImage shot = host.grab().toImage();
  ASSERT_FALSE(shot.isNull());
  if (const char* out = std::getenv("VOXMARK_PANELS_SCREENSHOT")) {
    ASSERT_TRUE(shot.save(QString::fromLocal8Bit(out)));
  }
  // The callback holds a plain pointer to a panel and image_panel points to another. Both are
  // cleared before host is destroyed and deletes the panels, so nothing can reach them through it
  // during teardown.
  host.onContrast = nullptr;
  host.image_panel = nullptr;
}
