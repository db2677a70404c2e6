// Starting the embedded interpreter, and turning Python exceptions into PyError.
#include <cstdio>
#include <mutex>
#include <vector>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include "internal.h"
#include "pyloader/runtime.h"

namespace pyloader {
namespace detail {

namespace {

// time.sleep sleeps in slices of at most 50 ms. Loader work runs on threads other than the
// interpreter's main thread, where the built-in sleep ends only when its time is up: no signal
// and no interrupt of a cancel reaches it. Between two slices the interpreter raises a pending
// interrupt. Lengths that are no finite real number, negative or beyond what the built-in sleep
// takes go to the built-in sleep, which reports them as before.
constexpr const char* kSlicedSleep = R"PY(
def _install_sliced_sleep():
    import functools, math, numbers, time
    builtin_sleep = time.sleep
    monotonic = time.monotonic
    piece = 0.05

    @functools.wraps(builtin_sleep)
    def sleep(secs):
        if isinstance(secs, numbers.Real) and math.isfinite(secs) and piece < secs < 9e9:
            deadline = monotonic() + float(secs)
            while True:
                left = deadline - monotonic()
                if left <= 0:
                    return None
                builtin_sleep(min(left, piece))
        return builtin_sleep(secs)

    time.sleep = sleep

_install_sliced_sleep()
del _install_sliced_sleep
)PY";

// The text of an exception whose arguments would print an enormous text. str() of an exception
// prints its arguments in full, and so does the traceback for every exception of its chain:
// lists that share lists (l = [l, l], forty times over) print 2^40 items, in one native call
// that no cancel can stop. The helper below counts, for the exception and its causes and
// contexts, the items str() would print of the arguments held in lists, tuples, sets, dicts and
// deques (subclasses too; shared ones each time, as repr prints them), stopping past kLimit.
// It returns (text, chain): text is a bounded repr of the exception's arguments when they are
// too large (else None: str() is fine), chain is true when some exception of the chain has such
// arguments. The bounded repr prints at most `budget` items in all, marks containers it is
// already inside as [...], and cuts other objects' reprs at 300 characters.
constexpr const char* kBoundedExceptionText = R"PY(
def _make_exception_text():
    import collections
    limit = 100000
    budget = 2000
    containers = (list, tuple, set, frozenset, dict, collections.deque)

    def too_large(value):
        stack = [value]
        n = 0
        while stack:
            v = stack.pop()
            if isinstance(v, dict):
                n += 2 * len(v)
                if n > limit:
                    return True
                stack.extend(v.keys())
                stack.extend(v.values())
            elif isinstance(v, containers):
                n += len(v)
                if n > limit:
                    return True
                stack.extend(v)
        return False

    def large_args(exc):
        args = getattr(exc, 'args', ())
        return isinstance(args, tuple) and too_large(args)

    def bounded(value):
        out = []
        left = [budget]
        active = set()

        def put(v, depth):
            if left[0] <= 0:
                out.append('...')
                return
            left[0] -= 1
            if isinstance(v, containers):
                if id(v) in active or depth > 6:
                    out.append('[...]')
                    return
                active.add(id(v))
                if isinstance(v, dict):
                    ends, items = '{}', list(v.items())
                elif isinstance(v, tuple):
                    ends, items = '()', v
                elif isinstance(v, (set, frozenset)):
                    ends, items = '{}', v
                else:
                    ends, items = '[]', v
                out.append(ends[0])
                first = True
                for item in items:
                    if left[0] <= 0:
                        out.append(', ...')
                        break
                    if not first:
                        out.append(', ')
                    first = False
                    if isinstance(v, dict):
                        put(item[0], depth + 1)
                        out.append(': ')
                        put(item[1], depth + 1)
                    else:
                        put(item, depth + 1)
                out.append(ends[1])
                active.discard(id(v))
            else:
                r = repr(v)
                out.append(r if len(r) <= 300 else r[:300] + '...')

        put(value, 0)
        return ''.join(out)

    def text(exc):
        mine = None
        if large_args(exc):
            args = exc.args
            mine = bounded(args[0] if len(args) == 1 else args)
        chain = mine is not None
        seen = {id(exc)}
        link = exc
        for _ in range(50):
            link = link.__cause__ or link.__context__
            if link is None or id(link) in seen:
                break
            seen.add(id(link))
            if large_args(link):
                chain = True
                break
        return mine, chain

    return text

_voxmark_exception_text = _make_exception_text()
del _make_exception_text
)PY";

// The function made by kBoundedExceptionText (a new reference, never released).
PyObject* g_exception_text = nullptr;

std::once_flag g_once;
bool g_started = false;
std::string g_start_error;

#ifndef _WIN32
// The handle that made the Python library's symbols global; kept, so they stay so.
void* g_python_library = nullptr;

// C extension modules (numpy's among them) name no Python library of their own: they expect the
// interpreter's symbols to be global. A program that loads this runtime inside a plugin opened
// with local symbols (QPluginLoader's default, RTLD_LOCAL) has the Python library as a
// dependency of that plugin, with its symbols local too, and every such module then fails to
// import ("undefined symbol: PyExc_..."). The library that holds Py_Initialize is opened again,
// without loading anything, with its symbols made global. Linked into the program itself, it
// is already global and this changes nothing.
void make_python_symbols_global() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Py_Initialize), &info) == 0 || !info.dli_fname) {
    std::fprintf(stderr, "pyloader: warning: cannot find the Python library in the process; "
                         "C extension modules (numpy) may fail to import\n");
    return;
  }
  g_python_library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  if (!g_python_library) {
    const char* why = dlerror();
    std::fprintf(stderr, "pyloader: warning: cannot make the symbols of '%s' global (%s); "
                         "C extension modules (numpy) may fail to import\n",
                 info.dli_fname, why ? why : "unknown error");
  }
}
#endif

void start_once() {
#ifndef _WIN32
  make_python_symbols_global();
#endif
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
  try {
    // pybind11 keeps, per thread, the Python thread state it made for that thread; the table is
    // created with the first use. Created here, it records this thread's state, which lives as
    // long as the interpreter. Created first by another thread, it would record a temporary
    // state of that thread, freed at once, and that thread's next lock would use freed memory.
    py::detail::get_internals();
    // Belt and braces: no bytecode even if a script re-enables it for itself.
    py::module_::import("sys").attr("dont_write_bytecode") = true;
    py::exec(kSlicedSleep);
    py::dict scope;
    py::exec(kBoundedExceptionText, scope);
    g_exception_text = py::object(scope["_voxmark_exception_text"]).release().ptr();
  } catch (const std::exception& e) {
    PyEval_SaveThread();
    throw RuntimeUnavailable(std::string("cannot prepare the Python interpreter: ") + e.what());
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

std::string text_replacing(py::handle obj) {
  py::str text(obj);  // str() of the object; may raise
  if (PyUnicode_READY(text.ptr()) != 0) throw py::error_already_set();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    // Lone surrogates, and values beyond Unicode that numpy can put into a text unchecked.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {
std::mutex g_pending_mutex;
std::vector<PyObject*> g_pending;  // guarded by g_pending_mutex
}  // namespace

void release_reference(PyObject* object) {
  if (!object || !Py_IsInitialized()) return;
  if (PyGILState_Check()) {
    Py_DECREF(object);
    return;
  }
  std::lock_guard<std::mutex> lk(g_pending_mutex);
  g_pending.push_back(object);
}

void release_pending_references() {
  std::vector<PyObject*> pending;
  {
    std::lock_guard<std::mutex> lk(g_pending_mutex);
    pending.swap(g_pending);
  }
  for (PyObject* o : pending) Py_DECREF(o);
}

PyError to_py_error(py::error_already_set& e) {
  std::string type_name = "Exception", message, trace;
  std::vector<std::string> chain;
  // Each part on its own: a part that cannot be had (a __str__ that raises) leaves the others.
  // The texts are taken with replacement, so the script's own message always arrives.
  const auto part = [](auto&& get) {
    try {
      get();
    } catch (py::error_already_set&) {
    } catch (const std::exception&) {
    }
  };
  py::handle type = e.type();
  if (type) {
    part([&] { type_name = text_replacing(type.attr("__name__")); });
    part([&] {
      for (py::handle base : type.attr("__mro__")) chain.push_back(text_replacing(base.attr("__name__")));
    });
  }
  // Arguments that would print an enormous text get a bounded one, in the message and in the
  // traceback, which then holds the frames and that text but not the chain (whose texts would
  // be printed too). When the check itself fails (a cancel arrived meanwhile), str() is not
  // tried either: it may be the very call the check is there to avoid.
  bool bounded = false;
  bool check_failed = !g_exception_text;
  if (e.value() && g_exception_text) {
    check_failed = true;
    part([&] {
      const py::tuple r = py::reinterpret_borrow<py::object>(g_exception_text)(e.value());
      if (!r[0].is_none()) {
        message = text_replacing(r[0]);
        bounded = true;
      }
      if (r[1].cast<bool>()) bounded = true;
      check_failed = false;
    });
    if (check_failed) bounded = true;
  }
  if (e.value() && !check_failed && message.empty()) part([&] { message = text_replacing(e.value()); });
  part([&] {
    py::module_ tb = py::module_::import("traceback");
    if (bounded) {
      std::string frames;
      if (e.trace()) frames = text_replacing(py::str("").attr("join")(tb.attr("format_tb")(e.trace())));
      trace = "Traceback (most recent call last):\n" + frames + type_name +
              (message.empty() ? std::string() : ": " + message) + "\n";
      return;
    }
    py::object fmt = tb.attr("format_exception");
    py::object lines = fmt(type ? type : py::none(), e.value() ? e.value() : py::none(),
                           e.trace() ? e.trace() : py::none());
    trace = text_replacing(py::str("").attr("join")(lines));
  });
  if (trace.empty()) trace = message.empty() ? type_name : type_name + ": " + message;
  return PyError(std::move(type_name), std::move(chain), std::move(message), std::move(trace));
}

}  // namespace detail

void ensure_started() { detail::start_interpreter(); }

bool started() { return Py_IsInitialized() != 0; }

std::string python_version() {
  detail::start_interpreter();
  pybind11::gil_scoped_acquire gil;
  detail::release_pending_references();
  return pybind11::module_::import("sys").attr("version").cast<std::string>();
}

}  // namespace pyloader
