#pragma once
// The loader-script runtime: user loader functions written in Python, run by an embedded
// interpreter.
//
// - The interpreter starts once, on first use (never when a library is loaded), with an isolated
//   configuration: PYTHONHOME, PYTHONPATH and the user's site folder are ignored, the system's
//   dist-packages (numpy) stay importable, no signal handlers are installed and no bytecode
//   (__pycache__) is ever written. It is never shut down.
// - Every entry point takes the interpreter lock itself, so any thread may call; calls are
//   serialised by that lock. Running a script's code can take any time: an application runs
//   imports and calls as a pyloader::Job (pyloader/job.h), on a thread of its own that it can
//   cancel.
// - Each script is imported on its own under a private module name; sys.path is not changed, so
//   a script named like a standard module (os.py, numpy.py) shadows nothing, and scripts cannot
//   import one another.
// - Results come back as nd::Value, copied, so they outlive every Python object.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nd/value.h"
#include "pyloader/errors.h"
#include "pyloader/ordered_map.h"

namespace pyloader {

/// Starts the interpreter if it is not running yet. Throws RuntimeUnavailable when it cannot
/// start (the same error again on every later call).
void ensure_started();
/// Whether the interpreter has been started (tests check it is not started eagerly).
bool started();
/// sys.version of the embedded interpreter, e.g. "3.11.2 (main, ...)".
std::string python_version();

/// One loader function: a callable handle that keeps the Python function alive. Copies share the
/// function. A default-constructed Function is null.
class Function {
 public:
  Function() = default;

  bool valid() const { return static_cast<bool>(impl_); }
  /// The name under which the script defines it.
  const std::string& name() const;
  /// The script's module name (its file stem).
  const std::string& module_name() const;
  const std::filesystem::path& script_path() const;

  /// The function's source text (inspect.getsource). Throws PyError of type OSError when the
  /// source cannot be found (file gone or changed) and TypeError when it has none.
  std::string source() const;

  /// Calls it with positional and keyword arguments converted to Python (arrays as numpy
  /// copies). Throws PyError for an exception raised by the function, ConversionError for a
  /// result that nd::Value cannot hold.
  nd::Value call(const std::vector<nd::Value>& args, const nd::Dict& kwargs = {}) const;
  /// A volume loader: f(file_path).
  nd::Value call_with_path(const std::string& file_path) const;
  /// A label loader: f(file_path, app_name=app_name).
  nd::Value call_label_loader(const std::string& file_path, const std::string& app_name) const;

  struct Impl;

 private:
  friend struct Access;
  std::shared_ptr<const Impl> impl_;
};

/// Function name to function, in the order the script defines them.
using FunctionMap = OrderedMap<Function>;
/// Script name (file stem) to its functions, in load order.
using LoadedFunctions = OrderedMap<FunctionMap>;

/// One script imported under its private module name.
struct ScriptModule {
  std::string name;             // file stem
  std::string private_name;     // the name in sys.modules
  std::filesystem::path path;
  /// Public functions defined by the script itself (not imported ones, not names beginning
  /// with "_"), in definition order.
  FunctionMap functions;
};

/// Imports one script file under a fresh private module name; an earlier import of the same
/// file is dropped from sys.modules. Throws PyError for an error raised while importing (a
/// SyntaxError included) and std::runtime_error when the file is missing.
ScriptModule import_script(const std::filesystem::path& file);

/// A script of a folder that failed to import and was skipped.
struct ImportFailure {
  std::string script;            // file stem
  std::filesystem::path path;
  PyError error;
};

/// Imports the loader scripts of `folder_or_file`: every "*.py" file directly in a folder, in
/// file-name order, or the one script file given. Returns script name -> function name ->
/// function, leaving out scripts without functions and, unless `keep_deleted`, the functions
/// that their script marks "#deleted".
/// - Folder: a script that fails to import is skipped; it is appended to `failures` (when
///   given) and reported on stderr, and the others still load.
/// - File: a script that fails to import throws its PyError.
/// - A path that does not exist, or is neither a folder nor a file, throws std::runtime_error.
LoadedFunctions load_functions(const std::filesystem::path& folder_or_file,
                               std::vector<ImportFailure>* failures = nullptr,
                               bool keep_deleted = false);

}  // namespace pyloader
