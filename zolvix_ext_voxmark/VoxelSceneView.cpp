#include "zolvix_ext_voxmark/VoxelSceneView.h"

#include <mutex>

#include <QByteArray>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSize>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <vtkCameraOrientationWidget.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include "common/guard.h"

namespace voxmark {

namespace {

// The reset button's artwork: a 32 x 32 palette PNG (a circular arrow).
const char kResetIconPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAMAAABEpIrGAAAACVBMVEUAAADc3NyWlpYB8X5CAAAAA3RSTlMA//9EUNYh"
    "AAAAfUlEQVR42tVTQQ7AIAiD/v/RMzMwoR3HJevJ2KrQohkBCzYB7rNiCVwKEHB5xSYSpKg0K4hvZSgego8S71VvLA6B"
    "actTW8xGnrwlfTgO2RaeRuBsbtn7kUCEA2VU8VZZrTdqwhmujhuAv705zBwreuZdwXNfxl5/PhywL3EBB2ECXWPNHs4A"
    "AAAASUVORK5CYII=";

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
    s.choice = choose_vtk_backend(platform, offscreen && x_display_available());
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

VtkBackend module_backend() { return decided_module_state().choice->backend; }

void override_module_backend_for_testing(std::optional<VtkBackendChoice> choice) {
  module_state().choice = std::move(choice);
}

VoxelSceneView::VoxelSceneView(QWidget* parent) : QWidget(parent) { _setup_ui(); }

VoxelSceneView::~VoxelSceneView() {
  // Teardown order matters in C++: the orientation widget lets go of the interactor first,
  // then the render widget releases VTK's graphics resources while its context still exists,
  // and only then does the scene drop the volume chain (member destruction).
  if (cam_orient) {
    cam_orient->Off();
    cam_orient = nullptr;
  }
  if (gl_view) {
    delete gl_view->widget();
    gl_view = nullptr;
  }
}

QIcon VoxelSceneView::_reset_icon() {
  const QByteArray bytes = QByteArray::fromBase64(QByteArray(kResetIconPng));
  const QImage image = QImage::fromData(bytes);
  return QIcon(QPixmap::fromImage(image));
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
          common::guard_slot(lcVoxelSceneView(), "Changing the 3D lighting mode",
                             [this](const QString& mode) { _on_3d_mode_changed(mode); }));
  toolbar->addWidget(combo_3d_mode);

  btn_reset = new QPushButton(this);
  btn_reset->setMaximumSize(QSize(24, 24));
  btn_reset->setStyleSheet(QStringLiteral("border:none"));
  btn_reset->setIconSize(QSize(22, 22));
  btn_reset->setToolTip(QStringLiteral("Reset Camera"));
  btn_reset->setIcon(_reset_icon());
  connect(btn_reset, &QPushButton::clicked, this,
          common::guard_slot(lcVoxelSceneView(), "Resetting the 3D camera",
                             [this](bool) { reset_camera(); }));
  toolbar->addWidget(btn_reset);
  outer->addLayout(toolbar);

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
  vtk_render->SetBackground(0.17, 0.17, 0.17);
  vtk_render->SetBackgroundAlpha(1.0);  // opaque in grabbed pictures too
  gl_view->GetRenderWindow()->AddRenderer(vtk_render);
  vtkNew<vtkInteractorStyleTrackballCamera> style;
  gl_view->GetRenderWindow()->GetInteractor()->SetInteractorStyle(style);
  scene_.attach_renderer(vtk_render, [this] {
    if (!gl_view) return;
    if (vtkRenderWindow* rw = gl_view->GetRenderWindow()) rw->Render();
    gl_view->widget()->update();
  });

  cam_orient = vtkSmartPointer<vtkCameraOrientationWidget>::New();
  cam_orient->SetParentRenderer(vtk_render);
  if (!cam_orient->GetInteractor()) cam_orient->SetInteractor(gl_view->GetInteractor());
  cam_orient->On();

  outer->addWidget(gl_view->widget(), 1);
  gl_view->Initialize();
  gl_view->Start();

  _on_3d_mode_changed(combo_3d_mode->currentText());
  _apply_default_3d_camera();
}

void VoxelSceneView::set_label_colormap(const nd::Array& colormap) { scene_.set_label_colormap(colormap); }

void VoxelSceneView::set_label_volume(const nd::Array& label_volume, bool reset_camera) {
  scene_.set_label_volume(label_volume, reset_camera);
}

void VoxelSceneView::clear() { scene_.clear(); }

void VoxelSceneView::reset_camera() { scene_.reset_camera(); }

void VoxelSceneView::_on_3d_mode_changed(const QString& mode) {
  scene_._on_3d_mode_changed(mode.toStdString());
}

void VoxelSceneView::_apply_default_3d_camera() { scene_._apply_default_3d_camera(); }

void VoxelSceneView::_render_3d_view() { scene_._render_3d_view(); }

}  // namespace voxmark
