#pragma once
// The working state of one workbench tab, without any widget. The window binds its views to
// the signals and calls the operations; tests drive it without a window.

#include <QObject>
#include <QStringList>
#include <functional>

#include "zolvix_ext_voxmark/session/enface_writeback.h"
#include "zolvix_ext_voxmark/session/label_maps.h"
#include "zolvix_ext_voxmark/session/volume_set.h"

namespace voxmark::session {

/// How loading an entry ended. Refused: it could not be read or does not fit, and nothing of the
/// session changed. Failed: an error after the session had started to be replaced; the views
/// are emptied.
enum class LoadOutcome { Loaded, Refused, Failed };

class Session : public QObject {
  Q_OBJECT
 public:
  explicit Session(QObject* parent = nullptr);
  ~Session() override;

  /// True while label changes have not been saved.
  bool isDirty() const { return _dirty; }
  /// Sets the unsaved-changes flag; dirtyChanged is emitted only when the flag flips.
  void setDirty(bool dirty);
  /// The flag itself, for code that still reads and writes it as a plain member; a write
  /// through it emits nothing.
  bool& dirtyFlag() { return _dirty; }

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
  /// The background write-back of en-face edits into the label maps.
  EnfaceWriteBack& writeBack() { return _writeBack; }

  /// Makes `files` and their companions the volume set (VolumeSet::fromVolumeFiles) and loads
  /// its first entry through `loadEntry`. A refused load puts the previous set back untouched;
  /// otherwise the built set stays, with no OCTA file and the volumes' common folder as save
  /// folder. Nothing happens for an empty list (Refused). An exception from `loadEntry` puts the
  /// previous set back and is passed on.
  LoadOutcome openVolumeFiles(const QStringList& files, const std::function<LoadOutcome(int)>& loadEntry);

 Q_SIGNALS:
  void dirtyChanged(bool dirty);

 private:
  bool _dirty = false;
  VolumeSet _volumes;
  ImageVolumes _images;
  LabelMapSet _maps;
  LabelCatalogue _labels;
  EnfaceWriteBack _writeBack{_maps};  // after the maps: it goes (and waits for its worker) first
};

}  // namespace voxmark::session
