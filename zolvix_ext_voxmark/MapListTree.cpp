#include "zolvix_ext_voxmark/MapListTree.h"

#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>

#include "common/guard.h"
#include "common/logging.h"
#include "zolvix_ext_voxmark/icons/icon_resources.h"
#include "zolvix_ext_voxmark/ui/modal_run.h"

VOXMARK_LOGGER(lcMapListTree, "zolvix_ext_voxmark.MapListTree")

namespace voxmark {

// The row markers (shared with the label list) and the delete button's cross live in icons/lists/.
std::optional<QIcon> MapListTree::getIcon(const QString& iconName) {
  return icon_resources::lookup(
      QLatin1String("lists"),
      {QLatin1String("selected_off"), QLatin1String("selected_on"), QLatin1String("remove")}, iconName);
}

MapListTree::MapListTree(QWidget* parent, const QStringList& names)
    : plotkit::TreeWidget(parent),
      _action_reporter([this](const QString& title,
                              const QString& text) { show_action_box(this, title, text, runMessageBox); },
                       {}, &lcMapListTree()) {
  runMessageBox = [](QMessageBox& box) { return run_modal(box); };
  setRootIsDecorated(false);
  setColumnCount(2);
  setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Delete")});
  clear();
  data_map.clear();
  setIconSize(QSize(12, 24));
  default_icon = getIcon(QStringLiteral("selected_off")).value_or(QIcon());
  selected_icon = getIcon(QStringLiteral("selected_on")).value_or(QIcon());
  connect(this, &QTreeWidget::itemSelectionChanged, this,
          guard_action(_action_reporter, "map selection", {"Error", "Failed to show the label map:"},
                       [this] { onSelectionChanged(); }));
  header()->setSectionResizeMode(0, QHeaderView::Stretch);
  header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  setAlternatingRowColors(false);
  // The records follow every change of the rows, whoever makes it.
  const auto refresh = common::guard_slot(lcMapListTree(), "map records", [this](auto&&...) { refreshRecords(); });
  QAbstractItemModel* rows = model();
  connect(rows, &QAbstractItemModel::rowsInserted, this, refresh);
  connect(rows, &QAbstractItemModel::rowsRemoved, this, refresh);
  connect(rows, &QAbstractItemModel::rowsMoved, this, refresh);
  connect(rows, &QAbstractItemModel::layoutChanged, this, refresh);
  connect(rows, &QAbstractItemModel::modelReset, this, refresh);
  for (int i = 0; i < names.size(); ++i) addTopLevelItemWithButtons(i, names[i]);
}

MapListTree::~MapListTree() {
  // The base class empties the model after this object's members are gone.
  disconnect(model(), nullptr, this, nullptr);
}

void MapListTree::setListData(const QStringList& names) {
  clear();
  data_map.clear();
  for (int i = 0; i < names.size(); ++i) addTopLevelItemWithButtons(i, names[i]);
}

void MapListTree::addTopLevelItemWithButtons(int /*idx*/, const QString& item_data) {
  // The item gets its name before it enters the tree, so the records made on its insertion
  // already know it.
  auto* item = new QTreeWidgetItem(QStringList{item_data, QString()});
  item->setData(0, Qt::UserRole, item_data);
  item->setIcon(0, default_icon);
  addTopLevelItem(item);

  auto* removeButton = new QPushButton();
  removeButton->setIconSize(QSize(20, 20));
  removeButton->setMaximumWidth(30);
  removeButton->setIcon(getIcon(QStringLiteral("remove")).value_or(QIcon()));
  removeButton->setStyleSheet(QStringLiteral("border: none;"));
  setItemWidget(item, 1, removeButton);
  // The button goes with its item, so the item tells the row's position at the moment of the
  // click.
  connect(removeButton, &QPushButton::clicked, this,
          guard_action(_action_reporter, "map deletion", {"Error", "Failed to delete label map:"}, [this, item](bool) {
            const int position = indexOfTopLevelItem(item);
            if (position >= 0) onLabelRemove(position);
          }));
}

QString MapListTree::nameOf(const QTreeWidgetItem* item) {
  const QVariant name = item->data(0, Qt::UserRole);
  return name.isValid() ? name.toString() : item->text(0);
}

int MapListTree::rowOfMap(const QString& name, int hint) const {
  if (const QTreeWidgetItem* item = topLevelItem(hint); item && nameOf(item) == name) return hint;
  for (int i = 0; i < topLevelItemCount(); ++i)
    if (nameOf(topLevelItem(i)) == name) return i;
  return -1;
}

void MapListTree::refreshRecords() {
  std::map<int, RowRecord> records;
  for (int i = 0; i < topLevelItemCount(); ++i)
    if (QTreeWidgetItem* item = topLevelItem(i)) records.emplace(i, RowRecord{item, nameOf(item)});
  data_map = std::move(records);
}

std::optional<QString> MapListTree::selectedMapName() const {
  const QModelIndexList indexes = selectedIndexes();
  if (indexes.isEmpty()) return std::nullopt;
  QModelIndex chosen = indexes.first();
  for (const QModelIndex& index : indexes)
    if (index.column() == 0) {
      chosen = index;
      break;
    }
  const QTreeWidgetItem* item = itemFromIndex(chosen);
  if (!item) return chosen.siblingAtColumn(0).data(Qt::DisplayRole).toString();
  return nameOf(item);
}

void MapListTree::setSelectedItem(int idx) {
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    if (item) item->setSelected(i == idx);
  }
}

void MapListTree::onSelectionChanged() {
  // The last selected row in row order; with none selected, row 0. A row that is being
  // deleted is never named: while row 0 leaves, an empty selection reports nothing (the
  // deletion reports the row it selects next).
  const QTreeWidgetItem* selected = nullptr;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    if (!item) continue;
    if (item->isSelected()) {
      item->setIcon(0, selected_icon);
      if (item != _leaving) selected = item;
    } else {
      item->setIcon(0, default_icon);
    }
  }
  const QTreeWidgetItem* reported = selected ? selected : topLevelItem(0);
  if (!reported || reported == _leaving) return;
  Q_EMIT SigSelectionChanged(nameOf(reported));
}

void MapListTree::onLabelRemove(int idx) {
  if (topLevelItemCount() == 1) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Delete Label"),
                    QStringLiteral("At least one label is required."), QMessageBox::Ok, this);
    runMessageBox(box);
    return;
  }
  const QTreeWidgetItem* clicked = topLevelItem(idx);
  if (!clicked) return;
  const QString name = nameOf(clicked);
  {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Delete Label"),
                    QStringLiteral("Are you sure you want to delete this label?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    if (runMessageBox(box) != QMessageBox::Yes) return;
  }
  // The box ran an event loop of its own, in which the rows may have been refilled: the map's
  // row is looked up again by its name. A map no longer listed, or listed alone, stays.
  const int row = rowOfMap(name, idx);
  if (row < 0 || topLevelItemCount() < 2) return;
  {
    // Taking out a selected row changes the selection and is reported at this moment; the
    // report never names the row on its way out.
    _leaving = topLevelItem(row);
    const auto done = qScopeGuard([this] { _leaving = nullptr; });
    delete takeTopLevelItem(row);
  }

  const int count = topLevelItemCount();
  setSelectedItem(row == count ? row - 1 : row);

  QList<RowRecord> remaining;
  for (const auto& [position, record] : data_map) remaining.append(record);
  Q_EMIT SigItemDeleted(remaining, name);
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
