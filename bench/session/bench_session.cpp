// The measurement update of a B-scan stroke, on both standard label maps (128 x 1024 x 512 and
// 500 x 1024 x 500, uint8), and the workbench's resident memory, headless, in one run:
// - BM_WindowStroke: a B-scan stroke through the real window, offscreen, on a 128 x 1024 x 512
//   uint8 and a 500 x 1024 x 500 uint16 volume, each loaded from a file with its label map
//   (3-D dock hidden): a brush disc (radius 10) painted into the image panel's label buffer,
//   which is the session's map itself, then the slot the panel's sigFramesEdited reaches
//   (onLabelFramesEdited: session update with the counts of that frame, en-face rows and panel,
//   the other B-scan panel, the 3-D view's frame list), the measurement table's redraw and the
//   events that follow (repaints). This is the GUI-thread time of one stroke as a user makes it.
// - BM_Stroke: a stroke end to end as the session makes it: a brush disc (radius 10) written
//   into one frame of the map, that frame's label en-face row recomputed
//   (core::update_enface_max_projection_frames, full depth, no slab mask) and
//   Measurements::framesChanged for that frame. Each iteration paints another frame and label
//   (every fifth one erases), so the counts really change.
// - BM_FramePass: the plain pass it is measured against: every byte of one frame read once
//   (OR of its 8-byte words).
// - BM_TodayCopy / BM_TodayCopyAndCount: the path the window takes today, for reference: the
//   full map copy made on the GUI thread, and that copy with the count of the copy and its
//   en-face (core::_compute_label_measurements) that a worker then makes.
// - BM_MapEntered / BM_WholeMapHistogram: the one full count when a map is entered (a
//   histogram per frame and per en-face row, frames in parallel) beside
//   core::label_histogram of the whole map.
// - BM_AreaRowRecount / BM_AreaFullRecount: the en-face counts after a stroke, one row
//   recounted against the whole en-face recounted (which of the two Measurements should do).
// - BM_WindowMemory (runs first, once): the window built offscreen in a shown shell with its
//   3-D dock hidden loads a 500 x 1024 x 500 uint16 volume with one label map (a label stack
//   beside it); VmRSS is read from /proc/self/status after the load, after 100 B-scan strokes
//   (painted into the image panel's buffer and reported through onLabelFramesEdited, the
//   table's timer let run after every tenth) and after 10 en-face write-backs each followed by
//   its undo (each waited for; both are written into the map in place, the undo kept as the
//   voxels the write-back changed).
//   The counters are MiB; peak_mib is VmHWM.
// The program ends with the ratios of the same run and exits non-zero when a stroke takes
// 5 ms or more on either map.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "window/workbench_fixture.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/core/square.h"
#include "zolvix_ext_voxmark/session/enface_writeback.h"
#include "zolvix_ext_voxmark/session/measurements.h"

namespace {

namespace core = voxmark::core;

struct Size {
  std::int64_t frames, depth, width;
};
constexpr Size kSizes[] = {{128, 1024, 512}, {500, 1024, 500}};
constexpr std::int64_t kBrushRadius = 10;

/// One standard map with its label en-face and its counts, made when first used.
struct MapCase {
  nd::Array map, enface;
  voxmark::session::Measurements measurements;
  explicit MapCase(const Size& s) : map(benchwb::standardLabels(s.frames, s.depth, s.width)) {
    enface = core::_generate_enface_max_projection(map, 0, s.depth, nullptr);
    measurements.mapEntered("map", map, enface);
  }
};

MapCase& mapCase(std::int64_t which) {
  static std::unique_ptr<MapCase> cases[2];
  if (!cases[which]) cases[which] = std::make_unique<MapCase>(kSizes[which]);
  return *cases[which];
}

/// Writes a disc of `value` centred at (z, x) into frame f.
void paintDisc(nd::Array& map, std::int64_t f, std::int64_t cz, std::int64_t cx, std::uint8_t value) {
  const std::int64_t D = map.dim(1), W = map.dim(2);
  auto* p = map.data<std::uint8_t>() + f * D * W;
  for (std::int64_t z = std::max<std::int64_t>(0, cz - kBrushRadius); z <= std::min(D - 1, cz + kBrushRadius); ++z)
    for (std::int64_t x = std::max<std::int64_t>(0, cx - kBrushRadius); x <= std::min(W - 1, cx + kBrushRadius); ++x)
      if ((z - cz) * (z - cz) + (x - cx) * (x - cx) <= kBrushRadius * kBrushRadius) p[z * W + x] = value;
}

void setSizeLabel(benchmark::State& state) {
  const Size& s = kSizes[state.range(0)];
  state.SetLabel(std::to_string(s.frames) + "x" + std::to_string(s.depth) + "x" + std::to_string(s.width));
}

void BM_Stroke(benchmark::State& state) {
  MapCase& c = mapCase(state.range(0));
  const std::int64_t F = c.map.dim(0), D = c.map.dim(1), W = c.map.dim(2);
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::int64_t f = (i * 37) % F;
    const std::uint8_t value = i % 5 == 4 ? 0 : std::uint8_t(1 + i % 4);
    paintDisc(c.map, f, 250 + (i * 53) % (D - 500), (i * 29) % W, value);
    const std::int64_t frames[] = {f};
    core::update_enface_max_projection_frames(c.enface, c.map, frames, 0, D, nullptr);
    c.measurements.framesChanged("map", c.map, c.enface, frames);
    ++i;
  }
  setSizeLabel(state);
  // the counts are still those of a full recount
  if (c.measurements.result("map") != core::_compute_label_measurements(c.map, c.enface))
    state.SkipWithError("the kept counts differ from a full recount");
}

void BM_FramePass(benchmark::State& state) {
  MapCase& c = mapCase(state.range(0));
  const std::int64_t F = c.map.dim(0), n = c.map.dim(1) * c.map.dim(2);
  std::int64_t i = 0;
  for (auto _ : state) {
    // 8 bytes at a time (a frame is a whole number of words): a pass at memory speed
    std::uint64_t word, acc = 0;
    const std::uint8_t* p = c.map.data<std::uint8_t>() + ((i * 37) % F) * n;
    for (std::int64_t k = 0; k + 8 <= n; k += 8) {
      std::memcpy(&word, p + k, 8);
      acc |= word;
    }
    benchmark::DoNotOptimize(acc);
    ++i;
  }
  setSizeLabel(state);
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_TodayCopy(benchmark::State& state) {
  MapCase& c = mapCase(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(c.map.copy().raw());
  setSizeLabel(state);
  state.SetBytesProcessed(state.iterations() * std::int64_t(c.map.nbytes()));
}

void BM_TodayCopyAndCount(benchmark::State& state) {
  MapCase& c = mapCase(state.range(0));
  for (auto _ : state) {
    const nd::Array map = c.map.copy(), area = c.enface.copy();
    benchmark::DoNotOptimize(core::_compute_label_measurements(map, area));
  }
  setSizeLabel(state);
}

void BM_MapEntered(benchmark::State& state) {
  MapCase& c = mapCase(state.range(0));
  voxmark::session::Measurements m;
  for (auto _ : state) m.mapEntered("entered", c.map, c.enface);
  setSizeLabel(state);
  state.SetBytesProcessed(state.iterations() * std::int64_t(c.map.nbytes()));
}

void BM_WholeMapHistogram(benchmark::State& state) {
  MapCase& c = mapCase(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(core::label_histogram(c.map));
  setSizeLabel(state);
  state.SetBytesProcessed(state.iterations() * std::int64_t(c.map.nbytes()));
}

void BM_AreaRowRecount(benchmark::State& state) {
  MapCase& c = mapCase(state.range(0));
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(core::label_histogram(c.enface.sub((i++ * 37) % c.enface.dim(0))));
  setSizeLabel(state);
}

void BM_AreaFullRecount(benchmark::State& state) {
  MapCase& c = mapCase(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(core::label_histogram(c.enface));
  setSizeLabel(state);
}

// ---- resident memory of the window ---------------------------------------------------------------

QString g_volume_path, g_labels_path;
constexpr Size kWindowSize = {500, 1024, 500};

/// A field of /proc/self/status ("VmRSS", "VmHWM") in MiB.
double statusMiB(const char* field) {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray key = QByteArray(field) + ':';
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').front().toDouble() / 1024.0;
  return -1;
}

/// Runs events until `done` holds; false after two minutes.
bool processUntil(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > 120000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

/// No background work queued or running.
bool idle(const voxmark::WorkbenchWindowClass& w) {
  return !w._measurement_timer->isActive() && !w.session().writeBack().pending();
}

void BM_WindowMemory(benchmark::State& state) {
  for (auto _ : state) {
    const double start = statusMiB("VmRSS");
    benchwb::Workbench wb(g_volume_path);
    voxmark::WorkbenchWindowClass& w = *wb.window;
    w.session().volumeSet().labelMaps = QStringList{g_labels_path};
    if (!w.loadVolumeData(0)) return state.SkipWithError("loadVolumeData failed");
    if (!processUntil([&] { return idle(w); })) return state.SkipWithError("the load's background work did not end");
    benchwb::drainEvents();
    const double afterLoad = statusMiB("VmRSS");

    // B-scan strokes, painted into the image panel's label buffer as its brush does
    zolvix::VoxmarkPlot* image = w.widget_labeler_a ? w.widget_labeler_a->voxmark_plot : nullptr;
    if (!image) return state.SkipWithError("no B-scan panel");
    nd::Array canvas = image->labelVolumeData();
    for (int i = 0; i < 100; ++i) {
      const std::int64_t f = (i * 37) % kWindowSize.frames;
      paintDisc(canvas, f, 300 + (i * 53) % 400, (i * 29) % kWindowSize.width, std::uint8_t(1 + i % 4));
      w.onLabelFramesEdited(image, QList<int>{int(f)});
      if (i % 10 == 9 && !processUntil([&] { return idle(w); }))
        return state.SkipWithError("the measurement after a stroke did not end");
    }
    const double afterStrokes = statusMiB("VmRSS");

    // en-face write-backs, each followed by its undo (both change the map in place)
    int written = 0;
    QObject::connect(&w.session().writeBack(), &voxmark::session::EnfaceWriteBack::applied, &w,
                     [&](const QString&, bool undo, const QList<int>&) { written += undo ? 0 : 1; });
    for (int i = 0; i < 10; ++i) {
      for (const bool undo : {false, true}) {
        nd::Array native = w._downsample_enface_label_from_plot(w._enface_plot()->labelImageData).copy();
        if (!undo) native.data<std::uint8_t>()[(i * 41 % native.dim(0)) * native.dim(1) + i * 17 % native.dim(1)] = 5;
        const nd::Array square = core::_nearest_square_upsample(native).copy();
        w._enface_plot()->setLabelImageData(square);
        nd::Array mask = nd::Array::zeros(nd::DType::u8, square.shape());
        mask.data<std::uint8_t>()[0] = 1;
        w.onLabelEnfaceChanged(square, undo ? nd::Array() : mask, undo ? -1 : 5, square);
        if (!processUntil([&] { return (undo ? !w.session().writeBack().undoWaiting() : written == i + 1) && idle(w); }))
          return state.SkipWithError(undo ? "an en-face undo was not applied" : "an en-face write-back was not applied");
      }
    }
    benchwb::drainEvents();
    state.counters["rss_start_mib"] = start;
    state.counters["rss_after_load_mib"] = afterLoad;
    state.counters["rss_after_strokes_mib"] = afterStrokes;
    state.counters["rss_after_edits_mib"] = statusMiB("VmRSS");
    state.counters["peak_mib"] = statusMiB("VmHWM");
  }
}

// ---- a stroke through the window ---------------------------------------------------------------------

QString g_stroke_volume[2], g_stroke_labels[2];
std::unique_ptr<benchwb::Workbench> g_stroke_windows[2];

/// Scan-like uint8 B-scans (two bands of speckle), for the 8-bit standard volume.
nd::Array u8Volume(const Size& s) {
  nd::Array v = nd::Array::uninitialized(nd::DType::u8, {s.frames, s.depth, s.width});
  auto* p = v.data<std::uint8_t>();
  std::uint32_t seed = 11;
  for (std::int64_t i = 0; i < s.frames * s.depth * s.width; ++i) {
    seed = seed * 1664525u + 1013904223u;
    p[i] = static_cast<std::uint8_t>(((i / s.width) % s.depth / 64 % 2 ? 150u : 40u) + (seed >> 27));
  }
  return v;
}

/// The window with standard volume `which` and its label map loaded, made on first use.
voxmark::WorkbenchWindowClass* strokeWindow(std::int64_t which) {
  if (!g_stroke_windows[which]) {
    auto wb = std::make_unique<benchwb::Workbench>(g_stroke_volume[which]);
    wb->window->session().volumeSet().labelMaps = QStringList{g_stroke_labels[which]};
    if (!wb->window->loadVolumeData(0) || !processUntil([&] { return idle(*wb->window); })) return nullptr;
    benchwb::drainEvents();
    g_stroke_windows[which] = std::move(wb);
  }
  return g_stroke_windows[which]->window.get();
}

void BM_WindowStroke(benchmark::State& state) {
  voxmark::WorkbenchWindowClass* w = strokeWindow(state.range(0));
  if (!w) return state.SkipWithError("the volume did not load");
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  const QString name = w->_current_map_name();
  nd::Array buffer = image->labelVolumeData();
  if (!buffer.shares_buffer(*w->session().labelMaps().labels(name)))
    return state.SkipWithError("the image panel does not edit the session's map");
  const std::int64_t F = buffer.dim(0), D = buffer.dim(1), W = buffer.dim(2);
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::int64_t f = (i * 37) % F;
    const std::uint8_t value = i % 5 == 4 ? 0 : std::uint8_t(1 + i % 4);
    paintDisc(buffer, f, 250 + (i * 53) % (D - 500), (i * 29) % W, value);
    w->onLabelFramesEdited(image, QList<int>{int(f)});
    w->_processPendingMeasurementUpdate();  // the table's redraw, once per stroke at most
    QCoreApplication::processEvents();
    ++i;
  }
  setSizeLabel(state);
  // the table shows a full recount of the map as it is now
  const voxmark::session::LabelMap map = w->session().labelMaps().at(name);
  if (w->measurement_table_model->measurements() != core::_compute_label_measurements(map.labels, map.enface))
    state.SkipWithError("the table's counts differ from a full recount");
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // colours only on a terminal, so a run copied from a file reads plainly
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime() * ToMs(r.time_unit);
  }
  static double ToMs(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1e-6;
      case benchmark::kMicrosecond: return 1e-3;
      case benchmark::kMillisecond: return 1.0;
      default: return 1e3;
    }
  }
  double ms(const std::string& name) const {
    const auto it = times.find(name);
    return it == times.end() ? -1 : it->second;
  }
  std::map<std::string, double> times;
};

}  // namespace

BENCHMARK(BM_WindowMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WindowStroke)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Stroke)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FramePass)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TodayCopy)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TodayCopyAndCount)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MapEntered)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeMapHistogram)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AreaRowRecount)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AreaFullRecount)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_RUNTIME_DIR", "/tmp", 0);
  QApplication app(argc, argv);
  QTemporaryDir dir;
  g_volume_path = dir.filePath("scan.tif");
  g_labels_path = dir.filePath("scan_labels.tiff");
  zolvix::FileIO::write_volume_data(g_volume_path,
                                    benchwb::standardVolume(kWindowSize.frames, kWindowSize.depth, kWindowSize.width));
  zolvix::FileIO::write_stack_image_file(g_labels_path,
                                         benchwb::standardLabels(kWindowSize.frames, kWindowSize.depth, kWindowSize.width));
  // The window stroke's volumes: 8-bit for the first standard size, the 16-bit file above for
  // the second.
  g_stroke_volume[0] = dir.filePath("scan8.tif");
  g_stroke_labels[0] = dir.filePath("scan8_labels.tiff");
  zolvix::FileIO::write_volume_data(g_stroke_volume[0], u8Volume(kSizes[0]));
  zolvix::FileIO::write_stack_image_file(g_stroke_labels[0],
                                         benchwb::standardLabels(kSizes[0].frames, kSizes[0].depth, kSizes[0].width));
  g_stroke_volume[1] = g_volume_path;
  g_stroke_labels[1] = g_labels_path;

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool missed = false;
  std::printf("\n");
  for (int s = 0; s < 2; ++s) {
    const std::string arg = "/size:" + std::to_string(s) + "/real_time";
    const double stroke = reporter.ms("BM_Stroke" + arg), pass = reporter.ms("BM_FramePass" + arg);
    const double copy = reporter.ms("BM_TodayCopy" + arg), today = reporter.ms("BM_TodayCopyAndCount" + arg);
    const double window = reporter.ms("BM_WindowStroke" + arg);
    if (window >= 0) {
      const Size& z = kSizes[s];
      std::printf("%lldx%lldx%lld %s: window stroke %.3f ms", static_cast<long long>(z.frames),
                  static_cast<long long>(z.depth), static_cast<long long>(z.width), s == 0 ? "uint8" : "uint16",
                  window);
      if (pass > 0) std::printf(" = %.1fx a plain pass over one frame", window / pass);
      if (today > 0) std::printf("; the removed copy and count alone took %.1f ms", today);
      std::printf("; target < 5 ms: %s\n", window < 5.0 ? "met" : "MISSED");
      missed = missed || window >= 5.0;
    }
    if (stroke < 0) continue;
    const Size& z = kSizes[s];
    std::printf("%lldx%lldx%lld: stroke %.3f ms", static_cast<long long>(z.frames), static_cast<long long>(z.depth),
                static_cast<long long>(z.width), stroke);
    if (pass > 0) std::printf(" = %.2fx a plain pass over one frame", stroke / pass);
    if (copy > 0) std::printf("; today's GUI-thread copy %.1f ms (%.0fx the stroke)", copy, copy / stroke);
    if (today > 0) std::printf(", copy and count %.1f ms (%.0fx)", today, today / stroke);
    std::printf("; target < 5 ms: %s\n", stroke < 5.0 ? "met" : "MISSED");
    missed = missed || stroke >= 5.0;
  }
  for (auto& wb : g_stroke_windows) wb.reset();  // before the application goes
  benchmark::Shutdown();
  return missed ? 1 : 0;
}
