#pragma once
// Writing en-face label edits back into the 3-D label map: every voxel of a (frame, A-scan)
// column whose en-face label changed takes the new label over the column's slab rows.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nd/array.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/core/slab.h"

namespace voxmark::core {

struct EnfaceDiffStats {
  std::int64_t changed_columns = 0;  ///< en-face pixels that differ from the last synced image
  std::int64_t written_voxels = 0;   ///< voxels assigned (including those that kept their value)
};

/// Writes the changed columns of `current_enface` into `volume_mask` in place. A column is
/// changed where `current_enface` differs from `last_synced_enface`, or everywhere when that is
/// null or of another shape. In a changed column the rows upper_min..lower_max-1 inside the slab
/// mask (every one of them when `slab_mask` is null) take the en-face value, 0 included. When
/// `volume_histogram` is given it is updated by the voxels that changed value, so counts need
/// no second pass over the map. Only the changed columns are visited.
/// Both arrays must be uint8, the en-face (frames, width) of the map; throws nd::ArrayError
/// otherwise, for a mask that does not match the slab, or rows beyond the map's depth.
EnfaceDiffStats apply_enface_diff(nd::Array& volume_mask, const nd::Array& current_enface,
                                  const nd::Array& last_synced_enface, std::int64_t upper_min,
                                  std::int64_t lower_max, const SlabMask* slab_mask,
                                  Histogram256* volume_histogram = nullptr);

/// A new label map: a copy of `volume_mask` with the changed columns written (see above); the
/// argument is never changed.
nd::Array _sync_enface_diff_to_volume(const nd::Array& volume_mask, const nd::Array& current_enface,
                                      const nd::Array& last_synced_enface, std::int64_t upper_min,
                                      std::int64_t lower_max, const SlabMask* slab_mask);

/// The columns an en-face edit writes into a label map, worked out from en-face-sized data
/// alone (the edited label en-face, the one last synced and the slab), so that it can be made
/// on a worker while the map itself stays with the thread that paints it.
struct EnfaceWritePlan {
  /// One changed column: map rows [row_begin, row_end) of A-scan `x` take `value`. The interval
  /// is empty where the slab mask holds no row of the column.
  struct Column {
    std::int32_t x = 0;
    std::int32_t row_begin = 0, row_end = 0;
    std::uint8_t value = 0;
  };
  std::int64_t frames = 0, width = 0;          ///< the en-face (frames, width) it was made for
  std::int64_t upper_min = 0, lower_max = 0;   ///< slab rows; the map must be lower_max deep
  std::vector<std::int32_t> frame_ids;         ///< frames with a changed column, ascending
  std::vector<std::int64_t> frame_begin;       ///< frame_ids.size() + 1 offsets into `columns`
  std::vector<Column> columns;                 ///< changed columns frame by frame, ascending x
  std::int64_t voxels = 0;                     ///< voxels the plan assigns (sum of the intervals)

  std::int64_t changed_columns() const { return static_cast<std::int64_t>(columns.size()); }
  bool empty() const { return columns.empty(); }
  std::size_t bytes() const {
    return sizeof(EnfaceWritePlan) + frame_ids.capacity() * sizeof(std::int32_t) +
           frame_begin.capacity() * sizeof(std::int64_t) + columns.capacity() * sizeof(Column);
  }
};

/// The plan of writing `target_enface` into a label map: the columns that `apply_enface_diff`
/// would write with the same arguments (changed where `target_enface` differs from
/// `last_synced_enface`, everywhere when that is null or of another shape), each with its slab
/// rows. Never reads a map. An empty or inverted row range gives an empty plan. Throws
/// nd::ArrayError for an en-face that is not 2-D uint8, a negative row or a slab mask that does
/// not match the slab (frames, lower_max - upper_min, width).
EnfaceWritePlan plan_enface_writeback(const nd::Array& target_enface, const nd::Array& last_synced_enface,
                                      std::int64_t upper_min, std::int64_t lower_max,
                                      const SlabMask* slab_mask);

/// What an en-face write-back changed in a label map, enough to take it back and to write it
/// again: the voxels whose value changed, as runs of flat offsets inside their frame (stretches
/// of one row), with the values before and after.
/// Memory: two bytes per changed voxel plus twelve per run.
struct EnfaceUndo {
  struct Run {
    std::int32_t frame, start, length;  ///< `start` is the offset inside the frame (row * width + x)
  };
  nd::Shape shape;                      ///< the map it was recorded on (frames, depth, width)
  std::vector<Run> runs;                ///< by frame, then by offset
  std::vector<std::uint8_t> before, after;  ///< one per voxel of the runs, in their order
  std::vector<std::int64_t> frames;     ///< frames holding a changed voxel, ascending
  /// How many B-scan strokes had begun when the step was recorded into a history (the count
  /// zolvix::labelStrokesBegun() gives); it stays with the step when it is undone and redone.
  /// A step stamped before a stroke began cannot have found that stroke's value in the map.
  std::uint64_t strokesBegun = 0;

  bool empty() const { return runs.empty(); }
  std::size_t bytes() const {
    return sizeof(EnfaceUndo) + shape.capacity() * sizeof(std::int64_t) + runs.capacity() * sizeof(Run) +
           before.capacity() + after.capacity() + frames.capacity() * sizeof(std::int64_t);
  }
  /// Writes `before` back where the voxel still holds `after`: a voxel changed since (a B-scan
  /// stroke over part of the written area) keeps its new value. Updates `hist` by the voxels
  /// restored and returns the frames where a voxel was restored, ascending. Throws
  /// nd::ArrayError, before writing anything, for a map of another type or shape than the one
  /// recorded or an undo whose runs do not fit it. An empty undo does nothing.
  std::vector<std::int64_t> revert(nd::Array& map, Histogram256* hist = nullptr) const;
  /// The mirror of revert (a redo): writes `after` back where the voxel still holds `before`,
  /// so a voxel changed since the undo keeps its new value. Same checks, result and counts.
  std::vector<std::int64_t> reapply(nd::Array& map, Histogram256* hist = nullptr) const;
  /// Columns [x0, x1) and rows [y0, y1) of a frame.
  struct Box {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
  };
  /// The smallest box of frame `frame` that holds every recorded voxel of that frame (all a
  /// revert or reapply can write there); empty when none is recorded there. Reads that frame's
  /// runs only.
  Box frame_box(std::int64_t frame) const;

 private:
  /// Writes `to` where the voxel holds `from` (one value of each per recorded voxel).
  std::vector<std::int64_t> write_back(nd::Array& map, Histogram256* hist, const std::vector<std::uint8_t>& from,
                                       const std::vector<std::uint8_t>& to) const;
};

/// The en-face write-backs of one label map that can be undone, and those undone that can be
/// redone, newest last. Within a memory and a depth limit: the redo steps and then the oldest
/// undo steps go first; the newest undo step is kept whatever its size.
class EnfaceHistory {
 public:
  static constexpr std::size_t kMemoryLimit = std::size_t(256) << 20;
  static constexpr std::size_t kDepthLimit = 500;

  /// A new write-back: kept as the newest undo step (also when it changed no voxel, so that an
  /// undo takes back that edit and not the one before it); the redo steps are dropped.
  void push(EnfaceUndo step);
  /// Takes the newest undo step back in `map` (EnfaceUndo::revert) and keeps it for a redo;
  /// the frames where a voxel was restored. Nothing to undo: nothing changes, no frames.
  /// A step that does not fit `map` throws before anything is written, and the history is
  /// dropped: its steps were recorded on another map.
  std::vector<std::int64_t> undo(nd::Array& map, Histogram256* hist = nullptr);
  /// The mirror of undo: writes the newest undone step again (EnfaceUndo::reapply) and keeps it
  /// for an undo.
  std::vector<std::int64_t> redo(nd::Array& map, Histogram256* hist = nullptr);
  /// The step the next undo takes back; null when there is none.
  const EnfaceUndo* nextUndo() const { return _undo.empty() ? nullptr : &_undo.back(); }
  /// The step the next redo writes again; null when there is none.
  const EnfaceUndo* nextRedo() const { return _redo.empty() ? nullptr : &_redo.back(); }
  std::size_t undoDepth() const { return _undo.size(); }
  std::size_t redoDepth() const { return _redo.size(); }
  std::size_t bytes() const { return _bytes; }
  /// Voxels of frame `frame` at the flat offsets `offsets` (inside the frame, ascending) held
  /// `found[i]` only for a while: the B-scan stroke numbered `stroke` (the value of
  /// zolvix::labelStrokesBegun() once it had begun) painted it and was dropped. They held
  /// `instead[i]` without it. Every step, to undo or to redo, recorded while that stroke was
  /// painted (EnfaceUndo::strokesBegun at least `stroke`) that recorded such a voxel as holding
  /// `found[i]` before it wrote records `instead[i]` there instead, so undoing it brings back
  /// what the voxel held without the passing value. A step recorded before the stroke began
  /// found what the voxel held then, even where that equals the stroke's value: it stays as
  /// recorded. Returns the number of voxels restated. The spans are of one length.
  std::int64_t restateBefore(std::int64_t frame, const std::vector<std::int32_t>& offsets,
                             const std::vector<std::uint8_t>& found, const std::vector<std::uint8_t>& instead,
                             std::uint64_t stroke);
  /// Lowers (or raises) the limits; the oldest steps go until both hold.
  void setLimits(std::size_t memory, std::size_t depth);
  void clear();

 private:
  /// Writes the newest step of `from` into `map` (forward: reapply, else revert) and moves it
  /// to `to`.
  std::vector<std::int64_t> transfer(std::deque<EnfaceUndo>& from, std::deque<EnfaceUndo>& to, nd::Array& map,
                                     Histogram256* hist, bool forward);
  void enforceLimits();
  std::deque<EnfaceUndo> _undo, _redo;
  std::size_t _bytes = 0;
  std::size_t _memoryLimit = kMemoryLimit;
  std::size_t _depthLimit = kDepthLimit;
};

/// Writes `plan` into `map` in place (frames in parallel) and returns what changed: only the
/// voxels whose value changed are recorded, and `frames` lists the frames that hold one. The map
/// then holds what `apply_enface_diff` gives with the plan's arguments, byte for byte. When
/// `hist` is given it is updated by the changed voxels. Throws nd::ArrayError, before writing
/// anything, for a map that is not 3-D uint8, whose (frames, width) is not the plan's, that is
/// less deep than the plan's rows, or for a plan that is not well formed. Made for the thread
/// that owns the map: it reads the planned voxels twice (to size the record once, then to write
/// them), and nothing else may change the map meanwhile. The record is made in `room` when
/// its buffers are large enough (see reserve_enface_undo), else in memory of its own.
EnfaceUndo apply_enface_plan(nd::Array& map, const EnfaceWritePlan& plan, Histogram256* hist = nullptr,
                             EnfaceUndo room = {});

/// The record apply_enface_plan would make on `map` as it is now, without writing a voxel: the
/// map is only read (twice, as apply_enface_plan reads it), so this can run on a worker while
/// the map stays with the thread that paints it. As long as the map is not changed meanwhile,
/// the record's reapply() then leaves the map byte for byte as apply_enface_plan would, writing
/// only the voxels that change. `hist`, `room` and the checks are those of apply_enface_plan.
EnfaceUndo record_enface_plan(const nd::Array& map, const EnfaceWritePlan& plan, Histogram256* hist = nullptr,
                              EnfaceUndo room = {});

/// Room for the record of applying `plan`: the value buffers at the size of its planned voxels
/// (no plan changes more), written once, so that their memory is the process's before the plan
/// is applied. Made by the thread that plans, so the one that applies the plan (the GUI thread)
/// neither zero-fills nor faults in megabytes of fresh pages; that was most of its time.
EnfaceUndo reserve_enface_undo(const EnfaceWritePlan& plan);

/// Asks the system to make the pages of `map` that `plan` writes (the slab rows of its frames)
/// resident and writable, as a write would, without reading or changing a voxel: safe while
/// another thread reads or writes the map. Made for the planning thread, so that the thread
/// that applies the plan does not fault in fresh pages of frames nobody painted before (their
/// memory is the system's zero page until written). Does nothing for a map the plan does not
/// fit, or where the system cannot do it.
void prefault_enface_plan(const nd::Array& map, const EnfaceWritePlan& plan);

/// What one en-face synchronisation returns.
struct EnfaceSyncResult {
  std::int64_t sync_token = -1;
  std::string label_name;
  nd::Array volume_mask;        ///< the map after the write-back or the undo
  nd::Array volume_mask_prev;   ///< the state that the next undo restores
  nd::Array enface_image_mask;  ///< the map's label en-face
  bool is_restore = false;
  MeasurementResult measurements;
};

/// The inputs of one synchronisation. The arrays belong to the job (the caller hands over
/// copies); the slab mask is shared and only read.
struct EnfaceSyncJob {
  std::int64_t generation = 0;
  std::int64_t sync_token = 0;
  std::string label_name;
  nd::Array initial_volume;       ///< the map as it was when the job was made
  nd::Array initial_prev;         ///< its previous state (read by an undo only)
  nd::Array target_enface;        ///< the edited label en-face (write-back only)
  nd::Array last_synced_enface;   ///< the label en-face last synced, or null
  bool restore = false;
  std::uint32_t upper_min = 0, lower_max = 0;
  std::shared_ptr<const SlabMask> slab_mask;
  bool use_slab_mask = false;
  /// Histogram of `initial_volume` when the caller knows it; lets the write-back update the
  /// counts from the changed voxels alone.
  std::optional<Histogram256> initial_histogram;
};

/// The computation of the background synchronisation:
/// - undo: the map and its previous state both become `initial_prev` (two buffers), the label
///   en-face is the maximum projection of it over the slab;
/// - write-back: the previous state is `initial_volume` (moved, not copied), the map a copy of
///   it with the changed columns written, the label en-face a copy of `target_enface`;
/// and the measurements of the new map and its label en-face.
EnfaceSyncResult run_enface_sync(EnfaceSyncJob job);

}  // namespace voxmark::core
