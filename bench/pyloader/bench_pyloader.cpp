// Handing a volume from a loader script to C++: the result conversion copies the array into an
// nd::Array, honouring its strides. The numpy reference runs in the same program (the embedded
// interpreter's numpy): the same copy done by numpy itself (arr.copy() for a contiguous volume,
// np.ascontiguousarray for a transposed view), so the two rows of each pair compare directly.
// Volume: 128 x 1024 x 512 uint8 (and the 500 x 1024 x 500 uint16 one for the contiguous case).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pyloader/runtime.h"

namespace fs = std::filesystem;

namespace {

const char* kScript = R"(import numpy as np
_cache = {}

def _volume(kind):
    if kind not in _cache:
        if kind == 'u8':
            _cache[kind] = (np.arange(128 * 1024 * 512, dtype=np.uint32) % 251).astype(np.uint8).reshape(128, 1024, 512)
        else:
            _cache[kind] = (np.arange(500 * 1024 * 500, dtype=np.uint32) % 4093).astype(np.uint16).reshape(500, 1024, 500)
    return _cache[kind]

def contiguous(kind):
    return _volume(kind)

def transposed(kind):
    return _volume(kind).transpose(0, 2, 1)

def numpy_contiguous(kind):
    _volume(kind).copy()

def numpy_transposed(kind):
    np.ascontiguousarray(_volume(kind).transpose(0, 2, 1))
)";

const pyloader::FunctionMap& functions() {
  static const pyloader::FunctionMap fns = [] {
    const fs::path dir = fs::temp_directory_path() / ("voxmark_bench_pyloader_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "volumes.py") << kScript;
    auto m = pyloader::import_script(dir / "volumes.py");
    fs::remove_all(dir);
    for (const auto& [name, fn] : m.functions) fn.call_with_path("u8");  // build the volumes once
    m.functions.at("contiguous").call_with_path("u16");
    return m.functions;
  }();
  return fns;
}

void run(benchmark::State& state, const char* fn, const char* kind) {
  const auto& f = functions().at(fn);
  std::size_t bytes = 0;
  for (auto _ : state) {
    nd::Value v = f.call_with_path(kind);
    if (v.is_array()) bytes = v.as_array().nbytes();
    benchmark::DoNotOptimize(v);
  }
  if (!bytes) bytes = std::string(kind) == "u8" ? 128ull * 1024 * 512 : 500ull * 1024 * 500 * 2;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Convert_Contiguous_u8(benchmark::State& s) { run(s, "contiguous", "u8"); }
void BM_Numpy_Contiguous_u8(benchmark::State& s) { run(s, "numpy_contiguous", "u8"); }
void BM_Convert_Transposed_u8(benchmark::State& s) { run(s, "transposed", "u8"); }
void BM_Numpy_Transposed_u8(benchmark::State& s) { run(s, "numpy_transposed", "u8"); }
void BM_Convert_Contiguous_u16(benchmark::State& s) { run(s, "contiguous", "u16"); }
void BM_Numpy_Contiguous_u16(benchmark::State& s) { run(s, "numpy_contiguous", "u16"); }
void BM_Convert_Transposed_u16(benchmark::State& s) { run(s, "transposed", "u16"); }
void BM_Numpy_Transposed_u16(benchmark::State& s) { run(s, "numpy_transposed", "u16"); }

}  // namespace

BENCHMARK(BM_Convert_Contiguous_u8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Numpy_Contiguous_u8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convert_Transposed_u8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Numpy_Transposed_u8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convert_Contiguous_u16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Numpy_Contiguous_u16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convert_Transposed_u16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Numpy_Transposed_u16)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
