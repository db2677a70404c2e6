#pragma once
// The side panel's label list: one row per label entry (row i is label value i + 1) with the
// label's name, a colour button and an edit button. It reports the selected row and, after a
// colour pick or an accepted edit, the edited row together with the whole list of entries.
//
// A row is its label: its item carries the label value (column 0, Qt::UserRole), its record in
// `data_map` sits under that value − 1, and its buttons are bound to that key. Selection,
// colour picks and edits go through the label, never through the row's current position, so
// they stay right if rows are shown in another order (a move through the base class).

#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QString>
#include <functional>
#include <map>
#include <optional>

#include "plotkit/TreeWidget.h"
#include "zolvix_ext_voxmark/core/label_catalogue.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"

class QDialog;
class QTreeWidgetItem;

namespace voxmark {

class LabelListTree : public plotkit::TreeWidget {
  Q_OBJECT
 public:
  /// One row: its tree item and the label entry it shows.
  struct RowRecord {
    QTreeWidgetItem* item = nullptr;
    core::LabelEntry data;
  };

  explicit LabelListTree(QWidget* parent = nullptr, const core::LabelList& entries = {});
  ~LabelListTree() override;

  /// Replaces all rows by one row per entry of `entries`. No row is selected afterwards; when a
  /// row was selected, clearing the tree reports SigSelectionChanged(0).
  void setListData(const core::LabelList& entries);
  /// Makes the row of label value `idx` + 1 (row `idx`) the only selected row (an index outside
  /// the rows deselects every row); each single change of the selection is reported as it
  /// happens.
  void setSelectedItem(int idx);
  /// Appends the row of `item_data` under the row index `idx`: the row of label value `idx` + 1.
  void addTopLevelItemWithButtons(int idx, const core::LabelEntry& item_data);

  /// Every row's entry in label order, which is row order unless rows were moved (the list
  /// SigDataChanged carries).
  core::LabelList listData() const;

  /// Row index (label value − 1) -> row record, in label order.
  std::map<int, RowRecord> data_map;
  QIcon default_icon;
  QIcon selected_icon;
  QIcon _edit_icon;

  /// Runs a modal dialog and returns its result code. Defaults to QDialog::exec(); tests
  /// replace it to answer the edit dialog without an event loop of its own.
  std::function<int(QDialog&)> runDialog;

  /// Tells the user of a failed action of the list itself (a row clicked, a colour picked, an
  /// edit): a critical box run through runDialog. Tests make one fail through its beforeAction.
  ActionReporter& actionReporter() { return _action_reporter; }

 Q_SIGNALS:
  /// The selected row (its label value − 1); 0 also when no row is selected.
  void SigSelectionChanged(int idx);
  /// The row whose entry changed (its label value − 1), and every entry in label order.
  void SigDataChanged(int idx, const voxmark::core::LabelList& data);

 public Q_SLOTS:
  void onSelectionChanged();
  /// The colour button of row `idx` reports a colour picked by the user.
  void onColorChange(int idx);
  /// Opens the modify-label dialog for row `idx`; an accepted edit is written into the row
  /// and its entry and reported.
  void onLabelEdit(int idx, const voxmark::core::LabelEntry& item_data);

 private:
  ActionReporter _action_reporter;
  /// The embedded image "selected_off", "selected_on" or "edit"; nothing for another name.
  static std::optional<QIcon> getIcon(const QString& iconName);
  /// The label value a row carries; `position` + 1 for a row added without one.
  static int labelValueOf(const QTreeWidgetItem* item, int position);
};

}  // namespace voxmark

Q_DECLARE_METATYPE(voxmark::core::LabelEntry)
Q_DECLARE_METATYPE(voxmark::core::LabelList)
