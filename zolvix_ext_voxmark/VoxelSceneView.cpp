#include "zolvix_ext_voxmark/VoxelSceneView.h"

#include <algorithm>
#include <mutex>

#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QSize>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

#include <vtkCallbackCommand.h>
#include <vtkCameraOrientationRepresentation.h>
#include <vtkCameraOrientationWidget.h>
#include <vtkCommand.h>
#include <vtkInteractorObserver.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include "common/guard.h"
#include "zolvix_ext_voxmark/icons/icon_resources.h"

namespace voxmark {

namespace {

struct ModuleState {
  std::optional<VtkBackendChoice> choice;
  View3dFlags flags;
};

ModuleState& module_state() {
  static ModuleState state;
  return state;
}

const ModuleState& decided_module_state() {
  ModuleState& s = module_state();
  if (!s.choice) {
    const QString platform = QGuiApplication::platformName();
    const bool offscreen = platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
    const bool x11 = offscreen || platform == QLatin1String("xcb");
    s.choice = choose_vtk_backend(platform, x11 && x_display_available());
  }
  if (s.choice->backend == VtkBackend::None) {
    s.flags = View3dFlags{};
  } else {
    s.flags = probe_volume_mappers();
  }
  return s;
}

}  // namespace

const View3dFlags& module_flags() {
  static std::once_flag warned;
  const ModuleState& s = decided_module_state();
  if (!s.flags.VTK_AVAILABLE)
    std::call_once(warned, [&] {
      qCWarning(lcVoxelSceneView, "VTK unavailable for VoxelSceneView: %s",
                qPrintable(s.choice->reason));
    });
  return s.flags;
}

namespace {

constexpr ActionText kLightingFailed{"Error", "Failed to change the 3D lighting:"};
constexpr ActionText kResetFailed{"Error", "Failed to reset the 3D camera:"};

bool same_array(const nd::Array& a, const nd::Array& b) {
  return a.valid() && b.valid() && a.raw() == b.raw() && a.dtype() == b.dtype() && a.shape() == b.shape();
}

}  // namespace

VtkBackend module_backend() { return decided_module_state().choice->backend; }

void override_module_backend_for_testing(std::optional<VtkBackendChoice> choice) {
  module_state().choice = std::move(choice);
}

VoxelSceneView::VoxelSceneView(QWidget* parent)
    : QWidget(parent),
      _action_reporter([this](const QString& title,
                              const QString& text) { show_action_box(this, title, text, runMessageBox); },
                       {}, &lcVoxelSceneView()) {
  _setup_ui();
}

VoxelSceneView::~VoxelSceneView() {
  if (!gl_view) return;
  // Teardown order matters in C++: the orientation widget lets go of the interactor first (where
  // the VTK objects live), then the render widget releases VTK's graphics resources while its
  // context still exists (and ends its render thread), and only then does the scene drop the
  // volume chain (member destruction).
  gl_view->post([this] {
    if (vtkRenderWindowInteractor* iren = gl_view->GetInteractor())
      if (vtkInteractorObserver* style = iren->GetInteractorStyle()) {
        style->RemoveObserver(start_observer_);
        style->RemoveObserver(end_observer_);
      }
    if (vtkRenderWindowInteractor* iren = gl_view->GetInteractor()) iren->RemoveObserver(corner_observer_);
    if (cam_orient && cam_orient->GetDefaultRenderer()) cam_orient->GetDefaultRenderer()->RemoveObserver(square_observer_);
    if (cam_orient) cam_orient->Off();
  });
  delete gl_view->widget();
  gl_view = nullptr;
  cam_orient = nullptr;
}

// The reset button's artwork: a 32 x 32 palette PNG (a circular arrow), icons/view3d/reset.png.
QIcon VoxelSceneView::_reset_icon() {
  return icon_resources::icon(QLatin1String("view3d"), QLatin1String("reset"));
}

void VoxelSceneView::_setup_ui() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* toolbar = new QHBoxLayout();
  toolbar->setContentsMargins(2, 2, 2, 0);
  toolbar->setSpacing(0);
  toolbar->addWidget(new QLabel(QStringLiteral("3D Viewer"), this));
  toolbar->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

  combo_3d_mode = new QComboBox(this);
  combo_3d_mode->setMinimumSize(QSize(90, 21));
  combo_3d_mode->setMaximumSize(QSize(120, 16777215));
  combo_3d_mode->addItems({QStringLiteral("Headlight"), QStringLiteral("Three Lights"),
                           QStringLiteral("Ambient"), QStringLiteral("Studio")});
  combo_3d_mode->blockSignals(true);
  combo_3d_mode->setCurrentText(QStringLiteral("Studio"));
  combo_3d_mode->blockSignals(false);
  connect(combo_3d_mode, &QComboBox::currentTextChanged, this,
          guard_action(_action_reporter, "Changing the 3D lighting mode", kLightingFailed, [this](const QString& mode) {
            _draw_quickly_first();
            run_action("Changing the 3D lighting mode", kLightingFailed,
                       [this, m = mode.toStdString()] { scene_._on_3d_mode_changed(m); });
          }));
  toolbar->addWidget(combo_3d_mode);

  btn_reset = new QPushButton(this);
  btn_reset->setMaximumSize(QSize(24, 24));
  btn_reset->setStyleSheet(QStringLiteral("border:none"));
  btn_reset->setIconSize(QSize(22, 22));
  btn_reset->setToolTip(QStringLiteral("Reset Camera"));
  btn_reset->setIcon(_reset_icon());
  connect(btn_reset, &QPushButton::clicked, this,
          guard_action(_action_reporter, "Resetting the 3D camera", kResetFailed, [this](bool) { _reset_camera(true); }));
  toolbar->addWidget(btn_reset);
  outer->addLayout(toolbar);

  timer_label_update = new QTimer(this);
  timer_label_update->setSingleShot(true);
  timer_label_update->setInterval(LABEL_UPDATE_INTERVAL_MS);
  connect(timer_label_update, &QTimer::timeout, this,
          common::guard_slot(lcVoxelSceneView(), "Updating the 3D view after an edit",
                             [this](auto&&...) { _apply_pending_label_update(); }));
  timer_render = new QTimer(this);
  timer_render->setSingleShot(true);
  timer_render->setInterval(0);
  connect(timer_render, &QTimer::timeout, this,
          common::guard_slot(lcVoxelSceneView(), "Rendering the 3D view",
                             [this](auto&&...) { _render_now(); }));
  timer_full_quality = new QTimer(this);
  timer_full_quality->setSingleShot(true);
  connect(timer_full_quality, &QTimer::timeout, this,
          common::guard_slot(lcVoxelSceneView(), "Rendering the 3D view at full quality",
                             [this](auto&&...) { _restore_full_quality(); }));

  const View3dFlags& flags = module_flags();
  if (!flags.VTK_AVAILABLE) {
    label_unavailable = new QLabel(QStringLiteral("VTK is not available for 3D label rendering."), this);
    outer->addWidget(label_unavailable);
    gl_view = nullptr;
    vtk_render = nullptr;
    return;
  }

  gl_view = create_vtk_render_host(module_backend(), this);
  vtk_render = vtkSmartPointer<vtkRenderer>::New();
  cam_orient = vtkSmartPointer<vtkCameraOrientationWidget>::New();
  // Nothing is built until the view is first shown.
  suspended_ = true;
  outer->addWidget(gl_view->widget(), 1);
  // The VTK objects are set up where they live (the render thread, for a view that has one).
  gl_view->post([this] {
    vtk_render->SetBackground(0.17, 0.17, 0.17);
    vtk_render->SetBackgroundAlpha(1.0);  // opaque in grabbed pictures too
    gl_view->GetRenderWindow()->AddRenderer(vtk_render);
    vtkNew<vtkInteractorStyleTrackballCamera> style;
    gl_view->GetRenderWindow()->GetInteractor()->SetInteractorStyle(style);
    // Camera movement by the mouse (drags and wheel steps) is framed by these two events.
    vtkNew<vtkCallbackCommand> interaction;
    interaction->SetClientData(this);
    interaction->SetCallback([](vtkObject*, unsigned long eid, void* client, void*) {
      auto* self = static_cast<VoxelSceneView*>(client);
      common::guarded(lcVoxelSceneView(), "Following the 3D camera interaction", [&] {
        if (eid == vtkCommand::StartInteractionEvent)
          self->_begin_interaction();
        else
          self->_end_interaction();
      });
    });
    start_observer_ = style->AddObserver(vtkCommand::StartInteractionEvent, interaction);
    end_observer_ = style->AddObserver(vtkCommand::EndInteractionEvent, interaction);
    // The scene's changes are drawn once for all made together: one event-loop turn later on
    // the GUI thread, or after the queued tasks on a render thread; a colour table and a volume
    // set together (a map switch) make one frame, and the caller's own work is not held up.
    scene_.attach_renderer(vtk_render, [this] { _request_render(); });
    // An offscreen render window keeps its context, and so its texture, as long as the view
    // lives: the texture can be fed from the map, with no padded image beside it. (A Qt
    // OpenGL widget's context is made anew when the widget moves to another window, and the
    // texture is then loaded again from the image.)
    scene_.set_feed_texture_from_map(gl_view->threaded());

    cam_orient->SetParentRenderer(vtk_render);
    if (!cam_orient->GetInteractor()) cam_orient->SetInteractor(gl_view->GetInteractor());
    cam_orient->On();
    // The widget fits its corner to a square when the render window reports a resize; the
    // sizes the view's layout sets before this task ran were never reported to it, so the
    // corner kept its default fractions of the window (a stretched, wrongly sized widget until
    // the next resize). Fitted each time the corner is drawn instead, a few multiplications:
    // as its renderer starts, once the window counts as rendered (the fit waits for that).
    vtkNew<vtkCallbackCommand> square;
    square->SetClientData(cam_orient.GetPointer());
    square->SetCallback([](vtkObject*, unsigned long, void* client, void*) {
      static_cast<vtkCameraOrientationWidget*>(client)->SquareResize();
    });
    square_observer_ = cam_orient->GetDefaultRenderer()->AddObserver(vtkCommand::StartEvent, square);
    vtkNew<vtkCallbackCommand> corner;
    corner->SetClientData(this);
    corner->SetCallback([](vtkObject* caller, unsigned long, void* client, void*) {
      static_cast<VoxelSceneView*>(client)->_route_move_to_corner_widget(
          static_cast<vtkRenderWindowInteractor*>(caller));
    });
    // Ahead of the widget's own observer.
    corner_observer_ = gl_view->GetInteractor()->AddObserver(vtkCommand::MouseMoveEvent, corner, 100.0f);
    scene_.set_suspended(true);
  });
  gl_view->Initialize();
  gl_view->Start();

  _on_3d_mode_changed(combo_3d_mode->currentText());
  _apply_default_3d_camera();
}

void VoxelSceneView::_route_move_to_corner_widget(vtkRenderWindowInteractor* iren) {
  // The camera-orientation widget redraws the window at every mouse move, to follow the handle
  // under the pointer. Over the rest of the view nothing of it changes, yet each such frame
  // draws the volume at full quality: a second or more at 500x1024x500 with software OpenGL,
  // and a camera drag that starts meanwhile waits for it. The widget hears the moves over
  // its corner, one more as the pointer leaves it (to clear the highlight), and all of them
  // while one of its handles is dragged.
  if (!cam_orient) return;
  vtkRenderer* corner = cam_orient->GetDefaultRenderer();
  const int* pos = iren->GetEventPosition();
  const bool inside = !corner || corner->IsInViewport(pos[0], pos[1]);
  auto* rep = vtkCameraOrientationRepresentation::SafeDownCast(cam_orient->GetRepresentation());
  const bool dragged = rep && rep->GetInteractionStateAsEnum() ==
                                  vtkCameraOrientationRepresentation::InteractionStateType::Rotating;
  const vtkTypeBool listen = inside || pointer_in_corner_ || dragged;
  pointer_in_corner_ = inside;
  if (cam_orient->GetProcessEvents() != listen) cam_orient->SetProcessEvents(listen);
}

void VoxelSceneView::run(std::function<void()> task) {
  if (gl_view)
    gl_view->post(std::move(task));
  else
    task();
}

void VoxelSceneView::run_action(const char* what, const ActionText& text, std::function<void()> task) {
  if (!gl_view || !gl_view->threaded()) {
    run(std::move(task));  // here and now: a failure reaches the action's guard
    return;
  }
  run([this, what, text, task = std::move(task)] {
    QString error;
    try {
      task();
      return;
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    } catch (...) {
      error = QStringLiteral("unknown error");
    }
    on_gui_thread([this, what, text, error] { _action_reporter.failed(what, text, error); });
  });
}

VoxelScene& VoxelSceneView::scene() {
  if (gl_view) gl_view->waitIdle();
  return scene_;
}

const VoxelScene& VoxelSceneView::scene() const {
  if (gl_view) gl_view->waitIdle();
  return scene_;
}

void VoxelSceneView::set_label_colormap(const nd::Array& colormap) {
  VoxelScene::check_colormap(colormap);  // here, where the caller hears of a table that cannot be shown
  _draw_quickly_first();
  run([this, colormap] { scene_.set_label_colormap(colormap); });
}

void VoxelSceneView::set_label_volume(const nd::Array& label_volume, bool reset_camera) {
  _drop_pending_label_update();
  _draw_quickly_first();
  shown_volume_ = label_volume.valid() && label_volume.ndim() == 3 ? label_volume : nd::Array();
  run([this, label_volume, reset_camera] { scene_.set_label_volume(label_volume, reset_camera); });
}

void VoxelSceneView::_request_render() {
  if (!gl_view) return;
  if (gl_view->threaded())
    gl_view->requestRender();  // any thread
  else if (!timer_render->isActive())
    timer_render->start();
}

void VoxelSceneView::_render_now() {
  if (!gl_view) return;
  if (gl_view->threaded()) {
    gl_view->requestRender();
    return;
  }
  if (vtkRenderWindow* rw = gl_view->GetRenderWindow()) rw->Render();
  gl_view->widget()->update();
}

void VoxelSceneView::_draw_quickly_first() {
  // Another map, colour table or lighting is drawn at interactive quality first, as an edit is;
  // refined and full quality follow once the user pauses.
  if (interacting_ || !gl_view) return;
  quality_ = VoxelScene::Quality::Interactive;
  run([this] { scene_.set_interactive(true); });
  timer_full_quality->start(FULL_QUALITY_AFTER_EDIT_MS);
}

void VoxelSceneView::clear() {
  _drop_pending_label_update();
  shown_volume_ = nd::Array();
  run([this] { scene_.clear(); });
}

// ---- edits -----------------------------------------------------------------------------------

void VoxelSceneView::label_frames_changed(const nd::Array& label_volume,
                                          const std::vector<std::int64_t>& frames) {
  // Frames of the array already shown (or already pending) are enough; another array, or one
  // of another shape, needs the whole volume.
  const nd::Array& shown = pending_volume_.valid() ? pending_volume_ : shown_volume_;
  if (!same_array(label_volume, shown)) pending_whole_ = true;
  pending_volume_ = label_volume;
  pending_frames_.insert(pending_frames_.end(), frames.begin(), frames.end());
  std::sort(pending_frames_.begin(), pending_frames_.end());
  pending_frames_.erase(std::unique(pending_frames_.begin(), pending_frames_.end()), pending_frames_.end());
  _schedule_label_update();
}

bool VoxelSceneView::_is_displayed() const {
  const QWidget* area = gl_view ? gl_view->widget() : static_cast<const QWidget*>(this);
  return area->isVisible() && area->width() > 0 && area->height() > 0;
}

void VoxelSceneView::_schedule_label_update() {
  // Not restarted by later edits: an update follows the first edit of a burst after the
  // interval, and the edits meanwhile join it.
  if (pending_volume_.valid() && _is_displayed() && !timer_label_update->isActive())
    timer_label_update->start();
}

void VoxelSceneView::_apply_pending_label_update(bool showing) {
  // A hidden view catches up when shown.
  if (!pending_volume_.valid() || (!showing && !_is_displayed())) return;
  const nd::Array volume = std::move(pending_volume_);
  const std::vector<std::int64_t> frames = std::move(pending_frames_);
  const bool whole = pending_whole_;
  _drop_pending_label_update();
  ++label_updates_;
  // Drawn at interactive quality; refined and full quality follow once the edits pause.
  quality_ = VoxelScene::Quality::Interactive;
  if (!interacting_) timer_full_quality->start(FULL_QUALITY_AFTER_EDIT_MS);
  shown_volume_ = volume;
  run([this, volume, frames, whole] {
    scene_.set_interactive(true);
    if (whole)
      scene_.set_label_volume(volume);
    else
      scene_.update_label_frames(volume, frames);
  });
}

void VoxelSceneView::_drop_pending_label_update() {
  pending_volume_ = nd::Array();
  pending_frames_.clear();
  pending_whole_ = false;
  if (timer_label_update) timer_label_update->stop();
}

void VoxelSceneView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (suspended_) {
    // The edits that waited go into the scene first, so it is built once, with them.
    if (pending_volume_.valid()) _apply_pending_label_update(true);
    suspended_ = false;
    run([this] { scene_.set_suspended(false); });
  }
  _schedule_label_update();
}

void VoxelSceneView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Hidden by the application (its dock closed, its tab left), the view lets go of its VTK
  // image and texture, copies of the map; a window minimised by the system keeps them.
  if (gl_view && !event->spontaneous() && !suspended_) {
    suspended_ = true;
    run([this] { scene_.set_suspended(true); });
  }
}

void VoxelSceneView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _schedule_label_update();  // a view that had no area may have one now
}

// ---- render quality --------------------------------------------------------------------------
// The camera's interaction events come where the VTK objects live; the quality of the scene is
// set there at once, and the timers of the GUI thread hear of it afterwards.

void VoxelSceneView::_begin_interaction() {
  vtk_interacting_ = true;
  if (!scene_.interactive()) scene_.set_interactive(true);
  on_gui_thread([this] {
    interacting_ = true;
    quality_ = VoxelScene::Quality::Interactive;
    timer_full_quality->stop();
  });
}

void VoxelSceneView::_end_interaction() {
  vtk_interacting_ = false;
  on_gui_thread([this] {
    interacting_ = false;
    timer_full_quality->start(FULL_QUALITY_AFTER_MOVE_MS);
  });
}

void VoxelSceneView::on_gui_thread(std::function<void()> f) {
  if (gl_view && gl_view->threaded())
    QMetaObject::invokeMethod(
        this, [f = std::move(f)] { common::guarded(lcVoxelSceneView(), "Following the 3D camera interaction", f); },
        Qt::QueuedConnection);
  else
    f();
}

void VoxelSceneView::_set_quality_unless_moving(VoxelScene::Quality quality) {
  quality_ = quality;
  run([this, quality] {
    // A camera movement that began meanwhile keeps interactive quality; the GUI thread hears
    // of it and starts over when it ends.
    if (vtk_interacting_) return;
    scene_.set_quality(quality);
    scene_._render_3d_view();
  });
}

void VoxelSceneView::_restore_full_quality() {
  if (interacting_) return;
  switch (quality_) {
    case VoxelScene::Quality::Interactive:
      timer_full_quality->start(FULL_QUALITY_AFTER_IDLE_MS);
      _set_quality_unless_moving(VoxelScene::Quality::Refined);
      break;
    case VoxelScene::Quality::Refined:
      if (label_update_pending()) {  // edits still coming: their update starts over
        timer_full_quality->start(FULL_QUALITY_AFTER_IDLE_MS);
        return;
      }
      _set_quality_unless_moving(VoxelScene::Quality::Full);
      break;
    case VoxelScene::Quality::Full:
      break;
  }
}

void VoxelSceneView::reset_camera() { _reset_camera(false); }

void VoxelSceneView::_reset_camera(bool byUser) {
  // The default view is drawn at full quality at once.
  const bool moving = interacting_;
  if (!moving) {
    timer_full_quality->stop();
    quality_ = VoxelScene::Quality::Full;
  }
  auto task = [this, moving] {
    if (!moving && !vtk_interacting_) scene_.set_interactive(false);
    scene_.reset_camera();
  };
  if (byUser)
    run_action("Resetting the 3D camera", kResetFailed, std::move(task));
  else
    run(std::move(task));
}

void VoxelSceneView::_on_3d_mode_changed(const QString& mode) {
  _draw_quickly_first();
  run([this, m = mode.toStdString()] { scene_._on_3d_mode_changed(m); });
}

void VoxelSceneView::_apply_default_3d_camera() {
  run([this] { scene_._apply_default_3d_camera(); });
}

void VoxelSceneView::_render_3d_view() {
  run([this] { scene_._render_3d_view(); });
}

}  // namespace voxmark
