#include "zolvix_ext_voxmark/io/file_reader.h"

#include <memory>
#include <stdexcept>
#include <tuple>

#include "common/logging.h"
#include "pyloader/errors.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/core/curves.h"
#include "zolvix_ext_voxmark/io/host_reads.h"

// The window's log category: a load's messages stay where they were logged before.
VOXMARK_LOGGER_DECLARE(lcWindow)

namespace voxmark::io {

namespace {

/// The callable bound under `ref` in the loaded functions; throws when it is not there.
pyloader::Function lookup_loader(const LoaderSettings& settings, const LoaderRef& ref) {
  if (!settings.loaded_functions) throw std::runtime_error("no loader functions are loaded");
  const std::string module = ref.module.toStdString();
  const std::string function = ref.function.toStdString();
  const pyloader::FunctionMap* functions = settings.loaded_functions->find(module);
  if (!functions) throw std::runtime_error("loader module '" + module + "' is not loaded");
  const pyloader::Function* f = functions->find(function);
  if (!f || !f->valid())
    throw std::runtime_error("loader function '" + function + "' is not in module '" + module + "'");
  return *f;
}

bool all_arrays(const nd::Value& v) {
  if (!v.is_dict() || v.as_dict().empty()) return false;
  for (const auto& [k, item] : v.as_dict())
    if (!item.is_array()) return false;
  return true;
}

QString notes_text(const nd::Value& v) {
  if (v.is_none()) return {};
  if (v.is_text()) return QString::fromUtf8(v.as_text());
  if (v.is_int()) return QString::number(v.as_int());
  return QString::fromStdString(v.repr());
}

/// Runs one call of `loader` through `prompts` and returns its result; throws pyloader::Cancelled
/// whenever the user cancelled it (no result is used, even one that arrived meanwhile). The
/// result is kept where a call that was left running can still put it.
template <class R>
R call_loader(const LoaderPrompts& prompts, const pyloader::Function& loader, std::function<R()> work) {
  auto result = std::make_shared<std::optional<R>>();
  if (prompts.runLoaderCall(loader, [result, work = std::move(work)] { result->emplace(work()); }))
    throw pyloader::Cancelled();
  return std::move(**result);
}

/// The loader as the user knows it: its function and its script.
QString loader_name(const pyloader::Function& loader) {
  const QString script = QString::fromStdString(loader.script_path().filename().string());
  return QStringLiteral("\"%1\" (script %2)")
      .arg(QString::fromStdString(loader.name()),
           script.isEmpty() ? QString::fromStdString(loader.module_name()) : script);
}

/// What a loader returned, briefly: its kind and its text form (cut short when long).
QString describe_answer(const nd::Value& v) {
  if (v.is_none()) return QStringLiteral("None");
  QString text = QString::fromStdString(v.repr());
  if (text.size() > 80) text = text.left(77) + QStringLiteral("...");
  const char* kind = v.is_text()     ? "the text"
                     : v.is_number() ? "the number"
                     : v.is_list()   ? "a list"
                     : v.is_dict()   ? "a mapping"
                                     : "the value";
  return QString::fromLatin1(kind) + QLatin1Char(' ') + text;
}

}  // namespace

FileReader::FileReader(std::optional<LoaderSettings> settings, const LoaderPrompts& prompts, QString appName)
    : _settings(std::move(settings)), _prompts(prompts), _appName(std::move(appName)) {}

// ---- reading an entry of the volume set --------------------------------------------------------

std::optional<nd::Array> FileReader::readVolume(const QString& path) {
  if (usingCustomDataLoader()) {
    const nd::Array result = callCustomDataLoader(customDataLoader(), path);
    if (result.valid()) return result;
    return std::nullopt;
  }
  return readHostVolume(path);
}

session::LabelMapsRead FileReader::readLabelMaps(const QString& path) {
  if (_settings && !_settings->label_loader.is_default()) {
    const pyloader::Function loader = lookup_loader(*_settings, _settings->label_loader);
    // A cancel ends the load; any other error of the loader is said to be its own.
    try {
      return readWithLabelLoader(loader, path);
    } catch (const pyloader::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      if (!path.isEmpty())
        throw std::runtime_error("The label loader " + loader_name(loader).toStdString() + " failed: " + e.what());
      // An entry without a label-map file: the loader is still asked (with the empty path),
      // but a loader written for real files fails on it, and nothing needs saying: the entry
      // starts without maps.
      qCWarning(lcWindow, "Voxmark: the label loader failed for an entry without a label-map file; "
                "it starts without label maps: %s", e.what());
      return {};
    }
  }
  zolvix::LabelMapFile file = zolvix::FileIO::read_label_map(path, _appName);
  return {std::move(file.maps), QString::fromStdString(file.notes)};
}

nd::Value FileReader::readCurves(const QString& path) { return loadCurveFile(path); }

nd::Array FileReader::readOcta(const QString& path) { return readOctaFile(path); }

// ---- loader functions --------------------------------------------------------------------------

bool FileReader::usingCustomDataLoader() const {
  return _settings && _settings->data_loader.module != QLatin1String("default");
}

pyloader::Function FileReader::customDataLoader() const {
  if (!_settings) throw std::runtime_error("no loader settings");
  return lookup_loader(*_settings, _settings->data_loader);
}

nd::Array FileReader::callCustomDataLoader(const pyloader::Function& loader, const QString& path) {
  const std::string p = path.toStdString();
  const nd::Value result = call_loader<nd::Value>(_prompts, loader,
                                                  [loader, p] { return loader.call_with_path(p); });
  return coerceLoaderResultToVolumeArray(result, QStringLiteral("Select Volume Data Field"));
}

std::optional<nd::Value> FileReader::promptLoaderDictField(const nd::Value& value, const QString& title) {
  return _prompts.pickField(value, title);
}

nd::Value FileReader::resolveCustomLoaderDict(const nd::Value& loaded, const QString& title) {
  if (!loaded.is_dict()) return loaded;
  std::optional<nd::Value> picked = promptLoaderDictField(loaded, title);
  // A cancelled picker ends the read as a cancel, never as a file without data; so does a
  // picked field that holds None, as it always has for a volume.
  if (!picked || picked->is_none()) throw pyloader::Cancelled();
  return *picked;
}

nd::Array FileReader::coerceLoaderResultToVolumeArray(const nd::Value& loaded, const QString& title) {
  const nd::Value value = resolveCustomLoaderDict(loaded, title);
  if (value.is_none()) return {};
  if (value.is_array()) return value.as_array();
  try {
    if (value.is_list()) return core::curve_as_array(value);
    if (value.is_int() || value.is_bool()) return nd::Array::full<std::int64_t>({}, value.as_int());
    if (value.is_float()) return nd::Array::full<double>({}, value.as_float());
    throw nd::ValueError("not numeric");
  } catch (const nd::ValueError&) {
    // The caller's one "Load Failed" box gives this reason with the file.
    throw std::runtime_error("The selected data field is not a numeric array.");
  }
}

std::pair<std::optional<nd::Dict>, QString> FileReader::callCustomLabelLoader(const pyloader::Function& loader,
                                                                              const QString& path) {
  session::LabelMapsRead read = readWithLabelLoader(loader, path);
  return {std::move(read.maps), read.notes};
}

session::LabelMapsRead FileReader::readWithLabelLoader(const pyloader::Function& loader, const QString& path) {
  const std::string p = path.toStdString();
  const std::string app_name = _appName.toStdString();
  nd::Value result = call_loader<nd::Value>(_prompts, loader, [loader, p, app_name] {
    try {
      return loader.call_label_loader(p, app_name);
    } catch (const pyloader::PyError& e) {
      if (!e.is("TypeError")) throw;
      return loader.call_with_path(p);
    }
  });
  if (result.is_list() && !result.as_list().empty()) {
    const nd::List& items = result.as_list();
    if (all_arrays(items[0])) return {items[0].as_dict(), items.size() >= 2 ? notes_text(items[1]) : QString()};
  }
  if (all_arrays(result)) return {result.as_dict(), QString()};
  // An empty mapping leaves nothing to pick: it is the loader's answer, said below.
  if (result.is_dict() && !result.as_dict().empty()) {
    std::optional<nd::Value> picked = promptLoaderDictField(result, QStringLiteral("Select Label Data Field"));
    session::LabelMapsRead read;
    if (!picked) {
      read.choiceCancelled = true;
      return read;
    }
    // A field the user chose that holds no label map is said, not taken as "no maps".
    std::tie(read.maps, read.notes) = normalizeLabelLoaderOutput(*picked);
    if (read.maps && read.maps->empty()) read.maps.reset();  // an empty mapping is no map
    if (!read.maps && !picked->is_none())
      throw std::runtime_error("The selected data field is not a label map (an array or a mapping of arrays).");
    if (!read.maps)
      read.loaderAnswer = QStringLiteral("The field picked from what the label loader %1 returned is None, not a label map.")
                              .arg(loader_name(loader));
    return read;
  }
  session::LabelMapsRead read;
  std::tie(read.maps, read.notes) = normalizeLabelLoaderOutput(result);
  // A list whose mapping is empty holds no map either: the loader's answer, not the file's.
  if (read.maps && read.maps->empty()) read.maps.reset();
  if (!read.maps)
    read.loaderAnswer = QStringLiteral("The label loader %1 returned %2, not label maps (an array, a mapping of arrays, "
                                       "or a list of such a mapping and its notes).")
                            .arg(loader_name(loader), describe_answer(result));
  return read;
}

std::pair<std::optional<nd::Dict>, QString> FileReader::normalizeLabelLoaderOutput(const nd::Value& result) {
  if (result.is_none()) return {std::nullopt, QString()};
  if (result.is_list()) {
    const nd::List& items = result.as_list();
    const nd::Value candidate = items.empty() ? nd::Value() : items[0];
    const QString notes = items.size() >= 2 ? notes_text(items[1]) : QString();
    if (candidate.is_dict()) return {candidate.as_dict(), notes};
    if (candidate.is_array()) return {nd::Dict{{"Default", candidate}}, notes};
    return {std::nullopt, notes};
  }
  if (result.is_array()) return {nd::Dict{{"Default", result}}, QString()};
  if (all_arrays(result)) return {result.as_dict(), QString()};
  return {std::nullopt, QString()};
}

// ---- single files: overlays and OCTA data ------------------------------------------------------

nd::Value FileReader::readVolumeSourceDict(const QString& path) {
  // A custom data loader reads every file first; without one a .mat or .kvd record is a mapping
  // whose field the user picks.
  if (usingCustomDataLoader()) {
    const pyloader::Function loader = customDataLoader();
    const std::string p = path.toStdString();
    return call_loader<nd::Value>(_prompts, loader,
                                  [loader, p] { return loader.call_with_path(p); });
  }
  std::optional<nd::Dict> record = readRecord(path);
  return record ? nd::Value(*record) : nd::Value();
}

nd::Array FileReader::loadVolumeArrayFromPath(const QString& path, const QString& title) {
  const nd::Value raw = readVolumeSourceDict(path);
  if (!raw.is_none()) return coerceLoaderResultToVolumeArray(raw, title);
  nd::Array loaded = readOctaFile(path);
  if (loaded.valid()) return loaded;
  try {
    const std::optional<nd::Array> volume = readHostVolume(path);
    if (volume) loaded = *volume;
  } catch (const std::exception&) {
    loaded = nd::Array();
  }
  return loaded;
}

}  // namespace voxmark::io
