// TableModel: rows of lists or single values, headers, and what lies outside them.
#include <gtest/gtest.h>

#include "qt_printers.h"
#include "zolvix_ext_voxmark/offered/table_model.h"

using voxmark::TableModel;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_table_model {

namespace {

QString cell(const QAbstractItemModel& m, int r, int c, int role = Qt::DisplayRole) {
  return m.data(m.index(r, c), role).toString();
}

}  // namespace

TEST(TableModel, RowsHeadersAndOutOfRange) {
  TableModel empty({}, {QStringLiteral("A")});
  EXPECT_EQ(empty.rowCount(), 0);
  EXPECT_EQ(empty.columnCount(), 0);

  TableModel single({QVariant(5), QVariant(QStringLiteral("x"))}, {QStringLiteral("Value")});
  EXPECT_EQ(single.rowCount(), 2);
  EXPECT_EQ(single.columnCount(), 1);
  EXPECT_EQ(cell(single, 0, 0), "5");
  EXPECT_EQ(cell(single, 1, 0), "x");
  EXPECT_EQ(single.headerData(0, Qt::Horizontal).toString(), "Value");
  EXPECT_EQ(single.headerData(1, Qt::Vertical).toString(), "2");

  TableModel rows({QVariantList{1, 2, 3}, QVariantList{4, 5}},
                  {QStringLiteral("a"), QStringLiteral("b")});
  EXPECT_EQ(rows.columnCount(), 3);
  EXPECT_EQ(cell(rows, 1, 1), "5");
  EXPECT_FALSE(rows.data(rows.index(1, 2)).isValid());  // a short row
  EXPECT_FALSE(rows.data(rows.index(0, 0), Qt::EditRole).isValid());
  EXPECT_EQ(rows.headerData(0, Qt::Vertical).toString(), "1");
  EXPECT_FALSE(rows.headerData(2, Qt::Vertical).isValid());
  EXPECT_FALSE(rows.headerData(2, Qt::Horizontal).isValid());  // fewer headers than columns
  EXPECT_FALSE(rows.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
  EXPECT_EQ(rows.QObject::parent(), nullptr);
}

}  // namespace test_table_model
