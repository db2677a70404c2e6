// The workbench window's load path on the large standard volume (500 frames x 1024 deep x 500
// wide, uint16, as an uncompressed TIFF stack), headless: the offscreen platform, the window
// embedded in a shell as the tool tab embeds it, the 3-D dock hidden.
// - BM_RawRead: the file's bytes read with one read call into a fresh nd::Array;
// - BM_ReaderOnly: the same file through FileIO::load_volume_data, the reader the window calls;
// - BM_LoadVolumeData/with_maps:0: loadVolumeData(0) of that file, with no label map and no
//   curves (the default map and curves are made), as a user's first load of a scan does;
// - BM_LoadVolumeData/with_maps:1: the same with a label-map companion, a deflate-compressed
//   uint8 label stack of the volume's shape as the window saves it.
// Events that the load leaves queued (deferred table updates, repaints) are processed after
// each iteration outside the timed region; the counter deferred_ms says how long they took. The program ends with the load time as a multiple
// of the raw read from the same run.
//
// VOXMARK_BENCH_FRAMES=<n> loads a smaller cube of n frames (for profilers).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "plotkit/DockArea.h"
#include "zolvix/utils/fileIO.h"
#include "workbench_fixture.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"

namespace {

std::int64_t g_frames = 500;
constexpr std::int64_t kDepth = 1024, kWidth = 500;

QTemporaryDir* g_dir = nullptr;
QString g_path, g_mask_path;

using benchwb::drainEvents;
using benchwb::Workbench;

std::unique_ptr<Workbench> g_workbench;

Workbench& workbench() {
  if (!g_workbench) g_workbench = std::make_unique<Workbench>(g_path);
  return *g_workbench;
}

void BM_RawRead(benchmark::State& state) {
  const qint64 size = QFile(g_path).size();
  for (auto _ : state) {
    QFile f(g_path);
    if (!f.open(QIODevice::ReadOnly)) state.SkipWithError("cannot open the volume file");
    nd::Array buf = nd::Array::uninitialized(nd::DType::u8, {size});
    if (f.read(static_cast<char*>(buf.raw()), size) != size) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.raw());
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_ReaderOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zolvix::FileIO::load_volume_data(g_path));
}

void BM_LoadVolumeData(benchmark::State& state) {
  Workbench& w = workbench();
  w.window->session().volumeSet().labelMaps = QStringList{state.range(0) ? g_mask_path : QString()};
  drainEvents();
  double deferred_ms = 0;
  for (auto _ : state) {
    if (!w.window->loadVolumeData(0)) state.SkipWithError("loadVolumeData failed");
    state.PauseTiming();
    QElapsedTimer t;
    t.start();
    drainEvents();
    deferred_ms += static_cast<double>(t.nsecsElapsed()) / 1e6;
    state.ResumeTiming();
  }
  // What the queued events took after the call returned (measurements, repaints), per load.
  state.counters["deferred_ms"] = benchmark::Counter(deferred_ms, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.window->session().images().volume.nbytes()));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadVolumeData)->ArgName("with_maps")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int main(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_RUNTIME_DIR", "/tmp", 0);
  if (const char* f = std::getenv("VOXMARK_BENCH_FRAMES")) g_frames = std::max(1L, std::atol(f));
  QApplication app(argc, argv);
  QTemporaryDir dir;
  g_dir = &dir;
  g_path = dir.filePath("scan.tif");
  zolvix::FileIO::write_volume_data(g_path, benchwb::standardVolume(g_frames, kDepth, kWidth));
  g_mask_path = dir.filePath("scan_labels.tiff");
  zolvix::FileIO::write_stack_image_file(g_mask_path, benchwb::standardLabels(g_frames, kDepth, kWidth));

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto raw = reporter.times.find("BM_RawRead");
  const auto load = reporter.times.find("BM_LoadVolumeData/with_maps:0/min_time:3.000/real_time");
  if (raw != reporter.times.end() && load != reporter.times.end() && raw->second > 0)
    std::printf("\nloadVolumeData / raw read of the volume file (same run): %.2fx\n", load->second / raw->second);
  g_workbench.reset();  // the window goes before the application object
  benchmark::Shutdown();
  return 0;
}
