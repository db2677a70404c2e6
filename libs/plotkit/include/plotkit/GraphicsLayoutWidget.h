#pragma once
// A graphics view holding a grid of graphics items (plots, colour bars).

#include <QGraphicsView>

#include "plotkit/GraphicsLayout.h"
#include "plotkit/GraphicsScene.h"

namespace plotkit {

class PlotItem;

/// QGraphicsView whose scene holds one central `GraphicsLayout` item that always fills the
/// viewport. Items are placed into the grid with `addItem`/`addPlot`. The scene's context menu
/// (a right click on empty space) lists scene-wide actions; `sceneContextMenuActions()` returns
/// them so callers can hide entries (the first entry is the "Export..." action).
class GraphicsLayoutWidget : public QGraphicsView {
  Q_OBJECT
 public:
  explicit GraphicsLayoutWidget(QWidget* parent = nullptr);
  ~GraphicsLayoutWidget() override;

  /// The central layout item (its `setContentsMargins`, `setSpacing` act on the grid).
  GraphicsLayout* ci() const { return ci_; }
  GraphicsLayout* centralItem() const { return ci_; }
  GraphicsScene* graphicsScene() const;

  /// Adds `item` at (row, col) of the central grid; row/col -1 appends to the current row.
  void addItem(QGraphicsWidget* item, int row = -1, int col = -1, int rowspan = 1, int colspan = 1);
  PlotItem* addPlot(int row = -1, int col = -1, int rowspan = 1, int colspan = 1);
  void nextRow();
  /// Deletes every item of the central grid.
  void clear();
  /// Sets the view background (a colour text as for the "background" option, or a QColor).
  void setBackground(const QColor& color);
  void setBackground(const QString& color);

 protected:
  void resizeEvent(QResizeEvent* ev) override;

 private:
  GraphicsLayout* ci_ = nullptr;
};

}  // namespace plotkit
