#pragma once
// Shared by the runtime's translation units (all Qt-free; the interpreter lock is held by the
// caller of everything declared here unless stated).

#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cstddef>
#include <string>

#include "nd/value.h"
#include "pyloader/errors.h"

namespace pyloader::detail {

namespace py = pybind11;

/// Starts the interpreter once and returns with the lock NOT held.
void start_interpreter();

// A script decides how long the texts it hands over are: an exception's message, a class's
// name, a key. Each crosses into C++ as a bounded excerpt, cut while it is still a Python text
// (never converted or copied whole first); a cut text ends with a note of its whole length.
/// The most characters of a message (an exception's text, the text of an object in an error).
inline constexpr std::size_t kMaxMessageChars = 10000;
/// The most characters of a name (a class, a function, a frame's file or function, a note).
inline constexpr std::size_t kMaxNameChars = 300;
/// The most characters of a formatted traceback; a longer one keeps its end (the error).
inline constexpr std::size_t kMaxTracebackChars = 60000;

/// The pending Python error as a PyError (type, bases, message, formatted traceback), every text
/// bounded as above.
PyError to_py_error(py::error_already_set& e);

/// str(obj) as UTF-8, at most `max_chars` characters of it (see text_excerpt); code points that
/// UTF-8 cannot carry (lone surrogates, which Python keeps for undecodable bytes of file names
/// and which any text may hold, and values beyond U+10FFFF in texts that numpy made) become
/// U+FFFD.
std::string text_replacing(py::handle obj, std::size_t max_chars = kMaxMessageChars,
                           const char* what = "text");

/// The Python text `text` (a str, or a str subclass whose methods are not run) as UTF-8 with
/// the replacements of text_replacing. A text of more than `max_chars` characters keeps its first
/// `max_chars` (its last ones when `keep_end`) and says, in a note, what `what` it was and how
/// many characters it had: "... [cut: the message has 50000000 characters]".
std::string text_excerpt(py::handle text, std::size_t max_chars, const char* what,
                         bool keep_end = false);

/// The native stack of the threads that run scripts: the loader work's own threads and every
/// thread that Python code starts, whatever stack size a script set. Only address space is
/// reserved; pages are used as the stack grows.
inline constexpr std::size_t kScriptStackBytes = std::size_t(512) << 20;

/// The deepest recursion limit that a script may set: what the smallest stack that may run a
/// script's code holds (the threads Python code starts, the threads holding a StackClaim, the
/// calling thread) at the most stack a level of recursion can take (native code that calls back
/// into Python included), but never less than the interpreter's own default.
int recursion_limit_cap();
/// Lowers the interpreter's recursion limit to recursion_limit_cap() when it is higher.
void hold_recursion_limit();

/// Held by a thread for as long as it may run a script's code through the runtime (each entry
/// point; a Job's worker for its whole work): while it is held, no recursion limit beyond what
/// this thread's stack holds can be set, by any thread. It takes the lock itself, after the
/// claim is made, and lowers a higher limit at once; the claim ends only after the lock is
/// released, since releasing it may still run a script's code on this thread (the finalizers of
/// what the script kept in a threading.local, when the thread's Python state is cleared).
/// Hidden, as pybind11's own types (its lock among its members) are.
class [[gnu::visibility("hidden")]] StackClaim {
 public:
  StackClaim();
  StackClaim(const StackClaim&) = delete;
  StackClaim& operator=(const StackClaim&) = delete;

 private:
  struct Claimed {
    Claimed();
    ~Claimed();
    Claimed(const Claimed&) = delete;
    Claimed& operator=(const Claimed&) = delete;
    std::size_t bytes;
  };
  Claimed claimed_;          // made first, ended last
  py::gil_scoped_acquire lock_;
};

/// Called by to_py_error as it begins to report an error on a Job's thread: whether a cancel of
/// the current step had already been asked for (the error may be the interrupt, or the
/// script's answer to it). An error raised before the cancel stands, even when the cancel
/// interrupts its report.
bool cancel_reached_step();

/// Called by work that runs one step after another on a Job's thread (one script import each),
/// with the lock held: a cancel of the previous step no longer applies.
void begin_step();

/// Gives up one reference to `object`. Any thread may call it, with or without the lock: a
/// thread that does not hold the lock never waits for it (the thread of a window must not wait
/// behind a script that holds it); the reference is then given up by the next thread that takes
/// the lock through this runtime.
void release_reference(PyObject* object);
/// Gives up the references left by release_reference (the lock held).
void release_pending_references();

/// Python object -> nd::Value (copies arrays); throws ConversionError.
nd::Value to_value(py::handle h);
/// nd::Value -> new Python object (arrays become numpy copies).
py::object to_python(const nd::Value& v);

}  // namespace pyloader::detail
