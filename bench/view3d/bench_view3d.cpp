// 3D label view timings on the standard 128 x 1024 x 512 label volume, drawn by Mesa's
// software OpenGL under Xvfb:
//  - frames per second while the camera turns (one full draw per frame);
//  - pushing an edited label map of the same shape into the view (in-place update), alone and
//    together with the next frame, which uploads the new labels;
//  - the zero border written into VTK's array (numpy's np.pad is the reference: pad_ref.py).
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb build/bin/bench_view3d
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include <vtkCamera.h>

#include "zolvix_ext_voxmark/VoxelSceneView.h"

namespace {

constexpr std::int64_t kFrames = 128, kRows = 1024, kCols = 512;

nd::Array layered_volume() {
  nd::Array v(nd::DType::u8, {kFrames, kRows, kCols});
  auto vw = v.view<std::uint8_t, 3>();
#pragma omp parallel for
  for (std::int64_t f = 0; f < kFrames; ++f)
    for (std::int64_t c = 0; c < kCols; ++c) {
      const double top = 320 + 40 * std::sin(c / 60.0) + 25 * std::cos(f / 20.0);
      for (std::int64_t r = 0; r < kRows; ++r)
        vw(f, r, c) = r >= top && r < top + 60 ? 1 : (r >= top + 60 && r < top + 150 ? 2 : 0);
    }
  return v;
}

nd::Array colours() {
  nd::Array t(nd::DType::i64, {256, 3});
  auto* p = t.data<std::int64_t>();
  const int rgb[3][3] = {{0, 0, 0}, {214, 86, 64}, {86, 178, 104}};
  for (int v = 0; v < 3; ++v)
    for (int k = 0; k < 3; ++k) p[v * 3 + k] = rgb[v][k];
  return t;
}

struct Scene {
  QWidget host;
  voxmark::VoxelSceneView* view = nullptr;
  nd::Array labels = layered_volume();

  Scene() {
    auto* lay = new QVBoxLayout(&host);
    lay->setContentsMargins(0, 0, 0, 0);
    view = new voxmark::VoxelSceneView(&host);
    lay->addWidget(view);
    host.resize(640, 480);
    host.show();
    (void)QTest::qWaitForWindowExposed(&host);
    view->set_label_colormap(colours());
    view->set_label_volume(labels, true);
    view->gl_view->renderNow();
  }
};

Scene* g_scene = nullptr;

// A brush stroke: a disc of label 1 painted on a few frames, moving each time.
void paint_stroke(nd::Array& labels, int step) {
  auto vw = labels.view<std::uint8_t, 3>();
  const std::int64_t cr = 500 + (step * 37) % 300, cc = 100 + (step * 53) % 300;
  for (std::int64_t f = 60; f < 64; ++f)
    for (std::int64_t r = cr - 20; r <= cr + 20; ++r)
      for (std::int64_t c = cc - 20; c <= cc + 20; ++c)
        if ((r - cr) * (r - cr) + (c - cc) * (c - cc) <= 400) vw(f, r, c) = (step & 1) ? 1 : 3;
}

void BM_RotateFps(benchmark::State& state) {
  auto* view = g_scene->view;
  view->scene().set_mapper_override(state.range(0) == 0 ? std::nullopt
                                                        : std::optional(voxmark::VoxelScene::MapperKind::FixedPoint));
  view->clear();
  view->set_label_volume(g_scene->labels, true);
  view->gl_view->renderNow();
  vtkCamera* cam = view->vtk_render->GetActiveCamera();
  for (auto _ : state) {
    cam->Azimuth(3.0);
    view->_render_3d_view();
    view->gl_view->renderNow();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) == 0 ? "default mapper" : "fixed-point mapper");
  view->scene().set_mapper_override(std::nullopt);
  view->clear();
  view->set_label_volume(g_scene->labels, true);
}
BENCHMARK(BM_RotateFps)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_PushEditedLabelMap(benchmark::State& state) {
  auto* view = g_scene->view;
  const bool with_frame = state.range(0) != 0;
  int step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    paint_stroke(g_scene->labels, ++step);
    state.ResumeTiming();
    view->set_label_volume(g_scene->labels);  // same shape: written into the existing image
    if (with_frame) view->gl_view->renderNow();
  }
  state.SetLabel(with_frame ? "update + next frame" : "update only");
}
BENCHMARK(BM_PushEditedLabelMap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PadIntoVtkArray(benchmark::State& state) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>((kFrames + 2) * (kRows + 2) * (kCols + 2)));
  const std::uint8_t* src = g_scene->labels.data<std::uint8_t>();
  for (auto _ : state) {
    voxmark::VoxelScene::pad_into(src, kFrames, kRows, kCols, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PadIntoVtkArray)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (!voxmark::module_flags().VTK_AVAILABLE || voxmark::module_backend() != voxmark::VtkBackend::OpenGLWidget) {
    std::fprintf(stderr, "bench_view3d needs an X display with OpenGL (xvfb-run, QT_QPA_PLATFORM=xcb)\n");
    return 1;
  }
  auto scene = std::make_unique<Scene>();
  g_scene = scene.get();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_scene = nullptr;
  return 0;
}
