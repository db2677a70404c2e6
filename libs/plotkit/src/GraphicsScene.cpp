/*
 * A graphics scene with a context menu and image export. Its menu is assembled on demand from a
 * list of actions owned elsewhere, at first just the export action, and appears when no item under
 * the pointer takes the event. Export renders the scene into an image and saves it under a chosen
 * name.
 */
#include "plotkit/GraphicsScene.h"

#include <QAction>
#include <QFileDialog>
#include <QGraphicsView>
#include <QGraphicsSceneContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QPainter>

#include "common/guard.h"
#include "plotkit/logging.h"

namespace plotkit {

GraphicsScene::GraphicsScene(QObject* parent) : QGraphicsScene(parent) {
  auto* exportAct = new QAction(QStringLiteral("Export..."), this);
  connect(exportAct, &QAction::triggered, this,
          common::guard_slot(lcPlotkit(), "scene export", [this](bool) { exportDialog(); }));
  contextMenu_.append(exportAct);
}

GraphicsScene::~GraphicsScene() = default;

// Returns null when no action is visible, so no empty menu pops up. The menu deletes itself on
// closing; adding an action does not transfer ownership, so the actions survive for the next menu.
QMenu* GraphicsScene::buildContextMenu(QWidget* parent) const {
  bool any = false;
  for (QAction* a : contextMenu_) any = any || a->isVisible();
  if (!any) return nullptr;
  auto* menu = new QMenu(parent);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (QAction* a : contextMenu_)
    if (a->isVisible()) menu->addAction(a);
  return menu;
}

QImage GraphicsScene::renderToImage() const {
  // The union also covers items that reach beyond the scene rect. One scene unit becomes about one
  // pixel, with sizes rounded up and at least 1, so an empty scene still gives a usable image. A
  // background brush set on a view is not drawn, as the scene does the rendering.
  const QRectF r = itemsBoundingRect().united(sceneRect());
  QImage img(qMax(1, qCeil(r.width())), qMax(1, qCeil(r.height())), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  const_cast<GraphicsScene*>(this)->render(&p, QRectF(img.rect()), r);
  return img;
}

void GraphicsScene::contextMenuEvent(QGraphicsSceneContextMenuEvent* ev) {
  ev->ignore();
  QGraphicsScene::contextMenuEvent(ev);  // items get the first chance
  if (ev->isAccepted()) return;
  QWidget* w = ev->widget();
  if (QMenu* menu = buildContextMenu(w)) {
    // popup() returns at once, so the menu must outlive this function, which is why it is
    // allocated on the heap and deletes itself.
    menu->popup(ev->screenPos());
    ev->accept();
  }
}

void GraphicsScene::exportDialog() {
  QWidget* parent = views().isEmpty() ? nullptr : views().first();
  const QString path = QFileDialog::getSaveFileName(parent, QStringLiteral("Export image"), QString(),
                                                    QStringLiteral("PNG image (*.png)"));
  // An empty path means the dialog was cancelled. A failed save is reported in the log and not to
  // the caller.
  if (path.isEmpty()) return;
  if (!renderToImage().save(path)) qCWarning(lcPlotkit(), "could not write %s", qUtf8Printable(path));
}

}  // namespace plotkit
