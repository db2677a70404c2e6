// libFuzzer target for ".img" cubes, whose geometry "<width>x<frames>" comes from the file
// name: the input's first line is the file name (without folder and extension), the rest the
// file's bytes.

#include <QDir>

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QString folder = [] {
    const QString f = voxmark_fuzz::input_path("img", QString());
    QDir().mkpath(f);
    return f;
  }();
  const auto* text = reinterpret_cast<const char*>(data);
  const auto newline = static_cast<const char*>(std::memchr(text, '\n', size));
  const std::size_t name_len = newline ? static_cast<std::size_t>(newline - text) : size;
  if (name_len == 0 || name_len > 200) return 0;
  QString name = QString::fromUtf8(text, static_cast<qsizetype>(name_len));
  name.remove(QLatin1Char('/')).remove(QChar(0));
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return 0;
  const QString path = QDir(folder).filePath(name + QStringLiteral(".img"));
  const std::size_t body = newline ? name_len + 1 : size;
  if (!voxmark_fuzz::store(path, data + body, size - body)) return 0;
  voxmark_fuzz::read_or_file_error([&] { (void)zolvix::FileIO::load_volume_data(path); });
  QFile::remove(path);
  return 0;
}
