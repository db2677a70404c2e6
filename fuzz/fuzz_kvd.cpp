// libFuzzer target for the .kvd reader (HDF5): the record reader, the volume and label-map
// readers on top of it, and the workbench's use of a curve set read from it.

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QString path = voxmark_fuzz::input_path("kvd", QStringLiteral(".kvd"));
  if (!voxmark_fuzz::store(path, data, size)) return 0;
  voxmark_fuzz::read_or_file_error([&] { (void)zolvix::FileIO::load_volume_data(path); });
  voxmark_fuzz::read_or_file_error([&] { (void)zolvix::FileIO::read_label_map(path); });
  voxmark_fuzz::read_or_file_error([&] { voxmark_fuzz::use_curves(zolvix::FileIO::read_curve_kvd_file(path)); });
  return 0;
}
