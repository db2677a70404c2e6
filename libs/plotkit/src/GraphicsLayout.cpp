/*
 * Places graphics widgets in a grid, using a cursor for callers that give no position. Adding an
 * item moves the cursor just past it, nextRow moves it to the start of the following row, and
 * clear resets it.
 */
#include "plotkit/GraphicsLayout.h"

#include <QGraphicsGridLayout>
#include <QGraphicsScene>

namespace plotkit {

GraphicsLayout::GraphicsLayout(QGraphicsItem* parent) : QGraphicsWidget(parent) {
  grid_ = new QGraphicsGridLayout;
  grid_->setContentsMargins(1, 1, 1, 1);
  grid_->setSpacing(0);
  setLayout(grid_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

GraphicsLayout::~GraphicsLayout() = default;

// A negative row or column means the cursor position. An explicit position moves the cursor as
// well: an item at column 1 with colspan 2 makes the next one default to column 3 of that row.
void GraphicsLayout::addItem(QGraphicsWidget* item, int row, int col, int rowspan, int colspan) {
  if (!item) return;
  if (row < 0) row = currentRow_;
  if (col < 0) col = currentCol_;
  grid_->addItem(item, row, col, rowspan, colspan);
  currentRow_ = row;
  currentCol_ = col + colspan;
}

// The item is taken out of the grid, the scene and its parent but not deleted, so it passes to the
// caller. The cursor stays where it was.
void GraphicsLayout::removeItem(QGraphicsWidget* item) {
  if (!item) return;
  for (int i = 0; i < grid_->count(); ++i)
    if (grid_->itemAt(i) == item) {
      grid_->removeAt(i);
      break;
    }
  if (item->scene()) item->scene()->removeItem(item);
  item->setParentItem(nullptr);
}

void GraphicsLayout::nextRow() {
  ++currentRow_;
  currentCol_ = 0;
}

// Unlike removeItem, this deletes the widgets. Each one leaves the grid before it is deleted, so
// the count falls on every pass and the loop ends.
void GraphicsLayout::clear() {
  while (grid_->count() > 0) {
    QGraphicsLayoutItem* li = grid_->itemAt(0);
    grid_->removeAt(0);
    if (auto* gw = dynamic_cast<QGraphicsWidget*>(li)) delete gw;
  }
  currentRow_ = 0;
  currentCol_ = 0;
}

void GraphicsLayout::setContentsMargins(qreal left, qreal top, qreal right, qreal bottom) {
  grid_->setContentsMargins(left, top, right, bottom);
}

void GraphicsLayout::setSpacing(qreal spacing) { grid_->setSpacing(spacing); }

}  // namespace plotkit
