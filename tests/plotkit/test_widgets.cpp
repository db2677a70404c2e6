// Colour button, tree widget and the graphics layout widget's scene menu.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QColorDialog>
#include <QGraphicsGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>

#include "plotkit/ColorButton.h"
#include "plotkit/GraphicsLayout.h"
#include "plotkit/GraphicsLayoutWidget.h"
#include "plotkit/GraphicsScene.h"
#include "plotkit/TreeWidget.h"

// Both signals are counted by spies from before the first change, so each count below is a running
// total. A direct setColor to a new colour emits each signal once.
TEST(ColorButton, SignalsFollowTheUsersChoice) {
  plotkit::ColorButton b(nullptr, QColor(1, 2, 3, 4));
  EXPECT_EQ(b.color(), QColor(1, 2, 3, 4));
  QSignalSpy changing(&b, &plotkit::ColorButton::sigColorChanging);
  QSignalSpy changed(&b, &plotkit::ColorButton::sigColorChanged);
  b.setColor(QColor(10, 20, 30, 40));
  EXPECT_EQ(changing.count(), 1);
  EXPECT_EQ(changed.count(), 1);
  b.setColor(QColor(10, 20, 30, 40));  // the same colour again: nothing to report
  EXPECT_EQ(changing.count(), 1);
  EXPECT_EQ(changed.count(), 1);

  // Browsing in the dialog reports "changing"; cancelling restores the colour without "changed".
  b.click();
  // The second click further down goes on using this pointer, so the button has to keep the same
  // dialog alive after it is rejected.
  QColorDialog* dlg = b.colorDialog();
  ASSERT_TRUE(dlg);
  EXPECT_TRUE(dlg->testOption(QColorDialog::ShowAlphaChannel));
  dlg->setCurrentColor(QColor(200, 0, 0, 128));
  EXPECT_EQ(b.color(), QColor(200, 0, 0, 128));
  EXPECT_EQ(changed.count(), 1);
  dlg->reject();
  EXPECT_EQ(b.color(), QColor(10, 20, 30, 40));
  EXPECT_EQ(changed.count(), 1);

  // Accepting reports "changed" once, with the chosen colour.
  b.click();
  dlg->setCurrentColor(QColor(0, 200, 0, 255));
  dlg->accept();
  EXPECT_EQ(b.color(), QColor(0, 200, 0, 255));
  // One from the first setColor plus one from this accept; the browsing and the cancelled round
  // add nothing.
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(changed.last().at(0).value<plotkit::ColorButton*>(), &b);
}

// A QTreeWidget ties cell widgets to the view's row rather than to the item, so taking an item out
// and reinserting it would normally lose them.
TEST(TreeWidget, MovingAnItemKeepsItsColumnWidgets) {
  plotkit::TreeWidget t;
  t.setColumnCount(2);
  for (int i = 0; i < 3; ++i) {
    auto* it = new QTreeWidgetItem(QStringList{QString::number(i)});
    t.addTopLevelItem(it);
    t.setItemWidget(it, 1, new QLabel(QStringLiteral("w%1").arg(i)));
  }
  // The target is the row's final index: rows 0, 1, 2 end up as 1, 2, 0.
  QTreeWidgetItem* moved = t.moveTopLevelItem(0, 2);
  ASSERT_TRUE(moved);
  EXPECT_EQ(t.topLevelItem(2), moved);
  EXPECT_EQ(moved->text(0), "0");
  auto* w = qobject_cast<QLabel*>(t.itemWidget(moved, 1));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->text(), "w0");
  // The view lets go of a removed row's widgets with a deferred delete: the moved widget must
  // survive it and stay in the tree.
  const QPointer<QLabel> kept(w);
  // Plain event processing can leave deferred deletes pending, so they are forced here. The
  // QPointer turns null if the label was deleted, where the raw pointer would dangle.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(kept);
  EXPECT_EQ(t.itemWidget(moved, 1), kept.data());
  // With three rows the valid indexes are 0 to 2, so 3 is one past the end.
  EXPECT_EQ(t.moveTopLevelItem(0, 3), nullptr);
  EXPECT_EQ(t.moveTopLevelItem(-1, 0), nullptr);
}

TEST(GraphicsLayoutWidget, SceneMenuEntriesCanBeHiddenAndMarginsSet) {
  plotkit::GraphicsLayoutWidget w;
  const QList<QAction*>& entries = w.graphicsScene()->contextMenu();
  ASSERT_FALSE(entries.isEmpty());
  EXPECT_EQ(entries.first()->text(), "Export...");
  QMenu* menu = w.graphicsScene()->buildContextMenu(&w);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->actions().size(), entries.size());
  // The caller owns the built menu. The entries are used again right after, so they must not be
  // deleted with it.
  delete menu;
  entries.first()->setVisible(false);
  EXPECT_EQ(w.graphicsScene()->buildContextMenu(&w), nullptr);  // nothing left to offer

  w.ci()->setContentsMargins(0, 0, 0, 0);
  qreal l, t, r, b;
  w.ci()->gridLayout()->getContentsMargins(&l, &t, &r, &b);
  // QRectF only serves to compare the four margins in one go.
  EXPECT_EQ(QRectF(l, t, r, b), QRectF(0, 0, 0, 0));
  // The central item fills the viewport.
  w.resize(320, 40);
  w.show();
  // Lets the pending resize and layout events run before the geometry is read.
  QCoreApplication::processEvents();
  EXPECT_EQ(w.ci()->geometry(), QRectF(0, 0, 320, 40));
}

TEST(GraphicsLayoutWidget, RightClickOnEmptySceneShowsOnlyVisibleEntries) {
  plotkit::GraphicsLayoutWidget w;
  w.resize(200, 100);
  w.show();
  QCoreApplication::processEvents();
  // Returns the texts of the popup opened by a right click, or an empty list if none opened. The
  // popup is looked up after sendEvent returns, so the menu must open without blocking.
  auto rightClick = [&] {
    QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(50, 50), w.viewport()->mapToGlobal(QPoint(50, 50)));
    QCoreApplication::sendEvent(w.viewport(), &ev);
    QCoreApplication::processEvents();
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    QStringList texts;
    if (menu) {
      for (QAction* a : menu->actions()) texts << a->text();
      // Closed before returning, or the next call could pick up this popup instead of its own.
      menu->close();
      QCoreApplication::processEvents();
    }
    return texts;
  };
  EXPECT_EQ(rightClick(), QStringList{"Export..."});
  w.graphicsScene()->contextMenu().first()->setVisible(false);
  EXPECT_EQ(rightClick(), QStringList{});
}
