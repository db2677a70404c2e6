// Construction steps that build the forms and views into the docks: the toolbox, the boundary
// controls, the side panel, the labeling panels with the 3D view, and the keyboard shortcuts.
//
// Every step gives a control its range, contents or selection before it connects it, so no
// handler runs while the window is being built. Every connection runs its handler guarded.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTableView>
#include <QTextEdit>
#include <algorithm>
#include <optional>

#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/ui/bind/boundary_binding.h"
#include "zolvix_ext_voxmark/ui/bind/map_list_binding.h"
#include "zolvix_ext_voxmark/ui/bind/canvas_bindings.h"
#include "zolvix_ext_voxmark/ui/bind/side_panel_bindings.h"
#include "zolvix_ext_voxmark/ui/bind/toolbox_binding.h"
#include "zolvix_ext_voxmark/ui/bind/undo_key_relay.h"
#include "zolvix_ext_voxmark/ui/bind/view_bindings.h"

namespace voxmark {

namespace {
constexpr const char* kHandler = "Voxmark: handler";

// How each user action's failure is told (guard_action). The volume list's steps load a volume:
// like "Load Data..." they say a failure in the status bar.
constexpr ActionText kVolumeLoadFailed{nullptr, "Error Loading volume data:"};
constexpr ActionText kNotesFailed{"Error", "Failed to update the label notes:"};
constexpr ActionText kToolFailed{"Error", "Failed to change the tool:"};
constexpr ActionText kLoaderSettingsFailed{"Error", "Failed to change the loader settings:"};
constexpr ActionText kSaveFolderFailed{"Error", "Failed to select the save folder:"};
constexpr ActionText kSaveAsFailed{"Save Error", "Failed to save label map:"};
constexpr ActionText kSaveToWorkspaceFailed{"Save Error", "Failed to save to workspace:"};
constexpr ActionText kAddMapFailed{"Error", "Failed to add label map:"};
constexpr ActionText kLoadMapFailed{"Error", "Failed to load label map:"};
constexpr ActionText kAddLabelFailed{"Error", "Failed to add label:"};
constexpr ActionText kLabelListFailed{"Error", "Failed to change the label list:"};
constexpr ActionText kDeleteMapFailed{"Error", "Failed to delete label map:"};
constexpr ActionText kLoadCurveFailed{"Error", "Failed to load curve files:"};
constexpr ActionText kToolSizeFailed{"Error", "Failed to change the tool size:"};
constexpr ActionText kToolAngleFailed{"Error", "Failed to change the tool angle:"};
constexpr ActionText kLabelEditFailed{"Error", "Failed to apply the label edit:"};
constexpr ActionText kProjectionFailed{"Error", "Failed to change the projection:"};
constexpr ActionText kEnfaceEditFailed{"Error", "Failed to apply the en-face label edit:"};
constexpr ActionText kFrameFailed{"Error", "Failed to change the frame:"};

/// Gives the captions of one column of rows the width of the widest text among them, so the
/// fields beside them line up whatever the font; none is narrower than its own text.
void alignCaptions(std::initializer_list<QLabel*> captions) {
  int width = 0;
  for (QLabel* c : captions) width = std::max(width, c->sizeHint().width());
  for (QLabel* c : captions) c->setMinimumWidth(width);
}
}  // namespace

// ---- toolbox -----------------------------------------------------------------------------------

void WorkbenchWindowClass::setupToolbox() {
  if (!dock_top) throw std::runtime_error("the Tools dock does not exist");
  auto A = [this](const char* what, const ActionText& text, auto f) {
    return guard_action(_action_reporter, what, text, std::move(f));
  };

  widget_toolbox = new QWidget(this);
  toolbox_form = std::make_unique<Ui_BrushPanel>();
  toolbox_form->setupUi(widget_toolbox);
  Ui_BrushPanel& f = *toolbox_form;
  alignCaptions({f.label_5, f.label_8, f.label_10});
  alignCaptions({f.label_6, f.label_7, f.label_9});

  connect(f.plainTextEdit_notes, &QPlainTextEdit::textChanged, this,
          A("Voxmark: label notes", kNotesFailed, [this] { onLabelNotesChanged(); }));

  measurement_table_model = new LabelMeasurementTableModel(this);
  f.tableView->setModel(measurement_table_model);
  // The table shows the current map's counts (after the debounce of _measurement_timer).
  _measurement_binding = new MeasurementBinding(*measurement_table_model, *_measurement_timer, *_session, this);
  if (_status_binding)
    connect(_measurement_binding, &MeasurementBinding::workChanged, _status_binding, &StatusBarBinding::showBackgroundWork);
  f.tableView->horizontalHeader()->setStretchLastSection(false);
  // The label columns are sized here rather than by the header's resize-to-contents, which
  // measures and lays out every column again at each refresh of the counts: a new column gets the
  // width of its texts, a column whose text grew widens, and the others keep their width.
  f.tableView->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  {
    QTableView* table = f.tableView;
    const auto fit = [table](int first, int last, bool fresh) {
      QHeaderView* header = table->horizontalHeader();
      for (int c = std::max(first, 0); c <= last && c < header->count(); ++c) {
        const int want = std::max(header->sectionSizeHint(c), static_cast<const QAbstractItemView*>(table)->sizeHintForColumn(c));
        if (fresh ? want != header->sectionSize(c) : want > header->sectionSize(c)) header->resizeSection(c, want);
      }
    };
    QAbstractItemModel* model = measurement_table_model;
    connect(model, &QAbstractItemModel::columnsInserted, table,
            [fit](const QModelIndex&, int first, int last) { fit(first, last, true); });
    connect(model, &QAbstractItemModel::modelReset, table,
            [fit, model] { fit(0, model->columnCount() - 1, true); });
    connect(model, &QAbstractItemModel::dataChanged, table,
            [fit](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
              fit(topLeft.column(), bottomRight.column(), false);
            });
  }
  f.tableView->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  f.tableView->setStyleSheet(QStringLiteral(
      "QTableView { gridline-color: transparent; }"
      "QTableView::item { padding: 0px; margin: 0px; height: 16px; }"
      "QHeaderView::section { padding: 0px 2px; height: 16px; margin: 0px; }"));
  f.tableView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The row captions stay whole however narrow the strip gets; the label columns scroll.
  f.tableView->setMinimumWidth(f.tableView->verticalHeader()->sizeHint().width() + 2 * f.tableView->frameWidth());
  // The "Value" and "Note" tabs stand one above the other in the strip's height; with the
  // style's wide tab padding the second one went behind the bar's scroll arrows.
  f.tabWidget->tabBar()->setStyleSheet(QStringLiteral("QTabBar::tab { padding: 4px; }"));

  f.spinBox_size->setRange(1, 500);
  f.spinBox_propagation->setRange(1, 500);
  // The toolbox shows the session's tool settings and writes every change the user makes into
  // them; the canvases follow the settings (their bindings).
  _toolbox_binding = new ToolboxBinding(f, *_session, _action_reporter, this);
  // Nothing else tells that propagation needs Shift held: the box says it where the user looks
  // for it, and the status bar says it while a tool is on (_tool_hint).
  f.spinBox_propagation->setStatusTip(
      QStringLiteral("Propagation: a B-scan stroke made with Shift held reaches this many frames, the shown one first"));

  const struct {
    QToolButton* button;
    const char* icon;
    const char* tool;
    const char* canvasTool;
  } tools[] = {{f.toolButton_brush, "brushON", "brush", "brush"},
               {f.toolButton_change_label, "changeLabel", "changeLabel", "changelabel"},
               {f.toolButton_thres_low, "thresholdLow", "thresholdLow", "thresholdlower"},
               {f.toolButton_thres_up, "thresholdUp", "thresholdUp", "thresholdupper"},
               {f.toolButton_thres_range, "thresholdRange", "thresholdRange", "thresholdbetween"}};
  for (const auto& t : tools) {
    if (auto icon = getIcon(QString::fromLatin1(t.icon))) t.button->setIcon(*icon);
    t.button->setStatusTip(_tool_status_tip(QString::fromLatin1(t.canvasTool)));
    const QString tool = QString::fromLatin1(t.tool);
    // the checked flag of clicked is not needed: toolChanged reads the buttons itself
    connect(t.button, &QToolButton::clicked, this,
            A("Voxmark: tool choice", kToolFailed, [this, tool](bool = false) { toolChanged(tool); }));
  }

  dock_top->addWidget(widget_toolbox);
}

// ---- boundary controls -------------------------------------------------------------------------

void WorkbenchWindowClass::setupBoundaryWidget() {
  if (!dock_b) throw std::runtime_error("the Reference 1 dock does not exist");

  widget_boundary = new QWidget(this);
  boundary_form = std::make_unique<Ui_SurfacePanel>();
  boundary_form->setupUi(widget_boundary);
  Ui_SurfacePanel& f = *boundary_form;
  // The layer selectors and offsets are the session's boundary choice, the frame box its frame.
  _boundary_binding = new BoundaryBinding(f, *_session, _action_reporter, this);
  f.spinBox_total->setReadOnly(true);
  f.spinBox_total->setButtonSymbols(QAbstractSpinBox::NoButtons);
  dock_b->addWidget(widget_boundary);
}

// ---- side panel --------------------------------------------------------------------------------

void WorkbenchWindowClass::setupLabelPanel() {
  if (!dock_left) throw std::runtime_error("the Label variables dock does not exist");
  auto A = [this](const char* what, const ActionText& text, auto f) {
    return guard_action(_action_reporter, what, text, std::move(f));
  };

  widget_label_panel = new QWidget(this);
  label_panel_form = std::make_unique<Ui_FormLabelPanel>();
  label_panel_form->setupUi(widget_label_panel);
  Ui_FormLabelPanel& f = *label_panel_form;

  f.spinBox_total->setReadOnly(true);
  f.spinBox_total->setButtonSymbols(QAbstractSpinBox::NoButtons);

  connect(f.pushButton_load, &QPushButton::clicked, this, A("Voxmark: Load Data", kVolumeLoadFailed, [this] { onLoadVolume(); }));
  connect(f.pushButton_load_setting, &QPushButton::clicked, this, A("Voxmark: loader settings", kLoaderSettingsFailed, [this] { onLoadSetting(); }));
  connect(f.comboBox_current_fn, &QComboBox::currentIndexChanged, this, A("Voxmark: volume list file", kVolumeLoadFailed, [this](int i) { oncomboBox_changed(i); }));
  f.spinBox_current_idx->setRange(0, 0);
  // The number box, the total and the file list show the loaded set; what the user sets in the
  // volume list (position, auto-save and format, save folder) is the session's. Made before the
  // number box's handler is connected, so a new position is in the session before the step
  // that reads it runs.
  _volume_list_binding = new VolumeListBinding(f, *_session, _action_reporter, this);
  connect(f.spinBox_current_idx, &QSpinBox::valueChanged, this, A("Voxmark: volume list number", kVolumeLoadFailed, [this](int i) { onSpinbox_changed(i); }));
  connect(f.pushButton_prev, &QPushButton::clicked, this, A("Voxmark: previous volume", kVolumeLoadFailed, [this] { onPrevImage(); }));
  connect(f.pushButton_next, &QPushButton::clicked, this, A("Voxmark: next volume", kVolumeLoadFailed, [this] { onNextImage(); }));
  connect(f.pushButton_savefolder, &QPushButton::clicked, this, A("Voxmark: save folder", kSaveFolderFailed, [this] { onSelectSaveFolder(); }));
  connect(f.pushButton, &QPushButton::clicked, this, A("Voxmark: Save As", kSaveAsFailed, [this] { onSaveAs(); }));
  connect(f.pushButton_save_ws, &QPushButton::clicked, this, A("Voxmark: Save to WS", kSaveToWorkspaceFailed, [this] { onSaveToWorkspace(); }));
  connect(f.pushButton_add_map, &QPushButton::clicked, this, A("Voxmark: Add Label Map", kAddMapFailed, [this] { onAddLabelMap(); }));
  connect(f.pushButton_load_map, &QPushButton::clicked, this, A("Voxmark: Load Label Map", kLoadMapFailed, [this] { onLoadLabelMap(); }));
  f.pushButton_add_label->hide();
  connect(f.pushButton_add_label, &QPushButton::clicked, this, A("Voxmark: add label", kAddLabelFailed, [this] { onAddLabel(); }));

  f.treeWidget_labels->setListData(_session->labels().list());
  f.treeWidget_labels->setSelectedItem(0);
  connect(f.treeWidget_labels, &LabelListTree::SigDataChanged, this,
          A("Voxmark: label list edit", kLabelListFailed,
            [this](int idx, const core::LabelList& entries) { onLabelListChanged(idx, entries); }));
  // The list shows an edit before the window takes it: one that failed is shown no longer.
  connect(f.treeWidget_labels, &LabelListTree::SigDataChanged, this,
          guard_slot("Voxmark: label list", [this](int idx, const core::LabelList&) {
            LabelListTree& list = *label_panel_form->treeWidget_labels;
            if (list.listData() == _session->labels().list()) return;
            list.setListData(_session->labels().list());
            list.setSelectedItem(idx);
          }));
  // The selected label is the session's label to paint with.
  _label_list_binding = new LabelListBinding(*f.treeWidget_labels, *_session, _action_reporter, this);

  // The current map lives in the session; it follows the list's selection, read back from the
  // list itself (its selection signal names row 0 when no row is selected), and the list
  // shows the session's maps with the current map selected.
  _map_list_binding = new MapListBinding(*f.treeWidget_maps, *_session, _action_reporter, this);
  f.treeWidget_maps->setListData(label_map_list);
  f.treeWidget_maps->setSelectedItem(0);
  connect(f.treeWidget_maps, &MapListTree::SigItemDeleted, this,
          A("Voxmark: map deletion", kDeleteMapFailed,
            [this](const QList<MapListTree::RowRecord>& rows, const QString& name) { onMapItemDeleted(rows, name); }));
  // The list takes its row out before the session the map: after a deletion that failed it
  // shows the session's maps again.
  connect(f.treeWidget_maps, &MapListTree::SigItemDeleted, this,
          guard_slot("Voxmark: map list", [this](const QList<MapListTree::RowRecord>&, const QString&) {
            _map_list_binding->showMaps(/*markRow=*/true);
          }));

  connect(f.pushButton_load_curve, &QPushButton::clicked, this, A("Voxmark: Load Curve", kLoadCurveFailed, [this] { onLoadCurve(); }));
  f.comboBox_current_fn->setEnabled(false);
  for (QWidget* w : std::initializer_list<QWidget*>{f.spinBox_current_idx, f.label, f.spinBox_total, f.pushButton_prev,
                                                    f.pushButton_next, f.pushButton_savefolder, f.lineEdit_savefolder,
                                                    f.checkBox_autosave, f.radioButton_tif, f.radioButton_kvd})
    w->hide();
  dock_left->addWidget(widget_label_panel);
  // The side column keeps one width (extra width goes to the views), at least 250 and as wide
  // as the panel's buttons need for their captions. (The dock's title bar is hidden and its body
  // has no margins: the column is as wide as the panel.)
  const int sideWidth = std::max(250, widget_label_panel->minimumSizeHint().width());
  dock_left->setMaximumWidth(sideWidth);
  dock_left->setMinimumWidth(sideWidth);
}

// ---- labeling panels ---------------------------------------------------------------------------

void WorkbenchWindowClass::setupLabelerWidgets() {
  if (!dock_octa || !dock_a || !dock_c || !dock_3d) throw std::runtime_error("the view docks do not exist");
  if (!toolbox_form) throw std::runtime_error("the toolbox does not exist");
  auto G = [](auto f) { return guard_slot(kHandler, std::move(f)); };
  auto A = [this](const char* what, const ActionText& text, auto f) {
    return guard_action(_action_reporter, what, text, std::move(f));
  };

  widget_label_3d = new VoxelSceneView(this);
  widget_labeler_octa = new StackCanvas(this, nullptr, theme, QStringLiteral("octa"));
  widget_labeler_a = new StackCanvas(this, nullptr, theme, QStringLiteral("oct"));
  widget_labeler_c = new SliceCanvas(this);

  // Mouse position, tool size and angle carry the tag of the canvas that reports them; the
  // image panel (role "oct") reports as "v".
  const std::pair<StackCanvas*, PlotSource> volumePanels[] = {{widget_labeler_octa, PlotSource::Octa},
                                                               {widget_labeler_a, PlotSource::Volume}};
  for (const auto& entry : volumePanels) {
    zolvix::VoxmarkPlot* plot = entry.first->voxmark_plot;
    const PlotSource tag = entry.second;
    connect(plot, &zolvix::LabelCanvasBase::sigMousePosChanged, this,
            G([this, tag](const QPointF& pos) { onMousePosChanged(pos, tag); }));
    connect(plot, &zolvix::LabelCanvasBase::sigToolSizeChanged, this,
            A("Voxmark: tool size", kToolSizeFailed, [this, tag](int v) { onToolSizeChangedFromPlot(v, tag); }));
    connect(plot, &zolvix::LabelCanvasBase::sigToolAngleChanged, this,
            A("Voxmark: tool angle", kToolAngleFailed, [this, tag](int v) { onToolAngleChangedFromPlot(v, tag); }));
    // The canvases edit the session's map buffer in place and say which frames they wrote.
    connect(plot, &zolvix::VoxmarkPlot::sigFramesEdited, this,
            A("Voxmark: label edit", kLabelEditFailed,
              [this, plot](const QList<int>& frames) { onLabelFramesEdited(plot, frames); }));
    connect(plot, &zolvix::VoxmarkPlot::sigFramesEdited, this, G([this, plot] { _last_painted_canvas = plot; }));
    connect(plot, &zolvix::VoxmarkPlot::sigStrokeDropped, this,
            A("Voxmark: label edit", kLabelEditFailed,
              [this, plot](const QList<int>& frames) { onLabelStrokeDropped(plot, frames); }));
  }
  // The session holds the projection: it starts as the menu shows it, and every choice in the
  // menu goes to the session.
  _session->boundary().setProjection(_projection_from_menu());
  connect(widget_labeler_c->ui->comboBox_projection, &QComboBox::currentTextChanged, this,
          A("Voxmark: projection", kProjectionFailed, [this](const QString& t) { onProjectionChanged(t); }));
  {
    zolvix::PixmarkPlot* plot = widget_labeler_c->pixmark_plot;
    const PlotSource tag = PlotSource::Enface;
    connect(plot, &zolvix::LabelCanvasBase::sigMousePosChanged, this,
            G([this, tag](const QPointF& pos) { onMousePosChanged(pos, tag); }));
    connect(plot, &zolvix::LabelCanvasBase::sigToolSizeChanged, this,
            A("Voxmark: tool size", kToolSizeFailed, [this, tag](int v) { onToolSizeChangedFromPlot(v, tag); }));
    connect(plot, &zolvix::LabelCanvasBase::sigToolAngleChanged, this,
            A("Voxmark: tool angle", kToolAngleFailed, [this, tag](int v) { onToolAngleChangedFromPlot(v, tag); }));
    connect(plot, &zolvix::PixmarkPlot::sigLabelImageChanged, this,
            A("Voxmark: en-face label edit", kEnfaceEditFailed,
              [this](const nd::Array& img, const nd::Array& mask, int idx, const nd::Array& prev) {
                onLabelEnfaceChanged(img, mask, idx, prev);
              }));
    connect(plot, &zolvix::PixmarkPlot::sigLabelImageChanged, this, G([this, plot] { _last_painted_canvas = plot; }));
    connect(plot, &zolvix::PixmarkPlot::sigIndicatorChanged, this,
            A("Voxmark: en-face frame line", kFrameFailed, [this](const QList<double>& pos) { onIndicatorChanged(pos); }));
  }

  // Each panel follows the session through its binding: what its canvas paints with (the
  // toolbox's values and the label colours from the start), and what it shows.
  _octa_binding = new BscanBinding(*widget_labeler_octa, *_session, BscanBinding::Role::Octa, this);
  _image_binding = new BscanBinding(*widget_labeler_a, *_session, BscanBinding::Role::Image, this);
  _enface_binding = new EnfaceBinding(*widget_labeler_c, *_session, _enface_display_side, _enface_frame_scale,
                                      _enface_ascan_scale, this);
  _view3d_binding = new View3dBinding(*widget_label_3d, *_session, this);
  _bind_enface_press_gate();

  dock_octa->addWidget(widget_labeler_octa);
  dock_a->addWidget(widget_labeler_a);
  dock_c->addWidget(widget_labeler_c);
  dock_3d->addWidget(widget_label_3d);
}

// ---- keyboard ----------------------------------------------------------------------------------

void WorkbenchWindowClass::setupShortcuts() {
  QWidget* parent = _embed_parent ? _embed_parent.data() : static_cast<QWidget*>(this);
  for (const QPointer<QShortcut>& s : _shortcuts) delete s.data();  // a re-run replaces them
  _shortcuts.clear();
  const struct {
    Qt::Key key;
    int sign;
    bool byPropagation;
  } keys[] = {{Qt::Key_Up, -1, false}, {Qt::Key_Down, +1, false}, {Qt::Key_Left, -1, true}, {Qt::Key_Right, +1, true}};
  for (const auto& k : keys) {
    auto* shortcut = new QShortcut(QKeySequence(k.key), parent);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    const int sign = k.sign;
    const bool byPropagation = k.byPropagation;
    connect(shortcut, &QShortcut::activated, this,
            guard_action(_action_reporter, "Voxmark: frame step", kFrameFailed, [this, sign, byPropagation] {
              // Left and Right read the propagation step at the moment of the key press.
              const int step = byPropagation ? (toolbox_form ? _session->tools().propagation : 1) : 1;
              _nudge_frame_index(sign * step);
            }));
    _shortcuts.emplace_back(shortcut);
  }

  // Undo and redo reach the canvases from anywhere in the workbench, whichever widget has the
  // keys (a list, a button, the frame box) and also while the host window is not the active
  // one (right after a dialog closed): see UndoKeyRelay.
  delete _undo_keys.data();
  _undo_keys = new UndoKeyRelay(
      this, _action_reporter, [this](const QWidget* widget) { return _is_workbench_widget(widget); },
      [this](bool redo) { _undo_on_canvas(redo); });
}

zolvix::LabelCanvasBase* WorkbenchWindowClass::_undo_target() const {
  const std::vector<zolvix::VoxmarkPlot*> volumePlots = _volume_plots();
  std::vector<zolvix::LabelCanvasBase*> canvases(volumePlots.begin(), volumePlots.end());
  if (zolvix::PixmarkPlot* plot = _enface_plot()) canvases.push_back(plot);
  for (zolvix::LabelCanvasBase* canvas : canvases)
    if (canvas->hovered()) return canvas;
  return _last_painted_canvas.data();
}

void WorkbenchWindowClass::_undo_on_canvas(bool redo) {
  zolvix::LabelCanvasBase* canvas = _undo_target();
  if (!canvas) return;
  // The canvases share one map buffer: an undo waits while another canvas is painting into it
  // (a canvas ignores an undo during its own stroke).
  if (canvas->strokeActive()) return;
  const QPointer<zolvix::LabelCanvasBase> target = canvas;
  _after_strokes([target, redo] {
    if (!target) return;
    if (redo)
      target->redo();
    else
      target->undo();
  });
}

void WorkbenchWindowClass::_nudge_frame_index(int delta) {
  if (!_session->images().volume.valid() || !boundary_form) return;
  QWidget* focus = QApplication::focusWidget();
  if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus) ||
      qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QTextEdit*>(focus))
    return;  // the arrow keys belong to the text or number field
  QSpinBox* spin = boundary_form->spinBox_current_frame_idx;
  const int lo = spin->minimum(), hi = spin->maximum();
  if (hi < lo) return;
  const long long wanted = static_cast<long long>(spin->value()) + delta;
  const int target = static_cast<int>(std::max<long long>(lo, std::min<long long>(hi, wanted)));
  if (target == spin->value()) return;
  spin->setValue(target);  // runs onFrameIdxChanged
}

void WorkbenchWindowClass::keyReleaseEvent(QKeyEvent* event) {
  guarded(lcWindow(), "Voxmark: key release", [&] {
    if (event->key() == Qt::Key_Control) {
      for (zolvix::VoxmarkPlot* plot : _volume_plots()) plot->restore_cursor_after_ctrl();
      if (zolvix::PixmarkPlot* plot = _enface_plot()) plot->restore_cursor_after_ctrl();
    }
  });
  QMainWindow::keyReleaseEvent(event);
}

}  // namespace voxmark
