#pragma once
// How the window makes and reaches its labeling panels: the volume panel (StackCanvas) in the
// roles "oct" and "octa" with its canvas `voxmark_plot`, and the en-face panel (SliceCanvas)
// with its canvas `pixmark_plot` and its projection selector.

#include <QString>

class QComboBox;
class QWidget;

namespace zolvix {
class VoxmarkPlot;
class PixmarkPlot;
}  // namespace zolvix

namespace voxmark {

class PanelHost;
class StackCanvas;
class SliceCanvas;

/// A volume panel of the window `host` with the panel theme and role ("oct" or "octa").
StackCanvas* make_stack_canvas(PanelHost* host, const QString& theme, const QString& role);
/// The en-face panel of the window `host` (its own default theme).
SliceCanvas* make_slice_canvas(PanelHost* host);

/// The panels as widgets (for docking); null for a null panel.
QWidget* stack_widget(StackCanvas* panel);
QWidget* slice_widget(SliceCanvas* panel);
/// The panel's canvas; null for a null panel.
zolvix::VoxmarkPlot* stack_plot(const StackCanvas* panel);
zolvix::PixmarkPlot* slice_plot(const SliceCanvas* panel);
/// The en-face panel's projection selector; null for a null panel.
QComboBox* slice_projection_combo(const SliceCanvas* panel);
/// Redraws the volume panel's current frame.
void stack_update_display(StackCanvas* panel);

}  // namespace voxmark
