// Demo of the 3D label view: a synthetic retinal volume with two layer labels and a lesion,
// shown in a "3D Viewer" dock. With --screenshot FILE it turns the camera a little, saves a
// picture of the window and quits.
#include <cmath>
#include <cstdio>

#include <QApplication>
#include <QDockWidget>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <vtkCamera.h>

#include "zolvix_ext_voxmark/VoxelSceneView.h"

namespace {

// Row index grows downwards, and the bottom of the lesion stays in range for the demo's 96 rows:
// top is at most 40, so the lesion ends by row 79.
nd::Array demo_volume(std::int64_t frames, std::int64_t rows, std::int64_t cols) {
  nd::Array v(nd::DType::u8, {frames, rows, cols});
  auto vw = v.view<std::uint8_t, 3>();
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t c = 0; c < cols; ++c) {
      // At f = 0, c = 0 this gives 28 + 0 + 5 = 33, so label 1 takes rows 33 to 41 and label 2
      // rows 42 to 54.
      const double top = 28 + 7 * std::sin(c / 16.0) + 5 * std::cos(f / 11.0);
      for (std::int64_t r = 0; r < rows; ++r) {
        std::uint8_t label = 0;
        if (r >= top && r < top + 9) label = 1;
        else if (r >= top + 9 && r < top + 22) label = 2;
        // Offsets from the lesion centre in units of its half-widths, so the ellipsoid is where
        // the squares sum to at most 1. The centre row follows top, which bends the lesion along
        // with the layers.
        const double dz = (f - frames * 0.55) / (frames * 0.18), dx = (c - cols * 0.4) / (cols * 0.12),
                     dy = (r - (top + 30)) / 9.0;
        // Tested last so that the lesion wins where it reaches into the lower edge of label 2.
        if (dz * dz + dx * dx + dy * dy <= 1.0) label = 3;
        vw(f, r, c) = label;
      }
    }
  return v;
}

nd::Array demo_colours() {
  nd::Array t(nd::DType::i64, {256, 3});
  auto* p = t.data<std::int64_t>();
  const int rgb[4][3] = {{0, 0, 0}, {214, 86, 64}, {86, 178, 104}, {240, 196, 48}};
  // Fills only the rows for labels 0 to 3, the values demo_volume writes; label 2 starts at p[6].
  for (int v = 0; v < 4; ++v)
    for (int k = 0; k < 3; ++k) p[v * 3 + k] = rgb[v][k];
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QString shot;
  // Stopping at i + 1 < argc ignores a trailing --screenshot that has no file name.
  for (int i = 1; i + 1 < argc; ++i)
    if (QString(argv[i]) == "--screenshot") shot = argv[i + 1];

  QMainWindow window;
  window.setWindowTitle("Voxmark 3D label view");
  auto* centre = new QLabel("Labelled synthetic volume: 64 frames x 96 rows x 128 columns", &window);
  centre->setAlignment(Qt::AlignCenter);
  window.setCentralWidget(centre);
  auto* dock = new QDockWidget("3D Viewer", &window);
  auto* view = new voxmark::VoxelSceneView(&window);
  dock->setWidget(view);
  window.addDockWidget(Qt::RightDockWidgetArea, dock);
  window.resize(900, 560);
  dock->setMinimumWidth(600);

  view->set_label_colormap(demo_colours());
  view->set_label_volume(demo_volume(64, 96, 128), true);
  window.show();

  int rc = 0;
  if (!shot.isEmpty()) {
    // Capturing by reference works because main's locals outlive app.exec(), which runs both
    // timers.
    QTimer::singleShot(400, [&] {
      if (view->vtk_render) {
        vtkCamera* cam = view->vtk_render->GetActiveCamera();
        cam->Elevation(-35);
        cam->Azimuth(25);
        cam->OrthogonalizeViewUp();
        // The clipping planes must be refitted after the camera moves, or parts of the scene could
        // be cut off.
        view->vtk_render->ResetCameraClippingRange();
        view->_render_3d_view();
      }
      // Started only after the turn, leaving the event loop time to repaint before the grab.
      QTimer::singleShot(300, [&] {
        const bool ok = window.grab().save(shot);
        std::printf("screenshot %s: %s (3D %s)\n", qPrintable(shot), ok ? "saved" : "FAILED",
                    voxmark::module_flags().VTK_AVAILABLE ? "rendered" : "not available");
        rc = ok ? 0 : 1;
        app.quit();
      });
    });
  }
  const int r = app.exec();
  // quit() makes exec() return 0, so a failed save is reported through rc.
  return shot.isEmpty() ? r : rc;
}
