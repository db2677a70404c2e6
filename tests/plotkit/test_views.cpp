// Plot items and view boxes: ranges, aspect lock, inverted y, wheel zoom and drag pan.
#include <gtest/gtest.h>

#include <QGraphicsLayout>
#include <QGraphicsLineItem>
#include <QGraphicsSceneWheelEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <cstdint>
#include <functional>

#include <QPainter>

#include "plotkit/AxisItem.h"
#include "plotkit/GraphicsLayout.h"
#include "plotkit/GraphicsLayoutWidget.h"
#include "plotkit/ImageItem.h"
#include "plotkit/PlotItem.h"

using plotkit::ImageItem;
using plotkit::PlotItem;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_views {

namespace {

/// A 400 x 200 view whose plot shows only its view box (no axes, no margins).
struct PlotView {
  plotkit::GraphicsLayoutWidget view;
  PlotItem* plot;
  ImageItem* img;
  PlotView() {
    view.ci()->setContentsMargins(0, 0, 0, 0);
    plot = view.addPlot();
    plot->layout()->setContentsMargins(0, 0, 0, 0);
    plot->hideAxis("left");
    plot->hideAxis("bottom");
    img = new ImageItem;
    img->setImage(nd::Array::zeros(nd::DType::u8, {50, 100}), plotkit::Levels{0, 255});
    plot->addItem(img);
    view.resize(400, 200);
    view.show();
    QCoreApplication::processEvents();
  }
  QPoint screenOf(QPointF data) const { return view.mapFromScene(plot->vb->mapViewToScene(data)); }
};

}  // namespace

TEST(ViewBox, AutoRangeWithAspectLockAndInvertedY) {
  PlotView v;
  v.plot->setAspectLocked(true);
  v.plot->invertY(true);
  v.plot->vb->autoRange(0.0);
  ASSERT_EQ(v.plot->vb->size(), QSizeF(400, 200));
  // 100 x 50 image in a 400 x 200 box: 4 px per unit both ways, image fills the box.
  EXPECT_EQ(v.plot->viewRange(), QRectF(0, 0, 100, 50));
  EXPECT_EQ(v.plot->vb->mapFromView(QPointF(0, 0)), QPointF(0, 0));      // row 0 at the top
  EXPECT_EQ(v.plot->vb->mapFromView(QPointF(100, 50)), QPointF(400, 200));
  // A square range is widened in x to keep square pixels.
  v.plot->setRange(QRectF(0, 0, 10, 10));
  EXPECT_EQ(v.plot->viewRange(), QRectF(-5, 0, 20, 10));
  // y upwards when not inverted.
  v.plot->invertY(false);
  EXPECT_EQ(v.plot->vb->mapFromView(QPointF(-5, 0)), QPointF(0, 200));
  // Unlocked: the range is shown as asked.
  v.plot->setAspectLocked(false);
  v.plot->setRange(QRectF(0, 0, 10, 10));
  EXPECT_EQ(v.plot->viewRange(), QRectF(0, 0, 10, 10));
}

TEST(ViewBox, WheelZoomsAroundTheCursorAndDragPans) {
  PlotView v;
  v.plot->setAspectLocked(true);
  v.plot->invertY(true);
  v.plot->vb->autoRange(0.0);
  QSignalSpy spy(v.plot, &PlotItem::sigRangeChanged);
  const QPointF anchor(30, 20);
  const QPoint at = v.screenOf(anchor);
  QWheelEvent wheel(QPointF(at), v.view.viewport()->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(v.view.viewport(), &wheel);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_LT(v.plot->viewRange().width(), 100.0);  // zoomed in
  const QPointF still = v.plot->vb->mapSceneToView(v.view.mapToScene(at));
  EXPECT_NEAR(still.x(), anchor.x(), 1e-6);
  EXPECT_NEAR(still.y(), anchor.y(), 1e-6);

  // Dragging by 40 screen pixels moves the data under the mouse along with it.
  const QRectF before = v.plot->viewRange();
  const double unitsPerPx = before.width() / 400.0;
  QTest::mousePress(v.view.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 100));
  QMouseEvent move(QEvent::MouseMove, QPointF(240, 100), v.view.viewport()->mapToGlobal(QPointF(240, 100)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(v.view.viewport(), &move);
  QTest::mouseRelease(v.view.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(240, 100));
  EXPECT_NEAR(v.plot->viewRange().left(), before.left() - 40 * unitsPerPx, 1e-6);
  EXPECT_NEAR(v.plot->viewRange().top(), before.top(), 1e-9);
}

TEST(ViewBox, ClearDetachesItemsWhichCanComeBack) {
  PlotView v;
  EXPECT_EQ(v.plot->listDataItems().size(), 1);
  v.plot->clear();
  EXPECT_TRUE(v.plot->listDataItems().isEmpty());
  EXPECT_EQ(v.img->scene(), nullptr);
  EXPECT_TRUE(v.plot->vb->childrenBounds().isNull());
  v.plot->vb->autoRange();  // nothing to show: range unchanged, no crash
  v.plot->addItem(v.img);
  EXPECT_EQ(v.img->scene(), v.view.scene());
  EXPECT_EQ(v.plot->vb->childrenBounds(), QRectF(0, 0, 100, 50));
  // A removed item is the caller's again: deleting it leaves the view box sound.
  auto* extra = new ImageItem;
  v.plot->addItem(extra);
  v.plot->removeItem(extra);
  EXPECT_EQ(extra->parentItem(), nullptr);
  delete extra;
  v.plot->vb->autoRange();
  EXPECT_EQ(v.plot->listDataItems().size(), 1);
}

TEST(PlotItem, AxesShowAndHideByName) {
  PlotItem p;
  EXPECT_TRUE(p.isAxisVisible("left"));
  EXPECT_TRUE(p.isAxisVisible("bottom"));
  EXPECT_FALSE(p.isAxisVisible("top"));
  p.hideAxis("left");
  p.hideAxis("bottom");
  EXPECT_FALSE(p.isAxisVisible("left"));
  p.showAxis("right");
  EXPECT_TRUE(p.isAxisVisible("right"));
  EXPECT_THROW(p.hideAxis("middle"), std::invalid_argument);
}

TEST(PlotItem, ItemsKeepTheirZOrder) {
  PlotView v;
  auto* over = new ImageItem;
  over->setImage(nd::Array::full<std::uint8_t>({50, 100, 4}, 255), plotkit::Levels{0, 255});
  v.plot->addItem(over);
  v.img->setZValue(1);
  over->setZValue(0);
  v.plot->setAspectLocked(true);
  v.plot->invertY(true);
  v.plot->vb->autoRange(0.0);
  // The black base (z 1) covers the white overlay (z 0).
  QImage shot = v.view.grab().toImage();
  EXPECT_EQ(QColor(shot.pixel(200, 100)), QColor(0, 0, 0));
  over->setZValue(2);
  QCoreApplication::processEvents();
  shot = v.view.grab().toImage();
  EXPECT_EQ(QColor(shot.pixel(200, 100)), QColor(255, 255, 255));
}

TEST(AxisItem, PaintsFiniteTicksForTinyRangesFarFromZeroAndNarrowAxes) {
  struct Case { double lo, hi; QSizeF size; };
  const Case cases[] = {{1e17, 1e17 + 64, {300, 30}},   // one step no longer changes the value
                        {0, 1e6, {8, 30}},              // labels wider than the axis
                        {5, -5, {300, 30}}};            // inverted range
  for (const auto& c : cases) {
    plotkit::AxisItem axis(QStringLiteral("bottom"));
    axis.resize(c.size);
    axis.setRange(c.lo, c.hi);
    QImage img(300, 40, QImage::Format_ARGB32);
    QPainter painter(&img);
    axis.paint(&painter, nullptr, nullptr);  // must return
  }
}

/// Counts the paint events a widget gets.
struct PaintCounter : QObject {
  int paints = 0;
  bool eventFilter(QObject*, QEvent* ev) override {
    if (ev->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// What a repaint of the changes leaves on screen is what a repaint of the whole view shows: an
// image scaled by a fraction, fitted after it arrived together with a line that reaches past its
// sides, is not drawn with other edges or rows because only the changed parts were repainted.
TEST(GraphicsLayoutWidget, RepaintingChangesDrawsAsARepaintOfTheWholeView) {
  nd::Array image = nd::Array::zeros(nd::DType::u8, {160, 128});
  auto* pixels = static_cast<std::uint8_t*>(image.raw());
  for (int i = 0; i < 160 * 128; ++i) pixels[i] = std::uint8_t((i / 128) * 37 + (i % 128) * 11);
  const QSize sizes[] = {{283, 568}, {282, 568}, {301, 433}, {517, 311}};
  for (const QSize& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width() << " x " << size.height());
    plotkit::GraphicsLayoutWidget view;
    view.ci()->setContentsMargins(0, 0, 0, 0);
    PlotItem* plot = view.addPlot();
    plot->layout()->setContentsMargins(0, 0, 0, 0);
    plot->hideAxis("left");
    plot->hideAxis("bottom");
    plot->setAspectLocked(true);
    plot->invertY(true);
    auto* img = new ImageItem;
    plot->addItem(img);
    auto* line = new QGraphicsLineItem(0, 80.5, 128, 80.5);
    QPen pen(Qt::red, 5);
    pen.setCosmetic(true);
    line->setPen(pen);
    line->setVisible(false);
    plot->addItem(line, /*ignoreBounds=*/true);
    PaintCounter counter;
    view.viewport()->installEventFilter(&counter);
    const auto painted = [&](const std::function<void()>& change) {
      const int before = counter.paints;
      change();
      return QTest::qWaitFor([&] { return counter.paints > before; });
    };
    ASSERT_TRUE(painted([&] {
      view.resize(size);
      view.show();
    }));
    // The first change after a resize repaints the whole view: a small one goes first.
    ASSERT_TRUE(painted([&] { plot->vb->update(QRectF(0, 0, 1, 1)); }));

    // The image arrives with the line across it, and the view fits them.
    ASSERT_TRUE(painted([&] {
      img->setImage(image, plotkit::Levels{0, 255});
      line->setVisible(true);
      plot->vb->autoRange();
    }));
    QCoreApplication::processEvents();
    const QImage changes = view.screen()->grabWindow(view.winId()).toImage();
    view.viewport()->repaint();
    const QImage whole = view.screen()->grabWindow(view.winId()).toImage();
    ASSERT_FALSE(whole.isNull());
    ASSERT_EQ(changes.size(), whole.size());
    int differ = 0;
    for (int y = 0; y < whole.height(); ++y)
      for (int x = 0; x < whole.width(); ++x) differ += changes.pixel(x, y) != whole.pixel(x, y);
    EXPECT_EQ(differ, 0);
  }
}

}  // namespace test_views
