#pragma once
// The host file reader wired into file-type detection. It lives outside the core, so the core
// that classifies the files never reaches up into the host (io::detectFileType uses it);
// header-only, include it where zolvix_fileio is linked.

#include <utility>

#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/core/file_types.h"

namespace voxmark::core {

inline FileTypeReaders hostFileTypeReaders() {
  using zolvix::FileIO;
  FileTypeReaders r;
  r.read_kvd_file = [](const QString& p) -> nd::Value {
    std::optional<nd::Dict> d = FileIO::read_kvd_file(p);
    return d ? nd::Value(std::move(*d)) : nd::Value();
  };
  r.read_stack_image_file = [](const QString& p) {
    zolvix::StackImage s = FileIO::read_stack_image_file(p);
    return StackImageMarkers{std::move(s.colormap), std::move(s.description)};
  };
  r.read_image_file_idx = [](const QString& p) {
    return FileIO::read_image_file(p, QStringLiteral("idx"));
  };
  r.read_mat_file = [](const QString& p) -> nd::Value {
    std::optional<nd::Dict> d = FileIO::read_mat_file(p);
    return d ? nd::Value(std::move(*d)) : nd::Value();
  };
  r.read_curve_adat_file = [](const QString& p) { return FileIO::read_curve_adat_file(p); };
  return r;
}

}  // namespace voxmark::core
