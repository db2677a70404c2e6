#pragma once
// Shared by the runtime's translation units (all Qt-free; the interpreter lock is held by the
// caller of everything declared here unless stated).

#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <string>

#include "nd/value.h"
#include "pyloader/errors.h"

namespace pyloader::detail {

namespace py = pybind11;

/// Starts the interpreter once and returns with the lock NOT held.
void start_interpreter();

/// The pending Python error as a PyError (type, bases, message, formatted traceback).
PyError to_py_error(py::error_already_set& e);

/// str(obj) as UTF-8; code points that UTF-8 cannot carry (lone surrogates, which Python keeps
/// for undecodable bytes of file names and which any text may hold, and values beyond U+10FFFF
/// in texts that numpy made) become U+FFFD.
std::string text_replacing(py::handle obj);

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
