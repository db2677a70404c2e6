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
  // The canvases and the 3-D view take the new colours from the catalogue (their bindings).
  if (label_panel_form) {
    LabelListTree* tree = label_panel_form->treeWidget_labels;
    tree->setListData(*_session->labels().entries);
    tree->setSelectedItem(tree->topLevelItemCount() - 1);
  }
}

void WorkbenchWindowClass::onLabelListChanged(int idx, const core::LabelList& entries) {
  _session->labels().set(entries);  // the canvases and the 3-D view show the new colours
  if (label_panel_form) label_panel_form->treeWidget_labels->setSelectedItem(idx);
}

// ---- label maps ----------------------------------------------------------------------------------

void WorkbenchWindowClass::onMapSelectionChanged(const QString& selected_name) {
  _session->setCurrentMap(selected_name);
}

void WorkbenchWindowClass::onMapItemDeleted(const QList<MapListTree::RowRecord>&, const QString& itemName) {
  _session->removeMap(itemName);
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

// ---- the map actions and the views that follow them ---------------------------------------------------

void WorkbenchWindowClass::_make_map_actions() {
  _map_actions = std::make_unique<MapActions>(*_session, _dialogs, _host_link, extension_name);
  MapActions* action = _map_actions.get();
  // A map added or loaded from a file is the session's current map: the map list and the views
  // follow the session. A file's notes replaced the notes: the notes field shows them.
  connect(action, &MapActions::mapFileLoaded, this, [this] {
    if (toolbox_form) toolbox_form->plainTextEdit_notes->setPlainText(_session->labelMaps().notes);
  });
  connect(action, &MapActions::status, this, [this](const QString& text, int timeoutMs) {
    if (statusbar) statusbar->showMessage(text, timeoutMs);
  });
}

}  // namespace voxmark
