// The volume list of the current set (number box, file combo box, "Previous" and "Next"), the
// save folder and the side panel's loading of boundary-curve files: the actions
// (ui/actions/volume_list_actions.h) and the views they drive.
#include <QSignalBlocker>

#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/ui/actions/volume_list_actions.h"
#include "zolvix_ext_voxmark/ui/actions/volume_loading.h"
#include "zolvix_ext_voxmark/ui/bind/side_panel_bindings.h"

namespace voxmark {

// ---- volume list ----------------------------------------------------------------------------------

void WorkbenchWindowClass::_show_volume_list_position(int idx) {
  if (_volume_list_binding) _volume_list_binding->showPosition(idx);
}

// "Previous" and "Next" move the side panel's number box: without the side panel there is none
// to move, and nothing (not even the auto-save) happens.
void WorkbenchWindowClass::onPrevImage() {
  if (label_panel_form) _volume_list_actions->previous();
}

void WorkbenchWindowClass::onNextImage() {
  if (label_panel_form) _volume_list_actions->next();
}

void WorkbenchWindowClass::onSpinbox_changed(int idx) { _volume_list_actions->stepBoxChanged(idx); }

void WorkbenchWindowClass::onSelectSaveFolder() { _volume_list_actions->selectSaveFolder(); }

// ---- boundary curves ---------------------------------------------------------

void WorkbenchWindowClass::_report_unreadable_curve_file(const QString& filePath, const QString& reason) {
  _volume_list_actions->reportUnreadableCurveFile(filePath, reason);
}

void WorkbenchWindowClass::onLoadCurve() { _volume_list_actions->loadCurve(); }

// ---- the volume-list actions and the views that follow them -------------------------------------------

void WorkbenchWindowClass::_make_volume_list_actions() {
  _volume_list_actions = std::make_unique<VolumeListActions>(*_session, _dialogs, *_volume_loading, *_map_actions);
  VolumeListActions* action = _volume_list_actions.get();
  // The number box's own signal runs the number-box handler (onSpinbox_changed).
  connect(action, &VolumeListActions::stepBoxMoved, this, [this](int value) {
    if (label_panel_form) label_panel_form->spinBox_current_idx->setValue(value);
  });
  connect(action, &VolumeListActions::listPositionChanged, this, [this](int idx) { _show_volume_list_position(idx); });
  connect(action, &VolumeListActions::stayedOn, this, [this](int idx) {
    if (!label_panel_form) return;
    const QSignalBlocker block(label_panel_form->spinBox_current_idx);
    label_panel_form->spinBox_current_idx->setValue(idx + 1);
    _show_volume_list_position(idx);
  });
  connect(action, &VolumeListActions::entryShownAgain, this, [this](int idx) { updateVolumeShow(idx); });
  connect(action, &VolumeListActions::stepEnded, this, [this] { _scheduleMeasurementTableUpdate(); });
  connect(action, &VolumeListActions::curvesLoaded, this, [this] { onBoundaryChanged(); });
  connect(action, &VolumeListActions::status, this, [this](const QString& text, int timeoutMs) {
    if (statusbar) statusbar->showMessage(text, timeoutMs);
  });
}

}  // namespace voxmark
