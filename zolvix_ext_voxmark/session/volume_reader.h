#pragma once
// What loading an entry of the volume set reads from disk. The session decides what is read
// and when, checks it and puts it in place; a reader only reads. The window gives io::FileReader,
// which uses the host's file readers or the user's loader script (which may show a busy dialog
// and ask the user to pick a field); tests give one that reads nothing from disk.

#include <QString>
#include <optional>

#include "nd/array.h"
#include "nd/value.h"

namespace voxmark::session {

/// Label maps read for a volume, with the notes stored beside them.
struct LabelMapsRead {
  /// Maps by name as the file holds them (any element type); nothing when none were found.
  std::optional<nd::Dict> maps;
  QString notes;
  /// No maps because the user cancelled the field picker over the label loader's result: the
  /// volume opens without them, and that is said as a cancel, not as a file without maps.
  bool choiceCancelled = false;
  /// No maps because of what the label loader returned: the loader and its answer, as the user
  /// reads it (empty otherwise). Said as the loader's answer, not as a file without maps.
  QString loaderAnswer{};
};

class VolumeReader {
 public:
  virtual ~VolumeReader() = default;
  /// The volume in `path`; nothing (or an invalid array) when no volume could be read from it.
  /// May throw with the reason, or with pyloader::Cancelled when the user cancelled.
  virtual std::optional<nd::Array> readVolume(const QString& path) = 0;
  /// The label maps stored in `path` (an empty path names no file), with the user's label
  /// loader when one is chosen. May throw with the reason, or with pyloader::Cancelled when the
  /// user cancelled.
  virtual LabelMapsRead readLabelMaps(const QString& path) = 0;
  /// The boundary curves in `path` as the file holds them; None when there are none.
  virtual nd::Value readCurves(const QString& path) = 0;
  /// The OCTA volume in `path`; invalid when none was read. May throw.
  virtual nd::Array readOcta(const QString& path) = 0;
};

}  // namespace voxmark::session
