#pragma once
// Writing en-face label edits back into the 3-D label map: every voxel of a (frame, A-scan)
// column whose en-face label changed takes the new label over the column's slab rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
