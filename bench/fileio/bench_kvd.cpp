// .kvd save and load of a label map and of intensity volumes, side by side with a raw write
// (with fsync, as every save ends) and a raw read of the same bytes into a fresh nd::Array in
// the same run. After the run a table gives each save and load as a multiple of its raw
// reference and each file's size as a fraction of the raw bytes.
//
// Cases: a 500 x 1024 x 500 uint8 label map with about 1% labelled voxels (a wavy layer and two
// fluid pockets, as a person labels them), a 128 x 1024 x 512 uint8 intensity volume with
// speckle noise (as scanners give them), and the same volume with the periodic texture of
// bench_fileio (which deflate compresses well, so it is stored compressed).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>

#include "zolvix/utils/fileIO.h"

using zolvix::FileIO;

namespace {

QTemporaryDir* g_dir = nullptr;

struct Case {
  const char* name;
  nd::Array data;
  nd::Dict record;  // what is saved
};
std::map<std::string, Case> g_cases;

QString file(const std::string& name) { return g_dir->filePath(QString::fromStdString(name)); }

nd::Array label_map() {
  const std::int64_t frames = 500, depth = 1024, width = 500;
  nd::Array a(nd::DType::u8, {frames, depth, width});
  auto* p = a.data<std::uint8_t>();
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t x = 0; x < width; ++x) {
      // A layer 7 rows thick along a wavy surface.
      const auto top = static_cast<std::int64_t>(400 + 20 * std::sin(x / 40.0) + 10 * std::sin(f / 30.0));
      for (std::int64_t z = top; z < top + 7; ++z) p[(f * depth + z) * width + x] = 2;
    }
  // Two fluid pockets below the layer.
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

nd::Array speckled_volume() {
  nd::Array v(nd::DType::u8, {128, 1024, 512});
  auto* p = v.data<std::uint8_t>();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> speckle(0, 63);
  for (std::int64_t f = 0; f < 128; ++f)
    for (std::int64_t z = 0; z < 1024; ++z)
      for (std::int64_t x = 0; x < 512; ++x)
        p[(f * 1024 + z) * 512 + x] = static_cast<std::uint8_t>((z / 40) * 5 + speckle(rng));
  return v;
}

nd::Array textured_volume() {
  nd::Array v(nd::DType::u8, {128, 1024, 512});
  auto* p = v.data<std::uint8_t>();
  for (std::int64_t f = 0; f < 128; ++f)
    for (std::int64_t z = 0; z < 1024; ++z)
      for (std::int64_t x = 0; x < 512; ++x)
        p[(f * 1024 + z) * 512 + x] =
            static_cast<std::uint8_t>(((z / 40) * 23 + ((x * 7 + z * 13 + f * 3) % 17)) & 0xff);
  return v;
}

void raw_write(benchmark::State& state, std::string name) {
  const Case& c = g_cases.at(name);
  const std::string p = file(name + ".raw").toStdString();
  for (auto _ : state) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto* b = static_cast<const char*>(c.data.raw());
    std::size_t done = 0;
    while (done < c.data.nbytes()) {
      const ssize_t n = ::write(fd, b + done, c.data.nbytes() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.data.nbytes()));
}

void raw_read(benchmark::State& state, std::string name) {
  const Case& c = g_cases.at(name);
  const std::string p = file(name + ".raw").toStdString();
  for (auto _ : state) {
    nd::Array a = nd::Array::uninitialized(c.data.dtype(), c.data.shape());
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    auto* b = static_cast<char*>(a.raw());
    std::size_t done = 0;
    while (done < a.nbytes()) {
      const ssize_t n = ::read(fd, b + done, a.nbytes() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(a.raw());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.data.nbytes()));
}

void save(benchmark::State& state, std::string name) {
  const Case& c = g_cases.at(name);
  for (auto _ : state) FileIO::write_kvd_file(file(name + ".kvd"), c.record);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.data.nbytes()));
}

void load(benchmark::State& state, std::string name) {
  const Case& c = g_cases.at(name);
  for (auto _ : state) {
    if (name == "labels") benchmark::DoNotOptimize(FileIO::read_label_map(file(name + ".kvd")));
    else benchmark::DoNotOptimize(FileIO::load_volume_data(file(name + ".kvd")));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.data.nbytes()));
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

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  g_dir = &dir;
  const nd::Array labels = label_map();
  std::int64_t labelled = 0;
  for (std::int64_t i = 0; i < labels.size(); ++i) labelled += labels.data<std::uint8_t>()[i] != 0;
  g_cases["labels"] = {"labels", labels,
                       nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"Default", labels}}},
                                                   {"labels", nd::List{nd::Dict{{"name", "fluid"}, {"value", 1}}}}}}}};
  const nd::Array speckled = speckled_volume(), textured = textured_volume();
  g_cases["speckled"] = {"speckled", speckled, nd::Dict{{"volume", speckled}}};
  g_cases["textured"] = {"textured", textured, nd::Dict{{"volume", textured}}};
  std::map<std::string, double> size_ratio;
  for (auto& [name, c] : g_cases) {
    FileIO::write_kvd_file(file(name + ".kvd"), c.record);
    QFile raw(file(name + ".raw"));
    raw.open(QIODevice::WriteOnly);
    raw.write(static_cast<const char*>(c.data.raw()), static_cast<qint64>(c.data.nbytes()));
    size_ratio[name] = static_cast<double>(QFileInfo(file(name + ".kvd")).size()) / static_cast<double>(c.data.nbytes());
  }
  // The files read back bit for bit (checked once, outside the timed runs).
  for (auto& [name, c] : g_cases) {
    const auto back = name == "labels" ? FileIO::read_label_map(file(name + ".kvd")).maps->at("Default").as_array()
                                       : *FileIO::load_volume_data(file(name + ".kvd"));
    std::printf("%s read back bit for bit: %s\n", name.c_str(), back.equals(c.data) ? "yes" : "NO");
  }
  for (const char* name : {"labels", "speckled", "textured"}) {
    benchmark::RegisterBenchmark((std::string("raw_write/") + name).c_str(), raw_write, name)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("save/") + name).c_str(), save, name)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("raw_read/") + name).c_str(), raw_read, name)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("load/") + name).c_str(), load, name)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nlabel map: %.2f%% of the voxels labelled\n", 100.0 * static_cast<double>(labelled) / static_cast<double>(labels.size()));
  std::printf("%-10s %12s %12s %12s\n", "case", "file/raw", "save/write", "load/read");
  for (const char* name : {"labels", "speckled", "textured"}) {
    const auto t = [&](const std::string& k) {
      const auto it = reporter.times.find(k + "/" + name + "/real_time");
      return it == reporter.times.end() ? 0.0 : it->second;
    };
    const double w = t("raw_write"), r = t("raw_read");
    std::printf("%-10s %11.3f%% %11.2fx %11.2fx\n", name, 100.0 * size_ratio[name], w > 0 ? t("save") / w : 0.0,
                r > 0 ? t("load") / r : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
