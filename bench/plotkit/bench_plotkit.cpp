// Timings of the image item's display path: a 1024 x 1024 frame through display levels and a
// 256-entry lookup table into an ARGB32 picture (the work done on every frame change), the
// same followed by drawing the view, and the partial re-render after a brush stroke.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <random>

#include "plotkit/ColorMap.h"
#include "plotkit/GraphicsLayoutWidget.h"
#include "plotkit/ImageItem.h"
#include "plotkit/PlotItem.h"

namespace {

constexpr int kSide = 1024;

nd::Array frame(nd::DType t) {
  // Deterministic speckle-like content over the type's display range.
  std::mt19937 rng(7);
  const double top = t == nd::DType::u16 ? 65535.0 : 255.0;
  std::uniform_real_distribution<double> u(0.0, top);
  nd::Array f64(nd::DType::f64, {kSide, kSide});
  double* p = f64.data<double>();
  for (std::int64_t i = 0; i < f64.size(); ++i) p[i] = std::floor(u(rng));
  return f64.astype(t);
}

plotkit::Levels levelsFor(nd::DType t) {
  return t == nd::DType::u16 ? plotkit::Levels{2000, 60000} : plotkit::Levels{10, 240};
}

void BM_LevelsLut(benchmark::State& st, nd::DType t) {
  const nd::Array img = frame(t);
  const std::vector<QRgb> lut = plotkit::ColorMap::get("CET-L4")->lookupTable(256);
  QImage out(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : st) {
    plotkit::renderImage(img, levelsFor(t), lut, out);
    benchmark::DoNotOptimize(out.constBits());
  }
  st.SetItemsProcessed(st.iterations() * kSide * kSide);
}

/// The OCTA overlay's picture: float (h, w, 4) colour plus intensity as alpha, levels [0, 255].
void BM_RgbaOverlay_f32(benchmark::State& st) {
  const nd::Array grey = frame(nd::DType::f32);
  nd::Array rgba(nd::DType::f32, {kSide, kSide, 4});
  const float* g = grey.data<float>();
  float* p = rgba.data<float>();
  for (std::int64_t i = 0; i < grey.size(); ++i) {
    p[4 * i] = 255.f;
    p[4 * i + 1] = g[i];
    p[4 * i + 2] = 0.f;
    p[4 * i + 3] = g[i];
  }
  QImage out(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : st) {
    plotkit::renderImage(rgba, plotkit::Levels{0, 255}, {}, out);
    benchmark::DoNotOptimize(out.constBits());
  }
}

/// setImage on an item in a plot, then the view painted into a picture of the same size.
void BM_SetImageAndDrawView(benchmark::State& st, nd::DType t) {
  const nd::Array img = frame(t);
  plotkit::GraphicsLayoutWidget view;
  view.ci()->setContentsMargins(0, 0, 0, 0);
  auto* plot = view.addPlot();
  plot->hideAxis("left");
  plot->hideAxis("bottom");
  plot->setAspectLocked(true);
  plot->invertY(true);
  auto* item = new plotkit::ImageItem;
  item->setColorMap(plotkit::ColorMap::get("CET-L1"));
  plot->addItem(item);
  view.resize(kSide, kSide);
  view.show();
  QCoreApplication::processEvents();
  item->setImage(img, levelsFor(t));
  plot->vb->autoRange(0.0);
  QImage target(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : st) {
    item->setImage(img, levelsFor(t));
    QPainter p(&target);
    view.render(&p);
    p.end();
    benchmark::DoNotOptimize(target.constBits());
  }
}

/// A 64 x 64 brush dab's rectangle re-rendered after the caller changed its pixels.
void BM_UpdateRect64(benchmark::State& st) {
  const nd::Array img = frame(nd::DType::u8);
  plotkit::ImageItem item;
  item.setImage(img, plotkit::Levels{0, 255});
  for (auto _ : st) item.updateImageRect(QRect(480, 480, 64, 64));
}

}  // namespace

BENCHMARK_CAPTURE(BM_LevelsLut, u8, nd::DType::u8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LevelsLut, u16, nd::DType::u16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LevelsLut, f32, nd::DType::f32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgbaOverlay_f32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SetImageAndDrawView, u8, nd::DType::u8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SetImageAndDrawView, f32, nd::DType::f32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateRect64)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_RUNTIME_DIR", "/tmp", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
