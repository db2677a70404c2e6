// Dock area: placements relative to docks and to the area become the nested splitter tree.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSplitter>

#include "plotkit/DockArea.h"

using plotkit::Dock;
using plotkit::DockArea;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_dock_area {

namespace {

struct Step {
  const char* dock;
  const char* position;
  const char* relativeTo;  // nullptr = the area itself
};

struct LayoutCase {
  const char* what;
  std::vector<Step> steps;
  const char* tree;
};

}  // namespace

TEST(DockArea, PlacementsBuildTheSplitterTree) {
  const LayoutCase cases[] = {
      {"the workbench window",
       {{"Label variables", "left", nullptr},
        {"Tools", "right", "Label variables"},
        {"OCTA", "bottom", "Tools"},
        {"Image", "right", "OCTA"},
        {"Reference 1", "right", "Image"},
        {"Reference 2", "bottom", "Reference 1"},
        {"3D Viewer", "bottom", "Reference 2"}},
       "H[Label variables,V[Tools,H[OCTA,Image,V[Reference 1,Reference 2,3D Viewer]]]]"},
      {"left and top insert before the reference",
       {{"a", "bottom", nullptr}, {"b", "left", "a"}, {"c", "top", "b"}, {"d", "left", "a"}},
       "H[V[c,b],d,a]"},
      {"placing against the area wraps the outer splitter",
       {{"a", "left", nullptr}, {"b", "right", "a"}, {"c", "bottom", nullptr}, {"d", "top", nullptr}},
       "V[d,H[a,b],c]"},
      {"a single-child area turns to the needed direction",
       {{"a", "right", nullptr}, {"b", "bottom", "a"}},
       "V[a,b]"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    DockArea area;
    std::map<std::string, Dock*> docks;
    for (const Step& s : c.steps) {
      auto* d = new Dock(s.dock, QSize(300, 300), false, false, true);
      docks[s.dock] = d;
      area.addDock(d, s.position, s.relativeTo ? docks.at(s.relativeTo) : nullptr);
    }
    EXPECT_EQ(area.layoutString().toStdString(), c.tree);
    // Every splitter is a descendant of the area; their direct children are docks or splitters.
    for (QSplitter* sp : area.findChildren<QSplitter*>()) {
      EXPECT_TRUE(area.isAncestorOf(sp));
      for (int i = 0; i < sp->count(); ++i)
        EXPECT_TRUE(qobject_cast<Dock*>(sp->widget(i)) || qobject_cast<QSplitter*>(sp->widget(i)));
    }
    for (auto& [name, d] : docks) EXPECT_EQ(d->area(), &area) << name;
    EXPECT_EQ(area.docks().size(), static_cast<int>(docks.size()));
  }
}

TEST(DockArea, WindowLayoutSplittersAndColumnWidths) {
  // The horizontal splitters the window sizes at start-up, and their sizes taking effect.
  DockArea area;
  area.resize(1000, 700);
  auto* left = area.addDock(new Dock("Label variables", QSize(250, 600)), "left");
  left->setMinimumWidth(250);
  left->setMaximumWidth(250);
  auto* top = area.addDock(new Dock("Tools", QSize(600, 80)), "right", left);
  auto* octa = area.addDock(new Dock("OCTA", QSize(300, 300)), "bottom", top);
  auto* a = area.addDock(new Dock("Image", QSize(300, 300)), "right", octa);
  auto* b = area.addDock(new Dock("Reference 1", QSize(300, 300)), "right", a);
  auto* c = area.addDock(new Dock("Reference 2", QSize(300, 300)), "bottom", b);
  area.addDock(new Dock("3D Viewer", QSize(300, 300)), "bottom", c);
  octa->setStretch(35, 50);
  a->setStretch(35, 50);
  area.show();
  QSplitter* dataRow = nullptr;
  int horizontal = 0;
  for (QSplitter* sp : area.findChildren<QSplitter*>()) {
    if (sp->orientation() != Qt::Horizontal) continue;
    ++horizontal;
    if (sp->count() == 3) dataRow = sp;
  }
  EXPECT_EQ(horizontal, 2);
  ASSERT_TRUE(dataRow);
  EXPECT_EQ(dataRow->widget(0), octa);
  EXPECT_EQ(dataRow->widget(1), a);
  EXPECT_TRUE(dataRow->widget(2)->isAncestorOf(c));
  dataRow->setSizes({350, 350, 300});
  const QList<int> s = dataRow->sizes();
  ASSERT_EQ(s.size(), 3);
  EXPECT_NEAR(double(s[0]) / s[1], 1.0, 0.02);
  EXPECT_GT(s[0], s[2]);
}

TEST(DockArea, ClosingCollapsesSplittersAndErrorsAreClear) {
  DockArea area;
  auto* a = area.addDock(new Dock("a"), "left");
  auto* b = area.addDock(new Dock("b"), "bottom", a);
  auto* c = area.addDock(new Dock("c"), "right", b);
  EXPECT_EQ(area.layoutString(), "V[a,H[b,c]]");
  area.removeDock(c);
  EXPECT_EQ(area.layoutString(), "V[a,b]");
  EXPECT_EQ(c->area(), nullptr);
  delete c;
  area.removeDock(a);
  EXPECT_EQ(area.layoutString(), "V[b]");
  delete a;

  DockArea other;
  auto* stranger = other.addDock(new Dock("s"));
  auto* d = new Dock("d");
  EXPECT_THROW(area.addDock(d, "above", b), std::invalid_argument);
  EXPECT_THROW(area.addDock(d, "left", stranger), std::invalid_argument);
  EXPECT_THROW(area.addDock(b, "left", b), std::invalid_argument);
  EXPECT_EQ(area.layoutString(), "V[b]");
  delete d;
}

TEST(Dock, TitleOptionsAndWidgets) {
  Dock d("Tools", QSize(600, 80), false, false, true);
  EXPECT_EQ(d.title(), "Tools");
  EXPECT_FALSE(d.titleBarVisible());
  EXPECT_EQ(d.sizeHint(), QSize(600, 80));
  EXPECT_FALSE(d.autoOrientation());
  auto* w = new QWidget;
  d.addWidget(w);
  EXPECT_EQ(d.widgets(), QList<QWidget*>{w});
  EXPECT_TRUE(d.isAncestorOf(w));
  d.showTitleBar();
  EXPECT_TRUE(d.titleBarVisible());
}

TEST(DockArea, MovingADockBesideItsOnlyNeighbourKeepsItInTheTree) {
  // c shares a two-dock stack with b; taking c out folds that stack, so c must go into the
  // splitter that holds b afterwards, not into the folded one (deleted later, and c with it).
  DockArea area;
  auto* a = area.addDock(new Dock("a"), "left");
  auto* b = area.addDock(new Dock("b"), "right", a);
  const QPointer<Dock> c = area.addDock(new Dock("c"), "bottom", b);
  EXPECT_EQ(area.layoutString(), "H[a,V[b,c]]");
  area.addDock(c, "right", b);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->area(), &area);
  EXPECT_EQ(area.layoutString(), "H[a,b,c]");
  // A stranger as reference is refused before the dock is taken out.
  DockArea other;
  auto* stranger = other.addDock(new Dock("s"));
  EXPECT_THROW(area.addDock(c, "left", stranger), std::invalid_argument);
  EXPECT_EQ(area.layoutString(), "H[a,b,c]");
}

}  // namespace test_dock_area
