#pragma once
// The working state of one workbench tab, without any widget. The window binds its views to
// the signals and calls the operations; tests drive it without a window.

#include <QObject>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zolvix_ext_voxmark/session/boundary_surface.h"
#include "zolvix_ext_voxmark/session/enface_writeback.h"
#include "zolvix_ext_voxmark/session/label_maps.h"
#include "zolvix_ext_voxmark/session/measurements.h"
#include "zolvix_ext_voxmark/session/volume_reader.h"
#include "zolvix_ext_voxmark/session/volume_set.h"

namespace voxmark::session {

/// How loading an entry ended. Refused: it could not be read or does not fit, and nothing of the
/// session changed. Failed: an error after the session had started to be replaced; the views
/// are emptied.
enum class LoadOutcome { Loaded, Refused, Failed };

/// How loading an entry of the volume set ended, and what the user is to be told about it.
struct LoadReport {
  LoadOutcome outcome = LoadOutcome::Refused;
  /// The volume file of the entry; empty when the set has no such entry.
  QString path;
  /// Why the entry was not loaded (Refused, Failed).
  QString error;
  /// Refused because the reader gave no volume at all (rather than an error).
  bool nothingRead = false;
  /// Refused because the user cancelled a loader script: nothing needs saying.
  bool cancelled = false;
  /// The "Segmentation Size Mismatch" warning when the entry's curve file did not fit the
  /// volume (the default curves were taken instead).
  std::optional<QString> curveMismatch;
  /// The OCTA file found beside the volume of the first entry, what was read from it (invalid:
  /// nothing) or why it could not be read. The volume is loaded either way.
  std::optional<QString> octaCompanion;
  nd::Array octa;
  QString octaError;
};

class Session : public QObject {
  Q_OBJECT
 public:
  explicit Session(QObject* parent = nullptr);
  ~Session() override;

  /// True while label changes have not been saved.
  bool isDirty() const { return _dirty; }
  /// Sets the unsaved-changes flag; dirtyChanged is emitted only when the flag flips.
  void setDirty(bool dirty);

  VolumeSet& volumeSet() { return _volumes; }
  const VolumeSet& volumeSet() const { return _volumes; }
  ImageVolumes& images() { return _images; }
  const ImageVolumes& images() const { return _images; }
  /// The label maps; any change of them that needs saving marks the session dirty.
  LabelMapSet& labelMaps() { return _maps; }
  const LabelMapSet& labelMaps() const { return _maps; }
  /// The label catalogue; it is saved with the maps, so a change marks the session dirty.
  LabelCatalogue& labels() { return _labels; }
  const LabelCatalogue& labels() const { return _labels; }
  /// The boundary curves, the chosen boundaries, the slab and the display en-face.
  BoundarySurface& boundary() { return _boundary; }
  const BoundarySurface& boundary() const { return _boundary; }

  /// The live voxel and pixel counts of the label maps.
  Measurements& measurements() { return _measurements; }
  const Measurements& measurements() const { return _measurements; }
  /// Brings the counts of map `name` up to date with the map: it is counted in full when it
  /// was never counted or lives in another buffer than when it was (loaded, added, imported,
  /// replaced), its label en-face alone is counted again when only that was replaced, and
  /// nothing is counted when the counts are current. A name without a map loses its counts.
  /// Throws nd::ArrayError (the counts kept before stay) for a map that cannot be counted.
  void refreshCounts(const QString& name);
  /// The counts of the current map as the measurement table shows them; an empty result when
  /// no map is current. A current map whose label en-face is not built yet gets it built over
  /// `slab` first, and its counts are brought up to date (refreshCounts). Throws
  /// nd::ValueError, building and counting nothing, when the current map or its en-face entry
  /// is missing.
  core::MeasurementResult currentCounts(const EnfaceSlab& slab);
  /// A B-scan edit of `frames` of map `name` (LabelMapSet::framesEdited, whose result it
  /// returns); the counts of those frames and their en-face rows follow, or the whole map's
  /// when its counts were not current.
  FramesEdit framesEdited(const QString& name, const nd::Array& source,
                          std::optional<std::vector<std::int64_t>> frames, const EnfaceSlab& slab);
  /// The background write-back of en-face edits into the label maps.
  EnfaceWriteBack& writeBack() { return _writeBack; }

  /// Loads entry `index` of the volume set through `reader`. A waiting or running en-face
  /// write-back is finished first, so that none runs while a loader script keeps the event loop
  /// going. Then the volume (three axes, not empty), its label maps (the volume's shape, made
  /// 8-bit) and its curves (the default curves when they do not fit, with the warning in the
  /// report) are read into locals and checked; any error there, or no volume, is Refused and
  /// leaves the session as it was. Only then the session is replaced: volume, range, maps (an
  /// empty "Default" map when none were read), notes, curves and the entry index; an error
  /// from here on is Failed and leaves no volume and no maps (clearFailedLoad). For the first
  /// entry the OCTA companion beside the volume is read too. Shows nothing: the report says
  /// what the user is to be told.
  LoadReport loadEntry(int index, VolumeReader& reader);
  /// Empties the session for a new volume: the write-back cancelled (results on their way are
  /// stale), no image volumes, maps, curves or slab, nothing unsaved.
  void resetForVolume();
  /// What a load that failed after the session began to be replaced leaves: no volume, no
  /// maps, the first entry.
  void clearFailedLoad();

  /// Makes `files` and their companions the volume set (VolumeSet::fromVolumeFiles) and loads
  /// its first entry through `loadEntry`. A refused load puts the previous set back untouched;
  /// otherwise the built set stays, with no OCTA file and the volumes' common folder as save
  /// folder. Nothing happens for an empty list (Refused). An exception from `loadEntry` puts the
  /// previous set back and is passed on.
  LoadOutcome openVolumeFiles(const QStringList& files, const std::function<LoadOutcome(int)>& loadEntry);

 Q_SIGNALS:
  void dirtyChanged(bool dirty);

 private:
  /// Recounts `frames` of map `name` when its counts are current, else refreshCounts.
  void countFrames(const QString& name, std::span<const std::int64_t> frames);
  /// Forgets the counts of maps that are no longer in the set.
  void dropCountsOfRemovedMaps();

  bool _dirty = false;
  VolumeSet _volumes;
  ImageVolumes _images;
  LabelMapSet _maps;
  LabelCatalogue _labels;
  BoundarySurface _boundary{_images, _maps};
  Measurements _measurements;
  /// Per counted map: the serial of the map that was counted, its buffer and the label en-face
  /// that was (both kept, so that a replacement can never reuse the counted one's address).
  struct Counted {
    std::uint64_t serial = 0;
    nd::Array labels;
    nd::Array enface;
  };
  std::map<QString, Counted> _counted;
  EnfaceWriteBack _writeBack{_maps};  // after the maps: it goes (and waits for its worker) first
};

}  // namespace voxmark::session
