// libFuzzer target for the ".adat" curve container reader and the workbench's use of the curve
// set it gives.

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QString path = voxmark_fuzz::input_path("adat", QStringLiteral(".adat"));
  if (!voxmark_fuzz::store(path, data, size)) return 0;
  voxmark_fuzz::read_or_file_error([&] { voxmark_fuzz::use_curves(zolvix::FileIO::read_curve_adat_file(path)); });
  return 0;
}
