#include "zolvix_ext_voxmark/ui/bind/enface_press_gate.h"

#include <QEvent>
#include <QMouseEvent>
#include <QObject>
#include <QWidget>
#include <utility>

#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"

namespace voxmark {

namespace {

/// Calls `settle` before each press of the mouse (or a pen) reaches the widget it watches,
/// telling it whether a drawing button other than the pressed one is held.
class PressGate : public QObject {
 public:
  PressGate(QWidget* watched, std::function<void(bool)> settle) : QObject(watched), settle_(std::move(settle)) {
    watched->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick: {
        const auto* press = static_cast<const QMouseEvent*>(event);
        settle_(bool(press->buttons() & ~press->button() & (Qt::LeftButton | Qt::RightButton)));
        break;
      }
      case QEvent::TabletPress:
        settle_(false);
        break;
      default:
        break;
    }
    return false;
  }

 private:
  std::function<void(bool)> settle_;
};

}  // namespace

void gateEnfacePresses(QWidget* viewport, std::function<zolvix::PixmarkPlot*()> plot, session::Session& session,
                       std::function<void()> rebuild) {
  new PressGate(viewport,
                guard_slot("Voxmark: en-face regeneration", [plot = std::move(plot), &session,
                                                              rebuild = std::move(rebuild)](bool otherButtonHeld) {
                  // A stroke still in progress with no other drawing button held lost its
                  // release (the panel was hidden or a modal window took the mouse meanwhile):
                  // it ends here as the release would have ended it, so a rebuild it held back
                  // runs before this press and the new stroke does not continue the old one.
                  zolvix::PixmarkPlot* canvas = plot();
                  if (canvas && canvas->strokeActive() && !otherButtonHeld) canvas->endLostStroke();
                  if (session.boundary().rebuildPending()) rebuild();
                }));
}

}  // namespace voxmark
