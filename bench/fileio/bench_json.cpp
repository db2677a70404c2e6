// JSON texts inside files read through FileIO: a TIFF description, a curve JSON file and the curve
// description in DICOM image comments of 25,000 to 100,000 keys, and the parse of the description
// text into our values alone (what Python's json.loads does with it; json_ref.py times that, and
// compare.py prints both). The texts are those of the reproducers in tests/fileio/reproducers:
// keys k0, k1, ... in hexadecimal holding i % 7 after a few keys of the file's own.
//
// Then the bounds of a JSON text: a curve file of 5 million numbers (10 MB: 5000 rows of 1000
// one-digit numbers) and curve files of 2 MB and 30 MB that open lists and never close them,
// refused for their nesting. `--peak FILE` reads one curve file in this process alone and prints
// the growth of its peak resident memory and the time; compare.py runs it and json_ref.py's
// --peak on the same files and prints both.

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/fileIO_p.h"

using zolvix::FileIO;

namespace {

QTemporaryDir* g_dir = nullptr;

QString file(const std::string& name) { return g_dir->filePath(QString::fromStdString(name)); }

/// The object text of the reproducer generator: `head` (members text), then keys k<hex> holding
/// i % 7 up to `n` keys in all (`head_keys` of them in `head`).
std::string keys_text(std::int64_t n, const std::string& head, std::int64_t head_keys) {
  std::string t = "{" + head;
  char key[32];
  for (std::int64_t i = 0; i < n - head_keys; ++i) {
    std::snprintf(key, sizeof key, ",\"k%llx\":%lld", static_cast<long long>(i), static_cast<long long>(i % 7));
    t += key;
  }
  return t + "}";
}

std::string description_text(std::int64_t n) { return keys_text(n, R"("app_name":"voxmark")", 1); }
std::string curve_text(std::int64_t n) {
  return keys_text(n, R"("volume_size":[2,8,3],"curves":{"ILM":[[1,2,3],[4,5,6]]})", 3);
}
std::string comments_text(std::int64_t n) {
  return keys_text(n, R"("format":"zolvix-curves","version":1,"layers":["ILM","RPE"],"volume_size":[2,8,3])", 4);
}

/// A curve file of `rows` rows of 1000 one-digit numbers (json_ref.py writes the same text).
std::string numbers_text(std::int64_t numbers) {
  const std::int64_t rows = numbers / 1000;
  std::string t = "{\"volume_size\":[" + std::to_string(rows) + ",1,1000],\"curves\":{\"ILM\":[";
  t.reserve(static_cast<std::size_t>(numbers) * 2 + 64);
  for (std::int64_t r = 0; r < rows; ++r) {
    t += r ? ",[" : "[";
    for (std::int64_t c = 0; c < 1000; ++c) {
      if (c) t += ',';
      t += static_cast<char>('0' + (r * 1000 + c) % 10);
    }
    t += ']';
  }
  return t + "]}}";
}
/// A curve file of `bytes` bytes whose curve opens lists to its end.
std::string unclosed_text(std::int64_t bytes) {
  const std::string head = "{\"curves\":{\"ILM\":";
  return head + std::string(static_cast<std::size_t>(bytes) - head.size(), '[');
}

void write_file(const QString& path, const std::string& text) {
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(text.data(), static_cast<qint64>(text.size()));
}

void write_tiff(const QString& path, const std::string& description) {
  TIFF* t = TIFFOpen(path.toLocal8Bit().constData(), "w");
  const std::uint8_t px[6] = {0, 1, 2, 3, 4, 5};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 3);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
  TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(px), sizeof px);
  TIFFClose(t);
}

std::string name_of(const char* kind, std::int64_t n) { return std::string(kind) + "-" + std::to_string(n); }

void BM_TiffDescription(benchmark::State& state) {
  const QString path = file(name_of("description", state.range(0)) + ".tif");
  for (auto _ : state) benchmark::DoNotOptimize(FileIO::read_stack_image_file(path));
}
void BM_CurveJson(benchmark::State& state) {
  const QString path = file(name_of("curve", state.range(0)) + ".json");
  for (auto _ : state) benchmark::DoNotOptimize(FileIO::read_curve_json_file(path));
}
void BM_CurveDicomComments(benchmark::State& state) {
  const QString path = file(name_of("comments", state.range(0)) + ".dcm");
  for (auto _ : state) benchmark::DoNotOptimize(FileIO::read_curve_dicom_file(path));
}
/// The description text to our values, without the file around it.
void BM_ParseDescription(benchmark::State& state) {
  const std::string text = description_text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(zolvix::fileio::parse_json("x", text, "the text"));
}
/// A curve file of 5 million numbers, read whole.
void BM_CurveNumbers(benchmark::State& state) {
  const QString path = file(name_of("numbers", state.range(0)) + ".json");
  for (auto _ : state) benchmark::DoNotOptimize(FileIO::read_curve_json_file(path));
}
/// A curve file that opens lists to its end, read until it is refused.
void BM_CurveUnclosed(benchmark::State& state) {
  const QString path = file(name_of("unclosed", state.range(0)) + ".json");
  for (auto _ : state) {
    try {
      FileIO::read_curve_json_file(path);
      state.SkipWithError("an unclosed curve file was read");
    } catch (const zolvix::FileIOError&) {
    }
  }
}

/// Resident memory now, in KiB.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

/// --peak FILE: reads the curve file once, prints "<peak growth MiB> <seconds>" (the growth of
/// the peak resident memory over the memory before the read, the file's bytes included).
int peak(const char* name) {
  const long before = rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  bool refused = false;
  // The values are kept past the clock, as json_ref.py keeps Python's: the time is that of the
  // read, not of the read and the release of what it built.
  nd::Value kept;
  try {
    kept = FileIO::read_curve_json_file(QString::fromLocal8Bit(name));
    benchmark::DoNotOptimize(kept);
  } catch (const zolvix::FileIOError&) {
    refused = true;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.1f %.3f %s\n", static_cast<double>(ru.ru_maxrss - before) / 1024.0, s, refused ? "refused" : "read");
  return 0;
}

constexpr std::int64_t kSizes[] = {25000, 50000, 100000};

}  // namespace

BENCHMARK(BM_TiffDescription)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurveJson)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurveDicomComments)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDescription)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurveNumbers)->Arg(5000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurveUnclosed)->Arg(2000000)->Arg(30000000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak") return peak(argv[2]);
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  g_dir = &dir;
  nd::Array curves(nd::DType::i16, {2, 2, 3});
  for (std::int64_t n : kSizes) {
    write_tiff(file(name_of("description", n) + ".tif"), description_text(n));
    const std::string curve = curve_text(n);
    QFile f(file(name_of("curve", n) + ".json"));
    f.open(QIODevice::WriteOnly);
    f.write(curve.data(), static_cast<qint64>(curve.size()));
    f.close();
    zolvix::fileio::write_dicom_pixels(file(name_of("comments", n) + ".dcm"), curves, comments_text(n));
  }
  write_file(file(name_of("numbers", 5000000) + ".json"), numbers_text(5000000));
  for (std::int64_t n : {2000000, 30000000}) write_file(file(name_of("unclosed", n) + ".json"), unclosed_text(n));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
