// libFuzzer target for the JSON description of label stacks: the input is the description
// text of a small valid two-page palette TIFF, read back as a stack and as label maps.

#include <tiffio.h>

#include "reader_fuzz.h"

namespace {

bool write_stack(const QString& path, const std::string& description) {
  TIFF* t = TIFFOpen(path.toLocal8Bit().constData(), "w");
  if (!t) return false;
  std::vector<std::uint16_t> pal(3 * 256);
  for (int i = 0; i < 256; ++i) pal[i] = pal[256 + i] = pal[512 + i] = static_cast<std::uint16_t>(i * 257);
  std::uint8_t px[12];
  for (int page = 0; page < 2; ++page) {
    for (int i = 0; i < 12; ++i) px[i] = static_cast<std::uint8_t>(i % 3 + page);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3);
    TIFFSetField(t, TIFFTAG_COLORMAP, pal.data(), pal.data() + 256, pal.data() + 512);
    if (page == 0) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
    TIFFWriteEncodedStrip(t, 0, px, sizeof px);
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QString path = voxmark_fuzz::input_path("tiff-description", QStringLiteral(".tif"));
  // The tag holds a C text: it ends at the first NUL.
  const std::string description(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  if (!write_stack(path, description)) return 0;
  voxmark_fuzz::read_or_file_error([&] { (void)zolvix::FileIO::read_stack_image_file(path); });
  voxmark_fuzz::read_or_file_error([&] { (void)zolvix::FileIO::read_label_map(path); });
  return 0;
}
