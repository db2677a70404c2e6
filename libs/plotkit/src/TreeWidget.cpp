#include "plotkit/TreeWidget.h"

#include <QCoreApplication>
#include <QHeaderView>

namespace plotkit {

TreeWidget::TreeWidget(QWidget* parent) : QTreeWidget(parent) {}

TreeWidget::~TreeWidget() = default;

QTreeWidgetItem* TreeWidget::moveTopLevelItem(int from, int to) {
  const int n = topLevelItemCount();
  if (from < 0 || from >= n || to < 0 || to >= n) return nullptr;
  // Widgets placed into the columns are destroyed when their item leaves the tree: detach
  // them first and put them back once the item sits at its new index.
  QTreeWidgetItem* item = topLevelItem(from);
  QList<QWidget*> widgets;
  for (int c = 0; c < columnCount(); ++c) {
    QWidget* w = itemWidget(item, c);
    if (w) {
      w->setParent(nullptr);  // removeItemWidget would delete it
    }
    widgets.append(w);
  }
  const bool wasSelected = item->isSelected();
  const bool wasExpanded = item->isExpanded();
  takeTopLevelItem(from);
  insertTopLevelItem(to, item);
  for (int c = 0; c < widgets.size(); ++c)
    if (widgets[c]) setItemWidget(item, c, widgets[c]);
  // Taking the row out made the view let go of its widgets with a deferred delete; they are
  // back in the tree, so that delete must not happen.
  for (QWidget* w : std::as_const(widgets))
    if (w) QCoreApplication::removePostedEvents(w, QEvent::DeferredDelete);
  item->setSelected(wasSelected);
  item->setExpanded(wasExpanded);
  return item;
}

}  // namespace plotkit
