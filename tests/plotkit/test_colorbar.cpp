// Colour bar: binding to an image item, its colour-map menu on a click, per-bar click handlers.
#include <gtest/gtest.h>

#include <QAction>
#include <QGraphicsSceneMouseEvent>
#include <QTest>
#include <cmath>

#include "plotkit/ColorBarItem.h"
#include "plotkit/ColorMapMenu.h"
#include "plotkit/GraphicsLayout.h"
#include "plotkit/GraphicsLayoutWidget.h"
#include "plotkit/GraphicsScene.h"
#include "plotkit/ImageItem.h"

using plotkit::ColorBarItem;
using plotkit::ColorMap;
using plotkit::ImageItem;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_colorbar {

namespace {

ColorBarItem::Options panelOptions() {
  // The labeling panels' bar: values 0..255, CET-L1, limits 0..255, rounding 1, horizontal,
  // not interactive, with its colour-map menu.
  ColorBarItem::Options o;
  o.values = {0, 255};
  o.colorMap = "CET-L1";
  o.limits = std::pair<double, double>{0, 255};
  o.rounding = 1;
  o.orientation = Qt::Horizontal;
  o.interactive = false;
  o.colorMapMenu = true;
  return o;
}

/// A view showing one horizontal bar, 22 px high as in the panels.
struct BarView {
  plotkit::GraphicsLayoutWidget view;
  ColorBarItem* bar;
  BarView() {
    bar = new ColorBarItem(panelOptions());
    bar->hideAxis("bottom");
    view.ci()->setContentsMargins(0, 0, 0, 0);
    view.addItem(bar);
    view.setMaximumHeight(22);
    view.resize(300, 22);
    view.show();
    QCoreApplication::processEvents();
  }
  void click(Qt::MouseButton b = Qt::LeftButton) {
    const QPoint p = view.mapFromScene(bar->mapToScene(bar->barRect().center()));
    QTest::mouseClick(view.viewport(), b, Qt::NoModifier, p);
  }
};

}  // namespace

TEST(ColorBarItem, BindingGivesTheImageItsMapAndFollowsMenuChoices) {
  ImageItem img;
  img.setImage(nd::Array::from_vector<std::uint8_t>({1, 2}, {0, 255}), plotkit::Levels{0, 255});
  ColorBarItem bar(panelOptions());
  bar.setImageItem(&img);
  EXPECT_EQ(img.colorMap(), bar.colorMap());
  EXPECT_EQ(img.lookupTable(), ColorMap::get("CET-L1")->lookupTable(256));

  // The panel sets display levels on the image directly; a new map keeps them.
  img.setLevels(10, 20);
  plotkit::ColorMapMenu* menu = bar.ensureColorMapMenu();
  ASSERT_TRUE(menu);
  int changed = 0;
  QObject::connect(&bar, &ColorBarItem::sigColorMapChanged, [&](plotkit::ColorMapPtr) { ++changed; });
  // A panel that re-renders on the menu's choice finds the bar already switched.
  QString seenByMenuListener;
  QObject::connect(menu, &plotkit::ColorMapMenu::sigColorMapTriggered,
                   [&](plotkit::ColorMapPtr) { seenByMenuListener = bar.colorMap()->name(); });
  menu->actionFor("CET-L4")->trigger();
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(seenByMenuListener, "CET-L4");
  EXPECT_EQ(bar.colorMap()->name(), "CET-L4");
  EXPECT_EQ(img.colorMap(), bar.colorMap());
  EXPECT_EQ(*img.levels(), (plotkit::Levels{10, 20}));
  EXPECT_EQ(img.pixelColor(1, 0), ColorMap::get("CET-L4")->map(1.0));
  EXPECT_EQ(menu->currentName(), "CET-L4");

  // Detaching is safe; the image keeps its table; a destroyed image detaches the bar.
  bar.setImageItem(nullptr);
  EXPECT_EQ(bar.imageItem(), nullptr);
  bar.setColorMap("CET-L1");
  EXPECT_EQ(img.colorMap()->name(), "CET-L4");
  {
    ImageItem temp;
    bar.setImageItem(&temp);
  }
  EXPECT_EQ(bar.imageItem(), nullptr);
  bar.setColorMap("CET-R2");  // no dangling image
  EXPECT_THROW(bar.setColorMap("no-such-map"), std::invalid_argument);
}

TEST(ColorBarItem, LevelsAreRoundedAndLimited) {
  ColorBarItem::Options o = panelOptions();
  o.rounding = 5;
  ColorBarItem bar(o);
  ImageItem img;
  bar.setImageItem(&img);
  EXPECT_EQ(*img.levels(), (plotkit::Levels{0, 255}));
  bar.setLevels(-40, 1000);
  EXPECT_EQ(bar.levels(), (std::pair<double, double>{0, 255}));
  bar.setLevels(12, 103);
  EXPECT_EQ(bar.levels(), (std::pair<double, double>{10, 105}));
  EXPECT_EQ(*img.levels(), (plotkit::Levels{10, 105}));
  bar.setLevels(200, 50);  // given in reverse order
  EXPECT_EQ(bar.levels(), (std::pair<double, double>{50, 200}));
  EXPECT_THROW(bar.setLevels(std::nan(""), 3), std::invalid_argument);
  EXPECT_EQ(bar.levels(), (std::pair<double, double>{50, 200}));
}

TEST(ColorBarItem, ClickShowsTheColourMapMenu) {
  BarView v;
  EXPECT_EQ(v.bar->colorMapMenu(), nullptr);  // created on first use
  v.click();
  plotkit::ColorMapMenu* menu = v.bar->colorMapMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->isVisible());
  EXPECT_EQ(menu->currentName(), "CET-L1");
  menu->hide();
  v.click(Qt::RightButton);
  EXPECT_EQ(v.bar->colorMapMenu(), menu);  // one menu per bar
  EXPECT_TRUE(menu->isVisible());
  menu->hide();
}

TEST(ColorBarItem, PerInstanceClickHandlerCanWrapThePreviousOne) {
  BarView v, other;
  // The panel's hook: gate, call the captured original, style a newly created menu.
  const ColorBarItem::ClickHandler orig = v.bar->mouseClickHandler();
  bool armed = false;
  int calls = 0;
  v.bar->setMouseClickHandler([&, orig, bar = v.bar](QGraphicsSceneMouseEvent* ev) {
    ++calls;
    if (!armed) return;
    const bool existed = bar->colorMapMenu() != nullptr;
    orig(ev);
    if (!existed && bar->colorMapMenu()) bar->colorMapMenu()->setStyleSheet("QMenu {color: red;}");
  });
  v.click();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(v.bar->colorMapMenu(), nullptr);  // dropped while not armed
  armed = true;
  v.click();
  ASSERT_NE(v.bar->colorMapMenu(), nullptr);
  EXPECT_EQ(v.bar->colorMapMenu()->styleSheet(), "QMenu {color: red;}");
  v.bar->colorMapMenu()->hide();
  // The other bar still has the built-in handler.
  other.click();
  EXPECT_NE(other.bar->colorMapMenu(), nullptr);
  other.bar->colorMapMenu()->hide();
  // A throwing handler is contained; a null handler restores the built-in one.
  v.bar->setMouseClickHandler([](QGraphicsSceneMouseEvent*) { throw std::runtime_error("boom"); });
  v.click();
  v.bar->setMouseClickHandler(nullptr);
  v.click();
  EXPECT_TRUE(v.bar->colorMapMenu()->isVisible());
  v.bar->colorMapMenu()->hide();
}

TEST(ColorBarItem, NoMenuWhenDisabledAndDragIsNoClick) {
  ColorBarItem::Options o = panelOptions();
  o.colorMapMenu = false;
  plotkit::GraphicsLayoutWidget view;
  auto* bar = new ColorBarItem(o);
  view.addItem(bar);
  view.resize(300, 60);
  view.show();
  QCoreApplication::processEvents();
  int calls = 0;
  bar->setMouseClickHandler([&](QGraphicsSceneMouseEvent*) { ++calls; });
  const QPoint a = view.mapFromScene(bar->mapToScene(bar->barRect().center()));
  QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, a);
  QMouseEvent move(QEvent::MouseMove, QPointF(a + QPoint(40, 0)), view.viewport()->mapToGlobal(QPointF(a + QPoint(40, 0))),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view.viewport(), &move);
  QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, a + QPoint(40, 0));
  EXPECT_EQ(calls, 0);
  bar->setMouseClickHandler(nullptr);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, a);
  EXPECT_EQ(bar->colorMapMenu(), nullptr);
  EXPECT_EQ(bar->ensureColorMapMenu(), nullptr);
}

TEST(ColorBarItem, InteractiveDragMovesTheNearerLevel) {
  ColorBarItem::Options o = panelOptions();
  o.values = {0, 100};
  o.limits = std::pair<double, double>{0, 100};
  o.interactive = true;
  plotkit::GraphicsLayoutWidget view;
  view.ci()->setContentsMargins(0, 0, 0, 0);
  auto* bar = new ColorBarItem(o);
  view.addItem(bar);
  view.resize(401, 60);
  view.show();
  QCoreApplication::processEvents();
  ImageItem img;
  bar->setImageItem(&img);
  int clicks = 0, finished = 0;
  bar->setMouseClickHandler([&](QGraphicsSceneMouseEvent*) { ++clicks; });
  QObject::connect(bar, &ColorBarItem::sigLevelsChangeFinished, [&](double, double) { ++finished; });
  const QRectF b = bar->barRect();
  auto at = [&](double frac) { return view.mapFromScene(bar->mapToScene(QPointF(b.left() + frac * b.width(), b.center().y()))); };
  QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, at(0.02));
  QMouseEvent move(QEvent::MouseMove, QPointF(at(0.25)), view.viewport()->mapToGlobal(QPointF(at(0.25))), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view.viewport(), &move);
  QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, at(0.25));
  EXPECT_EQ(bar->levels().second, 100);
  EXPECT_NEAR(bar->levels().first, 25, 1);
  EXPECT_EQ(*img.levels(), (plotkit::Levels{bar->levels().first, 100}));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(clicks, 0);
}

}  // namespace test_colorbar
