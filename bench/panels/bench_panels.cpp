// One render of a volume panel on the standard volume (128 frames x 1024 deep x 512 wide):
// - BM_RenderOct: the image panel draws a uint8 OCT frame through its contrast window;
// - BM_RenderOctaOverlay: the OCTA panel draws the OCT underlay and the uint16 OCTA frame
//   coloured through the colour bar's 256-row table with its intensity as opacity.
// The stored ranges are usable, so no render scans a whole volume.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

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

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
