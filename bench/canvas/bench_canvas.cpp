// Speed of the labeling canvases. A "dab" is one press and release of the left button sent to
// the graphics view, so the time includes Qt's event delivery, the tool engine, the undo delta,
// the overlay update of the changed rectangle and the emitted signal.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMouseEvent>
#include <cstdlib>

#include "zolvix/utils/voxmarkPlot.h"

using namespace zolvix;

namespace {

constexpr int kDepth = 512, kWidth = 1024;

// A B-scan canvas of kWidth x kDepth pixels shown one to one in a view.
struct Bench {
  QGraphicsScene scene;
  QGraphicsView view{&scene};
  VoxmarkPlot* canvas = new VoxmarkPlot;

  explicit Bench(int frames = 4) {
    scene.setSceneRect(0, 0, kWidth, kDepth);
    view.setFrameShape(QFrame::NoFrame);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setFixedSize(kWidth, kDepth);
    scene.addItem(canvas);
    canvas->setGeometry(QRectF(0, 0, kWidth, kDepth));
    canvas->hideAxis("left");
    canvas->hideAxis("bottom");
    canvas->invertY(true);
    canvas->setAspectLocked(true);
    nd::Array vol(nd::DType::u8, {frames, kDepth, kWidth});
    auto* p = vol.data<std::uint8_t>();
    for (std::int64_t i = 0; i < vol.size(); ++i) p[i] = std::uint8_t((i * 2654435761u) >> 24);
    canvas->setVolumeData(vol);
    canvas->setLabelVolumeData(nd::Array(nd::DType::u8, {frames, kDepth, kWidth}));
    canvas->setCurrentFrameIndex(0);
    canvas->imageItemBFrame->setImage(vol.sub(0), plotkit::Levels{0.0, 255.0});
    canvas->setLabelTool("brush");
    canvas->setToolShape("disk");
    canvas->setCursorSize(25);
    view.show();
    canvas->vb->setRange(QRectF(0, 0, kWidth, kDepth));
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

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
