// The demo: a synthetic retina-like volume on a B-scan canvas and its en-face image on an en-face
// canvas, labelled with every tool through mouse events on a real display (Xvfb). With the
// environment variable VOXMARK_CANVAS_SCREENSHOT set to a file name, the window is saved there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QTest>
#include <cmath>
#include <cstdlib>

#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"

using namespace zolvix;

namespace {

// Frames, rows and columns of the volume; voxel (f, y, x) lies at (f * H + y) * W + x.
constexpr int F = 16, H = 200, W = 400;

// Layer boundaries of frame f at column x.
double top(int f, int x) { return 60 + 18 * std::sin(x / 70.0 + f / 8.0); }
// Lies 60 to 80 rows below top, which itself stays within rows 42 to 78. Both curves therefore fit
// in the 200 rows, and at least 30 rows remain between the two bright bands.
double rpe(int f, int x) { return top(f, x) + 70 + 10 * std::cos(x / 50.0); }

nd::Array syntheticVolume() {
  nd::Array v(nd::DType::u8, {F, H, W});
  auto* p = v.data<std::uint8_t>();
  // The fixed seed makes the noise the same on every run, so the label counts checked later do not
  // vary.
  std::uint32_t seed = 12345;
  for (int f = 0; f < F; ++f)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // The unsigned arithmetic wraps at 32 bits by definition. Only the top byte is used, which
        // gives noise from 0 to 24.
        seed = seed * 1664525u + 1013904223u;
        const double noise = double(seed >> 24) / 255.0 * 24.0;
        const double t = top(f, x), r = rpe(f, x);
        double value = 15;                            // vitreous
        if (y >= t && y < t + 18) value = 190;        // bright inner layer
        else if (y >= t + 18 && y < r - 12) value = 95;  // middle layers
        else if (y >= r - 12 && y < r) value = 225;   // bright outer band
        else if (y >= r) value = 55;                  // choroid
        // The brightest band reaches 225 + 24 = 249, so with the present values the limit of 255
        // is not met; it guards the cast if a band is made brighter.
        p[(f * H + y) * W + x] = std::uint8_t(std::min(255.0, value + noise));
      }
  return v;
}

struct CanvasView {
  QGraphicsScene scene;
  // Built on the scene, so it has to stay declared after it; it is also destroyed first.
  QGraphicsView view{&scene};
  void setup(LabelCanvasBase* canvas, QSize size) {
    view.setFrameShape(QFrame::NoFrame);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setBackgroundBrush(QColor(30, 30, 30));
    view.setFixedSize(size);
    scene.setSceneRect(0, 0, size.width(), size.height());
    // The scene takes ownership of the canvas, which is why the test creates canvases with new and
    // deletes none.
    scene.addItem(canvas);
    canvas->setGeometry(QRectF(QPointF(0, 0), size));
    canvas->setAspectLocked(true);
    canvas->invertY(true);
    canvas->hideAxis("left");
    canvas->hideAxis("bottom");
  }
  // Widget position of the centre of image pixel (x, y). It goes through the canvas's current view
  // range, so the range must be set before a stroke is aimed. Adding 0.5 keeps the rounded
  // position away from the pixel's edge.
  QPoint at(LabelCanvasBase* c, double x, double y) const {
    return view.mapFromScene(c->vb->mapViewToScene(QPointF(x + 0.5, y + 0.5)));
  }
  // Delivers the event straight to the viewport and returns when it is handled, so strokes work
  // before the window is shown. b is the button that changed and held the buttons down, hence
  // NoButton as b for a move.
  void mouse(QEvent::Type t, QPoint p, Qt::MouseButton b, Qt::MouseButtons held, Qt::KeyboardModifiers m = {}) {
    QMouseEvent ev(t, p, view.viewport()->mapToGlobal(p), b, held, m);
    QApplication::sendEvent(view.viewport(), &ev);
  }
  // A stroke along image points.
  void stroke(LabelCanvasBase* c, std::vector<QPointF> path, Qt::MouseButton b = Qt::LeftButton,
              Qt::KeyboardModifiers m = {}) {
    // The path needs at least one point; a single point gives a press and a release in the same
    // place.
    mouse(QEvent::MouseButtonPress, at(c, path[0].x(), path[0].y()), b, b, m);
    for (std::size_t i = 1; i < path.size(); ++i)
      mouse(QEvent::MouseMove, at(c, path[i].x(), path[i].y()), Qt::NoButton, b, m);
    mouse(QEvent::MouseButtonRelease, at(c, path.back().x(), path.back().y()), b, Qt::NoButton, m);
  }
};

// Counts the bytes equal to value in the half-open range [begin, end) of flat indices; the array
// must be 8-bit.
int count(const nd::Array& a, std::int64_t begin, std::int64_t end, int value) {
  int c = 0;
  for (std::int64_t i = begin; i < end; ++i) c += a.data<std::uint8_t>()[i] == value;
  return c;
}

}  // namespace

TEST(CanvasDemo, EveryToolLabelsTheSyntheticVolume) {
  QWidget window;
  window.setWindowTitle("Voxmark canvases");
  auto* layout = new QHBoxLayout(&window);
  layout->setContentsMargins(4, 4, 4, 4);
  // Declared after the window so that they are destroyed before it. The layout makes the views
  // children of the window, which would otherwise delete members it did not allocate.
  CanvasView bscan, enface;
  auto* v = new VoxmarkPlot(&window);
  auto* p = new PixmarkPlot(&window);
  bscan.setup(v, QSize(800, 400));
  enface.setup(p, QSize(400, 400));
  layout->addWidget(&bscan.view);
  layout->addWidget(&enface.view);

  // Settings first, as the window sends them before any data.
  const std::vector<std::array<int, 3>> colours{{0, 0, 0},     {230, 25, 75},  {60, 180, 75}, {0, 130, 200},
                                                {255, 225, 25}, {245, 130, 48}, {145, 30, 180}};
  for (LabelCanvasBase* c : {static_cast<LabelCanvasBase*>(v), static_cast<LabelCanvasBase*>(p)}) {
    c->setLabelColors(colours);
    c->setLabelTransparency(0.55);
    c->setFillHole(40);
    c->setRemoveRgn(40);
  }
  v->setPropagateStep(3);

  const nd::Array volume = syntheticVolume();
  v->setVolumeData(volume);
  v->setLabelVolumeData(nd::Array(nd::DType::u8, {F, H, W}));
  const int frame = 5;
  v->setCurrentFrameIndex(frame);
  // Levels 0 to 255 show the stored bytes unchanged, so the threshold offsets below can be read
  // directly against the band values of the volume.
  v->imageItemBFrame->setImage(volume.sub(frame), plotkit::Levels{0.0, 255.0});
  nd::Array upper(nd::DType::f64, {F, W}), lower(nd::DType::f64, {F, W});
  for (int f = 0; f < F; ++f)
    for (int x = 0; x < W; ++x) {
      upper.data<double>()[f * W + x] = top(f, x);
      lower.data<double>()[f * W + x] = rpe(f, x);
    }
  v->setBoundaries(upper, lower);
  v->plot_update_indicator_item(std::vector<double>{300, frame});
  // Must precede the first stroke, because the image points are mapped to the widget through this
  // range.
  v->vb->autoRange(0.0);

  // One entry per reported stroke, in order: the number of frames it names, or -1 when it names
  // none.
  std::vector<std::pair<std::string, int>> changes;
  QObject::connect(v, &VoxmarkPlot::sigLabelVolumeChanged,
                   [&](const nd::Array&, const std::optional<QList<int>>& frames) {
                     changes.emplace_back("frames", frames ? int(frames->size()) : -1);
                   });
  auto t = [&](double x) { return top(frame, int(x)); };
  auto r = [&](double x) { return rpe(frame, int(x)); };

  // brush (label 1) along the bright inner layer, left part.
  v->setLabelTool("brush");
  v->setToolShape("disk");
  v->setCursorSize(9);
  v->setCurrentColorIndex(1);
  // Eight rows below the boundary is near the middle of the 18-row bright layer, so the size 9
  // disk stays inside it.
  bscan.stroke(v, {{20, t(20) + 8}, {60, t(60) + 8}, {100, t(100) + 8}});
  // thresholdupper (label 2): the bright outer band, picked from its own brightness.
  v->setLabelTool("thresholdupper");
  v->setToolShape("square");
  v->setCursorSize(26);
  // Added to the brightness at the start. The band holds 225 to 249, so the cut falls between 175
  // and 199: the whole band passes, while the layers beside it, at most 119, do not, although the
  // square reaches well past the band's 12 rows.
  v->setOffset_upper(-50);
  v->setCurrentColorIndex(2);
  bscan.stroke(v, {{140, r(140) - 6}, {200, r(200) - 6}, {260, r(260) - 6}});
  // thresholdlower (label 3): the dark vitreous above the retina, propagated with Shift.
  v->setLabelTool("thresholdlower");
  v->setToolShape("disk");
  v->setCursorSize(30);
  v->setOffset_lower(30);
  v->setCurrentColorIndex(3);
  // The dark region holds 15 to 39, so a cut 30 above the start takes all its noise. With Shift
  // and a step of 3 the stroke from frame 5 also writes frames 6, 7 and 8.
  bscan.stroke(v, {{150, t(150) - 22}, {230, t(230) - 22}}, Qt::LeftButton, Qt::ShiftModifier);
  // thresholdbetween (label 4): the middle layers, value in [v - 30, v + 30].
  v->setLabelTool("thresholdbetween");
  v->setToolShape("rod");
  // At angle 0 the rod lies flat; turned by 90 it stands upright and reaches into both bright
  // bands, which the value window has to leave out.
  v->setToolAngle(90);
  v->setCursorSize(40);
  v->setLoDiff(30);
  v->setUpDiff(30);
  v->setCurrentColorIndex(4);
  // The middle layers hold 95 to 119. Whatever the noise at the start, 30 either way covers them
  // all and stays below the bright layers, which begin at 190.
  bscan.stroke(v, {{290, (t(290) + r(290)) / 2}, {360, (t(360) + r(360)) / 2}});
  // changelabel (label 5): relabels part of the brush stroke only.
  v->setLabelTool("changelabel");
  v->setToolShape("square");
  // The angle set for the rod persists across tools, so it is put back for the square.
  v->setToolAngle(0);
  v->setCursorSize(24);
  v->setCurrentColorIndex(5);
  // Covers only columns near 70 to 90 of a brush stroke that runs from 20 to 100, so that labels 1
  // and 5 both remain to be counted.
  bscan.stroke(v, {{70, t(70) + 8}, {90, t(90) + 8}});
  // erase (right button) a gap in the outer band.
  v->setLabelTool("brush");
  v->setCursorSize(10);
  // Crosses the band at column 200, in the middle of the label 2 stroke; the labels on either side
  // survive for the count.
  bscan.stroke(v, {{200, r(200) - 20}, {200, r(200) + 5}}, Qt::RightButton);

  const nd::Array& labels = v->labelVolumeData();
  const std::int64_t n = std::int64_t(H) * W, f0 = frame * n;
  for (int value = 1; value <= 5; ++value)
    EXPECT_GT(count(labels, f0, f0 + n, value), 50) << "label " << value;
  EXPECT_GT(count(labels, (frame + 3) * n, (frame + 4) * n, 3), 50) << "propagated three frames on";
  // The step ends at frame 8, so frame 9 must hold none of label 3.
  EXPECT_EQ(count(labels, (frame + 4) * n, (frame + 5) * n, 3), 0);
  EXPECT_EQ(labels.data<std::uint8_t>()[f0 + int(r(200) - 6) * W + 200], 0) << "erased";
  // Six strokes, one report each; the Shift stroke was the third, hence index 2 below.
  ASSERT_EQ(changes.size(), 6u);
  EXPECT_EQ(changes[2].second, 4) << "the propagated stroke reports four frames";

  // En-face: the mean over depth of every frame, stretched to a square, with the labels'
  // projection; a brush stroke on it.
  nd::Array en(nd::DType::u8, {W, W}), enLabels(nd::DType::u8, {W, W});
  for (int yy = 0; yy < W; ++yy) {
    // Each frame fills 400 / 16 = 25 rows: frame 5 covers rows 125 to 149, and the line indicator
    // set below lands on 125.
    const int f = yy * F / W;
    for (int x = 0; x < W; ++x) {
      double s = 0;
      int lab = 0;
      for (int y = 0; y < H; ++y) {
        s += volume.data<std::uint8_t>()[(f * H + y) * W + x];
        // Where several labels lie along the depth, the highest number wins.
        lab = std::max<int>(lab, labels.data<std::uint8_t>()[(f * H + y) * W + x]);
      }
      en.data<std::uint8_t>()[yy * W + x] = std::uint8_t(std::min(255.0, s / H * 2.2));
      enLabels.data<std::uint8_t>()[yy * W + x] = std::uint8_t(lab);
    }
  }
  p->setDirection(1);
  p->setTransposed(false);
  p->setImage(en);
  p->setLabelImageData(enLabels);
  p->setPlotSize({W, W});
  p->setLineIndicatorPos({frame * double(W) / F, frame * double(W) / F});
  p->plot();
  p->imageItem->setColorMap(plotkit::ColorMap::get("CET-L1"));
  p->vb->autoRange(0.0);
  int edits = 0;
  QObject::connect(p, &PixmarkPlot::sigLabelImageChanged, [&](auto&&...) { ++edits; });
  p->setLabelTool("brush");
  p->setCursorSize(16);
  p->setCurrentColorIndex(6);
  // Kept far from the indicator line at 125, since a press on that line drags it instead of
  // painting.
  enface.stroke(p, {{40, 330}, {120, 360}, {200, 330}});
  EXPECT_EQ(edits, 1);

  // The cursor: a turned rod over the B-scan.
  v->setLabelTool("thresholdbetween");
  v->setToolShape("rod");
  v->setCursorSize(48);
  v->setToolAngle(30);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // A move with no button held only hovers: it places the cursor without starting a stroke.
  bscan.mouse(QEvent::MouseMove, bscan.at(v, 250, 150), Qt::NoButton, Qt::NoButton);
  EXPECT_TRUE(v->cursorItem->isVisible());
  QApplication::processEvents();

  // Without the variable getenv returns null and nothing is saved; when it is set, a failed save
  // fails the test.
  if (const char* out = std::getenv("VOXMARK_CANVAS_SCREENSHOT")) {
    ASSERT_TRUE(window.grab().save(QString::fromLocal8Bit(out)));
  }
}
