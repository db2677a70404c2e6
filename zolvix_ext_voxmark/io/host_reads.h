#pragma once
// Reads with the host's file readers, each chosen by the file-type table (io/file_table.h):
// boundary curves, OCTA data, TIFF stacks as grey volumes, the tagged-data records of .mat and
// .kvd files, label-map files and the classification of dropped files. No widget, no message:
// a reader that refuses a file throws or says why, and the caller tells the user.

#include <QString>
#include <optional>
#include <utility>

#include "nd/array.h"
#include "nd/value.h"
#include "zolvix_ext_voxmark/core/file_types.h"

namespace voxmark::io {

/// The boundary curves in `path` as the file holds them: None for a missing file, a file of no
/// curve type, or a file its reader refused, whose reason then goes to `error` (cleared first;
/// "the file could not be read" when the reader gave none).
nd::Value readCurveFile(const QString& path, QString& error);
/// As readCurveFile, with a refusal printed to standard output.
nd::Value loadCurveFile(const QString& path);

/// A grey (frames, rows, columns) volume from an image stack: a single image becomes one
/// frame, RGB(A) frames are weighed to grey in their element type; invalid for any other shape.
nd::Array asGrayscaleVolume(const nd::Array& image);
/// The image stack in the TIFF file `path` as a grey volume.
nd::Array readTiffVolume(const QString& path);
/// The OCTA volume in `path` (a 2-D DICOM image as one frame); invalid for a missing file or one
/// of no OCTA type. The host reader may throw.
nd::Array readOctaFile(const QString& path);

/// The tagged-data record (the mapping of named fields) of a .mat or .kvd file; nothing for any
/// other type or when the reader found none. The host reader may throw.
std::optional<nd::Dict> readRecord(const QString& path);

/// A volume read with the host's volume readers; may throw.
std::optional<nd::Array> readHostVolume(const QString& path);

/// The label maps found in a tagged-data record: a "label" entry (an array, a record with
/// "maps", or a record of arrays) or the `appName` (lower-cased) record's "maps", with the
/// record's notes. Throws nd::ValueError when that record's "maps" is not a mapping.
std::pair<std::optional<nd::Dict>, QString> labelMapsFromRecord(const nd::Value& record, const QString& appName);

/// What a label-map file gave: the maps (nothing when none were found), their notes and whether
/// the file says that it holds label maps.
struct LabelMapFileRead {
  std::optional<nd::Dict> maps;
  QString notes;
};
/// The label maps of `path` with the host's label-map reader; when it finds none, the file's
/// tagged-data record (if it is a .mat or .kvd file and can be read) is searched.
LabelMapFileRead readLabelMapFile(const QString& path, const QString& appName);

/// The kind of a dropped file, classified with the host's readers (core::_detect_file_type).
std::optional<core::DroppedFileType> detectFileType(const QString& path, const QString& appName);

}  // namespace voxmark::io
