// MAT save and load of a 100 x 640 x 400 uint8 OCT cube and of a label map of the same size,
// side by side with a raw write (with fsync, as every save ends) and a raw read of the same
// bytes in the same run. The standard sizes have cases of their own with their own references:
// the save of a 500 x 1024 x 500 uint8 label map (whose planes are larger than a compressed
// piece) beside a raw write and a .kvd save of it, and the load of a 500 x 1024 x 500 uint16
// volume (stored as it is) beside a raw read. The `mat16/` cases load that volume beside a raw
// read of the .mat file and the raw read followed by the reordering copy the layout needs,
// with the file in the page cache (warm) and dropped from it (cold). After the run a table
// gives each save and load as a multiple of the raw write or read, and the 16-bit load as a
// multiple of its two references; then each large case runs in a child process of its own, which reports its
// peak memory (VmHWM) above what it held before it made its data, as a multiple of the data.
//
//   bench_fileio_mat [benchmark flags] [--memory_frames=N]
//
// N: frames of 640 x 400 for the memory cases (default 2400, about 600 MB; 0: none). Small
// sizes show the fixed costs (thread buffers, libraries) rather than the ratio to the data.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "nd/parallel.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/fileIO_p.h"

using zolvix::FileIO;
using zolvix::fileio::MatVersion;

namespace {

QTemporaryDir* g_dir = nullptr;
nd::Array g_cube, g_labels;
nd::Array g_map500, g_volume16;  // the standard sizes: 500 x 1024 x 500 uint8 and uint16

QString file(const char* name) { return g_dir->filePath(name); }

/// A layered B-scan look: bands along depth with speckle (compresses about as little as OCT
/// data does).
nd::Array cube(std::int64_t frames) {
  nd::Array v = nd::Array::uninitialized(nd::DType::u8, {frames, 640, 400});
  auto* p = v.data<std::uint8_t>();
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t z = 0; z < 640; ++z)
      for (std::int64_t x = 0; x < 400; ++x) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        p[(f * 640 + z) * 400 + x] = static_cast<std::uint8_t>((z / 40) * 9 + (s & 63));
      }
  return v;
}

/// A label map: a few layers along depth between smooth surfaces, background 0.
nd::Array label_map(std::int64_t frames) {
  nd::Array v = nd::Array::uninitialized(nd::DType::u8, {frames, 640, 400});
  auto* p = v.data<std::uint8_t>();
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t z = 0; z < 640; ++z)
      for (std::int64_t x = 0; x < 400; ++x) {
        const std::int64_t top = 200 + (x + f) / 40;
        p[(f * 640 + z) * 400 + x] = static_cast<std::uint8_t>(z < top ? 0 : z < top + 30 ? 1 : z < top + 90 ? 2 : z < top + 100 ? 3 : 0);
      }
  return v;
}

/// A 500 x 1024 x 500 label map with about 1% labelled voxels: a layer 7 rows thick along a
/// wavy surface and two fluid pockets below it.
nd::Array standard_label_map() {
  const std::int64_t frames = 500, depth = 1024, width = 500;
  nd::Array a(nd::DType::u8, {frames, depth, width});
  auto* p = a.data<std::uint8_t>();
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t x = 0; x < width; ++x) {
      const auto top = static_cast<std::int64_t>(400 + 20 * std::sin(x / 40.0) + 10 * std::sin(f / 30.0));
      for (std::int64_t z = top; z < top + 7; ++z) p[(f * depth + z) * width + x] = 2;
    }
  const struct {
    double f, z, x, rf, rz, rx;
    std::uint8_t label;
  } pockets[] = {{250, 480, 250, 70, 45, 70, 1}, {120, 470, 380, 30, 20, 25, 3}};
  for (const auto& b : pockets)
    for (auto f = static_cast<std::int64_t>(b.f - b.rf); f <= b.f + b.rf; ++f)
      for (auto z = static_cast<std::int64_t>(b.z - b.rz); z <= b.z + b.rz; ++z)
        for (auto x = static_cast<std::int64_t>(b.x - b.rx); x <= b.x + b.rx; ++x) {
          const double u = (f - b.f) / b.rf, v = (z - b.z) / b.rz, w = (x - b.x) / b.rx;
          if (u * u + v * v + w * w <= 1) p[(f * depth + z) * width + x] = b.label;
        }
  return a;
}

/// A 500 x 1024 x 500 uint16 volume: bands along depth with 10-bit speckle (does not compress).
nd::Array standard_volume16() {
  nd::Array v = nd::Array::uninitialized(nd::DType::u16, {500, 1024, 500});
  auto* p = v.data<std::uint16_t>();
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  for (std::int64_t i = 0; i < v.size(); ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    p[i] = static_cast<std::uint16_t>(((i / 500) % 1024 / 40) * 30 + (s & 1023));
  }
  return v;
}

nd::Dict label_record(const nd::Array& map) {
  return nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"Default", map}}}, {"labels", nd::List{}}, {"notes", ""}}}};
}

void raw_write(const QString& path, const nd::Array& a) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  const char* p = static_cast<const char*>(a.raw());
  for (std::size_t done = 0; done < a.nbytes();) {
    const ssize_t n = ::write(fd, p + done, a.nbytes() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

void raw_read(const QString& path, const nd::Array& like) {
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  // A fresh buffer that is not zeroed first, as the readers use.
  nd::Array buf = nd::Array::uninitialized(nd::DType::u8, {static_cast<std::int64_t>(like.nbytes())});
  f.read(static_cast<char*>(buf.raw()), static_cast<qint64>(buf.nbytes()));
  benchmark::DoNotOptimize(buf.raw());
}

void BM_RawWrite(benchmark::State& state) {
  for (auto _ : state) raw_write(file("raw.bin"), g_cube);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_cube.nbytes()));
}

void BM_RawRead(benchmark::State& state) {
  for (auto _ : state) raw_read(file("raw.bin"), g_cube);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_cube.nbytes()));
}

// The standard sizes.
void BM_RawWriteMap500(benchmark::State& state) {
  for (auto _ : state) raw_write(file("raw_map500.bin"), g_map500);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_map500.nbytes()));
}

void BM_RawRead16(benchmark::State& state) {
  for (auto _ : state) raw_read(file("raw16.bin"), g_volume16);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_volume16.nbytes()));
}

void save_map500(benchmark::State& state, bool kvd) {
  const nd::Dict rec = label_record(g_map500);
  for (auto _ : state) {
    if (kvd) FileIO::write_kvd_file(file("map500.kvd"), rec);
    else zolvix::fileio::write_mat_file_as(file("map500.mat"), rec, MatVersion::automatic);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_map500.nbytes()));
}

void load_volume16(benchmark::State& state, int) {
  for (auto _ : state) benchmark::DoNotOptimize(FileIO::read_mat_file(file("vol16.mat")));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_volume16.nbytes()));
}

// The 500 x 1024 x 500 uint16 .mat load beside what it cannot do without: reading the file's
// bytes (one read call into a fresh buffer) and that followed by the one reordering copy its
// layout needs (the file holds the column-major order, the array is row-major: frames, rows,
// columns), done by the library's blocked reorder on every thread the process may use, into a
// fresh array. `cold`: the file's pages are dropped from the page cache before each run
// (POSIX_FADV_DONTNEED, outside the timing), so that it is read from the disk.
enum class Mat16 { raw, raw_reorder, load };

void drop_from_page_cache(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

/// The fastest of the repetitions: on a machine shared with other work the slower ones measure
/// that work as much as this one.
double fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

void mat16(benchmark::State& state, Mat16 what, bool cold) {
  const QString path = file("vol16.mat");
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      drop_from_page_cache(path);
      state.ResumeTiming();
    }
    if (what == Mat16::load) {
      benchmark::DoNotOptimize(FileIO::read_mat_file(path));
      continue;
    }
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    nd::Array bytes = nd::Array::uninitialized(nd::DType::u8, {f.size()});
    f.read(static_cast<char*>(bytes.raw()), f.size());
    if (what == Mat16::raw_reorder) {
      // An uncompressed v5 file ends with the array's data (a multiple of 8 bytes: no padding).
      nd::Array out = nd::Array::uninitialized(nd::DType::u16, g_volume16.shape());
      const auto l = zolvix::fileio::reversed_layout(out.shape(), 2);
      zolvix::fileio::scatter_reversed(l, static_cast<const char*>(bytes.raw()) + (bytes.nbytes() - out.nbytes()),
                                       out.raw(), 0, l.C, /*parallel=*/true);
      benchmark::DoNotOptimize(out.raw());
    }
    benchmark::DoNotOptimize(bytes.raw());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_volume16.nbytes()));
}

void save(benchmark::State& state, const char* name, bool labels, MatVersion version) {
  const nd::Dict rec = labels ? label_record(g_labels) : nd::Dict{{"volume", g_cube}};
  for (auto _ : state) zolvix::fileio::write_mat_file_as(file(name), rec, version);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_cube.nbytes()));
}

void load(benchmark::State& state, const char* name) {
  for (auto _ : state) benchmark::DoNotOptimize(FileIO::read_mat_file(file(name)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_cube.nbytes()));
}

/// Console output plus the real time of every run (the median of repetitions), for the ratio
/// table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name == "median") times[r.run_name.str()] = r.GetAdjustedRealTime();
      else if (r.aggregate_name == "min") fastest[r.run_name.str()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
  std::map<std::string, double> fastest;  // the fastest of the repetitions, where a case asks for it
};

// ---- peak memory, one child process per case ---------------------------------------------------

std::int64_t status_kib(const char* field) {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(field)) return line.mid(static_cast<int>(std::strlen(field))).trimmed().split(' ').first().toLongLong();
  return -1;
}

/// In the child: runs one case and prints "<peak bytes above the start> <data bytes> <seconds>".
int memory_child(const std::string& what, const QString& path, std::int64_t frames) {
  const std::int64_t base = status_kib("VmHWM:");
  const bool labels = what.find("labels") != std::string::npos;
  const bool v73 = what.find("v73") != std::string::npos;
  const std::int64_t data = frames * 640 * 400;
  const auto t0 = std::chrono::steady_clock::now();
  if (what.rfind("write", 0) == 0) {
    const nd::Array a = labels ? label_map(frames) : cube(frames);
    const nd::Dict rec = labels ? label_record(a) : nd::Dict{{"volume", a}};
    zolvix::fileio::write_mat_file_as(path, rec, v73 ? MatVersion::v73 : MatVersion::automatic);
  } else {
    benchmark::DoNotOptimize(FileIO::read_mat_file(path));
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%lld %lld %.3f\n", static_cast<long long>((status_kib("VmHWM:") - base) * 1024),
              static_cast<long long>(data), s);
  return 0;
}

void memory_cases(const char* self, std::int64_t frames) {
  std::printf("\npeak memory above the process's start / data bytes, one child process per case "
              "(%lld x 640 x 400 uint8, %.0f MB):\n",
              static_cast<long long>(frames), frames * 640 * 400 / 1e6);
  for (const char* what : {"write volume", "read volume", "write labels", "read labels", "write volume v73",
                           "read volume v73", "write labels v73", "read labels v73"}) {
    std::string kind = what;
    const std::string name = std::string(kind.find("labels") != std::string::npos ? "mem_labels" : "mem_volume") +
                             (kind.find("v73") != std::string::npos ? "_v73" : "") + ".mat";
    const std::string cmd = std::string("'") + self + "' --memory_child='" + what + "' --memory_file='" +
                            file(name.c_str()).toStdString() + "' --memory_frames=" + std::to_string(frames);
    FILE* p = ::popen(cmd.c_str(), "r");
    long long peak = 0, data = 0;
    double s = 0;
    const int got = p ? std::fscanf(p, "%lld %lld %lf", &peak, &data, &s) : 0;
    if (p) ::pclose(p);
    if (got != 3 || data <= 0) {
      std::printf("  %-18s failed\n", what);
      continue;
    }
    std::printf("  %-18s %6.2fx  (%.0f MB peak, %.2f s)\n", what, static_cast<double>(peak) / data, peak / 1e6, s);
  }
}

std::string flag(int& argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      std::string v = argv[i] + prefix.size();
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return v;
    }
  return {};
}

}  // namespace

BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(save, volume, "vol.mat", false, MatVersion::automatic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(load, volume, "vol.mat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(save, labels, "labels.mat", true, MatVersion::automatic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(load, labels, "labels.mat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(save, volume_v73, "vol73.mat", false, MatVersion::v73)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(load, volume_v73, "vol73.mat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(save, labels_v73, "labels73.mat", true, MatVersion::v73)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(load, labels_v73, "labels73.mat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWriteMap500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(save_map500, map500, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(save_map500, map500_kvd, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRead16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(load_volume16, volume16, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(mat16, raw_read_warm, Mat16::raw, false)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(mat16, raw_read_reorder_warm, Mat16::raw_reorder, false)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(mat16, load_warm, Mat16::load, false)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(mat16, raw_read_cold, Mat16::raw, true)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(mat16, raw_read_reorder_cold, Mat16::raw_reorder, true)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(mat16, load_cold, Mat16::load, true)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string child = flag(argc, argv, "memory_child");
  const std::string child_file = flag(argc, argv, "memory_file");
  const std::string frames_text = flag(argc, argv, "memory_frames");
  const std::int64_t frames = frames_text.empty() ? 2400 : std::stoll(frames_text);
  if (!child.empty()) return memory_child(child, QString::fromStdString(child_file), frames);

  // Beside the build, on the disk (a temporary folder in memory would make fsync free).
  QTemporaryDir dir(QDir::currentPath() + "/bench_mat-XXXXXX");
  g_dir = &dir;
  g_cube = cube(100);
  g_labels = label_map(100);
  raw_write(file("raw.bin"), g_cube);
  zolvix::fileio::write_mat_file_as(file("vol.mat"), nd::Dict{{"volume", g_cube}}, MatVersion::automatic);
  zolvix::fileio::write_mat_file_as(file("labels.mat"), label_record(g_labels), MatVersion::automatic);
  zolvix::fileio::write_mat_file_as(file("vol73.mat"), nd::Dict{{"volume", g_cube}}, MatVersion::v73);
  zolvix::fileio::write_mat_file_as(file("labels73.mat"), label_record(g_labels), MatVersion::v73);
  g_map500 = standard_label_map();
  g_volume16 = standard_volume16();
  raw_write(file("raw_map500.bin"), g_map500);
  raw_write(file("raw16.bin"), g_volume16);
  zolvix::fileio::write_mat_file_as(file("vol16.mat"), nd::Dict{{"volume", g_volume16}}, MatVersion::automatic);
  std::printf("file sizes: volume %.1f MB (v7.3 %.1f MB), label map %.3f MB (v7.3 %.3f MB), data %.1f MB\n",
              QFileInfo(file("vol.mat")).size() / 1e6, QFileInfo(file("vol73.mat")).size() / 1e6,
              QFileInfo(file("labels.mat")).size() / 1e6, QFileInfo(file("labels73.mat")).size() / 1e6,
              g_cube.nbytes() / 1e6);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each case against the reference of its size: the raw write (with fsync) or read of the
  // same bytes.
  const auto time_of = [&](const char* name) {
    const auto it = reporter.times.find(name);
    return it == reporter.times.end() ? 0.0 : it->second;
  };
  std::printf("\ntime / raw write (with fsync) or raw read of the same bytes, same run (medians of repetitions):\n");
  for (const auto& [name, t] : reporter.times) {
    const bool large = name.find("map500") != std::string::npos || name.find("volume16") != std::string::npos;
    const bool saves = name.rfind("save", 0) == 0, loads = name.rfind("load", 0) == 0;
    const double ref = saves ? time_of(large ? "BM_RawWriteMap500/real_time" : "BM_RawWrite/real_time")
                             : time_of(large ? "BM_RawRead16/real_time" : "BM_RawRead/real_time");
    if ((saves || loads) && ref > 0)
      std::printf("  %-28s %6.2fx raw %s\n", name.c_str(), t / ref, saves ? "write" : "read");
  }
  // The 16-bit load against the read of the same file alone and with its reordering copy.
  // Medians, and the fastest runs (which a busy machine disturbs least) when there were
  // repetitions.
  bool heading = false;
  for (const bool best : {false, true})
    for (const char* cache : {"warm", "cold"}) {
      const auto t = [&](const char* what) {
        const std::string name = std::string("mat16/") + what + "_" + cache + "/real_time";
        if (!best) return time_of(name.c_str());
        const auto it = reporter.fastest.find(name);
        return it == reporter.fastest.end() ? 0.0 : it->second;
      };
      const double raw = t("raw_read"), both = t("raw_read_reorder"), load = t("load");
      if (raw <= 0 || both <= 0 || load <= 0) continue;
      if (!heading)
        std::printf("\n500 x 1024 x 500 uint16 .mat load (%d threads) / raw read of the file, / raw read + reordering copy:\n",
                    nd::max_threads());
      heading = true;
      std::printf("  %-7s %s: load %5.0f ms, raw read %5.0f ms, + reorder %5.0f ms: %5.2fx raw read, %5.2fx raw read + reorder\n",
                  best ? "fastest" : "median", cache, load, raw, both, load / raw, load / both);
    }
  benchmark::Shutdown();
  if (frames > 0) memory_cases(QCoreApplication::applicationFilePath().toLocal8Bit().constData(), frames);
  return 0;
}
