// Saving the label maps: what the record and the label stack hold, where the quick save writes,
// and the order of a save (pending en-face work first, the unsaved flag last).
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstring>

#include "zolvix_ext_voxmark/core/label_catalogue.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/utils/paths.h"

namespace voxmark::session {

namespace {

/// Copies the frames of `map` that are not `untouched` to their places in `dst` (which holds
/// zeros, as many bytes as the map).
void copy_touched_frames(const nd::Array& map, const std::vector<bool>& untouched, unsigned char* dst) {
  const auto* src = static_cast<const unsigned char*>(map.raw());
  const std::size_t frame = untouched.empty() ? map.nbytes() : map.nbytes() / untouched.size();
  if (untouched.empty()) {
    std::memcpy(dst, src, map.nbytes());
    return;
  }
  for (std::size_t f = 0; f < untouched.size(); ++f)
    if (!untouched[f]) std::memcpy(dst + f * frame, src + f * frame, frame);
}

}  // namespace

nd::Array Session::mapForSaving(const nd::Array& map) {
  const std::vector<bool> untouched = map.ndim() > 0 ? map.untouched_subs() : std::vector<bool>{};
  if (std::find(untouched.begin(), untouched.end(), true) == untouched.end()) return map;
  nd::Array out = nd::Array::zeros(map.dtype(), map.shape());
  copy_touched_frames(map, untouched, static_cast<unsigned char*>(out.raw()));
  return out;
}

nd::Dict Session::savePayload() {
  nd::Dict maps;
  if (_maps.maps)
    for (const auto& [key, value] : *_maps.maps)
      maps.set(key, value.is_array() ? nd::Value(mapForSaving(value.as_array())) : value);
  return nd::Dict{{"maps", nd::Value(std::move(maps))},
                  {"labels", core::to_value(_labels.list())},
                  {"notes", nd::Value(_maps.notes.toStdString())}};
}

LabelStack Session::labelStack(const QString& appName) {
  LabelStack out;
  if (!_maps.maps || _maps.maps->empty()) throw nd::ValueError("no label maps to stack");
  std::vector<nd::Array> maps;
  for (const auto& [name, value] : *_maps.maps) {
    out.names << QString::fromStdString(name);
    maps.push_back(value.as_array());
  }
  const nd::Array& first = maps.front();
  if (maps.size() == 1) {
    out.stack = mapForSaving(first);
  } else {
    std::int64_t frames = 0;
    for (const nd::Array& m : maps) {
      if (m.ndim() != 3 || first.ndim() != 3 || m.dim(1) != first.dim(1) || m.dim(2) != first.dim(2) ||
          m.dtype() != first.dtype())
        throw nd::ValueError("label maps of different shapes cannot be stacked");
      frames += m.dim(0);
    }
    // Arrays are contiguous: each map is copied straight into its place in the stack, which
    // starts as zeros: the frames of a map that were never touched are left so, unread.
    out.stack = nd::Array::zeros(first.dtype(), {frames, first.dim(1), first.dim(2)});
    auto* dst = static_cast<unsigned char*>(out.stack.raw());
    for (const nd::Array& m : maps) {
      copy_touched_frames(m, m.untouched_subs(), dst);
      dst += m.nbytes();
    }
  }
  out.colormap = _labels.colorTable();
  nd::List names;
  for (const QString& n : out.names) names.emplace_back(n.toStdString());
  out.description = nd::Dict{{"notes", nd::Value(_maps.notes.toStdString())},
                             {"map_names", nd::Value(std::move(names))},
                             {"total_maps", nd::Value(static_cast<std::int64_t>(maps.size()))},
                             {"original_depth", nd::Value(first.dim(0))},
                             {"app_name", nd::Value(appName.toLower().toStdString())}};
  return out;
}

std::optional<QString> Session::quickSavePath(MapFileFormat format) const {
  const std::optional<QString> stem = _volumes.currentStem();
  if (!stem) return std::nullopt;
  const QString suffix = format == MapFileFormat::Kvd   ? QStringLiteral("_lmp.kvd")
                         : format == MapFileFormat::Mat ? QStringLiteral("_lmp.mat")
                                                        : QStringLiteral("_lmp.tiff");
  // Two volumes of the set with the same name but for the extension would share one file in the
  // save folder, each save overwriting the other's labels: such a volume's labels are saved
  // beside it instead, where opening the volume looks for them, and named after its whole file
  // name when a volume of the same stem sits in the same folder.
  const QStringList& volumes = *_volumes.volumes;
  const QString& volume = volumes.at(_volumes.current);
  const QString folder = QFileInfo(volume).path();
  bool sameStem = false, sameFolder = false;
  for (int i = 0; i < volumes.size(); ++i) {
    if (i == _volumes.current || paths::stem(paths::baseName(volumes.at(i))) != *stem) continue;
    sameStem = true;
    sameFolder = sameFolder || QFileInfo(volumes.at(i)).path() == folder;
  }
  if (!sameStem) return QDir(_volumes.saveFolder.value_or(QString())).filePath(*stem + suffix);
  return QDir(folder).filePath((sameFolder ? paths::baseName(volume) : *stem) + suffix);
}

SaveReport Session::saveMaps(const QString& path, MapFileFormat format, MapWriter& writer, const QString& appName) {
  _writeBack.flush();
  SaveReport report{path, format, {}};
  if (format == MapFileFormat::Stack) {
    const LabelStack stack = labelStack(appName);
    writer.writeStack(path, stack);
    report.names = stack.names;
  } else {
    if (!_maps.maps) throw nd::ValueError("no label maps to save");
    writer.writeRecord(path, format, nd::Dict{{"label", nd::Value(savePayload())}});
    report.names = _maps.names();
  }
  setDirty(false);
  // Stepping back to this entry reads what was just saved, not the file it was opened with (an
  // auto-save on the next step would otherwise write that older state over this file).
  if (_volumes.volumes && _volumes.current >= 0 && _volumes.current < _volumes.volumes->size())
    _volumes.savedMaps[_volumes.current] = path;
  return report;
}

}  // namespace voxmark::session
