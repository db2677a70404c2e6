#pragma once
// The one table of the file types the workbench reads and writes: for each extension what a file
// of it can hold (a volume, label maps, boundary curves, OCTA data), how a dropped file of it is
// classified, and which host reader reads it for each of those kinds. Every place that decides
// by extension asks this table: curve and OCTA reading, the tagged-data records read for volume
// source fields and label-map files, drop acceptance and detection, and the suffix a label-map
// save completes.
//
// Plain data with Qt Core only: the widget-free core classifies dropped files with it, and the
// readers in io/ call the host reader the table names.

#include <QString>
#include <QStringList>
#include <optional>
#include <span>
#include <utility>

namespace voxmark::io {

/// What a file can hold (flags).
enum Holds : unsigned {
  HoldsNothing = 0,
  HoldsVolume = 1u << 0,
  HoldsLabelMaps = 1u << 1,
  HoldsCurves = 1u << 2,
  HoldsOcta = 1u << 3,
};

/// How a dropped file is classified: by its name alone, or by reading it and looking for the
/// markers the workbench's writers and the host readers leave.
enum class Detect {
  No,             // not a drop type
  AsVolume,       // by the name: a volume
  AsOcta,         // by the name: OCTA data
  KvdRecord,      // the top-level mapping of a host tagged-data file
  StackImage,     // colour table and description of a TIFF stack
  PaletteImage,   // an image read as palette indices
  MatRecord,      // the top-level variables of a ".mat" file
  CurveRecord,    // a curve mapping
};

/// The host reader for boundary curves.
enum class CurveReader { None, Json, Dicom, Mat, Kvd, Adat };
/// The host reader for OCTA data.
enum class OctaReader { None, Ssada, Dicom, Octa, MatOcta, StackImage };
/// The host reader of the file's tagged-data record (a mapping of named fields), read for a
/// volume's source field and as the fallback of a label-map file.
enum class RecordReader { None, Mat, Kvd };
/// What a label-map save to a file of this suffix writes.
enum class SaveAs { None, Stack, Mat, Kvd };

struct FileType {
  const char* extension;  // lower case with its dot, as paths::fileExtension gives it
  unsigned holds;         // Holds flags
  Detect detect;
  CurveReader curves;
  OctaReader octa;
  RecordReader record;
  SaveAs save;
};

/// Every row, in the order drops and detection list them (".json" last: it is no drop type).
std::span<const FileType> fileTypes();

/// The row of `extension` (lower case with its dot); nothing for an extension not in the table.
const FileType* fileType(const QString& extension);
/// The row of the extension of `path` (paths::fileExtension).
const FileType* fileTypeOf(const QString& path);

/// The extensions a drop accepts (every row with a Detect other than No), in table order.
const QStringList& dropExtensions();
/// True when the extension of `path` is a drop type.
bool isDropExtension(const QString& path);
/// True when a dropped file of `path` is OCTA data by its name alone.
bool isOctaByName(const QString& path);

/// The curve reader for `path`, by the extension paths::lastDotExtension gives (so ".json" alone
/// is a JSON curve file).
CurveReader curveReaderFor(const QString& path);
/// The OCTA reader for `path` (paths::fileExtension).
OctaReader octaReaderFor(const QString& path);
/// The tagged-data record reader for `path` (paths::fileExtension).
RecordReader recordReaderFor(const QString& path);

/// What "Save As" writes for the filter the user chose and the path typed, and the path with the
/// suffix completed: a filter or path naming ".mat" gives Mat, then ".kvd" Kvd, anything else a
/// label stack ending ".tiff" unless it ends with a stack suffix already.
std::pair<SaveAs, QString> labelMapSaveTarget(const QString& chosenFilter, const QString& path);

}  // namespace voxmark::io
