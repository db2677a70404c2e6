/*
 * Passes label-map content to the host's file writers, either as a record of named fields or as an
 * image stack with its colour map and description.
 */
#include "zolvix_ext_voxmark/io/map_writer.h"

#include "zolvix/utils/fileIO.h"

namespace voxmark::io {

using zolvix::FileIO;

// Every format other than Mat goes to the kvd writer.
void HostMapWriter::writeRecord(const QString& path, session::MapFileFormat format, const nd::Dict& content) {
  if (format == session::MapFileFormat::Mat)
    FileIO::write_mat_file(path, content);
  else
    FileIO::write_kvd_file(path, content);
}

void HostMapWriter::writeStack(const QString& path, const session::LabelStack& s) {
  FileIO::write_stack_image_file(path, s.stack, nd::Value(s.colormap), nd::Value(s.description));
}

}  // namespace voxmark::io
