// A small window on a real X server: a B-scan-like image in a plot with its colour bar above,
// the way the labeling panels use the toolkit. The picture is saved for a look
// (plotkit_demo.png in the working folder) and checked at a few pixels.
#include <gtest/gtest.h>

#include <QAction>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>

#include "plotkit/ColorBarItem.h"
#include "plotkit/ColorMapMenu.h"
#include "plotkit/GraphicsLayout.h"
#include "plotkit/GraphicsLayoutWidget.h"
#include "plotkit/GraphicsScene.h"
#include "plotkit/ImageItem.h"
#include "plotkit/PlotItem.h"
#include "plotkit/options.h"

TEST(PlotkitDemo, ImageWithColourBar) {
  plotkit::setConfigOption("imageAxisOrder", "row-major");
  plotkit::setConfigOption("background", "#1515153c");
  QWidget win;
  auto* lay = new QVBoxLayout(&win);
  lay->setContentsMargins(0, 0, 0, 0);
  auto* barView = new plotkit::GraphicsLayoutWidget;
  barView->graphicsScene()->contextMenu().first()->setVisible(false);
  barView->ci()->setContentsMargins(0, 0, 0, 0);
  barView->setMaximumHeight(22);
  plotkit::ColorBarItem::Options o;
  o.values = {0, 255};
  o.limits = std::pair<double, double>{0, 255};
  o.orientation = Qt::Horizontal;
  o.interactive = false;
  auto* bar = new plotkit::ColorBarItem(o);
  bar->hideAxis("bottom");
  barView->addItem(bar);
  auto* view = new plotkit::GraphicsLayoutWidget;
  auto* plot = view->addPlot();
  plot->setAspectLocked(true);
  plot->invertY(true);
  plot->hideAxis("left");
  plot->hideAxis("bottom");
  auto* img = new plotkit::ImageItem;
  plot->addItem(img);
  bar->setImageItem(img);
  lay->addWidget(barView);
  lay->addWidget(view, 1);

  // Bright layers on a dark background, values 0.0..255.0 as the panels draw them.
  const int h = 128, w = 256;
  std::vector<float> px(h * w);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[y * w + x] = static_cast<float>(std::clamp(
          255.0 * std::exp(-std::pow((y - 50 - 10 * std::sin(x / 30.0)) / 8.0, 2)) + 30.0 * (x % 64 < 2), 0.0, 255.0));
  img->setImage(nd::Array::from_vector<float>({h, w}, px), plotkit::Levels{0, 255});
  win.resize(520, 300);
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  plot->vb->autoRange(0.0);
  bar->setColorMap("CET-L4");
  QTest::qWait(50);
  const QImage shot = win.grab().toImage();
  shot.save("plotkit_demo.png");
  // The bar runs from black (left) to yellow (right) in CET-L4.
  const QPoint barLeft = barView->mapTo(&win, QPoint(2, 10)), barRight = barView->mapTo(&win, QPoint(barView->width() - 3, 10));
  EXPECT_LT(QColor(shot.pixel(barLeft)).value(), 40);
  EXPECT_GT(QColor(shot.pixel(barRight)).red(), 230);
  EXPECT_GT(QColor(shot.pixel(barRight)).green(), 200);
  // The image is coloured through the bar's map: a bright layer pixel is yellowish-red.
  const QPoint layer = view->mapTo(&win, view->mapFromScene(plot->vb->mapViewToScene(QPointF(0.5, 50.5))));
  const QColor c = shot.pixel(layer);
  EXPECT_GT(c.red(), 200);
  EXPECT_LT(c.blue(), 60);
}
