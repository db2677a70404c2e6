// A loader script that fails with an enormous message: how long the user waits for the
// "Load Failed" box, and how long the runtime alone takes to hand the error to C++.
// - BM_ErrorToCpp/<MB>: Function::call of `raise ValueError('x' * MB * 10**6)` until the
//   pyloader::PyError is caught (the script builds its text in every iteration too);
// - BM_LoadFailedBox/<MB>/long_error:1: the workbench window headless (offscreen platform, 3-D
//   dock hidden) loads a volume through that loader: loadVolumeData(0) from the call until the
//   window runs its "Load Failed" box (the busy dialog, the session, the report and the log
//   included; the log goes to a message handler that drops it, as a user's log dock would keep
//   it off the terminal);
// - BM_LoadFailedBox/<MB>/long_error:0: the same, with a script that builds the same text and
//   then raises a short error: what the script's own work costs (allocating fifty megabytes
//   takes a loaded machine hundreds of milliseconds), so the difference is the report's.
// The counter max_rss_mb is the process's peak resident size when the benchmark ends; run one
// case per process (--benchmark_filter) to read a case's own peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "../window/workbench_fixture.h"
#include "pyloader/errors.h"
#include "pyloader/runtime.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_settings.h"

namespace {

const char* const kScript = R"PY(import os

def _megabytes(path):
    return int(os.path.basename(path).split('_')[0][1:])

def long_error(path):
    raise ValueError('x' * (_megabytes(path) * 1000000))

def short_error(path):
    text = 'x' * (_megabytes(path) * 1000000)
    raise ValueError('short')
)PY";

QTemporaryDir* g_dir = nullptr;
std::unique_ptr<benchwb::Workbench> g_workbench;

double max_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

QString volume_for(int megabytes) {
  const QString path = g_dir->filePath(QStringLiteral("e%1_scan.tif").arg(megabytes));
  if (!QFile::exists(path)) zolvix::FileIO::write_volume_data(path, nd::Array::zeros(nd::DType::u8, {2, 3, 4}));
  return path;
}

void BM_ErrorToCpp(benchmark::State& state) {
  const int mb = static_cast<int>(state.range(0));
  const auto m = pyloader::import_script(g_dir->filePath("errors.py").toStdString());
  const pyloader::Function& f = m.functions.at("long_error");
  const std::string path = volume_for(mb).toStdString();
  std::size_t message = 0;
  for (auto _ : state) {
    try {
      f.call_with_path(path);
      state.SkipWithError("no error");
    } catch (const pyloader::PyError& e) {
      message = e.message().size();
    }
  }
  state.counters["message_bytes"] = static_cast<double>(message);
  state.counters["max_rss_mb"] = max_rss_mb();
}

void drop_log(QtMsgType, const QMessageLogContext&, const QString&) {}

void BM_LoadFailedBox(benchmark::State& state) {
  const int mb = static_cast<int>(state.range(0));
  if (!g_workbench) g_workbench = std::make_unique<benchwb::Workbench>(volume_for(mb));
  voxmark::LoaderSettings settings;
  settings.path = g_dir->path();
  settings.loaded_functions = voxmark::load_loader_functions(g_dir->path());
  settings.data_loader = {QStringLiteral("errors"),
                          state.range(1) ? QStringLiteral("long_error") : QStringLiteral("short_error")};
  g_workbench->window->session().setLoaderSettings(settings);
  voxmark::WorkbenchWindowClass& w = *g_workbench->window;
  w.session().volumeSet().volumes = QStringList{volume_for(mb)};
  QElapsedTimer clock;
  qint64 box_ms = -1;
  QString title;
  w.dialogs().runDialog = [&](QDialog& d) {
    if (box_ms < 0) box_ms = clock.elapsed();
    title = d.windowTitle();
    return int(QDialog::Rejected);
  };
  const QtMessageHandler previous = qInstallMessageHandler(drop_log);
  for (auto _ : state) {
    box_ms = -1;
    clock.start();
    if (w.loadVolumeData(0)) state.SkipWithError("the volume loaded");
    state.SetIterationTime(static_cast<double>(box_ms) / 1000.0);
    state.PauseTiming();
    benchwb::drainEvents();
    state.ResumeTiming();
  }
  qInstallMessageHandler(previous);
  if (title != QLatin1String("Load Failed")) state.SkipWithError("no Load Failed box");
  w.dialogs().runDialog = [](QDialog&) { return int(QDialog::Rejected); };
  state.counters["max_rss_mb"] = max_rss_mb();
}

}  // namespace

BENCHMARK(BM_ErrorToCpp)->ArgName("MB")->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadFailedBox)
    ->ArgNames({"MB", "long_error"})
    ->ArgsProduct({{10, 50}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_RUNTIME_DIR", "/tmp", 0);
  QApplication app(argc, argv);
  QTemporaryDir dir;
  g_dir = &dir;
  {
    QFile f(dir.filePath("errors.py"));
    if (!f.open(QIODevice::WriteOnly) || f.write(kScript) < 0) return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  g_workbench.reset();  // the window goes before the application object
  benchmark::Shutdown();
  return 0;
}
