#pragma once
// Base class of the workbench's tree lists.

#include <QTreeWidget>

namespace plotkit {

/// A QTreeWidget with a few conveniences: items may carry widgets in columns that survive
/// moves (`setItemWidget` re-applied by `moveTopLevelItem`), and `clear()` drops them as well.
class TreeWidget : public QTreeWidget {
  Q_OBJECT
 public:
  explicit TreeWidget(QWidget* parent = nullptr);
  ~TreeWidget() override;

  /// Moves the top-level item at `from` to index `to`, keeping the widgets placed in its
  /// columns; returns the moved item (nullptr when an index is out of range).
  QTreeWidgetItem* moveTopLevelItem(int from, int to);
};

}  // namespace plotkit
