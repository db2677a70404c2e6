/*
 * Draws the tick marks, numbers and edge line of one side of a plot for the value range lo_ to
 * hi_. That range comes either from a linked ViewBox, whose signals make onRange copy its range
 * and direction, or from a direct setRange call. Both only store the values and schedule a
 * repaint; paint then works out tick spacing and positions anew from the stored range and the
 * current size.
 */
#include "plotkit/AxisItem.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>
#include <stdexcept>

#include "plotkit/ViewBox.h"
#include "plotkit/options.h"

namespace plotkit {
namespace {

bool horizontalEdge(const QString& o) { return o == QLatin1String("top") || o == QLatin1String("bottom"); }

/// A tick spacing of 1, 2 or 5 times a power of ten giving about `count` ticks over `span`.
double niceStep(double span, double count) {
  // Written as negated comparisons so that NaN also ends here, and log10 below gets a positive
  // number. With span 100 and count 4, raw is 25, p is 10 and m is 2.5, which gives a step of 20.
  if (!(span > 0) || !(count > 0)) return 1.0;
  const double raw = span / count;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  const double m = raw / p;
  return (m < 1.5 ? 1.0 : m < 3.5 ? 2.0 : m < 7.5 ? 5.0 : 10.0) * p;
}

}  // namespace

AxisItem::AxisItem(const QString& orientation, QGraphicsItem* parent)
    : QGraphicsWidget(parent), orientation_(orientation) {
  if (orientation != QLatin1String("left") && orientation != QLatin1String("right") && !horizontalEdge(orientation))
    throw std::invalid_argument("axis orientation must be left, right, top or bottom, not \"" +
                                orientation.toStdString() + "\"");
  // Equal minimum and maximum pin the thickness, so a layout can stretch the axis only along its
  // length.
  if (horizontalEdge(orientation)) {
    setPreferredHeight(24);
    setMinimumHeight(24);
    setMaximumHeight(24);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  } else {
    setPreferredWidth(44);
    setMinimumWidth(44);
    setMaximumWidth(44);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  }
}

// Null unlinks the axis, which then keeps the last range it was given.
void AxisItem::linkToView(ViewBox* vb) {
  // Without this, the previous view would go on overwriting the range.
  if (vb_) disconnect(vb_, nullptr, this, nullptr);
  vb_ = vb;
  if (!vb_) return;
  connect(vb_, &ViewBox::sigRangeChanged, this, [this] { onRange(); });
  // Flipping a view's direction changes its transform but not necessarily its range, so both
  // signals are needed.
  connect(vb_, &ViewBox::sigTransformChanged, this, [this] { onRange(); });
  onRange();
}

void AxisItem::onRange() {
  if (!vb_) return;
  const QRectF r = vb_->viewRange();
  if (horizontalEdge(orientation_)) {
    lo_ = r.left();
    hi_ = r.right();
    inverted_ = vb_->xInverted();
  } else {
    lo_ = r.top();
    hi_ = r.bottom();
    inverted_ = !vb_->yInverted();  // screen y grows downwards
  }
  update();
}

// Does not unlink a view: the next signal from a linked one replaces these values.
void AxisItem::setRange(double lo, double hi) {
  lo_ = lo;
  hi_ = hi;
  inverted_ = false;
  update();
}

void AxisItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  const QRectF b = rect();
  const bool horiz = horizontalEdge(orientation_);
  const double len = horiz ? b.width() : b.height();
  // Equal or NaN ends fail both comparisons, which keeps the division by hi_ - lo_ below from
  // dividing by zero.
  if (len <= 1 || !(hi_ > lo_ || hi_ < lo_)) return;
  painter->setPen(foregroundColor());
  QFont f = painter->font();
  f.setPixelSize(10);
  painter->setFont(f);
  const QFontMetricsF fm(f);
  const double span = std::abs(hi_ - lo_);
  // Aims at one tick per 70 pixels, but at least two steps: 350 pixels over a span of 100 ask for
  // 5 ticks, so the step is 20.
  const double step = niceStep(span, std::max(2.0, len / 70.0));
  // The smallest multiple of the step inside the range: from 3 with step 5, the first tick is at
  // 5.
  const double first = std::ceil(std::min(lo_, hi_) / step) * step;
  // Axis line along the plot edge.
  if (orientation_ == QLatin1String("bottom")) painter->drawLine(b.topLeft(), b.topRight());
  if (orientation_ == QLatin1String("top")) painter->drawLine(b.bottomLeft(), b.bottomRight());
  if (orientation_ == QLatin1String("left")) painter->drawLine(b.topRight(), b.bottomRight());
  if (orientation_ == QLatin1String("right")) painter->drawLine(b.topLeft(), b.bottomLeft());
  // Ticks are counted by index: where the range is tiny next to its offset, adding one step no
  // longer changes the value, and a running sum would never reach the end.
  const double last = std::max(lo_, hi_) + step * 1e-9;
  // The cap is applied while the number is still a double, so a huge quotient cannot overflow the
  // int.
  const int ticks = !(step > 0) ? 0 : static_cast<int>(std::min(1000.0, std::floor((last - first) / step) + 1));
  for (int k = 0; k < ticks; ++k) {
    const double v = first + k * step;
    double t = (v - lo_) / (hi_ - lo_);
    if (inverted_) t = 1.0 - t;
    const double p = (horiz ? b.left() : b.top()) + t * len;
    // Rounding can leave a tiny remainder where zero is meant; it is printed as 0.
    const QString text = QString::number(std::abs(v) < step * 1e-9 ? 0.0 : v, 'g', 6);
    const double tw = fm.horizontalAdvance(text);
    if (orientation_ == QLatin1String("bottom")) {
      painter->drawLine(QPointF(p, b.top()), QPointF(p, b.top() + 5));
      // The number is centred on its tick but pushed inwards at the ends, so that it is not cut
      // off there.
      painter->drawText(QPointF(std::max(b.left(), std::min(p - tw / 2, b.right() - tw)), b.top() + 6 + fm.ascent()), text);
    } else if (orientation_ == QLatin1String("top")) {
      painter->drawLine(QPointF(p, b.bottom()), QPointF(p, b.bottom() - 5));
      painter->drawText(QPointF(std::max(b.left(), std::min(p - tw / 2, b.right() - tw)), b.bottom() - 7), text);
    } else if (orientation_ == QLatin1String("left")) {
      painter->drawLine(QPointF(b.right(), p), QPointF(b.right() - 5, p));
      painter->drawText(QPointF(b.right() - 7 - tw, p + fm.ascent() / 2 - 1), text);
    } else {
      painter->drawLine(QPointF(b.left(), p), QPointF(b.left() + 5, p));
      painter->drawText(QPointF(b.left() + 7, p + fm.ascent() / 2 - 1), text);
    }
  }
  if (!label_.isEmpty() && horiz)
    painter->drawText(QRectF(b.left(), b.top(), b.width(), b.height()), Qt::AlignHCenter | Qt::AlignBottom, label_);
}

}  // namespace plotkit
