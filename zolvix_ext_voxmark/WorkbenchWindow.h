#pragma once
// The workbench window of one tool tab. The working state (volume set, image volumes, label
// list and label maps, boundary curves and slab, the en-face write-back, the counts, the tool
// settings, the frame and label on show) lives in its widget-free session (`session()`), which
// is its only truth: the window builds every panel and form, gives each a binding (ui/bind/)
// that connects it to the session signals of what it shows, and shows its dialogs through one
// dialog service (`dialogs()`).
//
// In the tool tab the window itself is never shown: its dock area and status bar live in the
// embed parent (the tab's boot shell), and so does every visible widget. Constructing the
// window creates the dock area at once and builds the rest one step per event-loop turn
// (status bar, docks, toolbox, boundary controls, side panel, labeling panels, shortcuts),
// then emits setupFinished.
//
// The methods are spread over several files: WorkbenchWindow.cpp (state, staged construction,
// dock area, status bar, docks, module set-up), WorkbenchWindow_setup.cpp (toolbox, boundary
// controls, side panel, labeling panels and their bindings, shortcuts), WorkbenchWindow_fanout.cpp
// (calls to the volume canvases, colour table), WorkbenchWindow_icons.cpp (icon store),
// WorkbenchWindow_tools.cpp (toolbox handlers, canvas notifications, label selection and notes),
// and the files of loading, editing, label maps, the volume list and drag and drop.

#include <QAbstractTableModel>
#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QPointF>
#include <QPointer>
#include <QShortcut>
#include <QStatusBar>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "nd/array.h"
#include "nd/value.h"
#include "plotkit/DockArea.h"
#include "zolvix/app/appContext.h"
#include "zolvix_extension_sdk.h"
#include "zolvix_ext_voxmark/BrushPanel.h"
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/ui/actions/drop_import.h"
#include "zolvix_ext_voxmark/ui/actions/host_link.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_settings.h"
#include "zolvix_ext_voxmark/MapListTree.h"
#include "zolvix_ext_voxmark/SidebarPanel.h"
#include "zolvix_ext_voxmark/SurfacePanel.h"
#include "zolvix_ext_voxmark/core/label_catalogue.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/core/slab.h"
#include "zolvix_ext_voxmark/io/file_reader.h"
#include "zolvix_ext_voxmark/session/enface_workers.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/panels/measurement_table_model.h"
#include "zolvix_ext_voxmark/SliceOverlayPanel/SliceCanvas.h"
#include "zolvix_ext_voxmark/StackOverlayPanel/StackCanvas.h"
#include "zolvix_ext_voxmark/ui/panels/panel_host.h"
#include "zolvix_ext_voxmark/ui/panels/plot_source.h"

class QDialog;

namespace zolvix {
class VoxmarkPlot;
class PixmarkPlot;
class LabelCanvasBase;
}  // namespace zolvix

namespace voxmark {

class VoxelSceneView;
class ToolboxBinding;
class BoundaryBinding;
class MapListBinding;
class BscanBinding;
class EnfaceBinding;
class View3dBinding;
class MeasurementBinding;
class StatusBarBinding;
class LabelListBinding;
class VolumeListBinding;
class MapActions;
class VolumeListActions;
class OpenVolume;
class VolumeLoading;
class LoaderSettingsAction;
struct WaitCursor;

class WorkbenchWindowClass : public QMainWindow, public PanelHost {
  Q_OBJECT
 public:
  /// Keywords: parentWindow (widget), app_context, theme (text, default "dark"), embed_parent
  /// (widget with a box layout); other keywords are ignored. A theme that is not a text is a
  /// zolvix::TypeError naming `theme`, an embed parent without a box layout one naming it.
  explicit WorkbenchWindowClass(const zolvix::KwArgs& kwargs = {});
  ~WorkbenchWindowClass() override;

  // ---- state model, in construction order ----------------------------------------------
  /// The link to the host that the actions read (the workspace, the workspace manager) when they
  /// run; `parentWindow` and `app_context` are its two members under the window's own names, so
  /// a change of either reaches the actions.
  HostLink _host_link;
  QPointer<QWidget>& parentWindow = _host_link.mainWindow;
  QPointer<zolvix::AppContext>& app_context = _host_link.appContext;
  QString theme = QStringLiteral("dark");
  QPointer<QWidget> _embed_parent;
  QString extension_name = QStringLiteral("Voxmark");
  QPointer<plotkit::DockArea> dock_area;
  bool _setup_complete = false;
  bool _setup_started = false;
  std::vector<QPointer<QShortcut>> _shortcuts;
  QPointer<plotkit::Dock> dock_left, dock_top, dock_a, dock_b, dock_c, dock_octa, dock_3d;
  /// The working state without widgets: the truth the views follow.
  std::unique_ptr<session::Session> _session = std::make_unique<session::Session>();
  /// The session the views follow.
  session::Session& session() const { return *_session; }
  bool _initial_dock_widths_applied = false;

  int _enface_display_side = 1;
  double _enface_frame_scale = 1.0;
  double _enface_ascan_scale = 1.0;

  QStringList label_map_list{QStringLiteral("Default")};
  QPointer<QLabel> status_data_shape, status_mouse_pos, status_pixel_value_pos;
  QPointer<QWidget> widget_label_panel;
  QPointer<QStatusBar> statusbar;
  std::unique_ptr<Ui_FormLabelPanel> label_panel_form;
  QPointer<QWidget> widget_toolbox;
  bool _drag_active = false;

  /// Coalesces the measurement table's redraws (150 ms after the last request).
  QTimer* _measurement_timer = nullptr;

  // ---- members the construction steps add ------------------------------------------------
  using SetupStep = void (WorkbenchWindowClass::*)();
  std::vector<SetupStep> _deferred_setup_steps;
  std::size_t _deferred_setup_index = 0;
  QPointer<QLabel> status_background_task;
  std::unique_ptr<Ui_BrushPanel> toolbox_form;
  /// Binds the toolbox to the session's tool settings.
  QPointer<ToolboxBinding> _toolbox_binding;
  /// Binds the boundary controls to the session's boundary choice.
  QPointer<BoundaryBinding> _boundary_binding;
  /// Binds the map list to the session's maps and current map.
  QPointer<MapListBinding> _map_list_binding;
  /// The bindings of the views to the session, each made with its view: the status bar, the
  /// measurement table, the label list, the volume list, the OCTA and image panels, the en-face
  /// panel and the 3-D view.
  QPointer<StatusBarBinding> _status_binding;
  QPointer<MeasurementBinding> _measurement_binding;
  QPointer<LabelListBinding> _label_list_binding;
  QPointer<VolumeListBinding> _volume_list_binding;
  QPointer<BscanBinding> _octa_binding;
  QPointer<BscanBinding> _image_binding;
  QPointer<EnfaceBinding> _enface_binding;
  QPointer<View3dBinding> _view3d_binding;
  QPointer<LabelMeasurementTableModel> measurement_table_model;
  QPointer<QWidget> widget_boundary;
  std::unique_ptr<Ui_SurfacePanel> boundary_form;
  QPointer<VoxelSceneView> widget_label_3d;
  QPointer<StackCanvas> widget_labeler_octa;
  QPointer<StackCanvas> widget_labeler_a;
  QPointer<SliceCanvas> widget_labeler_c;

  // ---- staged construction -----------------------------------------------------------------
  /// Runs once: the dock area now, the seven steps one per event-loop turn, then
  /// setupFinished one turn after the last step. A step that throws ends the chain there.
  void setupUI();
  void _run_deferred_setup();
  void setupDockArea();
  void setupStatusBar();
  void setupDocks();
  void setupToolbox();
  void setupBoundaryWidget();
  void setupLabelPanel();
  void setupLabelerWidgets();
  void setupShortcuts();

  /// Splits the dock area's width 35 % / 35 % / rest over the recognised horizontal
  /// splitters; succeeds at most once.
  void _apply_initial_dock_widths();
  /// (left, mid, right) column widths for a dock area `width` pixels wide.
  static std::array<int, 3> _initial_column_widths(int width);

  /// Rewrites the volume summary of the status bar (nothing before the status bar exists).
  void _update_volume_status_bar();
  /// A number as the volume summary writes it (%g with four significant digits, "nan", "inf").
  static QString _format_range_bound(double value);

  // ---- icons ---------------------------------------------------------------------------
  /// A new icon for one of the fifteen names (exact case), nothing for any other name.
  static std::optional<QIcon> getIcon(const QString& name);

  // ---- fan-out to the volume panels ----------------------------------------------------
  /// The volume panels that exist: the OCTA panel, then the image panel.
  std::vector<StackCanvas*> _iter_voxmarks() const;
  /// The canvases of _iter_voxmarks(), in that order.
  std::vector<zolvix::VoxmarkPlot*> _volume_plots() const;
  /// The en-face canvas, or null before the labeling panels exist.
  zolvix::PixmarkPlot* _enface_plot() const;
  /// Calls `call` on every volume panel's canvas, OCTA first. When `method_name` is one of the
  /// data-dependent canvas methods a canvas without a volume is left out. An exception thrown
  /// by a canvas ends the fan-out there and reaches the caller.
  void _apply_to_volume_plots(const char* method_name,
                              const std::function<void(zolvix::VoxmarkPlot&)>& call);
  /// Whether `method_name` is one of the fifteen canvas methods that need a volume.
  static bool _is_data_dependent(const char* method_name);
  /// The label colour table of the session's label list (the built-in catalogue when none is chosen).
  nd::Array _get_label_colors();
  /// The canvas a notice of `source` comes from (null: none).
  zolvix::LabelCanvasBase* _canvas_of(PlotSource source) const;
  /// Sets one tool setting of the session (the toolbox and the canvases follow).
  void _set_tool(int session::ToolSettings::*field, int value);
  /// What a canvas tool does with the mouse ("off" and unknown names: nothing), for the status
  /// tip of its button (StatusBarBinding::toolStatusTip).
  static QString _tool_status_tip(const QString& canvasTool);
  /// The status bar's standing message while a tool is on (StatusBarBinding::toolHint).
  QString _tool_hint() const;
  /// Shows _tool_hint() in the status bar, or takes an earlier hint away when the tool is off.
  void _show_tool_hint();

  // ---- keyboard --------------------------------------------------------------------------
  /// Moves the frame spin box by `delta` within its range (no volume, no boundary controls,
  /// focus in a text or number field, or no change: nothing happens).
  void _nudge_frame_index(int delta);
  /// Takes Ctrl+Z (undo), Ctrl+Shift+Z and Ctrl+Y (redo) wherever in the workbench the keys
  /// are, whatever widget has them (fields that edit their own text keep their own undo), also
  /// while the host window is not the active one; an application event filter made by
  /// setupShortcuts.
  QPointer<QObject> _undo_keys;
  /// The canvas whose labels changed last (a stroke, an undo or a redo).
  QPointer<zolvix::LabelCanvasBase> _last_painted_canvas;
  /// The canvas a keyboard undo or redo is for: the one under the cursor, else the one painted
  /// last; null when there is neither.
  zolvix::LabelCanvasBase* _undo_target() const;
  /// Undoes (or redoes) the last stroke of _undo_target(); nothing without one.
  void _undo_on_canvas(bool redo);

  // ---- dialogs -------------------------------------------------------------------------
  /// The parent of every message box and file dialog: the host window, else the dock area.
  QWidget* _get_dialog_parent() const;
  /// Shows every dialog of the window, each with the parent from _get_dialog_parent(); tests
  /// answer its dialogs through its hooks (runDialog, getOpenFileName, ...).
  DialogService _dialogs{[this] { return _get_dialog_parent(); }};
  /// The dialog service; tests answer its dialogs through its hooks.
  DialogService& dialogs() { return _dialogs; }
  /// Tells the user of a failed action (guard_action): a critical box through the dialog
  /// service, or, for the volume load, the status bar.
  ActionReporter _action_reporter{
      [this](const QString& title, const QString& text) { _dialogs.message(QMessageBox::Critical, title, text); },
      [this](const QString& text) { _show_action_status(text); }};
  /// The reporter of failed actions; tests make an action fail through its beforeAction hook.
  ActionReporter& actionReporter() { return _action_reporter; }
  /// Writes the failure of a volume load in the status bar.
  void _show_action_status(const QString& text);

  // ---- PanelHost -----------------------------------------------------------------------
  QWidget* host_widget() override { return this; }
  nd::Array host_volume_data() const override { return _session->images().volume; }
  std::optional<std::vector<double>> host_volume_data_range() const override { return _session->images().range; }
  nd::Array host_octa_data() const override { return _session->images().octa; }
  std::optional<std::vector<double>> host_octa_data_range() const override { return _session->images().octaRange; }
  StackCanvas* host_image_panel() const override;
  /// The image panel's contrast changed: the OCTA panel redraws its underlay.
  void onOctContrastChanged(double spin_low, double spin_high) override;

  // ---- handlers connected by the construction steps ------------------------------------
 public Q_SLOTS:
  /// Hands a worker's en-face plan to the session's write-back (writeBack().finish).
  void _onEnfaceSyncFinished(std::int64_t generation, voxmark::EnfacePlanResult result,
                             voxmark::MapIdentity map);
  void onLoadOCTA();
  void onLabelNotesChanged();
  void onBoundaryChanged();
  void generateEnfaceImages();
  void onFrameIdxChanged(int idx);
  void onToolSizeChanged(int size);
  void onSelectSaveFolder();
  void onLabelSelectionChanged(int data_idx);
  void onLabelListChanged(int idx, const voxmark::core::LabelList& data);
  void onMapSelectionChanged(const QString& selected_name);
  void onMapItemDeleted(const QList<voxmark::MapListTree::RowRecord>& result, const QString& itemName);
  void onAddLabelMap();
  void onAddLabel();
  void onSaveCurrentMap();
  void onSaveAs();
  void onSaveToWorkspace();
  void onPrevImage();
  void onNextImage();
  void oncomboBox_changed(int idx);
  void onSpinbox_changed(int idx);
  void onLoadLabelMap();
  void onLoadSetting();
  void onLoadVolume();
  void onLoadCurve();
  void toolChanged(const QString& tool);
  void onMousePosChanged(const QPointF& pos, PlotSource plotSource);
  void onToolSizeChangedFromPlot(int value, PlotSource plotSource);
  void onToolAngleChangedFromPlot(int value, PlotSource plotSource);
  /// Frames of the current map changed in `labelVolume`: copied into the map when it is another
  /// buffer (the map's own buffer is taken as it is), then every view follows.
  void onLabelVolumeChanged(const nd::Array& labelVolume,
                            const std::optional<QList<int>>& modifiedFrameRange);
  /// The B-scan canvas `origin` edited `frames` of the map buffer it shows (a stroke, an undo or
  /// a redo): the session takes the edit without a copy and every other view follows.
  void onLabelFramesEdited(zolvix::VoxmarkPlot* origin, const QList<int>& frames);
  /// The B-scan canvas `origin` dropped a stroke on `frames` after another party had written
  /// into them (VoxmarkPlot::sigStrokeDropped): the map the canvas painted in (found by its
  /// buffer, which need not be the current map any more) has those frames counted and
  /// projected again, and every other view draws them again.
  void onLabelStrokeDropped(zolvix::VoxmarkPlot* origin, const QList<int>& frames);
  void onLabelEnfaceChanged(const nd::Array& img, const nd::Array& changedMask,
                            int changedLabelIdx, const nd::Array& prev);
  void onIndicatorChanged(const QList<double>& indicatorPos);
  void onProjectionChanged(const QString& value);
  void onToolShapeChanged(const QString& shape);
  void onToolAngleChanged(int angle);
  void onToolHoleChanged(int hole_size);
  void onToolFilterChanged(int filter_size);
  void onThresholdLowChanged(int value);
  void onThresholdUpChanged(int value);
  void onPropagationChanged(int value);
  void onThresholdChanged(const QString& name, int value);

 public:
  /// Drag and drop aimed at the dock area goes to the window's own drag handlers (and is
  /// consumed), and so do the status tips of the widgets in it, which the window's status bar
  /// shows (the dock area may live outside the window); every other event passes on.
  bool eventFilter(QObject* obj, QEvent* event) override;
  /// Timer callbacks (connected as plain callables). _processPendingEnfaceSync runs the
  /// session's write-back (writeBack().process).
  void _processPendingEnfaceSync();
  void _processPendingMeasurementUpdate();

 public:
  // ---- volume loading and display (WorkbenchWindow_loading.cpp) ----
  /// Loads entry `vol_idx` of the file lists (volume, label maps, boundary curves), rebuilds
  /// the map list, the boundary controls, slab and en-face images and shows them everywhere.
  /// False when nothing was read or a step failed (both reported in the status bar and in a
  /// message box).
  bool loadVolumeData(int vol_idx = 0);
  /// How a volume load ended. Refused: the entry could not be read or does not fit (no file
  /// list, no volume, not three axes, label maps of another shape); the session was left
  /// exactly as it was. Failed: an error after the session had been replaced; the window is
  /// emptied.
  using VolumeLoad = session::LoadOutcome;
  /// Reading an entry of the volume set (VolumeLoading): the window follows its signals
  /// (_follow_volume_loading) and shows each load's report.
  std::unique_ptr<VolumeLoading> _volume_loading;
  void _follow_volume_loading();
  /// Makes `files` and their companions the volume set and loads its first entry
  /// (VolumeLoading::openFiles), then the report is shown; a refused load keeps the previous set.
  VolumeLoad _open_volume_files(const QStringList& files);
  /// loadVolumeData with its outcome (VolumeLoading::loadEntry): everything of the entry is
  /// read and checked first, and only an entry that is good replaces the loaded volume, its
  /// maps and its curves.
  VolumeLoad _load_volume_entry(int vol_idx);
  /// Shows what loading entry `vol_idx` ended with: the views of the new volume, or the
  /// messages of a refused or failed load. Called with the wait cursor `wait` on; it is given
  /// back before a message box shows.
  VolumeLoad _show_load_report(int vol_idx, const session::LoadReport& report, WaitCursor& wait);
  /// The reader files are loaded with: the session's loader choice, the window's dialogs.
  io::FileReader _file_reader() const;
  /// Empties the views that show the per-volume state once the session holds a new volume.
  void _prepareForVolumeLoad();

  /// The host reader's result for a boundary-curve file chosen by its extension; None for a
  /// missing file, another extension or a reader failure (printed, not thrown).
  static nd::Value loadCurveFile(const QString& filePath);
  /// As loadCurveFile, with the reader's reason for refusing the file put into `error` (left
  /// empty when nothing went wrong) in place of the printed line.
  static nd::Value _read_curve_file(const QString& filePath, QString& error);
  /// Tells the user (a "Load Failed" box, and the log) that the curve file `filePath` was not
  /// loaded because its reader refused it for `reason` (the error of _read_curve_file).
  void _report_unreadable_curve_file(const QString& filePath, const QString& reason);
  /// The curve set to use: the resolved and valid one, else the default set (with the
  /// "Segmentation Size Mismatch" warning when a resolved set does not fit).
  nd::Dict _loadCurveDataForVolume(const nd::Value& loaded_seg, const nd::Shape& volume_shape,
                                   const QString& seg_path = {}, bool show_warning = true);
  /// Refills both layer selectors from the session's curves (upper: first, lower: last) with the
  /// controls' signals blocked; nothing changes while there are no curves.
  void _updateBoundaryLayerControls(bool reset_offsets = true);
  /// The boundary the controls choose: exactly "upper" reads the upper controls, any other text
  /// the lower ones. Throws nd::ValueError "No curves available in curve data".
  nd::Array _getBoundaryFromControls(const QString& layer);
  /// The boundary controls show the layers of the curves with `choice`'s layers selected and,
  /// when `show_offsets`, its offsets (signals blocked).
  void _show_boundary_choice(const session::BoundaryChoice& choice, bool show_offsets);
  /// The layers and offsets the boundary controls show (empty without the controls).
  session::BoundaryChoice _boundary_choice_from_controls() const;
  /// The projection the en-face panel's menu shows (Mean without the panel).
  core::ProjectionKind _projection_from_menu() const;
  /// The curve operations of the window over the core functions (curves that arrive from a file
  /// or the workspace are taken by the session's BoundarySurface::acceptCurves).
  static nd::Dict createZeroSeg(const nd::Shape& volume_size);
  static std::optional<nd::Dict> _resolveCurveData(const nd::Value& loaded_seg);
  static std::pair<bool, QString> _validateCurveDataForVolume(const nd::Dict& curve_data, const nd::Shape& volume_shape);
  /// The "curves" mapping of the session's curves when it is a non-empty mapping; else null.
  const nd::Dict* _curves_dict() const;
  /// The layer name for a combo box text (display name, layer name, else the clamped fallback).
  QString _resolveCurveFromCombo(const QString& combo_text, int fallback_index = 0) const;

  /// Full refresh of every view and the status bar from the loaded state (idx is not used): the
  /// views hear of the loaded volume again (Session::volumeChanged); nothing without a volume.
  void updateVolumeShow(int idx);
  /// The image panel, the OCTA panel and the 3-D view from the loaded state.
  void _refreshVolumePlotDisplay();
  /// The OCTA panel from the loaded state, at the session's frame (BscanBinding::showOcta).
  void _refreshOctaDisplay(std::optional<int> frame_idx = std::nullopt);
  /// The 3-D view from the loaded state (View3dBinding::refresh).
  void _refreshLabel3DDisplay(bool reset_camera = false);
  /// The current map's name (the session's, which follows the selected row of the map list);
  /// throws when no map is current or the map list does not exist.
  QString _current_map_name() const;

  /// En-face square display state and the calls that feed the en-face canvas.
  /// The side of the square an en-face of (n_frames, n_cols) is shown in: the larger size, or 1
  /// when either size is not positive.
  static int _square_enface_side(std::int64_t n_frames, std::int64_t n_cols);
  void _update_enface_square_state(std::int64_t n_frames, std::int64_t n_cols);
  std::optional<std::pair<std::int64_t, std::int64_t>> _native_enface_shape() const;
  std::vector<double> _scaled_enface_indicator_pos(double frame_pos) const;
  /// The en-face panel shows `image` and `label`, each when given (EnfaceBinding::show).
  void _set_enface_plot_data(const nd::Array& image = {}, const nd::Array& label = {}, bool do_plot = true);
  /// The panel's square label image at the map's native size. With `into`, a buffer of that
  /// shape that nothing else holds is written and returned (else `into` gets a new one).
  nd::Array _downsample_enface_label_from_plot(const nd::Array& display_label, nd::Array* into = nullptr) const;
  /// Remembers a copy of `enface` as the last synchronised label en-face of a map (an invalid
  /// array removes the entry).
  void _updateEnfaceLastSynced(const QString& label_name, const nd::Array& enface);

  /// "Load Data..." and "Load OCTA" (onLoadVolume, onLoadOCTA and the two below delegate to it).
  std::unique_ptr<OpenVolume> _open_volume;
  /// Makes _open_volume and connects the views that follow it.
  void _make_open_volume();
  /// "Loader Settings" (onLoadSetting delegates to it).
  std::unique_ptr<LoaderSettingsAction> _loader_settings_action;
  /// "replace", "overlay" or nothing (cancelled): asked when a volume is opened over a loaded one.
  std::optional<QString> _prompt_replace_or_overlay_volume();
  bool _load_volume_file_as_overlay(const QString& file_path);
  /// Loads the OCTA file stored beside a freshly loaded volume, when there is one.
  void _try_auto_load_octa(const QString& volume_path);
  /// A stack as a (frames, rows, cols) grey volume: a page gets a frame axis, colour channels
  /// (last axis of 3 or 4) become grey; nothing (invalid) for other shapes.
  static nd::Array _as_grayscale_volume(const nd::Array& image);
  static nd::Array _load_tiff_volume(const QString& file_path);
  /// An OCTA file read by its suffix (.ssada .dcm .octa .mat .tif .tiff); invalid for nothing.
  static nd::Array loadOCTAFile(const QString& file_path);
  /// The first existing OCTA companion beside a volume file.
  std::optional<QString> _find_associated_octa_file(const QString& volume_path) const;
  /// OpenVolume::applyOcta: makes `data` the OCTA volume (Session::setOcta) and `sources`, when
  /// given, the OCTA file list; asks whether to clear it when it does not fit the volume. A 2-D
  /// array becomes one frame; any other shape but three axes is refused with a warning (false,
  /// the OCTA volume and the file list held before stay).
  bool _apply_octa_data(const nd::Array& data, const QString& file_path,
                        const std::optional<QStringList>& sources = std::nullopt);
  bool _confirm_octa_size_with_oct();
  /// What a volume source file gives before any conversion: the custom data loader's result
  /// when one is chosen, else the mapping of a ".mat" or ".kvd" file; None for anything else.
  nd::Value _read_volume_source_dict(const QString& file_path);
  /// An array read from a file: a mapping from _read_volume_source_dict (through the field
  /// picker), else the OCTA readers, else the host's volume reader; invalid when none gives one.
  nd::Array _load_volume_array_from_path(const QString& file_path, const QString& title);

  /// The user's loader functions: the choice, the lookup, the calls and what their results
  /// become (a volume array; label maps by name and notes).
  bool _using_custom_data_loader() const;
  pyloader::Function _get_custom_data_loader() const;
  nd::Array _call_custom_data_loader(const pyloader::Function& loader, const QString& file_path);
  std::pair<std::optional<nd::Dict>, QString> _call_custom_label_loader(const pyloader::Function& loader,
                                                                         const QString& file_path);
  static std::pair<std::optional<nd::Dict>, QString> _normalize_label_loader_output(const nd::Value& result);
  /// The value of the field the user picks from a mapping (the wait cursor lifted meanwhile).
  std::optional<nd::Value> _prompt_loader_dict_field(const nd::Value& data, const QString& title);
  nd::Value _resolve_custom_loader_dict(const nd::Value& loaded_data, const QString& title);
  nd::Array _coerce_loader_result_to_volume_array(const nd::Value& loaded_data, const QString& title);

  /// A busy-indicator progress dialog (a QProgressDialog without cancel button, window-modal,
  /// frameless, shown at once); its cancel signal calls `cancle_callback` when one is given.
  QDialog* _create_progress_dialog(const QString& title, const QString& text,
                                   const std::function<void()>& cancle_callback = {});
  /// Sets the value (and the label text when given) and processes pending events; the value 1
  /// marks the end of the work and closes the dialog.
  void _update_progress_dialog(QDialog* msg, int value, const std::optional<QString>& text = std::nullopt);
  // ---- end of volume loading and display ----

  // ---- editing, en-face write-back and measurements (WorkbenchWindow_editing.cpp) ----
  /// Requests the write-back of the en-face panel's label image into the current map: advances
  /// the token, takes a snapshot (not while an undo waits) and restarts the timer (50 ms, or
  /// 0 ms when `immediate`).
  void _scheduleEnfaceSync(bool immediate = false);
  /// Keeps a native-size copy of the en-face panel's label image; false when there is none.
  bool _captureEnfaceSnapshot();
  /// Requests a measurement table refresh `delay_ms` after the last request.
  void _scheduleMeasurementTableUpdate(int delay_ms = 150);
  /// Rewrites the status bar's background-work field from both timers and the worker.
  void _updateBackgroundSyncStatus();
  /// The session's current map, empty when no map is selected or the map list does not exist.
  QString _editing_current_map() const;
  /// The label en-face of map `name`, built from the map over the current slab when its entry
  /// holds nothing yet; throws nd::ValueError when the map or its en-face entry is missing.
  nd::Array _editing_label_enface(const QString& name);
  /// The frames a canvas is painting into the current map right now (its mouse button held).
  std::vector<std::int64_t> _frames_being_painted() const;
  /// Runs `write` (a write into the current map from outside the canvases, or an undo) at once
  /// when no canvas is painting, else once every stroke has ended, in the order held: a stroke's
  /// undo step never includes what another party wrote meanwhile.
  void _after_strokes(std::function<void()> write);
  void _run_writes_held_for_strokes();
  std::vector<std::function<void()>> _writes_held_for_strokes;
  QTimer* _held_writes_timer = nullptr;
  /// Gives the session's write-back controller what it reads from the window (the views follow
  /// its signals through their bindings).
  void _bind_enface_writeback();
  /// Makes every press on the en-face panel meet the en-face the user chose: a rebuild still
  /// waiting for the boundary debounce (curves just loaded, a boundary or offset changed) runs
  /// before the press reaches the canvas, so a stroke paints on the slab's en-face and is
  /// written back over that slab. Made by setupLabelerWidgets.
  void _bind_enface_press_gate();
  // ---- end of editing, en-face write-back and measurements ----

  // ---- label maps, labels and saving (WorkbenchWindow_labelmaps.cpp) ----

  /// Adding a map, saving the maps and loading label-map files (onAddLabelMap, the save
  /// handlers, onLoadLabelMap and _load_label_map_file delegate to it).
  std::unique_ptr<MapActions> _map_actions;
  /// Makes _map_actions and connects the views that follow it.
  void _make_map_actions();
  /// Quick save of every map beside the save folder: label stack (false) or .kvd (true).
  void onSaveCurrentMap(bool isSaveKvd);
  /// {"maps", "labels", "notes"} over the session's maps, label list and notes.
  nd::Dict _label_map_save_payload();
  /// Loads one label-map file and merges its maps after the existing ones (a volume must be
  /// loaded). Errors other than those of the tagged-data readers reach the caller.
  void _load_label_map_file(const QString& file_path);
  /// A's entries followed by B's under unique names (key, key_1, key_2, ...).
  static nd::Dict merge_dicts_unique_keys(const nd::Dict& A, const nd::Dict& B);
  // ---- end of label maps, labels and saving ----

  // ---- drag and drop and workspace import (WorkbenchWindow_dragdrop.cpp) ----
  /// Local paths of a drag's URLs (or, without any, of its text), existing ones normalised,
  /// first occurrences in order.
  static QStringList _urls_to_local_paths(const QMimeData* mime_data);
  /// Whether the workbench takes a drag of `mime_data`: URLs (files and folders), or a text
  /// that begins with "ws." (a workspace variable).
  static bool _takes_drag(const QMimeData* mime_data);
  /// Whether `widget` is part of the workbench: the window, the dock area, the status bar or
  /// a widget inside one of them.
  bool _is_workbench_widget(const QWidget* widget) const;
  /// Several widgets of the workbench take drags for themselves (the graphics views of the
  /// canvases accept every drag and refuse it on the first move, text fields take text), so
  /// the drags the window takes never reach the window over them. An application event filter
  /// (made with the dock area) hands the drag events of such a widget to this method, which
  /// passes a drag the window takes (_takes_drag) to the window's drag handlers, as the dock
  /// area's filter does, and consumes it; true when it did. Drags that start inside the
  /// workbench (text moved between its fields) stay with the widget.
  bool _relay_drag_event(QObject* obj, QEvent* event);
  /// The widget whose drag _relay_drag_event hands to the window (null: none).
  QPointer<QWidget> _relayed_drag_target;
  /// The application event filter that calls _relay_drag_event (made once by
  /// _make_drag_relay, which setupDockArea calls); it goes first when the window goes.
  QPointer<QObject> _drag_relay;
  void _make_drag_relay();
  /// Sorts dropped files by kind and loads them, and imports workspace variables; made with
  /// the window (_make_drop_import). The methods below hand their work to it.
  std::unique_ptr<DropImport> _drop_import;
  void _make_drop_import();
  QStringList _scan_directory_for_files(const QString& directory_path);
  void _load_dropped_files(const QStringList& file_paths);
  std::optional<QString> _detect_file_type(const QString& file_path, const QString& app_name);
  std::pair<QStringList, QStringList> _prompt_dropped_file_type(const QStringList& file_paths);
  bool load_dropped_volume_files(const QStringList& volume_files);
  void load_dropped_label_files(const QStringList& label_files);
  void load_dropped_curve_files(const QStringList& curve_files);
  void load_dropped_octa_files(const QStringList& octa_files);
  void _load_workspace_variable(const QString& var_name);
  static QString _detect_variable_type(const nd::Value& var_data);
  void _load_volume_from_array(const QString& var_name, const nd::Value& var_data);
  void _load_label_from_array(const QString& var_name, const nd::Value& var_data);
  void _load_octa_from_array(const QString& var_name, const nd::Value& var_data);
  // ---- end of drag and drop and workspace import ----

  // ---- volume list stepping and side-panel loading (WorkbenchWindow_volumelist.cpp) ----

  /// Stepping through the volume list, the save folder and loading curve files (onPrevImage,
  /// onNextImage, onSpinbox_changed, onSelectSaveFolder, onLoadCurve and
  /// _report_unreadable_curve_file delegate to it).
  std::unique_ptr<VolumeListActions> _volume_list_actions;
  /// Makes _volume_list_actions and connects the views that follow it.
  void _make_volume_list_actions();
  /// Selects row `idx` of the file combo box (without its signal) and shows the entry's full
  /// path as its tool tip; nothing for a position outside the volume list
  /// (VolumeListBinding::showPosition).
  void _show_volume_list_position(int idx);
  // ---- end of volume list stepping and side-panel loading ----

  // ---- unsaved label edits and closing the tab (WorkbenchWindow_unsaved.cpp) ----
  /// Called before the tab closes (or the host quits). With unsaved label changes (the session
  /// is dirty) it asks "Save", "Discard" or "Cancel" through runDialog; Save runs the Save As
  /// flow. True when the tab may close: nothing unsaved, discarded, or saved; false for Cancel
  /// and for a save that was cancelled or failed.
  bool _maybe_save_before_close();
  /// Called after the user chose to replace the loaded volume ("Load Data...", a dropped
  /// volume file or workspace variable) and before the new volume is read: the same question
  /// as on close, asked only with unsaved label changes. True when the load may go on: nothing
  /// unsaved, discarded, or saved; false for Cancel and for a save that was cancelled or
  /// failed, which change nothing.
  bool _maybe_save_before_replace();
  /// The question of the two above (MapActions::maybeSaveUnsavedEdits): `question` ends the
  /// box's text, `what` ends the log line of a discard.
  bool _maybe_save_unsaved_edits(const QString& question, const char* what);
  // ---- end of unsaved label edits and closing the tab ----

 Q_SIGNALS:
  void setupFinished();

 protected:
  void keyReleaseEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

/// The one-time set-up of the window module: the toolkit's image axis order ("row-major") and
/// view background ("#1515153c"). Runs once per process, before the first window is built.
void workbench_module_setup();
/// How often the set-up has run in this process (0 or 1).
int workbench_module_setup_count();

/// The loaded window module: what the boot needs of it.
struct WindowModule {
  std::function<QMainWindow*(const zolvix::KwArgs&)> WorkbenchWindowClass;
};

/// Loads the window module once per process (a failed load is retried by the next caller)
/// and returns it; a module that cannot be loaded throws.
const WindowModule& load_window_module();
/// How often the module has been loaded in this process (0 or 1).
int window_module_load_count();
/// Replaces how the module is loaded (tests simulate a failing or counting load with it) and
/// forgets a module already loaded.
void set_window_module_loader(std::function<WindowModule()> loader);

}  // namespace voxmark
