// libFuzzer target for the raw volume containers (.oct .foct .ioct .ssada .octa): the first
// input byte picks the extension, the rest is the file.

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kSuffixes[] = {".oct", ".foct", ".ioct", ".ssada", ".octa"};
  if (size < 1) return 0;
  const QString path = voxmark_fuzz::input_path("oct", QLatin1String(kSuffixes[data[0] % 5]));
  if (!voxmark_fuzz::store(path, data + 1, size - 1)) return 0;
  voxmark_fuzz::read_or_file_error([&] { (void)zolvix::FileIO::load_volume_data(path); });
  voxmark_fuzz::read_or_file_error([&] { (void)zolvix::FileIO::read_raw_volume(path); });
  QFile::remove(path);
  return 0;
}
