#pragma once
// Binds the boundary controls (the two layer selectors and their offsets) to the session's
// boundary choice, both ways: a change in the controls is the user's choice and goes to the
// session at once (BoundarySurface::setChoice: the boundaries follow, the slab after its
// debounce); show() lists the surface's layers and shows a choice without the controls' signals
// (a new volume's choice, new curves' first and last layer). The frame box below them is the
// session's frame, both ways.

#include <QObject>

#include "zolvix_ext_voxmark/session/boundary_surface.h"

class Ui_SurfacePanel;

namespace voxmark {

class ActionReporter;
namespace session {
class Session;
}

class BoundaryBinding : public QObject {
  Q_OBJECT
 public:
  /// A failed choice of the user is told through `reporter`, which must outlive the binding.
  BoundaryBinding(Ui_SurfacePanel& form, session::Session& session, const ActionReporter& reporter,
                  QObject* parent = nullptr);

  /// The layers and offsets the controls show.
  session::BoundaryChoice choice() const;
  /// The controls' choice goes to the session.
  void apply() const;
  /// The selectors list the surface's layers with `choice`'s selected, and, when
  /// `showOffsets`, the offset boxes show its offsets.
  void show(const session::BoundaryChoice& choice, bool showOffsets) const;
  /// The frame box's value (1-based) becomes the session's frame.
  void frameBoxChanged() const;

 private:
  /// A new volume: its choice with its offsets, and the frame box over its frames at frame 1.
  void showVolume() const;

  Ui_SurfacePanel& _form;
  session::Session& _session;
  session::BoundarySurface& _surface;
};

}  // namespace voxmark
