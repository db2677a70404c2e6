// Volume loading and display: the load sequence, the refresh of every view from the loaded
// state, the boundary curves of a volume, the en-face panel's square display and the views of
// opening a volume from the side panel (ui/actions/open_volume.h).
#include <QScopedValueRollback>
#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QGraphicsPathItem>
#include <QMessageBox>
#include <QProgressDialog>
#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/ui/bind/boundary_binding.h"
#include "zolvix_ext_voxmark/ui/bind/map_list_binding.h"
#include "zolvix_ext_voxmark/core/curves.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/slab.h"
#include "zolvix_ext_voxmark/core/square.h"
#include "zolvix_ext_voxmark/io/host_reads.h"
#include "zolvix_ext_voxmark/utils/fs_locations.h"
#include "zolvix_ext_voxmark/utils/paths.h"
#include "zolvix_ext_voxmark/utils/utils.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_runner.h"
#include "zolvix_ext_voxmark/ui/actions/open_volume.h"
#include "zolvix_ext_voxmark/ui/actions/volume_loading.h"

namespace voxmark {

namespace {

/// Tells the user why a volume was not loaded: the file and the reason, in a warning box.
void report_volume_not_loaded(WorkbenchWindowClass& w, const QString& path, const QString& reason) {
  const QString where = path.isEmpty() ? QStringLiteral("Could not load volume data.")
                                       : QStringLiteral("Could not load volume data from:\n") +
                                             fs_locations::format_path_for_display(path);
  w._dialogs.message(QMessageBox::Warning, QStringLiteral("Load Failed"),
                  where + QStringLiteral("\n\n") + reason);
}

/// Tells the user that the label maps of a volume that opened were left out: the map file and
/// the reason, in one warning box.
void report_maps_left_out(WorkbenchWindowClass& w, const session::MapRefusal& refusal) {
  qCWarning(lcWindow, "Voxmark: the label maps of %s were not loaded; the volume opened with an empty map: %s",
            qPrintable(refusal.path.isEmpty() ? QStringLiteral("the label loader") : refusal.path),
            qPrintable(refusal.reason));
  const QString where = refusal.path.isEmpty()
                            ? QStringLiteral("Could not load the label maps given by the label loader.")
                            : QStringLiteral("Could not load the label maps from:\n") +
                                  fs_locations::format_path_for_display(refusal.path);
  w._dialogs.message(QMessageBox::Warning, QStringLiteral("Label Map Not Loaded"),
                     where + QStringLiteral("\n\n") + refusal.reason +
                         QStringLiteral("\n\nThe volume was opened with an empty \"Default\" map."));
}

/// Fits a canvas's view to its content without letting the (possibly hidden) tool cursor
/// count, and gives the cursor back the visibility it had.
void fit_view(zolvix::LabelCanvasBase* plot) {
  if (!plot) return;
  QGraphicsPathItem* cursor = plot->cursorItem;
  const bool visible = cursor && cursor->isVisible();
  if (cursor) cursor->setVisible(false);
  plot->vb->autoRange();
  if (cursor) cursor->setVisible(visible);
}

/// Empties the views that show the per-volume state, before a new volume is shown.
void clear_views_for_volume_load(WorkbenchWindowClass& w) {
  if (w._measurement_timer) w._measurement_timer->stop();
  w._enface_display_side = 1;
  w._enface_frame_scale = 1.0;
  w._enface_ascan_scale = 1.0;
  if (w.widget_labeler_octa) w.widget_labeler_octa->clear_display();
  if (w.widget_label_3d) w.widget_label_3d->clear();
  if (w.measurement_table_model) w.measurement_table_model->clear();
  w._update_volume_status_bar();
}

/// A load that failed after the session began to be replaced: every view that showed the
/// volume is emptied.
void clear_views_after_failed_load(WorkbenchWindowClass& w) {
  if (w.label_panel_form) {
    w.label_panel_form->spinBox_total->setValue(0);
    w.label_panel_form->spinBox_current_idx->setRange(0, 0);
    w.label_panel_form->comboBox_current_fn->clear();
  }
  if (w.widget_labeler_a) w.widget_labeler_a->clear_display();
  if (w.widget_labeler_c) {
    w.widget_labeler_c->pixmark_plot->clear();
    w.widget_labeler_c->pixmark_plot->setLabelImageData(nd::Array());
  }
  if (w.widget_labeler_octa) w.widget_labeler_octa->clear_display();
  if (w.widget_label_3d) w.widget_label_3d->clear();
  w._update_volume_status_bar();
  w._push_tool_state_to_canvases();
}

/// The "Segmentation Size Mismatch" warning with `text`.
void show_curve_mismatch(WorkbenchWindowClass& w, const QString& text) {
  w._dialogs.message(QMessageBox::Warning, QStringLiteral("Segmentation Size Mismatch"), text);
}

/// Makes what was read from the OCTA companion of a loaded volume its OCTA volume, or tells
/// the user why it could not be read (the volume stays loaded without an OCTA volume).
void apply_octa_companion(WorkbenchWindowClass& w, const QString& companion, const nd::Array& data,
                          const QString& error) {
  if (!error.isEmpty()) {
    qCWarning(lcWindow, "Error loading OCTA file %s: %s", qPrintable(companion), qPrintable(error));
    w._dialogs.message(QMessageBox::Warning, QStringLiteral("Load Failed"),
                       QStringLiteral("Could not load OCTA data from:\n") +
                           fs_locations::format_path_for_display(companion) + QStringLiteral("\n\n") + error);
    return;
  }
  if (!data.valid()) return;
  try {
    w._apply_octa_data(data, companion);
  } catch (const std::exception& e) {
    apply_octa_companion(w, companion, {}, QString::fromUtf8(e.what()));
  }
}

}  // namespace

// ---- load sequence ---------------------------------------------------------------------------

void WorkbenchWindowClass::_prepareForVolumeLoad() { clear_views_for_volume_load(*this); }

bool WorkbenchWindowClass::loadVolumeData(int vol_idx) {
  return _load_volume_entry(vol_idx) == VolumeLoad::Loaded;
}

io::FileReader WorkbenchWindowClass::_file_reader() const { return _volume_loading->reader(); }

WorkbenchWindowClass::VolumeLoad WorkbenchWindowClass::_open_volume_files(const QStringList& files) {
  return _volume_loading->openFiles(files);
}

WorkbenchWindowClass::VolumeLoad WorkbenchWindowClass::_load_volume_entry(int vol_idx) {
  return _volume_loading->loadEntry(vol_idx);
}

void WorkbenchWindowClass::_follow_volume_loading() {
  // A loader script keeps the event loop going while it reads: the table refresh waiting for
  // its debounce is held (a new volume recounts anyway; a refused load lets it run).
  auto tableRefreshHeld = std::make_shared<bool>(false);
  connect(_volume_loading.get(), &VolumeLoading::loadStarting, this, [this, tableRefreshHeld](int idx, int count) {
    if (statusbar && count >= 0)
      statusbar->showMessage(QStringLiteral("Loading volume data... %1/%2").arg(idx + 1).arg(count));
    *tableRefreshHeld = _measurement_timer && _measurement_timer->isActive();
    if (*tableRefreshHeld) _measurement_timer->stop();
  });
  connect(_volume_loading.get(), &VolumeLoading::loadEnded, this,
          [this, tableRefreshHeld](int idx, const session::LoadReport& report) {
            if (*tableRefreshHeld && report.outcome == VolumeLoad::Refused) _scheduleMeasurementTableUpdate();
            *tableRefreshHeld = false;
            WaitCursor wait;
            _show_load_report(idx, report, wait);
          });
}

WorkbenchWindowClass::VolumeLoad WorkbenchWindowClass::_show_load_report(int vol_idx, const session::LoadReport& report,
                                                                         WaitCursor& wait) {
  const QString& path = report.path;
  const auto failed = [&](const QString& text) {
    if (statusbar) statusbar->showMessage(QStringLiteral("Error Loading volume data: ") + status_excerpt(text));
    qCCritical(lcWindow, "Error loading volume data at index %d: %s", vol_idx, qPrintable(text));
  };
  // The session holds the new entry unless it was refused: nothing may show or count the
  // previous one any more, also while the curve warning waits for the user.
  if (report.outcome != VolumeLoad::Refused) clear_views_for_volume_load(*this);
  if (report.curveMismatch) show_curve_mismatch(*this, *report.curveMismatch);
  if (report.outcome == VolumeLoad::Refused) {
    if (report.nothingRead) {
      if (statusbar) statusbar->showMessage(QStringLiteral("Error loading volume data from ") + path);
      qCWarning(lcWindow, "Error loading volume data from %s", qPrintable(path));
    } else {
      failed(report.error);
    }
    wait.release();
    // A loader script the user cancelled needs no error box after the cancel.
    if (!report.cancelled) report_volume_not_loaded(*this, path, report.error);
    return VolumeLoad::Refused;
  }
  const auto emptied = [&](const QString& text) {
    failed(text);
    clear_views_after_failed_load(*this);
    wait.release();
    report_volume_not_loaded(*this, path, text);
    return VolumeLoad::Failed;
  };
  if (report.outcome == VolumeLoad::Failed) return emptied(report.error);

  try {
    _refresh_maps_and_slab_after_load();
    // The maps entered the set: the one on show is counted now, the others when first shown.
    _session->refreshCounts(_session->labelMaps().current());

    // Side panel (signals active: the side-panel handlers follow)
    const int n = int(_session->volumeSet().volumes->size());
    if (label_panel_form) {
      Ui_FormLabelPanel& f = *label_panel_form;
      f.spinBox_total->setValue(n);
      f.spinBox_current_idx->setRange(1, n);
      if (vol_idx == 0) {
        f.comboBox_current_fn->clear();
        for (const QString& p : *_session->volumeSet().volumes) f.comboBox_current_fn->addItem(paths::baseName(p));
      }
      f.comboBox_current_fn->setCurrentIndex(vol_idx);
      f.spinBox_current_idx->setValue(vol_idx + 1);
    }

    updateVolumeShow(vol_idx);

    if (vol_idx == 0) {
      if (widget_labeler_a) widget_labeler_a->voxmark_plot->vb->autoRange();
      if (report.octaCompanion) apply_octa_companion(*this, *report.octaCompanion, report.octa, report.octaError);
    }
    _push_tool_state_to_canvases();
    // The preparation emptied the measurement table; whichever way the load was reached, the
    // table shows the counts of the new current map.
    _scheduleMeasurementTableUpdate();
    if (statusbar)
      statusbar->showMessage(QStringLiteral("Volume data loaded successfully: %1/%2").arg(vol_idx + 1).arg(n), 3000);
    for (const QString& line : report.mapInfos) qCInfo(lcWindow, "Voxmark: %s", qPrintable(line));
    // The volume is on show: the label maps left out are told about once, over it.
    if (report.mapsLeftOut) {
      wait.release();
      report_maps_left_out(*this, *report.mapsLeftOut);
    }
    return VolumeLoad::Loaded;
  } catch (const std::exception& e) {
    _session->clearFailedLoad();
    return emptied(QString::fromUtf8(e.what()));
  }
}

// ---- boundary curves -------------------------------------------------------------------------

nd::Value WorkbenchWindowClass::loadCurveFile(const QString& filePath) { return io::loadCurveFile(filePath); }

nd::Value WorkbenchWindowClass::_read_curve_file(const QString& filePath, QString& error) {
  return io::readCurveFile(filePath, error);
}

nd::Dict WorkbenchWindowClass::_loadCurveDataForVolume(const nd::Value& loaded_seg, const nd::Shape& volume_shape,
                                                        const QString& seg_path, bool show_warning) {
  std::optional<std::string> mismatch;
  nd::Dict result = core::load_curve_data_for_volume(loaded_seg, volume_shape, &mismatch);
  if (mismatch && show_warning)
    show_curve_mismatch(*this, QString::fromStdString(core::curve_mismatch_warning_text(seg_path.toStdString(), *mismatch)));
  return result;
}

void WorkbenchWindowClass::_updateBoundaryLayerControls(bool reset_offsets) {
  session::BoundarySurface& surface = _session->boundary();
  if (!surface.curvesDict() || !boundary_form) return;
  surface.refreshLayerNames();
  _show_boundary_choice(surface.defaultChoice(), reset_offsets);
}

void WorkbenchWindowClass::_show_boundary_choice(const session::BoundaryChoice& start, bool show_offsets) {
  if (_boundary_binding) _boundary_binding->show(start, show_offsets);
}

nd::Array WorkbenchWindowClass::_getBoundaryFromControls(const QString& layer) {
  // Exactly "upper" reads the upper controls, any other text the lower ones.
  using Side = session::BoundarySurface::Side;
  return _session->boundary().boundaryFor(_boundary_choice_from_controls(),
                                          layer == QLatin1String("upper") ? Side::Upper : Side::Lower);
}

nd::Dict WorkbenchWindowClass::createZeroSeg(const nd::Shape& volume_size) { return core::createZeroSeg(volume_size); }

std::optional<nd::Dict> WorkbenchWindowClass::_resolveCurveData(const nd::Value& loaded_seg) {
  return core::_resolveCurveData(loaded_seg);
}

std::pair<bool, QString> WorkbenchWindowClass::_validateCurveDataForVolume(const nd::Dict& curves,
                                                                           const nd::Shape& volume_shape) {
  const auto [ok, message] = core::_validateCurveDataForVolume(curves, volume_shape);
  return {ok, QString::fromStdString(message)};
}

const nd::Dict* WorkbenchWindowClass::_curves_dict() const { return _session->boundary().curvesDict(); }

QString WorkbenchWindowClass::_resolveCurveFromCombo(const QString& combo_text, int fallback_index) const {
  return QString::fromStdString(
      core::_resolveCurveFromCombo(_curves_dict(), _session->boundary().layerNames, combo_text.toStdString(), fallback_index));
}

// ---- view refresh ----------------------------------------------------------------------------

QString WorkbenchWindowClass::_current_map_name() const {
  if (!label_panel_form) throw std::runtime_error("the map list does not exist");
  const QString& name = _session->labelMaps().current();
  if (name.isEmpty()) throw std::runtime_error("no label map is selected");
  return name;
}

void WorkbenchWindowClass::_sync_current_map() {
  if (_map_list_binding)
    _map_list_binding->apply();
  else
    _session->setCurrentMap(QString());
}

void WorkbenchWindowClass::_refill_map_list(const QStringList& names) {
  if (!label_panel_form) return;
  MapListTree* tree = label_panel_form->treeWidget_maps;
  {
    // Emptying the list would report a selection of a row about to go.
    const QSignalBlocker block(tree);
    tree->setListData(names);
  }
  _sync_current_map();
}

namespace {
const nd::Value& entry_of(const std::optional<nd::Dict>& maps, const QString& name, const char* what) {
  if (!maps) throw std::runtime_error(std::string(what) + " holds nothing");
  const nd::Value* v = maps->find(name.toStdString());
  if (!v) throw nd::ValueError(std::string(what) + " has no entry '" + name.toStdString() + "'");
  return *v;
}
const nd::Array& map_of(const std::optional<nd::Dict>& maps, const QString& name, const char* what) {
  const nd::Value& v = entry_of(maps, name, what);
  if (!v.is_array()) throw nd::ValueError(std::string(what) + " entry '" + name.toStdString() + "' holds no image");
  return v.as_array();
}
}  // namespace

void WorkbenchWindowClass::updateVolumeShow(int) {
  if (!_session->images().volume.valid()) return;
  try {
    if (toolbox_form) {
      const QSignalBlocker block(toolbox_form->plainTextEdit_notes);
      toolbox_form->plainTextEdit_notes->setPlainText(_session->labelMaps().notes);
    }
    if (widget_labeler_a) {
      zolvix::VoxmarkPlot* plot = widget_labeler_a->voxmark_plot;
      plot->setVolumeData(_session->images().volume);
      _share_label_map(*plot, map_of(_session->labelMaps().maps, _current_map_name(), "volume_mask"));
      plot->setSlab(_session->boundary().slab, _session->boundary().top ? nd::Value(*_session->boundary().top) : nd::Value(),
                    _session->boundary().bottom ? nd::Value(*_session->boundary().bottom) : nd::Value());
      plot->setBoundaries(_session->boundary().upper, _session->boundary().lower);
    }
    // The image panel; its refresh brings the OCTA panel and the 3-D view along.
    _refreshVolumePlotDisplay();
    if (widget_labeler_a) fit_view(widget_labeler_a->voxmark_plot);
    if (widget_labeler_c) {
      zolvix::PixmarkPlot* plot = widget_labeler_c->pixmark_plot;
      plot->setDirection(1);
      plot->setTransposed(false);
      // An entry that holds nothing yet (a label en-face not built) is passed on as nothing: the
      // panel keeps its label image.
      const nd::Value& entry = entry_of(_session->labelMaps().enfaces, _current_map_name(), "enface_image_mask");
      _set_enface_plot_data(_session->boundary().displayEnface, entry.is_array() ? entry.as_array() : nd::Array(), true);
      const int frame = boundary_form ? boundary_form->spinBox_current_frame_idx->value() - 1 : 0;
      plot->setLineIndicatorPos(_scaled_enface_indicator_pos(frame));
      fit_view(plot);
    }
    _update_volume_status_bar();
    // Without the image panel, whose refresh brought them along, the OCTA panel and the 3-D view
    // are refreshed here.
    if (!widget_labeler_a) _refreshOctaDisplay();
    if (widget_labeler_octa && widget_labeler_octa->voxmark_plot->volumeData.valid())
      fit_view(widget_labeler_octa->voxmark_plot);
    if (!widget_labeler_a) _refreshLabel3DDisplay(true);
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error updating volume show: %s", e.what());
    if (widget_labeler_a) widget_labeler_a->clear_display();
    if (widget_labeler_octa) widget_labeler_octa->clear_display();
    if (widget_labeler_c) {
      widget_labeler_c->pixmark_plot->clear();
      widget_labeler_c->pixmark_plot->setLabelImageData(nd::Array());
    }
    _update_volume_status_bar();
  }
}

void WorkbenchWindowClass::_refreshVolumePlotDisplay() {
  if (!widget_labeler_a) return;
  const int frame = boundary_form ? boundary_form->spinBox_current_frame_idx->value() - 1 : 0;
  StackCanvas* panel = widget_labeler_a;
  if (panel->colorbar) panel->colorbar->setImageItem(panel->voxmark_plot->imageItemBFrame);
  panel->set_data_range(_session->images().range);
  panel->voxmark_plot->setCurrentFrameIndex(frame);
  panel->_updateDisplay();
  _refreshOctaDisplay(frame);
  _refreshLabel3DDisplay(true);
}

void WorkbenchWindowClass::_refreshOctaDisplay(std::optional<int> frame_idx) {
  if (!widget_labeler_octa) return;
  const int frame =
      frame_idx ? *frame_idx : (boundary_form ? boundary_form->spinBox_current_frame_idx->value() - 1 : 0);
  StackCanvas* panel = widget_labeler_octa;
  zolvix::VoxmarkPlot* plot = panel->voxmark_plot;
  panel->sync_overlay_colorbar(_session->images().octa.valid());
  if (_session->images().volume.valid()) {
    plot->setVolumeData(_session->images().volume);
    if (_session->labelMaps().maps && label_panel_form && !_session->labelMaps().current().isEmpty())
      _share_label_map(*plot, map_of(_session->labelMaps().maps, _current_map_name(), "volume_mask"));
    if (_session->boundary().slab && _session->boundary().top && _session->boundary().bottom) plot->setSlab(_session->boundary().slab, nd::Value(*_session->boundary().top), nd::Value(*_session->boundary().bottom));
    plot->setBoundaries(_session->boundary().upper, _session->boundary().lower);
    panel->set_data_range(_session->images().octa.valid() ? _session->images().octaRange : _session->images().range);
  } else if (_session->images().octa.valid()) {
    plot->setVolumeData(_session->images().octa);
    panel->set_data_range(_session->images().octaRange);
  } else {
    panel->clear_display();
    return;
  }
  plot->setCurrentFrameIndex(frame);
  panel->_updateDisplay();
}

void WorkbenchWindowClass::_refreshLabel3DDisplay(bool reset_camera) {
  if (!widget_label_3d) return;
  if (!_session->labelMaps().maps || !_session->images().volume.valid()) {
    widget_label_3d->clear();
    return;
  }
  if (!label_panel_form || _session->labelMaps().current().isEmpty()) {
    widget_label_3d->clear();
    return;
  }
  widget_label_3d->set_label_colormap(_get_label_colors());
  widget_label_3d->set_label_volume(map_of(_session->labelMaps().maps, _current_map_name(), "volume_mask"), reset_camera);
}

QDialog* WorkbenchWindowClass::_create_progress_dialog(const QString& title, const QString& text,
                                                       const std::function<void()>& cancle_callback) {
  auto* dialog = new QProgressDialog(text, QString(), 0, 0, _get_dialog_parent());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setMinimumDuration(0);
  if (cancle_callback)
    connect(dialog, &QProgressDialog::canceled, this, guard_slot("Voxmark: progress cancel", [cancle_callback] {
              cancle_callback();
            }));
  dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  dialog->show();
  QApplication::processEvents();
  dialog->setValue(0);
  return dialog;
}

void WorkbenchWindowClass::_update_progress_dialog(QDialog* msg, int value, const std::optional<QString>& text) {
  auto* dialog = qobject_cast<QProgressDialog*>(msg);
  if (!dialog) throw std::invalid_argument("not a progress dialog");
  dialog->setValue(value);
  if (text) dialog->setLabelText(*text);
  QApplication::processEvents();
  if (value == 1) dialog->close();
}

// ---- en-face square display ---------------------------------------------------------------------

int WorkbenchWindowClass::_square_enface_side(std::int64_t n_frames, std::int64_t n_cols) {
  if (n_frames <= 0 || n_cols <= 0) return 1;
  return int(std::max(n_frames, n_cols));
}

void WorkbenchWindowClass::_update_enface_square_state(std::int64_t n_frames, std::int64_t n_cols) {
  _enface_display_side = _square_enface_side(n_frames, n_cols);
  if (n_frames <= 0 || n_cols <= 0) {
    _enface_frame_scale = 1.0;
    _enface_ascan_scale = 1.0;
    return;
  }
  _enface_frame_scale = double(_enface_display_side) / double(n_frames);
  _enface_ascan_scale = double(_enface_display_side) / double(n_cols);
}

std::optional<std::pair<std::int64_t, std::int64_t>> WorkbenchWindowClass::_native_enface_shape() const {
  if (_session->images().volume.valid() && _session->images().volume.ndim() >= 3) return std::pair{_session->images().volume.dim(0), _session->images().volume.dim(2)};
  if (_session->boundary().displayEnface.valid() && _session->boundary().displayEnface.ndim() >= 2) return std::pair{_session->boundary().displayEnface.dim(0), _session->boundary().displayEnface.dim(1)};
  return std::nullopt;
}

std::vector<double> WorkbenchWindowClass::_scaled_enface_indicator_pos(double frame_pos) const {
  const double scale = _enface_frame_scale == 0.0 ? 1.0 : _enface_frame_scale;
  const double p = frame_pos * scale;
  return {p, p};
}

void WorkbenchWindowClass::_set_enface_plot_data(const nd::Array& image, const nd::Array& label, bool do_plot) {
  if (!widget_labeler_c) return;
  zolvix::PixmarkPlot* plot = widget_labeler_c->pixmark_plot;
  if (image.valid()) {
    _update_enface_square_state(image.dim(0), image.ndim() > 1 ? image.dim(1) : 0);
    plot->setImage(core::_nearest_square_upsample(image));
  }
  if (label.valid()) {
    _update_enface_square_state(label.dim(0), label.ndim() > 1 ? label.dim(1) : 0);
    plot->setLabelImageData(core::_nearest_square_upsample(label));
  }
  const int side = _enface_display_side > 0 ? _enface_display_side : 1;
  plot->setPlotSize({side, side});
  if (do_plot) plot->plot();
}

nd::Array WorkbenchWindowClass::_downsample_enface_label_from_plot(const nd::Array& display_label) const {
  if (!display_label.valid()) return {};
  const auto native = _native_enface_shape();
  if (!native) return display_label;
  return core::_nearest_square_downsample(display_label, native->first, native->second);
}

void WorkbenchWindowClass::_updateEnfaceLastSynced(const QString& label_name, const nd::Array& enface) {
  _session->labelMaps().setSyncedEnface(label_name, enface);
}

// ---- OCTA companion and overlay -------------------------------------------------------------------

std::optional<QString> WorkbenchWindowClass::_prompt_replace_or_overlay_volume() {
  return _open_volume->promptReplaceOrOverlay();
}

nd::Array WorkbenchWindowClass::_as_grayscale_volume(const nd::Array& image) { return io::asGrayscaleVolume(image); }

nd::Array WorkbenchWindowClass::_load_tiff_volume(const QString& file_path) { return io::readTiffVolume(file_path); }

nd::Array WorkbenchWindowClass::loadOCTAFile(const QString& file_path) { return io::readOctaFile(file_path); }

std::optional<QString> WorkbenchWindowClass::_find_associated_octa_file(const QString& volume_path) const {
  return session::VolumeSet::octaCompanion(volume_path);
}

void WorkbenchWindowClass::_try_auto_load_octa(const QString& volume_path) {
  const std::optional<QString> companion = _find_associated_octa_file(volume_path);
  if (!companion) return;
  // The volume is loaded by now: an OCTA companion that cannot be read is reported and the
  // volume stays loaded without an OCTA volume.
  nd::Array octa;
  QString error;
  try {
    octa = loadOCTAFile(*companion);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  apply_octa_companion(*this, *companion, octa, error);
}

bool WorkbenchWindowClass::_apply_octa_data(const nd::Array& given, const QString& file_path,
                                            const std::optional<QStringList>& sources) {
  return _open_volume->applyOcta(given, file_path, sources);
}

bool WorkbenchWindowClass::_confirm_octa_size_with_oct() { return _open_volume->confirmOctaSize(); }

nd::Value WorkbenchWindowClass::_read_volume_source_dict(const QString& file_path) {
  return _file_reader().readVolumeSourceDict(file_path);
}

nd::Array WorkbenchWindowClass::_load_volume_array_from_path(const QString& file_path, const QString& title) {
  return _file_reader().loadVolumeArrayFromPath(file_path, title);
}

bool WorkbenchWindowClass::_load_volume_file_as_overlay(const QString& file_path) {
  return _open_volume->loadVolumeFileAsOverlay(file_path);
}

void WorkbenchWindowClass::onLoadOCTA() { _open_volume->loadOcta(); }

// ---- custom loader calls (io::FileReader) ------------------------------------------------------

bool WorkbenchWindowClass::_using_custom_data_loader() const {
  return _file_reader().usingCustomDataLoader();
}

pyloader::Function WorkbenchWindowClass::_get_custom_data_loader() const {
  return _file_reader().customDataLoader();
}

nd::Array WorkbenchWindowClass::_call_custom_data_loader(const pyloader::Function& loader, const QString& file_path) {
  return _file_reader().callCustomDataLoader(loader, file_path);
}

std::optional<nd::Value> WorkbenchWindowClass::_prompt_loader_dict_field(const nd::Value& value, const QString& title) {
  return _file_reader().promptLoaderDictField(value, title);
}

nd::Value WorkbenchWindowClass::_resolve_custom_loader_dict(const nd::Value& loaded_data, const QString& title) {
  return _file_reader().resolveCustomLoaderDict(loaded_data, title);
}

nd::Array WorkbenchWindowClass::_coerce_loader_result_to_volume_array(const nd::Value& loaded_data,
                                                                      const QString& title) {
  return _file_reader().coerceLoaderResultToVolumeArray(loaded_data, title);
}

std::pair<std::optional<nd::Dict>, QString> WorkbenchWindowClass::_call_custom_label_loader(
    const pyloader::Function& loader, const QString& file_path) {
  return _file_reader().callCustomLabelLoader(loader, file_path);
}

std::pair<std::optional<nd::Dict>, QString> WorkbenchWindowClass::_normalize_label_loader_output(
    const nd::Value& result) {
  return io::FileReader::normalizeLabelLoaderOutput(result);
}

// ---- opening a volume from the side panel ---------------------------------------------------------

void WorkbenchWindowClass::onLoadVolume() { _open_volume->loadVolume(); }

void WorkbenchWindowClass::_make_open_volume() {
  _open_volume = std::make_unique<OpenVolume>(*_session, _dialogs, *_volume_loading, *_map_actions, extension_name);
  OpenVolume* action = _open_volume.get();
  connect(action, &OpenVolume::opened, this, [this](const QString& path, const QString& saveFolder) {
    if (!label_panel_form) return;
    label_panel_form->comboBox_current_fn->setToolTip(path);
    label_panel_form->lineEdit_savefolder->setText(saveFolder);
  });
  connect(action, &OpenVolume::octaApplied, this, [this] {
    if (widget_labeler_octa) widget_labeler_octa->arm_second_volume_colorbar(true);
    _refreshOctaDisplay();
    _update_volume_status_bar();
  });
  connect(action, &OpenVolume::octaCleared, this, [this] {
    if (widget_labeler_octa) _refreshOctaDisplay();
    _update_volume_status_bar();
  });
  connect(action, &OpenVolume::status, this, [this](const QString& text, int timeoutMs) {
    if (statusbar) statusbar->showMessage(text, timeoutMs);
  });
}

// After a new volume and its label maps are in place: refills the map list (first row current,
// signals blocked), the boundary controls and the frame spin boxes, then builds the slab, the
// display en-face and the current map's label en-face, which is remembered as last written back
// when `record_last_synced` is set. `reset_offsets` puts both boundary offsets back to 0.
void WorkbenchWindowClass::_refresh_maps_and_slab_after_load(bool reset_offsets, bool record_last_synced) {
  // Every caller shows the whole new state once it is in place (updateVolumeShow).
  const QScopedValueRollback wait(_views_wait_for_load, true);
  // Map list
  QStringList names;
  for (const auto& [name, value] : *_session->labelMaps().maps) names << QString::fromStdString(name);
  if (label_panel_form) {
    MapListTree* tree = label_panel_form->treeWidget_maps;
    {
      const QSignalBlocker block(tree);
      tree->setListData(names);
      tree->setSelectedItem(0);
    }
    _sync_current_map();
  }

  // The boundary choice is the session's: a new volume starts with its first and last layers,
  // at offset 0 for a file or with the offsets chosen before for a workspace array, and the
  // controls show it.
  session::BoundarySurface& surface = _session->boundary();
  surface.refreshLayerNames();
  session::BoundaryChoice start = surface.defaultChoice();
  if (!reset_offsets) {
    start.upperOffset = surface.choice.upperOffset;
    start.lowerOffset = surface.choice.lowerOffset;
  }
  if (surface.curvesDict()) _show_boundary_choice(start, /*show_offsets=*/true);

  const int frames = int(_session->images().volume.dim(0));
  if (boundary_form) {
    {
      const QSignalBlocker block(boundary_form->spinBox_current_frame_idx);
      boundary_form->spinBox_current_frame_idx->setRange(1, frames);
      boundary_form->spinBox_current_frame_idx->setValue(1);
    }
    boundary_form->spinBox_total->setRange(1, frames);
    boundary_form->spinBox_total->setValue(frames);
  }

  // Slab and en-face images: the boundaries the controls now choose, the display en-face in the
  // projection the en-face panel's menu shows, the label en-face of the current map.
  surface.selectBoundaries(start);
  const QString current = label_panel_form ? _current_map_name() : QString::fromStdString(_session->labelMaps().maps->keys().front());
  _session->rebuildEnfaces(current, session::BoundarySurface::Scope::SlabAndEnfaces, record_last_synced);
}

}  // namespace voxmark
