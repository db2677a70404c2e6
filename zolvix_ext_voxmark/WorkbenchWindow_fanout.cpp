// Calls that reach every labeling canvas: the fan-out to the volume panels, the label colour
// table, and the re-send of the whole tool state.
#include <QTreeWidgetItem>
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

QString WorkbenchWindowClass::_current_tool_name() const {
  if (!toolbox_form) return QStringLiteral("off");
  return _session->tools().tool;
}

void WorkbenchWindowClass::_push_tool_state_to_canvases() {
  if (!toolbox_form) return;
  const session::ToolSettings& t = _session->tools();
  int label = 1;
  if (label_panel_form) {
    LabelListTree* labels = label_panel_form->treeWidget_labels;
    const QList<QTreeWidgetItem*> selected = labels->selectedItems();
    if (!selected.isEmpty()) label = labels->indexOfTopLevelItem(selected.first()) + 1;
  }
  const QString tool = _current_tool_name();
  const nd::Array colors = _get_label_colors();
  auto common = [&](zolvix::LabelCanvasBase& plot) {
    plot.setLabelTool(tool);
    plot.setToolShape(t.shape);
    plot.setCursorSize(t.size);
    plot.setToolAngle(t.angle);
    plot.setFillHole(t.hole);
    plot.setRemoveRgn(t.filter);
    plot.setOffset_lower(t.thresholdLower);
    plot.setOffset_upper(t.thresholdUpper);
    plot.setLoDiff(t.rangeLower);
    plot.setUpDiff(t.rangeUpper);
    plot.setCurrentColorIndex(label);
    plot.setLabelColors(colors);
  };
  for (zolvix::VoxmarkPlot* plot : _volume_plots()) {
    common(*plot);
    plot->setPropagateStep(t.propagation - 1);
  }
  if (zolvix::PixmarkPlot* plot = _enface_plot()) common(*plot);
}

void WorkbenchWindowClass::onOctContrastChanged(double, double) {
  // The OCTA panel's underlay takes its contrast from the image panel's spin boxes.
  if (widget_labeler_octa) widget_labeler_octa->_updateDisplay();
}

}  // namespace voxmark
