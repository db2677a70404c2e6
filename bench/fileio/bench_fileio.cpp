// FileIO load and save of the standard 128 x 1024 x 512 uint8 volume in each format, side by
// side with reading the same bytes raw in the same run. After the run a table gives each load's
// time as a multiple of the raw read (uncompressed TIFF and .kvd are expected within 2x).
//
// The `frames/...` cases load stacks of 100 and 1000 speckled 1024 x 512 uint8 frames (as
// incompressible as OCT data, so the .kvd file holds them contiguous and uncompressed) as an
// uncompressed TIFF and as .kvd, beside a raw read of the same bytes; their table gives the TIFF
// load as a multiple of the .kvd load (expected within 1.5x) and both against the raw read. Run
// them under `taskset -c 0` for one thread.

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

/// The same bytes as the volume, as 16-bit samples of which 12 are stored (the first half of
/// its frames): a DICOM file that GDCM reads and decodes, where an 8- or 16-bit one of all bits
/// stored is copied by the reader itself.
void write_dicom_12_of_16(const QString& to) {
  const nd::Array half = g_volume.rows(0, g_volume.dim(0) / 2).astype(nd::DType::u16);
  FileIO::write_volume_data(to, half);
  QFile f(to);
  f.open(QIODevice::ReadOnly);
  QByteArray b = f.readAll();
  f.close();
  // Bits Stored 16 -> 12 and High Bit 15 -> 11, explicit VR little endian as our writer writes.
  const QByteArray stored("\x28\x00\x01\x01US\x02\x00\x10\x00", 10), high("\x28\x00\x02\x01US\x02\x00\x0f\x00", 10);
  b.replace(stored, QByteArray("\x28\x00\x01\x01US\x02\x00\x0c\x00", 10));
  b.replace(high, QByteArray("\x28\x00\x02\x01US\x02\x00\x0b\x00", 10));
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(b);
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

// ---- stacks of many frames -------------------------------------------------------------------

QString frames_file(std::int64_t frames, const char* ext) {
  return g_dir->filePath(QString("frames%1.%2").arg(frames).arg(ext));
}

/// Writes the raw, TIFF and .kvd files of a stack of `frames` frames once per run.
void prepare_frames(std::int64_t frames) {
  static std::map<std::int64_t, bool> prepared;
  if (prepared[frames]) return;
  nd::Array v(nd::DType::u8, {frames, 1024, 512});
  auto* p = v.data<std::uint8_t>();
  std::uint64_t x = 0x9E3779B97F4A7C15ull;  // xorshift64: speckle, eight bytes a step
  for (std::int64_t i = 0; i + 8 <= v.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::uint64_t r = x & 0x3F3F3F3F3F3F3F3Full;
    for (int k = 0; k < 8; ++k, r >>= 8) {
      const std::int64_t z = ((i + k) / 512) % 1024;
      p[i + k] = static_cast<std::uint8_t>((z / 40) * 5 + (r & 0xFF));
    }
  }
  QFile raw(frames_file(frames, "bin"));
  raw.open(QIODevice::WriteOnly);
  raw.write(static_cast<const char*>(v.raw()), static_cast<qint64>(v.nbytes()));
  raw.close();
  FileIO::write_volume_data(frames_file(frames, "tif"), v);
  FileIO::write_volume_data(frames_file(frames, "kvd"), v);
  prepared[frames] = true;
}

void BM_FramesRawRead(benchmark::State& state) {
  const std::int64_t frames = state.range(0);
  prepare_frames(frames);
  const auto read = [&] {
    QFile f(frames_file(frames, "bin"));
    f.open(QIODevice::ReadOnly);
    nd::Array buf = nd::Array::uninitialized(nd::DType::u8, {frames, 1024, 512});
    f.read(static_cast<char*>(buf.raw()), static_cast<qint64>(buf.nbytes()));
    benchmark::DoNotOptimize(buf.raw());
  };
  read();  // untimed: the first array of this size in the process costs the kernel more
  for (auto _ : state) read();
  state.SetBytesProcessed(state.iterations() * frames * 1024 * 512);
}

void load_frames(benchmark::State& state, const char* ext) {
  const std::int64_t frames = state.range(0);
  prepare_frames(frames);
  benchmark::DoNotOptimize(FileIO::load_volume_data(frames_file(frames, ext)));  // untimed, as above
  for (auto _ : state) {
    auto v = FileIO::load_volume_data(frames_file(frames, ext));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * frames * 1024 * 512);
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
BENCHMARK_CAPTURE(load, dcm12, "vol12.dcm")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelStackSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelStackRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelRecordSaveKvd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelRecordSaveMat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelRecordReadMat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramesRawRead)->Name("frames/raw")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_frames, tif, "tif")->Name("frames/tif")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_frames, kvd, "kvd")->Name("frames/kvd")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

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
  write_dicom_12_of_16(file("vol12.dcm"));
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
  bool header = false;
  for (const char* frames : {"100", "1000"}) {
    // The median of repetitions when there are some (--benchmark_repetitions), else the one run.
    const auto at = [&](const char* kind) {
      const std::string name = std::string("frames/") + kind + "/" + frames;
      auto it = reporter.times.find(name + "_median");
      if (it == reporter.times.end()) it = reporter.times.find(name);
      return it == reporter.times.end() ? 0.0 : it->second;
    };
    const double r = at("raw"), tif = at("tif"), kvd = at("kvd");
    if (tif <= 0 || kvd <= 0) continue;
    if (!header) std::printf("\nstacks of 1024 x 512 uint8 frames (same run):\n  frames   tif/kvd   tif/raw   kvd/raw\n");
    header = true;
    if (r > 0)
      std::printf("  %6s %8.2fx %8.2fx %8.2fx\n", frames, tif / kvd, tif / r, kvd / r);
    else
      std::printf("  %6s %8.2fx\n", frames, tif / kvd);
  }
  benchmark::Shutdown();
  return 0;
}
