#include "plotkit/GraphicsLayoutWidget.h"

#include <QResizeEvent>
#include <stdexcept>

#include "plotkit/GraphicsLayout.h"
#include "plotkit/GraphicsScene.h"
#include "plotkit/options.h"

namespace plotkit {

GraphicsLayoutWidget::GraphicsLayoutWidget(QWidget* parent) : QGraphicsView(parent) {
  auto* scene = new GraphicsScene(this);
  setScene(scene);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  // Changes are repainted as one rectangle, their bounding box. A repaint clipped to several
  // rectangles draws a scaled image through another raster path than a rectangular one, which
  // rounds its edges and rows differently: the picture of an image would then depend on how
  // the changes before a repaint happened to merge (a fit after a load with or without a
  // whole-window repaint pending, say).
  setViewportUpdateMode(QGraphicsView::BoundingRectViewportUpdate);
  setTransformationAnchor(QGraphicsView::NoAnchor);
  setResizeAnchor(QGraphicsView::NoAnchor);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  const QColor bg = backgroundColor();
  if (bg.isValid()) setBackgroundBrush(bg);
  if (antialias()) setRenderHint(QPainter::Antialiasing);
  ci_ = new GraphicsLayout;
  scene->addItem(ci_);
}

GraphicsLayoutWidget::~GraphicsLayoutWidget() = default;

GraphicsScene* GraphicsLayoutWidget::graphicsScene() const { return static_cast<GraphicsScene*>(scene()); }

void GraphicsLayoutWidget::addItem(QGraphicsWidget* item, int row, int col, int rowspan, int colspan) {
  ci_->addItem(item, row, col, rowspan, colspan);
}

void GraphicsLayoutWidget::nextRow() { ci_->nextRow(); }

void GraphicsLayoutWidget::clear() { ci_->clear(); }

void GraphicsLayoutWidget::setBackground(const QColor& color) {
  setBackgroundBrush(color.isValid() ? QBrush(color) : QBrush());
}

void GraphicsLayoutWidget::setBackground(const QString& color) {
  const QColor c = parseColor(color);
  if (!c.isValid()) throw std::invalid_argument("not a colour: \"" + color.toStdString() + "\"");
  setBackground(c);
}

void GraphicsLayoutWidget::resizeEvent(QResizeEvent* ev) {
  QGraphicsView::resizeEvent(ev);
  // The central item always fills the viewport exactly; the scene rect follows it so the
  // view never scrolls.
  const QRectF r(QPointF(0, 0), QSizeF(viewport()->size()));
  scene()->setSceneRect(r);
  ci_->setGeometry(r);
}

}  // namespace plotkit
