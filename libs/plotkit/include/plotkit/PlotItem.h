#pragma once
// A plot: a view box with optional axes around it.

#include <QGraphicsWidget>
#include <QMap>

#include "plotkit/AxisItem.h"
#include "plotkit/ViewBox.h"

class QGraphicsGridLayout;
class QGraphicsSimpleTextItem;

namespace plotkit {

/// A QGraphicsWidget holding a ViewBox (`vb`) with axes on its four sides ("left" and
/// "bottom" shown by default). Convenience calls forward to the view box. Subclasses (the
/// labeling canvases) may pass their own ViewBox subclass to the constructor.
class PlotItem : public QGraphicsWidget {
  Q_OBJECT
 public:
  explicit PlotItem(QGraphicsItem* parent = nullptr, ViewBox* viewBox = nullptr);
  ~PlotItem() override;

  /// The view box (owned by the plot item).
  ViewBox* const vb;
  ViewBox* getViewBox() const { return vb; }

  void addItem(QGraphicsItem* item, bool ignoreBounds = false) { vb->addItem(item, ignoreBounds); }
  void removeItem(QGraphicsItem* item) { vb->removeItem(item); }
  /// Takes every item out of the view box; the caller owns them afterwards (see ViewBox). Virtual so that plot items
  /// that own their layers (the labeling canvases) can empty them instead.
  virtual void clear() { vb->clear(); }
  QList<QGraphicsItem*> listDataItems() const { return vb->addedItems(); }

  void setAspectLocked(bool lock = true, double ratio = 1.0) { vb->setAspectLocked(lock, ratio); }
  void invertY(bool invert = true) { vb->invertY(invert); }
  void invertX(bool invert = true) { vb->invertX(invert); }
  void autoRange(double padding = 0.02) { vb->autoRange(padding); }
  void setRange(const QRectF& r, double padding = 0.0) { vb->setRange(r, padding); }
  void setXRange(double a, double b, double padding = 0.0) { vb->setXRange(a, b, padding); }
  void setYRange(double a, double b, double padding = 0.0) { vb->setYRange(a, b, padding); }
  void setMouseEnabled(bool x, bool y) { vb->setMouseEnabled(x, y); }
  QRectF viewRange() const { return vb->viewRange(); }

  /// "left", "right", "top" or "bottom"; throws std::invalid_argument for another name.
  void showAxis(const QString& name, bool show = true);
  void hideAxis(const QString& name) { showAxis(name, false); }
  AxisItem* getAxis(const QString& name) const;
  bool isAxisVisible(const QString& name) const;
  void setTitle(const QString& title);

 Q_SIGNALS:
  void sigRangeChanged(const QRectF& range);

 private:
  QGraphicsGridLayout* grid_ = nullptr;
  QMap<QString, AxisItem*> axes_;
  QGraphicsSimpleTextItem* title_ = nullptr;
};

}  // namespace plotkit
