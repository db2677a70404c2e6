/*
 * Each public function takes a fresh snapshot of the script through read_script and puts its
 * question to the resulting Script object. Marking hands the changed text to write_atomically;
 * deletion first asks all_functions_deleted and then removes the file. An empty snapshot means
 * there is no such file and becomes false or an empty list, while I/O and decoding failures travel
 * up as std::runtime_error.
 */
#include "zolvix_ext_voxmark/utils/script_function_store.h"

#include <QFile>
#include <QSaveFile>
#include <QString>
#include <optional>
#include <stdexcept>

#include "pyloader/script_text.h"

namespace fs = std::filesystem;
using pyloader::script_text::Script;

namespace voxmark::script_function_store {

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

/// The script's text, or nothing when the path is not an existing regular file.
std::optional<Script> read_script(const fs::path& p) {
  std::error_code ec;
  // With the error_code argument, a missing path gives false here instead of a filesystem_error.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  QFile f(qpath(p));
  if (!f.open(QIODevice::ReadOnly))
    throw std::runtime_error("cannot read '" + p.string() + "': " + f.errorString().toStdString());
  const QByteArray bytes = f.readAll();
  // readAll returns whatever it got, without a failure flag; only the error state tells a broken
  // read from a short or empty script.
  if (f.error() != QFileDevice::NoError)
    throw std::runtime_error("cannot read '" + p.string() + "': " + f.errorString().toStdString());
  try {
    return Script(bytes.toStdString());
  } catch (const pyloader::script_text::DecodeError& e) {
    throw std::runtime_error("'" + p.string() + "' is not UTF-8 text: " + e.what());
  }
}

void write_atomically(const fs::path& p, const std::string& bytes) {
  // QSaveFile writes a temporary file beside the target, keeps the target's permissions and
  // renames over it only when everything was written.
  QSaveFile f(qpath(p));
  if (!f.open(QIODevice::WriteOnly))
    throw std::runtime_error("cannot write '" + p.string() + "': " + f.errorString().toStdString());
  // The target changes only in commit(). After a short write the || skips commit(), and the
  // QSaveFile destructor discards the temporary file.
  if (f.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
      !f.commit())
    throw std::runtime_error("cannot write '" + p.string() + "': " + f.errorString().toStdString());
}

}  // namespace

std::vector<std::string> iter_file_functions(const fs::path& file_path) {
  const auto s = read_script(file_path);
  return s ? s->function_names() : std::vector<std::string>{};
}

bool is_function_deleted(const fs::path& file_path, const std::string& function_name) {
  const auto s = read_script(file_path);
  return s && s->is_marked(function_name);
}

bool mark_function_deleted(const fs::path& file_path, const std::string& function_name) {
  const auto s = read_script(file_path);
  if (!s) return false;
  const auto marked = s->with_marker(function_name);
  // No result means no definition to mark. Text equal to the original still ends in true, but
  // without a write.
  if (!marked) return false;
  // Through a symbolic link the link's target is rewritten; the link stays a link.
  if (*marked != s->bytes()) write_atomically(fs::canonical(file_path), *marked);
  return true;
}

bool all_functions_deleted(const fs::path& file_path) {
  const auto s = read_script(file_path);
  return s && s->all_marked();
}

bool delete_file_if_all_functions_deleted(const fs::path& file_path) {
  if (!all_functions_deleted(file_path)) return false;
  std::error_code ec;
  fs::remove(file_path, ec);
  // A file that vanished after the check counts as removed.
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw std::runtime_error("cannot remove '" + file_path.string() + "': " + ec.message());
  return true;
}

}  // namespace voxmark::script_function_store
