/*
 * Answers a view's size, cell and header queries from two lists that stay fixed after
 * construction. The column count comes from the first row alone, while data() checks each row's
 * own length, so rows may differ in length.
 */
#include "zolvix_ext_voxmark/offered/table_model.h"

#include <utility>

namespace voxmark {

TableModel::TableModel(QVariantList data, QStringList headers)
    : QAbstractTableModel(nullptr), _data(std::move(data)), _headers(std::move(headers)) {}

int TableModel::rowCount(const QModelIndex&) const { return static_cast<int>(_data.size()); }

int TableModel::columnCount(const QModelIndex&) const {
  if (_data.isEmpty()) return 0;
  const QVariant& first = _data.front();
  if (first.typeId() == QMetaType::QVariantList) return static_cast<int>(first.toList().size());
  return 1;
}

QVariant TableModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid()) return {};
  const int r = index.row(), c = index.column();
  if (r < 0 || r >= _data.size()) return {};
  const QVariant& row = _data[r];
  if (row.typeId() == QMetaType::QVariantList) {
    const QVariantList cells = row.toList();
    // With a first row of three cells, a two-cell row leaves its third column blank, and the
    // fourth cell of a longer row gets no column.
    if (c < 0 || c >= cells.size()) return {};
    return cells[c];
  }
  // The column is not checked here, so the value repeats in each column asked for.
  return row;  // a single-value row shows its value
}

QVariant TableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) {
    if (section < 0 || section >= _headers.size()) return {};
    return _headers[section];
  }
  if (section < 0 || section >= _data.size()) return {};
  return QString::number(section + 1);
}

}  // namespace voxmark
