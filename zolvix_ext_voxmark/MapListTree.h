#pragma once
// The side panel's label-map list: one row per label map with the map's name and a delete
// button. The selected row is the workbench's current map; the list reports every change of
// the selection with the selected map's name and carries out deletions (after a confirmation,
// never of the last row), reporting the remaining rows and the deleted name.
//
// Each row carries its map's name in its item (column 0, Qt::UserRole), and the list finds rows
// by that name, never by a position remembered from earlier: rows may move (a deletion above
// them, a refill while the confirmation is open, a move through the base class) between the
// moment a row is chosen and the moment it is acted on.

#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QModelIndexList>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>

#include "plotkit/TreeWidget.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"

class QMessageBox;
class QTreeWidgetItem;

namespace voxmark {

class MapListTree : public plotkit::TreeWidget {
  Q_OBJECT
 public:
  /// One row: its tree item (owned by the tree) and the map's name.
  struct RowRecord {
    QTreeWidgetItem* item = nullptr;
    QString data;
    bool operator==(const RowRecord&) const = default;
  };

  explicit MapListTree(QWidget* parent = nullptr, const QStringList& names = {});
  ~MapListTree() override;

  /// Replaces all rows by one row per name of `names`, in order.
  void setListData(const QStringList& names);
  /// Makes row `idx` the only selected row (an index outside the rows deselects every row);
  /// each single change of the selection is reported as it happens.
  void setSelectedItem(int idx);
  /// Appends the row of the map named `item_data`; `idx` is the position it lands at (callers
  /// pass the row count; rows are always appended).
  void addTopLevelItemWithButtons(int idx, const QString& item_data);

  /// The tree view's selected indexes, public for the window (the current map is the column-0
  /// text of the first one).
  using plotkit::TreeWidget::selectedIndexes;
  /// The current map's name: the name carried by the row of the first selected index (the
  /// row's column-0 text); nothing when no row is selected.
  std::optional<QString> selectedMapName() const;

  /// Row position -> row record, rebuilt whenever rows are added, removed or moved, so its keys
  /// always equal the rows' positions. A view for readers: the list itself finds rows through
  /// the names their items carry.
  std::map<int, RowRecord> data_map;
  QIcon default_icon;
  QIcon selected_icon;

  /// Runs a modal message box and returns the button pressed. Defaults to QMessageBox::exec();
  /// tests replace it to answer the box without an event loop of its own.
  std::function<int(QMessageBox&)> runMessageBox;

  /// Tells the user of a failed action of the list itself (a row clicked, a delete button): a
  /// critical box run through runMessageBox. Tests make one fail through its beforeAction.
  ActionReporter& actionReporter() { return _action_reporter; }

 Q_SIGNALS:
  /// The name of the selected map (of row 0 when no row is selected).
  void SigSelectionChanged(const QString& name);
  /// The records of the remaining rows in row order, and the deleted map's name.
  void SigItemDeleted(const QList<voxmark::MapListTree::RowRecord>& remaining, const QString& name);

 public Q_SLOTS:
  void onSelectionChanged();
  /// The delete button of the row at position `idx` was clicked: after the confirmation the
  /// row of that map is deleted wherever it is then (nothing when it is gone meanwhile).
  void onLabelRemove(int idx);

 protected:
  /// A click or key in the tree may select another row but never leaves the list without a
  /// selected row (a Ctrl+click on the selected row or a click below the rows keeps it).
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event) const override;

 private:
  ActionReporter _action_reporter;
  /// The embedded image "selected_off", "selected_on" or "remove"; nothing for another name.
  static std::optional<QIcon> getIcon(const QString& iconName);
  /// The map name a row carries (its column-0 text for a row added without one).
  static QString nameOf(const QTreeWidgetItem* item);
  /// The position of the row of map `name`: `hint` when that row carries the name (so among
  /// rows with one name the one expected there wins), else the first such row; -1 if none.
  int rowOfMap(const QString& name, int hint) const;
  /// Rebuilds `data_map` from the rows as they are now.
  void refreshRecords();

  /// The row being taken out by a deletion: a selection report made while it leaves never
  /// names it.
  const QTreeWidgetItem* _leaving = nullptr;
};

}  // namespace voxmark

Q_DECLARE_METATYPE(voxmark::MapListTree::RowRecord)
