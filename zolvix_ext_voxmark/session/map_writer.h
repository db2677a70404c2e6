#pragma once
// What saving the label maps writes to disk. The session decides what is saved (every map, the
// label list and the notes), finishes pending en-face work first and clears the unsaved flag
// only after a write succeeded; a writer only writes. The window gives io::HostMapWriter, which
// uses the host's file writers; tests give one that keeps what it was handed or fails.

#include <QString>
#include <QStringList>

#include "nd/array.h"
#include "nd/value.h"

namespace voxmark::session {

/// The file kinds the label maps are saved in: the label stack (a multi-page image with the
/// colour table and a description), or the tagged-data record in the ".mat" or host ".kvd" form.
enum class MapFileFormat { Stack, Mat, Kvd };

/// Every map one after the other along the frame axis, the label colour table and the
/// description stored with them (notes, map names, map count, frames per map, app name).
struct LabelStack {
  nd::Array stack;
  nd::Array colormap;
  nd::Dict description;
  QStringList names;
};

class MapWriter {
 public:
  virtual ~MapWriter() = default;
  /// Writes `content` ({"label": {"maps", "labels", "notes"}}) to `path` as a ".mat" (Mat) or
  /// ".kvd" (Kvd) file. Throws with the reason when the file could not be written.
  virtual void writeRecord(const QString& path, MapFileFormat format, const nd::Dict& content) = 0;
  /// Writes the label stack to `path`. Throws with the reason.
  virtual void writeStack(const QString& path, const LabelStack& stack) = 0;
};

/// What a save wrote: the file, its kind and the names of the maps in it.
struct SaveReport {
  QString path;
  MapFileFormat format = MapFileFormat::Stack;
  QStringList names;
};

}  // namespace voxmark::session
