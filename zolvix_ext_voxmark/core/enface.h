#pragma once
// En-face projections: a (frames, depth, width) volume projected over its slab rows
// [upper_min, lower_max) along depth into a (frames, width) image.
//
// "masked" below means use_slab_mask is true and a slab mask is given; a voxel is inside the
// mask when its column's row interval holds it. All projections read only the slab rows, one
// frame at a time to whichever thread of nd::parallel_for is free, each frame's rows in memory
// order.

#include <cstdint>
#include <span>
#include <string_view>

#include "nd/array.h"
#include "zolvix_ext_voxmark/core/slab.h"

namespace voxmark::core {

enum class ProjectionKind { Mean, Maximum, Minimum, Thickness };

/// "Mean", "Maximum", "Minimum", "Thickness" (exact text, case included); any other text is Mean.
ProjectionKind projection_kind(std::string_view projectType);

/// The projection P before it is stretched, as a float32 or float64 (frames, width) array.
/// Its element type is float32 exactly where the same computation in numpy gives float32
/// (that decides the precision of the stretch); the values are those numpy computes:
/// - Mean: mean of the slab rows (inside the mask when masked, 0.0 where a column has none);
///   float32 for a float32 volume unmasked, else float64.
/// - Maximum: largest of 0 and the slab values (rows outside the mask count as 0).
/// - Minimum: smallest of 65535 and the slab values inside the mask; 65535 where none.
/// - Thickness: lower_max - upper_min everywhere, or the slab rows of each column when masked.
/// With lower_max <= upper_min the result is float64 zeros. NaN voxels are skipped by Maximum
/// and Minimum. Throws nd::ArrayError for a volume that is not 3-D numeric, or a mask that does
/// not match the slab of the volume.
nd::Array project_enface(const nd::Array& volumeData, std::int64_t upper_min,
                         std::int64_t lower_max, const SlabMask* slab_mask,
                         ProjectionKind kind, bool use_slab_mask);

/// Stretches P onto 0..255: (p - lo) * 255 / (hi - lo + 1e-6) with the fraction dropped, in
/// single precision for a float32 P and in double precision otherwise. NaN pixels give 0.
nd::Array stretch_to_u8(const nd::Array& P);
/// P to 8-bit by dropping the fraction; values outside 0..255 saturate, NaN gives 0.
nd::Array truncate_to_u8(const nd::Array& P);

/// The en-face image (8-bit, (frames, width)) of `volumeData` under `projectType`, stretched
/// when `normalize` is true.
nd::Array _generateEnfaceImage(const nd::Array& volumeData, std::int64_t upper_min,
                               std::int64_t lower_max, const SlabMask* slab_mask = nullptr,
                               std::string_view projectType = "Mean", bool normalize = true,
                               bool use_slab_mask = false);

/// The mean projection (float64; float32 for an unmasked float32 volume); zeros when the slab
/// holds no row of the volume.
nd::Array _proj_mean_enface(const nd::Array& volume_data, std::int64_t upper_min,
                            std::int64_t lower_max, const SlabMask* slab_mask,
                            bool use_slab_mask);

/// The largest of 0 and the slab values of each column (values outside the mask count as 0
/// when use_slab_mask is true), as 8-bit. For a label map this is its label en-face.
nd::Array _generate_enface_max_projection(const nd::Array& volume_data, std::int64_t upper_min,
                                          std::int64_t lower_max, const SlabMask* slab_mask,
                                          bool use_slab_mask = false);

/// Recomputes the rows `frames` of an 8-bit label en-face (frames, width) from the label map,
/// as `_generate_enface_max_projection` computes them; the other rows stay. For the update
/// after an edit of a few B-scans: a frame is read only where its memory was ever touched
/// (nd::Array::touched_within), so a stroke's first edit of a frame costs no page faults in
/// the rest of it.
void update_enface_max_projection_frames(nd::Array& enface, const nd::Array& volume_data,
                                         std::span<const std::int64_t> frames,
                                         std::int64_t upper_min, std::int64_t lower_max,
                                         const SlabMask* slab_mask, bool use_slab_mask = false);

}  // namespace voxmark::core
