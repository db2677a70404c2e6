#pragma once
// TableModel: a plain read-only table model over a list of rows and a list of header texts.
// No table of the workbench shows data through it.

#include <QAbstractTableModel>
#include <QStringList>
#include <QVariant>

namespace voxmark {

/// A read-only table over `data` (each row a QVariantList of cells or a single value that
/// fills a one-column row) with horizontal header texts `headers`. The vertical header numbers
/// the rows from 1. A row, cell or header section outside the lists gives nothing.
class TableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  /// No Qt parent; both lists are kept unchanged.
  TableModel(QVariantList data, QStringList headers);

  int rowCount(const QModelIndex& index = {}) const override;
  /// 0 without rows; else the length of the first row when it is a list, 1 when it is a value.
  int columnCount(const QModelIndex& index = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 private:
  QVariantList _data;
  QStringList _headers;
};

}  // namespace voxmark
