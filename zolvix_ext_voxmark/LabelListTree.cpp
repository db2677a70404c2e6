/*
 * Builds a tree row with a colour button and an edit button for each label entry and turns user
 * actions into two signals. Buttons capture the row's key, so a click leads to its record in
 * data_map, which holds both the tree item and the current entry. A colour pick or an accepted
 * edit changes that record first and then sends the whole list, rebuilt from the map. The map and
 * the tree items must be replaced together, because the records point at items the tree owns.
 */
#include "zolvix_ext_voxmark/LabelListTree.h"

#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>

#include "common/guard.h"
#include "common/logging.h"
#include "plotkit/ColorButton.h"
#include "zolvix_ext_voxmark/LabelEditDialog.h"
#include "zolvix_ext_voxmark/icons/icon_resources.h"
#include "zolvix_ext_voxmark/ui/modal_run.h"

VOXMARK_LOGGER(lcLabelListTree, "zolvix_ext_voxmark.LabelListTree")

namespace voxmark {

// The row markers (shared with the map list) and the edit button's pencil live in icons/lists/.
std::optional<QIcon> LabelListTree::getIcon(const QString& iconName) {
  return icon_resources::lookup(
      QLatin1String("lists"),
      {QLatin1String("selected_off"), QLatin1String("selected_on"), QLatin1String("edit")}, iconName);
}

// The reporter is built before runDialog is assigned, but its lambda looks the member up only when
// a box is shown. A replacement installed later is therefore used for error boxes too, and an
// empty one falls back to run_modal.
LabelListTree::LabelListTree(QWidget* parent, const core::LabelList& entries)
    : plotkit::TreeWidget(parent),
      _action_reporter([this](const QString& title,
                              const QString& text) { show_action_box(this, title, text, [this](QMessageBox& box) {
                         return runDialog ? runDialog(box) : run_modal(box);
                       }); },
                       {}, &lcLabelListTree()) {
  runDialog = [](QDialog& dialog) { return run_modal(dialog); };
  setRootIsDecorated(false);
  setColumnCount(3);
  setHeaderLabels({QStringLiteral("Label"), QStringLiteral("Color"), QStringLiteral("Edit")});
  clear();
  data_map.clear();
  setIconSize(QSize(12, 24));
  default_icon = getIcon(QStringLiteral("selected_off")).value_or(QIcon());
  selected_icon = getIcon(QStringLiteral("selected_on")).value_or(QIcon());
  connect(this, &QTreeWidget::itemSelectionChanged, this,
          guard_action(_action_reporter, "label selection", {"Error", "Failed to select the label:"},
                       [this] { onSelectionChanged(); }));
  header()->setSectionResizeMode(0, QHeaderView::Stretch);
  header()->setSectionResizeMode(1, QHeaderView::Stretch);
  header()->setSectionResizeMode(2, QHeaderView::Fixed);
  header()->resizeSection(2, 20);
  setAlternatingRowColors(false);
  _edit_icon = getIcon(QStringLiteral("edit")).value_or(QIcon());
  // Rows are added last because each one copies default_icon and _edit_icon as they are at that
  // moment.
  for (std::size_t i = 0; i < entries.size(); ++i) addTopLevelItemWithButtons(static_cast<int>(i), entries[i]);
}

LabelListTree::~LabelListTree() = default;

void LabelListTree::setListData(const core::LabelList& entries) {
  // This deletes the items the records point at, so the map is emptied straight afterwards, before
  // new rows are made.
  clear();
  data_map.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) addTopLevelItemWithButtons(static_cast<int>(i), entries[i]);
}

// Give each row its own `idx`: a record already stored under that key is overwritten.
void LabelListTree::addTopLevelItemWithButtons(int idx, const core::LabelEntry& item_data) {
  // Passing the tree as parent appends the item as a top-level row at once, which setItemWidget
  // below relies on.
  auto* item = new QTreeWidgetItem(
      this, QStringList{QString::fromStdString(item_data.label), QString(), QString()});
  item->setToolTip(0, QString::fromStdString(item_data.description));
  item->setIcon(0, default_icon);
  item->setData(0, Qt::UserRole, idx + 1);
  // The buttons below are bound to this key, the row's label, not to where the row is shown.
  data_map[idx] = RowRecord{item, item_data};

  auto* colorButton = new plotkit::ColorButton(nullptr, labelColorToQColor(item_data.colorbutton));
  // The tree takes ownership of the button, as it does of the edit button below, so neither needs
  // deleting here.
  setItemWidget(item, 1, colorButton);
  // Only a colour the user picked is reported; colours set from code are not.
  connect(colorButton, &plotkit::ColorButton::sigColorChanged, this,
          guard_action(_action_reporter, "label colour change", {"Error", "Failed to change the label colour:"},
                       [this, idx](plotkit::ColorButton*) { onColorChange(idx); }));

  auto* editButton = new QPushButton();
  editButton->setIconSize(QSize(20, 20));
  editButton->setMaximumWidth(30);
  editButton->setIcon(_edit_icon);
  editButton->setStyleSheet(QStringLiteral("border: none;"));
  setItemWidget(item, 2, editButton);
  connect(editButton, &QPushButton::clicked, this,
          guard_action(_action_reporter, "label edit", {"Error", "Failed to edit the label:"}, [this, idx](bool) {
            // The entry is read when the button is clicked, so the dialog shows the entry as it
            // is now (a colour picked since the row was built included).
            auto it = data_map.find(idx);
            if (it != data_map.end()) onLabelEdit(idx, it->second.data);
          }));
}

core::LabelList LabelListTree::listData() const {
  core::LabelList out;
  out.reserve(data_map.size());
  // The map iterates by ascending key, so the entry of label value 1 (key 0) comes first wherever
  // its row is shown.
  for (const auto& [i, record] : data_map) out.push_back(record.data);
  return out;
}

int LabelListTree::labelValueOf(const QTreeWidgetItem* item, int position) {
  bool ok = false;
  const int value = item->data(0, Qt::UserRole).toInt(&ok);
  // An item without a stored number fails the conversion and counts by its place: at position 3 it
  // is taken as label value 4.
  return ok ? value : position + 1;
}

void LabelListTree::setSelectedItem(int idx) {
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    // Keys start at 0 and label values at 1, so `idx` 2 selects the row carrying value 3, even if
    // that row has been moved.
    if (item) item->setSelected(labelValueOf(item, i) == idx + 1);
  }
}

void LabelListTree::onSelectionChanged() {
  int selected = 0;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    if (!item) continue;
    if (item->isSelected()) {
      item->setIcon(0, selected_icon);
      // With several rows selected, the last one in shown order is reported, since each hit
      // overwrites the one before.
      selected = labelValueOf(item, i) - 1;
    } else {
      item->setIcon(0, default_icon);
    }
  }
  Q_EMIT SigSelectionChanged(selected);
}

void LabelListTree::onColorChange(int idx) {
  auto it = data_map.find(idx);
  // A pick for a key that is no longer in the map is dropped without a signal.
  if (it == data_map.end()) return;
  auto* button = qobject_cast<plotkit::ColorButton*>(itemWidget(it->second.item, 1));
  if (!button) return;
  // Stored as three components, so a fourth one in the earlier colour is not kept.
  it->second.data.colorbutton = qcolorToRgb(button->color());
  Q_EMIT SigDataChanged(idx, listData());
}

void LabelListTree::onLabelEdit(int idx, const core::LabelEntry& item_data) {
  const core::LabelEntry entry = item_data;  // the row may be rebuilt while the dialog runs
  LabelEditDialog dialog(this, &entry);
  if (runDialog(dialog) != QDialog::Accepted) return;

  // The record is looked up only after the dialog has closed, because an iterator or item pointer
  // taken earlier could refer to a row deleted in the meantime.
  auto it = data_map.find(idx);
  if (it == data_map.end()) return;  // the rows were replaced while the dialog was open
  QTreeWidgetItem* item = it->second.item;
  const QString name = dialog.label_name;
  const QString description = dialog.label_description;
  item->setText(0, name);
  item->setToolTip(0, description);
  if (auto* button = qobject_cast<plotkit::ColorButton*>(itemWidget(item, 1)))
    button->setColor(labelColorToQColor(dialog.label_color), false);
  // The visible row and the stored entry are both updated before the signal, so a receiver finds
  // them in agreement.
  core::LabelEntry& stored = it->second.data;
  stored.label = name.toStdString();
  stored.colorbutton = dialog.label_color;
  stored.description = description.toStdString();
  // Keep this last: a receiver may refill the list, after which `it`, `item` and `stored` would no
  // longer be valid.
  Q_EMIT SigDataChanged(idx, listData());
}

}  // namespace voxmark
