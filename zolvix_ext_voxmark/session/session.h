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
#include "zolvix_ext_voxmark/session/tool_settings.h"
#include "zolvix_ext_voxmark/session/loader_choice.h"
#include "zolvix_ext_voxmark/session/map_writer.h"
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
  /// The entry's label maps when they could not be used (LabelMapSet::checkImport refused
  /// them, the file or the label loader failed, or the entry's label-map file holds no map the
  /// reader finds): they were left out and the volume has the empty "Default" map, as an entry
  /// without label maps has. Set only for a loaded entry.
  std::optional<MapRefusal> mapsLeftOut;
  /// The user cancelled the field picker over the label loader's result: the volume opened
  /// with the empty "Default" map. Set only for a loaded entry.
  bool labelChoiceCancelled = false;
  /// One log line per 2-D map of the entry that was repeated over the depth.
  QStringList mapInfos;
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
  /// Sets the unsaved-changes flag (read by isDirty when the tab closes or a volume is replaced).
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
  /// returns): the counts of those frames and their en-face rows follow (the whole map's when
  /// its counts were not current), a waiting en-face edit takes the stroke in (`shown`), the
  /// new label en-face is recorded as written back, and framesChanged tells the views.
  FramesEdit framesEdited(const QString& name, const nd::Array& source,
                          std::optional<std::vector<std::int64_t>> frames, const EnfaceSlab& slab,
                          const QObject* origin = nullptr);
  /// The labeling tool and its parameters (the toolbox edits them, the canvases paint with them).
  const ToolSettings& tools() const { return _tools; }
  /// Replaces the tool settings and tells the views which settings were set: those that differ
  /// and those named in `set` (ToolSettings::Field bits; the user set them, so every canvas is
  /// sent them again), every time. `origin` is the canvas the change came from (its own wheel),
  /// which holds it already; null for the toolbox.
  void setTools(const ToolSettings& tools, unsigned set = 0, const QObject* origin = nullptr);
  /// A B-scan stroke (or its undo or redo) changed `frames` of the current map in `source`, the
  /// map's own buffer as a canvas shows it: framesEdited over the slab of the boundary surface,
  /// told to the views as made by `origin` (the canvas, which shows it already). Nothing
  /// happens without a volume or without frames; throws std::runtime_error when no map is
  /// current.
  void strokeEdited(const nd::Array& source, const std::vector<std::int64_t>& frames,
                    const QObject* origin = nullptr);
  /// The rows label en-faces are projected over: the slab of the boundary surface.
  EnfaceSlab enfaceSlab() const;
  /// The background write-back of en-face edits into the label maps.
  EnfaceWriteBack& writeBack() { return _writeBack; }
  /// Makes `name` the current map (empty: none), in one step: an en-face edit still waiting for
  /// (or in) its write-back was made on the map current until now and is written into that map
  /// first; the new map's label en-face is built over the slab when it holds nothing yet and
  /// recorded as written back, and its counts are brought up to date; then currentMapChanged
  /// tells the views. Nothing happens when `name` is current already. Throws nd::ValueError
  /// (changing nothing but the write-back) for a map without its en-face entry.
  void setCurrentMap(const QString& name);
  /// "Add Label Map": an empty map `name` of the volume's shape, made current in the same step;
  /// false (nothing changes) without a volume or when the name is taken.
  bool addEmptyMap(const QString& name);
  /// Map `name` goes: a waiting en-face edit is written back first, then the map and everything
  /// kept for it are removed (the current map stays as it is).
  void removeMap(const QString& name);
  /// BoundarySurface::rebuild for map `map`, after a waiting or running en-face write-back has
  /// been finished: the edit was made over the en-face being replaced, so it is written into the
  /// map first and the rebuilt en-face shows it.
  nd::Array rebuildEnfaces(const QString& map, BoundarySurface::Scope scope = BoundarySurface::Scope::SlabAndEnfaces,
                           bool recordWrittenBack = true);

  /// Loads entry `index` of the volume set through `reader`. A waiting or running en-face
  /// write-back is finished first, so that none runs while a loader script keeps the event loop
  /// going; a boundary rebuild waiting for its debounce is held during the read (a refused load
  /// restarts its debounce). Then the volume (three axes, not empty), its label maps and its
  /// curves (the default curves when they do not fit, with the warning in the report) are read
  /// into locals and checked; any error about the volume or its curves, or no volume, is
  /// Refused and leaves the session as it was. The volume opens whenever it reads: label maps
  /// that LabelMapSet::checkImport refuses, that the reader (or the user's label loader) fails
  /// on, or a label-map file in which it finds none, are left out with the file and the reason
  /// in the report (mapsLeftOut); only a
  /// cancelled loader script ends the load. Then the session is replaced: volume, range, maps
  /// (an empty "Default" map when none were taken), notes, curves and the entry index; an error
  /// from here on is Failed and leaves no volume and no maps (clearFailedLoad). For the first
  /// entry the OCTA companion beside the volume is read too. Shows nothing: the report says
  /// what the user is to be told.
  LoadReport loadEntry(int index, VolumeReader& reader);
  /// Empties the session for a new volume: the write-back cancelled (results on their way are
  /// stale), no image volumes, maps, curves or slab, nothing unsaved.
  void resetForVolume();
  /// What a load that failed after the session began to be replaced leaves: no volume, no
  /// maps, the first entry; volumeChanged tells the views.
  void clearFailedLoad();
  /// True while a new volume's state is put in place (the end of a load or of a workspace
  /// import): the signals of its steps come before the volume is complete, and the views wait
  /// for volumeChanged, which follows.
  bool puttingVolumeInPlace() const { return _puttingVolumeInPlace; }

  /// {"maps", "labels", "notes"}: every map (the session's own buffers, nothing copied, but
  /// see mapForSaving), the label list (the built-in one when none was chosen) and the notes.
  nd::Dict savePayload();
  /// Every map stacked along the frame axis in map order (the one map itself when there is one,
  /// but see mapForSaving), the colour table and the description naming `appName`. Frames of
  /// the maps whose memory was never touched are not read (they are zeros). Throws
  /// nd::ValueError when there is no map or the maps differ in rows, columns or element type.
  LabelStack labelStack(const QString& appName);
  /// What a save writes, or hands on, for the label map `map`: the map itself; or, when some of
  /// its frames were never touched (nd::Array::untouched_subs: a map made empty, or parts of
  /// it that nobody painted), an array made for the save that holds its other frames and zeros
  /// there. Those frames are never read: reading never-touched memory can cost a page of real
  /// memory per page read, which the map would then keep.
  static nd::Array mapForSaving(const nd::Array& map);
  /// The quick-save file of the current entry: "<stem>_lmp.tiff" (Stack) or "<stem>_lmp.kvd"
  /// (Kvd) in the save folder (the working folder when none is set), or beside the volume when
  /// another volume of the set has the same stem (named "<file name>_lmp..." when that volume
  /// is in the same folder); nothing when the entry has no file name.
  std::optional<QString> quickSavePath(MapFileFormat format) const;
  /// Saves every map to `path` through `writer`. A waiting or running en-face write-back is
  /// finished first, so the file holds every edit. The unsaved flag is cleared only when the
  /// write succeeded, and loading the current entry again reads this file while it exists
  /// (VolumeSet::labelMapsFor); an error (no maps, maps that cannot be stacked, the writer's) is
  /// passed on and changes nothing.
  SaveReport saveMaps(const QString& path, MapFileFormat format, MapWriter& writer, const QString& appName);

  /// Makes `files` and their companions the volume set (VolumeSet::fromVolumeFiles) and loads
  /// its first entry with loadEntry(0, reader). A refused load puts the previous set back
  /// untouched; otherwise the built set stays, with no OCTA file and the volumes' common folder
  /// as save folder. Nothing happens for an empty list (Refused, with no path and no error). An
  /// exception that escapes the load puts the previous set back and is passed on. The report
  /// tells what the user is to be told; the session shows nothing.
  LoadReport openVolumeFiles(const QStringList& files, VolumeReader& reader);

  // ---- navigation ---------------------------------------------------------------------------------
  /// Where the user is: the B-scan on show, the label painted with, the entry of the volume list
  /// the side panel points at, and whether stepping through the list saves the maps first (and
  /// in which format). The widgets that show them write the user's changes here.
  struct Navigation {
    /// The frame the B-scans show (0-based); 0 for a new volume.
    int frame = 0;
    /// The row of the selected label in the label list (0-based): label value row + 1.
    int label = 0;
    /// The entry of the volume list the number box and the file list point at (0-based).
    int listPosition = 0;
    bool autoSave = false;
    MapFileFormat autoSaveFormat = MapFileFormat::Stack;
    bool operator==(const Navigation&) const = default;
  };
  const Navigation& navigation() const { return _nav; }
  /// The frame and the label are the user's acts: their signals tell the views every time. The
  /// other setters emit their signal when the value changes.
  void setFrame(int frame);
  void setSelectedLabel(int row);
  void setListPosition(int index);
  void setAutoSave(bool on, MapFileFormat format);
  /// The folder quick saves go to (VolumeSet::saveFolder); saveFolderChanged when it changes.
  void setSaveFolder(const QString& folder);

  // ---- loader choice ----------------------------------------------------------------------------
  /// Which loaders read volumes and label maps: nothing while both are the host's built-in
  /// readers, else the user's loader functions (the loader settings dialog chooses them).
  const std::optional<LoaderSettings>& loaderSettings() const { return _loaderSettings; }
  void setLoaderSettings(std::optional<LoaderSettings> settings) { _loaderSettings = std::move(settings); }

  // ---- OCTA volume and workspace imports (imports.cpp) ------------------------------------------
  /// How setOcta ended. DoesNotFit: the OCTA volume was put in place, but a volume is loaded
  /// whose shape it does not have (the caller may ask whether to clearOcta).
  enum class OctaOutcome { Applied, DoesNotFit, Refused };
  struct OctaResult {
    OctaOutcome outcome = OctaOutcome::Refused;
    /// Refused: the shape of what was given, as "(5,)"; "()" for no array at all.
    QString shape;
  };
  /// Makes `data` the OCTA volume: a 2-D array becomes one frame, and anything but three
  /// non-empty axes is Refused, changing nothing. Otherwise the OCTA volume is `data` itself
  /// (no copy), its range [minimum, maximum], and `sources`, when given, the OCTA file list;
  /// octaChanged tells the views.
  OctaResult setOcta(const nd::Array& data, const std::optional<QStringList>& sources = std::nullopt);
  /// No OCTA volume any more; its range and the OCTA file list stay (octaChanged).
  void clearOcta();
  /// False only while both volumes are held and the OCTA volume's shape is not the volume's.
  bool octaFitsVolume() const;

  /// The pseudo-path under which a workspace variable is recorded: "<workspace:NAME>".
  static QString workspacePath(const QString& name);
  /// A shape as the user reads it: "(2, 3, 4)", "(5,)", "()".
  static QString shapeText(const nd::Array& a);
  /// Why a workspace value is not imported (nothing changed): its kind and the user's text.
  struct ImportRefusal {
    enum class Kind { NoVolume, NotAnArray, Shape, Mismatch, Values };
    Kind kind;
    QString text;
  };
  /// A workspace value checked for import as a volume or an OCTA volume: the array with three
  /// axes, or why it cannot be one.
  struct WorkspaceArray {
    nd::Array frames;
    std::optional<ImportRefusal> refusal;
  };
  /// A workspace array as a volume: a 2-D array becomes one frame, a 4-D array with 1, 3 or 4
  /// channels its first channel; any other shape is refused (Shape). Throws std::runtime_error
  /// for a value that is not an array.
  static WorkspaceArray workspaceVolume(const nd::Value& value);
  /// A workspace value as an OCTA volume: a mapping with "octa" stands for that entry, which
  /// must be an array (NotAnArray, naming variable `name`), then as workspaceVolume.
  static WorkspaceArray workspaceOcta(const QString& name, const nd::Value& value);
  /// Makes `volume` (three axes, not empty; as 32-bit floats) the only entry of a new set
  /// recorded under `pseudoPath` with no companions and no OCTA file: the session is reset
  /// (resetForVolume), the volume and its range, one empty "Default" map and the default
  /// curves are put in place, and the new volume is settled as after a load, with the boundary
  /// offsets chosen before kept and the label en-face not recorded as written back (see
  /// settleNewVolume). Throws std::invalid_argument before anything changes for any other
  /// array.
  void importVolume(const QString& pseudoPath, const nd::Array& volume);
  /// What adding the label maps of a file did: the names they were added under, in order, with
  /// one message (and log line) per 2-D map repeated over the depth; or why none was added.
  struct MapFileImport {
    QStringList added;
    QStringList infos;
    QStringList infoLogs;
    std::optional<MapRefusal> refusal;
  };
  /// Adds the label maps `read` from file `path` ("Load Label Map...", a dropped map file)
  /// after the existing maps under unique names, when LabelMapSet::checkImport takes them for
  /// the loaded volume, and makes the first of them current in the same step; their notes
  /// replace the notes unless they are empty. A refusal (also
  /// when no volume is loaded) names the file and changes nothing. Nothing is added, and
  /// nothing refused, when `read` holds no maps.
  MapFileImport addLabelMapFile(const QString& path, LabelMapsRead read);
  /// A label map imported from the workspace: the name it was added under, or the refusal.
  struct LabelImport {
    QString name;
    std::optional<ImportRefusal> refusal;
  };
  /// Adds workspace array `value` as a label map named after variable `name` (a taken name gets
  /// a suffix, LabelMapSet::uniqueName), made current in the same step. Refused, changing nothing: no volume or maps loaded
  /// (NoVolume), not three axes once a 2-D array is one frame (Shape), another shape than the
  /// volume's (Mismatch), values that LabelMapSet::checkImport refuses as labels (Values). The
  /// map is 8-bit and never shares the workspace buffer. Throws std::runtime_error (nothing
  /// changed) for a value that is not an array.
  LabelImport importLabelMap(const QString& name, const nd::Value& value);

 Q_SIGNALS:
  /// framesEdited changed `edit.frames` of map `name`: the views that show the map follow.
  void framesChanged(const QString& name, const voxmark::session::FramesEdit& edit);
  /// The tool settings `fields` (ToolSettings::Field bits) were set, from `origin` (see setTools).
  void toolsChanged(unsigned fields, const QObject* origin);
  /// A new volume is in place with its maps, current map, boundaries, slab, en-faces and counts
  /// (a load or a workspace import), or a failed load left none: every view shows it anew.
  void volumeChanged();
  /// The OCTA volume was put in place or taken away.
  void octaChanged();
  void frameChanged(int frame);
  void selectedLabelChanged(int row);
  void listPositionChanged(int index);
  void autoSaveChanged();
  void saveFolderChanged(const QString& folder);

 private:
  /// The end of every road a new volume comes by (a file load, a workspace import): the first
  /// map is current, the boundary choice is the curves' first and last layer (at offset 0 when
  /// `resetOffsets`, else with the offsets chosen before), the B-scans show frame 0, the slab,
  /// the display en-face and the current map's label en-face are built (that en-face recorded as
  /// written back when `recordWrittenBack`), the current map is counted, and volumeChanged is
  /// emitted.
  void settleNewVolume(bool resetOffsets, bool recordWrittenBack);
  bool _puttingVolumeInPlace = false;
  Navigation _nav;
  std::optional<LoaderSettings> _loaderSettings;
  /// Recounts `frames` of map `name` when its counts are current, else refreshCounts. With
  /// `step`, the record of what a write-back wrote into those frames, the voxel counts follow
  /// the values it recorded instead of a count of the frames.
  void countFrames(const QString& name, std::span<const std::int64_t> frames, const core::EnfaceUndo* step = nullptr);
  /// Forgets the counts of maps that are no longer in the set.
  void dropCountsOfRemovedMaps();

  bool _dirty = false;
  ToolSettings _tools;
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
