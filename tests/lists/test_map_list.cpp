// The label-map list: selection reports by name, deletion with its confirmation, the order of
// the signals on deletion, and a selection that user input cannot take away.
#include <gtest/gtest.h>

#include <functional>

#include "qt_printers.h"

#include <QApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "zolvix_ext_voxmark/MapListTree.h"

using voxmark::MapListTree;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_map_list {

namespace {

const QStringList kMaps{"Default", "Vessels", "Fluid"};

// Records every signal of one list, in order, as text: "sel:Name" and "del:A,B|Deleted".
struct Recorder {
  QStringList events;
  explicit Recorder(MapListTree& tree) {
    QObject::connect(&tree, &MapListTree::SigSelectionChanged,
                     [this](const QString& name) { events.append("sel:" + name); });
    QObject::connect(&tree, &MapListTree::SigItemDeleted,
                     [this, &tree](const QList<MapListTree::RowRecord>& rest, const QString& name) {
                       QStringList names;
                       for (const auto& r : rest) names.append(r.data);
                       events.append("del:" + names.join(',') + "|" + name);
                       // At the moment of the report the next row is already selected.
                       selectedAtDeletion = tree.selectedMapName().value_or("<none>");
                       remaining = rest;
                     });
  }
  QString selectedAtDeletion;
  QList<MapListTree::RowRecord> remaining;
};

// Answers the list's message boxes with `answer` and remembers what they showed.
struct Boxes {
  struct Shown {
    QString title, text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    QWidget* parent;
  };
  QList<Shown> shown;
  int answer = QMessageBox::Yes;
  void install(MapListTree& tree) {
    tree.runMessageBox = [this](QMessageBox& box) {
      shown.append({box.windowTitle(), box.text(), box.icon(), box.standardButtons(),
                    box.parentWidget()});
      return answer;
    };
  }
};

// A point on the name of `row`, away from its delete button.
QPoint onName(MapListTree& tree, int row) {
  const QRect rect = tree.visualItemRect(tree.topLevelItem(row));
  return QPoint(rect.left() + 5, rect.center().y());
}

// Consecutive repeats of one report collapsed: Qt may report a shifted but unchanged
// selection while a row before it is taken out.
QStringList collapsed(const QStringList& events) {
  QStringList out;
  for (const QString& e : events)
    if (out.isEmpty() || out.last() != e) out.append(e);
  return out;
}

QPushButton* deleteButtonOf(MapListTree& tree, int row) {
  return qobject_cast<QPushButton*>(tree.itemWidget(tree.topLevelItem(row), 1));
}

QStringList shownNames(MapListTree& tree) {
  QStringList out;
  for (int i = 0; i < tree.topLevelItemCount(); ++i) out.append(tree.topLevelItem(i)->text(0));
  return out;
}

// data_map keys are the rows' positions and each record's item is the item shown there.
void expectRecordsMatchRows(MapListTree& tree) {
  ASSERT_EQ(static_cast<int>(tree.data_map.size()), tree.topLevelItemCount());
  int i = 0;
  for (const auto& [position, record] : tree.data_map) {
    EXPECT_EQ(position, i);
    EXPECT_EQ(record.item, tree.topLevelItem(i));
    EXPECT_EQ(record.data, tree.topLevelItem(i)->text(0));
    ++i;
  }
}

}  // namespace

TEST(MapListTree, BuildsColumnsAndRows) {
  QWidget parent;
  MapListTree empty(&parent);
  EXPECT_EQ(empty.topLevelItemCount(), 0);
  ASSERT_EQ(empty.columnCount(), 2);
  EXPECT_EQ(empty.headerItem()->text(0), "Name");
  EXPECT_EQ(empty.headerItem()->text(1), "Delete");
  EXPECT_EQ(empty.header()->sectionResizeMode(0), QHeaderView::Stretch);
  EXPECT_EQ(empty.header()->sectionResizeMode(1), QHeaderView::ResizeToContents);
  EXPECT_FALSE(empty.rootIsDecorated());
  EXPECT_FALSE(empty.alternatingRowColors());
  EXPECT_EQ(empty.iconSize(), QSize(12, 24));
  EXPECT_EQ(empty.default_icon.availableSizes().value(0), QSize(19, 32));
  EXPECT_EQ(empty.selected_icon.availableSizes().value(0), QSize(30, 48));
  QSignalSpy spy(&empty, &MapListTree::SigSelectionChanged);
  empty.onSelectionChanged();  // no record at row 0: nothing is reported
  EXPECT_EQ(spy.count(), 0);

  MapListTree tree(nullptr, kMaps);
  EXPECT_EQ(shownNames(tree), kMaps);
  expectRecordsMatchRows(tree);
  QPushButton* del = deleteButtonOf(tree, 0);
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->text(), "");
  EXPECT_EQ(del->iconSize(), QSize(20, 20));
  EXPECT_EQ(del->maximumWidth(), 30);
  EXPECT_EQ(del->styleSheet(), "border: none;");
  EXPECT_EQ(del->icon().availableSizes().value(0), QSize(36, 36));
  EXPECT_EQ(tree.selectedMapName(), std::nullopt);
}

TEST(MapListTree, SetSelectedItemReportsNamesInRowOrder) {
  struct Case {
    int start;
    int idx;
    QStringList events;
  };
  const Case cases[] = {
      {2, 0, {"sel:Fluid", "sel:Default"}},
      {0, 2, {"sel:Default", "sel:Fluid"}},  // no row selected in between: row 0's name
      {1, 1, {}},
      {1, 7, {"sel:Default"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " idx " << c.idx);
    MapListTree tree(nullptr, kMaps);
    tree.setSelectedItem(c.start);
    Recorder rec(tree);
    tree.setSelectedItem(c.idx);
    EXPECT_EQ(rec.events, c.events);
  }
  MapListTree tree(nullptr, kMaps);
  tree.setSelectedItem(1);
  EXPECT_EQ(tree.selectedMapName(), "Vessels");
  ASSERT_FALSE(tree.selectedIndexes().isEmpty());  // public for the window
  EXPECT_EQ(tree.selectedIndexes().first().data().toString(), "Vessels");
  EXPECT_TRUE(tree.topLevelItem(1)->icon(0).cacheKey() == tree.selected_icon.cacheKey());
}

TEST(MapListTree, RefillWhileSelectedReportsTheOldFirstRow) {
  MapListTree tree(nullptr, kMaps);
  tree.setSelectedItem(2);
  Recorder rec(tree);
  tree.setListData({"A", "B"});
  EXPECT_EQ(rec.events, QStringList{"sel:Default"});
  EXPECT_EQ(shownNames(tree), (QStringList{"A", "B"}));
  expectRecordsMatchRows(tree);
  tree.setListData({});
  EXPECT_TRUE(tree.data_map.empty());
  EXPECT_EQ(tree.headerItem()->text(1), "Delete");
}

TEST(MapListTree, DeletionSelectsTheNextRowBeforeReporting) {
  struct Case {
    const char* name;
    int selected;
    int deleted;
    QStringList events;
    QStringList rowsAfter;
    QString selectedAfter;
  };
  const Case cases[] = {
      {"last of three", 2, 2, {"sel:Default", "sel:Vessels", "del:Default,Vessels|Fluid"},
       {"Default", "Vessels"}, "Vessels"},
      {"middle of three", 1, 1, {"sel:Default", "sel:Fluid", "del:Default,Fluid|Vessels"},
       {"Default", "Fluid"}, "Fluid"},
      // Row 0 selected and deleted: the transient report finds no record at row 0.
      {"first of three", 0, 0, {"sel:Vessels", "del:Vessels,Fluid|Default"},
       {"Vessels", "Fluid"}, "Vessels"},
      // Deleting an unselected row moves the selection to the row at the deleted position.
      {"unselected first", 2, 0, {"sel:Fluid", "sel:Vessels", "del:Vessels,Fluid|Default"},
       {"Vessels", "Fluid"}, "Vessels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapListTree tree(nullptr, kMaps);
    tree.setSelectedItem(c.selected);
    Boxes boxes;
    boxes.install(tree);
    Recorder rec(tree);
    QTest::mouseClick(deleteButtonOf(tree, c.deleted), Qt::LeftButton);
    ASSERT_EQ(boxes.shown.size(), 1);
    EXPECT_EQ(boxes.shown[0].title, "Delete Label");
    EXPECT_EQ(boxes.shown[0].text, "Are you sure you want to delete this label?");
    EXPECT_EQ(boxes.shown[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.shown[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(boxes.shown[0].parent, &tree);
    EXPECT_EQ(collapsed(rec.events), c.events);
    EXPECT_EQ(shownNames(tree), c.rowsAfter);
    EXPECT_EQ(rec.selectedAtDeletion, c.selectedAfter);
    expectRecordsMatchRows(tree);
    ASSERT_EQ(rec.remaining.size(), tree.topLevelItemCount());
    for (int i = 0; i < rec.remaining.size(); ++i)
      EXPECT_EQ(rec.remaining[i].item, tree.topLevelItem(i));
  }
}

TEST(MapListTree, ButtonsFollowTheirRowsAfterADeletion) {
  MapListTree tree(nullptr, {"A", "B", "C", "D"});
  tree.setSelectedItem(0);
  Boxes boxes;
  boxes.install(tree);
  QTest::mouseClick(deleteButtonOf(tree, 1), Qt::LeftButton);  // B goes, C moves to row 1
  ASSERT_EQ(shownNames(tree), (QStringList{"A", "C", "D"}));
  Recorder rec(tree);
  tree.resize(300, 200);
  tree.show();
  QTest::mouseClick(tree.viewport(), Qt::LeftButton, {},
                    onName(tree, 2));
  EXPECT_EQ(rec.events, QStringList{"sel:D"});
  QTest::mouseClick(deleteButtonOf(tree, 1), Qt::LeftButton);  // exactly C goes
  EXPECT_EQ(shownNames(tree), (QStringList{"A", "D"}));
  EXPECT_EQ(rec.events.last(), "del:A,D|C");
  expectRecordsMatchRows(tree);
}

TEST(MapListTree, RefusalsChangeNothing) {
  {  // the last remaining map cannot be deleted
    MapListTree tree(nullptr, {"Default"});
    tree.setSelectedItem(0);
    Boxes boxes;
    boxes.install(tree);
    Recorder rec(tree);
    QTest::mouseClick(deleteButtonOf(tree, 0), Qt::LeftButton);
    ASSERT_EQ(boxes.shown.size(), 1);
    EXPECT_EQ(boxes.shown[0].title, "Delete Label");
    EXPECT_EQ(boxes.shown[0].text, "At least one label is required.");
    EXPECT_EQ(boxes.shown[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.shown[0].buttons, QMessageBox::Ok);
    EXPECT_TRUE(rec.events.isEmpty());
    EXPECT_EQ(shownNames(tree), QStringList{"Default"});
  }
  // "No", or a box closed without an answer.
  for (int answer : {int(QMessageBox::No), int(QMessageBox::Escape), 0}) {
    SCOPED_TRACE(answer);
    MapListTree tree(nullptr, kMaps);
    tree.setSelectedItem(1);
    Boxes boxes;
    boxes.answer = answer;
    boxes.install(tree);
    Recorder rec(tree);
    QTest::mouseClick(deleteButtonOf(tree, 1), Qt::LeftButton);
    EXPECT_TRUE(rec.events.isEmpty());
    EXPECT_EQ(shownNames(tree), kMaps);
    EXPECT_EQ(tree.selectedMapName(), "Vessels");
    expectRecordsMatchRows(tree);
  }
}

TEST(MapListTree, RealMessageBoxIsAnsweredAndClosed) {
  // The default runner shows a modal box; answer it from a timer as a user would.
  MapListTree tree(nullptr, kMaps);
  tree.setSelectedItem(0);
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
        box->button(QMessageBox::Yes)->click();
  });
  tree.onLabelRemove(2);
  EXPECT_EQ(shownNames(tree), (QStringList{"Default", "Vessels"}));
}

TEST(MapListTree, UserInputNeverLeavesTheListWithoutASelection) {
  MapListTree tree(nullptr, kMaps);
  tree.resize(300, 300);
  tree.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
  tree.setSelectedItem(1);
  Recorder rec(tree);
  const QPoint row1 = onName(tree, 1);
  QTest::mouseClick(tree.viewport(), Qt::LeftButton, Qt::ControlModifier, row1);
  EXPECT_TRUE(tree.topLevelItem(1)->isSelected());
  // Below the last row.
  QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, QPoint(20, tree.viewport()->height() - 5));
  EXPECT_TRUE(tree.topLevelItem(1)->isSelected());
  tree.setFocus();
  QTest::keyClick(tree.viewport(), Qt::Key_Space, Qt::ControlModifier);
  EXPECT_EQ(tree.selectedMapName(), "Vessels");
  EXPECT_TRUE(rec.events.isEmpty());
  // An ordinary click still moves the selection.
  QTest::mouseClick(tree.viewport(), Qt::LeftButton, Qt::ControlModifier,
                    onName(tree, 2));
  EXPECT_EQ(tree.selectedMapName(), "Fluid");
  EXPECT_EQ(rec.events, QStringList{"sel:Fluid"});
}

// A deletion acts on the map whose delete button was clicked, also when the rows change between
// the click and the confirmation or were moved before it.
TEST(MapListTree, DeletionRemovesTheClickedMapWhereverItsRowIsNow) {
  struct Case {
    const char* name;
    QStringList rowsBefore;  // the rows at the moment of the click (after `moveBefore`)
    std::function<void(MapListTree&)> moveBefore;
    int clicked;
    QStringList refillWhileAsking;  // empty: the rows stay as they are
    QStringList rowsAfter;
    QString deletedReport;  // "" when nothing may be reported
  };
  const Case cases[] = {
      {"refilled in another order", kMaps, {}, 1, {"Vessels", "Fluid", "Default"},
       {"Fluid", "Default"}, "del:Fluid,Default|Vessels"},
      {"refilled without the clicked map", kMaps, {}, 1, {"A", "B"}, {"A", "B"}, ""},
      // The clicked map is left as the only row: the list never deletes its last row.
      {"refilled to the clicked map alone", kMaps, {}, 0, {"Default"}, {"Default"}, ""},
      {"row moved before the click", {"Fluid", "Default", "Vessels"},
       [](MapListTree& t) { t.moveTopLevelItem(2, 0); }, 0, {}, {"Default", "Vessels"},
       "del:Default,Vessels|Fluid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapListTree tree(nullptr, kMaps);
    if (c.moveBefore) c.moveBefore(tree);
    ASSERT_EQ(shownNames(tree), c.rowsBefore);
    tree.setSelectedItem(0);
    Recorder rec(tree);
    tree.runMessageBox = [&](QMessageBox&) {
      if (!c.refillWhileAsking.isEmpty()) tree.setListData(c.refillWhileAsking);
      return int(QMessageBox::Yes);
    };
    QTest::mouseClick(deleteButtonOf(tree, c.clicked), Qt::LeftButton);
    EXPECT_EQ(shownNames(tree), c.rowsAfter);
    const QStringList deletions = rec.events.filter(QRegularExpression("^del:"));
    EXPECT_EQ(deletions, c.deletedReport.isEmpty() ? QStringList{} : QStringList{c.deletedReport});
    expectRecordsMatchRows(tree);
  }
}

TEST(MapListTree, RowsMovedByTheBaseKeepTheirNames) {
  MapListTree tree(nullptr, kMaps);
  tree.moveTopLevelItem(2, 0);  // Fluid, Default, Vessels
  expectRecordsMatchRows(tree);
  Recorder rec(tree);
  tree.setSelectedItem(0);
  EXPECT_EQ(rec.events, QStringList{"sel:Fluid"});
  EXPECT_EQ(tree.selectedMapName(), "Fluid");
  tree.resize(300, 200);
  tree.show();
  QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, onName(tree, 2));
  EXPECT_EQ(rec.events.last(), "sel:Vessels");
}

}  // namespace test_map_list
