#pragma once
// The label maps of the loaded volume and the label catalogue they are painted with.
//
// LabelMapSet keeps, per map name and in insertion order, the 8-bit label volume, its label
// en-face (the maximum over the slab rows of each column), the en-face as last written back
// (the base the en-face write-back diffs against), what its en-face write-backs changed (so
// that an en-face undo can take them back and a redo write them again), and the map's identity (serial and version) that
// tells background results whether they are still for this map. It also keeps the notes saved with the maps and the name of the current map.
// The storage members are public and keep the types the window used before, so code that reads
// or writes them directly goes on working; the operations keep them in step with one another.
//
// Both classes report a change that needs saving through `edited()`; the Session turns that
// into its unsaved-changes flag.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "nd/array.h"
#include "nd/value.h"
#include "zolvix_ext_voxmark/core/label_catalogue.h"
#include "zolvix_ext_voxmark/core/slab.h"
#include "zolvix_ext_voxmark/core/writeback.h"
#include "zolvix_ext_voxmark/session/enface_workers.h"

namespace voxmark::session {

/// One label map as handles into the set's storage (the arrays share its buffers).
struct LabelMap {
  QString name;
  nd::Array labels;        ///< uint8 (frames, depth, width)
  nd::Array enface;        ///< label en-face (frames, width); invalid until built
  nd::Array syncedEnface;  ///< label en-face as last written back; invalid when none recorded
  /// What the last en-face write-back changed, which the next en-face undo takes back; null
  /// when there is nothing to undo. Points into the set's storage.
  const core::EnfaceUndo* undo = nullptr;
  std::optional<MapIdentity> id;
};

/// The rows a label en-face is projected over: [top, bottom) of every column, or the slab
/// mask's rows of each column when `useMask` is set and a mask is given.
/// An absent `top` is row 0, an absent `bottom` the map's depth.
struct EnfaceSlab {
  std::optional<std::int64_t> top;
  std::optional<std::int64_t> bottom;
  const core::SlabMask* mask = nullptr;
  bool useMask = false;
};

/// Label maps read from a file or taken from elsewhere, checked against the volume: 8-bit maps
/// of the volume's shape ready to merge, or the reason the whole set is refused.
struct LabelMapImport {
  nd::Dict maps;
  /// One message per 2-D map that was repeated over the depth, in map order (shown to the
  /// user), and the matching log lines.
  QStringList infos;
  QStringList infoLogs;
  /// The message for the first map that cannot be taken; nothing is merged when it is set.
  QString refusal;
  /// The refusal is about the map's values (a value that cannot be a label), not its shape.
  bool notALabelMap = false;
  bool ok() const { return refusal.isEmpty(); }
};

/// Label maps from a file (or a label loader) that the session did not take: the file they came
/// from and why. Nothing of them entered the session.
struct MapRefusal {
  /// The label-map file; empty when the label loader was asked for an entry without one.
  QString path;
  /// Why, as the user reads it.
  QString reason;
  /// The refusal is about the values (a value that cannot be a label), not the shape or the
  /// reading of the file.
  bool notALabelMap = false;
  /// The reason is what the label loader returned, not the file's content.
  bool loaderAnswer = false;
};

/// What a B-scan edit did to a map: its identity before the edit and its updated label en-face.
struct FramesEdit {
  std::optional<MapIdentity> identityBefore;
  nd::Array enface;
  std::vector<std::int64_t> frames;  ///< the frames edited, in the order given
  /// The label en-face the en-face panel shows: `enface`, or, while an en-face edit waits for
  /// its write-back, that edit merged with the stroke (set by Session::framesEdited).
  nd::Array shown;
  /// The canvas that made the edit and shows it already (a stroke); null for other edits.
  const QObject* origin = nullptr;
};

class LabelMapSet : public QObject {
  Q_OBJECT
 public:
  explicit LabelMapSet(QObject* parent = nullptr);

  // ---- storage -------------------------------------------------------------------------------
  /// Label maps by name in insertion order (uint8, shaped like the volume); absent before a load.
  std::optional<nd::Dict> maps;
  /// Per map the en-face write-backs it can undo and redo (absent: nothing to undo or redo).
  /// Whatever drops a map's undo steps drops its redo steps with them.
  std::map<QString, core::EnfaceHistory> undos;
  /// Per map its label en-face; an entry holding nothing is built when first needed.
  std::optional<nd::Dict> enfaces;
  /// Per map the label en-face as last written back. Never written in place while anything
  /// else holds an entry's buffer (a write-back worker reads it): setSyncedEnface() writes into
  /// a buffer only it holds, else replaces it.
  nd::Dict syncedEnfaces;
  /// Serial and version per map name. A map gets a new serial whenever it is loaded, created
  /// or imported; its version advances with every change of its content.
  LabelMapIdentities identities;
  /// Notes saved with the maps.
  QString notes;

  // ---- lookup --------------------------------------------------------------------------------
  /// Map names in insertion order.
  QStringList names() const;
  bool contains(const QString& name) const;
  /// The label volume of `name` in the storage, null when there is no such array.
  nd::Array* labels(const QString& name);
  /// What the next en-face undo of `name` takes back, null when there is nothing to undo or
  /// it changed no voxel.
  const core::EnfaceUndo* undo(const QString& name) const;
  /// Handles to every part of map `name`; nothing when the set has no array of that name.
  std::optional<LabelMap> find(const QString& name) const;
  /// As find, but throws nd::ValueError naming the map when there is none.
  LabelMap at(const QString& name) const;

  /// The current map's name (the one the views show); empty when none is.
  const QString& current() const { return _current; }
  /// Makes `name` current (empty: none); currentMapChanged is emitted when it changes.
  void setCurrent(const QString& name);

  // ---- whole-set changes ---------------------------------------------------------------------
  /// No maps, no notes, no identities (before a new volume is put in place).
  void clear();
  /// The maps of a freshly loaded volume: `u8maps` in order, or one empty "Default" map of
  /// `shape` when there are none; each with a new serial, nothing to undo or redo and an
  /// en-face built on demand. No en-face counts as written back yet.
  void replaceAll(std::optional<nd::Dict> u8maps, const nd::Shape& shape, const QString& notes);

  // ---- single maps ---------------------------------------------------------------------------
  /// Adds an empty map `name` of `volumeShape` with an empty en-face, which counts as written
  /// back; false (nothing changes) when the name is taken. The map's memory is neither written
  /// nor read here, and costs nothing until it is painted (see projectEnface).
  bool addEmpty(const QString& name, const nd::Shape& volumeShape);
  /// Removes map `name` and everything kept for it.
  void remove(const QString& name);
  /// Appends `u8maps` after the existing maps under unique names (see uniqueName), forgets
  /// every map's en-face undo and redo (an undo right after an import changes nothing) and
  /// replaces the notes when `newNotes` is not empty; the appended names.
  QStringList merge(const nd::Dict& u8maps, const QString& newNotes = {});
  /// Appends one map under a unique name derived from `base` (as merge); the name it got.
  QString addFromArray(const QString& base, const nd::Array& u8map);
  /// Replaces the notes (marks the set edited).
  void setNotes(const QString& text);

  /// `base` when it is not taken, else the first of base_1, base_2, ... that is not.
  static QString uniqueName(const QString& base, const QStringList& taken);
  /// The one rule every label map passes before it enters the session, whichever road it came
  /// by (a volume's companion file or label loader, "Load Label Map...", a dropped map file, a
  /// workspace variable). Checks `maps` for a volume of `volumeShape`: every map must be an
  /// array of that shape (a 2-D (frames, width) map is repeated over the depth) whose values
  /// are whole numbers 0..255 (core::convert_label_map), in any element type and however many
  /// distinct values it holds; maps of another element type are converted to 8 bit without
  /// loss. The first map that fails refuses the whole set, with its reason; an entry that is
  /// not an array is refused too.
  static LabelMapImport checkImport(nd::Dict maps, const nd::Shape& volumeShape);

  /// The label en-face of `map` (frames, depth, width) over rows [top, bottom), or the rows of
  /// the slab mask when `useMask` is set: core::_generateEnfaceImage's "Maximum" without
  /// stretching. Frames whose memory was never touched (nd::Array::untouched_subs: a new map,
  /// or the frames of one that nobody painted) are zeros and give zero rows without being read:
  /// reading never-touched memory can cost a page of real memory per page read (on systems
  /// that map no shared zero page for it), so an empty map would cost its full size as soon as
  /// its en-face is built.
  static nd::Array projectEnface(const nd::Array& map, std::int64_t top, std::int64_t bottom,
                                 const core::SlabMask* mask, bool useMask);

  // ---- identity and en-faces -----------------------------------------------------------------
  /// The identity of map `name` now; nothing, and the name forgotten, when there is no map. A
  /// map put into the storage directly (not through these operations) gets a serial here.
  std::optional<MapIdentity> identity(const QString& name);
  /// Records a copy of `enface` as the label en-face last written back for `name` (an invalid
  /// array removes the record), in the record's own buffer when nothing else holds it.
  void setSyncedEnface(const QString& name, const nd::Array& enface);
  /// The label en-face of `name`, projected over `slab` from the map when its entry holds
  /// nothing yet. Throws nd::ValueError when the map or its en-face entry is missing.
  nd::Array ensureEnface(const QString& name, const EnfaceSlab& slab);

  /// The canvases changed `frames` of map `name` (all frames when none are given): the frames
  /// are copied from `source` when it is another buffer, the map's version advances, the set
  /// is marked edited and the en-face rows of those frames are projected again over `slab`.
  /// Throws (changing nothing) for an unknown map, a source of another shape or type, or a
  /// frame outside the map.
  FramesEdit framesEdited(const QString& name, const nd::Array& source, std::optional<std::vector<std::int64_t>> frames,
                          const EnfaceSlab& slab);

 Q_SIGNALS:
  /// Something saved with the maps changed.
  void edited();
  void currentMapChanged(const QString& name);
  /// Maps were added, removed or replaced (the names may be the same as before).
  void mapsChanged();

 private:
  QString _current;
};

/// The labels the maps are painted with; the built-in catalogue until another is set.
class LabelCatalogue : public QObject {
  Q_OBJECT
 public:
  explicit LabelCatalogue(QObject* parent = nullptr);

  /// The list in use; absent until first needed (list() then fills in the built-in one).
  std::optional<core::LabelList> entries;

  const core::LabelList& list();
  /// The colour table of list().
  nd::Array colorTable();
  enum class AddResult { Added, Duplicate, Full };
  /// Appends `entry` unless its name is taken or an 8-bit map could not hold its value.
  AddResult append(core::LabelEntry entry);
  /// Replaces the whole list.
  void set(core::LabelList list);

 Q_SIGNALS:
  /// The list changed (it is saved with the maps).
  void edited();
};

}  // namespace voxmark::session

Q_DECLARE_METATYPE(voxmark::session::FramesEdit)
