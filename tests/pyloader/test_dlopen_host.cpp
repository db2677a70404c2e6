// The loader runtime inside a library that the program opens with dlopen(RTLD_LOCAL), as the
// host opens its extensions: the program links no Python itself, so the Python library comes in
// as a dependency of the opened library, with its symbols local. numpy's C extension modules
// (which name no Python library of their own) must still find the interpreter's symbols.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_fixture.h"

namespace {

using ProbeRun = int (*)(const char*, char*, std::size_t);

struct Probe {
  void* handle = nullptr;
  ProbeRun run = nullptr;
  Probe() {
    handle = dlopen(VOXMARK_DLOPEN_PROBE, RTLD_NOW | RTLD_LOCAL);
    if (handle) run = reinterpret_cast<ProbeRun>(dlsym(handle, "voxmark_probe_run"));
  }
  // Not closed: the interpreter inside lives until the process ends.
};

std::pair<int, std::string> run_script(Probe& probe, const std::filesystem::path& script) {
  std::vector<char> out(64 * 1024);
  const int rc = probe.run(script.c_str(), out.data(), out.size());
  return {rc, std::string(out.data())};
}

}  // namespace

TEST(RuntimeInAPlugin, ScriptsImportNumpyAndReturnArrays) {
  // The program itself must not bring Python in, or the test would not be the host's case.
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "Py_Initialize"), nullptr) << "this test program must not link Python";
  Probe probe;
  ASSERT_NE(probe.handle, nullptr) << dlerror();
  ASSERT_NE(probe.run, nullptr) << dlerror();
  testutil::TempDir dir;
  const auto script = dir.write("np_loader.py",
                                "import numpy as np\n"
                                "def load(file_path):\n"
                                "    return np.arange(12, dtype=np.int64).reshape(3, 4)\n");
  const auto [rc, text] = run_script(probe, script);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_EQ(text, "int64 (3, 4) sum 66");
  // Other C extension modules of the standard library and of numpy load as well.
  const auto more = dir.write("more.py",
                              "import numpy as np, numpy.linalg, numpy.fft, decimal, ctypes\n"
                              "def load(file_path):\n"
                              "    a = np.eye(3, dtype=np.int64) * 2\n"
                              "    assert round(np.linalg.det(a)) == 8 and decimal.Decimal('1.5') * 2 == 3\n"
                              "    return a\n");
  const auto [rc2, text2] = run_script(probe, more);
  EXPECT_EQ(rc2, 0) << text2;
  EXPECT_EQ(text2, "int64 (3, 3) sum 6");
}
