#pragma once
// Binds the boundary controls (the two layer selectors and their offsets) to the session's
// boundary choice, both ways: a change in the controls is the user's choice and goes to the
// session at once (BoundarySurface::setChoice: the boundaries follow, the slab after its
// debounce); show() lists the surface's layers and shows a choice without the controls' signals.

#include <QObject>

#include "zolvix_ext_voxmark/session/boundary_surface.h"

class Ui_SurfacePanel;

namespace voxmark {

class BoundaryBinding : public QObject {
  Q_OBJECT
 public:
  BoundaryBinding(Ui_SurfacePanel& form, session::BoundarySurface& surface, QObject* parent = nullptr);

  /// The layers and offsets the controls show.
  session::BoundaryChoice choice() const;
  /// The controls' choice goes to the session.
  void apply() const;
  /// The selectors list the surface's layers with `choice`'s selected, and, when
  /// `showOffsets`, the offset boxes show its offsets.
  void show(const session::BoundaryChoice& choice, bool showOffsets) const;

 private:
  Ui_SurfacePanel& _form;
  session::BoundarySurface& _surface;
};

}  // namespace voxmark
