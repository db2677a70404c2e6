/*
 * Shows a rectangle of data coordinates in a widget and lets the mouse pan and zoom it. Two
 * rectangles carry the state: target_ is the range asked for, range_ the one displayed, which is
 * larger in one direction when the aspect lock has to widen it. Range changes pass through
 * applyRange, which sets range_, refreshes the transform of the child group and then signals.
 * Added items live in that group, so they keep data coordinates while only the group's transform
 * changes.
 */
#include "plotkit/ViewBox.h"

#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsSceneWheelEvent>
#include <QPainter>
#include <cmath>

namespace plotkit {

/// Holds the added items; its transform maps data coordinates into the view box.
class ViewBox::ChildGroup : public QGraphicsItem {
 public:
  explicit ChildGroup(QGraphicsItem* parent) : QGraphicsItem(parent) {
    // Tells Qt that the group draws nothing itself, which fits its empty bounding rectangle.
    setFlag(QGraphicsItem::ItemHasNoContents);
  }
  QRectF boundingRect() const override { return {}; }
  void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}
};

ViewBox::ViewBox(QGraphicsItem* parent) : QGraphicsWidget(parent) {
  // Keeps items that reach beyond the visible range from painting outside the box.
  setFlag(QGraphicsItem::ItemClipsChildrenToShape);
  setAcceptHoverEvents(true);
  setAcceptedMouseButtons(Qt::AllButtons);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Must exist before updateTransform, which dereferences group_.
  group_ = new ChildGroup(this);
  updateTransform();
}

ViewBox::~ViewBox() = default;

QGraphicsItem* ViewBox::childGroup() const { return group_; }

void ViewBox::addItem(QGraphicsItem* item, bool ignoreBounds) {
  if (!item || items_.contains(item)) return;
  item->setParentItem(group_);
  items_.append(item);
  if (ignoreBounds) ignoreBounds_.append(item);
}

// Afterwards the item has neither scene nor parent, so the caller owns it. The last call matters
// for an item that was never in a scene.
void ViewBox::removeItem(QGraphicsItem* item) {
  if (!item || !items_.contains(item)) return;
  items_.removeAll(item);
  ignoreBounds_.removeAll(item);
  if (item->scene()) item->scene()->removeItem(item);  // also detaches it from the group
  item->setParentItem(nullptr);
}

void ViewBox::clear() {
  // Iterates over a copy because removeItem changes items_.
  const auto items = items_;
  for (QGraphicsItem* it : items) removeItem(it);
}

QRectF ViewBox::childrenBounds() const {
  QRectF b;
  for (QGraphicsItem* it : items_) {
    if (ignoreBounds_.contains(it) || !it->isVisible()) continue;
    // The parent is the child group, so the mapped rectangle is in data coordinates.
    const QRectF r = it->mapRectToParent(it->boundingRect());
    // Null means that width and height are both zero; a flat line with some width still counts.
    if (r.isNull()) continue;
    b = b.isNull() ? r : b.united(r);
  }
  return b;
}

void ViewBox::setRange(const QRectF& r, double padding) {
  QRectF t = r.normalized();
  // A NaN or infinite edge would spoil the transform, so such a request leaves the old range in
  // place.
  if (!std::isfinite(t.x()) || !std::isfinite(t.y()) || !std::isfinite(t.width()) || !std::isfinite(t.height()))
    return;
  // Gives an empty extent a width of one unit, so there is something to scale: x from 3 to 3
  // becomes 2.5 to 3.5, and a padding of 0.1 then makes it 2.4 to 3.6.
  if (t.width() <= 0) t.adjust(-0.5, 0, 0.5, 0);
  if (t.height() <= 0) t.adjust(0, -0.5, 0, 0.5);
  const double px = t.width() * padding, py = t.height() * padding;
  t.adjust(-px, -py, px, py);
  target_ = t;
  applyRange(t);
}

void ViewBox::setXRange(double x0, double x1, double padding) {
  // Padding is worked out here for x alone, since the padding of setRange acts on both directions.
  // For (10, 0) with 0.1, p is 1 and -1 to 11 is passed on. The y limits come from target_, so
  // widening by the aspect lock does not feed back into the request.
  const double p = std::abs((x1 - x0) * padding);
  setRange(QRectF(QPointF(std::min(x0, x1) - p, target_.top()), QPointF(std::max(x0, x1) + p, target_.bottom())));
}

void ViewBox::setYRange(double y0, double y1, double padding) {
  const double p = std::abs((y1 - y0) * padding);
  setRange(QRectF(QPointF(target_.left(), std::min(y0, y1) - p), QPointF(target_.right(), std::max(y0, y1) + p)));
}

void ViewBox::autoRange(double padding) {
  const QRectF b = childrenBounds();
  // With nothing visible to measure, the current range stays.
  if (b.isNull()) return;
  setRange(b, padding);
}

void ViewBox::setAspectLocked(bool lock, double ratio) {
  aspectLocked_ = lock;
  if (ratio > 0 && std::isfinite(ratio)) aspectRatio_ = ratio;
  // Starts again from target_, so unlocking brings back the range that was asked for; an unusable
  // ratio keeps the previous one.
  applyRange(target_);
}

void ViewBox::invertY(bool invert) {
  if (invertY_ == invert) return;
  invertY_ = invert;
  updateTransform();
}

void ViewBox::invertX(bool invert) {
  if (invertX_ == invert) return;
  invertX_ = invert;
  updateTransform();
}

void ViewBox::setMouseEnabled(bool x, bool y) {
  mouseX_ = x;
  mouseY_ = y;
}

void ViewBox::scaleBy(double factor, const QPointF& c) {
  // Written as a negation so that NaN is rejected as well.
  if (!(factor > 0) || !std::isfinite(factor)) return;
  const double fx = mouseX_ ? factor : 1.0, fy = mouseY_ ? factor : 1.0;
  QRectF r = range_;
  // Keeps c at the same relative place. With 0 to 10, c at 4 and factor 2, the left edge becomes 4
  // - 4 / 2 = 2 and the width 5, so 4 still lies 40 % across.
  const double x0 = c.x() - (c.x() - r.left()) / fx, y0 = c.y() - (c.y() - r.top()) / fy;
  r = QRectF(x0, y0, r.width() / fx, r.height() / fy);
  // A step beyond these limits is dropped whole, not clamped, and leaves both rectangles
  // untouched.
  if (r.width() < 1e-9 || r.height() < 1e-9 || r.width() > 1e12 || r.height() > 1e12) return;
  target_ = r;
  applyRange(r);
}

void ViewBox::translateBy(const QPointF& d) {
  const QPointF dd(mouseX_ ? d.x() : 0.0, mouseY_ ? d.y() : 0.0);
  if (dd.isNull()) return;
  // Moves what is on screen, so a range widened by the aspect lock becomes the new target.
  target_ = range_.translated(dd);
  applyRange(target_);
}

void ViewBox::setBackgroundColor(const QColor& c) {
  background_ = c;
  update();
}

void ViewBox::applyRange(QRectF r) {
  const double W = size().width(), H = size().height();
  if (aspectLocked_ && W > 0 && H > 0 && r.width() > 0 && r.height() > 0) {
    // Screen pixels per data unit: sy = ratio * sx. Take the largest scale that shows all of r
    // and widen the other direction around r's centre.
    const double sx = std::min(W / r.width(), H / (aspectRatio_ * r.height()));
    // For a 400 by 200 box, ratio 1 and a 10 by 10 range, sx is min(40, 20) = 20, which gives w =
    // 20 and h = 10.
    const double w = W / sx, h = H / (aspectRatio_ * sx);
    const QPointF c = r.center();
    r = QRectF(c.x() - w / 2, c.y() - h / 2, w, h);
  }
  const bool changed = r != range_;
  range_ = r;
  // Runs even for an unchanged range, because the widget size also enters the transform. It comes
  // before the signal so that receivers already see the new mapping.
  updateTransform();
  if (changed) Q_EMIT sigRangeChanged(range_);
}

QTransform ViewBox::viewTransform() const {
  const double W = size().width(), H = size().height();
  const double sx = range_.width() > 0 ? W / range_.width() : 1.0;
  const double sy = range_.height() > 0 ? H / range_.height() : 1.0;
  double m11 = sx, dx = -range_.left() * sx;
  if (invertX_) {
    m11 = -sx;
    dx = W + range_.left() * sx;
  }
  // Data y grows upwards by default: with H = 100 and y from 0 to 10, 0 maps to pixel 100 and 10
  // to pixel 0. invertY_ swaps the two.
  double m22 = -sy, dy = H + range_.top() * sy;
  if (invertY_) {
    m22 = sy;
    dy = -range_.top() * sy;
  }
  return QTransform(m11, 0, 0, m22, dx, dy);
}

void ViewBox::updateTransform() {
  const QTransform t = viewTransform();
  if (group_->transform() == t) return;
  group_->setTransform(t);
  Q_EMIT sigTransformChanged();
}

QPointF ViewBox::mapToView(const QPointF& p) const { return viewTransform().inverted().map(p); }
QPointF ViewBox::mapFromView(const QPointF& p) const { return viewTransform().map(p); }
QPointF ViewBox::mapSceneToView(const QPointF& p) const { return mapToView(mapFromScene(p)); }
QPointF ViewBox::mapViewToScene(const QPointF& p) const { return mapToScene(mapFromView(p)); }
QRectF ViewBox::mapRectToView(const QRectF& r) const { return viewTransform().inverted().mapRect(r); }

void ViewBox::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  if (background_.isValid()) painter->fillRect(rect(), background_);
}

void ViewBox::resizeEvent(QGraphicsSceneResizeEvent* ev) {
  QGraphicsWidget::resizeEvent(ev);
  // Uses target_ rather than range_, so repeated resizes with a locked aspect do not keep widening
  // the view.
  applyRange(target_);
}

void ViewBox::wheelEvent(QGraphicsSceneWheelEvent* ev) {
  if (!wheelZoom_ || (!mouseX_ && !mouseY_)) {
    ev->ignore();
    return;
  }
  // One wheel notch (120) zooms by about 15 %, around the point under the cursor.
  const double factor = std::pow(1.15, ev->delta() / 120.0);
  scaleBy(factor, mapToView(ev->pos()));
  ev->accept();
}

void ViewBox::mousePressEvent(QGraphicsSceneMouseEvent* ev) {
  if (ev->button() & panButtons_) {
    panning_ = true;
    lastPanPos_ = ev->pos();
    ev->accept();
    return;
  }
  ev->ignore();
}

void ViewBox::mouseMoveEvent(QGraphicsSceneMouseEvent* ev) {
  if (!panning_) {
    ev->ignore();
    return;
  }
  // Both points are mapped before the range moves. Dragging 20 pixels right over 0 to 10 shown on
  // 100 pixels gives a - b = -2, so the range becomes -2 to 8 and the data follows the cursor.
  const QPointF a = mapToView(lastPanPos_), b = mapToView(ev->pos());
  lastPanPos_ = ev->pos();
  translateBy(a - b);
  ev->accept();
}

void ViewBox::mouseReleaseEvent(QGraphicsSceneMouseEvent* ev) {
  // Panning goes on while another of the pan buttons is still held.
  if (panning_ && !(ev->buttons() & panButtons_)) panning_ = false;
  ev->accept();
}

void ViewBox::hoverMoveEvent(QGraphicsSceneHoverEvent* ev) {
  Q_EMIT sigMouseMoved(mapToView(ev->pos()));
  QGraphicsWidget::hoverMoveEvent(ev);
}

}  // namespace plotkit
