// 3D label view timings on the standard 128 x 1024 x 512 label volume, drawn by Mesa's
// software OpenGL under Xvfb, the render area at its size in the default window (402 x 345):
//  - frames per second while the camera turns: a mouse drag through the view (interactive
//    quality), plain refined-quality and full-quality frames;
//  - what a B-scan stroke costs the GUI thread in the 3D view: the notification the window
//    makes (the edit is then coalesced), and the coalesced update when it comes (copy of the
//    changed frames plus one interactive-quality frame);
//  - for comparison, what a stroke cost before: the whole map pushed into the view, alone and
//    with the full-quality frame that followed;
//  - the zero border written into VTK's array (numpy's np.pad is the reference: pad_ref.py).
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb build/bin/bench_view3d
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <vtkCamera.h>
#include <vtkImageData.h>
#include <vtkGPUVolumeRayCastMapper.h>

#include "nd/parallel.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"

namespace {

constexpr std::int64_t kFrames = 128, kRows = 1024, kCols = 512;

nd::Array layered_volume() {
  nd::Array v(nd::DType::u8, {kFrames, kRows, kCols});
  auto vw = v.view<std::uint8_t, 3>();
  nd::parallel_for_bytes(kFrames, kRows * kCols, [&vw](std::int64_t f0, std::int64_t f1) {
    for (std::int64_t f = f0; f < f1; ++f)
      for (std::int64_t c = 0; c < kCols; ++c) {
        const double top = 320 + 40 * std::sin(c / 60.0) + 25 * std::cos(f / 20.0);
        for (std::int64_t r = 0; r < kRows; ++r)
          vw(f, r, c) = r >= top && r < top + 60 ? 1 : (r >= top + 60 && r < top + 150 ? 2 : 0);
      }
  });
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
    host.resize(402, 369);  // the render area gets 402 x 345, as in the default window
    host.show();
    (void)QTest::qWaitForWindowExposed(&host);
    view->set_label_colormap(colours());
    view->set_label_volume(labels, true);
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

// Paints through Qt (the widget's own update request) until a frame is drawn, so that no
// repaint asked for earlier is left to land in a timed section.
void paint_pending(voxmark::VoxelSceneView* view) {
  if (view->gl_view->threaded()) {  // drawn on the render thread: a frame now, waited for
    view->gl_view->renderNow();
    return;
  }
  const int frames = view->gl_view->renderCount();
  view->gl_view->widget()->update();
  while (view->gl_view->renderCount() == frames) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void reset_view(voxmark::VoxelSceneView* view) {
  view->clear();
  view->timer_full_quality->stop();
  view->scene().set_interactive(false);
  view->set_label_volume(g_scene->labels, true);
  paint_pending(view);
}

// Arg 0: full-quality frames while the camera turns (what every frame cost before).
// Arg 1: a left-button drag through the view, one mouse move and one frame per iteration.
// Arg 2: the same drag through the smart mapper (which wraps the same GPU ray caster).
// Arg 3: refined-quality frames (the first still picture after the camera or the edits stop).
// Arg 4: full-quality frames as they were drawn before, with half-voxel ray steps.
void BM_RotateFps(benchmark::State& state) {
  auto* view = g_scene->view;
  const bool drag = state.range(0) == 1 || state.range(0) == 2;
  if (state.range(0) == 2) view->scene().set_mapper_override(voxmark::VoxelScene::MapperKind::Smart);
  reset_view(view);
  // A new volume is drawn at interactive quality first: the still-picture cases set theirs.
  if (state.range(0) == 0 || state.range(0) == 4) view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
  if (state.range(0) == 3) view->scene().set_quality(voxmark::VoxelScene::Quality::Refined);
  if (state.range(0) == 4)
    if (auto* gpu = vtkGPUVolumeRayCastMapper::SafeDownCast(view->scene().mapper())) gpu->SetSampleDistance(0.5f);
  QWidget* w = view->gl_view->widget();
  auto send = [w](QEvent::Type t, QPointF p, Qt::MouseButton b, Qt::MouseButtons bs) {
    QMouseEvent ev(t, p, w->mapToGlobal(p), b, bs, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &ev);
  };
  const QPointF c(w->width() / 2.0, w->height() / 2.0);
  vtkCamera* cam = view->vtk_render->GetActiveCamera();
  if (drag) send(QEvent::MouseButtonPress, c, Qt::LeftButton, Qt::LeftButton);
  int i = 0;
  for (auto _ : state) {
    if (drag) {
      const double a = 0.05 * ++i;
      send(QEvent::MouseMove, c + QPointF(60 * std::sin(a), 40 * std::cos(a) - 40), Qt::NoButton, Qt::LeftButton);
    } else {
      cam->Azimuth(3.0);
      view->_render_3d_view();
    }
    view->gl_view->renderNow();
  }
  if (drag) send(QEvent::MouseButtonRelease, c, Qt::LeftButton, Qt::NoButton);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) == 4   ? "full quality, half-voxel steps (before)"
                 : state.range(0) == 3 ? "refined quality"
                 : state.range(0) == 2 ? "mouse drag, smart mapper"
                 : drag ? "mouse drag (interactive)" : "full quality");
  view->scene().set_mapper_override(std::nullopt);
  reset_view(view);
}
BENCHMARK(BM_RotateFps)->Arg(1)->Arg(2)->Arg(3)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The stroke's share on the GUI thread: the window tells the view which frames changed.
void BM_StrokeNotify(benchmark::State& state) {
  auto* view = g_scene->view;
  reset_view(view);
  int step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    paint_stroke(g_scene->labels, ++step);
    state.ResumeTiming();
    view->label_frames_changed(g_scene->labels, {60, 61, 62, 63});
  }
  state.SetLabel("notify (coalesced)");
  reset_view(view);
}
BENCHMARK(BM_StrokeNotify)->Unit(benchmark::kMillisecond)->UseRealTime();

// The coalesced update that follows (at most one per 250 ms of editing): the changed frames
// copied into the image and sent to the label texture, and one interactive-quality frame.
// Arg 1: the same with the whole label texture loaded again, as every update did before.
void BM_CoalescedUpdate(benchmark::State& state) {
  auto* view = g_scene->view;
  const bool whole = state.range(0) != 0;
  reset_view(view);
  const int interval = view->timer_label_update->interval();
  view->timer_label_update->setInterval(0);  // no waiting for the interval here
  int step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    paint_stroke(g_scene->labels, ++step);
    view->timer_full_quality->stop();  // full quality comes later, not in this figure
    const int updates = view->label_updates(), frames = view->gl_view->renderCount();
    state.ResumeTiming();
    if (whole) view->scene().vtk_image()->Modified();
    view->label_frames_changed(g_scene->labels, {60, 61, 62, 63});
    // Until the update has run and the widget has painted its frame.
    while (view->label_updates() == updates || view->gl_view->renderCount() == frames)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  view->timer_label_update->setInterval(interval);
  state.SetLabel(whole ? "whole texture + interactive frame (before)" : "frames sent + interactive frame");
  reset_view(view);
}
BENCHMARK(BM_CoalescedUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// What every stroke cost before: the whole map pushed into the view, then a full-quality frame.
void BM_PushEditedLabelMap(benchmark::State& state) {
  auto* view = g_scene->view;
  const bool with_frame = state.range(0) != 0;
  reset_view(view);
  int step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    paint_stroke(g_scene->labels, ++step);
    state.ResumeTiming();
    view->set_label_volume(g_scene->labels);  // same shape: written into the existing image
    // The render thread does the work, and draws a new map at interactive quality first: it is
    // waited for, with that frame, or with a full-quality frame instead.
    if (with_frame) {
      view->scene().set_quality(voxmark::VoxelScene::Quality::Full);
      view->gl_view->renderNow();
    } else {
      view->gl_view->waitIdle();
    }
  }
  state.SetLabel(with_frame ? "whole map + interactive frame + full frame" : "whole map + interactive frame");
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
  if (!voxmark::module_flags().VTK_AVAILABLE || voxmark::module_backend() == voxmark::VtkBackend::None) {
    std::fprintf(stderr, "bench_view3d needs an X display with OpenGL (xvfb-run, QT_QPA_PLATFORM=xcb)\n");
    return 1;
  }
  auto scene = std::make_unique<Scene>();
  g_scene = scene.get();
  paint_pending(scene->view);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_scene = nullptr;
  return 0;
}
