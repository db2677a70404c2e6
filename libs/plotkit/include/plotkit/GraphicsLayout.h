#pragma once
// The grid item at the centre of a GraphicsLayoutWidget.

#include <QGraphicsWidget>

class QGraphicsGridLayout;

namespace plotkit {

class PlotItem;

/// A QGraphicsWidget that lays out its items on a grid. `setContentsMargins` and `setSpacing`
/// act on the grid (the space around and between the items).
class GraphicsLayout : public QGraphicsWidget {
  Q_OBJECT
 public:
  explicit GraphicsLayout(QGraphicsItem* parent = nullptr);
  ~GraphicsLayout() override;

  /// Places `item` (owned by the layout from now on) at (row, col); -1 continues the current row.
  void addItem(QGraphicsWidget* item, int row = -1, int col = -1, int rowspan = 1, int colspan = 1);
  PlotItem* addPlot(int row = -1, int col = -1, int rowspan = 1, int colspan = 1);
  /// Takes `item` out of the grid and the scene; the caller owns it afterwards.
  void removeItem(QGraphicsWidget* item);
  /// Further items without a row go to the start of the next row.
  void nextRow();
  /// Deletes every item of the grid.
  void clear();

  void setContentsMargins(qreal left, qreal top, qreal right, qreal bottom);
  void setSpacing(qreal spacing);
  QGraphicsGridLayout* gridLayout() const { return grid_; }

 private:
  QGraphicsGridLayout* grid_ = nullptr;
  int currentRow_ = 0;
  int currentCol_ = 0;
};

}  // namespace plotkit
