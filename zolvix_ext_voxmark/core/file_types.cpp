#include "zolvix_ext_voxmark/core/file_types.h"

#include <QFileInfo>
#include <exception>
#include <stdexcept>
#include <string>

#include "zolvix_ext_voxmark/io/file_table.h"
#include "zolvix_ext_voxmark/utils/paths.h"

namespace voxmark::core {

QString toText(DroppedFileType type) {
  switch (type) {
    case DroppedFileType::Volume: return QStringLiteral("volume");
    case DroppedFileType::Label: return QStringLiteral("label");
    case DroppedFileType::Segmentation: return QStringLiteral("segmentation");
    case DroppedFileType::Octa: return QStringLiteral("octa");
    case DroppedFileType::Unknown: return QStringLiteral("unknown");
  }
  return {};
}

const QStringList& detectedExtensions() { return io::dropExtensions(); }

namespace {

/// The marker value test `"maps" in value`: a key of a mapping, an element of a list, a part
/// of a text; an array holds no text. Any other value cannot be searched and is an error,
/// which makes the whole detection give nothing.
bool holds_maps(const nd::Value& v) {
  switch (v.kind()) {
    case nd::Value::Kind::Dict:
      return v.as_dict().contains("maps");
    case nd::Value::Kind::List:
      for (const nd::Value& e : v.as_list())
        if (e == nd::Value("maps")) return true;
      return false;
    case nd::Value::Kind::Text:
      return v.as_text().find("maps") != std::string::npos;
    case nd::Value::Kind::Array:
      return false;
    default:
      throw std::invalid_argument("marker value of kind " + std::string(v.kind_name()) +
                                  " cannot be searched");
  }
}

/// The top-level label markers shared by ".kvd" and ".mat": "label", or the lower-cased tool
/// name (compared exactly with the key) holding "maps".
bool has_label_marker(const nd::Dict& d, const std::string& app_lower) {
  if (d.contains("label")) return true;
  if (const nd::Value* v = d.find(app_lower)) return holds_maps(*v);
  return false;
}

bool has_curve_marker(const nd::Dict& d) { return d.contains("curve") || d.contains("curves"); }

template <class F> decltype(auto) call_reader(const F& reader, const QString& path) {
  if (!reader) throw std::runtime_error("no reader for this file type");
  return reader(path);
}

DroppedFileType classify_kvd(const nd::Value& v, const std::string& app_lower) {
  if (!v.is_dict()) return DroppedFileType::Volume;
  const nd::Dict& d = v.as_dict();
  if (has_label_marker(d, app_lower)) return DroppedFileType::Label;
  if (has_curve_marker(d)) return DroppedFileType::Segmentation;
  return DroppedFileType::Volume;
}

DroppedFileType classify_stack(const StackImageMarkers& m, const QString& app_lower) {
  if (m.description.is_dict()) {
    const nd::Dict& d = m.description.as_dict();
    if (d.contains("map_names") && d.contains("total_maps")) return DroppedFileType::Label;
    if (const nd::Value* name = d.find("app_name")) {
      // A name that is not a text cannot be lower-cased: an error, as for any unreadable file.
      if (QString::fromUtf8(name->as_text()).toLower() == app_lower)
        return DroppedFileType::Label;
    }
  }
  return m.colormap.is_none() ? DroppedFileType::Volume : DroppedFileType::Label;
}

std::optional<DroppedFileType> classify_mat(const nd::Value& v, const std::string& app_lower) {
  if (!v.truthy()) return std::nullopt;
  const nd::Dict& d = v.as_dict();  // any other value is an error
  if (const nd::Value* octa = d.find("octa"); octa && octa->is_array()) return DroppedFileType::Octa;
  if (has_label_marker(d, app_lower)) return DroppedFileType::Label;
  if (has_curve_marker(d)) return DroppedFileType::Segmentation;
  for (const char* key : {"oct", "imgMat", "imageMat", "volume", "data"}) {
    const nd::Value* a = d.find(key);
    if (a && a->is_array() && a->as_array().ndim() >= 2) return DroppedFileType::Volume;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DroppedFileType> _detect_file_type(const QString& file_path,
                                                 const FileTypeReaders& readers,
                                                 const QString& app_name) {
  if (file_path.isEmpty() || !QFileInfo(file_path).isFile()) return std::nullopt;
  const io::FileType* type = io::fileTypeOf(file_path);
  if (!type) return std::nullopt;
  const QString app_lower = app_name.toLower();
  const std::string app_key = app_lower.toStdString();

  try {
    switch (type->detect) {
      case io::Detect::AsOcta: return DroppedFileType::Octa;
      case io::Detect::AsVolume: return DroppedFileType::Volume;
      case io::Detect::KvdRecord:
        return classify_kvd(call_reader(readers.read_kvd_file, file_path), app_key);
      case io::Detect::StackImage:
        return classify_stack(call_reader(readers.read_stack_image_file, file_path), app_lower);
      case io::Detect::PaletteImage:
        return call_reader(readers.read_image_file_idx, file_path) ? DroppedFileType::Label
                                                                    : DroppedFileType::Unknown;
      case io::Detect::MatRecord:
        return classify_mat(call_reader(readers.read_mat_file, file_path), app_key);
      case io::Detect::CurveRecord: {
        const nd::Value v = call_reader(readers.read_curve_adat_file, file_path);
        if (v.is_dict() && has_curve_marker(v.as_dict())) return DroppedFileType::Segmentation;
        return std::nullopt;
      }
      case io::Detect::No: break;
    }
  } catch (...) {
    // An unreadable or foreign file, a reader result of the wrong shape or a marker value that
    // cannot be searched: the kind stays open and the user is asked.
    return std::nullopt;
  }
  return std::nullopt;
}

QString droppedFilePromptText(const QStringList& file_paths,
                              const std::function<QString(const QString&)>& format_path) {
  QStringList lines;
  for (qsizetype i = 0; i < file_paths.size() && i < 5; ++i)
    lines << (format_path ? format_path(file_paths[i]) : file_paths[i]);
  QString list = lines.join(QLatin1Char('\n'));
  if (file_paths.size() > 5)
    list += QStringLiteral("\n... and ") + QString::number(file_paths.size() - 5) +
            QStringLiteral(" more");
  return QStringLiteral("Could not automatically determine the type for the dropped file(s).\n\n") +
         list + QStringLiteral("\n\nLoad as:");
}

std::pair<QStringList, QStringList> splitDroppedFiles(DroppedFileChoice choice,
                                                      const QStringList& file_paths) {
  switch (choice) {
    case DroppedFileChoice::Volume: return {file_paths, {}};
    case DroppedFileChoice::Label: return {{}, file_paths};
    case DroppedFileChoice::Cancel: break;
  }
  return {};
}

}  // namespace voxmark::core
