// The canvases driven as a user drives them: mouse strokes, wheel and keys sent to a graphics
// view on the offscreen platform, and the signals the workbench relies on.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPaintEngine>
#include <QPainter>
#include <QScreen>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QSignalSpy>
#include <QStyleOptionGraphicsItem>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "nd/byte_table.h"
#include "plotkit/GraphicsLayoutWidget.h"
#include "resident.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"

using namespace zolvix;

namespace {

// A view of fixed size holding one canvas that shows the whole image.
template <class Canvas> struct Stage {
  QGraphicsScene scene;
  QGraphicsView view{&scene};
  Canvas* canvas = new Canvas;

  Stage() {
    scene.setSceneRect(0, 0, 400, 300);
    view.setFrameShape(QFrame::NoFrame);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view.setFixedSize(400, 300);
    scene.addItem(canvas);
    canvas->setGeometry(QRectF(0, 0, 400, 300));
    canvas->setAspectLocked(true);
    canvas->invertY(true);
    canvas->hideAxis("left");
    canvas->hideAxis("bottom");
    view.show();
    QApplication::setActiveWindow(&view);
  }
  void showImage(int w, int h) { canvas->vb->setRange(QRectF(0, 0, w, h)); }
  // Widget position of the centre of image pixel (x, y).
  QPoint at(double x, double y) const {
    return view.mapFromScene(canvas->vb->mapViewToScene(QPointF(x + 0.5, y + 0.5)));
  }
  QWidget* vp() { return view.viewport(); }
  void press(Qt::MouseButton b, QPoint p, Qt::KeyboardModifiers m = {}) { QTest::mousePress(vp(), b, m, p); }
  void release(Qt::MouseButton b, QPoint p, Qt::KeyboardModifiers m = {}) { QTest::mouseRelease(vp(), b, m, p); }
  void move(QPoint p, Qt::MouseButtons held, Qt::KeyboardModifiers m = {}) {
    QMouseEvent ev(QEvent::MouseMove, p, vp()->mapToGlobal(p), Qt::NoButton, held, m);
    QApplication::sendEvent(vp(), &ev);
  }
  void click(Qt::MouseButton b, QPoint p, Qt::KeyboardModifiers m = {}) {
    press(b, p, m);
    release(b, p, m);
  }
  void wheel(QPoint p, int delta, Qt::KeyboardModifiers m = {}) {
    QWheelEvent ev(p, vp()->mapToGlobal(p), QPoint(), QPoint(0, delta), Qt::NoButton, m,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(vp(), &ev);
  }
};

// A volume whose intensity rises along the columns; frame f is darker by 10 f.
nd::Array rampVolume(int frames, int h, int w) {
  nd::Array v(nd::DType::u16, {frames, h, w});
  auto* p = v.data<std::uint16_t>();
  for (int f = 0; f < frames; ++f)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p[(f * h + y) * w + x] = std::uint16_t(std::max(0, 4 * x - 10 * f) * 10);
  return v;
}

std::uint8_t lab(const nd::Array& labels, int f, int y, int x) {
  return labels.data<std::uint8_t>()[(f * labels.dim(1) + y) * labels.dim(2) + x];
}

int countLabel(const nd::Array& labels, int f, int value) {
  const std::int64_t n = labels.dim(1) * labels.dim(2);
  int c = 0;
  for (std::int64_t i = 0; i < n; ++i) c += labels.data<std::uint8_t>()[f * n + i] == value;
  return c;
}

struct VolumeStage : Stage<VoxmarkPlot> {
  static constexpr int F = 6, H = 30, W = 40;
  VolumeStage() {
    // Every setting arrives before the data, as the window sends them at start-up.
    canvas->setLabelTool("brush");
    canvas->setToolShape("square");
    canvas->setCursorSize(3);
    canvas->setCurrentColorIndex(5);
    canvas->setPropagateStep(2);
    canvas->setFillHole(1);
    canvas->setRemoveRgn(1);
    canvas->setVolumeData(rampVolume(F, H, W));
    canvas->setLabelVolumeData(nd::Array(nd::DType::u8, {F, H, W}));
    canvas->setCurrentFrameIndex(1);
    showImage(W, H);
  }
};

/// A provider that serves frame f as `frame(f)` (display intensities, any dtype) gives them,
/// through levels 0..255, for the rows asked; none for a frame of another size.
VoxmarkPlot::IntensityProvider servingFrames(std::function<nd::Array(int)> frame) {
  return [frame = std::move(frame)](int f, int w, int h, int r0, int r1, std::uint8_t* out) {
    const nd::Array a = frame(f);
    if (!a.valid() || a.ndim() != 2 || a.dim(0) != h || a.dim(1) != w) return false;
    std::vector<std::uint8_t> bytes;
    toDisplayBytes(a, plotkit::Levels{0.0, 255.0}, bytes);
    std::copy(bytes.begin() + std::ptrdiff_t(r0) * w, bytes.begin() + std::ptrdiff_t(r1) * w,
              out + std::ptrdiff_t(r0) * w);
    return true;
  };
}

}  // namespace

TEST(VoxmarkPlotInput, DragPaintsWithoutGapsAndEmitsOncePerStroke) {
  VolumeStage s;
  QSignalSpy spy(s.canvas, &VoxmarkPlot::sigLabelVolumeChanged);
  s.press(Qt::LeftButton, s.at(5, 10));
  s.move(s.at(20, 10), Qt::LeftButton);  // a fast move: 15 pixels in one event
  s.move(s.at(30, 12), Qt::LeftButton);
  EXPECT_EQ(spy.count(), 0) << "the labels are emitted when the stroke ends";
  s.release(Qt::LeftButton, s.at(30, 12));
  ASSERT_EQ(spy.count(), 1);
  const nd::Array labels = spy.at(0).at(0).value<nd::Array>();
  const auto frames = spy.at(0).at(1).value<std::optional<QList<int>>>();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(*frames, QList<int>{1});
  for (int x = 4; x <= 31; ++x) EXPECT_EQ(lab(labels, 1, 11, x), 5) << "gap at column " << x;
  EXPECT_EQ(lab(labels, 1, 10, 2), 0);
  EXPECT_EQ(countLabel(labels, 0, 5), 0);
  // The overlay shows the stroke in the colour of label 5.
  const QColor shown = s.canvas->labelImageItemBFrame->pixelColor(10, 10);
  const QRgb want = s.canvas->labelLookupTable()[5];
  EXPECT_NEAR(shown.red(), qRed(want), 2);
  EXPECT_NEAR(shown.green(), qGreen(want), 2);
  EXPECT_NEAR(shown.blue(), qBlue(want), 2);
  EXPECT_EQ(shown.alpha(), qAlpha(want));
}

TEST(VoxmarkPlotInput, ShiftStrokePropagatesAndReportsTheFrames) {
  struct Case {
    int current, step;
    QList<int> frames;
  };
  for (const Case& c : {Case{1, 2, {1, 2, 3}}, Case{4, 3, {4, 5}}, Case{2, 0, {2}}}) {
    VolumeStage s;
    s.canvas->setPropagateStep(c.step);
    s.canvas->setCurrentFrameIndex(c.current);
    QSignalSpy spy(s.canvas, &VoxmarkPlot::sigLabelVolumeChanged);
    s.click(Qt::LeftButton, s.at(10, 10), Qt::ShiftModifier);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(1).value<std::optional<QList<int>>>().value(), c.frames);
    const nd::Array labels = s.canvas->labelVolumeData();
    for (int f = 0; f < VolumeStage::F; ++f)
      EXPECT_EQ(countLabel(labels, f, 5), c.frames.contains(f) ? 9 : 0) << "frame " << f;
  }
}

TEST(VoxmarkPlotInput, ThresholdUsesTheShownPictureAndEachFramesOwnIntensities) {
  VolumeStage s;
  s.canvas->setLabelTool("thresholdlower");
  s.canvas->setToolShape("rod");
  s.canvas->setCursorSize(40);  // a horizontal rod across the whole row
  s.canvas->setOffset_lower(1);
  // Without a picture the volume scaled by its minimum and maximum serves: frame f is dark
  // (0) up to column 2.5 f, and the stroke starts on a dark pixel. The reference is the median
  // around the start, here the value of column 1: 0 on frames 1.., 7 on frame 0, where column
  // 1 is then selected too.
  s.canvas->setCurrentFrameIndex(0);
  s.canvas->setPropagateStep(5);
  s.click(Qt::LeftButton, s.at(0, 5), Qt::ShiftModifier);
  const nd::Array labels = s.canvas->labelVolumeData();
  for (int f = 0; f < VolumeStage::F; ++f) {
    const int dark = f == 0 ? 2 : (10 * f) / 4 + 1;  // columns x with 4 x - 10 f <= 0
    for (int x = 0; x < VolumeStage::W; ++x)
      ASSERT_EQ(lab(labels, f, 5, x), x < dark ? 5 : 0) << "frame " << f << " column " << x;
  }
  // With a picture in imageItemBFrame (the panel's contrast), its values are what counts.
  VolumeStage t;
  t.canvas->setLabelTool("thresholdupper");
  t.canvas->setToolShape("rod");
  t.canvas->setCursorSize(40);
  t.canvas->setOffset_upper(0);
  nd::Array picture(nd::DType::f64, {VolumeStage::H, VolumeStage::W});
  for (int i = 0; i < picture.size(); ++i) picture.data<double>()[i] = (i % VolumeStage::W) < 20 ? 100.0 : 200.0;
  t.canvas->imageItemBFrame->setImage(picture, plotkit::Levels{0.0, 255.0});
  t.click(Qt::LeftButton, t.at(5, 7));  // current pixel value 100: selects the 200s
  const nd::Array l2 = t.canvas->labelVolumeData();
  EXPECT_EQ(lab(l2, 1, 7, 19), 0);
  EXPECT_EQ(lab(l2, 1, 7, 20), 5);
  EXPECT_EQ(countLabel(l2, 1, 5), 5 * 5) << "columns 20..24 of the rod, five rows thick";
}

TEST(VoxmarkPlotInput, AnIntensityProviderServesEveryFrame) {
  VolumeStage s;
  // The shown frame is read whole, the frames a stroke reaches only in the rows it covers and
  // those of the reference window around its start.
  std::vector<std::array<int, 3>> asked;
  const VoxmarkPlot::IntensityProvider serve = servingFrames([](int f) {
    nd::Array a(nd::DType::f32, {VolumeStage::H, VolumeStage::W});
    for (int i = 0; i < a.size(); ++i) a.data<float>()[i] = (i % VolumeStage::W) < f + 3 ? 0.f : 200.f;
    return a;
  });
  s.canvas->setIntensityProvider([&](int f, int w, int h, int r0, int r1, std::uint8_t* out) {
    asked.push_back({f, r0, r1});
    return serve(f, w, h, r0, r1, out);
  });
  s.canvas->setLabelTool("thresholdlower");
  s.canvas->setToolShape("rod");
  s.canvas->setCursorSize(40);  // rows y - 3 .. y + 1
  s.canvas->setOffset_lower(50);
  s.click(Qt::LeftButton, s.at(0, 5), Qt::ShiftModifier);  // frame 1, propagated to 2 and 3
  const int H = VolumeStage::H;
  EXPECT_EQ(asked, (std::vector<std::array<int, 3>>{{1, 0, H}, {2, 2, 8}, {3, 2, 8}}));
  const nd::Array labels = s.canvas->labelVolumeData();
  for (int f = 1; f <= 3; ++f) {
    EXPECT_EQ(lab(labels, f, 5, f + 2), 5) << f;
    EXPECT_EQ(lab(labels, f, 5, f + 3), 0) << f;
  }
}

TEST(VoxmarkPlotInput, AThinPropagatedStrokeTakesEachFramesOwnReference) {
  // A threshold stroke reaching other frames takes on each the median of the 5 x 5 pixels
  // around its start as reference: rows a stroke less than five rows tall does not cover are
  // read too. Every pixel shows 200 on frames 2 and 3 and 100 on the others; an earlier
  // stroke at the same place on frame 4 read frame 5 in the same rows, so a reference taken
  // from rows not read since would be 100 and select nothing on frames 2 and 3. One-row rods
  // (size 8) through the volume's own intensities and through a provider, on the frame's
  // first row too.
  for (const bool provider : {false, true}) {
    for (const int y : {5, 1}) {
      SCOPED_TRACE(std::string(provider ? "provider" : "volume") + " row " + std::to_string(y));
      VolumeStage s;
      constexpr int F = VolumeStage::F, H = VolumeStage::H, W = VolumeStage::W;
      auto shown = [](int f) { return std::uint8_t(f == 2 || f == 3 ? 200 : 100); };
      nd::Array v(nd::DType::u8, {F, H, W});
      for (int f = 0; f < F; ++f) std::fill_n(v.data<std::uint8_t>() + f * H * W, H * W, shown(f));
      v.data<std::uint8_t>()[0] = 0;  // the volume's range is 0..255: what is stored is shown
      v.data<std::uint8_t>()[1] = 255;
      s.canvas->setVolumeData(v);
      if (provider)
        s.canvas->setIntensityProvider(servingFrames([&](int f) { return nd::Array::full<std::uint8_t>(nd::Shape{H, W}, shown(f)); }));
      s.canvas->setLabelTool("thresholdlower");
      s.canvas->setToolShape("rod");
      s.canvas->setCursorSize(8);
      s.canvas->setOffset_lower(50);
      s.canvas->setCurrentFrameIndex(4);
      s.click(Qt::LeftButton, s.at(20, y), Qt::ShiftModifier);  // 4 and 5
      s.canvas->setCurrentFrameIndex(1);
      s.click(Qt::LeftButton, s.at(20, y), Qt::ShiftModifier);  // 1, 2 and 3; the rod paints row y - 1
      const nd::Array labels = s.canvas->labelVolumeData();
      for (int f = 1; f <= 3; ++f) EXPECT_EQ(lab(labels, f, y - 1, 20), 5) << "frame " << f;
    }
  }
}

TEST(VoxmarkPlotInput, TheCursorFollowsTheToolAndTheControlKey) {
  // A cross with a drawing tool, an arrow without; Control held (or seen held on the pointer's
  // arrival, after it was pressed over another widget) shows the vertical resize arrows.
  VolumeStage s;
  auto shape = [&] { return s.canvas->vb->cursor().shape(); };
  auto key = [&](QEvent::Type type) {
    QKeyEvent ev(type, Qt::Key_Control, type == QEvent::KeyPress ? Qt::ControlModifier : Qt::NoModifier);
    QApplication::sendEvent(s.vp(), &ev);
  };
  s.canvas->vb->setFocus();
  s.move(s.at(10, 10), Qt::NoButton);
  EXPECT_EQ(shape(), Qt::CrossCursor);
  key(QEvent::KeyPress);
  EXPECT_EQ(shape(), Qt::SizeVerCursor);
  s.move(s.at(11, 10), Qt::NoButton, Qt::ControlModifier);
  EXPECT_EQ(shape(), Qt::SizeVerCursor) << "a move with Control held keeps it";
  key(QEvent::KeyRelease);
  EXPECT_EQ(shape(), Qt::CrossCursor);
  s.move(s.at(12, 10), Qt::NoButton, Qt::ControlModifier);
  EXPECT_EQ(shape(), Qt::SizeVerCursor) << "Control pressed elsewhere, seen on the arrival";
  s.move(s.at(13, 10), Qt::NoButton);
  EXPECT_EQ(shape(), Qt::CrossCursor) << "and released elsewhere";
  s.canvas->setLabelTool("off");
  EXPECT_EQ(shape(), Qt::ArrowCursor);
  s.move(s.at(14, 10), Qt::NoButton);
  EXPECT_EQ(shape(), Qt::ArrowCursor);
  s.canvas->setLabelTool("thresholdupper");
  EXPECT_EQ(shape(), Qt::CrossCursor);
}

TEST(VoxmarkPlotInput, ThePointerOverTheCanvasReadsTheIntensitiesBeforeThePress) {
  // The frame's intensities are read while the pointer moves over the canvas with a drawing
  // tool, so a press does no frame-sized work of its own; a new frame is read again.
  VolumeStage s;
  std::vector<int> asked;
  s.canvas->setIntensityProvider(servingFrames([&](int f) {
    asked.push_back(f);
    return nd::Array(nd::DType::u8, {VolumeStage::H, VolumeStage::W});
  }));
  s.move(s.at(10, 10), Qt::NoButton);
  EXPECT_EQ(asked, (std::vector<int>{1})) << "read on the hover";
  s.move(s.at(11, 10), Qt::NoButton);
  s.click(Qt::LeftButton, s.at(11, 10));
  EXPECT_EQ(asked, (std::vector<int>{1})) << "the hover again and the press read nothing";
  EXPECT_EQ(countLabel(s.canvas->labelVolumeData(), 1, 5), 9) << "the stroke is painted";
  s.canvas->setCurrentFrameIndex(2);
  s.move(s.at(12, 10), Qt::NoButton);
  EXPECT_EQ(asked, (std::vector<int>{1, 2}));
  // Without a drawing tool nothing is read ahead.
  s.canvas->setLabelTool("off");
  s.canvas->setCurrentFrameIndex(3);
  s.move(s.at(13, 10), Qt::NoButton);
  EXPECT_EQ(asked, (std::vector<int>{1, 2}));
}

TEST(VoxmarkPlotInput, AnotherMapOnTheFrameShownKeepsTheIntensitiesRead) {
  // Adding or switching a map hands the canvas another label buffer on the same frame: the
  // picture is the same, so the pointer's next arrival reads nothing. Another volume or
  // another frame is read again.
  VolumeStage s;
  std::vector<int> asked;
  s.canvas->setIntensityProvider(servingFrames([&](int f) {
    asked.push_back(f);
    return nd::Array(nd::DType::u8, {VolumeStage::H, VolumeStage::W});
  }));
  s.move(s.at(10, 10), Qt::NoButton);
  ASSERT_EQ(asked, (std::vector<int>{1}));
  ASSERT_TRUE(s.canvas->setLabelBuffer(nd::Array(nd::DType::u8, {VolumeStage::F, VolumeStage::H, VolumeStage::W})));
  s.canvas->setLabelVolumeData(nd::Array(nd::DType::u8, {VolumeStage::F, VolumeStage::H, VolumeStage::W}));
  s.canvas->setCurrentFrameIndex(1);
  s.move(s.at(11, 10), Qt::NoButton);
  s.click(Qt::LeftButton, s.at(11, 10));
  EXPECT_EQ(asked, (std::vector<int>{1})) << "a new map on the same frame read the intensities again";
  EXPECT_EQ(countLabel(s.canvas->labelVolumeData(), 1, 5), 9) << "the stroke is painted into the new map";
  s.canvas->setVolumeData(rampVolume(VolumeStage::F, VolumeStage::H, VolumeStage::W));
  s.move(s.at(12, 10), Qt::NoButton);
  EXPECT_EQ(asked, (std::vector<int>{1, 1})) << "another volume is read";
  s.canvas->setCurrentFrameIndex(3);
  s.move(s.at(13, 10), Qt::NoButton);
  EXPECT_EQ(asked, (std::vector<int>{1, 1, 3})) << "another frame is read";
}

TEST(VoxmarkPlotInput, LabelsOfAnotherFrameSizeReadTheIntensitiesAgain) {
  // Without a volume the labels give the frame size: intensities read for frames of another
  // size do not fit the new ones (a stroke would read past them), whichever way they came.
  struct Case {
    const char* what;
    std::function<void(VoxmarkPlot&, const nd::Array&)> give;
  };
  const std::vector<Case> cases{
      {"a shared buffer", [](VoxmarkPlot& c, const nd::Array& l) { ASSERT_TRUE(c.setLabelBuffer(l)); }},
      {"a label volume", [](VoxmarkPlot& c, const nd::Array& l) { c.setLabelVolumeData(l); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VolumeStage s;
    s.canvas->setVolumeData(nd::Array());
    std::vector<nd::Shape> asked;
    s.canvas->setIntensityProvider(servingFrames([&](int) {
      const nd::Array& labels = s.canvas->labelVolumeData();
      const nd::Shape frame{labels.dim(1), labels.dim(2)};
      asked.push_back(frame);
      return nd::Array::full<std::uint8_t>(frame, 100);
    }));
    s.move(s.at(10, 10), Qt::NoButton);
    ASSERT_EQ(asked.size(), 1u);
    c.give(*s.canvas, nd::Array(nd::DType::u8, {VolumeStage::F, 2 * VolumeStage::H, 2 * VolumeStage::W}));
    s.move(s.at(11, 10), Qt::NoButton);
    EXPECT_EQ(asked.size(), 2u) << "the intensities of the smaller frames were kept";
    EXPECT_EQ(asked.back(), (nd::Shape{2 * VolumeStage::H, 2 * VolumeStage::W}));
  }
}

TEST(VoxmarkPlotInput, LabelsOfAnotherSizeAndBackKeepTheIntensitiesWhole) {
  // Intensities read for frames of one size, then labels of a smaller frame size and (before
  // the pointer comes back) labels of the first size again, shared or copied: the intensities
  // the tools select with are the frame's, every pixel of them, not a buffer cut down to the
  // smaller frame and grown again with zeros.
  struct Case {
    const char* what;
    std::function<void(VoxmarkPlot&, const nd::Array&)> give;
  };
  const std::vector<Case> cases{
      {"a shared buffer", [](VoxmarkPlot& c, const nd::Array& l) { ASSERT_TRUE(c.setLabelBuffer(l)); }},
      {"a label volume", [](VoxmarkPlot& c, const nd::Array& l) { c.setLabelVolumeData(l); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VolumeStage s;
    s.canvas->setVolumeData(nd::Array());
    s.canvas->setIntensityProvider(servingFrames([&](int) {
      const nd::Array& labels = s.canvas->labelVolumeData();
      return nd::Array::full<std::uint8_t>(nd::Shape{labels.dim(1), labels.dim(2)}, 100);
    }));
    s.move(s.at(10, 10), Qt::NoButton);
    const std::size_t n = std::size_t(VolumeStage::H) * VolumeStage::W;
    ASSERT_EQ(s.canvas->strokeIntensities(), std::vector<std::uint8_t>(n, 100));
    c.give(*s.canvas, nd::Array(nd::DType::u8, {VolumeStage::F, VolumeStage::H / 2, VolumeStage::W / 2}));
    c.give(*s.canvas, nd::Array(nd::DType::u8, {VolumeStage::F, VolumeStage::H, VolumeStage::W}));
    s.canvas->setCurrentFrameIndex(1);
    s.move(s.at(11, 10), Qt::NoButton);
    const std::vector<std::uint8_t>& got = s.canvas->strokeIntensities();
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(std::count(got.begin(), got.end(), 100), std::ptrdiff_t(n)) << "pixels that lost their intensity";
  }
}

TEST(VoxmarkPlotInput, AStrokeOnAnUntouchedFrameDoesNotDrawTheWholeFrameAgain) {
  // A map as large as a volume comes zeroed from the kernel, its frames untouched: the canvas
  // shows zeros for them. The first stroke on such a frame paints into the map's own buffer
  // without drawing the whole frame first, and what it paints shows.
  VolumeStage s;
  constexpr int F = 3, H = 1024, W = 2048;  // mapped from the kernel; a frame fills a huge page
  s.canvas->setVolumeData(nd::Array(nd::DType::u8, {F, H, W}));
  ASSERT_TRUE(s.canvas->setLabelBuffer(nd::Array::zeros(nd::DType::u8, {F, H, W})));
  s.canvas->setCurrentFrameIndex(1);
  s.showImage(40, 30);
  ASSERT_TRUE(s.canvas->labelVolumeData().sub(1).untouched());
  QSignalSpy drawn(s.canvas->labelImageItemBFrame, &plotkit::ImageItem::sigImageChanged);
  s.move(s.at(10, 10), Qt::NoButton);
  s.click(Qt::LeftButton, s.at(10, 10));
  EXPECT_EQ(drawn.count(), 0) << "the frame was drawn whole for the stroke";
  EXPECT_EQ(countLabel(s.canvas->labelVolumeData(), 1, 5), 9);
  EXPECT_EQ(s.canvas->labelImageItemBFrame->pixelColor(10, 10).alpha(), qAlpha(s.canvas->labelLookupTable()[5]))
      << "the stroke shows";
  // Undo reads the buffer the layer now shows.
  s.canvas->undo();
  EXPECT_EQ(s.canvas->labelImageItemBFrame->pixelColor(10, 10).alpha(), qAlpha(s.canvas->labelLookupTable()[0]));
}

TEST(VoxmarkPlotInput, RightButtonErasesAndCtrlZUndoesAndRedoes) {
  VolumeStage s;
  QSignalSpy spy(s.canvas, &VoxmarkPlot::sigLabelVolumeChanged);
  s.canvas->setCursorSize(5);
  s.click(Qt::LeftButton, s.at(10, 10));
  s.canvas->setCursorSize(3);
  s.click(Qt::RightButton, s.at(10, 10));
  const nd::Array labels = s.canvas->labelVolumeData();
  EXPECT_EQ(countLabel(labels, 1, 5), 25 - 9);
  EXPECT_EQ(spy.count(), 2);
  s.canvas->vb->setFocus();
  QTest::keyClick(s.vp(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(countLabel(labels, 1, 5), 25) << "the erase is undone";
  ASSERT_EQ(spy.count(), 3);
  EXPECT_EQ(spy.at(2).at(1).value<std::optional<QList<int>>>().value(), QList<int>{1});
  QTest::keyClick(s.vp(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(countLabel(labels, 1, 5), 0);
  QTest::keyClick(s.vp(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(countLabel(labels, 1, 5), 25);
  EXPECT_EQ(s.canvas->labelImageItemBFrame->pixelColor(12, 12).alpha(), qAlpha(s.canvas->labelLookupTable()[5]));
}

TEST(VoxmarkPlotInput, FrameChangeDuringAStrokeCommitsItOnItsFrame) {
  VolumeStage s;
  QSignalSpy spy(s.canvas, &VoxmarkPlot::sigLabelVolumeChanged);
  s.press(Qt::LeftButton, s.at(10, 10));
  s.canvas->setCurrentFrameIndex(3);  // the arrow keys while the button is down
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(1).value<std::optional<QList<int>>>().value(), QList<int>{1});
  s.move(s.at(20, 10), Qt::LeftButton);
  s.release(Qt::LeftButton, s.at(20, 10));
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(countLabel(s.canvas->labelVolumeData(), 1, 5), 9);
  EXPECT_EQ(countLabel(s.canvas->labelVolumeData(), 3, 5), 0);
}

TEST(VoxmarkPlotInput, TheOwnersRefreshDuringTheReportKeepsTheHistory) {
  VolumeStage s;
  // The owner of the shared buffer reads the reported frames at once and, careless, has the
  // painting canvas redraw them too.
  nd::Array owned(nd::DType::u8, {VolumeStage::F, VolumeStage::H, VolumeStage::W});
  ASSERT_TRUE(s.canvas->setLabelBuffer(owned));
  std::vector<int> seen;
  QObject::connect(s.canvas, &VoxmarkPlot::sigFramesEdited, [&](const QList<int>& frames) {
    for (int f : frames) seen.push_back(countLabel(owned, f, 5));
    s.canvas->refreshFrames(frames);
  });
  s.click(Qt::LeftButton, s.at(10, 10), Qt::ShiftModifier);
  EXPECT_EQ(countLabel(owned, 3, 5), 9);
  EXPECT_EQ(seen.front(), 9) << "the stroke is in the buffer when it is reported";
  EXPECT_TRUE(s.canvas->undoHistory().canUndo());
  s.canvas->undo();
  EXPECT_EQ(countLabel(owned, 1, 5), 0);
  EXPECT_EQ(countLabel(owned, 3, 5), 0);
  // An edit the owner writes in place on a frame survives an undo of an older stroke there.
  s.click(Qt::LeftButton, s.at(20, 20));
  owned.data<std::uint8_t>()[(1 * VolumeStage::H + 20) * VolumeStage::W + 20] = 9;
  s.canvas->refreshFrames({1});
  s.canvas->undo();
  EXPECT_EQ(lab(owned, 1, 20, 20), 9);
  EXPECT_EQ(lab(owned, 1, 20, 21), 0);
}

TEST(VoxmarkPlotInput, BadLabelValuesAndMapsPaintNothing) {
  for (int value : {0, 256, 1000}) {
    VolumeStage s;
    s.canvas->setCurrentColorIndex(value);
    QSignalSpy spy(s.canvas, &VoxmarkPlot::sigLabelVolumeChanged);
    s.click(Qt::LeftButton, s.at(10, 10));
    EXPECT_EQ(spy.count(), 0) << value;
    EXPECT_EQ(countLabel(s.canvas->labelVolumeData(), 1, 0), VolumeStage::H * VolumeStage::W);
  }
  VolumeStage s;
  s.canvas->setLabelVolumeData(nd::Array(nd::DType::u8, {VolumeStage::F, VolumeStage::H, VolumeStage::W + 1}));
  EXPECT_FALSE(s.canvas->labelVolumeData().valid()) << "a map of another shape is refused";
  EXPECT_FALSE(s.canvas->labelImageItemBFrame->hasImage());
  QSignalSpy spy(s.canvas, &VoxmarkPlot::sigLabelVolumeChanged);
  s.click(Qt::LeftButton, s.at(10, 10));
  EXPECT_EQ(spy.count(), 0);
  s.canvas->setCurrentFrameIndex(-1);
  EXPECT_EQ(s.canvas->currentFrameIdx, 0);
  s.canvas->setCurrentFrameIndex(99);
  EXPECT_EQ(s.canvas->currentFrameIdx, VolumeStage::F - 1);
  EXPECT_THROW(s.canvas->setLabelColors(nd::Array(nd::DType::i64, {4, 2})), nd::ArrayError);
}

TEST(VoxmarkPlotInput, WheelZoomsAndWithCtrlChangesSizeAndAngle) {
  VolumeStage s;
  QSignalSpy size(s.canvas, &VoxmarkPlot::sigToolSizeChanged);
  QSignalSpy angle(s.canvas, &VoxmarkPlot::sigToolAngleChanged);
  const QRectF before = s.canvas->vb->viewRange();
  s.wheel(s.at(10, 10), 120);
  EXPECT_LT(s.canvas->vb->viewRange().width(), before.width());
  s.wheel(s.at(10, 10), 120, Qt::ControlModifier);
  ASSERT_EQ(size.count(), 1);
  EXPECT_EQ(size.at(0).at(0).toInt(), 4);
  EXPECT_EQ(s.canvas->toolSettings().size, 4);
  s.wheel(s.at(10, 10), -120, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_EQ(angle.count(), 1);
  EXPECT_EQ(angle.at(0).at(0).toInt(), 355) << "the angle wraps";
  s.canvas->setCursorSize(1);
  s.wheel(s.at(10, 10), -120, Qt::ControlModifier);
  EXPECT_EQ(s.canvas->toolSettings().size, 1);
  EXPECT_EQ(size.count(), 1) << "no signal when the size stays at its bound";
  // A double click shows the whole image again.
  QTest::mouseDClick(s.vp(), Qt::MiddleButton, {}, s.at(10, 10));
  EXPECT_GE(s.canvas->vb->viewRange().width(), VolumeStage::W);
}

TEST(VoxmarkPlotInput, MiddleDragAndToolOffPanWithoutPainting) {
  for (bool toolOff : {false, true}) {
    VolumeStage s;
    if (toolOff) s.canvas->setLabelTool("off");
    const Qt::MouseButton b = toolOff ? Qt::LeftButton : Qt::MiddleButton;
    QSignalSpy spy(s.canvas, &VoxmarkPlot::sigLabelVolumeChanged);
    const QRectF before = s.canvas->vb->viewRange();
    s.press(b, s.at(20, 15));
    s.move(s.at(10, 15), b);
    s.release(b, s.at(10, 15));
    EXPECT_NEAR(s.canvas->vb->viewRange().left() - before.left(), 10.0, 0.5) << "the view follows the hand";
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(s.canvas->cursorItem->isVisible() && toolOff);
  }
}

TEST(VoxmarkPlotDisplay, AStrokeRedrawsOnlyItsRectangle) {
  VolumeStage s;
  // Change a label far from the stroke behind the canvas's back: a full redraw would show it.
  nd::Array labels = s.canvas->labelVolumeData();
  labels.data<std::uint8_t>()[(1 * VolumeStage::H + 25) * VolumeStage::W + 35] = 5;
  s.click(Qt::LeftButton, s.at(5, 5));
  EXPECT_GT(s.canvas->labelImageItemBFrame->pixelColor(5, 5).alpha(), 0);
  EXPECT_EQ(s.canvas->labelImageItemBFrame->pixelColor(35, 25).alpha(), 0);
  s.canvas->setCurrentFrameIndex(1);  // a frame change draws the whole frame
  EXPECT_GT(s.canvas->labelImageItemBFrame->pixelColor(35, 25).alpha(), 0);
}

TEST(VoxmarkPlotInput, MousePositionIsReportedInImagePixels) {
  VolumeStage s;
  QSignalSpy spy(s.canvas, &VoxmarkPlot::sigMousePosChanged);
  s.move(s.at(12, 7), Qt::NoButton);
  ASSERT_GE(spy.count(), 1);
  const QPointF p = spy.last().at(0).toPointF();
  EXPECT_NEAR(p.x(), 12.5, 0.5);
  EXPECT_NEAR(p.y(), 7.5, 0.5);
  EXPECT_TRUE(s.canvas->cursorItem->isVisible());
  EXPECT_EQ(s.canvas->cursorItem->pos(), QPointF(12, 7));
}

TEST(VoxmarkPlotDisplay, TransparencyColoursBoundariesAndIndicator) {
  VolumeStage s;
  s.canvas->setLabelColors(std::vector<std::array<int, 3>>{{0, 0, 0}, {10, 20, 30}, {200, 100, 50}});
  s.canvas->setLabelTransparency(0.5);
  EXPECT_EQ(s.canvas->labelLookupTable()[2], qRgba(200, 100, 50, 128));
  EXPECT_EQ(qAlpha(s.canvas->labelLookupTable()[0]), 0);
  // Values past the end of a short table keep the canvas's default colour: never black.
  for (int v = 3; v < 256; ++v) {
    const QRgb c = s.canvas->labelLookupTable()[v];
    EXPECT_EQ(qAlpha(c), 128) << v;
    EXPECT_GT(std::max({qRed(c), qGreen(c), qBlue(c)}), 100) << "missing row " << v << " is drawn visibly";
  }
  s.canvas->setLabelTransparency(0.0);
  EXPECT_FALSE(s.canvas->labelImageItemBFrame->isVisible());
  s.canvas->setLabelTransparency(0.6);
  EXPECT_TRUE(s.canvas->labelImageItemBFrame->isVisible());

  nd::Array upper(nd::DType::i64, {VolumeStage::F, VolumeStage::W});
  nd::Array lower = nd::Array::full<std::int64_t>({VolumeStage::F, VolumeStage::W}, 500);
  s.canvas->setBoundaries(upper, lower);
  EXPECT_TRUE(s.canvas->upperBoundaryItem->isVisible());
  EXPECT_LE(s.canvas->lowerBoundaryItem->path().boundingRect().bottom(), VolumeStage::H) << "rows are clipped";
  s.canvas->setBoundaries(nd::Array(nd::DType::i64, {2, 3}), lower);
  EXPECT_FALSE(s.canvas->upperBoundaryItem->isVisible()) << "a wrong shape is ignored";

  s.canvas->plot_update_indicator_item(std::vector<double>{7, 1});
  ASSERT_TRUE(s.canvas->indicatorItem->isVisible());
  EXPECT_EQ(s.canvas->indicatorItem->line().x1(), 7.5);
  EXPECT_EQ(s.canvas->indicatorItem->pen().style(), Qt::SolidLine);
  s.canvas->plot_update_indicator_item(std::vector<double>{7, 3});
  EXPECT_EQ(s.canvas->indicatorItem->pen().style(), Qt::DashLine);
  s.canvas->plot_update_indicator_item(std::nullopt);
  EXPECT_FALSE(s.canvas->indicatorItem->isVisible());
}

TEST(VoxmarkPlotDisplay, ClearEmptiesButKeepsTheItemsForTheNextLoad) {
  VolumeStage s;
  s.click(Qt::LeftButton, s.at(10, 10));
  s.canvas->clear();
  EXPECT_FALSE(s.canvas->volumeData.valid());
  EXPECT_FALSE(s.canvas->labelVolumeData().valid());
  EXPECT_FALSE(s.canvas->labelImageItemBFrame->hasImage());
  EXPECT_FALSE(s.canvas->undoHistory().canUndo());
  for (QGraphicsItem* it : {static_cast<QGraphicsItem*>(s.canvas->imageItemBFrame),
                            static_cast<QGraphicsItem*>(s.canvas->labelImageItemBFrame),
                            static_cast<QGraphicsItem*>(s.canvas->cursorItem)})
    EXPECT_TRUE(s.canvas->vb->addedItems().contains(it));
  s.canvas->setVolumeData(rampVolume(2, 8, 8));
  s.canvas->setLabelVolumeData(nd::Array::full<std::uint8_t>({2, 8, 8}, 3));
  EXPECT_TRUE(s.canvas->labelImageItemBFrame->hasImage());
  EXPECT_GT(s.canvas->labelImageItemBFrame->pixelColor(1, 1).alpha(), 0);
}

// ---- en-face canvas ----------------------------------------------------------------------------

namespace {
struct EnfaceStage : Stage<PixmarkPlot> {
  static constexpr int N = 32;
  EnfaceStage() {
    canvas->setLabelTool("brush");
    canvas->setToolShape("disk");
    canvas->setCursorSize(3);
    canvas->setCurrentColorIndex(2);
    canvas->setShowCenterPoint(false);
    canvas->setImage(nd::Array::full<std::uint8_t>({N, N}, 100));
    canvas->setLabelImageData(nd::Array(nd::DType::u8, {N, N}));
    canvas->setPlotSize({N, N});
    canvas->plot();
    showImage(N, N);
  }
};
}  // namespace

TEST(PixmarkPlotInput, EditSignalCarriesMaskIndexAndPreviousImage) {
  EnfaceStage s;
  QSignalSpy spy(s.canvas, &PixmarkPlot::sigLabelImageChanged);
  s.click(Qt::LeftButton, s.at(10, 10));
  ASSERT_EQ(spy.count(), 1);
  const nd::Array img = spy.at(0).at(0).value<nd::Array>();
  const nd::Array mask = spy.at(0).at(1).value<nd::Array>();
  const nd::Array prev = spy.at(0).at(3).value<nd::Array>();
  EXPECT_EQ(spy.at(0).at(2).toInt(), 2);
  ASSERT_EQ(mask.dtype(), nd::DType::boolean);
  int set = 0;
  for (int i = 0; i < mask.size(); ++i) {
    set += mask.data<bool>()[i];
    EXPECT_EQ(mask.data<bool>()[i], img.data<std::uint8_t>()[i] != prev.data<std::uint8_t>()[i]);
  }
  EXPECT_EQ(set, 9);
  EXPECT_TRUE(img.equals(s.canvas->labelImageData)) << "labelImageData already holds the edit";
  EXPECT_EQ(s.canvas->labelImageData.data<std::uint8_t>()[10 * EnfaceStage::N + 10], 2);

  s.click(Qt::RightButton, s.at(10, 10));
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(1).at(2).toInt(), 0) << "erasing reports label index 0";

  s.canvas->vb->setFocus();
  QTest::keyClick(s.vp(), Qt::Key_Z, Qt::ControlModifier);
  ASSERT_EQ(spy.count(), 3);
  EXPECT_EQ(spy.at(2).at(2).toInt(), -1) << "Ctrl+Z asks for a restore";
  EXPECT_FALSE(spy.at(2).at(1).value<nd::Array>().valid());
}

TEST(PixmarkPlotInput, TheEditSignalsArraysReuseTheirBuffersUnlessAReceiverKeepsThem) {
  // A finished stroke reports the image before it and its mask in buffers made with the label
  // image: strokes meet no fresh memory in proportion to the image, and each mask holds that
  // stroke's pixels only. A receiver that keeps the arrays keeps them as they were given.
  EnfaceStage s;
  constexpr int N = EnfaceStage::N;
  struct Seen {
    const void* prev;
    const void* mask;
    int set;
    bool prevRight;
  };
  std::vector<Seen> seen;
  std::vector<nd::Array> kept;
  bool keep = false;
  QObject::connect(s.canvas, &PixmarkPlot::sigLabelImageChanged,
                   [&](const nd::Array& img, const nd::Array& mask, int, const nd::Array& prev) {
                     int set = 0;
                     bool right = true;
                     for (std::int64_t i = 0; i < mask.size(); ++i) {
                       set += mask.data<bool>()[i];
                       right = right && mask.data<bool>()[i] == (img.data<std::uint8_t>()[i] != prev.data<std::uint8_t>()[i]);
                     }
                     seen.push_back({prev.raw(), mask.raw(), set, right});
                     if (keep) kept = {mask.copy(), mask, prev.copy(), prev};
                   });
  const std::vector<std::pair<int, int>> spots = {{10, 10}, {20, 5}, {4, 25}};
  for (const auto& [x, y] : spots) s.click(Qt::LeftButton, s.at(x, y));
  ASSERT_EQ(seen.size(), spots.size());
  for (std::size_t k = 0; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k].set, 9) << "the stroke's pixels only: " << k;
    EXPECT_TRUE(seen[k].prevRight) << k;
    EXPECT_EQ(seen[k].prev, seen[0].prev) << k;
    EXPECT_EQ(seen[k].mask, seen[0].mask) << k;
  }

  // Kept by the receiver: the next stroke neither clears nor reuses them.
  keep = true;
  s.click(Qt::LeftButton, s.at(15, 15));
  keep = false;
  ASSERT_EQ(kept.size(), 4u);
  s.click(Qt::LeftButton, s.at(28, 28));
  ASSERT_EQ(seen.size(), spots.size() + 2);
  EXPECT_TRUE(kept[1].equals(kept[0])) << "the mask kept is as it was given";
  EXPECT_TRUE(kept[3].equals(kept[2])) << "the image before kept is as it was given";
  EXPECT_NE(seen.back().mask, kept[1].raw());
  EXPECT_NE(seen.back().prev, kept[3].raw());
  EXPECT_EQ(seen.back().set, 9);
  EXPECT_TRUE(seen.back().prevRight);
  EXPECT_EQ(N * N, kept[1].size());
}

TEST(PixmarkPlotInput, AMaskKeptByAReceiverThatSetsANewLabelImageStaysAsGiven) {
  // A receiver may keep the mask and set the label image again while the stroke is reported
  // (of the same size or another): the mask it keeps still holds the stroke's pixels, and the
  // next stroke reports its own pixels only.
  for (const int side : {EnfaceStage::N, EnfaceStage::N / 2}) {
    EnfaceStage s;
    std::vector<nd::Array> kept;
    std::vector<int> sets;
    QObject::connect(s.canvas, &PixmarkPlot::sigLabelImageChanged,
                     [&](const nd::Array& img, const nd::Array& mask, int, const nd::Array&) {
                       int set = 0;
                       for (std::int64_t i = 0; i < mask.size(); ++i) set += mask.data<bool>()[i];
                       sets.push_back(set);
                       if (!kept.empty()) return;
                       kept = {mask, mask.copy()};
                       nd::Array again(nd::DType::u8, {side, side});
                       const std::int64_t n = std::min<std::int64_t>(again.size(), img.size());
                       std::copy_n(img.data<std::uint8_t>(), n, again.data<std::uint8_t>());
                       s.canvas->setLabelImageData(again);
                     });
    s.click(Qt::LeftButton, s.at(10, 10));
    ASSERT_EQ(kept.size(), 2u) << side;
    EXPECT_TRUE(kept[0].equals(kept[1])) << "the mask kept is as it was given: " << side;
    s.click(Qt::LeftButton, s.at(5, 5));
    ASSERT_EQ(sets.size(), 2u) << side;
    EXPECT_EQ(sets[0], 9) << side;
    EXPECT_EQ(sets[1], 9) << side;
  }
}

TEST(PixmarkPlotInput, TheStrokesBuffersAreMadeWithTheLabelImage) {
  // The stroke's per-pixel buffers are made when the label image is set, so neither the
  // pointer's arrival nor the press and the release allocate in proportion to the image; a
  // label image of another size gets its own.
  EnfaceStage s;
  constexpr int N = EnfaceStage::N;
  const StrokeEngine& engine = s.canvas->strokeEngine();
  ASSERT_EQ(engine.coverage().size(), std::size_t(N * N)) << "made with the label image";
  const std::uint8_t* made = engine.coverage().data();
  s.move(s.at(10, 10), Qt::NoButton);
  s.click(Qt::LeftButton, s.at(10, 10));
  EXPECT_EQ(engine.coverage().data(), made) << "the hover, the press and the release kept it";
  EXPECT_EQ(s.canvas->labelImageData.data<std::uint8_t>()[10 * N + 10], 2) << "the stroke is painted";
  s.canvas->setLabelImageData(nd::Array(nd::DType::u8, {N, 2 * N}));
  EXPECT_EQ(engine.coverage().size(), std::size_t(2 * N * N));
}

namespace {
/// A way of giving the en-face panel a new label image.
struct LabelRoad {
  const char* name;
  std::function<void(PixmarkPlot*, const nd::Array&)> give;
};
/// Writes `a` into the buffer the panel shows; false when the panel declines.
bool writeIntoShownBuffer(PixmarkPlot* c, const nd::Array& a) {
  return c->replaceLabelImage(a.shape(), [&](nd::Array& own) { std::memcpy(own.raw(), a.raw(), a.nbytes()); });
}
}  // namespace

TEST(PixmarkPlotData, ALabelImageOfTheShapeShownGoesIntoItsBufferUnlessSomeoneElseHoldsIt) {
  // A new label image of the shape shown is written into the panel's buffer (no fresh pages),
  // by both roads; the layer shows exactly its pixels. A buffer someone else holds (a kept
  // handle, a receiver of the edit signal, a view) is never written: the panel takes a new one.
  constexpr int N = EnfaceStage::N;
  auto pattern = [](int seed) {
    nd::Array a(nd::DType::u8, {N, N});
    for (int i = 0; i < N * N; ++i) a.data<std::uint8_t>()[i] = std::uint8_t((i * seed / 7) % 3 == 0 ? 0 : 1 + (i + seed) % 5);
    return a;
  };
  // Pixels where the layer's picture and the label image disagree (drawn or not).
  auto layerAmiss = [](PixmarkPlot* c) {
    const plotkit::ImageItem* layer = c->labelImageItem;
    const std::uint8_t* l = c->labelImageData.data<std::uint8_t>();
    int amiss = 0;
    for (int y = 0; y < layer->height(); ++y)
      for (int x = 0; x < layer->width(); ++x) amiss += (layer->pixelColor(x, y).alpha() > 0) != (l[y * layer->width() + x] != 0);
    return amiss;
  };
  const LabelRoad roads[] = {
      {"setLabelImageData", [](PixmarkPlot* c, const nd::Array& a) { c->setLabelImageData(a); }},
      {"replaceLabelImage",
       [](PixmarkPlot* c, const nd::Array& a) {
         if (!writeIntoShownBuffer(c, a)) c->setLabelImageData(a);
       }},
  };
  enum class Holder { None, Handle, View, Receiver };
  for (const LabelRoad& road : roads)
    for (const Holder holder : {Holder::None, Holder::Handle, Holder::View, Holder::Receiver}) {
      SCOPED_TRACE(std::string(road.name) + ", holder " + std::to_string(int(holder)));
      EnfaceStage s;
      const nd::Array first = pattern(3);
      s.canvas->setLabelImageData(first);
      ASSERT_FALSE(s.canvas->labelImageData.shares_buffer(first)) << "the panel keeps its own copy";
      nd::Array kept;
      if (holder == Holder::Handle) kept = s.canvas->labelImageData;
      if (holder == Holder::View) kept = s.canvas->labelImageData.reshape({N * N});
      if (holder == Holder::Receiver) {
        QObject::connect(s.canvas, &PixmarkPlot::sigLabelImageChanged,
                         [&](const nd::Array& img, const nd::Array&, int, const nd::Array&) { kept = img; });
        s.click(Qt::LeftButton, s.at(10, 10));
        ASSERT_TRUE(kept.valid());
      }
      const nd::Array before = s.canvas->labelImageData.copy();
      const void* buffer = s.canvas->labelImageData.raw();
      const nd::Array next = pattern(5);
      road.give(s.canvas, next);
      EXPECT_TRUE(s.canvas->labelImageData.equals(next)) << "exactly the new pixels";
      EXPECT_FALSE(s.canvas->labelImageData.shares_buffer(next));
      EXPECT_TRUE(s.canvas->labelImageItem->image().shares_buffer(s.canvas->labelImageData)) << "the layer shows it";
      EXPECT_EQ(layerAmiss(s.canvas), 0);
      if (holder == Holder::None) {
        EXPECT_EQ(s.canvas->labelImageData.raw(), buffer) << "the buffer is reused";
      } else {
        EXPECT_NE(s.canvas->labelImageData.raw(), buffer) << "a buffer held elsewhere gets a successor";
        EXPECT_TRUE(kept.reshape({N, N}).equals(before)) << "what was kept still holds the old pixels";
      }
      // A stroke on the new image paints it and reports it as usual.
      QSignalSpy spy(s.canvas, &PixmarkPlot::sigLabelImageChanged);
      s.click(Qt::LeftButton, s.at(20, 20));
      ASSERT_EQ(spy.count(), 1);
      EXPECT_EQ(s.canvas->labelImageData.data<std::uint8_t>()[20 * N + 20], 2);
      EXPECT_EQ(layerAmiss(s.canvas), 0);
    }
}

TEST(PixmarkPlotData, ALabelImageReplacedInPlaceCancelsTheStrokeBeforeItIsWritten) {
  // The stroke in progress is dropped before the new pixels land: the pixels it had written
  // over are put back into the old image, never over the new one.
  constexpr int N = EnfaceStage::N;
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "replaceLabelImage" : "setLabelImageData");
    EnfaceStage s;
    const void* buffer = s.canvas->labelImageData.raw();
    s.press(Qt::LeftButton, s.at(10, 10));
    s.move(s.at(14, 12), Qt::LeftButton);
    ASSERT_TRUE(s.canvas->strokeActive());
    ASSERT_EQ(s.canvas->labelImageData.data<std::uint8_t>()[10 * N + 10], 2) << "the stroke paints as it goes";
    const nd::Array next = nd::Array::full<std::uint8_t>({N, N}, 7);
    if (direct) {
      bool filled = false;
      ASSERT_TRUE(s.canvas->replaceLabelImage(next.shape(), [&](nd::Array& own) {
        EXPECT_FALSE(s.canvas->strokeActive()) << "cancelled before the buffer is written";
        std::memcpy(own.raw(), next.raw(), next.nbytes());
        filled = true;
      }));
      EXPECT_TRUE(filled);
    } else {
      s.canvas->setLabelImageData(next);
    }
    EXPECT_FALSE(s.canvas->strokeActive());
    EXPECT_EQ(s.canvas->labelImageData.raw(), buffer);
    EXPECT_TRUE(s.canvas->labelImageData.equals(next)) << "nothing of the stroke or of the old image";
    s.release(Qt::LeftButton, s.at(14, 12));
    EXPECT_TRUE(s.canvas->labelImageData.equals(next));
  }
}

TEST(PixmarkPlotData, ALabelImageWrittenIntoItsBufferReachesTheScreen) {
  // The layer is given the very array it shows, with new pixels in it: what the window shows
  // (the window system's copy of it, not a picture drawn afresh for the asking) becomes what a
  // full drawing of the view shows, the new labels in it.
  constexpr int N = EnfaceStage::N;
  const LabelRoad roads[] = {
      {"setLabelImageData", [](PixmarkPlot* c, const nd::Array& a) { c->setLabelImageData(a); }},
      {"replaceLabelImage", [](PixmarkPlot* c, const nd::Array& a) { ASSERT_TRUE(writeIntoShownBuffer(c, a)); }},
  };
  for (const LabelRoad& road : roads) {
    SCOPED_TRACE(road.name);
    EnfaceStage s;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s.view));
    auto onScreen = [&] {
      return s.view.screen()->grabWindow(s.view.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
    };
    auto drawn = [&] { return s.view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return onScreen() == drawn(); })) << "the empty labels are on the screen";
    const QImage empty = onScreen();
    const void* buffer = s.canvas->labelImageData.raw();
    nd::Array next(nd::DType::u8, {N, N});
    for (int i = 0; i < N * N; ++i) next.data<std::uint8_t>()[i] = std::uint8_t((i / N + i % N) % 3 == 0 ? 3 : 0);
    road.give(s.canvas, next);
    ASSERT_EQ(s.canvas->labelImageData.raw(), buffer) << "the fixture: written into the buffer shown";
    ASSERT_FALSE(drawn() == empty) << "the fixture: the new labels show";
    EXPECT_TRUE(QTest::qWaitFor([&] { return onScreen() == drawn(); })) << "the new labels are on the screen";
  }
}

TEST(PixmarkPlotData, AnImageThatDoesNotFitTheBufferTakesANewOne) {
  // Another shape or type, the image itself, no image: replaceLabelImage declines without
  // writing, and setLabelImageData takes the image as before.
  constexpr int N = EnfaceStage::N;
  EnfaceStage s;
  int fills = 0;
  auto fill = [&](nd::Array&) { ++fills; };
  EXPECT_FALSE(s.canvas->replaceLabelImage({N, 2 * N}, fill));
  EXPECT_FALSE(s.canvas->replaceLabelImage({N * N}, fill));
  EXPECT_EQ(fills, 0);
  const void* buffer = s.canvas->labelImageData.raw();
  nd::Array wide(nd::DType::u16, {N, N});
  for (int i = 0; i < N * N; ++i) wide.data<std::uint16_t>()[i] = std::uint16_t(i % 2 ? 300 : 4);
  s.canvas->setLabelImageData(wide);
  EXPECT_EQ(s.canvas->labelImageData.dtype(), nd::DType::u8);
  EXPECT_EQ(s.canvas->labelImageData.data<std::uint8_t>()[0], 4);
  EXPECT_EQ(s.canvas->labelImageData.data<std::uint8_t>()[1], 255) << "saturated into 8 bits";
  EXPECT_NE(s.canvas->labelImageData.raw(), buffer);
  // Given itself back, the panel keeps its pixels (and its buffer, nobody else holding it).
  const nd::Array before = s.canvas->labelImageData.copy();
  buffer = s.canvas->labelImageData.raw();
  s.canvas->setLabelImageData(s.canvas->labelImageData);
  EXPECT_TRUE(s.canvas->labelImageData.equals(before));
  EXPECT_EQ(s.canvas->labelImageData.raw(), buffer);
  // Cleared, nothing is there to replace.
  s.canvas->setLabelImageData(nd::Array());
  EXPECT_FALSE(s.canvas->replaceLabelImage({N, N}, fill));
  s.canvas->setLabelImageData(before);
  s.canvas->clear();
  EXPECT_FALSE(s.canvas->replaceLabelImage({N, N}, fill));
  EXPECT_EQ(fills, 0);
}

TEST(LabelCanvasStrokeBuffers, BuffersAndPreviewAreMadeWhenTheLabelsAreSetAndThePressMakesNone) {
  // What a stroke works in, in proportion to the frame (the per-pixel buffers, the preview
  // layer bound to the coverage and rendered, shown), is made when the labels are set, by
  // every road they come and for every frame size: the first press of a session allocates,
  // renders and shows nothing of that size. Counted by the preview layer's image changes and
  // by where the buffers and the rendered picture live.
  struct Case {
    const char* road;
    int w, h;  // the frame size the labels are set with
  };
  const Case cases[] = {{"volume canvas, own copy", 40, 30},    {"volume canvas, shared buffer", 40, 30},
                        {"volume canvas, other size", 64, 20}, {"en-face canvas", 32, 32},
                        {"en-face canvas, other size", 48, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string road = c.road;
    std::unique_ptr<Stage<VoxmarkPlot>> vs;
    std::unique_ptr<Stage<PixmarkPlot>> es;
    LabelCanvasBase* canvas = nullptr;
    plotkit::ImageItem* preview = nullptr;
    nd::Array shared;
    if (road.rfind("volume", 0) == 0) {
      vs = std::make_unique<Stage<VoxmarkPlot>>();
      VoxmarkPlot* v = vs->canvas;
      canvas = v;
      preview = v->labelImageItemBFrame_preview;
      v->setLabelTool("brush");
      v->setCursorSize(3);
      v->setCurrentColorIndex(5);
      if (road.find("other size") != std::string::npos) {  // a first volume of another size before
        v->setVolumeData(rampVolume(3, 30, 40));
        v->setLabelVolumeData(nd::Array(nd::DType::u8, {3, 30, 40}));
      }
      v->setVolumeData(rampVolume(3, c.h, c.w));
      QSignalSpy set(preview, &plotkit::ImageItem::sigImageChanged);
      if (road.find("shared") != std::string::npos) {
        shared = nd::Array(nd::DType::u8, {3, c.h, c.w});
        ASSERT_TRUE(v->setLabelBuffer(shared));
      } else {
        v->setLabelVolumeData(nd::Array(nd::DType::u8, {3, c.h, c.w}));
      }
      EXPECT_GE(set.count(), 1) << "the labels bring the preview of their size";
      vs->showImage(c.w, c.h);
    } else {
      es = std::make_unique<Stage<PixmarkPlot>>();
      PixmarkPlot* e = es->canvas;
      canvas = e;
      preview = e->labelImageItem_preview;
      e->setLabelTool("brush");
      e->setCursorSize(3);
      e->setCurrentColorIndex(2);
      if (road.find("other size") != std::string::npos) e->setLabelImageData(nd::Array(nd::DType::u8, {32, 32}));
      e->setImage(nd::Array::full<std::uint8_t>({c.h, c.w}, 100));
      e->setLabelImageData(nd::Array(nd::DType::u8, {c.h, c.w}));
      e->setPlotSize({c.w, c.h});
      e->plot();
      es->showImage(c.w, c.h);
    }
    const StrokeEngine& engine = canvas->strokeEngine();
    const std::size_t n = std::size_t(c.w) * std::size_t(c.h);
    ASSERT_EQ(engine.coverage().size(), n) << "the buffers come with the labels";
    const std::vector<std::uint8_t>& intensity =
        vs ? vs->canvas->strokeIntensities() : es->canvas->strokeIntensities();
    ASSERT_EQ(intensity.size(), n) << "the tools' intensities have their buffer with the labels";
    const std::uint8_t* intensityMade = intensity.data();
    ASSERT_TRUE(preview->hasImage()) << "the preview comes with the labels";
    EXPECT_EQ(preview->width(), c.w);
    EXPECT_EQ(preview->height(), c.h);
    EXPECT_EQ(preview->image().raw(), static_cast<const void*>(engine.coverage().data()))
        << "bound to the stroke's coverage";
    EXPECT_TRUE(preview->isVisible()) << "shown already: a first press that showed it would draw the whole view";
    EXPECT_EQ(preview->pixelColor(c.w / 2, c.h / 2).alpha(), 0) << "clear where no stroke is";

    const std::uint8_t* buffers = engine.coverage().data();
    const uchar* rendered = preview->qimage().constBits();
    QSignalSpy remade(preview, &plotkit::ImageItem::sigImageChanged);
    QWidget* viewport = vs ? vs->vp() : es->vp();
    const QPoint at = vs ? vs->at(5, 5) : es->at(5, 5);
    if (vs)  // the pointer arrives: the intensities are read
      vs->move(at, Qt::NoButton);
    else
      es->move(at, Qt::NoButton);
    QTest::mousePress(viewport, Qt::LeftButton, {}, at);
    ASSERT_TRUE(canvas->strokeActive());
    EXPECT_EQ(intensity.data(), intensityMade) << "the hover and the press read into the buffer made";
    EXPECT_EQ(intensity.size(), n);
    if (es) {
      EXPECT_EQ(intensity[5 * c.w + 5], 100) << "the en-face image's value, read";
    }
    EXPECT_EQ(remade.count(), 0) << "the press set no preview image";
    EXPECT_EQ(engine.coverage().data(), buffers) << "the press made no buffers";
    EXPECT_EQ(preview->qimage().constBits(), rendered) << "the press rendered no new preview picture";
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
    EXPECT_FALSE(canvas->strokeActive());
    EXPECT_EQ(remade.count(), 0);
    EXPECT_EQ(engine.coverage().data(), buffers);
  }
}

namespace {

// A paint device that draws nothing and counts, per picture handed to it, the source pixels
// drawn: what a repaint composites of each image layer.
class CountingEngine : public QPaintEngine {
 public:
  CountingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawImage(const QRectF&, const QImage& image, const QRectF& source, Qt::ImageConversionFlags) override {
    pixels[image.cacheKey()] += std::llround(source.width() * source.height());
  }
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawTextItem(const QPointF&, const QTextItem&) override {}
  Type type() const override { return QPaintEngine::User; }
  std::map<qint64, long long> pixels;
};

class CountingDevice : public QPaintDevice {
 public:
  explicit CountingDevice(QSize size) : size_(size) {}
  QPaintEngine* paintEngine() const override { return &engine; }
  mutable CountingEngine engine;

 protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      case PdmWidthMM: return size_.width() * 254 / 960;
      case PdmHeightMM: return size_.height() * 254 / 960;
      case PdmNumColors: return 0;
      case PdmDepth: return 32;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
      default: return 96;  // the resolutions
    }
  }

 private:
  QSize size_;
};

// Source pixels of `layer`'s picture that a repaint of the view's widget rectangle `exposed`
// composites.
long long composited(QGraphicsView& view, const plotkit::ImageItem* layer, const QRect& exposed) {
  CountingDevice device(view.viewport()->size());
  const qint64 key = layer->qimage().cacheKey();
  // The viewport's own paint event for that region: the items are drawn as on screen, each
  // told the part of it exposed.
  view.viewport()->render(&device, exposed.topLeft(), QRegion(exposed), QWidget::RenderFlags());
  const auto it = device.engine.pixels.find(key);
  return it == device.engine.pixels.end() ? 0 : it->second;
}

}  // namespace

TEST(LabelCanvasStrokePreview, RepaintsCompositeOnlyTheAreaTheStrokeCovers) {
  // The preview layer is shown from the time the labels are set, on every canvas (including
  // those never painted on), and is clear where no stroke is: a repaint composites nothing of
  // it then, and during a stroke only the covered area inside what is repainted. Counted as
  // the preview's source pixels handed to the paint engine, for both canvases.
  for (const bool volume : {true, false}) {
    SCOPED_TRACE(volume ? "volume canvas" : "en-face canvas");
    std::unique_ptr<VolumeStage> vs;
    std::unique_ptr<EnfaceStage> es;
    if (volume)
      vs = std::make_unique<VolumeStage>();
    else
      es = std::make_unique<EnfaceStage>();
    LabelCanvasBase* canvas = vs ? static_cast<LabelCanvasBase*>(vs->canvas) : es->canvas;
    plotkit::ImageItem* preview = vs ? vs->canvas->labelImageItemBFrame_preview : es->canvas->labelImageItem_preview;
    plotkit::ImageItem* labels = vs ? vs->canvas->labelImageItemBFrame : es->canvas->labelImageItem;
    QGraphicsView& view = vs ? vs->view : es->view;
    auto at = [&](int x, int y) { return vs ? vs->at(x, y) : es->at(x, y); };
    const QRect whole = view.viewport()->rect();
    ASSERT_TRUE(preview->isVisible());
    ASSERT_GT(composited(view, labels, whole), 0) << "the count sees the layers drawn";

    EXPECT_EQ(composited(view, preview, whole), 0) << "no stroke: nothing of the preview is drawn";
    QTest::mouseMove(view.viewport(), at(12, 12));  // the cursor moves over the canvas
    EXPECT_EQ(composited(view, preview, whole), 0);

    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, at(10, 10));
    QMouseEvent drag(QEvent::MouseMove, at(16, 12), view.viewport()->mapToGlobal(at(16, 12)), Qt::NoButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(view.viewport(), &drag);
    ASSERT_TRUE(canvas->strokeActive());
    const PixRect c = canvas->strokeEngine().coveredRect();
    ASSERT_FALSE(c.empty());
    const long long drawn = composited(view, preview, whole);
    EXPECT_GT(drawn, 0) << "the stroke's preview is drawn";
    // A margin of clear pixels around it (two at this zoom) keeps the part's edges where
    // nothing shows.
    EXPECT_LE(drawn, (c.width() + 4LL) * (c.height() + 4)) << "no more than the covered area and its margin";
    // A repaint of a corner the stroke is far from composites nothing of it.
    const QRect corner(at(1, 1) - QPoint(3, 3), QSize(6, 6));
    EXPECT_EQ(composited(view, preview, corner), 0);
    const QRect nearStart(at(10, 10) - QPoint(2, 2), QSize(4, 4));
    EXPECT_GT(composited(view, preview, nearStart), 0);
    EXPECT_LT(composited(view, preview, nearStart), drawn) << "a part of the stroke repaints a part";

    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, at(16, 12));
    EXPECT_FALSE(canvas->strokeActive());
    EXPECT_EQ(composited(view, preview, whole), 0) << "the stroke ended: nothing of it is drawn";

    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, at(20, 20));
    ASSERT_TRUE(canvas->strokeActive());
    canvas->vb->setFocus();
    QTest::keyClick(view.viewport(), Qt::Key_Escape);
    EXPECT_FALSE(canvas->strokeActive());
    EXPECT_EQ(composited(view, preview, whole), 0) << "a stroke dropped: nothing of it is drawn";
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, at(20, 20));
  }
}

namespace {

// Draws `layer`'s whole rendered picture over its rectangle, as an image layer is drawn: the
// picture the view showed while the preview was blended whole.
class WholePicture : public QGraphicsItem {
 public:
  explicit WholePicture(const plotkit::ImageItem* layer) : layer_(layer) {}
  QRectF boundingRect() const override { return layer_->rect(); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(layer_->rect(), layer_->qimage());
  }

 private:
  const plotkit::ImageItem* layer_;
};

QImage viewPicture(QGraphicsView& view) {
  return view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// The view's picture with `preview` swapped for its whole picture drawn plainly.
QImage withWholePreview(QGraphicsView& view, plotkit::ImageItem* preview) {
  auto plain = std::make_unique<WholePicture>(preview);
  plain->setParentItem(preview->parentItem());
  plain->setZValue(preview->zValue());
  plain->setAcceptedMouseButtons(Qt::NoButton);
  preview->setVisible(false);
  QImage pic = viewPicture(view);
  preview->setVisible(true);
  return pic;
}

// A dark picture on the volume canvas's frame (intensity 3 x along the columns), for a veil
// to show on.
void showDarkPicture(VoxmarkPlot* canvas) {
  nd::Array picture(nd::DType::f64, {VolumeStage::H, VolumeStage::W});
  for (int i = 0; i < picture.size(); ++i) picture.data<double>()[i] = 3.0 * (i % VolumeStage::W);
  canvas->imageItemBFrame->setImage(picture, plotkit::Levels{0.0, 255.0});
}

// Where two pictures differ, as "(x, y)" of the first few pixels and their count.
std::string differences(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return "sizes differ";
  std::string out;
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y) && n++ < 6) {
        char buf[64];
        snprintf(buf, sizeof buf, " %08x/%08x", a.pixel(x, y), b.pixel(x, y));
        out += "(" + std::to_string(x) + ", " + std::to_string(y) + ")" + buf + " ";
      }
  return n ? std::to_string(n) + " pixels differ: " + out : std::string();
}

}  // namespace

TEST(LabelCanvasStrokePreview, AHeldStrokeShowsEveryCoveredPixelAtEveryZoom) {
  // A threshold stroke veils what it covers and does not select. Held, on either canvas, at
  // zooms that put image pixels on fractional device pixels (in, out, far out), partly out of
  // the view, the view shows what it showed when the whole coverage picture was drawn over it:
  // on a full repaint and on a repaint of any small part of it.
  struct Zoom {
    const char* name;
    QRectF range;  // in image pixels
  };
  const Zoom zooms[] = {{"whole image", {0, 0, 0, 0}},
                        {"zoomed in, fractional", {9.3, 7.7, 13.9, 10.1}},
                        {"zoomed in slightly", {-3.1, -2.3, 57.3, 43.7}},
                        {"zoomed out", {-310.4, -220.7, 701.3, 530.1}},
                        {"zoomed far out", {-1300.2, -900.9, 2711.7, 2033.3}}};
  for (const bool volume : {true, false})
    for (const Zoom& z : zooms) {
      SCOPED_TRACE(std::string(volume ? "volume canvas, " : "en-face canvas, ") + z.name);
      std::unique_ptr<VolumeStage> vs;
      std::unique_ptr<EnfaceStage> es;
      if (volume) {
        vs = std::make_unique<VolumeStage>();
        showDarkPicture(vs->canvas);
      } else {
        es = std::make_unique<EnfaceStage>();
      }
      LabelCanvasBase* canvas = vs ? static_cast<LabelCanvasBase*>(vs->canvas) : es->canvas;
      plotkit::ImageItem* preview = vs ? vs->canvas->labelImageItemBFrame_preview : es->canvas->labelImageItem_preview;
      QGraphicsView& view = vs ? vs->view : es->view;
      auto at = [&](double x, double y) { return vs ? vs->at(x, y) : es->at(x, y); };
      canvas->setLabelTool("thresholdlower");
      canvas->setToolShape("disk");
      canvas->setCursorSize(9);
      canvas->setOffset_lower(0);
      if (!z.range.isEmpty()) canvas->vb->setRange(z.range);
      // Out of the image (and of the view when zoomed in) and back.
      const QPoint from = at(16, 12), to = at(24, 14), out = at(-6, 30), back = at(27, 6);
      QTest::mousePress(view.viewport(), Qt::LeftButton, {}, from);
      for (const QPoint p : {to, out, back}) {
        QMouseEvent drag(QEvent::MouseMove, p, view.viewport()->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(view.viewport(), &drag);
      }
      ASSERT_TRUE(canvas->strokeActive());
      const QImage want = withWholePreview(view, preview);
      preview->setVisible(false);
      const QImage bare = viewPicture(view);
      preview->setVisible(true);
      // Far out, a device pixel or two shows the image's 40 x 30 pixels: the veil may fall
      // between them.
      if (z.range.width() < 1000) ASSERT_NE(differences(bare, want), "") << "the veil shows";
      EXPECT_EQ(differences(viewPicture(view), want), "") << "a full repaint";
      // Repaints of small parts, across the edges of the covered area and of the image pixels,
      // against the same repaints with the whole picture drawn (the paint engine samples a
      // picture repainted in part a little differently from one repainted whole at some zooms).
      const PixRect c = canvas->strokeEngine().coveredRect();
      const QRect covered = QRect(at(c.x0, c.y0), at(c.x1 - 1, c.y1 - 1)).normalized().adjusted(-40, -40, 40, 40);
      const QRect area = covered.intersected(view.viewport()->rect());
      std::vector<QRect> parts;
      const int stepX = std::max(7, area.width() / 12 | 1), stepY = std::max(5, area.height() / 9 | 1);
      for (int y = area.top(); y < area.bottom(); y += stepY)
        for (int x = area.left(); x < area.right(); x += stepX) parts.emplace_back(x, y, 3 + (x + y) % 5, 2 + (x * 3 + y) % 4);
      auto repaintParts = [&] {
        std::vector<QImage> pics;
        for (const QRect& r : parts) {
          pics.push_back(want);
          view.viewport()->render(&pics.back(), r.topLeft(), QRegion(r));
        }
        return pics;
      };
      const std::vector<QImage> got = repaintParts();
      std::vector<QImage> whole;
      {
        WholePicture plain(preview);
        plain.setParentItem(preview->parentItem());
        plain.setZValue(preview->zValue());
        preview->setVisible(false);
        whole = repaintParts();
        preview->setVisible(true);
      }
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string d = differences(got[i], whole[i]);
        if (!d.empty()) {
          const QRect& r = parts[i];
          ADD_FAILURE() << "a repaint of (" << r.x() << ", " << r.y() << ") " << r.width() << " x " << r.height() << ": " << d;
          break;
        }
      }
      // Zoomed by the wheel and panned while held.
      QWheelEvent wheel(back, view.viewport()->mapToGlobal(back), QPoint(), QPoint(0, -120), Qt::LeftButton, {},
                        Qt::NoScrollPhase, false);
      QApplication::sendEvent(view.viewport(), &wheel);
      canvas->vb->translateBy(QPointF(0.37, -0.61));
      ASSERT_TRUE(canvas->strokeActive());
      EXPECT_EQ(differences(viewPicture(view), withWholePreview(view, preview)), "") << "zoomed and panned";
      QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, back);
    }
}

TEST(LabelCanvasStrokePreview, NothingOfADroppedStrokeShowsInALaterOne) {
  // A threshold stroke is held (it veils what it covers and does not select) when the
  // picture or the labels are replaced, which drops it. A later brush stroke (which veils
  // nothing) over the same place shows no veil: the view looks as without the preview.
  struct Road {
    const char* name;
    bool volume;
    std::function<void(LabelCanvasBase*)> replace;
  };
  using VF = VolumeStage;
  using EF = EnfaceStage;
  const Road roads[] = {
      {"new label volume", true,
       [](LabelCanvasBase* c) { static_cast<VoxmarkPlot*>(c)->setLabelVolumeData(nd::Array(nd::DType::u8, {VF::F, VF::H, VF::W})); }},
      {"frames of the label volume", true,
       [](LabelCanvasBase* c) {
         static_cast<VoxmarkPlot*>(c)->setLabelVolumeData(nd::Array::full<std::uint8_t>({VF::F, VF::H, VF::W}, 3),
                                                          std::vector<int>{0, 1});
       }},
      {"shared label buffer", true,
       [](LabelCanvasBase* c) { static_cast<VoxmarkPlot*>(c)->setLabelBuffer(nd::Array(nd::DType::u8, {VF::F, VF::H, VF::W})); }},
      {"new volume", true, [](LabelCanvasBase* c) { static_cast<VoxmarkPlot*>(c)->setVolumeData(rampVolume(VF::F, VF::H, VF::W)); }},
      {"new en-face labels", false,
       [](LabelCanvasBase* c) { static_cast<PixmarkPlot*>(c)->setLabelImageData(nd::Array(nd::DType::u8, {EF::N, EF::N})); }},
      {"new en-face image", false,
       [](LabelCanvasBase* c) { static_cast<PixmarkPlot*>(c)->setImage(nd::Array::full<std::uint8_t>({EF::N, EF::N}, 90)); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    std::unique_ptr<VolumeStage> vs;
    std::unique_ptr<EnfaceStage> es;
    if (road.volume) {
      vs = std::make_unique<VolumeStage>();
      showDarkPicture(vs->canvas);
    } else {
      es = std::make_unique<EnfaceStage>();
      nd::Array ramp(nd::DType::u8, {EF::N, EF::N});
      for (int i = 0; i < ramp.size(); ++i) ramp.data<std::uint8_t>()[i] = std::uint8_t(3 * (i % EF::N));
      es->canvas->setImage(ramp);
    }
    LabelCanvasBase* canvas = vs ? static_cast<LabelCanvasBase*>(vs->canvas) : es->canvas;
    plotkit::ImageItem* preview = vs ? vs->canvas->labelImageItemBFrame_preview : es->canvas->labelImageItem_preview;
    QGraphicsView& view = vs ? vs->view : es->view;
    auto at = [&](double x, double y) { return vs ? vs->at(x, y) : es->at(x, y); };
    // Pixels where the label overlay and the labels of the shown frame disagree.
    auto labelsAmiss = [&] {
      const plotkit::ImageItem* layer = vs ? vs->canvas->labelImageItemBFrame : es->canvas->labelImageItem;
      const std::uint8_t* l = vs ? vs->canvas->labelVolumeData().data<std::uint8_t>() + VF::H * VF::W
                                 : es->canvas->labelImageData.data<std::uint8_t>();
      int amiss = 0;
      for (int y = 0; y < layer->height(); ++y)
        for (int x = 0; x < layer->width(); ++x)
          amiss += (layer->pixelColor(x, y).alpha() > 0) != (l[y * layer->width() + x] != 0);
      return amiss;
    };
    auto drag = [&](QPoint p) {
      QMouseEvent ev(QEvent::MouseMove, p, view.viewport()->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, {});
      QApplication::sendEvent(view.viewport(), &ev);
    };
    canvas->setLabelTool("thresholdlower");
    canvas->setToolShape("disk");
    canvas->setCursorSize(9);
    canvas->setOffset_lower(0);
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, at(16, 12));
    drag(at(22, 14));
    ASSERT_TRUE(canvas->strokeActive());
    preview->setVisible(false);
    const QImage bare = viewPicture(view);
    preview->setVisible(true);
    ASSERT_NE(differences(viewPicture(view), bare), "") << "the veil shows";
    ASSERT_GT(countLabel(vs ? vs->canvas->labelVolumeData() : es->canvas->labelImageData.reshape({1, EF::N, EF::N}),
                         vs ? 1 : 0, vs ? 5 : 2), 0) << "the stroke selects some pixels";
    road.replace(canvas);
    EXPECT_FALSE(canvas->strokeActive());
    EXPECT_EQ(labelsAmiss(), 0) << "the overlay shows the labels, none of the dropped stroke";
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, at(22, 14));

    // Down, then across: its covered rectangle holds the first stroke, whose pixels it
    // sweeps only in part.
    canvas->setLabelTool("brush");
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, at(8, 6));
    drag(at(8, 20));
    drag(at(28, 20));
    ASSERT_TRUE(canvas->strokeActive());
    const PixRect c = canvas->strokeEngine().coveredRect();
    ASSERT_TRUE(c.x0 <= 12 && c.y0 <= 2 && c.x1 >= 27 && c.y1 >= 19) << "the later stroke spans the first";
    preview->setVisible(false);
    const QImage without = viewPicture(view);
    preview->setVisible(true);
    EXPECT_EQ(differences(viewPicture(view), without), "");
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, at(28, 20));
  }
}

TEST(LabelCanvasStrokePreview, ThePreviewFollowsTheCoverageWhenTheToolChangesMidStroke) {
  // The tool's size or shape changed while a stroke is held (Ctrl+wheel, the panel): the
  // stroke goes on with the footprint it began with, and the preview's picture shows every
  // pixel it covers and leaves unselected.
  for (const bool volume : {true, false}) {
    SCOPED_TRACE(volume ? "volume canvas" : "en-face canvas");
    std::unique_ptr<VolumeStage> vs;
    std::unique_ptr<EnfaceStage> es;
    if (volume) {
      vs = std::make_unique<VolumeStage>();
      showDarkPicture(vs->canvas);
    } else {
      es = std::make_unique<EnfaceStage>();
    }
    LabelCanvasBase* canvas = vs ? static_cast<LabelCanvasBase*>(vs->canvas) : es->canvas;
    plotkit::ImageItem* preview = vs ? vs->canvas->labelImageItemBFrame_preview : es->canvas->labelImageItem_preview;
    QGraphicsView& view = vs ? vs->view : es->view;
    auto at = [&](double x, double y) { return vs ? vs->at(x, y) : es->at(x, y); };
    auto drag = [&](QPoint p) {
      QMouseEvent ev(QEvent::MouseMove, p, view.viewport()->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, {});
      QApplication::sendEvent(view.viewport(), &ev);
    };
    canvas->setLabelTool("thresholdupper");
    canvas->setOffset_upper(255);  // selects nothing: all it covers is veiled
    canvas->setToolShape("disk");
    canvas->setCursorSize(11);
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, at(6, 8));
    canvas->setCursorSize(1);
    drag(at(14, 9));
    canvas->setToolShape("rod");
    drag(at(20, 16));
    ASSERT_TRUE(canvas->strokeActive());
    const auto& cov = canvas->strokeEngine().coverage();
    int amiss = 0, veiled = 0;
    for (int y = 0; y < preview->height(); ++y)
      for (int x = 0; x < preview->width(); ++x) {
        const bool shown = preview->pixelColor(x, y).alpha() > 0;
        veiled += shown;
        amiss += shown != (cov[std::size_t(y) * preview->width() + x] == 1);
      }
    EXPECT_GT(veiled, 100);
    EXPECT_EQ(amiss, 0) << "pixels of the preview's picture that differ from the coverage";
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, at(20, 16));
  }
}

// The canvas undoes and redoes nothing on its own: the keys ask the owner of the label maps,
// which sends the label image back.
TEST(PixmarkPlotInput, UndoAndRedoKeysAskTheOwnerOfTheMaps) {
  EnfaceStage s;
  s.click(Qt::LeftButton, s.at(10, 10));
  const nd::Array painted = s.canvas->labelImageData.copy();
  QSignalSpy spy(s.canvas, &PixmarkPlot::sigLabelImageChanged);
  s.canvas->vb->setFocus();
  const struct {
    const char* what;
    Qt::KeyboardModifiers mods;
    Qt::Key key;
    int index;
  } keys[] = {{"Ctrl+Z", Qt::ControlModifier, Qt::Key_Z, PixmarkPlot::kUndoRequest},
              {"Ctrl+Shift+Z", Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Z, PixmarkPlot::kRedoRequest},
              {"Ctrl+Y", Qt::ControlModifier, Qt::Key_Y, PixmarkPlot::kRedoRequest}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.what);
    const int before = int(spy.count());
    QTest::keyClick(s.vp(), k.key, k.mods);
    ASSERT_EQ(spy.count(), before + 1);
    EXPECT_EQ(spy.back().at(2).toInt(), k.index);
    EXPECT_FALSE(spy.back().at(1).value<nd::Array>().valid()) << "a request carries no change mask";
    EXPECT_TRUE(s.canvas->labelImageData.equals(painted)) << "the label image waits for its owner";
  }

  // While a stroke is painted neither is asked for; the stroke alone is reported.
  const int before = int(spy.count());
  s.press(Qt::LeftButton, s.at(20, 20));
  QTest::keyClick(s.vp(), Qt::Key_Y, Qt::ControlModifier);
  QTest::keyClick(s.vp(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  s.release(Qt::LeftButton, s.at(20, 20));
  ASSERT_EQ(spy.count(), before + 1);
  EXPECT_EQ(spy.back().at(2).toInt(), 2);
}

TEST(PixmarkPlotInput, NothingChangedNothingEmittedAndIndicatorDrags) {
  EnfaceStage s;
  QSignalSpy edits(s.canvas, &PixmarkPlot::sigLabelImageChanged);
  s.click(Qt::RightButton, s.at(10, 10));  // erasing nothing
  EXPECT_EQ(edits.count(), 0);

  s.canvas->setDirection(1);
  s.canvas->setTransposed(false);
  s.canvas->setLineIndicatorPos({8, 8});
  s.canvas->plot_update_line_indicator_item();
  ASSERT_TRUE(s.canvas->lineIndicatorItem->isVisible());
  QSignalSpy moved(s.canvas, &PixmarkPlot::sigIndicatorChanged);
  s.press(Qt::LeftButton, s.at(20, 8));
  s.move(s.at(20, 12), Qt::LeftButton);
  s.move(s.at(20, 12), Qt::LeftButton);
  s.release(Qt::LeftButton, s.at(20, 12));
  ASSERT_EQ(moved.count(), 1);
  EXPECT_EQ(moved.at(0).at(0).value<QList<double>>(), (QList<double>{12, 12}));
  EXPECT_EQ(edits.count(), 0) << "dragging the line paints nothing";
}

TEST(PixmarkPlotInput, ThresholdsReadTheImageThroughItsLevels) {
  EnfaceStage s;
  nd::Array img(nd::DType::u8, {EnfaceStage::N, EnfaceStage::N});
  for (int i = 0; i < img.size(); ++i) img.data<std::uint8_t>()[i] = (i % EnfaceStage::N) < 16 ? 40 : 80;
  s.canvas->setImage(img);
  s.canvas->imageItem->setLevels(40, 80);  // the en-face contrast: 40 shows black, 80 white
  s.canvas->setLabelTool("thresholdupper");
  s.canvas->setToolShape("square");
  s.canvas->setCursorSize(9);
  s.canvas->setOffset_upper(100);
  s.canvas->setFillHole(1);
  s.canvas->setRemoveRgn(1);
  s.click(Qt::LeftButton, s.at(15, 10));  // shown as 0: selects what is shown above 100
  const auto* l = s.canvas->labelImageData.data<std::uint8_t>();
  EXPECT_EQ(l[10 * EnfaceStage::N + 15], 0);
  EXPECT_EQ(l[10 * EnfaceStage::N + 16], 2);
  EXPECT_EQ(l[10 * EnfaceStage::N + 19], 2);
  EXPECT_EQ(l[10 * EnfaceStage::N + 20], 0) << "outside the footprint";
  EXPECT_EQ(displayIndex(60, {40, 80}), 128);
  EXPECT_EQ(displayIndex(255, {0, 255}), 255);
  EXPECT_EQ(displayIndex(100, {0, 255}), 100);
  EXPECT_EQ(displayIndex(std::nan(""), {0, 255}), 0);
}

namespace {

// A frame of `rows` x `cols` holding the values of T in turn, scrambled (an odd step through
// the bit patterns): every value of T appears when it has that many pixels.
template <class T> void fillEveryValue(T* p, std::int64_t n) {
  using U = std::make_unsigned_t<T>;
  for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<T>(static_cast<U>(i * 40503));
}

template <class T> void expectDisplayBytesOfEveryValue(const char* type) {
  constexpr double top = double(std::numeric_limits<T>::max()), bottom = double(std::numeric_limits<T>::min());
  const plotkit::Levels levels[] = {{0, 255},     {bottom, top}, {10.5, 200.25}, {-50.5, 30},   {1000, 40000.75},
                                    {100, 100},   {-1, -1},      {200, 100},     {30, -30},     {top + 1, top + 9e5},
                                    {bottom - 9e5, bottom - 1},  {-1e300, 1e300}, {0.1, 0.9}};
  constexpr std::int64_t entries = nd::byte_table_entries<T>;
  for (const std::int64_t n : {4 * entries, std::int64_t(64 * 64), std::int64_t(100)}) {
    nd::Array a(nd::dtype_v<T>, {n / 4, 4});
    fillEveryValue(a.data<T>(), a.size());
    for (const plotkit::Levels& l : levels) {
      std::vector<std::uint8_t> out;
      toDisplayBytes(a, l, out);
      ASSERT_EQ(out.size(), std::size_t(a.size()));
      std::int64_t wrong = 0;
      for (std::int64_t i = 0; i < a.size(); ++i) wrong += out[i] != displayIndex(double(a.data<T>()[i]), l);
      EXPECT_EQ(wrong, 0) << type << ", " << n << " pixels, levels [" << l.first << ", " << l.second << "]";
    }
  }
}

// The volume scaled by its minimum and maximum, as the tools read a frame without a picture.
std::uint8_t volumeIntensityReference(double x, double lo, double hi) {
  const double span = hi - lo;
  const double scale = span > 0 ? 255.0 / span : 0.0;
  const double v = (x - lo) * scale;
  return !(v > 0.0) ? 0 : v >= 255.0 ? 255 : static_cast<std::uint8_t>(std::nearbyint(v));
}

template <class T> void expectVolumeIntensitiesOfEveryValue(const char* type) {
  // Frame 1 holds every value of T four times; frame 0 is all zeros.
  const int w = 256, h = int(4 * nd::byte_table_entries<T> / w);
  nd::Array vol(nd::dtype_v<T>, {2, h, w});
  fillEveryValue(vol.data<T>() + std::int64_t(h) * w, std::int64_t(h) * w);
  Stage<VoxmarkPlot> s;
  s.canvas->setLabelTool("brush");
  s.canvas->setVolumeData(vol);
  s.canvas->setLabelVolumeData(nd::Array(nd::DType::u8, {2, h, w}));
  s.canvas->setCurrentFrameIndex(1);
  s.showImage(w, h);
  s.move(s.at(10, 10), Qt::NoButton);  // reads the frame's intensities
  const std::vector<std::uint8_t>& got = s.canvas->strokeIntensities();
  ASSERT_EQ(got.size(), std::size_t(h) * w) << type;
  const T* p = vol.data<T>() + std::int64_t(h) * w;
  const double lo = std::min(0.0, double(std::numeric_limits<T>::min())), hi = double(std::numeric_limits<T>::max());
  std::int64_t wrong = 0;
  for (std::int64_t i = 0; i < std::int64_t(got.size()); ++i) wrong += got[i] != volumeIntensityReference(double(p[i]), lo, hi);
  EXPECT_EQ(wrong, 0) << type;
}

}  // namespace

TEST(CanvasIntensities, EveryValueOfSmallIntegersGivesThePerValueIntensity) {
  // Images and volumes of 8- and 16-bit integers large enough are read through a table of every
  // value of their type: each value gives the byte the per-value formula does, through display
  // levels of every kind (toDisplayBytes, the en-face canvas and a frame's picture) and scaled
  // by the volume's range (a frame without a picture), large images and small ones alike.
  expectDisplayBytesOfEveryValue<std::uint8_t>("uint8");
  expectDisplayBytesOfEveryValue<std::int8_t>("int8");
  expectDisplayBytesOfEveryValue<std::uint16_t>("uint16");
  expectDisplayBytesOfEveryValue<std::int16_t>("int16");
  expectVolumeIntensitiesOfEveryValue<std::uint8_t>("uint8");
  expectVolumeIntensitiesOfEveryValue<std::int8_t>("int8");
  expectVolumeIntensitiesOfEveryValue<std::uint16_t>("uint16");
  expectVolumeIntensitiesOfEveryValue<std::int16_t>("int16");
}

TEST(PixmarkPlotInput, ALabelImageThatComesToFitTheImageIsPaintedWithItsIntensities) {
  EnfaceStage s;
  nd::Array img(nd::DType::u8, {EnfaceStage::N, EnfaceStage::N});
  for (int i = 0; i < img.size(); ++i) img.data<std::uint8_t>()[i] = (i % EnfaceStage::N) < 16 ? 0 : 200;
  s.canvas->setImage(img);
  // A label image of another size first: the tools have no intensities for it and read zeros.
  s.canvas->setLabelImageData(nd::Array(nd::DType::u8, {16, 16}));
  s.click(Qt::LeftButton, s.at(5, 5));
  // Then one of the image's size: the tools must read the image again.
  s.canvas->setLabelImageData(nd::Array(nd::DType::u8, {EnfaceStage::N, EnfaceStage::N}));
  s.canvas->setLabelTool("thresholdlower");
  s.canvas->setToolShape("square");
  s.canvas->setCursorSize(9);
  s.canvas->setOffset_lower(1);
  s.canvas->setFillHole(1);
  s.canvas->setRemoveRgn(1);
  s.click(Qt::LeftButton, s.at(15, 10));  // current pixel value 0: selects the zeros only
  const auto* l = s.canvas->labelImageData.data<std::uint8_t>();
  EXPECT_EQ(l[10 * EnfaceStage::N + 15], 2);
  EXPECT_EQ(l[10 * EnfaceStage::N + 16], 0) << "the bright half is not selected";
}

TEST(PixmarkPlotDisplay, ClearKeepsTheItemsAndKeepsLevels) {
  EnfaceStage s;
  s.canvas->imageItem->setLevels(10, 50);
  s.canvas->clear();
  EXPECT_FALSE(s.canvas->labelImageData.valid());
  EXPECT_FALSE(s.canvas->imageItem->hasImage());
  EXPECT_TRUE(s.canvas->vb->addedItems().contains(s.canvas->imageItem));
  s.canvas->setImage(nd::Array::full<std::uint8_t>({8, 8}, 30));
  s.canvas->plot();
  EXPECT_TRUE(s.canvas->imageItem->hasImage());
  EXPECT_EQ(s.canvas->imageItem->levels().value(), (plotkit::Levels{10, 50}));
  // 30 sits half-way between the levels: a mid grey.
  EXPECT_NEAR(s.canvas->imageItem->pixelColor(3, 3).red(), 128, 2);
}

TEST(VoxmarkPlotData, SlabMaskIsAnOpaqueSharedHandleOfTheCallersType) {
  VolumeStage s;
  struct IntervalMask {  // the canvas never looks inside: any type of the caller will do
    std::vector<int> begin, end;
  };
  std::weak_ptr<const void> watch;
  {
    auto mask = std::make_shared<const IntervalMask>(IntervalMask{{1, 2}, {5, 6}});
    watch = mask;
    s.canvas->setSlab(mask, nd::Value(3), nd::Value(12));
  }
  ASSERT_FALSE(watch.expired());  // kept alive by the canvas after the caller let go
  EXPECT_EQ(s.canvas->slabMask(), watch.lock());
  EXPECT_EQ(s.canvas->slabUpperMin().as_int(), 3);
  EXPECT_EQ(s.canvas->slabLowerMax().as_int(), 12);
  s.canvas->setSlab(nullptr, nd::Value(), nd::Value());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(s.canvas->slabMask(), nullptr);
  EXPECT_TRUE(s.canvas->slabUpperMin().is_none());
}

// ---- one label buffer shown and edited by two canvases ------------------------------------------

namespace {

// Two B-scan canvases on frame 1 of one label buffer, as the image and OCTA panels.
struct SharedPair {
  static constexpr int F = VolumeStage::F, H = VolumeStage::H, W = VolumeStage::W;
  VolumeStage a, b;
  nd::Array buffer{nd::DType::u8, {F, H, W}};
  SharedPair() {
    EXPECT_TRUE(a.canvas->setLabelBuffer(buffer));
    EXPECT_TRUE(b.canvas->setLabelBuffer(buffer));
  }
};

QList<int> editedFrames(const QSignalSpy& spy, int i) { return spy.at(i).at(0).value<QList<int>>(); }

// Alpha of the overlay at pixel (x, y) of a canvas's shown frame.
int shownAlpha(VoxmarkPlot* canvas, int x, int y) { return canvas->labelImageItemBFrame->pixelColor(x, y).alpha(); }

}  // namespace

TEST(VoxmarkPlotSharedBuffer, TheOtherCanvasDrawsOnlyThePartAStrokeChanged) {
  // A stroke on one canvas is drawn on the others sharing the buffer where it changed pixels,
  // not over the whole frame: the frame drawn from the buffer, and the zeros shown for a frame
  // whose memory was untouched until the stroke.
  struct Case {
    const char* what;
    nd::Shape shape;
  };
  for (const Case& c : {Case{"a frame drawn from the buffer", {SharedPair::F, SharedPair::H, SharedPair::W}},
                        Case{"zeros shown for an untouched frame", {3, 1024, 2048}}}) {
    SCOPED_TRACE(c.what);
    VolumeStage a, b;
    const nd::Array buffer = nd::Array::zeros(nd::DType::u8, c.shape);
    for (VolumeStage* s : {&a, &b}) {
      s->canvas->setVolumeData(nd::Array(nd::DType::u8, c.shape));
      ASSERT_TRUE(s->canvas->setLabelBuffer(buffer));
      s->canvas->setCurrentFrameIndex(1);
      s->showImage(40, 30);
    }
    a.click(Qt::LeftButton, a.at(10, 10));
    ASSERT_EQ(a.canvas->lastEditRect(), QRect(9, 9, 3, 3));
    // A byte written elsewhere without a report: a canvas that draws only the part reported
    // leaves it undrawn (its own report would draw it).
    static_cast<std::uint8_t*>(nd::Array(buffer).raw())[std::size_t(c.shape[1] * c.shape[2]) + 20 * c.shape[2] + 30] = 5;
    QSignalSpy redrawn(b.canvas->labelImageItemBFrame, &plotkit::ImageItem::sigImageChanged);
    b.canvas->refreshFrames({1}, a.canvas->lastEditRect());
    EXPECT_EQ(redrawn.count(), 0) << "the frame was drawn whole";
    EXPECT_EQ(shownAlpha(b.canvas, 10, 10), qAlpha(b.canvas->labelLookupTable()[5])) << "the stroke shows";
    EXPECT_EQ(shownAlpha(b.canvas, 12, 12), 0);
    EXPECT_EQ(shownAlpha(b.canvas, 30, 20), 0) << "drawn beyond the part the stroke changed";
    b.canvas->refreshFrames({1});
    EXPECT_EQ(shownAlpha(b.canvas, 30, 20), qAlpha(b.canvas->labelLookupTable()[5])) << "a report without a part draws all";
    // An undo on a is drawn on b the same way.
    a.canvas->undo();
    b.canvas->refreshFrames({1}, a.canvas->lastEditRect());
    EXPECT_EQ(shownAlpha(b.canvas, 10, 10), 0);
  }
}

TEST(VoxmarkPlotSharedBuffer, StrokesWriteTheCallersBufferAndTheOtherCanvasShowsThemOnRefresh) {
  SharedPair p;
  for (VoxmarkPlot* c : {p.a.canvas, p.b.canvas}) {  // no copy: the caller's storage itself
    EXPECT_TRUE(c->labelVolumeData().shares_buffer(p.buffer));
    EXPECT_EQ(c->labelVolumeData().raw(), p.buffer.raw());
  }
  const int alpha5 = qAlpha(p.a.canvas->labelLookupTable()[5]);
  QSignalSpy edited(p.a.canvas, &VoxmarkPlot::sigFramesEdited);
  QSignalSpy copied(p.a.canvas, &VoxmarkPlot::sigLabelVolumeChanged);
  p.a.click(Qt::LeftButton, p.a.at(10, 10));
  ASSERT_EQ(edited.count(), 1);
  EXPECT_EQ(editedFrames(edited, 0), QList<int>{1});
  EXPECT_EQ(copied.count(), 1) << "the copying path is still told";
  EXPECT_EQ(countLabel(p.buffer, 1, 5), 9);
  EXPECT_EQ(lab(p.buffer, 1, 10, 10), 5);
  EXPECT_EQ(shownAlpha(p.a.canvas, 10, 10), alpha5);
  EXPECT_EQ(shownAlpha(p.b.canvas, 10, 10), 0) << "b draws the change when it is told of it";
  p.b.canvas->refreshFrames({0, 1, 99});
  EXPECT_EQ(shownAlpha(p.b.canvas, 10, 10), alpha5);
  EXPECT_FALSE(p.b.canvas->undoHistory().canUndo()) << "the stroke is a's to undo";

  // A Shift stroke names every frame it wrote; b, now on frame 2, redraws only when that is among them.
  p.b.canvas->setCurrentFrameIndex(2);
  p.a.click(Qt::LeftButton, p.a.at(20, 20), Qt::ShiftModifier);
  ASSERT_EQ(edited.count(), 2);
  EXPECT_EQ(editedFrames(edited, 1), (QList<int>{1, 2, 3}));
  for (int f : {1, 2, 3}) EXPECT_EQ(lab(p.buffer, f, 20, 20), 5) << f;
  EXPECT_EQ(lab(p.buffer, 4, 20, 20), 0);
  p.b.canvas->refreshFrames({1, 3});
  EXPECT_EQ(shownAlpha(p.b.canvas, 20, 20), 0);
  p.b.canvas->refreshFrames(editedFrames(edited, 1));
  EXPECT_EQ(shownAlpha(p.b.canvas, 20, 20), alpha5);

  // Undo and redo write the buffer and are reported the same way.
  p.a.canvas->undo();
  ASSERT_EQ(edited.count(), 3);
  EXPECT_EQ(editedFrames(edited, 2), (QList<int>{1, 2, 3}));
  EXPECT_EQ(lab(p.buffer, 2, 20, 20), 0);
  p.a.canvas->redo();
  ASSERT_EQ(edited.count(), 4);
  EXPECT_EQ(lab(p.buffer, 2, 20, 20), 5);
  p.a.canvas->undo();
  p.a.canvas->undo();
  p.a.canvas->undo();  // nothing left: nothing reported
  EXPECT_EQ(edited.count(), 6);
  EXPECT_EQ(countLabel(p.buffer, 1, 5), 0);

  // The copying entry handed the shared buffer itself draws the frames again and keeps the history.
  p.b.canvas->setCurrentFrameIndex(1);
  p.a.canvas->redo();
  EXPECT_EQ(shownAlpha(p.b.canvas, 10, 10), 0);
  p.b.canvas->setLabelVolumeData(p.buffer, QList<int>{1});
  EXPECT_EQ(shownAlpha(p.b.canvas, 10, 10), alpha5);
  p.a.canvas->setLabelVolumeData(p.buffer, QList<int>{1});
  EXPECT_TRUE(p.a.canvas->undoHistory().canUndo());
  EXPECT_EQ(p.b.canvas->labelVolumeData().raw(), p.buffer.raw());
}

TEST(VoxmarkPlotSharedBuffer, AMapNobodyPaintedIsShownWithoutBeingReadUntilItIsPainted) {
  // 8 MiB: the array library maps it from the system, and it costs nothing until touched.
  constexpr int F = 1024, H = 32, W = 256;
  struct Large : Stage<VoxmarkPlot> {
    Large() {
      canvas->setLabelTool("brush");
      canvas->setToolShape("square");
      canvas->setCursorSize(3);
      canvas->setCurrentColorIndex(5);
      canvas->setVolumeData(rampVolume(F, H, W));
      showImage(W, H);
    }
  } a, b;
  nd::Array buffer(nd::DType::u8, {F, H, W});
  ASSERT_EQ(residentBytes(buffer), 0u);
  ASSERT_TRUE(a.canvas->setLabelBuffer(buffer));
  ASSERT_TRUE(b.canvas->setLabelBuffer(buffer));
  for (int f : {0, 1, 500, F - 1, 600}) {
    b.canvas->setCurrentFrameIndex(f);
    EXPECT_EQ(shownAlpha(b.canvas, 10, 10), 0) << f;
  }
  EXPECT_EQ(residentBytes(buffer), 0u) << "showing the frames of a map nobody painted reads them";

  // a paints on frame 600, where b is: a shows the stroke at once, b when told of it.
  const int alpha5 = qAlpha(a.canvas->labelLookupTable()[5]);
  a.canvas->setCurrentFrameIndex(600);
  a.click(Qt::LeftButton, a.at(10, 10));
  ASSERT_EQ(lab(buffer, 600, 10, 10), 5);
  EXPECT_EQ(shownAlpha(a.canvas, 10, 10), alpha5);
  EXPECT_EQ(shownAlpha(b.canvas, 10, 10), 0);
  b.canvas->refreshFrames({600});
  EXPECT_EQ(shownAlpha(b.canvas, 10, 10), alpha5);
  // Its undo is drawn too, and frames far from the painted one are still not read.
  a.canvas->undo();
  EXPECT_EQ(shownAlpha(a.canvas, 10, 10), 0);
  b.canvas->setCurrentFrameIndex(0);
  EXPECT_EQ(shownAlpha(b.canvas, 10, 10), 0);
  EXPECT_LE(residentBytes(buffer), std::size_t(4) << 20);
}

TEST(VoxmarkPlotSharedBuffer, UndoRestoresOnlyVoxelsThatStillHoldTheStrokesValue) {
  SharedPair p;
  p.a.click(Qt::LeftButton, p.a.at(10, 10));  // label 5 on 9..11
  p.b.canvas->setCurrentColorIndex(7);
  p.b.canvas->refreshFrames({1});
  p.b.click(Qt::LeftButton, p.b.at(11, 11));  // label 7 on 10..12, over four of a's voxels
  QSignalSpy edited(p.a.canvas, &VoxmarkPlot::sigFramesEdited);
  p.a.canvas->refreshFrames({1});
  ASSERT_TRUE(p.a.canvas->undoHistory().canUndo()) << "a refresh keeps the history";
  p.a.canvas->undo();
  ASSERT_EQ(edited.count(), 1);
  EXPECT_EQ(editedFrames(edited, 0), QList<int>{1});
  auto inB = [](int x, int y) { return x >= 10 && x <= 12 && y >= 10 && y <= 12; };
  for (int y = 8; y <= 13; ++y)
    for (int x = 8; x <= 13; ++x) EXPECT_EQ(lab(p.buffer, 1, y, x), inB(x, y) ? 7 : 0) << x << "," << y;
  // a shows the result, b's voxels included.
  EXPECT_EQ(shownAlpha(p.a.canvas, 9, 9), 0);
  EXPECT_EQ(p.a.canvas->labelImageItemBFrame->pixelColor(11, 11),
            p.b.canvas->labelImageItemBFrame->pixelColor(11, 11));
  EXPECT_GT(shownAlpha(p.a.canvas, 11, 11), 0);
  // Redo writes a's value back only where the voxels are still as before the stroke.
  p.a.canvas->redo();
  EXPECT_EQ(countLabel(p.buffer, 1, 5), 9 - 4);
  EXPECT_EQ(countLabel(p.buffer, 1, 7), 9);
  // b's own undo puts back what b painted over: a's value.
  p.b.canvas->undo();
  EXPECT_EQ(countLabel(p.buffer, 1, 5), 9);
  EXPECT_EQ(countLabel(p.buffer, 1, 7), 0);
}

TEST(VoxmarkPlotSharedBuffer, ANewBufferClearsTheHistoryAndABufferThatDoesNotFitIsRefused) {
  SharedPair p;
  p.a.click(Qt::LeftButton, p.a.at(10, 10));
  ASSERT_TRUE(p.a.canvas->undoHistory().canUndo());
  nd::Array other = nd::Array::full<std::uint8_t>({SharedPair::F, SharedPair::H, SharedPair::W}, 3);
  ASSERT_TRUE(p.a.canvas->setLabelBuffer(other));
  EXPECT_FALSE(p.a.canvas->undoHistory().canUndo());
  EXPECT_EQ(p.a.canvas->labelVolumeData().raw(), other.raw());
  EXPECT_EQ(shownAlpha(p.a.canvas, 0, 0), qAlpha(p.a.canvas->labelLookupTable()[3])) << "the new map is shown";
  p.a.canvas->undo();  // the old map's stroke is not undone into either buffer
  EXPECT_EQ(countLabel(p.buffer, 1, 5), 9);
  EXPECT_EQ(countLabel(other, 1, 3), SharedPair::H * SharedPair::W);
  // The same buffer handed again is a new map as well: its history goes, its labels stay.
  p.a.click(Qt::LeftButton, p.a.at(20, 20));
  p.a.canvas->undo();
  ASSERT_TRUE(p.a.canvas->undoHistory().canRedo());
  ASSERT_TRUE(p.a.canvas->setLabelBuffer(other));
  EXPECT_FALSE(p.a.canvas->undoHistory().canRedo());

  struct Case {
    const char* what;
    nd::Array buffer;
  };
  const Case cases[] = {
      {"another shape", nd::Array::full<std::uint8_t>({SharedPair::F, SharedPair::H, SharedPair::W + 1}, 2)},
      {"two axes", nd::Array::full<std::uint8_t>({SharedPair::H, SharedPair::W}, 2)},
      {"not 8-bit", nd::Array::full<std::uint16_t>({SharedPair::F, SharedPair::H, SharedPair::W}, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(p.a.canvas->setLabelBuffer(other));
    const nd::Array before = other.copy();
    QSignalSpy edited(p.a.canvas, &VoxmarkPlot::sigFramesEdited);
    EXPECT_FALSE(p.a.canvas->setLabelBuffer(c.buffer));
    EXPECT_FALSE(p.a.canvas->labelVolumeData().valid());
    EXPECT_FALSE(p.a.canvas->labelImageItemBFrame->hasImage());
    p.a.click(Qt::LeftButton, p.a.at(5, 5));  // paints into neither buffer
    EXPECT_EQ(edited.count(), 0);
    EXPECT_EQ(std::memcmp(other.raw(), before.raw(), other.nbytes()), 0);
    EXPECT_EQ(c.buffer.get_f64(0), 2.0);
  }
  EXPECT_TRUE(p.a.canvas->setLabelBuffer(nd::Array()));  // an empty buffer clears the labels
  EXPECT_FALSE(p.a.canvas->labelVolumeData().valid());
}

// ---- the right button in the toolkit's own view ---------------------------------------------------

TEST(LabelCanvasMenu, TheRightButtonErasesWhileAToolIsOnAndCtrlOrToolOffOpensTheViewsMenu) {
  // The toolkit's view, whose scene offers "Export..." on a right click, and mouse events given
  // to the platform window: the right press is followed by a context-menu event, as on a desktop.
  plotkit::GraphicsLayoutWidget view;
  auto* canvas = new VoxmarkPlot;
  view.addItem(canvas);
  view.resize(400, 300);
  view.show();
  QApplication::setActiveWindow(&view);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  canvas->setToolShape("square");
  canvas->setCursorSize(3);
  canvas->setVolumeData(rampVolume(1, 20, 20));
  canvas->vb->setRange(QRectF(0, 0, 20, 20));
  QApplication::processEvents();
  auto at = [&](double x, double y) {
    return view.viewport()->mapTo(&view, view.mapFromScene(canvas->vb->mapViewToScene(QPointF(x + 0.5, y + 0.5))));
  };
  struct Case {
    const char* tool;
    Qt::KeyboardModifiers mods;
    bool menu;
  };
  for (const Case& c : {Case{"brush", {}, false}, Case{"changelabel", {}, false},
                        Case{"brush", Qt::ControlModifier, true}, Case{"off", {}, true}}) {
    SCOPED_TRACE(std::string(c.tool) + (c.mods ? " with Ctrl" : ""));
    canvas->setLabelTool(c.tool);
    canvas->setLabelVolumeData(nd::Array::full<std::uint8_t>({1, 20, 20}, 4));
    QTest::mouseMove(view.windowHandle(), at(5, 10));
    QTest::mousePress(view.windowHandle(), Qt::RightButton, c.mods, at(5, 10));
    QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu) {
      EXPECT_EQ(menu->actions().value(0)->text(), "Export...");
      menu->close();
    }
    EXPECT_EQ(menu != nullptr, c.menu);
    if (!c.menu) {
      for (int x = 6; x <= 15; ++x) QTest::mouseMove(view.windowHandle(), at(x, 10), c.mods);
      QTest::mouseRelease(view.windowHandle(), Qt::RightButton, c.mods, at(15, 10));
      EXPECT_FALSE(canvas->strokeActive());
    } else {
      QTest::mouseRelease(view.windowHandle(), Qt::RightButton, c.mods, at(5, 10));
    }
    // An erase stroke clears the path, three rows high; a click that opened the menu erases nothing.
    EXPECT_EQ(countLabel(canvas->labelVolumeData(), 0, 0), c.menu ? 0 : 3 * (15 - 5 + 3)) << c.tool;
  }
}
