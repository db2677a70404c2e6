// The label list: rows, selection reports, colour and edit buttons, and the modify-label dialog.
#include <gtest/gtest.h>

#include "qt_printers.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

#include "plotkit/ColorButton.h"
#include "zolvix_ext_voxmark/LabelEditDialog.h"
#include "zolvix_ext_voxmark/LabelEditPanel/LabelEditPanel.h"
#include "zolvix_ext_voxmark/LabelListTree.h"

using voxmark::LabelEditDialog;
using voxmark::LabelListTree;
using voxmark::core::LabelEntry;
using voxmark::core::LabelList;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_label_list {

namespace {

LabelList threeLabels() {
  return {{"Vessel", {255, 0, 0}, "blood vessel"},
          {"Fluid", {0, 0, 255, 128}, "fluid pocket"},
          {"Layer", {0, 255, 0}, "retinal layer"}};
}

QList<int> selectionsOf(const QSignalSpy& spy) {
  QList<int> out;
  for (const auto& args : spy) out.append(args.at(0).toInt());
  return out;
}

plotkit::ColorButton* colorButtonOf(LabelListTree& tree, int row) {
  return qobject_cast<plotkit::ColorButton*>(tree.itemWidget(tree.topLevelItem(row), 1));
}

QPushButton* editButtonOf(LabelListTree& tree, int row) {
  return qobject_cast<QPushButton*>(tree.itemWidget(tree.topLevelItem(row), 2));
}

bool sameIcon(const QIcon& a, const QIcon& b) { return a.cacheKey() == b.cacheKey(); }

}  // namespace

TEST(LabelListTree, BuildsColumnsAndOneRowPerEntry) {
  QWidget parent;
  LabelListTree empty(&parent);
  EXPECT_EQ(empty.parentWidget(), &parent);
  EXPECT_EQ(empty.topLevelItemCount(), 0);
  ASSERT_EQ(empty.columnCount(), 3);
  EXPECT_EQ(empty.headerItem()->text(0), "Label");
  EXPECT_EQ(empty.headerItem()->text(1), "Color");
  EXPECT_EQ(empty.headerItem()->text(2), "Edit");
  EXPECT_FALSE(empty.rootIsDecorated());
  EXPECT_FALSE(empty.alternatingRowColors());
  EXPECT_EQ(empty.iconSize(), QSize(12, 24));
  EXPECT_EQ(empty.header()->sectionResizeMode(0), QHeaderView::Stretch);
  EXPECT_EQ(empty.header()->sectionResizeMode(1), QHeaderView::Stretch);
  EXPECT_EQ(empty.header()->sectionResizeMode(2), QHeaderView::Fixed);
  EXPECT_EQ(empty.default_icon.availableSizes().value(0), QSize(19, 32));
  EXPECT_EQ(empty.selected_icon.availableSizes().value(0), QSize(30, 48));
  EXPECT_EQ(empty._edit_icon.availableSizes().value(0), QSize(36, 36));

  LabelListTree tree(nullptr, threeLabels());
  ASSERT_EQ(tree.topLevelItemCount(), 3);
  ASSERT_EQ(tree.data_map.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    QTreeWidgetItem* item = tree.topLevelItem(i);
    const LabelEntry e = threeLabels()[i];
    EXPECT_EQ(tree.data_map.at(i).item, item);
    EXPECT_EQ(tree.data_map.at(i).data, e);
    EXPECT_EQ(item->text(0).toStdString(), e.label);
    EXPECT_EQ(item->text(1), "");
    EXPECT_EQ(item->text(2), "");
    EXPECT_EQ(item->toolTip(0).toStdString(), e.description);
    EXPECT_TRUE(sameIcon(item->icon(0), tree.default_icon));
    ASSERT_NE(colorButtonOf(tree, i), nullptr);
    EXPECT_EQ(colorButtonOf(tree, i)->color(), voxmark::labelColorToQColor(e.colorbutton));
    QPushButton* edit = editButtonOf(tree, i);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), "");
    EXPECT_EQ(edit->iconSize(), QSize(20, 20));
    EXPECT_EQ(edit->maximumWidth(), 30);
    EXPECT_EQ(edit->styleSheet(), "border: none;");
  }
  EXPECT_TRUE(tree.selectedItems().isEmpty());
}

TEST(LabelListTree, SetSelectedItemReportsEachChangeInRowOrder) {
  struct Case {
    int start;  // -1: nothing selected
    int idx;
    QList<int> emitted;
    int selectedAfter;  // -1: nothing selected
  };
  const Case cases[] = {
      {2, 0, {2, 0}, 0},  // selecting row 0 while row 2 is still selected reports 2 first
      {0, 2, {0, 2}, 2},  // deselecting row 0 reports "none" (0) first
      {1, 1, {}, 1},      // already the only selected row: nothing changes
      {1, 7, {0}, -1},    // outside the rows: every row deselected
      {-1, 7, {}, -1},
      {-1, 1, {1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " idx " << c.idx);
    LabelListTree tree(nullptr, threeLabels());
    if (c.start >= 0) tree.setSelectedItem(c.start);
    QSignalSpy spy(&tree, &LabelListTree::SigSelectionChanged);
    tree.setSelectedItem(c.idx);
    EXPECT_EQ(selectionsOf(spy), c.emitted);
    for (int i = 0; i < 3; ++i) {
      const bool selected = i == c.selectedAfter;
      EXPECT_EQ(tree.topLevelItem(i)->isSelected(), selected) << i;
      EXPECT_TRUE(sameIcon(tree.topLevelItem(i)->icon(0),
                           selected ? tree.selected_icon : tree.default_icon))
          << i;
    }
  }
}

TEST(LabelListTree, ClickingARowReportsIt) {
  LabelListTree tree(nullptr, threeLabels());
  tree.resize(300, 200);
  tree.show();
  QSignalSpy spy(&tree, &LabelListTree::SigSelectionChanged);
  const QRect rect = tree.visualItemRect(tree.topLevelItem(2));
  // On the name, not on the row's buttons.
  QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, QPoint(rect.left() + 5, rect.center().y()));
  EXPECT_EQ(selectionsOf(spy), QList<int>{2});
}

TEST(LabelListTree, RefillingReportsTheLostSelectionOnce) {
  LabelListTree tree(nullptr, threeLabels());
  tree.setSelectedItem(2);
  QSignalSpy spy(&tree, &LabelListTree::SigSelectionChanged);
  LabelList two = threeLabels();
  two.pop_back();
  tree.setListData(two);
  EXPECT_EQ(selectionsOf(spy), QList<int>{0});
  EXPECT_EQ(tree.topLevelItemCount(), 2);
  EXPECT_TRUE(tree.selectedItems().isEmpty());
  EXPECT_EQ(tree.listData(), two);

  tree.setListData({});  // nothing selected: nothing reported
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(tree.topLevelItemCount(), 0);
  EXPECT_TRUE(tree.data_map.empty());
  EXPECT_EQ(tree.headerItem()->text(2), "Edit");
}

TEST(LabelListTree, PickedColourIsWrittenAsRgbAndReportedWithTheWholeList) {
  LabelListTree tree(nullptr, threeLabels());
  tree.setSelectedItem(0);
  QSignalSpy data(&tree, &LabelListTree::SigDataChanged);
  QSignalSpy selection(&tree, &LabelListTree::SigSelectionChanged);

  // Row 1 holds a four-component colour; a pick (with alpha) leaves three components.
  colorButtonOf(tree, 1)->setColor(QColor(10, 20, 30, 40), true);
  ASSERT_EQ(data.count(), 1);
  EXPECT_EQ(data.at(0).at(0).toInt(), 1);
  const auto list = data.at(0).at(1).value<LabelList>();
  LabelList expected = threeLabels();
  expected[1].colorbutton = {10, 20, 30};
  EXPECT_EQ(list, expected);
  EXPECT_EQ(tree.data_map.at(1).data.colorbutton, (std::vector<int>{10, 20, 30}));
  // The colour button does not select its row.
  EXPECT_EQ(selection.count(), 0);
  EXPECT_TRUE(tree.topLevelItem(0)->isSelected());
}

TEST(LabelListTree, AcceptedEditUpdatesRowAndEntryAndReportsOnce) {
  LabelListTree tree(nullptr, threeLabels());
  QSignalSpy data(&tree, &LabelListTree::SigDataChanged);
  QSignalSpy selection(&tree, &LabelListTree::SigSelectionChanged);
  int runs = 0;
  tree.runDialog = [&](QDialog& d) {
    ++runs;
    auto& dialog = dynamic_cast<LabelEditDialog&>(d);
    EXPECT_EQ(dialog.parent(), &tree);
    EXPECT_EQ(dialog.windowTitle(), "Modify Label");
    // The dialog shows the row's entry, its four-component colour included.
    EXPECT_EQ(dialog.ui->lineEdit_name->text(), "Fluid");
    EXPECT_EQ(dialog.ui->pushButton_color->color(), QColor(0, 0, 255, 128));
    EXPECT_EQ(dialog.ui->textEdit_discrip->toPlainText(), "fluid pocket");
    dialog.ui->lineEdit_name->setText("Vessel");  // a name another row has: accepted
    dialog.ui->pushButton_color->setColor(QColor(1, 2, 3, 4), true);
    dialog.ui->textEdit_discrip->setPlainText("renamed");
    dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    return dialog.result();
  };
  QTest::mouseClick(editButtonOf(tree, 1), Qt::LeftButton);
  ASSERT_EQ(runs, 1);
  ASSERT_EQ(data.count(), 1);  // the colour set on the row's button is not a second report
  EXPECT_EQ(data.at(0).at(0).toInt(), 1);
  const LabelEntry edited{"Vessel", {1, 2, 3}, "renamed"};
  EXPECT_EQ(data.at(0).at(1).value<LabelList>()[1], edited);
  EXPECT_EQ(tree.data_map.at(1).data, edited);
  EXPECT_EQ(tree.topLevelItem(1)->text(0), "Vessel");
  EXPECT_EQ(tree.topLevelItem(1)->toolTip(0), "renamed");
  EXPECT_EQ(colorButtonOf(tree, 1)->color(), QColor(1, 2, 3));
  EXPECT_EQ(selection.count(), 0);  // the edit button does not select its row
}

TEST(LabelListTree, UnchangedEditStillReportsAndCancelReportsNothing) {
  LabelListTree tree(nullptr, threeLabels());
  QSignalSpy data(&tree, &LabelListTree::SigDataChanged);
  tree.runDialog = [](QDialog& d) {
    d.accept();
    return d.result();
  };
  tree.onLabelEdit(1, tree.data_map.at(1).data);
  ASSERT_EQ(data.count(), 1);
  LabelList expected = threeLabels();
  expected[1].colorbutton = {0, 0, 255};  // three components after any edit
  EXPECT_EQ(data.at(0).at(1).value<LabelList>(), expected);

  tree.runDialog = [](QDialog& d) {
    d.reject();
    return d.result();
  };
  tree.onLabelEdit(0, tree.data_map.at(0).data);
  EXPECT_EQ(data.count(), 1);
  EXPECT_EQ(tree.listData(), expected);
}

TEST(LabelListTree, EditDialogShowsAColourPickedSinceTheRowWasBuilt) {
  LabelListTree tree(nullptr, threeLabels());
  colorButtonOf(tree, 0)->setColor(QColor(9, 8, 7), true);
  QColor shown;
  tree.runDialog = [&](QDialog& d) {
    shown = dynamic_cast<LabelEditDialog&>(d).ui->pushButton_color->color();
    return int(QDialog::Rejected);
  };
  QTest::mouseClick(editButtonOf(tree, 0), Qt::LeftButton);
  EXPECT_EQ(shown, QColor(9, 8, 7));
}

// A row stands for its label value wherever it is shown: after a move through the base class
// the selection reports and selects by label, and a row's buttons still act on their label.
TEST(LabelListTree, RowsMovedByTheBaseKeepTheirLabels) {
  LabelListTree tree(nullptr, threeLabels());
  tree.moveTopLevelItem(2, 0);  // shown: Layer, Vessel, Fluid
  ASSERT_EQ(tree.topLevelItem(0)->text(0), "Layer");
  QSignalSpy spy(&tree, &LabelListTree::SigSelectionChanged);
  tree.setSelectedItem(2);  // label "Layer"
  EXPECT_TRUE(tree.topLevelItem(0)->isSelected());
  EXPECT_EQ(selectionsOf(spy), QList<int>{2});

  tree.resize(300, 200);
  tree.show();
  const QRect rect = tree.visualItemRect(tree.topLevelItem(1));  // "Vessel"
  QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, QPoint(rect.left() + 5, rect.center().y()));
  EXPECT_EQ(selectionsOf(spy), (QList<int>{2, 0}));

  QSignalSpy data(&tree, &LabelListTree::SigDataChanged);
  colorButtonOf(tree, 0)->setColor(QColor(7, 7, 7), true);
  ASSERT_EQ(data.count(), 1);
  EXPECT_EQ(data.at(0).at(0).toInt(), 2);
  EXPECT_EQ(tree.listData()[2].colorbutton, (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(tree.listData()[0], threeLabels()[0]);
}

TEST(LabelEditDialog, ReturnsTheFieldsOnAcceptAndNothingOnCancel) {
  const LabelEntry entry{"Fluid", {0, 0, 255, 128}, "fluid pocket"};
  {
    LabelEditDialog dialog(nullptr, &entry);
    EXPECT_EQ(dialog.theme, "dark");
    EXPECT_EQ(dialog.size(), QSize(262, 299));
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.label_name, "Fluid");
    EXPECT_EQ(dialog.label_color, (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(dialog.label_description, "fluid pocket");
  }
  {
    LabelEditDialog dialog(nullptr, &entry);
    dialog.ui->lineEdit_name->clear();
    dialog.ui->textEdit_discrip->setHtml("<b>bold</b> <i>text</i>");
    dialog.accept();
    EXPECT_EQ(dialog.label_name, "");
    EXPECT_EQ(dialog.label_description, "bold text");
  }
  {
    LabelEditDialog dialog(nullptr, &entry);
    dialog.ui->lineEdit_name->setText("changed");
    dialog.ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(dialog.label_name.isEmpty());
    EXPECT_TRUE(dialog.label_color.empty());
    EXPECT_TRUE(dialog.label_description.isEmpty());
  }
  {
    LabelEditDialog dialog(nullptr);  // without an entry the fields stay empty
    EXPECT_TRUE(dialog.ui->lineEdit_name->text().isEmpty());
  }
}

}  // namespace test_label_list
