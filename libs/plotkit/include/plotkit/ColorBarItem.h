#pragma once
// A colour bar: shows a colour map over a value range and drives the colours of one image.

#include <QGraphicsWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "plotkit/ColorMap.h"

class QGraphicsSceneMouseEvent;

namespace plotkit {

class AxisItem;
class ColorMapMenu;
class ImageItem;

/// A bar painted with its colour map, with an axis of values along it. Bound to an image item
/// (`setImageItem`), the bar gives that item its colour map's 256-entry table and its levels,
/// at binding time and whenever the map or the levels change; a map chosen from the bar's
/// colour-map menu thus recolours the image.
///
/// A mouse click on the bar (press and release without a drag) runs the click handler. The
/// default handler opens the colour-map menu at the click position, creating the menu on first
/// use (`colorMapMenu()` is nullptr until then). `setMouseClickHandler` replaces the handler for
/// this bar only; `mouseClickHandler()` returns the handler in force, so a replacement can keep
/// and call the previous one.
class ColorBarItem : public QGraphicsWidget {
  Q_OBJECT
 public:
  using ClickHandler = std::function<void(QGraphicsSceneMouseEvent*)>;

  struct Options {
    std::pair<double, double> values{0.0, 1.0};  ///< levels shown and applied
    QString colorMap = QStringLiteral("CET-L1");  ///< built-in map by name
    std::optional<std::pair<double, double>> limits;  ///< levels are kept inside these
    double rounding = 1.0;  ///< levels are rounded to multiples of this (0 = no rounding)
    Qt::Orientation orientation = Qt::Vertical;
    bool interactive = true;  ///< levels can be dragged at the bar's ends
    bool colorMapMenu = true;  ///< the default click opens the colour-map menu
    QString label;
  };

  ColorBarItem();  // default Options
  explicit ColorBarItem(const Options& options, QGraphicsItem* parent = nullptr);
  ~ColorBarItem() override;

  /// Binds the bar to `item` (nullptr detaches; the item keeps its last table). The item is
  /// watched: when it is destroyed the bar detaches by itself.
  void setImageItem(ImageItem* item);
  ImageItem* imageItem() const;

  ColorMapPtr colorMap() const { return cmap_; }
  /// Sets the map (nullptr is ignored); emits sigColorMapChanged.
  void setColorMap(ColorMapPtr cmap);
  /// Sets a built-in map by name; throws std::invalid_argument for an unknown name.
  void setColorMap(const QString& name);

  std::pair<double, double> levels() const { return levels_; }
  /// Sets the levels (ordered, rounded and limited per the options); emits sigLevelsChanged.
  /// Throws std::invalid_argument for NaN, changing nothing.
  void setLevels(double low, double high);
  void setLimits(std::optional<std::pair<double, double>> limits);

  Qt::Orientation orientation() const { return opts_.orientation; }
  bool isInteractive() const { return opts_.interactive; }

  /// The axis along the bar ("bottom" for a horizontal bar, "left" for a vertical one).
  AxisItem* axis() const { return axis_; }
  void hideAxis(const QString& name);
  void showAxis(const QString& name);

  /// The colour-map menu, or nullptr until it was created (by a click or `ensureColorMapMenu`).
  ColorMapMenu* colorMapMenu() const { return menu_; }
  ColorMapMenu* menu() const { return menu_; }
  /// Creates the menu when the options allow one and it does not exist yet.
  ColorMapMenu* ensureColorMapMenu();

  void setMouseClickHandler(ClickHandler handler);
  ClickHandler mouseClickHandler() const { return clickHandler_; }
  /// The built-in handler: opens the colour-map menu (non-blocking) at the event's screen position.
  void defaultMouseClick(QGraphicsSceneMouseEvent* ev);

  /// The rectangle of the coloured bar in item coordinates.
  QRectF barRect() const;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

 Q_SIGNALS:
  void sigColorMapChanged(plotkit::ColorMapPtr cmap);
  void sigLevelsChanged(double low, double high);
  void sigLevelsChangeFinished(double low, double high);

 protected:
  void mousePressEvent(QGraphicsSceneMouseEvent* ev) override;
  void mouseMoveEvent(QGraphicsSceneMouseEvent* ev) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent* ev) override;
  void resizeEvent(QGraphicsSceneResizeEvent* ev) override;

 private:
  void applyToImage();
  void layoutParts();
  double valueAt(const QPointF& pos) const;
  Options opts_;
  ColorMapPtr cmap_;
  std::pair<double, double> levels_;
  struct Binding;
  std::unique_ptr<Binding> binding_;
  AxisItem* axis_ = nullptr;
  ColorMapMenu* menu_ = nullptr;
  ClickHandler clickHandler_;
  int dragEnd_ = -1;  // 0 = low end, 1 = high end, -1 = none
  bool pressed_ = false;
  bool dragged_ = false;
  QPointF pressPos_;
};

}  // namespace plotkit
