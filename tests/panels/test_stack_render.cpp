// The volume panel's frame rendering: which volume, which frame, which display window, and the
// coloured OCTA overlay with its cached colour table.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QStringList>

#include <QApplication>
#include <QDoubleSpinBox>
#include <QTest>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "fake_host.h"
#include "plotkit/ColorMap.h"
#include "plotkit/GraphicsLayoutWidget.h"
#include "plotkit/ImageItem.h"
#include "qt_printers.h"
#include "zolvix/utils/voxmarkPlot.h"

using namespace voxmark;
using panels_test::FakeHost;
using panels_test::rampVolume;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_stack_render {

namespace {

/// Frame `f` of `vol` mapped from [lo, hi] to 0..255, clipped.
std::vector<double> expectedFrame(const nd::Array& vol, int f, double lo, double hi) {
  const nd::Array frame = vol.sub(f);
  std::vector<double> out(frame.size());
  for (std::int64_t i = 0; i < frame.size(); ++i) {
    const double v = frame.get_f64(i);
    out[i] = std::clamp((v - lo) / (hi - lo), 0.0, 1.0) * 255.0;
  }
  return out;
}

std::vector<double> shown(const plotkit::ImageItem* item) {
  const nd::Array& img = item->image();
  std::vector<double> out(img.size());
  for (std::int64_t i = 0; i < img.size(); ++i) out[i] = img.get_f64(i);
  return out;
}

void expectNear(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "pixel " << i;
}

struct Pair {
  FakeHost host;
  std::unique_ptr<StackCanvas> a, octa;
  Pair() {
    a = std::make_unique<StackCanvas>(&host, nullptr, "dark", "oct");
    octa = std::make_unique<StackCanvas>(&host, nullptr, "dark", "octa");
    host.image_panel = a.get();
  }
  ~Pair() {
    host.image_panel = nullptr;
    octa.reset();
    a.reset();
  }
};

}  // namespace

TEST(StackCanvasRender, OctFrameIndexIsClampedAndLevelsFixed) {
  FakeHost host;
  host.volume = rampVolume(3, 4, 5);
  host.volume_range = std::vector<double>{0.0, 100.0};
  StackCanvas panel(&host);
  auto* plot = panel.voxmark_plot;
  for (const auto& [index, frame] : std::vector<std::pair<int, int>>{{1, 1}, {7, 2}, {-3, 0}}) {
    plot->currentFrameIdx = index;
    panel._updateDisplay();
    expectNear(shown(plot->imageItemBFrame), expectedFrame(host.volume, frame, 0.0, 100.0));
    EXPECT_EQ(plot->imageItemBFrame->levels(), plotkit::Levels(0.0, 255.0));
    EXPECT_EQ(plot->currentFrameIdx, index);  // the canvas's index is not touched
  }
  // The panel's own contrast fractions.
  plot->currentFrameIdx = 0;
  panel.ui->doubleSpinBox_up->setValue(0.2);
  expectNear(shown(plot->imageItemBFrame), expectedFrame(host.volume, 0, 0.0, 20.0));
}

TEST(StackCanvasRender, OctVolumeSources) {
  FakeHost host;
  host.volume_range = std::vector<double>{0.0, 100.0};
  StackCanvas panel(&host);
  auto* plot = panel.voxmark_plot;
  plot->imageItemBFrame->setImage(nd::Array::full<std::uint8_t>({2, 2}, 1));
  panel._updateDisplay();  // nothing anywhere: cleared
  EXPECT_FALSE(plot->imageItemBFrame->hasImage());

  const nd::Array vol = rampVolume(2, 3, 3, 40);
  plot->setVolumeData(vol);  // only the canvas holds a volume: drawn with the window's range
  panel._updateDisplay();
  expectNear(shown(plot->imageItemBFrame), expectedFrame(vol, 0, 0.0, 100.0));
}

TEST(StackCanvasRender, OctaUnderlayCases) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> setup;
    std::function<std::vector<double>(Pair&)> expected;  // empty: cleared
  };
  const nd::Array oct = rampVolume(2, 3, 4);
  const nd::Array octa = rampVolume(2, 3, 4, 100);
  const nd::Array canvasVol = rampVolume(2, 3, 4, 7);
  const std::vector<Case> cases = {
      {"A: OCT volume, image panel's contrast",
       [&](Pair& p) {
         p.host.volume = oct;
         p.host.octa = octa;
         p.host.volume_range = std::vector<double>{0.0, 100.0};
         p.a->ui->doubleSpinBox_up->setValue(0.5);
         p.octa->arm_second_volume_colorbar();
         p.octa->ui->doubleSpinBox_up->setValue(0.1);  // the OCTA panel's own boxes do not matter
       },
       [&](Pair&) { return expectedFrame(oct, 0, 0.0, 50.0); }},
      {"B: only OCTA, its whole range",
       [&](Pair& p) {
         p.host.octa = octa;
         p.host.octa_range = std::vector<double>{0.0, 200.0};
         p.octa->arm_second_volume_colorbar();
         p.octa->ui->doubleSpinBox_up->setValue(0.3);
       },
       [&](Pair&) { return expectedFrame(octa, 0, 0.0, 200.0); }},
      {"C: canvas volume with the panel's range",
       [&](Pair& p) { p.octa->voxmark_plot->setVolumeData(canvasVol); },
       [&](Pair&) { return expectedFrame(canvasVol, 0, 0.0, 255.0); }},
      {"C without a window: (0, 1)",
       [&](Pair& p) {
         p.octa->voxmark_plot->setVolumeData(canvasVol);
         p.octa->parentWindow = nullptr;
       },
       [&](Pair&) { return expectedFrame(canvasVol, 0, 0.0, 1.0); }},
      {"D: nothing", [&](Pair& p) { p.octa->voxmark_plot->imageItemBFrame->setImage(oct.sub(0)); },
       [&](Pair&) { return std::vector<double>{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    c.setup(p);
    p.octa->_updateDisplay();
    const std::vector<double> want = c.expected(p);
    if (want.empty())
      EXPECT_FALSE(p.octa->voxmark_plot->imageItemBFrame->hasImage());
    else
      expectNear(shown(p.octa->voxmark_plot->imageItemBFrame), want);
  }
}

TEST(StackCanvasRender, OverlayColoursAndOpacityFromTheWindow) {
  FakeHost host;
  StackCanvas panel(&host, nullptr, "dark", "octa");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  host.octa = nd::Array::from_vector<float>({1, 1, 6}, {100.f, 150.f, 200.f, 250.f, nan, 100.5f});
  host.octa_range = std::vector<double>{100.0, 200.0};
  panel.arm_second_volume_colorbar();
  panel._updateDisplay();

  const nd::Array& rgba = panel.img_item_octa->image();
  ASSERT_EQ(rgba.shape(), (nd::Shape{1, 6, 4}));
  EXPECT_EQ(panel.img_item_octa->levels(), plotkit::Levels(0.0, 255.0));
  EXPECT_EQ(panel.colorbar->imageItem(), panel.img_item_octa);
  const nd::Array lut = plotkit::ColorMap::get("CET-L4")->getLookupTable(256);
  const double* px = rgba.data<double>();
  const std::vector<std::pair<int, double>> want = {
      {0, 0.0}, {127, 127.5}, {255, 255.0}, {255, 255.0}, {0, 0.0}, {1, 0.005 * 255.0}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto [row, alpha] = want[i];
    for (int c = 0; c < 3; ++c) EXPECT_EQ(px[4 * i + c], lut.data<std::uint8_t>()[row * 3 + c]);
    EXPECT_NEAR(px[4 * i + 3], alpha, 1e-9);
  }
  // The underlay is the OCTA frame in grey over its whole range.
  expectNear(shown(panel.voxmark_plot->imageItemBFrame), {0.0, 127.5, 255.0, 255.0, 0.0, 0.005 * 255.0});

  // The panel's spin boxes set the overlay's window: (100, 150).
  panel.ui->doubleSpinBox_up->setValue(0.5);
  EXPECT_NEAR(panel.img_item_octa->image().data<double>()[4 * 1 + 3], 255.0, 1e-9);
}

TEST(StackCanvasRender, ShorterOctaShowsItsLastFrame) {
  Pair p;
  p.host.volume = rampVolume(5, 2, 2);
  p.host.octa = rampVolume(2, 2, 2, 100);
  p.host.volume_range = std::vector<double>{0.0, 100.0};
  p.host.octa_range = std::vector<double>{100.0, 120.0};
  p.octa->arm_second_volume_colorbar();
  p.octa->voxmark_plot->currentFrameIdx = 4;
  p.octa->_updateDisplay();
  expectNear(shown(p.octa->voxmark_plot->imageItemBFrame), expectedFrame(p.host.volume, 4, 0.0, 100.0));
  const std::vector<double> alpha = expectedFrame(p.host.octa, 1, 100.0, 120.0);
  const double* px = p.octa->img_item_octa->image().data<double>();
  for (std::size_t i = 0; i < alpha.size(); ++i) EXPECT_NEAR(px[4 * i + 3], alpha[i], 1e-9);
}

TEST(StackCanvasRender, OverlayClearedWhenNotArmedOrWithoutOcta) {
  FakeHost host;
  host.volume = rampVolume(2, 3, 3);
  host.octa = rampVolume(2, 3, 3, 50);
  StackCanvas panel(&host, nullptr, "dark", "octa");

  // OCTA present, bar idle: no overlay, the bar drives nothing.
  panel.img_item_octa->setImage(host.octa.sub(0));
  panel.colorbar->setImageItem(panel.img_item_octa);
  panel._updateDisplay();
  EXPECT_FALSE(panel.img_item_octa->hasImage());
  EXPECT_EQ(panel.colorbar->imageItem(), nullptr);

  // Armed but no OCTA: no overlay, the bar stays bound to the overlay item.
  panel.arm_second_volume_colorbar();
  panel._updateDisplay();
  EXPECT_TRUE(panel.img_item_octa->hasImage());
  host.octa = nd::Array();
  panel._updateDisplay();
  EXPECT_FALSE(panel.img_item_octa->hasImage());
  EXPECT_EQ(panel.colorbar->imageItem(), panel.img_item_octa);
  EXPECT_TRUE(panel.voxmark_plot->imageItemBFrame->hasImage());
}

TEST(StackCanvasRender, ColourTableCachedByMapIdentity) {
  FakeHost host;
  host.octa = rampVolume(1, 2, 2);
  StackCanvas panel(&host, nullptr, "dark", "octa");
  panel.arm_second_volume_colorbar();
  panel._updateDisplay();
  ASSERT_TRUE(panel._cached_lut.valid());
  EXPECT_EQ(panel._cached_cmap, panel.colorbar->colorMap());
  // Tables are held while compared, so a freed table's address cannot come back as a new one's.
  const nd::Array before = panel._cached_lut;
  const void* first = before.raw();

  panel._updateDisplay();  // same map object: same table
  EXPECT_EQ(panel._cached_lut.raw(), first);

  panel.colorbar->setColorMap(plotkit::ColorMap::get("CET-L4"));  // equal colours, new object
  panel._updateDisplay();
  EXPECT_NE(panel._cached_lut.raw(), first);
  EXPECT_TRUE(panel._cached_lut.equals(before));
  EXPECT_EQ(panel._cached_cmap, panel.colorbar->colorMap());

  // A sync of an armed bar keeps the table; arming with a reset drops it.
  const nd::Array kept = panel._cached_lut;
  panel.sync_overlay_colorbar(true);
  panel._updateDisplay();
  EXPECT_EQ(panel._cached_lut.raw(), kept.raw());
  panel.arm_second_volume_colorbar();
  EXPECT_FALSE(panel._cached_lut.valid());
}

TEST(StackCanvasRender, UnusableVolumeIsAClearErrorAndTheControlsKeepWorking) {
  FakeHost host;
  host.volume = nd::Array::full<std::uint8_t>({4, 5}, 3);  // no frame axis
  StackCanvas panel(&host);
  panel.voxmark_plot->imageItemBFrame->setImage(nd::Array::full<std::uint8_t>({2, 2}, 1));
  EXPECT_THROW(panel._updateDisplay(), nd::ArrayError);
  EXPECT_TRUE(panel.voxmark_plot->imageItemBFrame->hasImage());  // what was drawn stays
  // Through the spin box the handler ends and the user is told, once; nothing leaves the slot.
  QStringList boxes;
  panel.runMessageBox = [&](QMessageBox& box) {
    boxes << box.windowTitle() + "|" + box.text();
    return int(QMessageBox::Ok);
  };
  panel.ui->doubleSpinBox_low->setValue(0.4);
  EXPECT_DOUBLE_EQ(panel.ui->doubleSpinBox_low->value(), 0.4);
  EXPECT_TRUE(host.notifications.empty());
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_TRUE(boxes[0].startsWith("Error|Failed to change the contrast:\n")) << boxes[0].toStdString();
  host.volume = rampVolume(1, 2, 2);
  panel.ui->doubleSpinBox_low->setValue(0.2);
  EXPECT_EQ(host.notifications.size(), 1u);
}

TEST(StackCanvasRender, ToolsReadEveryFrameWithTheContrastTheUserSees) {
  // Frame f holds 4 x + 20 f at column x. The high contrast box at 0.5 shows the window
  // [0, 127.5], so a frame's display intensity is twice its value, 8 x + 40 f. A Shift stroke
  // with the lower-threshold tool (offset 32) starting on column 0 takes on every frame the
  // median around its start as reference, the value of column 1 (8 + 40 f), and selects the
  // pixels shown below 40 + 40 f, which are columns 0 to 4.
  FakeHost host;
  constexpr int F = 3, H = 10, W = 40;
  nd::Array vol(nd::DType::u8, {F, H, W});
  for (int f = 0; f < F; ++f)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) vol.data<std::uint8_t>()[(f * H + y) * W + x] = std::uint8_t(4 * x + 20 * f);
  host.volume = vol;
  host.volume_range = std::vector<double>{0.0, 255.0};
  StackCanvas panel(&host);
  panel.resize(600, 400);
  panel.show();
  auto* plot = panel.voxmark_plot;
  plot->setVolumeData(vol);
  plot->setLabelVolumeData(nd::Array(nd::DType::u8, {F, H, W}));
  plot->setCurrentFrameIndex(0);
  plot->setPropagateStep(2);
  plot->setLabelTool("thresholdlower");
  plot->setToolShape("rod");
  plot->setCursorSize(40);  // columns -20..19, rows y - 3 .. y + 1
  plot->setOffset_lower(32);
  plot->setFillHole(1);
  plot->setRemoveRgn(1);
  plot->setCurrentColorIndex(5);
  panel.ui->doubleSpinBox_up->setValue(0.5);  // draws frame 0
  QApplication::processEvents();
  plot->vb->setRange(QRectF(0, 0, W, H));
  QWidget* vp = panel.ui->widget->viewport();
  const QPoint p = panel.ui->widget->mapFromScene(plot->vb->mapViewToScene(QPointF(0.5, 5.5)));
  QTest::mousePress(vp, Qt::LeftButton, Qt::ShiftModifier, p);
  QTest::mouseRelease(vp, Qt::LeftButton, Qt::ShiftModifier, p);
  const nd::Array labels = plot->labelVolumeData();
  for (int f = 0; f < F; ++f)
    for (int x = 0; x < 20; ++x)
      EXPECT_EQ(labels.data<std::uint8_t>()[(f * H + 5) * W + x], x <= 4 ? 5 : 0) << "frame " << f << " column " << x;
}

}  // namespace test_stack_render
