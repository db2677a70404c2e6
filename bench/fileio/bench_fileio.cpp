// FileIO load and save of the standard 128 x 1024 x 512 uint8 volume in each format, side by
// side with reading the same bytes raw in the same run. After the run a table gives each load's
// time as a multiple of the raw read (uncompressed TIFF and .kvd are expected within 2x).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <map>

#include "zolvix/utils/fileIO.h"

using zolvix::FileIO;

namespace {

QTemporaryDir* g_dir = nullptr;
nd::Array g_volume;
nd::Dict g_record;

QString file(const char* name) { return g_dir->filePath(name); }

nd::Array standard_volume() {
  nd::Array v(nd::DType::u8, {128, 1024, 512});
  auto* p = v.data<std::uint8_t>();
  // A layered, noisy B-scan look: bands along depth plus a texture, so compression is realistic.
  for (std::int64_t f = 0; f < 128; ++f)
    for (std::int64_t z = 0; z < 1024; ++z)
      for (std::int64_t x = 0; x < 512; ++x)
        p[(f * 1024 + z) * 512 + x] =
            static_cast<std::uint8_t>(((z / 40) * 23 + ((x * 7 + z * 13 + f * 3) % 17)) & 0xff);
  return v;
}

void BM_RawRead(benchmark::State& state) {
  for (auto _ : state) {
    QFile f(file("raw.bin"));
    f.open(QIODevice::ReadOnly);
    // A fresh array that is not zeroed first, from the array library's allocator: the cheapest
    // place a reader can put the bytes, so every load is measured against the same first-touch
    // cost it would pay at best.
    nd::Array buf = nd::Array::uninitialized(g_volume.dtype(), g_volume.shape());
    f.read(static_cast<char*>(buf.raw()), static_cast<qint64>(buf.nbytes()));
    benchmark::DoNotOptimize(buf.raw());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_volume.nbytes()));
}

void load(benchmark::State& state, const char* name) {
  for (auto _ : state) {
    auto v = FileIO::load_volume_data(file(name));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_volume.nbytes()));
}

void save(benchmark::State& state, const char* name) {
  for (auto _ : state) FileIO::write_volume_data(file(name), g_volume);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_volume.nbytes()));
}

void BM_LabelStackSave(benchmark::State& state) {
  for (auto _ : state) FileIO::write_stack_image_file(file("labels.tiff"), g_volume);
}
void BM_LabelStackRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FileIO::read_label_map(file("labels.tiff")));
}
void BM_LabelRecordSaveKvd(benchmark::State& state) {
  for (auto _ : state) FileIO::write_kvd_file(file("labels.kvd"), g_record);
}
void BM_LabelRecordSaveMat(benchmark::State& state) {
  for (auto _ : state) FileIO::write_mat_file(file("labels.mat"), g_record);
}
void BM_LabelRecordReadMat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FileIO::read_label_map(file("labels.mat")));
}

/// Console output plus the real time of every run, for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

#define FORMAT_BENCH(ext, fname)                                      \
  BENCHMARK_CAPTURE(save, ext, fname)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(load, ext, fname)->Unit(benchmark::kMillisecond)

BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);
FORMAT_BENCH(tif, "vol.tif");
FORMAT_BENCH(kvd, "vol.kvd");
FORMAT_BENCH(mat, "vol.mat");
FORMAT_BENCH(oct, "vol.oct");
FORMAT_BENCH(img, "vol_512x128.img");
FORMAT_BENCH(dcm, "vol.dcm");
BENCHMARK(BM_LabelStackSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelStackRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelRecordSaveKvd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelRecordSaveMat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelRecordReadMat)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  g_dir = &dir;
  g_volume = standard_volume();
  g_record = nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"Default", g_volume}}}, {"labels", nd::List{}}, {"notes", ""}}}};
  {
    QFile raw(file("raw.bin"));
    raw.open(QIODevice::WriteOnly);
    raw.write(static_cast<const char*>(g_volume.raw()), static_cast<qint64>(g_volume.nbytes()));
  }
  for (const char* name : {"vol.tif", "vol.kvd", "vol.mat", "vol.oct", "vol_512x128.img", "vol.dcm"})
    FileIO::write_volume_data(file(name), g_volume);
  FileIO::write_stack_image_file(file("labels.tiff"), g_volume);
  FileIO::write_mat_file(file("labels.mat"), g_record);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto raw = reporter.times.find("BM_RawRead");
  if (raw != reporter.times.end() && raw->second > 0) {
    std::printf("\nload time / raw read time (same bytes, same run):\n");
    for (const auto& [name, t] : reporter.times)
      if (name.rfind("load/", 0) == 0) std::printf("  %-12s %6.2fx\n", name.c_str() + 5, t / raw->second);
  }
  benchmark::Shutdown();
  return 0;
}
