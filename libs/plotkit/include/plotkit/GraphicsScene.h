#pragma once
// The scene used by every plotkit view.

#include <QGraphicsScene>
#include <QList>

class QAction;
class QMenu;

namespace plotkit {

/// QGraphicsScene with a scene-wide context menu. A right click that no item accepts opens a
/// menu of `contextMenu()`'s visible actions. The first action is "Export..." (saves the scene
/// as a PNG picture chosen in a file dialog); callers may hide entries with
/// `contextMenu()[i]->setVisible(false)`.
class GraphicsScene : public QGraphicsScene {
  Q_OBJECT
 public:
  explicit GraphicsScene(QObject* parent = nullptr);
  ~GraphicsScene() override;

  /// The scene's context-menu actions, in menu order (owned by the scene).
  const QList<QAction*>& contextMenu() const { return contextMenu_; }

  /// Builds the menu of the currently visible actions (nullptr when none is visible); the
  /// menu is parented to `parent` and deleted on close.
  QMenu* buildContextMenu(QWidget* parent) const;

  /// Renders the whole scene into a picture of its bounding size.
  QImage renderToImage() const;

 protected:
  void contextMenuEvent(QGraphicsSceneContextMenuEvent* ev) override;

 private:
  void exportDialog();
  QList<QAction*> contextMenu_;
};

}  // namespace plotkit
