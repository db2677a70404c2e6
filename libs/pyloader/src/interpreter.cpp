// Starting the embedded interpreter, and turning Python exceptions into PyError.
#include <mutex>

#include "internal.h"
#include "pyloader/runtime.h"

namespace pyloader {
namespace detail {

namespace {
std::once_flag g_once;
bool g_started = false;
std::string g_start_error;

void start_once() {
  PyConfig config;
  // Isolated: ignores PYTHONHOME, PYTHONPATH and the user's site folder; the program's folder
  // is not put on sys.path. The site module still runs, so the system's dist-packages (where
  // numpy lives) are on the path.
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;  // Ctrl+C and other signals stay with the application
  config.write_bytecode = 0;           // never write __pycache__ next to the user's scripts
  config.site_import = 1;
  config.user_site_directory = 0;
  // The prefix (and with it the standard library and dist-packages) is derived from this
  // program name, not from whatever python3 comes first on PATH.
  PyStatus st = PyConfig_SetBytesString(&config, &config.program_name, PYLOADER_PYTHON_EXECUTABLE);
  if (PyStatus_Exception(st)) {
    PyConfig_Clear(&config);
    throw RuntimeUnavailable(st.err_msg ? st.err_msg : "cannot configure Python");
  }
  try {
    py::initialize_interpreter(&config, 0, nullptr, /*add_program_dir_to_path=*/false);
  } catch (const std::exception& e) {
    throw RuntimeUnavailable(std::string("cannot start the Python interpreter: ") + e.what());
  }
  {
    // Belt and braces: no bytecode even if a script re-enables it for itself.
    py::module_::import("sys").attr("dont_write_bytecode") = true;
  }
  // Hand the lock back: from now on every entry point, on any thread, takes it when needed.
  PyEval_SaveThread();
}
}  // namespace

void start_interpreter() {
  std::call_once(g_once, [] {
    try {
      start_once();
      g_started = true;
    } catch (const std::exception& e) {
      g_start_error = e.what();
    }
  });
  if (!g_started) throw RuntimeUnavailable(g_start_error);
}

PyError to_py_error(py::error_already_set& e) {
  std::string type_name = "Exception", message, trace;
  std::vector<std::string> chain;
  try {
    py::handle type = e.type();
    if (type) {
      type_name = py::str(type.attr("__name__")).cast<std::string>();
      for (py::handle base : type.attr("__mro__")) chain.push_back(py::str(base.attr("__name__")));
    }
    if (e.value()) message = py::str(e.value()).cast<std::string>();
    py::object fmt = py::module_::import("traceback").attr("format_exception");
    py::object lines = fmt(type, e.value() ? e.value() : py::none(),
                           e.trace() ? e.trace() : py::none());
    trace = py::str("").attr("join")(lines).cast<std::string>();
  } catch (py::error_already_set&) {
    if (trace.empty()) trace = e.what();
  }
  return PyError(std::move(type_name), std::move(chain), std::move(message), std::move(trace));
}

}  // namespace detail

void ensure_started() { detail::start_interpreter(); }

bool started() { return Py_IsInitialized() != 0; }

std::string python_version() {
  detail::start_interpreter();
  pybind11::gil_scoped_acquire gil;
  return pybind11::module_::import("sys").attr("version").cast<std::string>();
}

}  // namespace pyloader
