#pragma once
// The 3D label view: a toolbar ("3D Viewer", the lighting-mode selector and the camera reset
// button) above a VTK render widget that shows the current label map as a volume with one
// colour per label. When VTK cannot render on this platform the view shows a fixed text
// instead and every rendering step does nothing; the public operations stay callable.
//
// The window calls set_label_colormap, set_label_volume and clear; reset_camera belongs to
// the view's own button. The view has no signals.

#include <optional>
#include <string>

#include <QIcon>
#include <QWidget>

#include <vtkCameraOrientationWidget.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>

#include "nd/array.h"
#include "zolvix_ext_voxmark/voxel_scene.h"
#include "zolvix_ext_voxmark/vtk_gl_view.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace voxmark {

/// The flags of the 3D view for this process, decided on first use (a QApplication must
/// exist): VTK renders when the platform has OpenGL windows, or on the offscreen platform
/// when an X display is reachable. When it cannot, the warning
/// "VTK unavailable for VoxelSceneView: %s" is logged once.
const View3dFlags& module_flags();
/// The render widget kind that goes with module_flags().
VtkBackend module_backend();
/// Replaces the process-wide decision (tests); nullopt decides afresh on the next use.
void override_module_backend_for_testing(std::optional<VtkBackendChoice> choice);

class VoxelSceneView : public QWidget {
  Q_OBJECT
 public:
  explicit VoxelSceneView(QWidget* parent = nullptr);
  ~VoxelSceneView() override;

  /// `colormap`: the label colour table (row v = red, green, blue[, alpha] of label value v).
  void set_label_colormap(const nd::Array& colormap);
  /// `label_volume`: a 3-D label map (frames, rows, columns), or a null array for none.
  void set_label_volume(const nd::Array& label_volume, bool reset_camera = false);
  void clear();
  void reset_camera();

  /// Applies the lighting mode named `mode` (the selector's texts).
  void _on_3d_mode_changed(const QString& mode);
  void _apply_default_3d_camera();
  void _render_3d_view();
  static QIcon _reset_icon();

  VoxelScene& scene() { return scene_; }
  const VoxelScene& scene() const { return scene_; }

  // Widgets and VTK objects of the view (null without VTK).
  VtkRenderHost* gl_view = nullptr;
  vtkSmartPointer<vtkRenderer> vtk_render;
  vtkSmartPointer<vtkCameraOrientationWidget> cam_orient;
  QComboBox* combo_3d_mode = nullptr;
  QPushButton* btn_reset = nullptr;
  QLabel* label_unavailable = nullptr;  // the "not available" text, when shown

 private:
  void _setup_ui();

  VoxelScene scene_;
};

}  // namespace voxmark
