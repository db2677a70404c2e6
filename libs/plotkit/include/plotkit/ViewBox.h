#pragma once
// The data area of a plot: holds items in data coordinates, zooms and pans.

#include <QGraphicsWidget>
#include <QList>
#include <QPointer>
#include <optional>

namespace plotkit {

/// A QGraphicsWidget that shows the part `viewRange()` of its data coordinate system. Items
/// added with `addItem` live in data coordinates (an ImageItem's pixel (x, y) sits at data
/// (x, y)). By default y grows upwards; `invertY(true)` puts y = 0 at the top, as for images.
/// With the aspect locked, one data unit in x has the same on-screen length as `ratio` units in y:
/// the view range is widened in one direction to keep that.
///
/// Mouse: the wheel zooms around the point under the cursor; a drag with a pan button (left
/// and middle by default) moves the view. Subclasses that want the left button for something else
/// call `setPanButtons(Qt::MiddleButton)` or override the mouse handlers.
///
/// Ownership: items added are reparented into the view box and deleted with it. As with
/// QGraphicsScene::removeItem, `removeItem`/`clear` take items out of the view and hand their
/// ownership back to the caller (who may add them again or delete them).
class ViewBox : public QGraphicsWidget {
  Q_OBJECT
 public:
  explicit ViewBox(QGraphicsItem* parent = nullptr);
  ~ViewBox() override;

  void addItem(QGraphicsItem* item, bool ignoreBounds = false);
  void removeItem(QGraphicsItem* item);
  /// Removes every added item from the view; the caller owns them afterwards.
  void clear();
  QList<QGraphicsItem*> addedItems() const { return items_; }

  /// The shown data rectangle (top-left = smallest x, smallest y).
  QRectF viewRange() const { return range_; }
  /// Shows `r` (plus `padding` as a fraction of its size on every side); the aspect lock may widen it.
  void setRange(const QRectF& r, double padding = 0.0);
  void setXRange(double x0, double x1, double padding = 0.0);
  void setYRange(double y0, double y1, double padding = 0.0);
  /// Shows the bounds of all visible items that were not added with ignoreBounds.
  void autoRange(double padding = 0.02);
  /// The union of the added items' bounds (data coordinates); null when there is none.
  QRectF childrenBounds() const;

  void setAspectLocked(bool lock = true, double ratio = 1.0);
  bool isAspectLocked() const { return aspectLocked_; }
  void invertY(bool invert = true);
  bool yInverted() const { return invertY_; }
  void invertX(bool invert = true);
  bool xInverted() const { return invertX_; }

  void setMouseEnabled(bool x, bool y);
  void setPanButtons(Qt::MouseButtons buttons) { panButtons_ = buttons; }
  Qt::MouseButtons panButtons() const { return panButtons_; }
  void setWheelZoomEnabled(bool on) { wheelZoom_ = on; }
  /// Zooms by `factor` (> 1 zooms in) around `center` in data coordinates.
  void scaleBy(double factor, const QPointF& center);
  void translateBy(const QPointF& delta);

  /// Background fill of the view box (invalid = none).
  void setBackgroundColor(const QColor& c);

  // Coordinate mapping between data ("view") coordinates and this item / the scene.
  QPointF mapToView(const QPointF& itemPos) const;
  QPointF mapFromView(const QPointF& viewPos) const;
  QPointF mapSceneToView(const QPointF& scenePos) const;
  QPointF mapViewToScene(const QPointF& viewPos) const;
  QRectF mapRectToView(const QRectF& itemRect) const;
  /// The transform from data coordinates to this item's coordinates.
  QTransform viewTransform() const;
  /// The item that holds all added items (its transform is `viewTransform()`).
  QGraphicsItem* childGroup() const;

  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

 Q_SIGNALS:
  /// The shown data rectangle changed (zoom, pan, resize, setRange).
  void sigRangeChanged(const QRectF& range);
  /// The data-to-item transform changed.
  void sigTransformChanged();
  /// The mouse moved over the view; `viewPos` in data coordinates.
  void sigMouseMoved(const QPointF& viewPos);

 protected:
  void resizeEvent(QGraphicsSceneResizeEvent* ev) override;
  void wheelEvent(QGraphicsSceneWheelEvent* ev) override;
  void mousePressEvent(QGraphicsSceneMouseEvent* ev) override;
  void mouseMoveEvent(QGraphicsSceneMouseEvent* ev) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent* ev) override;
  void hoverMoveEvent(QGraphicsSceneHoverEvent* ev) override;

 private:
  void applyRange(QRectF r);  // applies aspect lock, stores, updates the transform
  void updateTransform();
  class ChildGroup;
  ChildGroup* group_ = nullptr;
  QList<QGraphicsItem*> items_;
  QList<QGraphicsItem*> ignoreBounds_;
  QRectF range_{0, 0, 1, 1};
  QRectF target_{0, 0, 1, 1};  // the rectangle asked for (before the aspect lock widened it)
  bool aspectLocked_ = false;
  double aspectRatio_ = 1.0;
  bool invertY_ = false;
  bool invertX_ = false;
  bool mouseX_ = true;
  bool mouseY_ = true;
  bool wheelZoom_ = true;
  Qt::MouseButtons panButtons_ = Qt::LeftButton | Qt::MiddleButton;
  bool panning_ = false;
  QPointF lastPanPos_;
  QColor background_;
};

}  // namespace plotkit
