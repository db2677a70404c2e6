#include "zolvix_ext_voxmark/core/writeback.h"

#include <algorithm>
#include <string>
#include <vector>

#include "nd/parallel.h"
#include "zolvix_ext_voxmark/core/enface.h"

namespace voxmark::core {

using nd::ArrayError;
using nd::DType;

EnfaceDiffStats apply_enface_diff(nd::Array& volume_mask, const nd::Array& current_enface,
                                  const nd::Array& last_synced_enface, std::int64_t upper_min,
                                  std::int64_t lower_max, const SlabMask* slab_mask,
                                  Histogram256* volume_histogram) {
  if (!volume_mask.valid() || volume_mask.ndim() != 3 || volume_mask.dtype() != DType::u8)
    throw ArrayError("en-face write-back needs a 3-D uint8 label map");
  if (!current_enface.valid() || current_enface.ndim() != 2 || current_enface.dtype() != DType::u8)
    throw ArrayError("en-face write-back needs a 2-D uint8 label en-face");
  const std::int64_t F = volume_mask.dim(0), Dv = volume_mask.dim(1), W = volume_mask.dim(2);
  if (current_enface.shape() != nd::Shape{F, W})
    throw ArrayError("label en-face of shape " + nd::shape_str(current_enface.shape()) +
                     " does not match the label map's (frames, width) " + nd::shape_str({F, W}));
  if (upper_min < 0 || lower_max < 0) throw ArrayError("en-face write-back: negative slab row");
  const std::int64_t D = lower_max - upper_min;
  EnfaceDiffStats stats;
  // An empty or inverted row range writes nothing (there is no slab row to take the label).
  if (D <= 0) return stats;
  if (lower_max > Dv)
    throw ArrayError("slab rows " + std::to_string(upper_min) + ".." + std::to_string(lower_max) +
                     " exceed the label map depth " + std::to_string(Dv));
  if (slab_mask && slab_mask->shape() != nd::Shape{F, D, W})
    throw ArrayError("slab mask of shape " + nd::shape_str(slab_mask->shape()) +
                     " does not match the slab " + nd::shape_str({F, D, W}));

  const std::uint8_t* cur = current_enface.data<std::uint8_t>();
  const bool compare = last_synced_enface.valid() && last_synced_enface.shape() == current_enface.shape();
  // A last en-face of another element type is compared by value.
  nd::Array last_u8 = compare ? (last_synced_enface.dtype() == DType::u8
                                     ? last_synced_enface
                                     : last_synced_enface.astype(DType::u8))
                              : nd::Array();
  const std::uint8_t* last = compare ? last_u8.data<std::uint8_t>() : nullptr;
  std::uint8_t* vol = volume_mask.data<std::uint8_t>();

  // Per thread: the counts it changed, the columns of the current frame, and the voxels that
  // lose a label, counted in four tables (by column position) so that runs of one old value do
  // not serialise on one counter; the gained label is counted per column.
  struct PerThread {
    Histogram256 local{};
    std::uint32_t lost[4][256] = {};
    std::vector<std::int32_t> cols;
    std::vector<std::uint32_t> gained;
    std::int64_t changed = 0, written = 0;
  };
  // Frames are handed out one at a time: most have no changed column and cost next to nothing.
  const int threads = nd::threads_for_bytes(F * D * W);
  std::vector<PerThread> parts(static_cast<std::size_t>(threads));
  nd::parallel_for(F, 1, threads, [&](std::int64_t f0, std::int64_t f1, int slot) {
    PerThread& part = parts[static_cast<std::size_t>(slot)];
    Histogram256& local = part.local;
    auto& lost = part.lost;
    std::vector<std::int32_t>& cols = part.cols;
    std::vector<std::uint32_t>& gained = part.gained;
    // Counted in locals: the byte stores below could alias anything reached by reference.
    std::int64_t changed = 0, written = 0;
    for (std::int64_t f = f0; f < f1; ++f) {
      cols.clear();
      const std::uint8_t* c = cur + f * W;
      if (last) {
        const std::uint8_t* l = last + f * W;
        for (std::int64_t x = 0; x < W; ++x)
          if (c[x] != l[x]) cols.push_back(static_cast<std::int32_t>(x));
      } else {
        for (std::int64_t x = 0; x < W; ++x) cols.push_back(static_cast<std::int32_t>(x));
      }
      if (cols.empty()) continue;
      const auto nc = static_cast<std::int64_t>(cols.size());
      changed += nc;
      gained.assign(cols.size(), 0);
      std::int32_t z0 = 0, z1 = static_cast<std::int32_t>(D);
      const std::int32_t* b = slab_mask ? slab_mask->begin_row(f) : nullptr;
      const std::int32_t* e = slab_mask ? slab_mask->end_row(f) : nullptr;
      if (slab_mask) {
        z0 = static_cast<std::int32_t>(D);
        z1 = 0;
        for (auto x : cols) {
          z0 = std::min(z0, b[x]);
          z1 = std::max(z1, e[x]);
        }
      }
      std::uint8_t* base = vol + (f * Dv + upper_min) * W;
      if (!volume_histogram) {
        // Without counts: runs of adjacent changed columns are written as stretches.
        const std::int32_t* cl = cols.data();
        for (std::int64_t k = 0; k < nc;) {
          std::int64_t k1 = k + 1;
          while (k1 < nc && cl[k1] == cl[k1 - 1] + 1) ++k1;
          const std::int32_t x0 = cl[k], x1 = cl[k1 - 1] + 1;
          for (std::int32_t z = z0; z < z1; ++z) {
            std::uint8_t* __restrict row = base + static_cast<std::int64_t>(z) * W;
            if (b) {
              for (std::int32_t x = x0; x < x1; ++x) row[x] = (z >= b[x] && z < e[x]) ? c[x] : row[x];
            } else {
              for (std::int32_t x = x0; x < x1; ++x) row[x] = c[x];
            }
          }
          for (std::int32_t x = x0; x < x1; ++x)
            written += b ? std::max(0, std::min(e[x], z1) - std::max(b[x], z0)) : (z1 - z0);
          k = k1;
        }
        continue;
      }
      // Rows outer, changed columns inner: each slab row of the frame is visited once. Plain
      // pointers, so that the byte stores do not make the compiler reload the vectors' storage.
      const std::int32_t* cl = cols.data();
      std::uint32_t* gn = gained.data();
      for (std::int32_t z = z0; z < z1; ++z) {
        std::uint8_t* row = base + static_cast<std::int64_t>(z) * W;
        for (std::int64_t k = 0; k < nc; ++k) {
          const std::int32_t x = cl[k];
          if (b && (z < b[x] || z >= e[x])) continue;
          const std::uint8_t nv = c[x], ov = row[x];
          const std::uint32_t d = ov != nv;
          lost[k & 3][ov] += d;
          gn[k] += d;
          row[x] = nv;
          ++written;
        }
      }
      for (std::int64_t k = 0; k < nc; ++k) local[c[cl[k]]] += gn[k];
    }
    part.changed += changed;
    part.written += written;
  });
  std::int64_t changed = 0, written = 0;
  for (const PerThread& part : parts) {
    changed += part.changed;
    written += part.written;
    if (volume_histogram)
      for (int v = 0; v < 256; ++v)
        (*volume_histogram)[v] += part.local[v] - (std::int64_t(part.lost[0][v]) + part.lost[1][v] +
                                                   part.lost[2][v] + part.lost[3][v]);
  }
  stats.changed_columns = changed;
  stats.written_voxels = written;
  return stats;
}

nd::Array _sync_enface_diff_to_volume(const nd::Array& volume_mask, const nd::Array& current_enface,
                                      const nd::Array& last_synced_enface, std::int64_t upper_min,
                                      std::int64_t lower_max, const SlabMask* slab_mask) {
  if (!volume_mask.valid()) throw ArrayError("en-face write-back: no label map");
  nd::Array out = volume_mask.copy();
  apply_enface_diff(out, current_enface, last_synced_enface, upper_min, lower_max, slab_mask);
  return out;
}

EnfaceSyncResult run_enface_sync(EnfaceSyncJob job) {
  EnfaceSyncResult r;
  r.sync_token = job.sync_token;
  r.label_name = job.label_name;
  r.is_restore = job.restore;
  const SlabMask* mask = job.slab_mask.get();
  if (job.restore) {
    if (!job.initial_prev.valid()) throw ArrayError("undo: no previous state of the label map");
    r.volume_mask = job.initial_prev.copy();
    r.volume_mask_prev = std::move(job.initial_prev);
    r.enface_image_mask = _generate_enface_max_projection(r.volume_mask, job.upper_min,
                                                          job.lower_max, mask, job.use_slab_mask);
    r.measurements = _compute_label_measurements(r.volume_mask, r.enface_image_mask);
    return r;
  }
  if (!job.initial_volume.valid()) throw ArrayError("en-face write-back: no label map");
  if (!job.target_enface.valid()) throw ArrayError("en-face write-back: no edited label en-face");
  r.volume_mask = job.initial_volume.copy();
  Histogram256* hist = job.initial_histogram ? &*job.initial_histogram : nullptr;
  apply_enface_diff(r.volume_mask, job.target_enface, job.last_synced_enface, job.upper_min,
                    job.lower_max, mask, hist);
  r.volume_mask_prev = std::move(job.initial_volume);
  r.enface_image_mask = job.target_enface.copy();
  if (hist) {
    r.measurements = measurements_from_histograms(*hist, label_histogram(r.enface_image_mask),
                                                  r.volume_mask.size(), r.enface_image_mask.size());
  } else {
    r.measurements = _compute_label_measurements(r.volume_mask, r.enface_image_mask);
  }
  return r;
}

}  // namespace voxmark::core
