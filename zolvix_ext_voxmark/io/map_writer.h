#pragma once
// Saves label maps with the host's file writers.

#include "zolvix_ext_voxmark/session/map_writer.h"

namespace voxmark::io {

class HostMapWriter final : public session::MapWriter {
 public:
  void writeRecord(const QString& path, session::MapFileFormat format, const nd::Dict& content) override;
  void writeStack(const QString& path, const session::LabelStack& stack) override;
};

}  // namespace voxmark::io
