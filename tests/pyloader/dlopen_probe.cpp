// A plugin-like shared library around the loader runtime, for test_pyloader_dlopen: the test
// program opens it with dlopen(RTLD_LOCAL), as the host opens the extension, so the Python
// library arrives only as a dependency of this library and its symbols start out local.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "nd/array.h"
#include "nd/value.h"
#include "pyloader/runtime.h"

namespace {

std::string describe(const nd::Value& v) {
  if (!v.is_array()) return "a value of kind " + std::string(v.kind_name());
  const nd::Array& a = v.as_array();
  std::string out = std::string(nd::dtype_name(a.dtype())) + " " + nd::shape_str(a.shape());
  if (a.dtype() == nd::DType::i64) {
    long long sum = 0;
    for (std::size_t i = 0; i < a.nbytes() / sizeof(std::int64_t); ++i) {
      std::int64_t e;
      std::memcpy(&e, static_cast<const char*>(a.raw()) + i * sizeof e, sizeof e);
      sum += e;
    }
    out += " sum " + std::to_string(sum);
  }
  return out;
}

}  // namespace

/// Imports `script`, calls its function `load` with a path and writes what came back (an
/// array's element type, shape and, for int64, the sum of its elements) or the error text into
/// `out`. Returns 0 for a value, 1 for an error.
extern "C" __attribute__((visibility("default"))) int voxmark_probe_run(const char* script, char* out,
                                                                      std::size_t capacity) {
  std::string text;
  int rc = 1;
  try {
    const pyloader::ScriptModule m = pyloader::import_script(script);
    text = describe(m.functions.at("load").call_with_path(script));
    rc = 0;
  } catch (const pyloader::PyError& e) {
    text = e.traceback();
  } catch (const std::exception& e) {
    text = e.what();
  }
  std::snprintf(out, capacity, "%s", text.c_str());
  return rc;
}
