#pragma once
// What a press on the en-face panel does before it reaches the canvas: a stroke that lost its
// release ends, and a rebuild of the en-faces still pending runs, so the new stroke starts on
// the en-face the user chose and does not continue the old one.

#include <functional>

class QWidget;

namespace zolvix {
class PixmarkPlot;
}

namespace voxmark {

namespace session {
class Session;
}

/// Watches `viewport` (the en-face panel's view) and, before each press of the mouse (or a pen)
/// reaches it: ends the stroke of `plot()` that is still in progress when no other drawing
/// button is held, then calls `rebuild` when the session's boundary surface has a rebuild
/// pending. The gate lives as long as `viewport`; `session` must outlive it.
void gateEnfacePresses(QWidget* viewport, std::function<zolvix::PixmarkPlot*()> plot, session::Session& session,
                       std::function<void()> rebuild);

}  // namespace voxmark
