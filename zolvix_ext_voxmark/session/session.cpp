#include "zolvix_ext_voxmark/session/session.h"

#include <QScopedValueRollback>
#include <QTimer>

#include <stdexcept>
#include <string>
#include <tuple>

#include "pyloader/errors.h"
#include "zolvix_ext_voxmark/core/curves.h"

namespace voxmark::session {

Session::Session(QObject* parent) : QObject(parent) {
  connect(&_maps, &LabelMapSet::edited, this, [this] { setDirty(true); });
  connect(&_labels, &LabelCatalogue::edited, this, [this] { setDirty(true); });
  connect(&_maps, &LabelMapSet::mapsChanged, this, [this] { dropCountsOfRemovedMaps(); });
  // A write-back or its undo wrote frames of a map in place: their counts follow (connected
  // here, first, so every view that reacts to the same notice reads current counts).
  // A write-back's counts follow what its step recorded; an undo or a redo may leave voxels
  // painted since as they are, so its frames are counted.
  connect(&_writeBack, &EnfaceWriteBack::applied, this, [this](const QString& name, bool undo, const QList<int>& frames) {
    const std::vector<std::int64_t> written(frames.begin(), frames.end());
    countFrames(name, written, undo ? nullptr : _writeBack.written());
  });
}

Session::~Session() = default;

void Session::setDirty(bool dirty) {
  _dirty = dirty;
}

namespace {
bool same_buffer(const nd::Array& a, const nd::Array& b) {
  return a.valid() == b.valid() && (!a.valid() || (a.shares_buffer(b) && a.raw() == b.raw()));
}
}  // namespace

void Session::refreshCounts(const QString& name) { countFrames(name, {}); }

void Session::countFrames(const QString& name, std::span<const std::int64_t> frames, const core::EnfaceUndo* step) {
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
    // A write-back's en-face replaces the one counted, which stays as it was counted: only the
    // rows that differ are counted.
    _measurements.enfaceReplaced(name, map.enface, it->second.enface);
    it->second.enface = map.enface;
  }
  if (frames.empty()) return;
  if (step) {
    try {
      _measurements.stepWritten(name, *step, map.enface);
      return;
    } catch (const nd::ArrayError&) {
      // Counts that do not match the step (they changed nothing): the frames are counted.
    }
  }
  _measurements.framesChanged(name, map.labels, map.enface, frames);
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
                                 std::optional<std::vector<std::int64_t>> frames, const EnfaceSlab& slab,
                                 const QObject* origin) {
  FramesEdit edit = _maps.framesEdited(name, source, std::move(frames), slab);
  edit.origin = origin;
  countFrames(name, edit.frames);
  edit.shown = _writeBack.mergeStroke(name, edit.identityBefore, edit.enface, edit.frames);
  _maps.setSyncedEnface(name, edit.enface);
  Q_EMIT framesChanged(name, edit);
  return edit;
}

EnfaceSlab Session::enfaceSlab() const {
  return EnfaceSlab{_boundary.top, _boundary.bottom, _boundary.slab.get(), _boundary.useSlab};
}

void Session::strokeEdited(const nd::Array& source, const std::vector<std::int64_t>& frames, const QObject* origin) {
  if (!_images.volume.valid() || frames.empty()) return;
  const QString name = _maps.current();
  if (name.isEmpty()) throw std::runtime_error("no label map is selected");
  framesEdited(name, source, frames, enfaceSlab(), origin);
}

void Session::resetForVolume() {
  _writeBack.cancel();
  _images.clear();
  _maps.clear();
  _boundary.clear();
  // The maps that had unsaved edits are gone; the new ones are as their files hold them.
  setDirty(false);
}

void Session::clearFailedLoad() {
  _images.volume = nd::Array();
  _maps.maps.reset();
  _volumes.current = 0;
  Q_EMIT volumeChanged();
}

void Session::setCurrentMap(const QString& name) {
  if (name == _maps.current()) return;
  _writeBack.flush();
  // Everything a view of the new map reads is in place before it hears of the map.
  if (!name.isEmpty() && _maps.maps && _maps.contains(name)) {
    try {
      const nd::Array enface = _maps.ensureEnface(name, enfaceSlab());
      _maps.setSyncedEnface(name, enface);
      refreshCounts(name);
    } catch (...) {
      _maps.setCurrent(name);  // the choice stands; the views report what they cannot show
      throw;
    }
  }
  _maps.setCurrent(name);
}

bool Session::addEmptyMap(const QString& name) {
  const nd::Array& volume = _images.volume;
  if (!volume.valid() || volume.ndim() < 3 || !_maps.maps) return false;
  if (!_maps.addEmpty(name, {volume.dim(0), volume.dim(1), volume.dim(2)})) return false;
  setCurrentMap(name);
  return true;
}

void Session::removeMap(const QString& name) {
  _writeBack.flush();
  _maps.remove(name);
}

void Session::setTools(const ToolSettings& tools, unsigned set, const QObject* origin) {
  const unsigned fields = ToolSettings::differences(_tools, tools) | set;
  _tools = tools;
  Q_EMIT toolsChanged(fields, origin);
}

void Session::setFrame(int frame) {
  _nav.frame = frame;
  Q_EMIT frameChanged(frame);
}

void Session::setSelectedLabel(int row) {
  _nav.label = row;
  Q_EMIT selectedLabelChanged(row);
}

void Session::setListPosition(int index) {
  if (index == _nav.listPosition) return;
  _nav.listPosition = index;
  Q_EMIT listPositionChanged(index);
}

void Session::setAutoSave(bool on, MapFileFormat format) {
  if (on == _nav.autoSave && format == _nav.autoSaveFormat) return;
  _nav.autoSave = on;
  _nav.autoSaveFormat = format;
  Q_EMIT autoSaveChanged();
}

void Session::setSaveFolder(const QString& folder) {
  if (_volumes.saveFolder && *_volumes.saveFolder == folder) return;
  _volumes.saveFolder = folder;
  Q_EMIT saveFolderChanged(folder);
}

void Session::settleNewVolume(bool resetOffsets, bool recordWrittenBack) {
  const QString first = _maps.names().value(0);
  _maps.setCurrent(first);
  _boundary.refreshLayerNames();
  BoundaryChoice start = _boundary.defaultChoice();
  if (!resetOffsets) {
    start.upperOffset = _boundary.choice.upperOffset;
    start.lowerOffset = _boundary.choice.lowerOffset;
  }
  _boundary.selectBoundaries(start);
  _nav.frame = 0;
  _nav.listPosition = _volumes.current;
  rebuildEnfaces(first, BoundarySurface::Scope::SlabAndEnfaces, recordWrittenBack);
  // The maps entered the set: the current one is counted now, the others when first shown.
  refreshCounts(first);
}

nd::Array Session::rebuildEnfaces(const QString& map, BoundarySurface::Scope scope, bool recordWrittenBack) {
  _writeBack.flush();
  return _boundary.rebuild(map, scope, recordWrittenBack);
}

LoadReport Session::loadEntry(int index, VolumeReader& reader) {
  LoadReport report;
  // Read into locals and check: until the commit below nothing of the session changes.
  nd::Array volume;
  double lo = 0.0, hi = 0.0;
  std::optional<nd::Dict> maps;
  QString notes;
  nd::Dict curves;
  // A loader script keeps the event loop going while it reads, so a boundary rebuild waiting
  // for its debounce would run in the middle of the read. It is held instead: a new volume
  // makes it moot, and a refused load lets it run as it would have.
  struct HeldRebuild {
    QTimer* timer;
    bool pending;
    ~HeldRebuild() {
      if (pending) timer->start();
    }
  } held{_boundary.rebuildTimer, _boundary.rebuildPending()};
  _boundary.rebuildTimer->stop();
  try {
    // An en-face edit still waiting is written into the map it was made on before anything
    // is read: a loader script runs the event loop, and no write-back may start meanwhile.
    _writeBack.flush();
    if (!_volumes.volumes) throw std::runtime_error("the volume file list is empty (no file set is loaded)");
    const int n = int(_volumes.volumes->size());
    if (index < 0 || index >= n)
      throw std::out_of_range("volume index " + std::to_string(index) + " is out of range");
    report.path = _volumes.volumes->at(index);

    // Volume
    const std::optional<nd::Array> read = reader.readVolume(report.path);
    if (!read || !read->valid()) {
      report.nothingRead = true;
      report.error = QStringLiteral("No volume data could be read from the file.");
      return report;
    }
    volume = *read;
    if (volume.ndim() != 3)
      throw std::runtime_error("the volume has " + std::to_string(volume.ndim()) + " axes, three are needed");
    if (volume.size() == 0) throw std::runtime_error("the volume holds no voxels");
    std::tie(lo, hi) = nd::min_max(volume);
    const nd::Shape shape{volume.dim(0), volume.dim(1), volume.dim(2)};

    // Label maps. The volume opens whenever it reads: maps that cannot be used (the file or
    // the label loader fails, or the rule of every label map refuses them) are left out, as if
    // the entry had none, and the report names the file and the reason. Only a cancel by the
    // user ends the load.
    const std::optional<QString> labelPath = _volumes.labelMapsFor(index);
    if (!labelPath) throw std::out_of_range("no label-map entry for volume index " + std::to_string(index));
    LabelMapsRead labels;
    try {
      labels = reader.readLabelMaps(*labelPath);
    } catch (const pyloader::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      report.mapsLeftOut = MapRefusal{*labelPath, QString::fromUtf8(e.what())};
    }
    if (labels.choiceCancelled) {
      // The user cancelled the choice of a field: nothing is wrong with the file.
      report.labelChoiceCancelled = true;
    } else if (!labels.loaderAnswer.isEmpty() && !labelPath->isEmpty()) {
      // What the label loader returned holds no map: its answer is said, not the file blamed.
      // (For an entry without a label-map file a loader that gives nothing is not worth a word.)
      report.mapsLeftOut = MapRefusal{*labelPath, labels.loaderAnswer, false, /*loaderAnswer=*/true};
    } else if (!report.mapsLeftOut && labels.loaderAnswer.isEmpty() && !labelPath->isEmpty() &&
               (!labels.maps || labels.maps->empty())) {
      // A companion that holds no map the reader can find is said, not passed over: the user
      // meant it for this volume.
      report.mapsLeftOut = MapRefusal{*labelPath, QStringLiteral("No valid label map data found in the file.")};
    } else if (labels.maps && !labels.maps->empty()) {
      LabelMapImport checked = LabelMapSet::checkImport(std::move(*labels.maps), shape);
      if (checked.ok()) {
        maps = std::move(checked.maps);
        notes = labels.notes;
        report.mapInfos = checked.infoLogs;
      } else {
        report.mapsLeftOut = MapRefusal{*labelPath, checked.refusal, checked.notALabelMap};
      }
    }

    // Boundary curves
    QString segPath;
    if (_volumes.curves && index < _volumes.curves->size()) segPath = _volumes.curves->at(index);
    const nd::Value loadedCurves = segPath.isEmpty() ? nd::Value() : reader.readCurves(segPath);
    std::optional<std::string> mismatch;
    curves = core::load_curve_data_for_volume(loadedCurves, volume.shape(), &mismatch);
    if (mismatch)
      report.curveMismatch =
          QString::fromStdString(core::curve_mismatch_warning_text(segPath.toStdString(), *mismatch));
  } catch (const std::exception& e) {
    report.error = QString::fromUtf8(e.what());
    report.cancelled = dynamic_cast<const pyloader::Cancelled*>(&e) != nullptr;
    // Nothing of the entry was loaded: its label maps are not worth a word of their own.
    report.mapsLeftOut.reset();
    report.labelChoiceCancelled = false;
    report.mapInfos.clear();
    return report;
  }

  // Everything was read and fits: from here on the new volume replaces the session.
  held.pending = false;
  try {
    const QScopedValueRollback inPlace(_puttingVolumeInPlace, true);
    resetForVolume();
    _volumes.current = index;
    _images.volume = volume;
    _images.range = std::vector<double>{lo, hi};
    _maps.replaceAll(std::move(maps), volume.shape(), notes);
    _boundary.curves = std::move(curves);
    settleNewVolume(/*resetOffsets=*/true, /*recordWrittenBack=*/true);
  } catch (const std::exception& e) {
    clearFailedLoad();
    report.outcome = LoadOutcome::Failed;
    report.error = QString::fromUtf8(e.what());
    return report;
  }
  report.outcome = LoadOutcome::Loaded;
  Q_EMIT volumeChanged();

  // The OCTA file beside the first volume comes with it; one that cannot be read costs only
  // the OCTA volume.
  if (index == 0 && !_images.octa.valid()) {
    report.octaCompanion = VolumeSet::octaCompanion(report.path);
    if (report.octaCompanion) {
      try {
        report.octa = reader.readOcta(*report.octaCompanion);
      } catch (const std::exception& e) {
        report.octaError = QString::fromUtf8(e.what());
      }
    }
  }
  return report;
}

LoadReport Session::openVolumeFiles(const QStringList& files, VolumeReader& reader) {
  if (files.isEmpty()) return {};
  VolumeSet built = VolumeSet::fromVolumeFiles(files);
  // The entry is read while the new lists are in place; the rest of the set (index, OCTA files,
  // save folder) changes only once the load was not refused.
  VolumeSet previous = _volumes;
  _volumes.volumes = built.volumes;
  _volumes.labelMaps = built.labelMaps;
  _volumes.curves = built.curves;
  // Files saved for entries of the previous set belong to that set only.
  _volumes.savedMaps.clear();
  const auto restore = [&] {
    _volumes.volumes = std::move(previous.volumes);
    _volumes.labelMaps = std::move(previous.labelMaps);
    _volumes.curves = std::move(previous.curves);
    _volumes.savedMaps = std::move(previous.savedMaps);
  };
  LoadReport report;
  try {
    report = loadEntry(0, reader);
  } catch (...) {
    restore();  // an escaping error is a refusal for the set; the caller reports it
    throw;
  }
  if (report.outcome == LoadOutcome::Refused) {
    restore();
    return report;
  }
  _volumes.octa = QStringList();
  _volumes.saveFolder = built.saveFolder;
  Q_EMIT saveFolderChanged(_volumes.saveFolder.value_or(QString()));
  return report;
}

}  // namespace voxmark::session
