// Calls that reach the labeling canvases: the fan-out to the volume panels and the label colour
// table. What the canvases show and paint with follows the session through their bindings
// (ui/bind/canvas_bindings.h).
#include <cstring>

#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"

namespace voxmark {

std::vector<StackCanvas*> WorkbenchWindowClass::_iter_voxmarks() const {
  std::vector<StackCanvas*> panels;
  if (widget_labeler_octa) panels.push_back(widget_labeler_octa);
  if (widget_labeler_a) panels.push_back(widget_labeler_a);
  return panels;
}

std::vector<zolvix::VoxmarkPlot*> WorkbenchWindowClass::_volume_plots() const {
  std::vector<zolvix::VoxmarkPlot*> plots;
  for (StackCanvas* panel : _iter_voxmarks())
    if (panel->voxmark_plot) plots.push_back(panel->voxmark_plot);
  return plots;
}

zolvix::PixmarkPlot* WorkbenchWindowClass::_enface_plot() const {
  return widget_labeler_c ? widget_labeler_c->pixmark_plot : nullptr;
}

StackCanvas* WorkbenchWindowClass::host_image_panel() const { return widget_labeler_a; }

bool WorkbenchWindowClass::_is_data_dependent(const char* method_name) {
  static const char* const kNames[] = {
      "setSlab",       "setLabelVolumeData", "setBoundaries",   "setCurrentFrameIndex",
      "setLabelTool",  "setCurrentColorIndex", "plot_update_indicator_item", "setFillHole",
      "setRemoveRgn",  "setOffset_lower",    "setOffset_upper", "setPropagateStep",
      "setLoDiff",     "setUpDiff",       "setLabelBuffer"};
  if (!method_name) return false;
  for (const char* n : kNames)
    if (std::strcmp(n, method_name) == 0) return true;
  return false;
}

void WorkbenchWindowClass::_apply_to_volume_plots(const char* method_name,
                                                  const std::function<void(zolvix::VoxmarkPlot&)>& call) {
  const bool needsVolume = _is_data_dependent(method_name);
  for (zolvix::VoxmarkPlot* plot : _volume_plots()) {
    if (needsVolume && !plot->volumeData.valid()) continue;
    call(*plot);
  }
}

nd::Array WorkbenchWindowClass::_get_label_colors() {
  return _session->labels().colorTable();
}

void WorkbenchWindowClass::onOctContrastChanged(double, double) {
  // The OCTA panel's underlay takes its contrast from the image panel's spin boxes.
  if (widget_labeler_octa) widget_labeler_octa->_updateDisplay();
}

}  // namespace voxmark
