// The labeling panels are not part of this build yet: the window runs without them (no
// volume or en-face canvas receives a call) until they are linked in here.
#include "zolvix_ext_voxmark/WorkbenchWindow_panels.h"

namespace voxmark {

StackCanvas* make_stack_canvas(PanelHost*, const QString&, const QString&) { return nullptr; }
SliceCanvas* make_slice_canvas(PanelHost*) { return nullptr; }
QWidget* stack_widget(StackCanvas*) { return nullptr; }
QWidget* slice_widget(SliceCanvas*) { return nullptr; }
zolvix::VoxmarkPlot* stack_plot(const StackCanvas*) { return nullptr; }
zolvix::PixmarkPlot* slice_plot(const SliceCanvas*) { return nullptr; }
QComboBox* slice_projection_combo(const SliceCanvas*) { return nullptr; }
void stack_update_display(StackCanvas*) {}

}  // namespace voxmark
