#pragma once
// The 3D label view: a toolbar ("3D Viewer", the lighting-mode selector and the camera reset
// button) above a VTK render widget that shows the current label map as a volume with one
// colour per label. When VTK cannot render on this platform the view shows a fixed text
// instead and every rendering step does nothing; the public operations stay callable.
//
// The window calls set_label_colormap, set_label_volume and clear, and label_frames_changed
// after each edit; reset_camera belongs to the view's own button. The view has no signals.
//
// The view never holds the GUI thread for long: edits are coalesced (at most one update per
// LABEL_UPDATE_INTERVAL_MS, none while the view is hidden or has no area; it catches up when
// shown) and send only the changed frames to the label texture; while the camera moves, and
// right after an edit, another map, colour table or lighting, the volume is drawn at
// interactive quality. Once things pause it is drawn at refined quality, and at full quality
// only after the user has left the view alone for FULL_QUALITY_AFTER_IDLE_MS more. Changes of
// the scene are drawn one event-loop turn after they are made, once for all made in that turn.
//
// With the offscreen backend (X11) the scene, its VTK objects and the interactor live on the
// render widget's thread: every operation here hands its work to that thread and returns, and
// the widget shows the last finished picture. The edited map is read there while the user
// may paint on: a frame being painted during a copy is copied again by its own update.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QWidget>

#include <vtkCameraOrientationWidget.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>

#include "nd/array.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"
#include "zolvix_ext_voxmark/ui/view3d/voxel_scene.h"
#include "zolvix_ext_voxmark/ui/view3d/vtk_gl_view.h"

class vtkRenderWindowInteractor;

class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QTimer;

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

  /// Frames `frames` of `label_volume` (the shown label map, edited) changed. The view sends
  /// them to its label texture (through its image, where that holds the map) on its own
  /// schedule: the first change starts timer_label_update,
  /// later ones join it; a hidden view only remembers them. A set_label_volume or clear drops
  /// what is still pending (it shows the whole volume anyway).
  void label_frames_changed(const nd::Array& label_volume, const std::vector<std::int64_t>& frames);
  /// Edit updates applied so far (each one a copy of the pending frames and one render).
  int label_updates() const { return label_updates_; }
  bool label_update_pending() const { return pending_volume_.valid(); }

  static constexpr int LABEL_UPDATE_INTERVAL_MS = 250;
  /// The return to still pictures starts (with a refined frame) this long after the camera
  /// stops...
  static constexpr int FULL_QUALITY_AFTER_MOVE_MS = 300;
  /// ...and this long after the last edit update (itself at most LABEL_UPDATE_INTERVAL_MS
  /// after the edit): the next stroke of a burst usually comes sooner.
  static constexpr int FULL_QUALITY_AFTER_EDIT_MS = 400;
  /// Full quality follows the refined frame when neither the camera nor the labels changed
  /// for this long: its frame costs up to a second or two with software OpenGL on two busy
  /// cores (on the render thread, which a camera movement then waits for), so it is not drawn
  /// while the user is still working. The waits add up to at most 1.35 s after an edit and
  /// 1 s after the camera stops, which leaves the frames their time within 3 s of the last
  /// input (they took 2.75 s and 1.8 s before a frame was even started).
  static constexpr int FULL_QUALITY_AFTER_IDLE_MS = 700;
  static_assert(LABEL_UPDATE_INTERVAL_MS + FULL_QUALITY_AFTER_EDIT_MS + FULL_QUALITY_AFTER_IDLE_MS <= 1500 &&
                    FULL_QUALITY_AFTER_MOVE_MS + FULL_QUALITY_AFTER_IDLE_MS <= 1500,
                "the waits before a full-quality frame leave it half of the 3 s it must come within");

  /// Applies the lighting mode named `mode` (the selector's texts).
  void _on_3d_mode_changed(const QString& mode);
  void _apply_default_3d_camera();
  void _render_3d_view();
  static QIcon _reset_icon();

  /// The scene, once the render thread (if any) has done what was handed to it: tests and
  /// benchmarks read and change it from the GUI thread while that thread waits for work.
  VoxelScene& scene();
  const VoxelScene& scene() const;

  // Widgets and VTK objects of the view (null without VTK).
  VtkRenderHost* gl_view = nullptr;
  vtkSmartPointer<vtkRenderer> vtk_render;
  vtkSmartPointer<vtkCameraOrientationWidget> cam_orient;
  QComboBox* combo_3d_mode = nullptr;
  QPushButton* btn_reset = nullptr;
  QLabel* label_unavailable = nullptr;  // the "not available" text, when shown
  QTimer* timer_label_update = nullptr;  // coalesces edits (single shot)
  QTimer* timer_full_quality = nullptr;  // refined, then full quality when still (single shot)
  QTimer* timer_render = nullptr;        // draws the scene's changes one turn later (single shot)

  /// Runs a modal message box and returns the button pressed; QMessageBox::exec when null.
  /// Tests replace it to answer the box without an event loop of its own.
  std::function<int(QMessageBox&)> runMessageBox;
  /// Tells the user of a failed action of the view's own buttons (the lighting choice, the
  /// camera reset), also when the scene fails where its VTK objects live. Tests make one fail
  /// through its beforeAction.
  ActionReporter& actionReporter() { return _action_reporter; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _setup_ui();
  /// Runs `task`, the scene's part of the user action `what`, as run() does; its failure is
  /// told to the user as `text` says, on the GUI thread.
  void run_action(const char* what, const ActionText& text, std::function<void()> task);
  /// reset_camera; `byUser`: a failure is told to the user.
  void _reset_camera(bool byUser);
  /// True when the render area is on screen with a non-empty size.
  bool _is_displayed() const;
  void _schedule_label_update();
  /// Applies the edits that wait; `showing`: the view is being shown (its area may have no
  /// size yet).
  void _apply_pending_label_update(bool showing = false);
  void _drop_pending_label_update();
  void _begin_interaction();
  void _end_interaction();
  void _restore_full_quality();
  void _request_render();
  void _render_now();
  void _draw_quickly_first();
  /// Runs `task` on the scene where its VTK objects live (see VtkRenderHost::post).
  void run(std::function<void()> task);
  /// Runs `f` on the GUI thread: later, when called from the render thread.
  void on_gui_thread(std::function<void()> f);
  void _set_quality_unless_moving(VoxelScene::Quality quality);

  ActionReporter _action_reporter;
  VoxelScene scene_;  // used where the VTK objects live (see run())
  // The GUI thread's view of the scene: what it was last given.
  nd::Array shown_volume_;
  VoxelScene::Quality quality_ = VoxelScene::Quality::Full;
  bool suspended_ = false;
  bool vtk_interacting_ = false;  // a camera movement runs (where the VTK objects live)
  nd::Array pending_volume_;                  // the edited map, while an update is pending
  std::vector<std::int64_t> pending_frames_;  // its changed frames, sorted, unique
  bool pending_whole_ = false;                // another buffer or shape: a full update
  int label_updates_ = 0;
  bool interacting_ = false;
  unsigned long start_observer_ = 0, end_observer_ = 0;
  unsigned long corner_observer_ = 0;
  unsigned long square_observer_ = 0;  // on the corner's renderer: fitted as it is drawn
  bool pointer_in_corner_ = false;  // where the VTK objects live
  void _route_move_to_corner_widget(vtkRenderWindowInteractor* iren);
};

}  // namespace voxmark
