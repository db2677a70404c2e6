#include "zolvix_ext_voxmark/MapListTree.h"

#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPushButton>

#include "common/guard.h"
#include "common/logging.h"
#include "zolvix_ext_voxmark/icons/icon_resources.h"

VOXMARK_LOGGER(lcMapListTree, "zolvix_ext_voxmark.MapListTree")

namespace voxmark {

// The row markers (shared with the label list) and the delete button's cross live in icons/lists/.
std::optional<QIcon> MapListTree::getIcon(const QString& iconName) {
  return icon_resources::lookup(
      QLatin1String("lists"),
      {QLatin1String("selected_off"), QLatin1String("selected_on"), QLatin1String("remove")}, iconName);
}

MapListTree::MapListTree(QWidget* parent, const QStringList& names) : plotkit::TreeWidget(parent) {
  runMessageBox = [](QMessageBox& box) { return box.exec(); };
  setRootIsDecorated(false);
  setColumnCount(2);
  setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Delete")});
  clear();
  data_map.clear();
  setIconSize(QSize(12, 24));
  default_icon = getIcon(QStringLiteral("selected_off")).value_or(QIcon());
  selected_icon = getIcon(QStringLiteral("selected_on")).value_or(QIcon());
  connect(this, &QTreeWidget::itemSelectionChanged, this,
          common::guard_slot(lcMapListTree(), "map selection", [this] { onSelectionChanged(); }));
  header()->setSectionResizeMode(0, QHeaderView::Stretch);
  header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  setAlternatingRowColors(false);
  for (int i = 0; i < names.size(); ++i) addTopLevelItemWithButtons(i, names[i]);
}

MapListTree::~MapListTree() = default;

void MapListTree::setListData(const QStringList& names) {
  clear();
  data_map.clear();
  for (int i = 0; i < names.size(); ++i) addTopLevelItemWithButtons(i, names[i]);
}

void MapListTree::addTopLevelItemWithButtons(int idx, const QString& item_data) {
  auto* item = new QTreeWidgetItem(this, QStringList{item_data, QString()});
  data_map[idx] = RowRecord{item, item_data};
  item->setIcon(0, default_icon);

  auto* removeButton = new QPushButton();
  removeButton->setIconSize(QSize(20, 20));
  removeButton->setMaximumWidth(30);
  removeButton->setIcon(getIcon(QStringLiteral("remove")).value_or(QIcon()));
  removeButton->setStyleSheet(QStringLiteral("border: none;"));
  setItemWidget(item, 1, removeButton);
  // Rows move up when an earlier row is deleted: the button looks up its row's position at
  // the moment of the click.
  connect(removeButton, &QPushButton::clicked, this,
          common::guard_slot(lcMapListTree(), "map deletion", [this, item](bool) {
            const int position = indexOfTopLevelItem(item);
            if (position >= 0) onLabelRemove(position);
          }));
}

std::optional<QString> MapListTree::selectedMapName() const {
  const QModelIndexList indexes = selectedIndexes();
  for (const QModelIndex& index : indexes)
    if (index.column() == 0) return index.data(Qt::DisplayRole).toString();
  if (!indexes.isEmpty()) return indexes.first().sibling(indexes.first().row(), 0).data().toString();
  return std::nullopt;
}

void MapListTree::setSelectedItem(int idx) {
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    if (item) item->setSelected(i == idx);
  }
}

void MapListTree::onSelectionChanged() {
  int selected = 0;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    if (!item) continue;
    if (item->isSelected()) {
      item->setIcon(0, selected_icon);
      selected = i;
    } else {
      item->setIcon(0, default_icon);
    }
  }
  auto it = data_map.find(selected);
  if (it == data_map.end()) return;
  Q_EMIT SigSelectionChanged(it->second.data);
}

void MapListTree::onLabelRemove(int idx) {
  if (topLevelItemCount() == 1) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Delete Label"),
                    QStringLiteral("At least one label is required."), QMessageBox::Ok, this);
    runMessageBox(box);
    return;
  }
  {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Delete Label"),
                    QStringLiteral("Are you sure you want to delete this label?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    if (runMessageBox(box) != QMessageBox::Yes) return;
  }
  auto found = data_map.find(idx);
  if (found == data_map.end()) return;
  const RowRecord record = found->second;
  data_map.erase(found);
  // Taking out a selected row changes the selection and is reported at this moment, while the
  // records of the following rows still sit at their old positions.
  delete takeTopLevelItem(idx);
  std::map<int, RowRecord> shifted;
  for (auto& [position, row] : data_map) shifted[position > idx ? position - 1 : position] = row;
  data_map = std::move(shifted);

  const int count = topLevelItemCount();
  setSelectedItem(idx == count ? idx - 1 : idx);

  QList<RowRecord> remaining;
  for (const auto& [position, row] : data_map) remaining.append(row);
  Q_EMIT SigItemDeleted(remaining, record.data);
}

QItemSelectionModel::SelectionFlags MapListTree::selectionCommand(const QModelIndex& index,
                                                                 const QEvent* event) const {
  QItemSelectionModel::SelectionFlags command = plotkit::TreeWidget::selectionCommand(index, event);
  if (!event || !event->isInputEvent() || topLevelItemCount() == 0) return command;
  if (!index.isValid()) {
    if (command & QItemSelectionModel::Clear) return QItemSelectionModel::NoUpdate;
    return command;
  }
  const bool selected = selectionModel() && selectionModel()->isSelected(index);
  if (selected && (command & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle)))
    return QItemSelectionModel::NoUpdate;
  return command;
}

}  // namespace voxmark
