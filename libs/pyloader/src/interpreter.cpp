// Starting the embedded interpreter, and turning Python exceptions into PyError.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <vector>
#ifndef _WIN32
#include <dlfcn.h>
#endif
#ifdef __linux__
#include <pthread.h>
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

// The report of an exception: its message and its formatted traceback, both bounded, made in
// Python before any text crosses into C++ (a script's message can be fifty million characters;
// converted and copied whole, it held the user for seconds).
// - The message is str() of the exception, cut at `message_chars` characters with a note of its
//   whole length. Arguments whose str() would print an enormous text get a bounded repr instead:
//   str() of an exception prints its arguments in full, lists that share lists (l = [l, l],
//   forty times over) print 2^40 items in one native call that no cancel can stop. The items
//   str() would print of the arguments held in lists, tuples, sets, dicts and deques
//   (subclasses too; shared ones each time, as repr prints them) are counted, and texts and
//   bytes by their length, stopping past `limit`; the bounded repr prints at most `budget` items
//   in all, marks containers it is already inside as [...], and cuts other objects' reprs at
//   300 characters (texts and bytes before their repr is made).
// - The traceback is laid out as Python's own (frames, repeated lines collapsed, the chain of
//   causes and contexts, a syntax error's line and caret, notes), without the columns' carets,
//   bounded: at most the first `head_frames` and last `tail_frames` entries of each traceback
//   (the count of the frames in between is said), the `newest` exceptions of a chain, and every
//   name, file name, source line and note cut at `name_chars`.
// report(exc, tb) returns (message, traceback); message is None when str() of the exception
// raises. An interrupt (a cancel) is never caught here: it ends the report.
constexpr const char* kExceptionReport = R"PY(
def _make_exception_report(message_chars, name_chars):
    import collections, linecache
    limit = 100000
    budget = 2000
    containers = (list, tuple, set, frozenset, dict, collections.deque)
    texts = (str, bytes, bytearray)
    head_frames, tail_frames, repeats = 5, 15, 3
    newest, notes_shown = 3, 10
    cause = '\nThe above exception was the direct cause of the following exception:\n\n'
    context = '\nDuring handling of the above exception, another exception occurred:\n\n'

    def exact(s):
        # A str subclass as a plain text, without running any method of its own.
        return s if type(s) is str else str.__str__(s)

    def cut(s, chars, what):
        s = exact(s)
        if len(s) <= chars:
            return s
        return '%s... [cut: the %s has %d characters]' % (s[:chars], what, len(s))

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
            elif isinstance(v, texts):
                n += len(v) // 100
                if n > limit:
                    return True
        return False

    def large_args(exc):
        try:
            args = getattr(exc, 'args', ())
            if not isinstance(args, tuple):
                return False
            if len(args) == 1 and type(args[0]) is str:
                return False  # str() is that text itself: cut below, never copied
            return too_large(args)
        except Exception:
            return False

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
                long_text = type(v) in texts and len(v) > 300
                try:
                    r = exact(repr(v[:300] if long_text else v))
                except Exception:
                    r = '<repr() failed>'
                out.append(r if len(r) <= 300 and not long_text else r[:300] + '...')

        put(value, 0)
        return ''.join(out)

    def text_of(exc, chars):
        if large_args(exc):
            args = exc.args
            return cut(bounded(args[0] if len(args) == 1 else args), chars, 'message')
        try:
            return cut(str(exc), chars, 'message')
        except Exception:
            return None

    def frame_text(item):
        if isinstance(item, int):
            return '  [Previous line repeated %d more time%s]\n' % (item, 's' if item > 1 else '')
        frame = item.tb_frame
        code = frame.f_code
        lineno = item.tb_lineno
        text = '  File "%s", line %s, in %s\n' % (cut(code.co_filename, name_chars, 'file name'),
                                                  lineno, cut(code.co_name, name_chars, 'name'))
        if isinstance(lineno, int):
            try:
                line = linecache.getline(code.co_filename, lineno, frame.f_globals)
            except Exception:
                line = ''
            if isinstance(line, str):
                line = exact(line).strip()
                if line:
                    text += '    %s\n' % cut(line, name_chars, 'line')
        return text

    def frame_lines(tb):
        head = []
        tail = collections.deque()
        left_out = 0

        def keep(item):
            nonlocal left_out
            if len(head) < head_frames:
                head.append(item)
                return
            tail.append(item)
            if len(tail) > tail_frames:
                old = tail.popleft()
                left_out += old if isinstance(old, int) else 1

        last = None
        count = 0
        while tb is not None:
            code = tb.tb_frame.f_code
            where = (code.co_filename, tb.tb_lineno, code.co_name)
            if where != last:
                if count > repeats:
                    keep(count - repeats)
                last = where
                count = 0
            count += 1
            if count <= repeats:
                keep(tb)
            tb = tb.tb_next
        if count > repeats:
            keep(count - repeats)
        lines = [frame_text(item) for item in head]
        if left_out:
            lines.append('  [%d more frames left out]\n' % left_out)
        lines.extend(frame_text(item) for item in tail)
        return lines

    def type_text(cls):
        try:
            name, module = cls.__qualname__, cls.__module__
        except Exception:
            name, module = '<unknown>', None
        name = cut(name, name_chars, 'name') if isinstance(name, str) else '<unknown>'
        if module not in ('__main__', 'builtins'):
            module = cut(module, name_chars, 'name') if isinstance(module, str) else '<unknown>'
            name = module + '.' + name
        return name

    def syntax_error_lines(exc, stype):
        lines = []
        suffix = ''
        lineno = getattr(exc, 'lineno', None)
        filename = getattr(exc, 'filename', None)
        if lineno is not None:
            where = cut(str(filename or '<string>'), name_chars, 'file name')
            lines.append('  File "%s", line %s\n' % (where, cut(str(lineno), name_chars, 'number')))
        elif filename is not None:
            suffix = ' (%s)' % cut(str(filename), name_chars, 'file name')
        text = getattr(exc, 'text', None)
        if isinstance(text, str):
            rtext = exact(text).rstrip('\n')
            ltext = rtext.lstrip(' \n\f')
            spaces = len(rtext) - len(ltext)
            lines.append('    %s\n' % cut(ltext, name_chars, 'line'))
            offset = getattr(exc, 'offset', None)
            end = getattr(exc, 'end_offset', None)
            if type(offset) is int and len(ltext) <= name_chars:
                end = end if type(end) is int and end != 0 else offset
                if offset == end or end == -1:
                    end = offset + 1
                colno, end_colno = offset - 1 - spaces, end - 1 - spaces
                if colno >= 0:
                    space = ''.join(c if c.isspace() else ' ' for c in ltext[:colno])
                    lines.append('    %s%s\n' % (space, '^' * max(0, min(end_colno - colno, name_chars))))
        msg = getattr(exc, 'msg', None) or '<no detail available>'
        lines.append('%s: %s%s\n' % (stype, cut(str(msg), message_chars, 'message'), suffix))
        return lines

    def exception_lines(exc, text):
        stype = type_text(type(exc))
        lines = None
        if isinstance(exc, SyntaxError):
            try:
                lines = syntax_error_lines(exc, stype)
            except Exception:
                lines = None
        if lines is None:
            if text is None:
                text = '<exception str() failed>'
            lines = [stype + (': ' + text if text else '') + '\n']
        try:
            notes = getattr(exc, '__notes__', None)
        except Exception:
            notes = None
        if isinstance(notes, (list, tuple)):
            for note in notes[:notes_shown]:
                try:
                    note = cut(str(note), name_chars, 'note')
                except Exception:
                    note = '<note str() failed>'
                lines.extend(line + '\n' for line in note.split('\n'))
            if len(notes) > notes_shown:
                lines.append('[%d more notes left out]\n' % (len(notes) - notes_shown))
        return lines

    def report(exc, tb):
        text = text_of(exc, message_chars)
        chain = [(exc, tb, text)]
        links = []
        seen = {id(exc)}
        link = exc
        left_out = 0
        while left_out < 1000:
            if link.__cause__ is not None:
                link, how = link.__cause__, cause
            elif link.__context__ is not None and not link.__suppress_context__:
                link, how = link.__context__, context
            else:
                break
            if id(link) in seen:
                break
            seen.add(id(link))
            if len(chain) < newest:
                chain.append((link, link.__traceback__, text_of(link, name_chars)))
                links.append(how)
            else:
                left_out += 1
        parts = []
        if left_out:
            parts.append('[%d earlier exception%s of the chain left out]\n\n'
                         % (left_out, 's' if left_out > 1 else ''))
        for i in range(len(chain) - 1, -1, -1):
            e, t, e_text = chain[i]
            if t is not None:
                parts.append('Traceback (most recent call last):\n')
                parts.extend(frame_lines(t))
            parts.extend(exception_lines(e, e_text))
            if i > 0:
                parts.append(links[i - 1])
        return text, ''.join(parts)

    return report
)PY";

// The function made by kExceptionReport (a new reference, never released).
PyObject* g_exception_report = nullptr;

void guard_script_stacks();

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
    py::exec(kExceptionReport, scope);
    g_exception_report = py::object(scope["_make_exception_report"](kMaxMessageChars, kMaxNameChars))
                             .release()
                             .ptr();
    guard_script_stacks();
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

namespace {

/// Appends the code points [begin, end) of a Python text as UTF-8, with replacements.
void append_utf8(std::string& out, int kind, const void* data, Py_ssize_t begin, Py_ssize_t end) {
  if (kind == PyUnicode_1BYTE_KIND) {
    const auto* p = static_cast<const unsigned char*>(data);
    // ASCII runs as they are.
    Py_ssize_t i = begin;
    while (i < end) {
      Py_ssize_t j = i;
      while (j < end && p[j] < 0x80) ++j;
      out.append(reinterpret_cast<const char*>(p + i), static_cast<std::size_t>(j - i));
      if (j == end) break;
      const unsigned c = p[j];
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
      i = j + 1;
    }
    return;
  }
  for (Py_ssize_t i = begin; i < end; ++i) {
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
}

}  // namespace

std::string text_excerpt(py::handle text, std::size_t max_chars, const char* what, bool keep_end) {
  PyObject* s = text.ptr();
  if (!s || !PyUnicode_Check(s)) throw py::type_error("a text was expected");
  if (PyUnicode_READY(s) != 0) throw py::error_already_set();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const auto max = static_cast<Py_ssize_t>(max_chars);
  const bool cut = n > max;
  const Py_ssize_t begin = cut && keep_end ? n - max : 0;
  const Py_ssize_t end = cut && !keep_end ? max : n;
  const std::string note =
      cut ? "[cut: the " + std::string(what) + " has " + std::to_string(n) + " characters]" : std::string();
  std::string out;
  out.reserve(static_cast<std::size_t>(end - begin) + note.size() + 8);
  if (cut && keep_end) out += note + " ...";
  append_utf8(out, PyUnicode_KIND(s), PyUnicode_DATA(s), begin, end);
  if (cut && !keep_end) out += "... " + note;
  return out;
}

std::string text_replacing(py::handle obj, std::size_t max_chars, const char* what) {
  const py::str text(obj);  // str() of the object; may raise
  return text_excerpt(text, max_chars, what);
}

// ---- the native stack of script code -----------------------------------------------------------
//
// Python counts the depth of recursion per thread against one limit for the whole interpreter;
// native code that recurses (the repr, json or pickle of nested lists, a Python function called
// back from native code) counts against the same limit. A thread whose stack holds less than
// that limit allows ends the application when the script recurses, so:
// - every thread that Python code starts (threading, _thread, the pools) gets a stack of at
//   least kScriptStackBytes, whatever size a script set, by whatever road: the C function of
//   _thread.start_new_thread is replaced in its method table, which every copy of the built-in
//   (a new copy of the module among them) calls;
// - sys.setrecursionlimit, replaced the same way, is held to what the smallest stack that may run
//   a script's code holds: those threads', and those of the threads inside the runtime's entry
//   points now (StackClaim), the caller's own among them.

namespace {

/// The most native stack one level of Python recursion takes, with room to spare: a Python
/// function called back from native code (numpy's loops over object arrays, about 9 KiB a
/// level; sorted() with a key, about 2.5 KiB) costs far more than a plain Python call (none).
constexpr std::size_t kStackPerLevel = std::size_t(16) << 10;
/// Stack kept for what runs below and beside the script's code: the runtime's own frames, the
/// report of its error, the levels Python grants for handling a RecursionError.
constexpr std::size_t kStackKept = std::size_t(2) << 20;

int g_default_recursion_limit = 1000;  // the interpreter's own, read when it starts
// The stacks of the threads inside the runtime's entry points now, one entry per StackClaim.
// A mutex of its own: a claim is made before its thread takes the interpreter lock and ends
// after the thread releases it.
std::mutex g_claims_mutex;
std::vector<std::size_t> g_claimed_stacks;  // guarded by g_claims_mutex
// The built-ins' own C functions, reached only from here.
PyCFunction g_builtin_setrecursionlimit = nullptr;
PyCFunction g_builtin_start_new_thread = nullptr;

int limit_for_stack(std::size_t bytes) {
  const std::size_t levels = bytes > kStackKept ? (bytes - kStackKept) / kStackPerLevel : 0;
  const auto floor = static_cast<std::size_t>(g_default_recursion_limit);
  return static_cast<int>(std::clamp<std::size_t>(levels, floor, std::size_t(1) << 30));
}

/// The stack of the calling thread, in bytes (0 when unknown).
std::size_t own_stack_size() {
  thread_local const std::size_t size = [] {
    std::size_t bytes = 0;
#ifdef __linux__
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &bytes);
      pthread_attr_destroy(&attr);
    }
#endif
    return bytes;
  }();
  return size;
}

/// sys.setrecursionlimit(limit): a limit above recursion_limit_cap() sets the cap; everything
/// else (the built-in's own errors among it) is the built-in's. The built-in is given the int
/// that was compared, never `limit` itself: its __index__ could answer the built-in otherwise,
/// and could run code meanwhile that lowers the cap.
PyObject* held_setrecursionlimit(PyObject* module, PyObject* limit) {
  if (PyIndex_Check(limit)) {
    PyObject* wanted = PyNumber_Index(limit);
    if (!wanted) return nullptr;
    PyObject* cap = PyLong_FromLong(recursion_limit_cap());
    const int above = cap ? PyObject_RichCompareBool(wanted, cap, Py_GT) : -1;
    PyObject* result = above < 0 ? nullptr : g_builtin_setrecursionlimit(module, above ? cap : wanted);
    Py_DECREF(wanted);
    Py_XDECREF(cap);
    return result;
  }
  return g_builtin_setrecursionlimit(module, limit);
}

/// _thread.start_new_thread(function, args[, kwargs]): the new thread gets a stack of at least
/// kScriptStackBytes; the size that stack_size() reports stays the one set.
PyObject* start_thread_with_script_stack(PyObject* module, PyObject* args) {
  const std::size_t set = PyThread_get_stacksize();  // 0: the system's default
  const bool raise = set < kScriptStackBytes;
  if (raise && PyThread_set_stacksize(kScriptStackBytes) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "can't start new thread: its stack cannot be reserved");
    return nullptr;
  }
  PyObject* result = g_builtin_start_new_thread(module, args);
  if (raise) PyThread_set_stacksize(set);
  return result;
}

/// Makes `replacement` the C function of the built-in `name` of `module`, in the method table
/// that every function object of that built-in calls through (the module's static table, which
/// the interpreter reads at each call); returns the built-in's own. Done once, with the lock
/// held, before any script runs.
PyCFunction replace_builtin(py::handle module, const char* name, int flags, PyCFunction replacement) {
  const py::object f = module.attr(name);
  if (!PyCFunction_Check(f.ptr()))
    throw std::runtime_error(std::string("the built-in '") + name + "' is no C function");
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f.ptr())->m_ml;
  if (def->ml_flags != flags)
    throw std::runtime_error(std::string("the built-in '") + name +
                             "' takes its arguments in another way than this runtime expects");
  const PyCFunction own = def->ml_meth;
  def->ml_meth = replacement;
  return own;
}

/// Installs the replacements above; at the start, before any script runs.
void guard_script_stacks() {
  g_default_recursion_limit = Py_GetRecursionLimit();
  g_builtin_setrecursionlimit = replace_builtin(py::module_::import("sys"), "setrecursionlimit", METH_O,
                                                &held_setrecursionlimit);
  const py::module_ thread = py::module_::import("_thread");
  g_builtin_start_new_thread =
      replace_builtin(thread, "start_new_thread", METH_VARARGS, &start_thread_with_script_stack);
  // Its old name, an entry of its own in the table.
  if (replace_builtin(thread, "start_new", METH_VARARGS, &start_thread_with_script_stack) !=
      g_builtin_start_new_thread)
    throw std::runtime_error("the built-in '_thread.start_new' is not start_new_thread");
}

}  // namespace

int recursion_limit_cap() {
  std::size_t stack = kScriptStackBytes;  // the threads that Python code starts
  {
    std::lock_guard<std::mutex> lk(g_claims_mutex);
    for (const std::size_t claimed : g_claimed_stacks)
      if (claimed != 0 && claimed < stack) stack = claimed;
  }
  const std::size_t own = own_stack_size();
  if (own != 0 && own < stack) stack = own;
  return limit_for_stack(stack);
}

void hold_recursion_limit() {
  const int cap = recursion_limit_cap();
  if (Py_GetRecursionLimit() > cap) Py_SetRecursionLimit(cap);
}

StackClaim::Claimed::Claimed() : bytes(own_stack_size()) {
  std::lock_guard<std::mutex> lk(g_claims_mutex);
  g_claimed_stacks.push_back(bytes);
}

StackClaim::Claimed::~Claimed() {
  std::lock_guard<std::mutex> lk(g_claims_mutex);
  const auto it = std::find(g_claimed_stacks.begin(), g_claimed_stacks.end(), bytes);
  if (it != g_claimed_stacks.end()) g_claimed_stacks.erase(it);
}

StackClaim::StackClaim() { hold_recursion_limit(); }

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

namespace {

/// A class's own name (what it keeps as __name__, never a metaclass's answer), bounded.
std::string class_name(PyObject* type) {
  if (!type || !PyType_Check(type)) return "Exception";
  const auto name = py::reinterpret_steal<py::object>(PyType_GetName(reinterpret_cast<PyTypeObject*>(type)));
  if (!name) {
    PyErr_Clear();
    return "Exception";
  }
  return text_excerpt(name, kMaxNameChars, "name");
}

/// The message of an exception whose report could not be made (a cancel interrupted it): its
/// one argument when that is a text, read without running any Python code.
std::string plain_message(PyObject* value) {
  if (!value || !PyExceptionInstance_Check(value)) return {};
  PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(value)->args;
  if (!args || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1) return {};
  PyObject* text = PyTuple_GET_ITEM(args, 0);
  if (!PyUnicode_Check(text)) return {};
  try {
    return text_excerpt(text, kMaxMessageChars, "message");
  } catch (py::error_already_set&) {
    return {};
  }
}

}  // namespace

PyError to_py_error(py::error_already_set& e) {
  // Whether the work was cancelled before this error came: an error that came first stands,
  // also when the cancel interrupts the report below.
  const bool after_cancel = cancel_reached_step();
  // The class and its bases as the classes keep them: no code of the script runs.
  PyObject* type = e.type().ptr();
  std::string type_name = class_name(type);
  std::vector<std::string> chain;
  if (type && PyType_Check(type)) {
    PyObject* mro = reinterpret_cast<PyTypeObject*>(type)->tp_mro;
    if (mro && PyTuple_Check(mro))
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro) && i < 100; ++i)
        chain.push_back(class_name(PyTuple_GET_ITEM(mro, i)));
  }
  // The message and traceback, bounded while they are still Python texts. When the report
  // cannot be made (a cancel arrived meanwhile, or the script's own code in it failed), str()
  // is not tried either: it may be the very call that held the report up.
  std::string message, trace;
  bool reported = false;
  if (e.value() && g_exception_report) {
    try {
      const py::tuple r = py::reinterpret_borrow<py::object>(g_exception_report)(
          e.value(), e.trace() ? py::object(e.trace()) : py::none());
      // The report cuts the message at kMaxMessageChars and adds its note; the margin keeps it.
      if (!r[0].is_none()) message = text_excerpt(r[0], kMaxMessageChars + 100, "message");
      trace = text_excerpt(r[1], kMaxTracebackChars, "traceback", /*keep_end=*/true);
      reported = true;
    } catch (py::error_already_set&) {
    } catch (const std::exception&) {
    }
  }
  if (!reported) message = plain_message(e.value().ptr());
  if (trace.empty()) trace = message.empty() ? type_name : type_name + ": " + message;
  return PyError(std::move(type_name), std::move(chain), std::move(message), std::move(trace),
                 after_cancel);
}

}  // namespace detail

void ensure_started() { detail::start_interpreter(); }

bool started() { return Py_IsInitialized() != 0; }

std::string python_version() {
  detail::start_interpreter();
  const detail::StackClaim claim;  // takes the lock
  detail::release_pending_references();
  // A script may have replaced it with any object.
  return detail::text_replacing(pybind11::module_::import("sys").attr("version"), detail::kMaxNameChars,
                                "version");
}

}  // namespace pyloader
