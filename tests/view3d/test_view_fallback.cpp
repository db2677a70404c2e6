// The 3D view where VTK cannot draw: the platform decision and the inert view, which shows a
// fixed text and ignores every rendering call (no X display, offscreen Qt platform).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "view3d_fixtures.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/ui/view3d/vtk_gl_view.h"

#include <vtkRenderWindow.h>

using voxmark::VtkBackend;

TEST(View3dBackend, PlatformAndDisplayDecideTheRenderWidget) {
  struct Case { const char* platform; bool display; VtkBackend want; };
  const Case cases[] = {{"xcb", true, VtkBackend::OffscreenImage},
                        {"xcb", false, VtkBackend::OpenGLWidget},
                        {"wayland", true, VtkBackend::OpenGLWidget},
                        {"offscreen", true, VtkBackend::OffscreenImage},
                        {"offscreen", false, VtkBackend::None},
                        {"minimal", false, VtkBackend::None}};
  for (const auto& k : cases) {
    const auto choice = voxmark::choose_vtk_backend(k.platform, k.display);
    EXPECT_EQ(choice.backend, k.want) << k.platform << " " << k.display;
    EXPECT_EQ(choice.reason.isEmpty(), k.want != VtkBackend::None);
  }
}

TEST(View3dBackend, OffscreenViewsDrawThroughOneDisplayConnectionOpenedBeforeVtkTriesItsOwn) {
  // VTK aborts the process when its own connection to the X server is turned away (an X server
  // does that now and then while many clients connect at once), so the offscreen views get the
  // connection that the availability check made, and VTK opens none.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs an X display (DISPLAY is not set)";
  ASSERT_TRUE(voxmark::x_display_available());
  voxmark::VtkImageView a, b;
  void* dpy = a.GetRenderWindow()->GetGenericDisplayId();
  EXPECT_NE(dpy, nullptr);
  EXPECT_EQ(b.GetRenderWindow()->GetGenericDisplayId(), dpy);
}

TEST(View3dInert, WithoutAnXDisplayTheViewShowsTheTextAndDrawsNothing) {
  // VTK's X window would abort the process without a display: the view must never try.
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  voxmark::override_module_backend_for_testing(std::nullopt);  // decide afresh
  ASSERT_FALSE(voxmark::x_display_available());
  {
    voxmark::VoxelSceneView view;
    EXPECT_FALSE(voxmark::module_flags().VTK_AVAILABLE);
    EXPECT_EQ(view.gl_view, nullptr);
    EXPECT_EQ(view.vtk_render, nullptr);
    EXPECT_EQ(view.cam_orient, nullptr);
    ASSERT_NE(view.label_unavailable, nullptr);
    EXPECT_EQ(view.label_unavailable->text(), "VTK is not available for 3D label rendering.");
    EXPECT_EQ(view.combo_3d_mode->currentText(), "Studio");
    EXPECT_EQ(view.combo_3d_mode->count(), 4);
    EXPECT_EQ(view.btn_reset->toolTip(), "Reset Camera");
    EXPECT_FALSE(view.btn_reset->icon().isNull());

    view.set_label_colormap(view3d_test::colour_table());
    nd::Array v = view3d_test::two_label_volume();
    view.set_label_volume(v, true);
    EXPECT_TRUE(view.scene().label_volume().shares_buffer(v));  // stored, not drawn
    EXPECT_EQ(view.scene().volume_actor(), nullptr);
    view.combo_3d_mode->setCurrentText("Ambient");
    EXPECT_EQ(view.scene().light_mode(), "Studio");  // not remembered without VTK
    QTest::mouseClick(view.btn_reset, Qt::LeftButton);
    view.reset_camera();
    view.clear();
    view.clear();
    view.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view.grab().isNull());
  }
  if (!keep.empty()) setenv("DISPLAY", keep.c_str(), 1);
  voxmark::override_module_backend_for_testing(std::nullopt);
}
