#pragma once
// The background worker of the workbench and the window-independent decisions around it.
//
// EnfaceSyncWorker plans the write-back of an en-face label edit into a label map (which
// columns take which label over which rows) from en-face-sized data alone; the GUI thread then
// applies the plan in place. It computes on the arrays it was given (copies the GUI thread took
// before start; the slab mask is shared and only read) and reports once through its own result
// signal, delivered queued to the GUI thread. QThread already has a `finished()` signal (end of run),
// so the result signal is called `finishedWithResult`. A computation that throws never leaves
// run(): it is logged and reported through `failedWithError` instead, and no result follows.
//
// The free functions decide, from plain values, what the window does with a result: whether
// it is still current (generation, token, map identity), whether the next write-back starts at
// once, and what the status bar's background-work field shows.

#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "nd/array.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/core/slab.h"
#include "zolvix_ext_voxmark/core/writeback.h"

namespace voxmark {

// ---- label-map identity ------------------------------------------------------------------------

/// Which map a background computation was made for. `serial` tells apart two maps that had the
/// same name at different times (a map deleted and added again, or replaced by a file);
/// `version` counts changes of the map's content (strokes, en-face write-backs and undos) since
/// the map got its serial.
struct MapIdentity {
  QString name;
  std::uint64_t serial = 0;
  std::uint64_t version = 0;
  bool operator==(const MapIdentity&) const = default;
  /// Same map (name and serial), whatever its version.
  bool sameMap(const MapIdentity& o) const { return name == o.name && serial == o.serial; }
};

/// Serial and version of every label map held. A serial is assigned when a map is loaded,
/// created or imported, the version touched when the map's content changes, and the entry
/// removed when the map is deleted.
class LabelMapIdentities {
 public:
  /// A new serial for `name` (version 0); replaces what the name had before.
  MapIdentity assign(const QString& name);
  /// Advances the version of `name`; returns the new identity, nothing for an unknown name.
  std::optional<MapIdentity> touch(const QString& name);
  /// Forgets `name`; results computed for it are then dropped.
  void remove(const QString& name);
  /// Forgets every map (a new volume replaces the map set).
  void clear();
  /// The identity `name` has now, nothing when it has none.
  std::optional<MapIdentity> identity(const QString& name) const;
  bool contains(const QString& name) const { return entries_.count(name) != 0; }

 private:
  struct Entry {
    std::uint64_t serial = 0;
    std::uint64_t version = 0;
  };
  std::map<QString, Entry> entries_;
  std::uint64_t next_serial_ = 1;
};

// ---- workers -----------------------------------------------------------------------------------

/// Registers the result types for queued connections (idempotent; the workers call it).
void registerWorkerMetaTypes();

/// What one en-face write-back worker computed: the columns to write into map `label_name`
/// and the edited label en-face they come from.
struct EnfacePlanResult {
  std::int64_t sync_token = -1;
  QString label_name;
  core::EnfaceWritePlan plan;
  nd::Array enface;  ///< the edited label en-face (the map's en-face once the plan is applied)
  /// Room for the plan's undo record, made by the worker (core::reserve_enface_undo); shared by
  /// the copies of the result, taken by the one that applies the plan. Absent when the worker
  /// made the record itself (it took the room).
  std::shared_ptr<core::EnfaceUndo> undoRoom;
  /// The record of applying `plan` to the map as the worker read it (core::record_enface_plan),
  /// when the worker was given the map's buffer: still the record of applying the plan while
  /// that buffer holds the map of the identity the worker was started for, at the same version,
  /// and no stroke is painting into it. Shared by the copies, taken by the one that applies it.
  std::shared_ptr<core::EnfaceUndo> record;
  /// The buffer `record` was made on (compared, never read through).
  const void* recordedBuffer = nullptr;
  /// The count of strokes begun when the worker was started: `record` is the plan's only if no
  /// stroke was begun since.
  std::uint64_t strokesBegun = 0;
};

class EnfaceSyncWorker : public QThread {
  Q_OBJECT
 public:
  /// Stores every argument in the attribute of the same name; arrays are taken as they are
  /// (`last_synced_enface` may be null). The worker only reads them; the caller may keep
  /// sharing them as long as it never writes into them (it replaces them, or writes through
  /// nd::Array::assign_copy, which leaves a buffer the worker holds alone). The worker never
  /// sees the label map: it plans from en-face-sized data, and the thread that owns the map
  /// applies the plan.
  EnfaceSyncWorker(std::int64_t generation, std::int64_t sync_token, QString label_name, nd::Array target_enface,
                   nd::Array last_synced_enface, std::int64_t upper_min, std::int64_t lower_max,
                   std::shared_ptr<const core::SlabMask> slab_mask, QObject* parent = nullptr);
  /// Destroying a running thread would abort the process: a worker destroyed with its parent
  /// disconnects its signals, so nothing reaches the dying receiver, and waits for its
  /// computation to end.
  ~EnfaceSyncWorker() override;

  const std::int64_t generation;
  const std::int64_t sync_token;
  const QString label_name;
  nd::Array target_enface;
  nd::Array last_synced_enface;
  const std::int64_t upper_min;
  const std::int64_t lower_max;
  const std::shared_ptr<const core::SlabMask> slab_mask;
  /// The map the plan is for, as the caller knew it when it started the worker; handed back
  /// with the result so the caller can tell whether the map is still the same.
  MapIdentity map_identity;
  /// The label map's buffer, when the caller gives it: the worker never writes a voxel of it.
  /// It has the pages the plan will write made resident (core::prefault_enface_plan), reads
  /// the planned voxels to make the plan's undo record (core::record_enface_plan), and then
  /// lets the buffer go. Whoever applies the plan uses that record only if the map was not
  /// changed since the worker was started (EnfacePlanResult::record).
  nd::Array map_pages;
  /// Whether to record the plan on `map_pages`: not when a stroke was being painted into the
  /// map as the worker was started (the worker may read the stroke's bytes).
  bool record_plan = true;
  /// The caller's count of strokes begun when it started the worker (EnfaceWriteBack::Hooks::
  /// strokesBegun), handed back with the result.
  std::uint64_t strokes_begun = 0;

  /// The failure text of the last run, empty after a successful one.
  QString errorMessage() const { return error_message_; }

  /// The result of the last successful run, stored before it is emitted, so that a caller that
  /// waited for the thread can take it without the event loop. Whoever takes it first gets it;
  /// afterwards (and after a failed run) nothing.
  std::optional<EnfacePlanResult> takeResult();

 Q_SIGNALS:
  /// The result of one successful run, emitted once (QThread::finished() only says that the
  /// thread ended, so the result has a signal of its own). `map` is `map_identity`.
  void finishedWithResult(std::int64_t generation, voxmark::EnfacePlanResult result, voxmark::MapIdentity map);
  /// A run that failed: no result follows.
  void failedWithError(std::int64_t generation, QString message);

 protected:
  /// Plans on the worker's own arrays (moved out of the attributes).
  void run() override;

 private:
  QString error_message_;
  QMutex result_mutex_;
  std::optional<EnfacePlanResult> result_;
};

// ---- decisions -----------------------------------------------------------------------------------

/// The write-back controller's state when a result arrives (see EnfaceWriteBack).
struct EnfaceSyncState {
  std::int64_t generation = 0;  ///< EnfaceWriteBack::generation
  std::int64_t sync_token = 0;  ///< EnfaceWriteBack::token
  bool timer_active = false;    ///< EnfaceWriteBack::timerActive()
  bool reschedule = false;      ///< EnfaceWriteBack::reschedule
  bool restore = false;         ///< EnfaceWriteBack::restore or ::redo (an undo or a redo waits)
};

enum class EnfaceResultFate {
  Accept,      ///< apply it to the map it was computed for
  Stale,       ///< generation or token is old
  Superseded,  ///< current, but another write-back is waiting
  MapGone,     ///< the map was deleted or replaced by another map of that name
};

struct EnfaceResultDecision {
  EnfaceResultFate fate = EnfaceResultFate::Stale;
  /// Start the next write-back at once (clear the rerun flag first).
  bool start_next = false;
  bool accepted() const { return fate == EnfaceResultFate::Accept; }
};

/// What to do with a write-back result of `result_generation` carrying `result_token`, made for
/// `computed_for`, given the write-back state and the maps held now:
/// - stale (generation or token differ) or superseded (timer active, rerun, undo or redo waiting):
///   dropped; the next write-back starts at once when anything is waiting;
/// - the map is gone (no identity under that name, or another serial): dropped, never written
///   into a map that merely has the same name;
/// - otherwise accepted, also when the map was edited meanwhile: the plan names only the
///   columns edited on the en-face and is applied to the map as it is now.
EnfaceResultDecision decideEnfaceSyncResult(std::int64_t result_generation, std::int64_t result_token,
                                            const EnfaceSyncState& state, const MapIdentity& computed_for,
                                            const LabelMapIdentities& maps);

/// An en-face snapshot taken while `taken_for` was shown may be written only into that map:
/// true when `current` is the same map (name and serial).
bool snapshotBelongsTo(const std::optional<MapIdentity>& taken_for,
                       const std::optional<MapIdentity>& current);

/// The queued and running background work that the status bar's field lists.
struct BackgroundWork {
  bool enface_timer_active = false;
  bool enface_worker_running = false;
  bool measurement_timer_active = false;
};

/// What `_updateBackgroundSyncStatus` writes: the field text and, when `message` is set, a
/// status-bar message shown for `message_timeout_ms` (0: until replaced).
struct BackgroundStatusUpdate {
  QString field_text;
  std::optional<QString> message;
  int message_timeout_ms = 0;
};

/// "Enface sync queued", "Syncing enface to volume", "Measurements queued" in this order for
/// the work present.
QStringList backgroundWorkTexts(const BackgroundWork& work);
/// With work: the texts joined by " | " and the message "Background processing…" without a
/// timeout. Without: an empty field, and "Ready" for 3000 ms only when `current_message` is
/// exactly "Background processing…"; any other message is left alone.
BackgroundStatusUpdate backgroundSyncStatus(const BackgroundWork& work,
                                            const QString& current_message);

}  // namespace voxmark

Q_DECLARE_METATYPE(voxmark::EnfacePlanResult)
Q_DECLARE_METATYPE(voxmark::core::MeasurementResult)
Q_DECLARE_METATYPE(voxmark::MapIdentity)
