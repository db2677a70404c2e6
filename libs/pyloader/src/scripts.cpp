// Importing loader scripts and calling their functions.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "internal.h"
#include "pyloader/runtime.h"
#include "pyloader/script_text.h"

namespace fs = std::filesystem;

namespace pyloader {

namespace py = pybind11;
using detail::to_py_error;

struct Function::Impl {
  std::string name;
  std::string module_name;
  fs::path path;
  PyObject* fn = nullptr;  // owned reference

  ~Impl() {
    // The last handle may go on any thread, the window's among them, which must never wait for
    // the interpreter lock (a thread a script left behind may hold it for good).
    detail::release_reference(fn);
  }
};

struct Access {
  static Function make(std::string name, std::string module_name, fs::path path, py::handle fn) {
    auto impl = std::make_shared<Function::Impl>();
    impl->name = std::move(name);
    impl->module_name = std::move(module_name);
    impl->path = std::move(path);
    impl->fn = fn.inc_ref().ptr();
    Function f;
    f.impl_ = std::move(impl);
    return f;
  }
  static const Function::Impl& impl(const Function& f) {
    if (!f.impl_) throw std::logic_error("call of a null loader function");
    return *f.impl_;
  }
};

namespace {

const std::string& empty_text() {
  static const std::string e;
  return e;
}

/// Private module names already used, by script path, so that a new import of a script drops
/// the previous one from sys.modules. Guarded by the interpreter lock.
std::map<std::string, std::string>& private_names() {
  static std::map<std::string, std::string> m;
  return m;
}

std::string private_name_for(const std::string& stem) {
  static unsigned long counter = 0;  // guarded by the interpreter lock
  std::string safe;
  for (unsigned char c : stem) safe += (std::isalnum(c) || c == '_') && c < 0x80 ? char(c) : '_';
  return "_voxmark_loader_" + std::to_string(++counter) + "_" + safe;
}

ScriptModule import_locked(const fs::path& file) {
  if (!fs::is_regular_file(file))
    throw std::runtime_error("no loader script at '" + file.string() + "'");
  const fs::path abs = fs::absolute(file);
  const std::string path_text = abs.string();
  ScriptModule m;
  m.name = abs.stem().string();
  m.path = abs;
  m.private_name = private_name_for(m.name);

  py::module_ sys = py::module_::import("sys");
  py::dict modules = sys.attr("modules");
  const detail::StackClaim claim;
  try {
    py::object machinery = py::module_::import("importlib.machinery");
    py::object util = py::module_::import("importlib.util");
    // An explicit source loader: the file is imported whatever its extension, and the module
    // never goes through sys.path (nothing is shadowed, nothing shadows the script).
    py::object loader = machinery.attr("SourceFileLoader")(m.private_name, path_text);
    py::object spec =
        util.attr("spec_from_file_location")(m.private_name, path_text, py::arg("loader") = loader);
    py::object mod = util.attr("module_from_spec")(spec);
    // Registered while it runs (dataclasses and typing look the module up by name).
    modules[py::str(m.private_name)] = mod;
    try {
      loader.attr("exec_module")(mod);
    } catch (py::error_already_set&) {
      modules.attr("pop")(m.private_name, py::none());
      throw;
    }
    auto& names = private_names();
    if (auto it = names.find(path_text); it != names.end())
      modules.attr("pop")(it->second, py::none());
    names[path_text] = m.private_name;

    py::object isfunction = py::module_::import("inspect").attr("isfunction");
    py::dict ns = mod.attr("__dict__");
    // A snapshot of the module's names, each name and value held while it is looked at: the
    // checks below run the script's own code (a __module__ that is a str subclass compares with
    // its own __eq__), which may add or delete names of the module meanwhile.
    const auto items = py::reinterpret_steal<py::list>(PyDict_Items(ns.ptr()));
    if (!items) throw py::error_already_set();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const py::tuple pair = items[i];
      const py::object name = pair[0], value = pair[1];
      if (!PyUnicode_Check(name.ptr())) continue;
      Py_ssize_t key_size = 0;
      // A name no caller could ask for: longer than a name is kept (never converted whole), or
      // with lone surrogates.
      if (PyUnicode_GET_LENGTH(name.ptr()) > static_cast<Py_ssize_t>(detail::kMaxNameChars)) continue;
      const char* key_text = PyUnicode_AsUTF8AndSize(name.ptr(), &key_size);
      if (!key_text) {
        PyErr_Clear();
        continue;
      }
      const std::string key(key_text, static_cast<std::size_t>(key_size));
      if (key.empty() || key[0] == '_') continue;
      if (!isfunction(value).cast<bool>()) continue;
      py::object owner = py::getattr(value, "__module__", py::none());
      if (!PyUnicode_Check(owner.ptr()) || !owner.equal(py::str(m.private_name))) continue;  // imported
      m.functions.set(key, Access::make(key, m.name, abs, value));
    }
  } catch (py::error_already_set& e) {
    throw to_py_error(e);
  }
  return m;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read '" + p.string() + "'");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// The script's functions less those its text marks "#deleted". A script whose text cannot be
/// read as UTF-8 (Python honours a coding declaration) keeps all of them.
FunctionMap live_functions(const ScriptModule& m) {
  FunctionMap out;
  std::optional<script_text::Script> text;
  try {
    text.emplace(read_bytes(m.path));
  } catch (const std::exception&) {
  }
  for (const auto& [name, fn] : m.functions)
    if (!text || !text->is_marked(name)) out.set(name, fn);
  return out;
}

}  // namespace

const std::string& Function::name() const { return impl_ ? impl_->name : empty_text(); }
const std::string& Function::module_name() const {
  return impl_ ? impl_->module_name : empty_text();
}
const fs::path& Function::script_path() const {
  static const fs::path none;
  return impl_ ? impl_->path : none;
}

std::string Function::source() const {
  const Impl& f = Access::impl(*this);
  detail::start_interpreter();
  const detail::StackClaim claim;  // takes the lock
  detail::release_pending_references();
  try {
    return py::module_::import("inspect").attr("getsource")(py::handle(f.fn)).cast<std::string>();
  } catch (py::error_already_set& e) {
    throw to_py_error(e);
  }
}

nd::Value Function::call(const std::vector<nd::Value>& args, const nd::Dict& kwargs) const {
  const Impl& f = Access::impl(*this);
  detail::start_interpreter();
  const detail::StackClaim claim;  // takes the lock
  detail::release_pending_references();
  try {
    py::tuple pargs(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) pargs[i] = detail::to_python(args[i]);
    py::dict pkw;
    for (const auto& [k, v] : kwargs) pkw[py::str(k)] = detail::to_python(v);
    py::object result = py::handle(f.fn)(*pargs, **pkw);
    return detail::to_value(result);
  } catch (py::error_already_set& e) {
    throw to_py_error(e);
  }
}

nd::Value Function::call_with_path(const std::string& file_path) const {
  return call({nd::Value(file_path)});
}

nd::Value Function::call_label_loader(const std::string& file_path,
                                      const std::string& app_name) const {
  return call({nd::Value(file_path)}, nd::Dict{{"app_name", nd::Value(app_name)}});
}

ScriptModule import_script(const fs::path& file) {
  detail::start_interpreter();
  const detail::StackClaim claim;  // takes the lock
  detail::release_pending_references();
  return import_locked(file);
}

LoadedFunctions load_functions(const fs::path& folder_or_file,
                               std::vector<ImportFailure>* failures, bool keep_deleted) {
  LoadedFunctions out;
  const auto add = [&](const ScriptModule& m) {
    FunctionMap live = keep_deleted ? m.functions : live_functions(m);
    if (!live.empty()) out.set(m.name, std::move(live));
  };
  if (fs::is_directory(folder_or_file)) {
    std::vector<fs::path> scripts;
    for (const auto& entry : fs::directory_iterator(folder_or_file))
      if (entry.path().extension() == ".py" && fs::is_regular_file(entry.path()))
        scripts.push_back(entry.path());
    std::sort(scripts.begin(), scripts.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
    detail::start_interpreter();
    const detail::StackClaim claim;  // takes the lock
    detail::release_pending_references();
    for (const auto& p : scripts) {
      detail::begin_step();  // a cancel of the previous script's import ends with it
      try {
        add(import_locked(p));
      } catch (const PyError& e) {
        std::fprintf(stderr, "pyloader: skipped loader script '%s': %s\n", p.string().c_str(),
                     e.what());
        if (failures) failures->push_back(ImportFailure{p.stem().string(), p, e});
      } catch (const std::exception& e) {  // vanished or unreadable meanwhile
        std::fprintf(stderr, "pyloader: skipped loader script '%s': %s\n", p.string().c_str(),
                     e.what());
        if (failures)
          failures->push_back(
              ImportFailure{p.stem().string(), p, PyError("OSError", {"OSError"}, e.what(), "")});
      }
    }
    return out;
  }
  if (fs::is_regular_file(folder_or_file)) {
    add(import_script(folder_or_file));
    return out;
  }
  throw std::runtime_error("no loader folder or script at '" + folder_or_file.string() + "'");
}

}  // namespace pyloader
