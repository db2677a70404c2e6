// libFuzzer target for the structure of TIFF and PNG files: an input that begins with the PNG
// signature is read as a PNG, any other as a TIFF, through every call that reads that kind.

#include <cstring>

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static const QString tiff = voxmark_fuzz::input_path("raster", QStringLiteral(".tif"));
  static const QString png = voxmark_fuzz::input_path("raster", QStringLiteral(".png"));
  using zolvix::FileIO;
  const bool is_png = size >= 8 && std::memcmp(data, kPngSignature, 8) == 0;
  const QString& path = is_png ? png : tiff;
  if (!voxmark_fuzz::store(path, data, size)) return 0;
  if (is_png) {
    for (const char* mode : {"idx", "gray", "rgb", "rgba"})
      voxmark_fuzz::read_or_file_error([&] { (void)FileIO::read_image_file(path, QLatin1String(mode)); });
  } else {
    voxmark_fuzz::read_or_file_error([&] { (void)FileIO::read_stack_image_file(path); });
    voxmark_fuzz::read_or_file_error([&] { (void)FileIO::read_image_file(path, QStringLiteral("rgba")); });
  }
  // Both kinds as a volume (grey) and as label maps (palette indices, or the pages of a stack).
  voxmark_fuzz::read_or_file_error([&] { (void)FileIO::load_volume_data(path); });
  voxmark_fuzz::read_or_file_error([&] { (void)FileIO::read_label_map(path); });
  QFile::remove(path);
  return 0;
}
