#include "zolvix_ext_voxmark/session/session.h"

namespace voxmark::session {

Session::Session(QObject* parent) : QObject(parent) {
  connect(&_maps, &LabelMapSet::edited, this, [this] { setDirty(true); });
  connect(&_labels, &LabelCatalogue::edited, this, [this] { setDirty(true); });
}

Session::~Session() = default;

void Session::setDirty(bool dirty) {
  if (dirty == _dirty) return;
  _dirty = dirty;
  Q_EMIT dirtyChanged(_dirty);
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
