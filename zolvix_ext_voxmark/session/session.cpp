#include "zolvix_ext_voxmark/session/session.h"

namespace voxmark::session {

Session::Session(QObject* parent) : QObject(parent) {
  connect(&_maps, &LabelMapSet::edited, this, [this] { setDirty(true); });
  connect(&_labels, &LabelCatalogue::edited, this, [this] { setDirty(true); });
  connect(&_maps, &LabelMapSet::mapsChanged, this, [this] { dropCountsOfRemovedMaps(); });
  // A write-back or its undo wrote frames of a map in place: their counts follow (connected
  // here, first, so every view that reacts to the same notice reads current counts).
  connect(&_writeBack, &EnfaceWriteBack::applied, this, [this](const QString& name, bool, const QList<int>& frames) {
    const std::vector<std::int64_t> written(frames.begin(), frames.end());
    countFrames(name, written);
  });
}

Session::~Session() = default;

void Session::setDirty(bool dirty) {
  if (dirty == _dirty) return;
  _dirty = dirty;
  Q_EMIT dirtyChanged(_dirty);
}

namespace {
bool same_buffer(const nd::Array& a, const nd::Array& b) {
  return a.valid() == b.valid() && (!a.valid() || (a.shares_buffer(b) && a.raw() == b.raw()));
}
}  // namespace

void Session::refreshCounts(const QString& name) { countFrames(name, {}); }

void Session::countFrames(const QString& name, std::span<const std::int64_t> frames) {
  const std::optional<MapIdentity> id = _maps.identity(name);
  if (!id) {
    _counted.erase(name);
    _measurements.mapRemoved(name);
    return;
  }
  const LabelMap map = _maps.at(name);
  const auto it = _counted.find(name);
  if (it == _counted.end() || it->second.serial != id->serial || !same_buffer(it->second.labels, map.labels) ||
      !_measurements.contains(name)) {
    _measurements.mapEntered(name, map.labels, map.enface);
    _counted[name] = Counted{id->serial, map.labels, map.enface};
    return;
  }
  if (!same_buffer(it->second.enface, map.enface)) {
    _measurements.enfaceReplaced(name, map.enface);
    it->second.enface = map.enface;
  }
  if (!frames.empty()) _measurements.framesChanged(name, map.labels, map.enface, frames);
}

void Session::dropCountsOfRemovedMaps() {
  for (auto it = _counted.begin(); it != _counted.end();) {
    if (_maps.contains(it->first)) {
      ++it;
      continue;
    }
    _measurements.mapRemoved(it->first);
    it = _counted.erase(it);
  }
}

core::MeasurementResult Session::currentCounts(const EnfaceSlab& slab) {
  const QString name = _maps.current();
  if (name.isEmpty()) return {};
  _maps.ensureEnface(name, slab);
  refreshCounts(name);
  return _measurements.result(name);
}

FramesEdit Session::framesEdited(const QString& name, const nd::Array& source,
                                 std::optional<std::vector<std::int64_t>> frames, const EnfaceSlab& slab) {
  FramesEdit edit = _maps.framesEdited(name, source, std::move(frames), slab);
  countFrames(name, edit.frames);
  return edit;
}

LoadOutcome Session::openVolumeFiles(const QStringList& files,
                                     const std::function<LoadOutcome(int)>& loadEntry) {
  if (files.isEmpty()) return LoadOutcome::Refused;
  VolumeSet built = VolumeSet::fromVolumeFiles(files);
  // The entry is read while the new lists are in place; the rest of the set (index, OCTA files,
  // save folder) changes only once the load was not refused.
  VolumeSet previous = _volumes;
  _volumes.volumes = built.volumes;
  _volumes.labelMaps = built.labelMaps;
  _volumes.curves = built.curves;
  const auto restore = [&] {
    _volumes.volumes = std::move(previous.volumes);
    _volumes.labelMaps = std::move(previous.labelMaps);
    _volumes.curves = std::move(previous.curves);
  };
  LoadOutcome outcome = LoadOutcome::Refused;
  try {
    outcome = loadEntry(0);
  } catch (...) {
    restore();  // an escaping error is a refusal for the set; the caller reports it
    throw;
  }
  if (outcome == LoadOutcome::Refused) {
    restore();
    return outcome;
  }
  _volumes.octa = QStringList();
  _volumes.saveFolder = built.saveFolder;
  return outcome;
}

}  // namespace voxmark::session
