#include "zolvix_ext_voxmark/core/writeback.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "nd/parallel.h"
#include "zolvix_ext_voxmark/core/enface.h"

namespace voxmark::core {

using nd::ArrayError;
using nd::DType;

namespace {

void check_enface(const nd::Array& enface) {
  if (!enface.valid() || enface.ndim() != 2 || enface.dtype() != DType::u8)
    throw ArrayError("en-face write-back needs a 2-D uint8 label en-face");
}

void check_map(const nd::Array& map) {
  if (!map.valid() || map.ndim() != 3 || map.dtype() != DType::u8)
    throw ArrayError("en-face write-back needs a 3-D uint8 label map");
}

void check_depth(std::int64_t upper_min, std::int64_t lower_max, std::int64_t depth) {
  if (lower_max > depth)
    throw ArrayError("slab rows " + std::to_string(upper_min) + ".." + std::to_string(lower_max) +
                     " exceed the label map depth " + std::to_string(depth));
}

void check_slab_mask(const SlabMask* slab_mask, std::int64_t F, std::int64_t D, std::int64_t W) {
  if (slab_mask && slab_mask->shape() != nd::Shape{F, D, W})
    throw ArrayError("slab mask of shape " + nd::shape_str(slab_mask->shape()) +
                     " does not match the slab " + nd::shape_str({F, D, W}));
}

// The en-face an edit is compared against, as uint8 (one of another element type is compared by
// value), or null when it is absent or of another shape: then every column counts as changed.
nd::Array comparison_base(const nd::Array& current, const nd::Array& last) {
  if (!last.valid() || last.shape() != current.shape()) return nd::Array();
  return last.dtype() == DType::u8 ? last : last.astype(DType::u8);
}

// Appends the columns of one en-face row where `cur` differs from `last`, every column when
// `last` is null.
inline void changed_columns(const std::uint8_t* cur, const std::uint8_t* last, std::int64_t W,
                            std::vector<std::int32_t>& cols) {
  if (last) {
    for (std::int64_t x = 0; x < W; ++x)
      if (cur[x] != last[x]) cols.push_back(static_cast<std::int32_t>(x));
  } else {
    for (std::int64_t x = 0; x < W; ++x) cols.push_back(static_cast<std::int32_t>(x));
  }
}

}  // namespace

EnfaceDiffStats apply_enface_diff(nd::Array& volume_mask, const nd::Array& current_enface,
                                  const nd::Array& last_synced_enface, std::int64_t upper_min,
                                  std::int64_t lower_max, const SlabMask* slab_mask,
                                  Histogram256* volume_histogram) {
  check_map(volume_mask);
  check_enface(current_enface);
  const std::int64_t F = volume_mask.dim(0), Dv = volume_mask.dim(1), W = volume_mask.dim(2);
  if (current_enface.shape() != nd::Shape{F, W})
    throw ArrayError("label en-face of shape " + nd::shape_str(current_enface.shape()) +
                     " does not match the label map's (frames, width) " + nd::shape_str({F, W}));
  if (upper_min < 0 || lower_max < 0) throw ArrayError("en-face write-back: negative slab row");
  const std::int64_t D = lower_max - upper_min;
  EnfaceDiffStats stats;
  // An empty or inverted row range writes nothing (there is no slab row to take the label).
  if (D <= 0) return stats;
  check_depth(upper_min, lower_max, Dv);
  check_slab_mask(slab_mask, F, D, W);

  const std::uint8_t* cur = current_enface.data<std::uint8_t>();
  const nd::Array last_u8 = comparison_base(current_enface, last_synced_enface);
  const std::uint8_t* last = last_u8.valid() ? last_u8.data<std::uint8_t>() : nullptr;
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
      changed_columns(c, last ? last + f * W : nullptr, W, cols);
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

EnfaceWritePlan plan_enface_writeback(const nd::Array& target_enface, const nd::Array& last_synced_enface,
                                      std::int64_t upper_min, std::int64_t lower_max,
                                      const SlabMask* slab_mask) {
  check_enface(target_enface);
  if (upper_min < 0 || lower_max < 0) throw ArrayError("en-face write-back: negative slab row");
  const std::int64_t F = target_enface.dim(0), W = target_enface.dim(1), D = lower_max - upper_min;
  EnfaceWritePlan plan;
  plan.frames = F;
  plan.width = W;
  plan.upper_min = upper_min;
  plan.lower_max = lower_max;
  plan.frame_begin.push_back(0);
  if (D <= 0) return plan;  // no slab row to take a label
  check_slab_mask(slab_mask, F, D, W);
  constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
  if (F > kMax32 || W > kMax32 || lower_max > kMax32)
    throw ArrayError("en-face write-back: the label map is too large for a write plan");

  const std::uint8_t* cur = target_enface.data<std::uint8_t>();
  const nd::Array last_u8 = comparison_base(target_enface, last_synced_enface);
  const std::uint8_t* last = last_u8.valid() ? last_u8.data<std::uint8_t>() : nullptr;
  std::vector<std::int32_t> cols;
  for (std::int64_t f = 0; f < F; ++f) {
    cols.clear();
    const std::uint8_t* c = cur + f * W;
    changed_columns(c, last ? last + f * W : nullptr, W, cols);
    if (cols.empty()) continue;
    const std::int32_t* b = slab_mask ? slab_mask->begin_row(f) : nullptr;
    const std::int32_t* e = slab_mask ? slab_mask->end_row(f) : nullptr;
    for (const std::int32_t x : cols) {
      EnfaceWritePlan::Column col;
      col.x = x;
      col.value = c[x];
      if (b) {
        col.row_begin = static_cast<std::int32_t>(upper_min + b[x]);
        col.row_end = static_cast<std::int32_t>(upper_min + std::max(b[x], e[x]));
      } else {
        col.row_begin = static_cast<std::int32_t>(upper_min);
        col.row_end = static_cast<std::int32_t>(lower_max);
      }
      plan.voxels += col.row_end - col.row_begin;
      plan.columns.push_back(col);
    }
    plan.frame_ids.push_back(static_cast<std::int32_t>(f));
    plan.frame_begin.push_back(static_cast<std::int64_t>(plan.columns.size()));
  }
  return plan;
}

namespace {

// Checks that a plan can be written into a map `depth` rows deep: frames ascending and inside
// the plan's shape, offsets that cover the columns, columns ascending inside the width and
// rows inside the map.
void check_plan(const EnfaceWritePlan& plan, std::int64_t depth) {
  const auto bad = [](const std::string& what) { throw ArrayError("en-face write plan: " + what); };
  const std::size_t nf = plan.frame_ids.size();
  if (nf == 0 && plan.columns.empty() && plan.voxels == 0) return;  // nothing to write
  if (plan.frame_begin.size() != nf + 1 || plan.frame_begin.front() != 0 ||
      plan.frame_begin.back() != static_cast<std::int64_t>(plan.columns.size()))
    bad("frame offsets do not cover the columns");
  std::int64_t voxels = 0;
  for (std::size_t i = 0; i < nf; ++i) {
    const std::int32_t f = plan.frame_ids[i];
    if (f < 0 || f >= plan.frames || (i > 0 && f <= plan.frame_ids[i - 1])) bad("frames out of order or range");
    const std::int64_t k0 = plan.frame_begin[i], k1 = plan.frame_begin[i + 1];
    if (k0 >= k1) bad("a listed frame without columns");
    for (std::int64_t k = k0; k < k1; ++k) {
      const EnfaceWritePlan::Column& c = plan.columns[static_cast<std::size_t>(k)];
      if (c.x < 0 || c.x >= plan.width || (k > k0 && c.x <= plan.columns[static_cast<std::size_t>(k - 1)].x))
        bad("columns out of order or range");
      if (c.row_begin < 0 || c.row_end < c.row_begin || c.row_end > depth)
        bad("rows " + std::to_string(c.row_begin) + ".." + std::to_string(c.row_end) +
            " outside the label map depth " + std::to_string(depth));
      voxels += c.row_end - c.row_begin;
    }
  }
  if (voxels != plan.voxels) bad("voxel count does not match the columns");
}

// Per thread of a parallel write: the frame's plan spread over the width (rows and value of each
// column, an empty interval where no column is planned), and the label counts lost and gained,
// in four tables by column position so that runs of one value do not serialise on one counter.
struct FrameScratch {
  std::vector<std::int32_t> row_begin, row_end;
  std::vector<std::uint8_t> value;
  std::int64_t lost[4][256] = {}, gained[4][256] = {};
  std::int64_t x0 = 0, x1 = 0;  ///< the planned columns lie in [x0, x1)
  std::int32_t r0 = 0, r1 = 0;  ///< and their rows in [r0, r1)

  void spread(const EnfaceWritePlan::Column* cols, std::int64_t nc, std::int64_t W) {
    if (static_cast<std::int64_t>(value.size()) < W) {
      row_begin.resize(static_cast<std::size_t>(W));
      row_end.resize(static_cast<std::size_t>(W));
      value.resize(static_cast<std::size_t>(W));
    }
    x0 = cols[0].x;
    x1 = cols[nc - 1].x + 1;
    std::fill(row_begin.begin() + x0, row_begin.begin() + x1, 0);
    std::fill(row_end.begin() + x0, row_end.begin() + x1, 0);
    r0 = std::numeric_limits<std::int32_t>::max();
    r1 = 0;
    for (std::int64_t k = 0; k < nc; ++k) {
      const EnfaceWritePlan::Column& c = cols[k];
      row_begin[static_cast<std::size_t>(c.x)] = c.row_begin;
      row_end[static_cast<std::size_t>(c.x)] = c.row_end;
      value[static_cast<std::size_t>(c.x)] = c.value;
      if (c.row_begin < c.row_end) {
        r0 = std::min(r0, c.row_begin);
        r1 = std::max(r1, c.row_end);
      }
    }
  }
};

// The voxels of one planned frame (spread into `sc`) whose value differs from the plan, visited
// row by row, so their offsets inside the frame ascend; a run is a stretch of them in one row.
// Counting (Write false): returns the number of such voxels and of runs. Writing: also stores
// the runs and the values before and after at the given places, writes the new values and
// counts the labels lost and gained when `Count` (a caller without a histogram to update does
// not pay for two scattered increments per voxel). Without `Store` the record is made and the
// frame only read.
template <bool Write, bool Count = true, bool Store = true>
std::pair<std::int64_t, std::int64_t> visit_frame(std::uint8_t* frame, std::int64_t W, std::int32_t f,
                                                  FrameScratch& sc, EnfaceUndo::Run* runs,
                                                  std::uint8_t* __restrict before, std::uint8_t* __restrict after) {
  const std::int32_t* __restrict rb = sc.row_begin.data();
  const std::int32_t* __restrict re = sc.row_end.data();
  const std::uint8_t* __restrict val = sc.value.data();
  const std::int64_t x0 = sc.x0, x1 = sc.x1;
  std::int64_t n = 0, nr = 0;
  for (std::int32_t z = sc.r0; z < sc.r1; ++z) {
    std::uint8_t* __restrict row = frame + static_cast<std::int64_t>(z) * W;
    if constexpr (!Write) {
      // Branch-free, without a value carried from one column to the next, so that it runs in
      // vector registers: a run starts where a changed voxel follows an unchanged one.
      std::int32_t starts = 0, count = 0;
      const auto changed = [&](std::int64_t x) -> std::int32_t {
        return (z >= rb[x]) & (z < re[x]) & (row[x] != val[x]);
      };
      starts += changed(x0);
      count += changed(x0);
      for (std::int64_t x = x0 + 1; x < x1; ++x) {
        const std::int32_t c = changed(x);
        count += c;
        starts += c & (changed(x - 1) ^ 1);
      }
      n += count;
      nr += starts;
    } else {
      std::int64_t run_start = -1;
      for (std::int64_t x = x0; x < x1; ++x) {
        const std::uint8_t ov = row[x], nv = val[x];
        const bool c = (z >= rb[x]) & (z < re[x]) & (ov != nv);
        if (c) {
          if (run_start < 0) run_start = x;
          before[n] = ov;
          after[n] = nv;
          ++n;
          if constexpr (Store) row[x] = nv;
          if constexpr (Count) {
            ++sc.lost[x & 3][ov];
            ++sc.gained[x & 3][nv];
          }
        } else if (run_start >= 0) {
          runs[nr++] = {f, static_cast<std::int32_t>(z * W + run_start), static_cast<std::int32_t>(x - run_start)};
          run_start = -1;
        }
      }
      if (run_start >= 0)
        runs[nr++] = {f, static_cast<std::int32_t>(z * W + run_start), static_cast<std::int32_t>(x1 - run_start)};
    }
  }
  return {n, nr};
}

// Per thread of a parallel undo: the change of each label's count, on a cache line of its own.
struct alignas(64) CountDelta {
  std::int64_t v[256] = {};
};

void add_deltas(Histogram256* hist, const std::vector<CountDelta>& deltas) {
  if (!hist) return;
  for (const CountDelta& d : deltas)
    for (int v = 0; v < 256; ++v) (*hist)[v] += d.v[v];
}

}  // namespace

EnfaceUndo reserve_enface_undo(const EnfaceWritePlan& plan) {
  EnfaceUndo room;
  const auto voxels = static_cast<std::size_t>(std::max<std::int64_t>(plan.voxels, 0));
  room.before.resize(voxels);  // zero-filled: every page written
  room.after.resize(voxels);
  return room;
}

void prefault_enface_plan(const nd::Array& map, const EnfaceWritePlan& plan) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (plan.empty() || !map.valid() || map.dtype() != DType::u8 || map.ndim() != 3 || map.dim(0) != plan.frames ||
      map.dim(2) != plan.width)
    return;
  const std::int64_t Dv = map.dim(1), W = map.dim(2);
  const std::int64_t r0 = std::clamp<std::int64_t>(plan.upper_min, 0, Dv);
  const std::int64_t r1 = std::clamp<std::int64_t>(plan.lower_max, r0, Dv);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (r1 <= r0 || pageSize <= 0) return;
  const auto page = static_cast<std::uintptr_t>(pageSize);
  const auto base = reinterpret_cast<std::uintptr_t>(map.raw());
  // The rows of consecutive frames are one stretch when the slab spans the whole depth.
  std::uintptr_t from = 0, to = 0;
  const auto populate = [&] {
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);  // a refusal costs nothing
  };
  for (const std::int32_t f : plan.frame_ids) {
    const std::uintptr_t a = (base + static_cast<std::uintptr_t>((f * Dv + r0) * W)) & ~(page - 1);
    const std::uintptr_t b = base + static_cast<std::uintptr_t>((f * Dv + r1) * W);
    if (a <= to) {
      to = std::max(to, b);
      continue;
    }
    populate();
    from = a;
    to = b;
  }
  populate();
#else
  (void)map;
  (void)plan;
#endif
}

namespace {

// apply_enface_plan (`Store`) and record_enface_plan (the map only read): the same checks and
// the same record.
template <bool Store>
EnfaceUndo visit_plan(const nd::Array& map, const EnfaceWritePlan& plan, Histogram256* hist, EnfaceUndo room) {
  check_map(map);
  const std::int64_t F = map.dim(0), Dv = map.dim(1), W = map.dim(2);
  if (plan.frames != F || plan.width != W)
    throw ArrayError("en-face write plan for (frames, width) " + nd::shape_str({plan.frames, plan.width}) +
                     " does not match the label map's " + nd::shape_str({F, W}));
  if (plan.lower_max > plan.upper_min) check_depth(plan.upper_min, plan.lower_max, Dv);
  check_plan(plan, Dv);
  if (!plan.empty() && Dv * W > std::numeric_limits<std::int32_t>::max())
    throw ArrayError("en-face write-back: label map frames of more than 2^31 voxels are not supported");

  // The room's value buffers are taken as they are: shrinking them to the count below neither
  // moves nor fills anything.
  EnfaceUndo undo;
  undo.before = std::move(room.before);
  undo.after = std::move(room.after);
  undo.shape = map.shape();
  const auto nf = static_cast<std::int64_t>(plan.frame_ids.size());
  if (nf == 0) {
    undo.before = {};
    undo.after = {};
    return undo;
  }
  // Written only with `Store`, when the caller handed in a map it may change.
  auto* vol = const_cast<std::uint8_t*>(map.data<std::uint8_t>());
  const EnfaceWritePlan::Column* cols = plan.columns.data();
  // Each planned voxel costs about as much as eight bytes of a plain pass (a compare, a blend
  // and its record), so the threads are chosen for that much work.
  const int threads = nd::threads_for_bytes(8 * plan.voxels);

  // First the changed voxels and runs of each frame are counted, so that the record is
  // allocated once at its final size (and an allocation that fails leaves the map untouched);
  // then every frame is written and recorded at its place in it.
  std::vector<std::int64_t> vox_at(static_cast<std::size_t>(nf) + 1, 0), run_at(static_cast<std::size_t>(nf) + 1, 0);
  std::vector<FrameScratch> scratch(static_cast<std::size_t>(threads));
  nd::parallel_for(nf, 1, threads, [&](std::int64_t i0, std::int64_t i1, int slot) {
    FrameScratch& sc = scratch[static_cast<std::size_t>(slot)];
    for (std::int64_t i = i0; i < i1; ++i) {
      const std::int64_t k0 = plan.frame_begin[i];
      sc.spread(cols + k0, plan.frame_begin[i + 1] - k0, W);
      const auto [n, nr] = visit_frame<false>(vol + plan.frame_ids[i] * Dv * W, W, plan.frame_ids[i], sc,
                                              nullptr, nullptr, nullptr);
      vox_at[i + 1] = n;
      run_at[i + 1] = nr;
    }
  });
  for (std::int64_t i = 0; i < nf; ++i) {
    if (vox_at[i + 1] > 0) undo.frames.push_back(plan.frame_ids[i]);
    vox_at[i + 1] += vox_at[i];
    run_at[i + 1] += run_at[i];
  }
  undo.runs.resize(static_cast<std::size_t>(run_at[nf]));
  undo.before.resize(static_cast<std::size_t>(vox_at[nf]));
  undo.after.resize(static_cast<std::size_t>(vox_at[nf]));

  nd::parallel_for(nf, 1, threads, [&](std::int64_t i0, std::int64_t i1, int slot) {
    FrameScratch& sc = scratch[static_cast<std::size_t>(slot)];
    for (std::int64_t i = i0; i < i1; ++i) {
      if (vox_at[i + 1] == vox_at[i]) continue;
      const std::int64_t k0 = plan.frame_begin[i];
      sc.spread(cols + k0, plan.frame_begin[i + 1] - k0, W);
      std::uint8_t* const frame = vol + plan.frame_ids[i] * Dv * W;
      EnfaceUndo::Run* const runs = undo.runs.data() + run_at[i];
      std::uint8_t* const before = undo.before.data() + vox_at[i];
      std::uint8_t* const after = undo.after.data() + vox_at[i];
      if (hist)
        visit_frame<true, true, Store>(frame, W, plan.frame_ids[i], sc, runs, before, after);
      else
        visit_frame<true, false, Store>(frame, W, plan.frame_ids[i], sc, runs, before, after);
    }
  });
  if (hist)
    for (const FrameScratch& sc : scratch)
      for (int v = 0; v < 256; ++v)
        (*hist)[v] += sc.gained[0][v] + sc.gained[1][v] + sc.gained[2][v] + sc.gained[3][v] -
                      (sc.lost[0][v] + sc.lost[1][v] + sc.lost[2][v] + sc.lost[3][v]);
  return undo;
}

}  // namespace

EnfaceUndo apply_enface_plan(nd::Array& map, const EnfaceWritePlan& plan, Histogram256* hist, EnfaceUndo room) {
  return visit_plan<true>(map, plan, hist, std::move(room));
}

EnfaceUndo record_enface_plan(const nd::Array& map, const EnfaceWritePlan& plan, Histogram256* hist,
                              EnfaceUndo room) {
  return visit_plan<false>(map, plan, hist, std::move(room));
}

std::vector<std::int64_t> EnfaceUndo::revert(nd::Array& map, Histogram256* hist) const {
  return write_back(map, hist, after, before);
}

std::vector<std::int64_t> EnfaceUndo::reapply(nd::Array& map, Histogram256* hist) const {
  return write_back(map, hist, before, after);
}

std::vector<std::int64_t> EnfaceUndo::write_back(nd::Array& map, Histogram256* hist, const std::vector<std::uint8_t>& from,
                                                 const std::vector<std::uint8_t>& to) const {
  if (empty()) return {};
  if (shape.size() != 3) throw ArrayError("en-face undo: no label map shape recorded");
  if (!map.valid() || map.dtype() != DType::u8 || map.shape() != shape)
    throw ArrayError("en-face undo recorded on a uint8 label map of shape " + nd::shape_str(shape) +
                     " cannot be applied to " +
                     (map.valid() ? "one of shape " + nd::shape_str(map.shape()) : std::string("no map")));
  const std::int64_t F = shape[0], per = shape[1] * shape[2];
  // Groups of runs, one per frame: the first run and the first recorded voxel of each.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::size_t total = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    if (run.frame < 0 || run.frame >= F || run.start < 0 || run.length <= 0 || run.start + std::int64_t(run.length) > per ||
        (r > 0 && run.frame < runs[r - 1].frame))
      throw ArrayError("en-face undo: a run outside the label map or out of order");
    if (r == 0 || run.frame != runs[r - 1].frame) groups.emplace_back(r, total);
    total += static_cast<std::size_t>(run.length);
  }
  if (before.size() != total || after.size() != total)
    throw ArrayError("en-face undo: the recorded values do not match the runs");
  groups.emplace_back(runs.size(), total);

  const auto ng = static_cast<std::int64_t>(groups.size()) - 1;
  // A compare and a store per recorded voxel, read from three places: about four bytes of a
  // plain pass each.
  const int threads = nd::threads_for_bytes(4 * static_cast<std::int64_t>(total));
  std::vector<CountDelta> deltas(static_cast<std::size_t>(threads));
  std::vector<std::uint8_t> restored(static_cast<std::size_t>(ng), 0);
  std::uint8_t* vol = map.data<std::uint8_t>();
  nd::parallel_for(ng, 1, threads, [&](std::int64_t g0, std::int64_t g1, int slot) {
    std::int64_t* delta = deltas[static_cast<std::size_t>(slot)].v;
    for (std::int64_t g = g0; g < g1; ++g) {
      std::size_t k = groups[static_cast<std::size_t>(g)].second;
      std::int64_t n = 0;
      for (std::size_t r = groups[static_cast<std::size_t>(g)].first; r < groups[static_cast<std::size_t>(g) + 1].first; ++r) {
        std::uint8_t* l = vol + runs[r].frame * per + runs[r].start;
        const std::int32_t len = runs[r].length;
        if (!hist) {
          // No counts to keep: a select per voxel, which the compiler vectorises (a write-back
          // writes whole columns of the slab, many voxels per stroke).
          const std::uint8_t* f = from.data() + k;
          const std::uint8_t* t = to.data() + k;
          std::uint8_t hit = 0;
          for (std::int32_t i = 0; i < len; ++i) {
            // Both values read whatever the test gives: a load under the condition is not
            // turned into a select, and the loop would stay scalar.
            const std::uint8_t now = l[i], want = t[i];
            const std::uint8_t same = now == f[i];
            hit |= same;
            l[i] = same ? want : now;
          }
          n += hit;
          k += static_cast<std::size_t>(len);
          continue;
        }
        for (std::int32_t i = 0; i < len; ++i, ++k)
          if (l[i] == from[k]) {
            l[i] = to[k];
            --delta[from[k]];
            ++delta[to[k]];
            ++n;
          }
      }
      restored[static_cast<std::size_t>(g)] = n > 0;
    }
  });
  add_deltas(hist, deltas);
  std::vector<std::int64_t> touched;
  for (std::int64_t g = 0; g < ng; ++g)
    if (restored[static_cast<std::size_t>(g)]) touched.push_back(runs[groups[static_cast<std::size_t>(g)].first].frame);
  return touched;
}

EnfaceUndo::Box EnfaceUndo::frame_box(std::int64_t frame) const {
  Box box;
  if (shape.size() != 3 || shape[2] <= 0) return box;
  const std::int64_t width = shape[2];
  auto it = std::lower_bound(runs.begin(), runs.end(), frame, [](const Run& r, std::int64_t f) { return r.frame < f; });
  bool any = false;
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (; it != runs.end() && it->frame == frame; ++it) {
    if (it->length <= 0) continue;
    const std::int64_t first = it->start, last = std::int64_t(it->start) + it->length - 1;
    const std::int64_t r0 = first / width, r1 = last / width;
    // A run that wraps to the next row covers the width between its ends.
    const std::int64_t a = r0 == r1 ? first % width : 0, b = r0 == r1 ? last % width + 1 : width;
    if (!any) {
      x0 = a, x1 = b, y0 = r0, y1 = r1 + 1;
      any = true;
    } else {
      x0 = std::min(x0, a), x1 = std::max(x1, b), y0 = std::min(y0, r0), y1 = std::max(y1, r1 + 1);
    }
  }
  if (any) box = Box{std::int32_t(x0), std::int32_t(y0), std::int32_t(x1), std::int32_t(y1)};
  return box;
}

// ---- EnfaceHistory ------------------------------------------------------------------------------

void EnfaceHistory::push(EnfaceUndo step) {
  for (const EnfaceUndo& s : _redo) _bytes -= s.bytes();
  _redo.clear();
  _bytes += step.bytes();
  _undo.push_back(std::move(step));
  enforceLimits();
}

std::vector<std::int64_t> EnfaceHistory::undo(nd::Array& map, Histogram256* hist) {
  return transfer(_undo, _redo, map, hist, false);
}

std::vector<std::int64_t> EnfaceHistory::redo(nd::Array& map, Histogram256* hist) {
  return transfer(_redo, _undo, map, hist, true);
}

std::vector<std::int64_t> EnfaceHistory::transfer(std::deque<EnfaceUndo>& from, std::deque<EnfaceUndo>& to,
                                                  nd::Array& map, Histogram256* hist, bool forward) {
  if (from.empty()) return {};
  std::vector<std::int64_t> frames;
  try {
    frames = forward ? from.back().reapply(map, hist) : from.back().revert(map, hist);
  } catch (...) {
    clear();  // nothing was written; the steps belong to another map
    throw;
  }
  to.push_back(std::move(from.back()));
  from.pop_back();
  return frames;
}

void EnfaceHistory::setLimits(std::size_t memory, std::size_t depth) {
  _memoryLimit = memory;
  _depthLimit = std::max<std::size_t>(1, depth);
  enforceLimits();
}

void EnfaceHistory::enforceLimits() {
  // The redo steps go first (they are the furthest from the map as it is), then the oldest
  // undo steps. The newest undo step stays whatever its size: the last write-back can always
  // be taken back.
  while (!_redo.empty() && (_bytes > _memoryLimit || _undo.size() + _redo.size() > _depthLimit)) {
    _bytes -= _redo.front().bytes();
    _redo.pop_front();
  }
  while (_undo.size() > 1 && (_bytes > _memoryLimit || _undo.size() > _depthLimit)) {
    _bytes -= _undo.front().bytes();
    _undo.pop_front();
  }
}

std::int64_t EnfaceHistory::restateBefore(std::int64_t frame, const std::vector<std::int32_t>& offsets,
                                          const std::vector<std::uint8_t>& found,
                                          const std::vector<std::uint8_t>& instead, std::uint64_t stroke) {
  if (offsets.empty() || found.size() != offsets.size() || instead.size() != offsets.size()) return 0;
  std::int64_t restated = 0;
  for (std::deque<EnfaceUndo>* steps : {&_undo, &_redo})
    for (EnfaceUndo& step : *steps) {
      // Recorded before the stroke began: what it found was the map's, not the stroke's.
      if (step.strokesBegun < stroke) continue;
      std::size_t k = 0;  // the first recorded voxel of the run
      for (const EnfaceUndo::Run& run : step.runs) {
        if (run.frame == frame) {
          // The offsets inside this run, found by a search: a run is one stretch of a row.
          auto it = std::lower_bound(offsets.begin(), offsets.end(), run.start);
          for (; it != offsets.end() && *it < run.start + run.length; ++it) {
            const auto j = static_cast<std::size_t>(it - offsets.begin());
            std::uint8_t& before = step.before[k + static_cast<std::size_t>(*it - run.start)];
            if (before != found[j]) continue;
            before = instead[j];
            ++restated;
          }
        }
        k += static_cast<std::size_t>(run.length);
      }
    }
  return restated;
}

void EnfaceHistory::clear() {
  _undo.clear();
  _redo.clear();
  _bytes = 0;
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
