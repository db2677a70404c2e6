// Label maps of the loaded volume: selecting, deleting and adding maps, adding labels, saving
// the maps to files and to the workspace, and loading label-map files.
#include <QApplication>
#include <QFileInfo>
#include <QDir>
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
#include "zolvix_ext_voxmark/io/file_table.h"
#include "zolvix_ext_voxmark/io/host_reads.h"
#include "zolvix_ext_voxmark/io/map_writer.h"
#include "zolvix_ext_voxmark/utils/fs_locations.h"
#include "zolvix_ext_voxmark/utils/paths.h"
#include "zolvix_ext_voxmark/utils/utils.h"

namespace voxmark {

namespace {

nd::Shape first_three(const nd::Array& volume) { return {volume.dim(0), volume.dim(1), volume.dim(2)}; }

}  // namespace

// ---- dialogs ---------------------------------------------------------------------------------------

int WorkbenchWindowClass::_show_message(int icon, const QString& title, const QString& text) {
  return _dialogs.message(static_cast<QMessageBox::Icon>(icon), title, text);
}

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
      _show_message(QMessageBox::Warning, QStringLiteral("Warning"),
                    QStringLiteral("The label name '") + dialog.label_name + QStringLiteral("' already exists!"));
      return;
    case session::LabelCatalogue::AddResult::Full:
      _show_message(QMessageBox::Warning, QStringLiteral("Warning"),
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
  _flushPendingEnfaceSync();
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

void WorkbenchWindowClass::onAddLabelMap() {
  const std::optional<QString> name =
      _dialogs.text(QStringLiteral("Add Label Map"), QStringLiteral("Enter the label map name:"), QString());
  if (!name) return;
  if (!_session->labelMaps().maps || !_session->images().volume.valid()) {
    _show_message(QMessageBox::Warning, QStringLiteral("Warning"),
                  QStringLiteral("No volume data loaded. Please load a volume data first."));
    return;
  }
  session::LabelMapSet& maps = _session->labelMaps();
  if (!maps.addEmpty(*name, first_three(_session->images().volume))) {
    _show_message(QMessageBox::Warning, QStringLiteral("Warning"),
                  QStringLiteral("The label map name '") + *name + QStringLiteral("' already exists!"));
    return;
  }
  const session::LabelMap added = maps.at(*name);
  if (label_panel_form) {
    MapListTree* tree = label_panel_form->treeWidget_maps;
    _refill_map_list(maps.names());
    tree->setSelectedItem(tree->topLevelItemCount() - 1);
  }
  const nd::Array map = added.labels;
  _apply_to_volume_plots("setLabelBuffer", [&](zolvix::VoxmarkPlot& p) { _share_label_map(p, map); });
  _set_enface_plot_data({}, added.enface);
  _session->refreshCounts(*name);
}

// ---- saving ----------------------------------------------------------------------------------------

void WorkbenchWindowClass::_flushPendingEnfaceSync() { _session->writeBack().flush(); }

std::optional<QString> WorkbenchWindowClass::_current_volume_stem() const {
  return _session->volumeSet().currentStem();
}

nd::Dict WorkbenchWindowClass::_label_map_save_payload() { return _session->savePayload(); }

void WorkbenchWindowClass::_report_saved(const session::SaveReport& saved) {
  if (saved.format == session::MapFileFormat::Stack) {
    if (statusbar)
      statusbar->showMessage(
          QStringLiteral("Saved %1 label map(s) to %2").arg(saved.names.size()).arg(saved.path), 3000);
    qCInfo(lcWindow, "Voxmark: Saved %d label map(s) to %s - Maps: %s", int(saved.names.size()),
           qPrintable(saved.path), qPrintable(saved.names.join(QStringLiteral(", "))));
  } else {
    if (statusbar) statusbar->showMessage(QStringLiteral("Saved label map to ") + saved.path, 3000);
    qCInfo(lcWindow, "Voxmark: Saved label map to %s", qPrintable(saved.path));
  }
}

void WorkbenchWindowClass::onSaveCurrentMap() { onSaveCurrentMap(false); }

void WorkbenchWindowClass::onSaveCurrentMap(bool isSaveKvd) {
  if (!_session->images().volume.valid()) return;
  const session::MapFileFormat format = isSaveKvd ? session::MapFileFormat::Kvd : session::MapFileFormat::Stack;
  const std::optional<QString> path = _session->quickSavePath(format);
  if (!path) {
    qCWarning(lcWindow, "Voxmark: no file name for the current volume; label maps not saved");
    return;
  }
  if (!_session->labelMaps().maps) return;
  io::HostMapWriter writer;
  _report_saved(_session->saveMaps(*path, format, writer, extension_name));
}

bool WorkbenchWindowClass::_has_maps_to_save() {
  if (!_session->images().volume.valid()) {
    _show_message(QMessageBox::Warning, QStringLiteral("No Data"),
                  QStringLiteral("No volume data loaded to save."));
    return false;
  }
  if (!_session->labelMaps().maps || _session->labelMaps().maps->empty()) {
    _show_message(QMessageBox::Warning, QStringLiteral("No Labels"),
                  QStringLiteral("No label data to save."));
    return false;
  }
  return true;
}

void WorkbenchWindowClass::onSaveAs() {
  if (!_has_maps_to_save()) return;
  const std::optional<QString> stem = _current_volume_stem();
  if (!stem) {
    qCWarning(lcWindow, "Voxmark: no file name for the current volume; label maps not saved");
    return;
  }
  const QString filter = QStringLiteral("TIFF Files (*.tiff *.tif);;MAT Files (*.mat);;KVD Files (*.kvd);;All Files (*)");
  const bool kvd = label_panel_form && label_panel_form->radioButton_kvd->isChecked();
  const QString proposed = *stem + (kvd ? QStringLiteral("_lmp.kvd") : QStringLiteral("_lmp.tiff"));
  QString folder;
  if (label_panel_form) folder = label_panel_form->lineEdit_savefolder->text();
  if (folder.isEmpty()) folder = _session->volumeSet().saveFolder.value_or(QString());
  if (folder.isEmpty()) folder = QFileInfo(_session->volumeSet().volumes->at(_session->volumeSet().current)).path();
  const QString start = QDir(folder).filePath(proposed);
  QString chosen_filter;
  QString path = _dialogs.saveFile(QStringLiteral("Save Label Map As"), start, filter, &chosen_filter);
  if (path.isEmpty()) return;
  const QString p = path;
  using Format = session::MapFileFormat;
  const auto [saveAs, completed] = io::labelMapSaveTarget(chosen_filter, path);
  path = completed;
  const Format format = saveAs == io::SaveAs::Mat   ? Format::Mat
                        : saveAs == io::SaveAs::Kvd ? Format::Kvd
                                                    : Format::Stack;
  // The dialog confirmed overwriting only the name the user typed: a completed name that
  // exists is asked about here.
  if (path.size() != p.size() && QFileInfo::exists(path)) {
    const QMessageBox::StandardButton answer =
        _dialogs.ask(QMessageBox::Question, QStringLiteral("Confirm Overwrite"),
                     QStringLiteral("The file '%1' already exists. Do you want to replace it?").arg(path),
                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
  }
  QString error;
  try {
    io::HostMapWriter writer;
    _report_saved(_session->saveMaps(path, format, writer, extension_name));
    return;
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  // The status bar may still tell of an earlier save: it now says this one failed.
  if (statusbar) statusbar->showMessage(QStringLiteral("Failed to save label map to ") + path);
  _show_message(QMessageBox::Critical, QStringLiteral("Save Error"),
                QStringLiteral("Failed to save label map:\n") + error);
  qCCritical(lcWindow, "Voxmark: Failed to save label map to %s: %s", qPrintable(path), qPrintable(error));
}

// ---- workspace ---------------------------------------------------------------------------------------

void WorkbenchWindowClass::onSaveToWorkspace() {
  if (!_has_maps_to_save()) return;
  if (!app_context) {
    _show_message(QMessageBox::Warning, QStringLiteral("Workspace Not Available"),
                  QStringLiteral("Workspace is not available in this context."));
    return;
  }
  auto* manager = app_context->component<zolvix::WorkspaceManager>(QStringLiteral("workspace_manager"));
  if (!manager) {
    _show_message(QMessageBox::Warning, QStringLiteral("Workspace Not Available"),
                  QStringLiteral("Cannot access workspace manager."));
    return;
  }
  const std::optional<QString> stem = _current_volume_stem();
  const QString initial = Utils::sanitize_variable_name(stem.value_or(QString()) + QStringLiteral("_labels"));
  const std::optional<QString> name =
      _dialogs.text(QStringLiteral("Save to Workspace"), QStringLiteral("Enter variable name:"), initial);
  if (!name || name->isEmpty()) return;
  QString rest = *name;
  rest.remove(QLatin1Char('_'));
  bool valid = !rest.isEmpty() && !name->at(0).isDigit();
  for (const QChar c : rest) valid = valid && c.isLetterOrNumber();
  if (!valid) {
    _show_message(QMessageBox::Warning, QStringLiteral("Invalid Name"),
                  QStringLiteral("Variable name must be a valid Python identifier (letters, numbers, and "
                                 "underscores only, cannot start with a number)."));
    return;
  }
  QString error;
  try {
    // An en-face edit still waiting for its write-back is part of the maps being published.
    _flushPendingEnfaceSync();
    zolvix::DataDict& store = manager->get_workspace_data();
    QStringList quoted;
    for (const auto& [key, value] : *_session->labelMaps().maps) {
      store.set(key, nd::Value(value.as_array().copy()));
      quoted << QStringLiteral("'") + QString::fromStdString(key) + QStringLiteral("'");
    }
    manager->update_workspace_data(store, QStringLiteral("voxmark"));
    const QString list = QStringLiteral("[") + quoted.join(QStringLiteral(", ")) + QStringLiteral("]");
    if (statusbar) statusbar->showMessage(QStringLiteral("Saved label maps to workspace variables: ") + list, 3000);
    qCInfo(lcWindow, "Voxmark: Saved label maps to workspace variables: %s", qPrintable(list));
    return;
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  // The status bar may still tell of an earlier save: it now says this one failed.
  if (statusbar) statusbar->showMessage(QStringLiteral("Failed to save label maps to the workspace"));
  _show_message(QMessageBox::Critical, QStringLiteral("Save Error"),
                QStringLiteral("Failed to save to workspace:\n") + error);
  qCCritical(lcWindow, "Voxmark: Failed to save to workspace: %s", qPrintable(error));
}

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

std::pair<std::optional<nd::Dict>, QString> WorkbenchWindowClass::_extract_label_maps_from_tagged_data(
    const nd::Value& tagged) const {
  return io::labelMapsFromRecord(tagged, extension_name);
}

void WorkbenchWindowClass::onLoadLabelMap() {
  if (!_session->images().volume.valid()) {
    _show_message(QMessageBox::Warning, QStringLiteral("Warning"),
                  QStringLiteral("No volume data loaded. Please load a volume data first."));
    qCWarning(lcWindow, "Voxmark: No volume data loaded. Please load a volume data first.");
    return;
  }
  const QString caption = QStringLiteral("Select Label Map Files");
  const QString filter = QStringLiteral("Label Map files (*.tiff *.tif *.kvd *.mat *.png);;All files (*)");
  const QStringList files = _dialogs.openFiles(caption, QString(), filter);
  if (files.isEmpty()) return;
  _load_label_map_file(files.first());
}

void WorkbenchWindowClass::_load_label_map_file(const QString& file_path) {
  // The host's label-map reader, then the file's tagged-data record.
  io::LabelMapFileRead read = io::readLabelMapFile(file_path, extension_name);
  std::optional<nd::Dict> maps = std::move(read.maps);
  const QString notes = read.notes;
  const bool labelled = read.labelled;
  if (!maps) {
    _show_message(QMessageBox::Warning, QStringLiteral("Warning"),
                  QStringLiteral("No valid label map data found in the selected file.\n\nFile: ") +
                      fs_locations::format_path_for_display(file_path));
    qCWarning(lcWindow, "Voxmark: No valid label map data found in the selected file.");
    return;
  }
  const QString shownPath = fs_locations::format_path_for_display(file_path);
  // A file whose record holds no maps loads nothing: the maps, their notes, the current map
  // and the unsaved state stay as they are, and the user is told.
  if (maps->empty()) {
    _show_message(QMessageBox::Warning, QStringLiteral("Warning"),
                  QStringLiteral("The selected file holds no label maps; nothing was loaded.\n\nFile: ") + shownPath);
    qCWarning(lcWindow, "Voxmark: %s holds no label maps; nothing was loaded.", qPrintable(file_path));
    return;
  }
  const session::LabelMapImport checked = session::LabelMapSet::checkImport(std::move(*maps), first_three(_session->images().volume), labelled);
  for (qsizetype i = 0; i < checked.infos.size(); ++i) {
    _show_message(QMessageBox::Information, QStringLiteral("Info"), checked.infos[i]);
    qCInfo(lcWindow, "Voxmark: %s", qPrintable(checked.infoLogs[i]));
  }
  if (!checked.ok()) {
    if (checked.notALabelMap) {
      _show_message(QMessageBox::Warning, QStringLiteral("Invalid Label Map"),
                    QStringLiteral("The label maps of the selected file were not loaded.\n\nFile: ") +
                        shownPath + QStringLiteral("\n\n") + checked.refusal);
      qCWarning(lcWindow, "Voxmark: %s was not loaded: %s", qPrintable(file_path), qPrintable(checked.refusal));
    } else {
      _show_message(QMessageBox::Warning, QStringLiteral("Warning"), checked.refusal);
      qCWarning(lcWindow, "Voxmark: %s", qPrintable(checked.refusal));
    }
    return;
  }
  session::LabelMapSet& set = _session->labelMaps();
  const QStringList added = set.merge(checked.maps, notes);
  const int n = int(set.names().size() - added.size());
  if (label_panel_form) _refill_map_list(set.names());
  if (toolbox_form) toolbox_form->plainTextEdit_notes->setPlainText(_session->labelMaps().notes);
  _select_added_map(added.front(), n);
  qCInfo(lcWindow, "Voxmark: Loaded label map: %s", qPrintable(file_path));
  if (statusbar) statusbar->showMessage(QStringLiteral("Loaded label map: ") + file_path, 3000);
}

}  // namespace voxmark
