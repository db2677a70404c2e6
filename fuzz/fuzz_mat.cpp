// libFuzzer target for the MAT reader (v5 and v7.3): the record reader, the OCTA and curve
// readers on top of it, and the workbench's use of a curve set read from it.

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QString path = voxmark_fuzz::input_path("mat", QStringLiteral(".mat"));
  if (!voxmark_fuzz::store(path, data, size)) return 0;
  voxmark_fuzz::read_or_file_error([&] { (void)zolvix::FileIO::load_volume_data(path); });
  voxmark_fuzz::read_or_file_error([&] { (void)zolvix::FileIO::read_label_map(path); });
  voxmark_fuzz::read_or_file_error([&] { voxmark_fuzz::use_curves(zolvix::FileIO::read_curve_mat_file(path)); });
  return 0;
}
