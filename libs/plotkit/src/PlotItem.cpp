/*
 * Arranges a plot as a 3 by 3 grid with the ViewBox in the centre cell and an axis in the middle
 * cell of each side. The constructor creates the four axes hidden and links them to the view, then
 * showAxis moves them in and out of the grid. The title is a plain child item outside that grid.
 * The addPlot methods of the two layout classes are defined here too, the widget's one forwarding
 * to its layout.
 */
#include "plotkit/PlotItem.h"

#include <QGraphicsGridLayout>
#include <QGraphicsSimpleTextItem>
#include <stdexcept>

#include "plotkit/GraphicsLayout.h"
#include "plotkit/GraphicsLayoutWidget.h"
#include "plotkit/options.h"

namespace plotkit {
namespace {
struct Cell {
  int row, col;
};
// Doubles as the name check: an unknown axis name throws here before a lookup in axes_ can yield a
// null pointer.
Cell cellOf(const QString& name) {
  if (name == QLatin1String("top")) return {0, 1};
  if (name == QLatin1String("left")) return {1, 0};
  if (name == QLatin1String("right")) return {1, 2};
  if (name == QLatin1String("bottom")) return {2, 1};
  throw std::invalid_argument("axis name must be left, right, top or bottom, not \"" + name.toStdString() + "\"");
}
}  // namespace

PlotItem::PlotItem(QGraphicsItem* parent, ViewBox* viewBox)
    : QGraphicsWidget(parent), vb(viewBox ? viewBox : new ViewBox) {
  grid_ = new QGraphicsGridLayout;
  grid_->setContentsMargins(1, 1, 1, 1);
  grid_->setSpacing(0);
  setLayout(grid_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  vb->setParentItem(this);
  grid_->addItem(vb, 1, 1);
  for (const char* name : {"top", "left", "right", "bottom"}) {
    auto* ax = new AxisItem(QString::fromLatin1(name), this);
    ax->linkToView(vb);
    axes_.insert(ax->orientation(), ax);
    ax->hide();
  }
  showAxis(QStringLiteral("left"));
  showAxis(QStringLiteral("bottom"));
  connect(vb, &ViewBox::sigRangeChanged, this, &PlotItem::sigRangeChanged);
}

PlotItem::~PlotItem() = default;

void PlotItem::showAxis(const QString& name, bool show) {
  const Cell c = cellOf(name);
  AxisItem* ax = axes_.value(name);
  // Returns early only when both visibility and grid membership already match the request. For a
  // hidden "top", cell (0, 1) holds no such axis, so hiding it again does nothing.
  if (ax->isVisible() == show && (show == (grid_->itemAt(c.row, c.col) == ax))) return;
  if (show) {
    grid_->addItem(ax, c.row, c.col);
    ax->show();
  } else {
    // A hidden axis leaves the grid so it takes no space.
    for (int i = 0; i < grid_->count(); ++i)
      if (grid_->itemAt(i) == ax) {
        // removeAt does not delete the axis; it stays a child of this item and can be shown again.
        grid_->removeAt(i);
        break;
      }
    ax->hide();
  }
}

AxisItem* PlotItem::getAxis(const QString& name) const {
  // Called only for its exception on an unknown name.
  cellOf(name);
  return axes_.value(name);
}

bool PlotItem::isAxisVisible(const QString& name) const { return getAxis(name)->isVisible(); }

void PlotItem::setTitle(const QString& title) {
  if (!title_) {
    title_ = new QGraphicsSimpleTextItem(this);
    // The foreground colour is read once, when the first title creates the item.
    title_->setBrush(foregroundColor());
  }
  title_->setText(title);
  title_->setVisible(!title.isEmpty());
  // Centres the text, but never starts left of 0: a 100 wide title in a 400 wide plot starts at
  // 150, a 500 wide one at 0.
  title_->setPos(std::max(0.0, (size().width() - title_->boundingRect().width()) / 2), 0);
}

PlotItem* GraphicsLayout::addPlot(int row, int col, int rowspan, int colspan) {
  auto* p = new PlotItem;
  addItem(p, row, col, rowspan, colspan);
  return p;
}

PlotItem* GraphicsLayoutWidget::addPlot(int row, int col, int rowspan, int colspan) {
  return ci_->addPlot(row, col, rowspan, colspan);
}

}  // namespace plotkit
