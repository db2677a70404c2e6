// One render of a volume panel on the standard volume (128 frames x 1024 deep x 512 wide):
// - BM_RenderOct: the image panel draws a uint8 OCT frame through its contrast window;
// - BM_RenderOctaOverlay: the OCTA panel draws the OCT underlay and the uint16 OCTA frame
//   coloured through the colour bar's 256-row table with its intensity as opacity.
// The stored ranges are usable, so no render scans a whole volume.
// - BM_DisplayIndices / BM_DisplayIndicesEach: a frame's tool intensities (see below).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "nd/byte_table.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/StackOverlayPanel/StackCanvas.h"
#include "zolvix_ext_voxmark/ui/panels/panel_host.h"

namespace {

constexpr int F = 128, H = 1024, W = 512;

class Host : public QWidget, public voxmark::PanelHost {
 public:
  nd::Array volume, octa;
  voxmark::StackCanvas* image_panel = nullptr;
  QWidget* host_widget() override { return this; }
  nd::Array host_volume_data() const override { return volume; }
  std::optional<std::vector<double>> host_volume_data_range() const override { return std::vector<double>{0, 255}; }
  nd::Array host_octa_data() const override { return octa; }
  std::optional<std::vector<double>> host_octa_data_range() const override { return std::vector<double>{0, 4000}; }
  voxmark::StackCanvas* host_image_panel() const override { return image_panel; }
  void onOctContrastChanged(double, double) override {}
};

template <class T> nd::Array noiseVolume(nd::DType dt, int top) {
  nd::Array v(dt, {F, H, W});
  T* p = v.data<T>();
  std::uint32_t seed = 99;
  for (std::int64_t i = 0; i < v.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    p[i] = T((seed >> 8) % std::uint32_t(top));
  }
  return v;
}

struct Fixture {
  Host host;
  std::unique_ptr<voxmark::StackCanvas> a, octa;
  Fixture() {
    host.volume = noiseVolume<std::uint8_t>(nd::DType::u8, 256);
    host.octa = noiseVolume<std::uint16_t>(nd::DType::u16, 4000);
    a = std::make_unique<voxmark::StackCanvas>(&host, nullptr, "dark", "oct");
    octa = std::make_unique<voxmark::StackCanvas>(&host, nullptr, "dark", "octa");
    host.image_panel = a.get();
    a->ui->doubleSpinBox_low->setValue(0.1);
    octa->arm_second_volume_colorbar();
    for (auto* p : {a.get(), octa.get()}) p->voxmark_plot->currentFrameIdx = 64;
  }
  ~Fixture() {
    host.image_panel = nullptr;
    octa.reset();
    a.reset();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RenderOct(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) f.a->_updateDisplay();
}
BENCHMARK(BM_RenderOct)->Unit(benchmark::kMillisecond);

void BM_RenderOctaOverlay(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) f.octa->_updateDisplay();
}
BENCHMARK(BM_RenderOctaOverlay)->Unit(benchmark::kMillisecond);

// What a canvas's tools read of a frame when the pointer first arrives: the display index of
// every pixel through the contrast window (StackCanvas::displayIndices), pixel by pixel
// (BM_DisplayIndicesEach) against through the table of every value of the frame's type
// (BM_DisplayIndices, which keeps the pixel-by-pixel pass for frames with fewer pixels than
// the table has entries). Arguments: bits (8 or 16), rows, columns. A uint16 frame holds noise
// over the whole 16-bit range, a uint8 one over 0..255. The same frame comes each iteration, so
// the branch predictor may learn a small frame's pixels: the pixel-by-pixel figures of frames
// up to 128 x 256 are lower than a fresh frame would give.
nd::Array noiseFrame(int bits, int rows, int cols) {
  nd::Array f(bits == 8 ? nd::DType::u8 : nd::DType::u16, {rows, cols});
  std::uint32_t seed = 7;
  for (std::int64_t i = 0; i < f.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    if (bits == 8)
      f.data<std::uint8_t>()[i] = std::uint8_t(seed >> 24);
    else
      f.data<std::uint16_t>()[i] = std::uint16_t(seed >> 16);
  }
  return f;
}

template <bool Table> void BM_Indices(benchmark::State& state) {
  const int bits = int(state.range(0));
  const nd::Array frame = noiseFrame(bits, int(state.range(1)), int(state.range(2)));
  const double lo = bits == 8 ? 25.5 : 300.5, hi = bits == 8 ? 255.0 : 40000.25;
  for (auto _ : state) {
    nd::Array out = Table ? voxmark::StackCanvas::displayIndices(frame, lo, hi)
                          : voxmark::StackCanvas::displayIndicesEach(frame, lo, hi);
    benchmark::DoNotOptimize(out.raw());
  }
  state.SetItemsProcessed(state.iterations() * frame.size());
}
void BM_DisplayIndicesEach(benchmark::State& state) { BM_Indices<false>(state); }
void BM_DisplayIndices(benchmark::State& state) { BM_Indices<true>(state); }
void indexSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bits", "rows", "cols"});
  b->Args({16, 1024, 500})->Args({8, 1024, 500})->Args({16, 256, 512})->Args({16, 256, 256})->Args({16, 128, 256});
  b->Args({16, 64, 64});
  b->Args({8, 64, 64});
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_DisplayIndicesEach)->Apply(indexSizes);
BENCHMARK(BM_DisplayIndices)->Apply(indexSizes);

// A smooth uint16 frame: a ramp along each row (0 .. 80 per column) with a little noise, as
// the slowly varying parts of a B-scan are. The per-pixel pass's branches are predictable there,
// so the table pays off at a larger frame than for noise.
nd::Array smoothFrame(int rows, int cols) {
  nd::Array f(nd::DType::u16, {rows, cols});
  std::uint32_t seed = 7;
  for (std::int64_t i = 0; i < f.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    f.data<std::uint16_t>()[i] = std::uint16_t((i % cols) * 80 + (seed >> 29));
  }
  return f;
}

template <bool Table> void BM_SmoothIndices(benchmark::State& state) {
  const nd::Array frame = smoothFrame(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) {
    nd::Array out = Table ? voxmark::StackCanvas::displayIndices(frame, 300.5, 40000.25)
                          : voxmark::StackCanvas::displayIndicesEach(frame, 300.5, 40000.25);
    benchmark::DoNotOptimize(out.raw());
  }
  state.SetItemsProcessed(state.iterations() * frame.size());
}
void BM_DisplayIndicesSmoothEach(benchmark::State& state) { BM_SmoothIndices<false>(state); }
void BM_DisplayIndicesSmooth(benchmark::State& state) { BM_SmoothIndices<true>(state); }
void smoothSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "cols"})->Args({256, 256})->Args({300, 300})->Args({1024, 500});
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_DisplayIndicesSmoothEach)->Apply(smoothSizes);
BENCHMARK(BM_DisplayIndicesSmooth)->Apply(smoothSizes);

// The table whatever the frame's size (nd::map_to_bytes_table with displayIndices' per-value
// code), uint16: where it starts to pay against BM_DisplayIndicesEach, which sets
// nd::byte_table_min_items.
void BM_DisplayIndicesTableAlways(benchmark::State& state) {
  const nd::Array frame = noiseFrame(16, int(state.range(1)), int(state.range(2)));
  const double lo = 300.5, span = 40000.25 - 300.5;
  const auto f = [lo, span](std::uint16_t x) {
    const double v = static_cast<double>(x);
    double r;
    if (std::isnan(v))
      r = 0.0;
    else if (!(span > 0))
      r = v > lo ? 1.0 : 0.0;
    else
      r = std::clamp((v - lo) / span, 0.0, 1.0);
    const double t = (r * 255.0 - 0.0) * 256.0 / 255.0;
    return !(t > 0.0) ? std::uint8_t(0) : t >= 255.0 ? std::uint8_t(255) : static_cast<std::uint8_t>(t);
  };
  for (auto _ : state) {
    nd::Array out = nd::Array::uninitialized(nd::DType::u8, frame.shape());
    nd::map_to_bytes_table(frame.data<std::uint16_t>(), frame.size(), out.data<std::uint8_t>(), f);
    benchmark::DoNotOptimize(out.raw());
  }
  state.SetItemsProcessed(state.iterations() * frame.size());
}
BENCHMARK(BM_DisplayIndicesTableAlways)
    ->ArgNames({"bits", "rows", "cols"})
    ->Args({16, 1024, 500})->Args({16, 256, 512})->Args({16, 256, 256})->Args({16, 128, 256})->Args({16, 64, 64})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
