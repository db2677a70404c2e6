// Speed of the labeling canvases. A "dab" is one press and release of the left button sent to
// the graphics view, so the time includes Qt's event delivery, the tool engine, the undo delta,
// the overlay update of the changed rectangle and the emitted signal.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMouseEvent>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "zolvix/utils/voxmarkPlot.h"

using namespace zolvix;

namespace {

constexpr int kDepth = 512, kWidth = 1024;

// A noisy uint8 volume (frames, depth, width).
nd::Array noiseVolume(int frames, int depth, int width) {
  nd::Array vol(nd::DType::u8, {frames, depth, width});
  auto* p = vol.data<std::uint8_t>();
  for (std::int64_t i = 0; i < vol.size(); ++i) p[i] = std::uint8_t((i * 2654435761u) >> 24);
  return vol;
}

// A B-scan canvas showing frame `frame` of a volume one to one in a view (kWidth x kDepth
// pixels unless another volume is given). With `ownLabels` it holds an empty label map of its own.
struct Bench {
  QGraphicsScene scene;
  QGraphicsView view{&scene};
  VoxmarkPlot* canvas = new VoxmarkPlot;

  explicit Bench(int frames = 4) : Bench(noiseVolume(frames, kDepth, kWidth)) {}
  explicit Bench(const nd::Array& vol, bool ownLabels = true, int frame = 0) {
    const int depth = static_cast<int>(vol.dim(1)), width = static_cast<int>(vol.dim(2));
    scene.setSceneRect(0, 0, width, depth);
    view.setFrameShape(QFrame::NoFrame);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setFixedSize(width, depth);
    scene.addItem(canvas);
    canvas->setGeometry(QRectF(0, 0, width, depth));
    canvas->hideAxis("left");
    canvas->hideAxis("bottom");
    canvas->invertY(true);
    canvas->setAspectLocked(true);
    canvas->setVolumeData(vol);
    if (ownLabels) canvas->setLabelVolumeData(nd::Array(nd::DType::u8, vol.shape()));
    canvas->setCurrentFrameIndex(frame);
    canvas->imageItemBFrame->setImage(vol.sub(frame), plotkit::Levels{0.0, 255.0});
    canvas->setLabelTool("brush");
    canvas->setToolShape("disk");
    canvas->setCursorSize(25);
    view.show();
    canvas->vb->setRange(QRectF(0, 0, width, depth));
  }
  QPoint at(double x, double y) const {
    return view.mapFromScene(canvas->vb->mapViewToScene(QPointF(x + 0.5, y + 0.5)));
  }
  void send(QEvent::Type t, QPoint p, Qt::MouseButton b, Qt::MouseButtons held) {
    QMouseEvent ev(t, p, view.viewport()->mapToGlobal(p), b, held, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &ev);
  }
};

void BM_Dab(benchmark::State& state) {
  Bench b;
  b.canvas->setLabelTool(state.range(0) ? "thresholdbetween" : "brush");
  int k = 0;
  for (auto _ : state) {
    b.canvas->setCurrentColorIndex(1 + (k & 1));  // every dab changes its pixels
    const QPoint p = b.at(100 + (k * 37) % 800, 100 + (k * 53) % 300);
    b.send(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    b.send(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    ++k;
  }
  state.SetLabel(state.range(0) ? "thresholdbetween, disk 25" : "brush, disk 25");
}
BENCHMARK(BM_Dab)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same dab without Qt's event delivery, undo and signals: the tool engine and the overlay
// conversion of the changed rectangle, the work the numpy reference does.
void BM_DabEngineOnly(benchmark::State& state) {
  std::vector<std::uint8_t> intensity(std::size_t(kDepth) * kWidth, 100), labels(intensity.size(), 0);
  nd::Array labelView = nd::Array::adopt(nd::DType::u8, {kDepth, kWidth},
                                         std::shared_ptr<void>(labels.data(), [](void*) {}), labels.data());
  std::vector<QRgb> lut(256, qRgba(200, 50, 50, 150));
  lut[0] = 0;
  QImage overlay(kWidth, kDepth, QImage::Format_ARGB32_Premultiplied);
  StrokeEngine engine;
  ToolSettings s;
  s.tool = LabelTool::Brush;
  s.size = 25;
  int k = 0;
  for (auto _ : state) {
    s.labelValue = 1 + (k & 1);
    engine.begin({intensity.data(), labels.data(), kWidth, kDepth}, s, StrokeMode::Paint,
                 100 + (k * 37) % 800, 100 + (k * 53) % 300);
    const FrameDelta d = engine.finish(0);
    plotkit::renderImage(labelView, plotkit::Levels{0.0, 255.0}, lut, overlay,
                         QRect(d.rect.x0, d.rect.y0, d.rect.width(), d.rect.height()));
    benchmark::DoNotOptimize(d.changedPixels());
    ++k;
  }
}
BENCHMARK(BM_DabEngineOnly)->Unit(benchmark::kMillisecond);

// 50 mouse moves of 8 pixels each: the footprint is stamped at every pixel of the path.
void BM_Drag50(benchmark::State& state) {
  Bench b;
  b.canvas->setLabelTool(state.range(0) ? "thresholdbetween" : "brush");
  b.canvas->setCursorSize(static_cast<int>(state.range(1)));
  int k = 0;
  for (auto _ : state) {
    b.canvas->setCurrentColorIndex(1 + (k & 1));
    const int y = 60 + (k * 41) % 380;
    b.send(QEvent::MouseButtonPress, b.at(50, y), Qt::LeftButton, Qt::LeftButton);
    for (int i = 1; i <= 50; ++i)
      b.send(QEvent::MouseMove, b.at(50 + 8 * i, y + (i % 7)), Qt::NoButton, Qt::LeftButton);
    b.send(QEvent::MouseButtonRelease, b.at(450, y), Qt::LeftButton, Qt::NoButton);
    ++k;
  }
  // Seconds per dab (the time of one iteration over its 50 dabs).
  state.counters["per_dab"] =
      benchmark::Counter(50.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel((state.range(0) ? "thresholdbetween, disk " : "brush, disk ") + std::to_string(state.range(1)));
}
BENCHMARK(BM_Drag50)->Args({0, 25})->Args({1, 25})->Args({0, 200})->Args({1, 200})->Unit(benchmark::kMillisecond);

// Undo memory of strokes on a 128-frame volume: bytes kept per changed pixel, against the
// 64 MiB a copy of the volume would take.
void BM_UndoMemory(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int propagate = static_cast<int>(state.range(1));
  std::size_t bytes = 0;
  std::int64_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Bench b(128);
    b.canvas->setCursorSize(size);
    b.canvas->setPropagateStep(propagate);
    std::int64_t n = 0;
    // Strokes that do not overlap, so the painted pixels are the changed ones.
    const int spacing = std::max(size + 2, 30);
    const int strokes = std::min(10, (kWidth - 20) / spacing);
    state.ResumeTiming();
    for (int i = 0; i < strokes; ++i) {
      b.canvas->setCurrentColorIndex(1 + i);
      const Qt::KeyboardModifiers mods = propagate ? Qt::ShiftModifier : Qt::NoModifier;
      const QPoint p = b.at(10 + spacing / 2 + spacing * i, 250);
      QMouseEvent press(QEvent::MouseButtonPress, p, b.view.viewport()->mapToGlobal(p), Qt::LeftButton,
                        Qt::LeftButton, mods);
      QApplication::sendEvent(b.view.viewport(), &press);
      QMouseEvent release(QEvent::MouseButtonRelease, p, b.view.viewport()->mapToGlobal(p),
                          Qt::LeftButton, Qt::NoButton, mods);
      QApplication::sendEvent(b.view.viewport(), &release);
    }
    state.PauseTiming();
    bytes = b.canvas->undoHistory().bytes();
    const nd::Array& labels = b.canvas->labelVolumeData();
    n = 0;
    for (std::int64_t i = 0; i < labels.size(); ++i) n += labels.data<std::uint8_t>()[i] != 0;
    changed = n;
    state.ResumeTiming();
  }
  state.counters["undo_bytes"] = double(bytes);
  state.counters["changed_px"] = double(changed);
  state.counters["bytes_per_px"] = changed ? double(bytes) / double(changed) : 0.0;
  state.counters["volume_bytes"] = 128.0 * kDepth * kWidth;
}
BENCHMARK(BM_UndoMemory)->Args({25, 0})->Args({101, 0})->Args({25, 16})->Iterations(1)->Unit(benchmark::kMillisecond);

// A dab on a 500 x 1024 x 500 map shown by two canvases on the painted frame (the image and
// the OCTA panel), with what the owner of the map does about it, as the workbench runs it.
// Arg 0 = 0, today's path: each canvas edits a copy of its own; the owner copies the changed
// frames into its map and hands them back to both canvases (the painting one finds its own edit
// there, the other copies the frames and redraws). Arg 0 = 1: both canvases edit the owner's
// buffer; the owner tells the other canvas which frames changed and it redraws the shown one.
// Arg 1: frames a Shift stroke reaches beyond the shown one (0: a plain dab).
// Counter "label_bytes": the label memory the owner and the canvases hold together.
void BM_SharedBufferDab(benchmark::State& state) {
  constexpr int kFrames = 500, kMapDepth = 1024, kMapWidth = 500, kFrame = 250;
  const bool shared = state.range(0) != 0;
  const int propagate = static_cast<int>(state.range(1));
  const nd::Array vol = noiseVolume(kFrames, kMapDepth, kMapWidth);
  nd::Array map(nd::DType::u8, vol.shape());
  Bench a(vol, !shared, kFrame), b(vol, !shared, kFrame);
  QObject ctx;
  if (shared) {
    a.canvas->setLabelBuffer(map);
    b.canvas->setLabelBuffer(map);
    QObject::connect(a.canvas, &VoxmarkPlot::sigFramesEdited, &ctx,
                     [&](const QList<int>& frames) { b.canvas->refreshFrames(frames); });
  } else {
    QObject::connect(a.canvas, &VoxmarkPlot::sigLabelVolumeChanged, &ctx,
                     [&](const nd::Array& labels, const std::optional<QList<int>>& frames) {
                       const std::size_t n = std::size_t(kMapDepth) * kMapWidth;
                       for (int f : frames.value())
                         std::memcpy(map.data<std::uint8_t>() + n * f, labels.data<std::uint8_t>() + n * f, n);
                       a.canvas->setLabelVolumeData(map, *frames);
                       b.canvas->setLabelVolumeData(map, *frames);
                     });
  }
  a.canvas->setPropagateStep(propagate);
  const Qt::KeyboardModifiers mods = propagate ? Qt::ShiftModifier : Qt::NoModifier;
  int k = 0;
  for (auto _ : state) {
    a.canvas->setCurrentColorIndex(1 + (k & 1));  // every dab changes its pixels
    const QPoint p = a.at(30 + (k * 37) % 440, 30 + (k * 53) % 960);
    QMouseEvent press(QEvent::MouseButtonPress, p, a.view.viewport()->mapToGlobal(p), Qt::LeftButton,
                      Qt::LeftButton, mods);
    QApplication::sendEvent(a.view.viewport(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, p, a.view.viewport()->mapToGlobal(p), Qt::LeftButton,
                        Qt::NoButton, mods);
    QApplication::sendEvent(a.view.viewport(), &release);
    ++k;
  }
  // The two canvases must agree with the owner's map, whichever path ran.
  const nd::Array& la = a.canvas->labelVolumeData();
  const nd::Array& lb = b.canvas->labelVolumeData();
  if (std::memcmp(la.raw(), map.raw(), map.nbytes()) != 0 || std::memcmp(lb.raw(), map.raw(), map.nbytes()) != 0)
    state.SkipWithError("the canvases and the owner's map differ");
  double bytes = double(map.nbytes());
  for (const nd::Array* l : {&la, &lb})
    if (!l->shares_buffer(map)) bytes += double(l->nbytes());
  state.counters["label_bytes"] = bytes;
  state.SetLabel(std::string(shared ? "shared buffer" : "copies and echo") +
                 (propagate ? ", Shift +" + std::to_string(propagate) : ""));
}
BENCHMARK(BM_SharedBufferDab)->Args({0, 0})->Args({1, 0})->Args({0, 4})->Args({1, 4})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
