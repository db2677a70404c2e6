/*
 * Shows a colour map as a gradient bar with an axis, and drives the colour map and levels of one
 * bound image. Changes flow from the bar to the image: setLevels and setColorMap store the new
 * value, pass it to the image if there is one, repaint and emit a signal. Mouse handling shares
 * pressed_, dragged_ and dragEnd_ from press to release, which tell a click, run through
 * clickHandler_, from a drag that moves one level.
 */
#include "plotkit/ColorBarItem.h"

#include <QGraphicsSceneMouseEvent>
#include <QPainter>
#include <QPointer>
#include <cmath>
#include <stdexcept>

#include "common/guard.h"
#include "plotkit/AxisItem.h"
#include "plotkit/ColorMapMenu.h"
#include "plotkit/ImageItem.h"
#include "plotkit/logging.h"

namespace plotkit {

// The bar does not own the image. The QPointer turns null when the image is destroyed, so the
// tests on it elsewhere are enough.
struct ColorBarItem::Binding {
  QPointer<ImageItem> item;
};

namespace {
constexpr double kAxisExtent = 24.0;
}

ColorBarItem::ColorBarItem() : ColorBarItem(Options{}) {}

// Order matters: axis_ must exist before setLevels, which writes the range to it, and levels_
// needs a value for setLevels to compare with. Throws std::invalid_argument for an unknown map or
// NaN values.
ColorBarItem::ColorBarItem(const Options& options, QGraphicsItem* parent)
    : QGraphicsWidget(parent), opts_(options), binding_(std::make_unique<Binding>()) {
  cmap_ = ColorMap::get(opts_.colorMap);
  if (!cmap_) throw std::invalid_argument("ColorBarItem: unknown colour map \"" + opts_.colorMap.toStdString() + "\"");
  const bool horiz = opts_.orientation == Qt::Horizontal;
  axis_ = new AxisItem(horiz ? QStringLiteral("bottom") : QStringLiteral("left"), this);
  if (!opts_.label.isEmpty()) axis_->setLabel(opts_.label);
  if (horiz) {
    setPreferredSize(200, 20 + kAxisExtent);
    setMinimumSize(20, 6);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
  } else {
    setPreferredSize(20 + kAxisExtent, 200);
    setMinimumSize(6, 20);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
  }
  setAcceptedMouseButtons(Qt::LeftButton | Qt::RightButton);
  clickHandler_ = [this](QGraphicsSceneMouseEvent* ev) { defaultMouseClick(ev); };
  levels_ = {0.0, 1.0};
  setLevels(opts_.values.first, opts_.values.second);
  layoutParts();
}

// The menu is created without a parent, so nothing else in this class's item tree would delete it.
ColorBarItem::~ColorBarItem() { delete menu_; }

// A newly bound image takes over the bar's map and levels at once. Binding the same image again
// pushes them once more, and null unbinds.
void ColorBarItem::setImageItem(ImageItem* item) {
  if (binding_->item == item) {
    applyToImage();
    return;
  }
  if (binding_->item) disconnect(binding_->item, nullptr, this, nullptr);
  binding_->item = item;
  applyToImage();
}

ImageItem* ColorBarItem::imageItem() const { return binding_->item.data(); }

void ColorBarItem::applyToImage() {
  if (ImageItem* it = binding_->item.data()) {
    it->setColorMap(cmap_);
    it->setLevels(levels_);
  }
}

void ColorBarItem::setColorMap(ColorMapPtr cmap) {
  if (!cmap) return;
  cmap_ = std::move(cmap);
  // Keeps the menu's marked entry in step when the map was changed from code.
  if (menu_) menu_->setCurrentName(cmap_->name());
  // The bound image takes the new table; its levels stay as they are (they may have been set
  // on the image directly).
  if (ImageItem* it = binding_->item.data()) it->setColorMap(cmap_);
  update();
  Q_EMIT sigColorMapChanged(cmap_);
}

void ColorBarItem::setColorMap(const QString& name) {
  ColorMapPtr cm = ColorMap::get(name);
  if (!cm) throw std::invalid_argument("unknown colour map \"" + name.toStdString() + "\"");
  setColorMap(std::move(cm));
}

// Orders, rounds and then clamps the pair, so limits win over the rounding grid. With rounding 5
// and limits 0 to 100, the call (103, 12) becomes (12, 103), then (10, 105), then (10, 100). NaN
// throws before anything changes.
void ColorBarItem::setLevels(double low, double high) {
  if (std::isnan(low) || std::isnan(high))
    throw std::invalid_argument("colour bar: levels must be numbers, not NaN");
  if (low > high) std::swap(low, high);
  if (opts_.rounding > 0) {
    low = std::nearbyint(low / opts_.rounding) * opts_.rounding;
    high = std::nearbyint(high / opts_.rounding) * opts_.rounding;
  }
  if (opts_.limits) {
    const auto [a, b] = *opts_.limits;
    // std::clamp requires its lower bound first, while the limits may be given in either order.
    low = std::clamp(low, std::min(a, b), std::max(a, b));
    high = std::clamp(high, std::min(a, b), std::max(a, b));
  }
  const std::pair<double, double> lv{low, high};
  // Done before the early return, because the constructor's first call may pass exactly the
  // initial 0 to 1 and the axis still needs its range.
  axis_->setRange(low, high);
  // Also ends the loop when a slot of sigLevelsChanged sets the same levels again.
  if (lv == levels_) return;
  levels_ = lv;
  if (ImageItem* it = binding_->item.data()) it->setLevels(levels_);
  update();
  Q_EMIT sigLevelsChanged(low, high);
}

// Applies the new limits to the current levels. Lifting limits does not bring back levels that
// were clamped earlier.
void ColorBarItem::setLimits(std::optional<std::pair<double, double>> limits) {
  opts_.limits = limits;
  setLevels(levels_.first, levels_.second);
}

// A name other than the side the axis is on is ignored. Hiding the axis gives its space to the bar
// through barRect.
void ColorBarItem::hideAxis(const QString& name) {
  if (name == axis_->orientation()) {
    axis_->hide();
    layoutParts();
  }
}

void ColorBarItem::showAxis(const QString& name) {
  if (name == axis_->orientation()) {
    axis_->show();
    layoutParts();
  }
}

// Creates the menu on first use; returns null when the option is off and no menu exists yet.
ColorMapMenu* ColorBarItem::ensureColorMapMenu() {
  if (!menu_ && opts_.colorMapMenu) {
    menu_ = new ColorMapMenu(nullptr, {}, cmap_ ? cmap_->name() : QString());
    connect(menu_, &ColorMapMenu::sigColorMapTriggered, this,
            common::guard_slot(lcPlotkit(), "colour bar map choice", [this](ColorMapPtr cm) { setColorMap(cm); }));
  }
  return menu_;
}

void ColorBarItem::setMouseClickHandler(ClickHandler handler) {
  // An empty handler restores the default, so clickHandler_ always holds something callable.
  clickHandler_ = handler ? std::move(handler) : ClickHandler([this](QGraphicsSceneMouseEvent* ev) { defaultMouseClick(ev); });
}

void ColorBarItem::defaultMouseClick(QGraphicsSceneMouseEvent* ev) {
  if (!opts_.colorMapMenu) return;
  ColorMapMenu* m = ensureColorMapMenu();
  if (m) m->popup(ev ? ev->screenPos() : QPoint());
}

// The part of the item the gradient fills, also used to turn mouse positions into values. At least
// one pixel remains across the bar when the item is thinner than the axis.
QRectF ColorBarItem::barRect() const {
  const QRectF r = rect();
  const double ax = axis_->isVisible() ? kAxisExtent : 0.0;
  if (opts_.orientation == Qt::Horizontal) return QRectF(r.left(), r.top(), r.width(), std::max(1.0, r.height() - ax));
  return QRectF(r.left() + ax, r.top(), std::max(1.0, r.width() - ax), r.height());
}

void ColorBarItem::layoutParts() {
  const QRectF r = rect();
  if (opts_.orientation == Qt::Horizontal)
    axis_->setGeometry(QRectF(r.left(), r.bottom() - kAxisExtent, r.width(), kAxisExtent));
  else
    axis_->setGeometry(QRectF(r.left(), r.top(), kAxisExtent, r.height()));
  update();
}

void ColorBarItem::resizeEvent(QGraphicsSceneResizeEvent* ev) {
  QGraphicsWidget::resizeEvent(ev);
  layoutParts();
}

void ColorBarItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  if (!cmap_) return;
  const QRectF b = barRect();
  QImage grad = cmap_->gradientImage(256, 1);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
  if (opts_.orientation == Qt::Horizontal) {
    painter->drawImage(b, grad);
  } else {
    // Low values at the bottom.
    painter->save();
    // With the origin at the bottom left and a turn of -90 degrees, x runs up the screen and y to
    // the right, hence the swapped width and height below.
    painter->translate(b.bottomLeft());
    painter->rotate(-90);
    painter->drawImage(QRectF(0, 0, b.height(), b.width()), grad);
    painter->restore();
  }
}

// Maps a position along the bar linearly onto the limits, or onto the current levels when there
// are none; positions outside give the nearest end. On a horizontal bar 200 wide with limits 0 to
// 50, x = 50 from the left gives 12.5. Without limits, a drag can therefore only pull the levels
// inwards.
double ColorBarItem::valueAt(const QPointF& pos) const {
  const QRectF b = barRect();
  const auto [lo, hi] = opts_.limits.value_or(levels_);
  double t = opts_.orientation == Qt::Horizontal ? (pos.x() - b.left()) / std::max(1.0, b.width())
                                                 : (b.bottom() - pos.y()) / std::max(1.0, b.height());
  t = std::clamp(t, 0.0, 1.0);
  return lo + (hi - lo) * t;
}

void ColorBarItem::mousePressEvent(QGraphicsSceneMouseEvent* ev) {
  pressed_ = true;
  dragged_ = false;
  dragEnd_ = -1;
  pressPos_ = ev->pos();
  // The item must accept the press to receive the moves and the release that follow.
  ev->accept();
}

void ColorBarItem::mouseMoveEvent(QGraphicsSceneMouseEvent* ev) {
  if (!pressed_) return;
  // Movement under 3 units still counts as a click, so a slightly shaky press does not shift a
  // level.
  if (!dragged_ && QLineF(pressPos_, ev->pos()).length() < 3.0) return;
  // Set before the checks below, so a drag that changes no level is not taken for a click either.
  dragged_ = true;
  if (!opts_.interactive || !(ev->buttons() & Qt::LeftButton)) return;
  const double v = valueAt(ev->pos());
  // The nearer level is picked once and kept until release; a tie picks the low one. With levels
  // 20 and 80, a first value of 40 grabs the low end.
  if (dragEnd_ < 0) dragEnd_ = std::abs(v - levels_.first) <= std::abs(v - levels_.second) ? 0 : 1;
  // The dragged end stops at the other one, so setLevels has no reason to swap them in mid-drag.
  if (dragEnd_ == 0)
    setLevels(std::min(v, levels_.second), levels_.second);
  else
    setLevels(levels_.first, std::max(v, levels_.first));
}

void ColorBarItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* ev) {
  if (!pressed_) return;
  pressed_ = false;
  if (dragged_) {
    // dragEnd_ is still -1 when the drag never took hold of a level, and then nothing is
    // announced.
    if (dragEnd_ >= 0) Q_EMIT sigLevelsChangeFinished(levels_.first, levels_.second);
    return;
  }
  // A click: run this bar's handler; an error in it must not reach the event loop.
  ClickHandler h = clickHandler_;
  common::guarded(lcPlotkit(), "colour bar click", [&] { h(ev); });
}

}  // namespace plotkit
