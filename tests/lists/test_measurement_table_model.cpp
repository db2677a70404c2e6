// The measurement table model: headers, cell texts and formats, roles, resets.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <algorithm>
#include <random>
#include <vector>

#include "qt_printers.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/ui/panels/measurement_table_model.h"

using voxmark::LabelMeasurementTableModel;
using voxmark::core::MeasurementResult;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_measurement_table_model {

namespace {

/// Reaches cells outside the label columns with a valid index, as a view may hold one.
struct ProbeModel : LabelMeasurementTableModel {
  using LabelMeasurementTableModel::createIndex;
};

QString cell(const QAbstractItemModel& m, int r, int c, int role = Qt::DisplayRole) {
  return m.data(m.index(r, c), role).toString();
}

MeasurementResult one_label() {
  MeasurementResult r;
  r.volume_data = {{3, 1}};
  r.total_volume = 3;
  r.total_area = 0;
  r.label_indices = {3};
  return r;
}

}  // namespace

TEST(LabelMeasurementTableModel, EmptyModelHasTwoRowsAndTheRowHeaders) {
  LabelMeasurementTableModel m;
  int resets = 0;
  QObject::connect(&m, &QAbstractItemModel::modelReset, [&] { ++resets; });
  for (int pass = 0; pass < 2; ++pass) {  // fresh, then after a fill and clear()
    EXPECT_EQ(m.rowCount(), 2);
    EXPECT_EQ(m.rowCount(m.index(0, 0)), 2);
    EXPECT_EQ(m.columnCount(), 0);
    EXPECT_EQ(m.headerData(0, Qt::Vertical).toString(), "Volume (voxels)");
    EXPECT_EQ(m.headerData(1, Qt::Vertical).toString(), "Area (pixels)");
    EXPECT_FALSE(m.headerData(2, Qt::Vertical).isValid());
    EXPECT_FALSE(m.headerData(0, Qt::Horizontal).isValid());
    EXPECT_FALSE(m.headerData(0, Qt::Vertical, Qt::ToolTipRole).isValid());
    EXPECT_FALSE(m.data(m.index(0, 0)).isValid());
    m.applyPrecomputedMeasurements(one_label());
    EXPECT_EQ(m.columnCount(), 1);
    m.clear();
  }
  EXPECT_EQ(resets, 2);  // every clear is one reset; a fill inserts its columns
  EXPECT_EQ(m.measurements(), MeasurementResult{});
}

TEST(LabelMeasurementTableModel, OneLabelShowsCountsSharesAndZeroTotals) {
  LabelMeasurementTableModel m;
  m.applyPrecomputedMeasurements(one_label());
  EXPECT_EQ(m.headerData(0, Qt::Horizontal).toString(), "Label 3");
  EXPECT_FALSE(m.headerData(1, Qt::Horizontal).isValid());
  EXPECT_EQ(cell(m, 0, 0), "1 (33.33%)");
  EXPECT_EQ(cell(m, 1, 0), "0 (0.00%)");  // absent from the area counts, and a total of 0
  EXPECT_EQ(m.data(m.index(0, 0), Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
  EXPECT_FALSE(m.data(m.index(0, 0), Qt::ToolTipRole).isValid());
  EXPECT_FALSE(m.data(QModelIndex(), Qt::TextAlignmentRole).isValid());
  EXPECT_EQ(m.measurements(), one_label());

  // A valid index beyond the label columns or the two rows gives no text but is still centred.
  ProbeModel p;
  p.applyPrecomputedMeasurements(one_label());
  for (auto [r, c] : {std::pair{0, 1}, std::pair{2, 0}, std::pair{5, 7}}) {
    const QModelIndex idx = p.createIndex(r, c);
    EXPECT_FALSE(p.data(idx).isValid()) << r << "," << c;
    EXPECT_EQ(p.data(idx, Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
  }
}

TEST(LabelMeasurementTableModel, CellFormat) {
  struct Case {
    std::int64_t n, total;
    const char* text;
  } cases[] = {
      {1, 3, "1 (33.33%)"},      {2, 3, "2 (66.67%)"},     {1234, 10000, "1234 (12.34%)"},
      {5, 0, "5 (0.00%)"},       {0, 0, "0 (0.00%)"},      {7, -1, "7 (0.00%)"},
      {0, 10, "0 (0.00%)"},      {10, 10, "10 (100.00%)"}, {1, 1600, "1 (0.06%)"},  // 0.0625: tie to even
      {3, 8, "3 (37.50%)"},      {1, 7, "1 (14.29%)"},     {123456789012, 123456789012, "123456789012 (100.00%)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LabelMeasurementTableModel::formatCount(c.n, c.total), QString::fromUtf8(c.text))
        << c.n << "/" << c.total;
}

TEST(LabelMeasurementTableModel, UpdateMeasurementsCountsLikeTheCore) {
  // Values 7 and 3 in the map give two columns in ascending order; 9 only in the en-face.
  const auto map = nd::Array::from_vector<std::uint8_t>({1, 2, 3}, {7, 0, 3, 7, 7, 0});
  const auto face = nd::Array::from_vector<std::uint8_t>({1, 3}, {9, 7, 0});
  LabelMeasurementTableModel m;
  m.updateMeasurements(map, face);
  ASSERT_EQ(m.columnCount(), 3);
  EXPECT_EQ(m.headerData(0, Qt::Horizontal).toString(), "Label 3");
  EXPECT_EQ(m.headerData(1, Qt::Horizontal).toString(), "Label 7");
  EXPECT_EQ(m.headerData(2, Qt::Horizontal).toString(), "Label 9");
  EXPECT_EQ(cell(m, 0, 1), "3 (50.00%)");
  EXPECT_EQ(cell(m, 1, 1), "1 (33.33%)");
  EXPECT_EQ(cell(m, 0, 2), "0 (0.00%)");  // only in the en-face
  EXPECT_EQ(cell(m, 1, 0), "0 (0.00%)");  // only in the map
  EXPECT_EQ(m.measurements(), voxmark::core::_compute_label_measurements(map, face));

  // A count that fails leaves the table as it was, outside any model reset.
  int resets = 0;
  QObject::connect(&m, &QAbstractItemModel::modelAboutToBeReset, [&] { ++resets; });
  const MeasurementResult before = m.measurements();
  EXPECT_THROW(m.updateMeasurements(nd::Array(), face), nd::ArrayError);
  EXPECT_THROW(m.updateMeasurements(map, nd::Array()), nd::ArrayError);
  EXPECT_THROW(m.updateMeasurements(nd::Array::full<float>({2, 2}, 1.0f), face), std::exception);
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(m.measurements(), before);
}

TEST(LabelMeasurementTableModel, NewCountsOfTheSameLabelsChangeTheCellsWithoutAReset) {
  // A refresh after a stroke keeps the columns: the view repaints the cells and keeps its
  // layout. Another set of labels resets the table.
  LabelMeasurementTableModel m;
  m.applyPrecomputedMeasurements(one_label());
  int resets = 0;
  QObject::connect(&m, &QAbstractItemModel::modelAboutToBeReset, [&] { ++resets; });
  QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
  MeasurementResult more = one_label();
  more.volume_data = {{3, 2}};
  more.total_volume = 4;
  m.applyPrecomputedMeasurements(more);
  EXPECT_EQ(resets, 0);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>(), m.index(0, 0));
  EXPECT_EQ(changed.at(0).at(1).value<QModelIndex>(), m.index(1, 0));
  EXPECT_EQ(m.measurements(), more);
  EXPECT_EQ(m.data(m.index(0, 0)).toString(), "2 (50.00%)");
}

TEST(LabelMeasurementTableModel, LabelsThatComeAndGoInsertAndRemoveTheirColumnsOnly) {
  // A label that appears (the first stroke on an empty map) or goes inserts or removes its own
  // column: no reset, and a column that stays is still the same column to a view (its
  // persistent index follows it), so the view keeps its layout and widths.
  struct Case {
    std::vector<std::int64_t> before, after;
  };
  const Case cases[] = {
      {{}, {0}},                // the first refresh of an empty map
      {{0}, {0, 1}},            // the first stroke on it
      {{0, 1}, {0}},            // its last voxel erased again
      {{0, 1, 5}, {1, 2, 5, 7}},  // removed at the front, inserted between and after
      {{2, 3}, {0, 1, 4, 5}},   // nothing kept
      {{0, 4, 9}, {}},
      {{1, 2, 3}, {1, 2, 3}},
  };
  const auto record = [](const std::vector<std::int64_t>& labels) {
    MeasurementResult r;
    for (std::int64_t v : labels) r.volume_data.push_back({v, v + 1});
    r.area_data = {{labels.empty() ? 0 : labels.back(), 1}};
    r.total_volume = 100;
    r.total_area = 10;
    r.label_indices = labels;
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before.size() << " -> " << c.after.size() << " labels");
    LabelMeasurementTableModel m;
    m.applyPrecomputedMeasurements(record(c.before));
    std::vector<QPersistentModelIndex> held;
    for (int col = 0; col < m.columnCount(); ++col) held.emplace_back(m.index(0, col));
    QSignalSpy resets(&m, &QAbstractItemModel::modelAboutToBeReset);
    const MeasurementResult next = record(c.after);
    m.applyPrecomputedMeasurements(next);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(m.measurements(), next);
    ASSERT_EQ(m.columnCount(), int(c.after.size()));
    for (int col = 0; col < m.columnCount(); ++col) {
      EXPECT_EQ(m.headerData(col, Qt::Horizontal).toString(), QStringLiteral("Label %1").arg(c.after[std::size_t(col)]));
      EXPECT_EQ(cell(m, 0, col), LabelMeasurementTableModel::formatCount(c.after[std::size_t(col)] + 1, 100));
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      const auto at = std::find(c.after.begin(), c.after.end(), c.before[i]);
      if (at == c.after.end())
        EXPECT_FALSE(held[i].isValid()) << "label " << c.before[i];
      else
        EXPECT_EQ(held[i].column(), int(at - c.after.begin())) << "label " << c.before[i];
    }
  }
}

TEST(LabelMeasurementTableModel, RecordsOutOfOrderOrWithRepeatsResetToExactlyTheirColumns) {
  // A record whose labels are not ascending and unique, or a table that shows such a record,
  // cannot be reached column by column: the model resets, and then shows the new record's
  // columns exactly, one per entry, whatever the record before it held.
  struct Case {
    std::vector<std::int64_t> before, after;
    bool reset;
  };
  const Case cases[] = {
      {{1, 3}, {3, 1}, true},        // the new record out of order
      {{3, 1}, {1, 3}, true},        // the table showing a record out of order
      {{1, 1}, {1}, true},           // the table showing a repeated label
      {{1, 1, 4}, {1, 2, 4}, true},
      {{1}, {1, 1}, true},           // the new record repeating one
      {{1, 3}, {1, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before.size() << " -> " << c.after.size() << " labels");
    const auto record = [](const std::vector<std::int64_t>& labels) {
      MeasurementResult r;
      for (std::int64_t v : labels) r.volume_data.push_back({v, 2 * v});
      r.total_volume = 100;
      r.label_indices = labels;
      return r;
    };
    LabelMeasurementTableModel m;
    m.applyPrecomputedMeasurements(record(c.before));
    QSignalSpy resets(&m, &QAbstractItemModel::modelReset);
    const MeasurementResult next = record(c.after);
    m.applyPrecomputedMeasurements(next);
    EXPECT_EQ(resets.count(), c.reset ? 1 : 0);
    EXPECT_EQ(m.measurements(), next);
    ASSERT_EQ(m.columnCount(), int(c.after.size()));
    for (int col = 0; col < m.columnCount(); ++col)
      EXPECT_EQ(m.headerData(col, Qt::Horizontal).toString(), QStringLiteral("Label %1").arg(c.after[std::size_t(col)]));
  }
}

TEST(LabelMeasurementTableModel, ManyLabelsMatchTheRecordCellByCell) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> vol(4 * 9 * 11), face(4 * 11);
  for (auto& v : vol) v = static_cast<std::uint8_t>(rng() % 40 < 10 ? 0 : rng() % 256);
  for (auto& v : face) v = static_cast<std::uint8_t>(rng() % 256);
  const auto a = nd::Array::from_vector<std::uint8_t>({4, 9, 11}, vol);
  const auto b = nd::Array::from_vector<std::uint8_t>({4, 11}, face);
  const MeasurementResult r = voxmark::core::_compute_label_measurements(a, b);
  LabelMeasurementTableModel m;
  m.applyPrecomputedMeasurements(r);
  ASSERT_EQ(m.columnCount(), int(r.label_indices.size()));
  ASSERT_GT(m.columnCount(), 50);
  auto lookup = [](const voxmark::core::LabelCounts& c, std::int64_t v) -> std::int64_t {
    for (auto [k, n] : c)
      if (k == v) return n;
    return 0;
  };
  for (int c = 0; c < m.columnCount(); ++c) {
    const std::int64_t v = r.label_indices[std::size_t(c)];
    EXPECT_EQ(m.headerData(c, Qt::Horizontal).toString(), QStringLiteral("Label %1").arg(v));
    EXPECT_EQ(cell(m, 0, c), LabelMeasurementTableModel::formatCount(lookup(r.volume_data, v), 396));
    EXPECT_EQ(cell(m, 1, c), LabelMeasurementTableModel::formatCount(lookup(r.area_data, v), 44));
  }
}

}  // namespace test_measurement_table_model
