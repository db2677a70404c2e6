/*
 * Answers questions about a path's extension from a single constant table, so a new file type is
 * mostly a new row. The path lookups cut the extension off, find its row and hand back one column,
 * with the column's None value, false or a null row when the extension is unknown. Row order
 * matters twice: it is the order of the drop list, and the first matching row wins in the
 * save-target search. Nothing here opens a file, and the table never changes, so pointers to rows
 * stay valid for the whole run.
 */
#include "zolvix_ext_voxmark/io/file_table.h"

#include <array>

#include "zolvix_ext_voxmark/utils/paths.h"

namespace voxmark::io {

namespace {

constexpr unsigned kVolume = HoldsVolume, kLabels = HoldsLabelMaps, kCurves = HoldsCurves, kOcta = HoldsOcta;

// The order is the order detection lists its extensions in.
constexpr std::array<FileType, 14> kTable{{
    // extension  holds                                 detect               curves              octa                    record              save
    {".ssada", kOcta,                                Detect::AsOcta,       CurveReader::None,  OctaReader::Ssada,      RecordReader::None, SaveAs::None},
    {".octa",  kOcta,                                Detect::AsOcta,       CurveReader::None,  OctaReader::Octa,       RecordReader::None, SaveAs::None},
    {".kvd",   kVolume | kLabels | kCurves,          Detect::KvdRecord,    CurveReader::Kvd,   OctaReader::None,       RecordReader::Kvd,  SaveAs::Kvd},
    {".tif",   kVolume | kLabels | kOcta,            Detect::StackImage,   CurveReader::None,  OctaReader::StackImage, RecordReader::None, SaveAs::Stack},
    {".tiff",  kVolume | kLabels | kOcta,            Detect::StackImage,   CurveReader::None,  OctaReader::StackImage, RecordReader::None, SaveAs::Stack},
    {".png",   kLabels,                              Detect::PaletteImage, CurveReader::None,  OctaReader::None,       RecordReader::None, SaveAs::None},
    {".mat",   kVolume | kLabels | kCurves | kOcta,  Detect::MatRecord,    CurveReader::Mat,   OctaReader::MatOcta,    RecordReader::Mat,  SaveAs::Mat},
    {".adat",  kCurves,                              Detect::CurveRecord,  CurveReader::Adat,  OctaReader::None,       RecordReader::None, SaveAs::None},
    {".foct",  kVolume,                              Detect::AsVolume,     CurveReader::None,  OctaReader::None,       RecordReader::None, SaveAs::None},
    {".oct",   kVolume,                              Detect::AsVolume,     CurveReader::None,  OctaReader::None,       RecordReader::None, SaveAs::None},
    {".ioct",  kVolume,                              Detect::AsVolume,     CurveReader::None,  OctaReader::None,       RecordReader::None, SaveAs::None},
    {".dcm",   kVolume | kCurves | kOcta,            Detect::AsVolume,     CurveReader::Dicom, OctaReader::Dicom,      RecordReader::None, SaveAs::None},
    {".img",   kVolume,                              Detect::AsVolume,     CurveReader::None,  OctaReader::None,       RecordReader::None, SaveAs::None},
    {".json",  kCurves,                              Detect::No,           CurveReader::Json,  OctaReader::None,       RecordReader::None, SaveAs::None},
}};

/// The suffix a label stack is saved with when the path has none of the stack suffixes.
const QString kStackSuffix = QStringLiteral(".tiff");

}  // namespace

std::span<const FileType> fileTypes() { return kTable; }

// The comparison is exact and case-sensitive: ".mat" finds its row, while ".MAT" or "mat" gives
// null. Callers must pass lower case with the dot and test the result.
const FileType* fileType(const QString& extension) {
  if (extension.isEmpty()) return nullptr;
  for (const FileType& t : kTable)
    if (extension == QLatin1String(t.extension)) return &t;
  return nullptr;
}

const FileType* fileTypeOf(const QString& path) { return fileType(paths::fileExtension(path)); }

// Built on the first call and kept, so the returned reference stays valid. Rows marked Detect::No
// are skipped, which leaves out ".json".
const QStringList& dropExtensions() {
  static const QStringList list = [] {
    QStringList out;
    for (const FileType& t : kTable)
      if (t.detect != Detect::No) out << QString::fromLatin1(t.extension);
    return out;
  }();
  return list;
}

bool isDropExtension(const QString& path) {
  const FileType* t = fileTypeOf(path);
  return t && t->detect != Detect::No;
}

bool isOctaByName(const QString& path) {
  const FileType* t = fileTypeOf(path);
  return t && t->detect == Detect::AsOcta;
}

CurveReader curveReaderFor(const QString& path) {
  const FileType* t = fileType(paths::lastDotExtension(path));
  return t ? t->curves : CurveReader::None;
}

OctaReader octaReaderFor(const QString& path) {
  const FileType* t = fileTypeOf(path);
  return t ? t->octa : OctaReader::None;
}

RecordReader recordReaderFor(const QString& path) {
  const FileType* t = fileTypeOf(path);
  return t ? t->record : RecordReader::None;
}

// Decides in three passes: Mat by filter or suffix, then Kvd the same way, then the stack
// suffixes. Because Mat is tried first, a path "a.mat" gives Mat even under a filter that names
// kvd.
std::pair<SaveAs, QString> labelMapSaveTarget(const QString& chosenFilter, const QString& path) {
  // The lower-case copies serve comparison only; the path returned keeps the case the user typed.
  const QString f = chosenFilter.toLower(), p = path.toLower();
  // The record forms are asked for by the filter's name ("MAT Files") or the typed suffix; the
  // ".mat" form wins over ".kvd".
  for (const SaveAs record : {SaveAs::Mat, SaveAs::Kvd}) {
    for (const FileType& t : kTable) {
      if (t.save != record) continue;
      const QString ext = QString::fromLatin1(t.extension);
      // Dropping the dot lets the filter "MAT Files" match "mat" anywhere in its text, so the
      // wording of filters matters. The suffix is appended, not swapped: with that filter "a"
      // becomes "a.mat" and "a.kvd" becomes "a.kvd.mat".
      if (f.contains(ext.mid(1)) || p.endsWith(ext)) return {record, p.endsWith(ext) ? path : path + ext};
    }
  }
  // "scan.TIF" is kept as typed, whereas "scan.png" matches no stack row and becomes
  // "scan.png.tiff".
  for (const FileType& t : kTable)
    if (t.save == SaveAs::Stack && p.endsWith(QLatin1String(t.extension))) return {SaveAs::Stack, path};
  return {SaveAs::Stack, path + kStackSuffix};
}

}  // namespace voxmark::io
