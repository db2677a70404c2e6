// Volume loading and display: the load sequence and its report, the refresh of the views from
// the loaded state (through their bindings), the boundary curves of a volume, the en-face
// panel's square display and the views of opening a volume from the side panel
// (ui/actions/open_volume.h).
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
#include "zolvix_ext_voxmark/ui/bind/canvas_bindings.h"
#include "zolvix_ext_voxmark/ui/bind/toolbox_binding.h"
#include "zolvix_ext_voxmark/ui/bind/view_bindings.h"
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
  // With an empty path the box opens with the general sentence alone. Otherwise the file is named
  // first, and in both cases the reason follows after a blank line.
  const QString where = path.isEmpty() ? QStringLiteral("Could not load volume data.")
                                       : QStringLiteral("Could not load volume data from:\n") +
                                             fs_locations::format_path_for_display(path);
  w._dialogs.message(QMessageBox::Warning, QStringLiteral("Load Failed"),
                  where + QStringLiteral("\n\n") + reason);
}

/// Tells the user that the label maps of a volume that opened were left out: the map file and
/// the reason, in one warning box.
void report_maps_left_out(WorkbenchWindowClass& w, const session::MapRefusal& refusal) {
  // The log gets the raw path, while the box shows the path formatted for display. An empty path
  // stands for maps that came from the label loader without a file to name.
  qCWarning(lcWindow, "Voxmark: the label maps of %s were not loaded; the volume opened with an empty map: %s",
            qPrintable(refusal.path.isEmpty() ? QStringLiteral("the label loader") : refusal.path),
            qPrintable(refusal.reason));
  // What the label loader returned is its own answer: the file it was given is only named.
  const QString where = refusal.path.isEmpty()
                            ? QStringLiteral("Could not load the label maps given by the label loader.")
                        : refusal.loaderAnswer
                            ? QStringLiteral("The label loader gave no label maps for:\n") +
                                  fs_locations::format_path_for_display(refusal.path)
                            : QStringLiteral("Could not load the label maps from:\n") +
                                  fs_locations::format_path_for_display(refusal.path);
  w._dialogs.message(QMessageBox::Warning, QStringLiteral("Label Map Not Loaded"),
                     where + QStringLiteral("\n\n") + refusal.reason +
                         QStringLiteral("\n\nThe volume was opened with an empty \"Default\" map."));
}

/// Empties the views that show the per-volume state, before a new volume is shown.
void clear_views_for_volume_load(WorkbenchWindowClass& w) {
  // A recount still waiting on the timer belongs to the volume that is going away, so it is
  // stopped before the table is emptied below.
  if (w._measurement_timer) w._measurement_timer->stop();
  // Side 1 is also what _square_enface_side gives for an empty en-face. With both scales at 1.0,
  // _scaled_enface_indicator_pos leaves a frame position unchanged until the new volume sets its
  // own values.
  w._enface_display_side = 1;
  w._enface_frame_scale = 1.0;
  w._enface_ascan_scale = 1.0;
  if (w.widget_labeler_octa) w.widget_labeler_octa->clear_display();
  if (w.widget_label_3d) w.widget_label_3d->clear();
  if (w.measurement_table_model) w.measurement_table_model->clear();
  w._update_volume_status_bar();
}

/// The "Segmentation Size Mismatch" warning with `text`.
void show_curve_mismatch(WorkbenchWindowClass& w, const QString& text) {
  w._dialogs.message(QMessageBox::Warning, QStringLiteral("Segmentation Size Mismatch"), text);
}

/// Makes what was read from the OCTA companion of a loaded volume its OCTA volume, or tells
/// the user why it could not be read (the volume stays loaded without an OCTA volume).
void apply_octa_companion(WorkbenchWindowClass& w, const QString& companion, const nd::Array& data,
                          const QString& error) {
  // A non-empty error wins over the data: it is logged and shown, and the data is not looked at.
  if (!error.isEmpty()) {
    qCWarning(lcWindow, "Error loading OCTA file %s: %s", qPrintable(companion), qPrintable(error));
    w._dialogs.message(QMessageBox::Warning, QStringLiteral("Load Failed"),
                       QStringLiteral("Could not load OCTA data from:\n") +
                           fs_locations::format_path_for_display(companion) + QStringLiteral("\n\n") + error);
    return;
  }
  // No error and no array means there is nothing to apply, so the function ends without a message.
  if (!data.valid()) return;
  // Keeps a failure to apply the OCTA data inside this function. If it escaped to
  // _show_load_report, the catch there would clear the volume that has just been loaded.
  try {
    w._apply_octa_data(data, companion);
  } catch (const std::exception& e) {
    // Calls itself once with an empty array and the exception's text, so the failure is reported
    // by the error branch above. The empty array cannot reach _apply_octa_data again, which ends
    // the recursion.
    apply_octa_companion(w, companion, {}, QString::fromUtf8(e.what()));
  }
}

}  // namespace

// ---- load sequence ---------------------------------------------------------------------------

void WorkbenchWindowClass::_prepareForVolumeLoad() { clear_views_for_volume_load(*this); }

// Folds the three outcomes into a bool: Refused and Failed both give false. Use _load_volume_entry
// where it matters whether the earlier volume is still in place.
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

// Links the window to the start and end signals of _volume_loading, which must exist by now
// because the connections are made on that object. The two handlers share one heap flag, kept
// alive by the copies in their captures, so that the end of a load knows what its start has
// stopped.
void WorkbenchWindowClass::_follow_volume_loading() {
  // A loader script keeps the event loop going while it reads: the table refresh waiting for
  // its debounce is held (a new volume recounts anyway; a refused load lets it run).
  auto tableRefreshHeld = std::make_shared<bool>(false);
  // idx counts from 0 and the message from 1: idx 0 with count 3 reads "1/3". A negative count
  // leaves the status bar as it is.
  connect(_volume_loading.get(), &VolumeLoading::loadStarting, this, [this, tableRefreshHeld](int idx, int count) {
    if (statusbar && count >= 0)
      statusbar->showMessage(QStringLiteral("Loading volume data... %1/%2").arg(idx + 1).arg(count));
    *tableRefreshHeld = _measurement_timer && _measurement_timer->isActive();
    // The flag is taken before the stop, since isActive() is false afterwards and the held refresh
    // would be forgotten.
    if (*tableRefreshHeld) _measurement_timer->stop();
  });
  connect(_volume_loading.get(), &VolumeLoading::loadEnded, this,
          [this, tableRefreshHeld](int idx, const session::LoadReport& report) {
            // After a refusal the earlier volume is still the one on show, so the refresh it was
            // waiting for is scheduled again. The flag is then cleared, ready for the next load.
            if (*tableRefreshHeld && report.outcome == VolumeLoad::Refused) _scheduleMeasurementTableUpdate();
            *tableRefreshHeld = false;
            // The wait cursor lasts until the handler ends. It is passed on by reference so that
            // the report can drop it before opening a message box.
            WaitCursor wait;
            _show_load_report(idx, report, wait);
          });
}

// Turns the report of a finished load into status text, log lines and message boxes. The cases are
// taken in order: cancelled, refused, failed, loaded. The returned outcome can differ from the
// report's: a Loaded report becomes Failed when the last display steps throw.
WorkbenchWindowClass::VolumeLoad WorkbenchWindowClass::_show_load_report(int vol_idx, const session::LoadReport& report,
                                                                         WaitCursor& wait) {
  const QString& path = report.path;
  // Shared by refusals and failures: the status bar gets an excerpt of the text, the log gets all
  // of it together with the index.
  const auto failed = [&](const QString& text) {
    if (statusbar) statusbar->showMessage(QStringLiteral("Error Loading volume data: ") + status_excerpt(text));
    qCCritical(lcWindow, "Error loading volume data at index %d: %s", vol_idx, qPrintable(text));
  };
  // The session holds the new entry unless it was refused, and the views show it (or, for a
  // failed load, nothing) already: they follow Session::volumeChanged.
  if (report.curveMismatch) show_curve_mismatch(*this, *report.curveMismatch);
  // Has to come before the general Refused branch, because a cancel carries that outcome too and
  // would otherwise end in a "Load Failed" box.
  if (report.outcome == VolumeLoad::Refused && report.cancelled) {
    // The user cancelled a loader script or the field picker: nothing failed, and the status
    // bar no longer tells of an earlier attempt.
    if (statusbar) statusbar->showMessage(QStringLiteral("Loading volume data cancelled"), 5000);
    qCInfo(lcWindow, "Loading volume data at index %d cancelled: %s", vol_idx, qPrintable(report.error));
    return VolumeLoad::Refused;
  }
  if (report.outcome == VolumeLoad::Refused) {
    // When nothing was read, the status bar names the path instead of the reason. The reason still
    // reaches the user through the box below.
    if (report.nothingRead) {
      if (statusbar) statusbar->showMessage(QStringLiteral("Error loading volume data from ") + path);
      qCWarning(lcWindow, "Error loading volume data from %s", qPrintable(path));
    } else {
      failed(report.error);
    }
    // The box waits for the user, so the normal cursor is brought back first.
    wait.release();
    report_volume_not_loaded(*this, path, report.error);
    return VolumeLoad::Refused;
  }
  // Common ending for a load that left no volume on show: used for a Failed report and for an
  // exception in the block below. It logs, releases the cursor, shows the box and gives Failed as
  // the result.
  const auto emptied = [&](const QString& text) {
    failed(text);
    wait.release();
    report_volume_not_loaded(*this, path, text);
    return VolumeLoad::Failed;
  };
  if (report.outcome == VolumeLoad::Failed) return emptied(report.error);

  // An exception from the steps up to the return undoes the load: the catch clears the session and
  // reports the volume as failed.
  try {
    // The session put the new volume in place (its current map, boundaries, slab, en-faces and
    // counts) and the views show it; the first entry's image panel starts at its full extent.
    const int n = int(_session->volumeSet().volumes->size());
    // Index 0 alone resets the image panel's range and applies an OCTA companion. Later entries
    // keep the current zoom. The companion was read during the load, so what arrives here is its
    // data or its error text.
    if (vol_idx == 0) {
      if (widget_labeler_a) widget_labeler_a->voxmark_plot->vb->autoRange();
      if (report.octaCompanion) apply_octa_companion(*this, *report.octaCompanion, report.octa, report.octaError);
    }
    if (report.labelChoiceCancelled) {
      // The user cancelled the label field picker: the volume opened with the empty map, and
      // the status bar says so as a cancel (no box: nothing failed).
      if (statusbar)
        statusbar->showMessage(QStringLiteral("Loading label map cancelled: volume data %1/%2 opened with an "
                                              "empty \"Default\" map").arg(vol_idx + 1).arg(n), 5000);
      qCInfo(lcWindow, "Loading label map for volume data at index %d cancelled: it opened with an empty map",
             vol_idx);
    } else if (statusbar) {
      // The position is counted from 1: index 1 of 4 volumes reads "2/4". The text goes away after
      // three seconds.
      statusbar->showMessage(QStringLiteral("Volume data loaded successfully: %1/%2").arg(vol_idx + 1).arg(n), 3000);
    }
    for (const QString& line : report.mapInfos) qCInfo(lcWindow, "Voxmark: %s", qPrintable(line));
    // The volume is on show: the label maps left out are told about once, over it.
    if (report.mapsLeftOut) {
      // Comes after the status text and the log lines, so these are already in place while the box
      // is open.
      wait.release();
      report_maps_left_out(*this, *report.mapsLeftOut);
    }
    return VolumeLoad::Loaded;
  } catch (const std::exception& e) {
    // The session is cleared before the box opens, so the views no longer show the half-finished
    // volume behind it.
    _session->clearFailedLoad();
    return emptied(QString::fromUtf8(e.what()));
  }
}

// No timeout is given, so the text stays until another message replaces it.
void WorkbenchWindowClass::_show_action_status(const QString& text) {
  if (statusbar) statusbar->showMessage(status_excerpt(text));
}

// ---- boundary curves -------------------------------------------------------------------------

nd::Value WorkbenchWindowClass::loadCurveFile(const QString& filePath) { return io::loadCurveFile(filePath); }

nd::Value WorkbenchWindowClass::_read_curve_file(const QString& filePath, QString& error) {
  return io::readCurveFile(filePath, error);
}

// The curves that core returns are handed back whether or not a mismatch was found. The mismatch
// just decides on the warning box, and show_warning = false keeps it quiet.
nd::Dict WorkbenchWindowClass::_loadCurveDataForVolume(const nd::Value& loaded_seg, const nd::Shape& volume_shape,
                                                        const QString& seg_path, bool show_warning) {
  std::optional<std::string> mismatch;
  nd::Dict result = core::load_curve_data_for_volume(loaded_seg, volume_shape, &mismatch);
  if (mismatch && show_warning)
    show_curve_mismatch(*this, QString::fromStdString(core::curve_mismatch_warning_text(seg_path.toStdString(), *mismatch)));
  return result;
}

// Does nothing without curves or without the boundary form. The layer names are renewed before the
// default choice is taken, because _resolveCurveFromCombo looks combo texts up in that same list.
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
  // The comparison is case-sensitive: "upper" gives the upper boundary, while "Upper" or an empty
  // text gives the lower one.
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

// Resolves against the curves and layer names the session holds at the time of the call. The
// curves pointer may be null when no curves are loaded and is passed on as it is.
QString WorkbenchWindowClass::_resolveCurveFromCombo(const QString& combo_text, int fallback_index) const {
  return QString::fromStdString(
      core::_resolveCurveFromCombo(_curves_dict(), _session->boundary().layerNames, combo_text.toStdString(), fallback_index));
}

// ---- view refresh ----------------------------------------------------------------------------

QString WorkbenchWindowClass::_current_map_name() const {
  // A caller gets a non-empty name or an exception, so it needs no check of its own. Without the
  // map list this throws even if the session has a current map.
  if (!label_panel_form) throw std::runtime_error("the map list does not exist");
  const QString& name = _session->labelMaps().current();
  if (name.isEmpty()) throw std::runtime_error("no label map is selected");
  return name;
}

// Redraws the views from the session's volume and ignores the index it is given. Without a valid
// volume it returns at once and leaves the views as they are. Each binding is tested because it
// may not exist.
void WorkbenchWindowClass::updateVolumeShow(int) {
  if (!_session->images().volume.valid()) return;
  try {
    if (_toolbox_binding) _toolbox_binding->showNotes();
    if (_image_binding) _image_binding->showVolume();
    if (_octa_binding) _octa_binding->showVolume();
    _refreshLabel3DDisplay(true);
    if (_enface_binding) _enface_binding->showVolume();
    _update_volume_status_bar();
  } catch (const std::exception& e) {
    // Some views may already show the new volume and others not, so the image, OCTA and en-face
    // views are all emptied rather than left in a mix. The status bar is updated here as well,
    // since the exception may have skipped the call above.
    qCCritical(lcWindow, "Error updating volume show: %s", e.what());
    for (BscanBinding* b : {_image_binding.data(), _octa_binding.data()})
      if (b) b->clear();
    if (_enface_binding) _enface_binding->clear();
    _update_volume_status_bar();
  }
}

// A smaller refresh than updateVolumeShow: notes, en-face and status summary stay untouched. It
// has no catch, so an exception from a binding reaches the caller.
void WorkbenchWindowClass::_refreshVolumePlotDisplay() {
  if (_image_binding) _image_binding->showVolume();
  _refreshOctaDisplay();
  _refreshLabel3DDisplay(true);
}

void WorkbenchWindowClass::_refreshOctaDisplay(std::optional<int>) {
  if (_octa_binding) _octa_binding->showOcta();
}

void WorkbenchWindowClass::_refreshLabel3DDisplay(bool reset_camera) {
  if (_view3d_binding) _view3d_binding->refresh(reset_camera);
}

// Builds a busy indicator rather than a percentage bar: the range 0 to 0 makes Qt show an endless
// animation, and the null button text leaves out the cancel button.
QDialog* WorkbenchWindowClass::_create_progress_dialog(const QString& title, const QString& text,
                                                       const std::function<void()>& cancle_callback) {
  auto* dialog = new QProgressDialog(text, QString(), 0, 0, _get_dialog_parent());
  // The dialog deletes itself when closed, so the caller holds a pointer it does not own.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->setWindowModality(Qt::WindowModal);
  // Shows the dialog at once instead of after Qt's default delay.
  dialog->setMinimumDuration(0);
  if (cancle_callback)
    connect(dialog, &QProgressDialog::canceled, this, guard_slot("Voxmark: progress cancel", [cancle_callback] {
              cancle_callback();
            }));
  // Changing the flags hides a widget in Qt, so show() has to come after this line.
  dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  dialog->show();
  // Lets the dialog paint before the caller starts work that blocks the event loop. Other waiting
  // events run here too, so slots of the window may be entered during this call.
  QApplication::processEvents();
  dialog->setValue(0);
  return dialog;
}

void WorkbenchWindowClass::_update_progress_dialog(QDialog* msg, int value, const std::optional<QString>& text) {
  auto* dialog = qobject_cast<QProgressDialog*>(msg);
  // The cast gives null for a null pointer as well as for another kind of dialog, so both end in
  // this exception.
  if (!dialog) throw std::invalid_argument("not a progress dialog");
  dialog->setValue(value);
  // Without a text the label keeps what it said before.
  if (text) dialog->setLabelText(*text);
  QApplication::processEvents();
  // The value 1 means finished. Closing also deletes the dialog, so the pointer must not be used
  // after the call that passes 1.
  if (value == 1) dialog->close();
}

// ---- en-face square display ---------------------------------------------------------------------

int WorkbenchWindowClass::_square_enface_side(std::int64_t n_frames, std::int64_t n_cols) {
  // An empty en-face gets side 1 instead of 0, which keeps the side usable as a size or divisor.
  if (n_frames <= 0 || n_cols <= 0) return 1;
  // The longer side sets the square, so neither axis loses samples: 400 frames by 512 columns give
  // 512.
  return int(std::max(n_frames, n_cols));
}

void WorkbenchWindowClass::_update_enface_square_state(std::int64_t n_frames, std::int64_t n_cols) {
  if (_enface_binding) _enface_binding->setSquare(n_frames, n_cols);
}

// Gives frames by columns before any stretching to a square. The volume decides when there is one,
// through its axes 0 and 2: a shape of 400 x 1024 x 512 gives 400 x 512. The en-face image is the
// second choice, and nullopt means that neither is usable.
std::optional<std::pair<std::int64_t, std::int64_t>> WorkbenchWindowClass::_native_enface_shape() const {
  if (_session->images().volume.valid() && _session->images().volume.ndim() >= 3) return std::pair{_session->images().volume.dim(0), _session->images().volume.dim(2)};
  if (_session->boundary().displayEnface.valid() && _session->boundary().displayEnface.ndim() >= 2) return std::pair{_session->boundary().displayEnface.dim(0), _session->boundary().displayEnface.dim(1)};
  return std::nullopt;
}

std::vector<double> WorkbenchWindowClass::_scaled_enface_indicator_pos(double frame_pos) const {
  // A scale of 0 counts as 1, since it would otherwise put every frame at position 0.
  const double scale = _enface_frame_scale == 0.0 ? 1.0 : _enface_frame_scale;
  const double p = frame_pos * scale;
  // Both entries hold the same scaled position: frame 100 at scale 1.28 gives {128, 128}.
  return {p, p};
}

void WorkbenchWindowClass::_set_enface_plot_data(const nd::Array& image, const nd::Array& label, bool do_plot) {
  if (_enface_binding) _enface_binding->show(image, label, do_plot);
}

// Brings a label painted on the square display back to the native en-face size, for example from
// 512 x 512 to 400 x 512. An invalid label gives an empty array, and with no native shape known
// the label comes back as it is. `into` is an optional buffer that the caller keeps between calls
// to save allocations.
nd::Array WorkbenchWindowClass::_downsample_enface_label_from_plot(const nd::Array& display_label, nd::Array* into) const {
  if (!display_label.valid()) return {};
  const auto native = _native_enface_shape();
  if (!native) return display_label;
  const auto [h, w] = *native;
  // The buffer is used just for a real resize of a 2-D label. Without a buffer, or with another
  // number of dimensions, an empty target or a label already at native size, the allocating
  // function takes over.
  if (!into || display_label.ndim() != 2 || h <= 0 || w <= 0 || (display_label.dim(0) == h && display_label.dim(1) == w))
    return core::_nearest_square_downsample(display_label, h, w);
  // `into` is written only while nothing else holds it.
  if (!into->valid() || into->dtype() != display_label.dtype() || into->shape() != nd::Shape{h, w} || !into->sole_owner())
    *into = nd::Array::uninitialized(display_label.dtype(), {h, w});
  // By now the buffer has the label's type, the native shape and no other holder. While an earlier
  // result still shares it, sole_owner() is false and a new array has been put in its place, so
  // that result keeps its values.
  core::_nearest_square_downsample_into(display_label, *into);
  return *into;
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
  // Having no companion is an ordinary case and ends without a message.
  if (!companion) return;
  // The volume is loaded by now: an OCTA companion that cannot be read is reported and the
  // volume stays loaded without an OCTA volume.
  nd::Array octa;
  QString error;
  try {
    octa = loadOCTAFile(*companion);
  } catch (const std::exception& e) {
    // The array is still invalid at this point, so the error text alone tells apply_octa_companion
    // what happened.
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
  // This and the forwarders below ask for the reader on every call and keep none in the window, so
  // they need _volume_loading to exist.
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
  // Called on the class itself, so unlike its neighbours it works without _volume_loading.
  return io::FileReader::normalizeLabelLoaderOutput(result);
}

// ---- opening a volume from the side panel ---------------------------------------------------------

void WorkbenchWindowClass::onLoadVolume() { _open_volume->loadVolume(); }

// _volume_loading and _map_actions are dereferenced here, so both must be made before this call.
// The side-panel and OCTA methods that go through _open_volume can be used after it.
void WorkbenchWindowClass::_make_open_volume() {
  _open_volume = std::make_unique<OpenVolume>(*_session, _dialogs, *_volume_loading, *_map_actions, extension_name);
  OpenVolume* action = _open_volume.get();
  connect(action, &OpenVolume::opened, this, [this](const QString& path, const QString& saveFolder) {
    // The path and save folder are shown in the label panel alone, so without that panel there is
    // nothing to update.
    if (!label_panel_form) return;
    label_panel_form->comboBox_current_fn->setToolTip(path);
    label_panel_form->lineEdit_savefolder->setText(saveFolder);
  });
  // The OCTA panel and the volume summary follow the session's OCTA volume (octaChanged); a new
  // one starts the panel's colour bar from the OCTA colours.
  connect(action, &OpenVolume::octaApplied, this, [this] {
    // The colour bar is armed before the refresh, so that the redraw right after it already finds
    // it armed.
    if (widget_labeler_octa) widget_labeler_octa->arm_second_volume_colorbar(true);
    _refreshOctaDisplay();
  });
  // Passes the action's own timeout on, so the action decides how long its text stays.
  connect(action, &OpenVolume::status, this, [this](const QString& text, int timeoutMs) {
    if (statusbar) statusbar->showMessage(text, timeoutMs);
  });
}

}  // namespace voxmark
