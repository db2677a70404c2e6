#pragma once
// The background write-back of en-face label edits into the label map they were made on.
//
// An edit on the en-face panel arrives as the panel's label image at the map's native size (the
// snapshot). A single-shot timer collects edits (50 ms, 0 ms for an undo); when it fires, one
// worker plans the write-back off the GUI thread (which columns take which label over which
// slab rows; it never reads the map) and its plan comes back queued. The plan is applied only
// while it is still current: counters (generation: one per started worker and per load; token:
// one per request and per load) and the identity of the map it was made for decide that, so a
// plan for a map that was deleted or replaced meanwhile is dropped, never written into a map
// that merely has the same name.
//
// A current plan is applied on this thread, in place, into the map's own buffer (the canvases
// and the 3-D view keep showing that buffer). The worker, given that buffer to read, also
// records what the plan changes; while the map is unchanged since (same identity and version,
// no stroke painting) this thread takes that record and writes only the voxels that change,
// else it applies and records the plan itself. What it changed is kept as the newest step of the
// map's en-face undo history: an undo writes the old values back only where a voxel still holds
// the written one, so B-scan strokes made since survive it, and keeps the step for a redo, which
// writes the new values again where a voxel still holds the old one. A new write-back drops the
// redo steps, as a new stroke does on a B-scan canvas.
//
// The controller asks through its hooks, which the window fills: whether a volume with its maps
// is loaded and the slab to write into (both read from the session), the en-face panel's label
// image, and whether a canvas is painting a stroke. Its signals tell what happened: `applied`
// reaches the session (counts, unsaved flag) and the window (what to redraw), `busyChanged` the
// status bar. flush() brings a waiting or running write-back to its end without running the event
// loop, so nothing else queued for the window (a dropped file, a deferred set-up step) runs in
// the middle of a save.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "nd/array.h"
#include "zolvix_ext_voxmark/session/enface_workers.h"
#include "zolvix_ext_voxmark/session/label_maps.h"

namespace voxmark::session {

class EnfaceWriteBack : public QObject {
  Q_OBJECT
 public:
  /// Rows [top, bottom) of every column (absent: row 0 and the map's depth), narrowed to the
  /// mask's rows when `useMask` is set and a mask is given. The mask is shared with the worker,
  /// which only reads it.
  struct Slab {
    std::optional<std::int64_t> top, bottom;
    std::shared_ptr<const core::SlabMask> mask;
    bool useMask = false;
  };
  /// What the controller asks the window for.
  struct Hooks {
    /// A volume with its maps is loaded (no write-back without one).
    std::function<bool()> active;
    /// The en-face panel's label image at the map's native size; invalid when there is none.
    std::function<nd::Array()> captureEnface;
    /// The rows the write-back fills: the slab of the current boundaries.
    std::function<Slab()> slab;
    /// True while a canvas is painting a stroke into the maps: a plan that arrives then is held
    /// (applyHeld()), so the stroke's own undo step never takes in what the plan wrote.
    std::function<bool()> painting;
    /// True while a canvas is painting a stroke into the maps; only asks (see `painting`). The
    /// worker's record of a plan is not used then: the stroke may have changed what it read.
    std::function<bool()> strokeActive;
    /// How many strokes into the maps have been begun so far (it only grows). A stroke paints
    /// into the map before its end advances the map's version, and one that is cancelled puts
    /// the old bytes back without advancing it: the worker's record is not used when a stroke
    /// was begun, or was being painted, while the worker might read the map.
    std::function<std::uint64_t()> strokesBegun;
  };
  /// What the write-backs did on this thread (the GUI thread), counted for the tests: records
  /// taken from the worker, plans applied and recorded here instead, the voxels this thread
  /// read to apply them (the planned voxels, twice) and those it wrote.
  struct Stats {
    std::int64_t recordsTaken = 0;
    std::int64_t recordsMadeHere = 0;
    std::int64_t voxelsVisitedHere = 0;
    std::int64_t voxelsWrittenHere = 0;
  };

  explicit EnfaceWriteBack(LabelMapSet& maps, QObject* parent = nullptr);
  /// Stops the timer and waits for a running worker; nothing is delivered afterwards.
  ~EnfaceWriteBack() override;

  Hooks hooks;
  Stats stats;

  // ---- state (public for the controller's own tests; others ask the queries below) ----------
  /// Collects edits; single shot.
  QTimer* timer = nullptr;
  /// The worker started last, while it runs or its result is not yet taken.
  QPointer<EnfaceSyncWorker> worker;
  /// Advances with each started worker and each cancel().
  std::int64_t generation = 0;
  /// Advances with each request and each cancel().
  std::int64_t token = 0;
  /// Run once more when the running worker ends (its inputs became stale).
  bool reschedule = false;
  /// An undo is waiting.
  bool restore = false;
  /// A redo is waiting.
  bool redo = false;
  /// The native-size label en-face to write back; kept after use (a rerun reuses it).
  nd::Array snapshot;
  /// The map shown when `snapshot` was taken; the snapshot may be written into that map only.
  std::optional<MapIdentity> snapshotMap;

  // ---- requests ----------------------------------------------------------------------------------
  /// Takes the panel's label image as the snapshot, for the current map; false when there is
  /// no image.
  bool captureSnapshot();
  /// A write-back request: token++, a snapshot (not while an undo or a redo waits), the timer
  /// restarted (50 ms, or 0 ms when `immediate`).
  void schedule(bool immediate = false);
  /// An undo request (label -1 from the en-face panel): runs at once.
  void requestUndo();
  /// A redo request (label -2 from the en-face panel): runs at once, as an undo does. An edit
  /// still waiting is written first and, being a new edit, leaves nothing to redo.
  void requestRedo();
  /// The timer's work: takes the last write-back back (an undo), writes the last one undone
  /// again (a redo), or starts a worker for the waiting edit; notes a rerun while a worker runs.
  void process();
  /// A worker's plan (or one handed in directly): applied when it is still current, then the
  /// next write-back starts when one is waiting.
  void finish(std::int64_t resultGeneration, EnfacePlanResult result, MapIdentity map);
  /// A B-scan stroke changed `frames` of map `name` (whose identity before the stroke was
  /// `identity`) while an en-face edit waits: the snapshot takes the stroke's en-face values
  /// where the user did not edit the en-face. Returns the label en-face the panel shows.
  nd::Array mergeStroke(const QString& name, const std::optional<MapIdentity>& identity,
                        const nd::Array& enface, const std::vector<std::int64_t>& frames);
  /// Applies a plan that arrived while a stroke was being painted, then runs an undo or redo
  /// asked for meanwhile (on the map it was asked for, when that is still the one shown).
  /// Nothing when none is held.
  void applyHeld();
  bool holding() const { return _held.has_value(); }
  /// Runs a waiting or running write-back to its end without running the event loop: the
  /// timer is stopped, a running worker waited for and its result taken from it and applied
  /// here; a rerun it asks for is done the same way. The queued result signal that arrives
  /// later finds the worker no longer current and is ignored.
  void flush();
  /// A new volume replaces the maps: nothing waiting survives, and results still on their way
  /// are stale.
  void cancel();

  bool timerActive() const { return timer && timer->isActive(); }
  bool workerRunning() const { return worker && worker->isRunning(); }
  /// A worker was started and its plan is not applied yet: it still runs, its result waits in
  /// the queue, or the plan is held until a stroke ends.
  bool inFlight() const { return !worker.isNull() || _held.has_value(); }
  /// An edit, an undo or a redo is still to be written: the timer runs, a plan is in flight,
  /// or a rerun, an undo or a redo waits. Nothing is pending after flush(), but an undo or a
  /// redo held for a stroke still being painted.
  bool pending() const { return timerActive() || inFlight() || reschedule || restore || redo || _heldUndo; }
  /// While `applied` is being emitted: the step that was written (a write-back's record, or the
  /// step an undo reverted or a redo wrote again), whose runs hold every voxel it may have
  /// changed. Null at any other time, and for a report that wrote nothing.
  const core::EnfaceUndo* written() const { return _written; }
  /// An undo waits to be run.
  bool undoWaiting() const { return restore; }
  /// A redo waits to be run.
  bool redoWaiting() const { return redo; }

 Q_SIGNALS:
  /// The timer or the worker started or stopped (the status bar lists them).
  void busyChanged();
  /// A write-back (`undo` false), or an undo or a redo of one (`undo` true: the en-face panel
  /// is to show the map again), changed map `name` in place, and its label en-face; `frames`
  /// holds a voxel that changed (ascending). An undo or redo that found nothing to write is
  /// reported too, with no frames: the map is unchanged, and the views show it again.
  void applied(const QString& name, bool undo, const QList<int>& frames);

 private:
  /// Takes the last write-back of map `name` back, or with `again` writes the last one undone
  /// again (a redo).
  void undoLast(const QString& name, bool again = false);
  /// Emits `applied`, with `step` as written() meanwhile.
  void reportApplied(const QString& name, bool undo, const QList<int>& frames, const core::EnfaceUndo* step);
  LabelMapSet& _maps;
  const core::EnfaceUndo* _written = nullptr;
  /// A worker's plan taken while a stroke was being painted, with its generation and map.
  struct Held {
    std::int64_t generation;
    EnfacePlanResult result;
    MapIdentity map;
  };
  std::optional<Held> _held;
  /// An undo (`again` false) or a redo asked for while a stroke was being painted, with the
  /// map it was asked for.
  struct HeldUndo {
    bool again;
    MapIdentity map;
  };
  std::optional<HeldUndo> _heldUndo;
};

}  // namespace voxmark::session
