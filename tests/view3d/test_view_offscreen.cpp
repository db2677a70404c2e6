// The 3D view on Qt's offscreen platform with an X display (Xvfb): VTK draws into an
// offscreen window and the picture is shown in a label.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <vtkCamera.h>

#include "view3d_fixtures.h"
#include "wait_for.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"

using namespace view3d_test;

TEST(View3dOffscreen, DrawsTheLabelsIntoAnImage) {
  ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
  ASSERT_TRUE(voxmark::module_flags().VTK_AVAILABLE) << "needs an X display (run under xvfb-run)";
  ASSERT_EQ(voxmark::module_backend(), voxmark::VtkBackend::OffscreenImage);
  QWidget host;
  auto* lay = new QVBoxLayout(&host);
  auto* view = new voxmark::VoxelSceneView(&host);
  lay->addWidget(view);
  host.resize(400, 320);
  host.show();
  QCoreApplication::processEvents();

  view->set_label_colormap(colour_table());
  view->set_label_volume(two_label_volume(), true);
  QCoreApplication::processEvents();
  const QImage img = view->gl_view->grabImage();
  const QSize want = view->gl_view->widget()->size() * view->devicePixelRatioF();
  EXPECT_EQ(img.size(), want);
  Counts c = count_label_pixels(img);
  EXPECT_GT(c.red, 2000);
  EXPECT_GT(c.green, 2000);
  EXPECT_TRUE(is_background(img.pixel(img.width() / 2, img.height() / 2)));
  // What the widget shows on screen is that picture.
  c = count_label_pixels(host.grab().toImage());
  EXPECT_GT(c.red, 2000);

  // Mouse interaction rotates the camera; the frame follows on the render thread.
  QWidget* w = view->gl_view->widget();
  const int frames = view->gl_view->renderCount();
  const QPointF p(w->width() / 2.0, w->height() / 2.0);
  auto send = [w](QEvent::Type t, QPointF at, Qt::MouseButton b, Qt::MouseButtons bs) {
    QMouseEvent ev(t, at, w->mapToGlobal(at), b, bs, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &ev);
  };
  send(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
  for (int i = 1; i <= 6; ++i) send(QEvent::MouseMove, p + QPointF(12 * i, 5 * i), Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, p + QPointF(72, 30), Qt::LeftButton, Qt::NoButton);
  EXPECT_EVENTUALLY(view->gl_view->renderCount() > frames, 10000);
  EXPECT_GT(differing_pixels(img, view->gl_view->grabImage()), 1000);

  // A resize follows the widget.
  host.resize(300, 260);
  QCoreApplication::processEvents();
  EXPECT_EQ(view->gl_view->grabImage().size(), view->gl_view->widget()->size() * view->devicePixelRatioF());
}
