/*
 * Picks a host reader by the extension table and brings what it returns into the shapes the
 * workbench expects: curve values, grey volumes, OCTA arrays and label maps with notes. Failure is
 * reported in different ways. The curve functions catch a reader's exception and turn it into
 * text, while the OCTA, volume and record functions let it pass to the caller. Label maps take a
 * second route when the host's own label reader finds none: the file's record is read and
 * searched. No state is kept between calls.
 */
#include "zolvix_ext_voxmark/io/host_reads.h"

#include <QFileInfo>
#include <cstdio>
#include <exception>
#include <tuple>

#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/file_types_host.h"
#include "zolvix_ext_voxmark/io/file_table.h"

namespace voxmark::io {

using zolvix::FileIO;

namespace {

// Covers each kind's empty or zero value, so that notes stored as None, false, 0, "" or an empty
// container count as no notes. A kind not tested here counts as true.
bool is_false_like(const nd::Value& v) {
  if (v.is_none()) return true;
  if (v.is_bool()) return !v.as_bool();
  if (v.is_int()) return v.as_int() == 0;
  if (v.is_float()) return v.as_float() == 0.0;
  if (v.is_text()) return v.as_text().empty();
  if (v.is_list()) return v.as_list().empty();
  if (v.is_dict()) return v.as_dict().empty();
  if (v.is_array()) return v.as_array().size() == 0;
  return false;
}

// Text is taken as it stands; other non-empty values are shown through their repr, so notes stored
// as a number or list still reach the user.
QString notes_of(const nd::Dict& d) {
  const nd::Value* v = d.find("notes");
  if (!v || is_false_like(*v)) return {};
  if (v->is_text()) return QString::fromUtf8(v->as_text());
  return QString::fromStdString(v->repr());
}

}  // namespace

// None comes back both for "nothing to read" and for a refusal, so callers must look at `error` to
// tell them apart.
nd::Value readCurveFile(const QString& path, QString& error) {
  error.clear();
  try {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return {};
    switch (curveReaderFor(path)) {
      case CurveReader::Json: return FileIO::read_curve_json_file(path);
      case CurveReader::Dicom: return FileIO::read_curve_dicom_file(path);
      case CurveReader::Mat: return FileIO::read_curve_mat_file(path);
      case CurveReader::Kvd: return FileIO::read_curve_kvd_file(path);
      case CurveReader::Adat: return FileIO::read_curve_adat_file(path);
      case CurveReader::None: break;
    }
    return {};
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
    // An exception without a message would otherwise look like a file that merely holds no curves,
    // since loadCurveFile tests only whether `error` is empty.
    if (error.isEmpty()) error = QStringLiteral("the file could not be read");
    return {};
  }
}

nd::Value loadCurveFile(const QString& path) {
  QString error;
  nd::Value loaded = readCurveFile(path, error);
  if (!error.isEmpty()) {
    std::printf("Error loading curve file:  %s\n", qPrintable(error));
    std::fflush(stdout);
  }
  return loaded;
}

// The shape alone decides: (512, 640) becomes (1, 512, 640), a 3-D array is returned as it is
// whatever its last dimension, and (10, 512, 640, 3) is reduced to (10, 512, 640).
nd::Array asGrayscaleVolume(const nd::Array& image) {
  if (!image.valid()) return {};
  if (image.ndim() == 2) return image.reshape({1, image.dim(0), image.dim(1)});
  if (image.ndim() == 3) return image;
  if (image.ndim() == 4 && (image.dim(3) == 3 || image.dim(3) == 4)) {
    // `n` counts pixels, not values: a (2, 10, 20, 3) stack has n = 400, and pixel i has its
    // channels at i * 3 and the two places after. This indexing relies on the channels lying side
    // by side in memory.
    const std::int64_t n = image.dim(0) * image.dim(1) * image.dim(2), c = image.dim(3);
    // The channels are read in their own type and weighed in float32, pixel by pixel: no float
    // copy of the whole colour volume first.
    nd::Array grey = nd::Array::uninitialized(nd::DType::f32, {image.dim(0), image.dim(1), image.dim(2)});
    float* dst = grey.data<float>();
    nd::dispatch(image.dtype(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* src = static_cast<const T*>(image.raw());
      const float w0 = 0.299f, w1 = 0.587f, w2 = 0.114f;
      for (std::int64_t i = 0; i < n; ++i) {
        // Only the first three channels are weighed, so alpha has no effect. A pixel (100, 50,
        // 200) gives 29.9 + 29.35 + 22.8 = 82.05.
        const float a = w0 * static_cast<float>(src[i * c]), b = w1 * static_cast<float>(src[i * c + 1]),
                    d = w2 * static_cast<float>(src[i * c + 2]);
        // The sum is taken as (a + b) + d; another grouping can round differently in float32.
        const float ab = a + b;
        dst[i] = ab + d;
      }
    });
    return image.dtype() == nd::DType::f32 ? grey : grey.astype(image.dtype());
  }
  return {};
}

nd::Array readTiffVolume(const QString& path) {
  return asGrayscaleVolume(FileIO::read_stack_image_file(path).stack);
}

nd::Array readOctaFile(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists() || !info.isFile()) return {};
  std::optional<nd::Array> data;
  switch (octaReaderFor(path)) {
    case OctaReader::Ssada:
      data = FileIO::read_ssada_file(path);
      break;
    case OctaReader::Dicom:
      data = FileIO::read_dicom_file(path, true);
      // Callers get frames first, so a single (rows, columns) image gains a leading frame
      // dimension of 1.
      if (data && data->valid() && data->ndim() == 2) data = data->reshape({1, data->dim(0), data->dim(1)});
      break;
    case OctaReader::Octa:
      data = FileIO::read_octa_file(path);
      break;
    case OctaReader::MatOcta:
      data = FileIO::read_mat_octa_file(path);
      break;
    case OctaReader::StackImage:
      data = readTiffVolume(path);
      break;
    case OctaReader::None:
      break;
  }
  // A reader that gave nothing and an extension without an OCTA reader both end as an invalid
  // array.
  return data ? *data : nd::Array();
}

std::optional<nd::Dict> readRecord(const QString& path) {
  switch (recordReaderFor(path)) {
    case RecordReader::Mat: return FileIO::read_mat_file(path);
    case RecordReader::Kvd: return FileIO::read_kvd_file(path);
    case RecordReader::None: break;
  }
  return std::nullopt;
}

std::optional<nd::Array> readHostVolume(const QString& path) { return FileIO::load_volume_data(path); }

// The "label" entry is tried first, and the tool's record only if that yields no maps. With
// appName "VoxMark" the second key is "voxmark".
std::pair<std::optional<nd::Dict>, QString> labelMapsFromRecord(const nd::Value& tagged, const QString& appName) {
  if (!tagged.is_dict()) return {std::nullopt, {}};
  const nd::Dict& d = tagged.as_dict();
  if (const nd::Value* label = d.find("label")) {
    if (label->is_array()) return {nd::Dict{{"Default", *label}}, {}};
    if (label->is_dict()) {
      const nd::Dict& rec = label->as_dict();
      if (const nd::Value* maps = rec.find("maps"); maps && maps->is_dict()) return {maps->as_dict(), notes_of(rec)};
      // A "label" record without a "maps" mapping may hold its maps directly: {"a": array,
      // "notes": "x"} gives the one map "a" and the notes "x". Entries that are not arrays are
      // passed over.
      nd::Dict arrays;
      for (const auto& [k, v] : rec)
        if (v.is_array()) arrays.set(k, v);
      if (!arrays.empty()) return {arrays, notes_of(rec)};
    }
  }
  if (const nd::Value* tool = d.find(appName.toLower().toStdString()); tool && tool->is_dict()) {
    const nd::Dict& rec = tool->as_dict();
    if (const nd::Value* maps = rec.find("maps")) {
      if (!maps->is_dict()) throw nd::ValueError("the label maps of the file are not a mapping");
      return {maps->as_dict(), notes_of(rec)};
    }
  }
  return {std::nullopt, {}};
}

// An empty mapping from the first reader still counts as found and ends the search.
LabelMapFileRead readLabelMapFile(const QString& path, const QString& appName) {
  zolvix::LabelMapFile read = FileIO::read_label_map(path, appName);
  LabelMapFileRead out{std::move(read.maps), QString::fromStdString(read.notes)};
  if (out.maps) return out;
  std::optional<nd::Dict> tagged;
  // Only the record read is guarded, so an unreadable record means no maps. Errors from
  // read_label_map and from labelMapsFromRecord still reach the caller.
  try {
    tagged = readRecord(path);
  } catch (const std::exception&) {
    tagged.reset();
  }
  // Replaces the notes together with the maps, even when the record holds neither.
  if (tagged) std::tie(out.maps, out.notes) = labelMapsFromRecord(nd::Value(*tagged), appName);
  return out;
}

std::optional<core::DroppedFileType> detectFileType(const QString& path, const QString& appName) {
  return core::_detect_file_type(path, core::hostFileTypeReaders(), appName);
}

}  // namespace voxmark::io
