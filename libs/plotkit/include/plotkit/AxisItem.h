#pragma once
// A plain axis with ticks and numbers along one edge of a plot.

#include <QGraphicsWidget>

namespace plotkit {

class ViewBox;

/// Draws ticks and tick labels for the range of a linked view box along one edge
/// ("left", "right", "top", "bottom").
class AxisItem : public QGraphicsWidget {
  Q_OBJECT
 public:
  explicit AxisItem(const QString& orientation, QGraphicsItem* parent = nullptr);
  const QString& orientation() const { return orientation_; }
  void linkToView(ViewBox* vb);
  void setRange(double lo, double hi);
  std::pair<double, double> range() const { return {lo_, hi_}; }
  void setLabel(const QString& text) { label_ = text; update(); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

 private:
  void onRange();
  QString orientation_;
  ViewBox* vb_ = nullptr;
  double lo_ = 0, hi_ = 1;
  bool inverted_ = false;
  QString label_;
};

}  // namespace plotkit
