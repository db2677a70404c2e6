// Label maps of the loaded volume: selecting and deleting maps, adding labels, and the map
// actions (adding a map, saving, loading label-map files: ui/actions/map_actions.h) with the
// views they drive.
#include <QApplication>
#include <QMessageBox>
#include <cstring>

#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/LabelCreatePanel/LabelCreateDialog.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/label_values.h"
#include "zolvix_ext_voxmark/utils/paths.h"
#include "zolvix_ext_voxmark/utils/utils.h"
#include "zolvix_ext_voxmark/ui/actions/map_actions.h"

namespace voxmark {

// ---- dialogs ---------------------------------------------------------------------------------------

// ---- labels --------------------------------------------------------------------------------------

void WorkbenchWindowClass::onAddLabel() {
  session::LabelCatalogue& labels = _session->labels();
  labels.list();  // fills the catalogue
  LabelCreateDialog dialog(_get_dialog_parent(), &*_session->labels().entries, theme);
  const int result = _dialogs.run(dialog);
  if (result != QDialog::Accepted) return;
  switch (labels.append(core::LabelEntry{dialog.label_name.toStdString(), dialog.label_color,
                                         dialog.label_description.toStdString()})) {
    case session::LabelCatalogue::AddResult::Duplicate:
      _dialogs.message(QMessageBox::Warning, QStringLiteral("Warning"),
                    QStringLiteral("The label name '") + dialog.label_name + QStringLiteral("' already exists!"));
      return;
    case session::LabelCatalogue::AddResult::Full:
      _dialogs.message(QMessageBox::Warning, QStringLiteral("Warning"),
                    QStringLiteral("Cannot add the label '%1': label maps hold at most %2 labels.")
                        .arg(dialog.label_name)
                        .arg(core::kMaxLabelValue));
      return;
    case session::LabelCatalogue::AddResult::Added:
      break;
  }
  if (label_panel_form) {
    LabelListTree* tree = label_panel_form->treeWidget_labels;
    tree->setListData(*_session->labels().entries);
    tree->setSelectedItem(tree->topLevelItemCount() - 1);
  }
  const nd::Array colors = _get_label_colors();
  _apply_to_volume_plots("setLabelColors", [&](zolvix::VoxmarkPlot& p) { p.setLabelColors(colors); });
  if (zolvix::PixmarkPlot* plot = _enface_plot()) plot->setLabelColors(colors);
}

void WorkbenchWindowClass::onLabelListChanged(int idx, const core::LabelList& entries) {
  _session->labels().set(entries);
  if (label_panel_form) label_panel_form->treeWidget_labels->setSelectedItem(idx);
  const nd::Array colors = _get_label_colors();
  _apply_to_volume_plots("setLabelColors", [&](zolvix::VoxmarkPlot& p) { p.setLabelColors(colors); });
  if (zolvix::PixmarkPlot* plot = _enface_plot()) plot->setLabelColors(colors);
  if (widget_label_3d) {
    widget_label_3d->set_label_colormap(colors);
    _refreshLabel3DDisplay(false);  // the 3D view shows the new colours at once
  }
}

// ---- label maps ----------------------------------------------------------------------------------

void WorkbenchWindowClass::_select_added_map(const QString& name, int row) {
  // Selecting the row shows the map through the list's own notice; the direct call is for a
  // list that sent none (no list, or the row was selected already), so the map is shown once.
  const std::uint64_t before = _maps_shown;
  if (label_panel_form) label_panel_form->treeWidget_maps->setSelectedItem(row);
  if (_maps_shown == before) onMapSelectionChanged(name);
}

void WorkbenchWindowClass::onMapSelectionChanged(const QString& selected_name) {
  ++_maps_shown;
  _sync_current_map();  // this runs before the list's own selection notice reaches the session
  if (!_session->labelMaps().maps) throw nd::ValueError("no label maps loaded");
  const nd::Array map = _session->labelMaps().maps->at(selected_name.toStdString()).as_array();
  _apply_to_volume_plots("setLabelBuffer", [&](zolvix::VoxmarkPlot& p) { _share_label_map(p, map); });
  const nd::Array enface = _editing_label_enface(selected_name);
  _set_enface_plot_data({}, enface);
  _updateEnfaceLastSynced(selected_name, enface);
  _refreshLabel3DDisplay(false);
  // A map shown for the first time (loaded, imported) is counted now; the table follows.
  _session->refreshCounts(selected_name);
  _scheduleMeasurementTableUpdate();
}

void WorkbenchWindowClass::onMapItemDeleted(const QList<MapListTree::RowRecord>&, const QString& itemName) {
  _session->labelMaps().remove(itemName);
  // An en-face edit of the map on show that waits for its write-back goes in before the panel
  // is shown the map's en-face again (one of the deleted map is dropped).
  _session->writeBack().flush();
  const QString current = _editing_current_map();
  if (current.isEmpty() || !_session->labelMaps().maps) return;
  const nd::Value* v = _session->labelMaps().maps->find(current.toStdString());
  if (!v || !v->is_array()) return;
  const nd::Array map = v->as_array();
  _apply_to_volume_plots("setLabelBuffer", [&](zolvix::VoxmarkPlot& p) { _share_label_map(p, map); });
  if (_session->labelMaps().enfaces)
    if (const nd::Value* e = _session->labelMaps().enfaces->find(current.toStdString()); e && e->is_array() && e->as_array().valid())
      _set_enface_plot_data({}, e->as_array());
}

void WorkbenchWindowClass::onAddLabelMap() { _map_actions->addLabelMap(); }

// ---- saving ----------------------------------------------------------------------------------------


nd::Dict WorkbenchWindowClass::_label_map_save_payload() { return _session->savePayload(); }

void WorkbenchWindowClass::onSaveCurrentMap() { onSaveCurrentMap(false); }

void WorkbenchWindowClass::onSaveCurrentMap(bool isSaveKvd) { _map_actions->saveCurrentMap(isSaveKvd); }

void WorkbenchWindowClass::onSaveAs() { _map_actions->saveAs(); }

// ---- workspace ---------------------------------------------------------------------------------------

void WorkbenchWindowClass::onSaveToWorkspace() { _map_actions->saveToWorkspace(); }

// ---- loading label-map files ---------------------------------------------------------------------------

nd::Dict WorkbenchWindowClass::merge_dicts_unique_keys(const nd::Dict& A, const nd::Dict& B) {
  nd::Dict result = A;
  QStringList taken;
  for (const std::string& key : A.keys()) taken << QString::fromStdString(key);
  for (const auto& [key, value] : B) {
    const QString name = session::LabelMapSet::uniqueName(QString::fromStdString(key), taken);
    result.set(name.toStdString(), value);
    taken << name;
  }
  return result;
}

void WorkbenchWindowClass::onLoadLabelMap() { _map_actions->loadLabelMap(); }

void WorkbenchWindowClass::_load_label_map_file(const QString& file_path) {
  _map_actions->loadLabelMapFile(file_path);
}

// ---- the map actions' views ------------------------------------------------------------------------

void WorkbenchWindowClass::_make_map_actions() {
  MapActions::Views views;
  views.kvdChosen = [this] { return label_panel_form && label_panel_form->radioButton_kvd->isChecked(); };
  views.saveFolderText = [this] { return label_panel_form ? label_panel_form->lineEdit_savefolder->text() : QString(); };
  views.appContext = [this]() -> zolvix::AppContext* { return app_context.data(); };
  _map_actions = std::make_unique<MapActions>(*_session, _dialogs, std::move(views), extension_name);
  MapActions* action = _map_actions.get();
  // A map added: the list is refilled (the current map follows it), its row selected (the
  // list's notice shows that map) and the map shown.
  connect(action, &MapActions::mapAdded, this, [this](const QString& name) {
    const session::LabelMap added = _session->labelMaps().at(name);
    const QStringList names = _session->labelMaps().names();
    _refill_map_list(names);
    if (label_panel_form) label_panel_form->treeWidget_maps->setSelectedItem(int(names.size()) - 1);
    _apply_to_volume_plots("setLabelBuffer", [&](zolvix::VoxmarkPlot& p) { _share_label_map(p, added.labels); });
    _set_enface_plot_data({}, added.enface);
  });
  // The maps of a label-map file: listed, the notes shown, the first of them selected and shown.
  connect(action, &MapActions::mapFileLoaded, this, [this](const QString& first) {
    const QStringList names = _session->labelMaps().names();
    _refill_map_list(names);
    if (toolbox_form) toolbox_form->plainTextEdit_notes->setPlainText(_session->labelMaps().notes);
    _select_added_map(first, int(names.indexOf(first)));
  });
  connect(action, &MapActions::status, this, [this](const QString& text, int timeoutMs) {
    if (statusbar) statusbar->showMessage(text, timeoutMs);
  });
}

}  // namespace voxmark
