#pragma once
// The slab between the upper and the lower boundary surface of a volume.
//
// A volume is (frames, depth, width). In every A-scan column (f, x) the slab holds the rows r
// with upper(f, x) <= r < lower(f, x). Because that is a single row interval per column, the
// slab mask is kept as two (frames, width) tables of interval ends instead of a dense
// (frames, depth, width) float mask (which would take a gigabyte for a large volume). A dense
// mask is built only on request (`to_dense`).

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "nd/array.h"

namespace voxmark::core {

/// Slab mask of shape (frames, depth, width), depth = lower_max - upper_min. Element (f, z, x)
/// is 1 when begin(f, x) <= z < end(f, x), else 0. Rows are counted from upper_min.
class SlabMask {
 public:
  SlabMask() = default;
  /// Every row of every column inside the slab.
  static SlabMask flat(std::int64_t frames, std::int64_t depth, std::int64_t width);
  /// Interval ends per column, row-major (frames, width); values are clipped to [0, depth] and
  /// an end below its begin makes an empty interval.
  static SlabMask from_intervals(std::int64_t frames, std::int64_t depth, std::int64_t width,
                                 std::vector<std::int32_t> begin, std::vector<std::int32_t> end);

  std::int64_t frames() const { return frames_; }
  std::int64_t depth() const { return depth_; }
  std::int64_t width() const { return width_; }
  nd::Shape shape() const { return {frames_, depth_, width_}; }
  /// True when every column covers the whole depth (built by `flat`).
  bool is_flat() const { return flat_; }

  std::int32_t begin(std::int64_t f, std::int64_t x) const { return begin_[f * width_ + x]; }
  std::int32_t end(std::int64_t f, std::int64_t x) const { return end_[f * width_ + x]; }
  /// Number of slab rows of column (f, x).
  std::int32_t count(std::int64_t f, std::int64_t x) const { return end(f, x) - begin(f, x); }
  /// Mask element as the dense float mask holds it.
  float at(std::int64_t f, std::int64_t z, std::int64_t x) const {
    return (z >= begin(f, x) && z < end(f, x)) ? 1.0f : 0.0f;
  }
  /// Pointers to the width-long rows of interval ends of frame f.
  const std::int32_t* begin_row(std::int64_t f) const { return begin_.data() + f * width_; }
  const std::int32_t* end_row(std::int64_t f) const { return end_.data() + f * width_; }

  /// Per frame: the smallest and largest begin and end over its columns. Rows in
  /// [max_begin, min_end) are inside the slab in every column of the frame.
  struct FrameRange {
    std::int32_t min_begin, max_begin, min_end, max_end;
  };
  const FrameRange& frame_range(std::int64_t f) const { return ranges_[f]; }

  /// The dense float32 mask (frames, depth, width): 1.0 inside, 0.0 outside.
  nd::Array to_dense() const;

 private:
  // Element storage that a resize leaves unset: every element is written by `build`.
  template <class T> struct NoInit : std::allocator<T> {
    template <class U> struct rebind { using other = NoInit<U>; };
    NoInit() = default;
    template <class U> NoInit(const NoInit<U>&) noexcept {}
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A> void construct(U* p, A&&... a) { ::new (static_cast<void*>(p)) U(std::forward<A>(a)...); }
  };
  using Ends = std::vector<std::int32_t, NoInit<std::int32_t>>;

  /// A mask written frame by frame, each element once: fill(f, begin, end) stores the ends of
  /// frame f's `width` columns, already within 0 <= begin <= end <= depth, and returns their
  /// range.
  template <class Fill>
  static SlabMask build(std::int64_t frames, std::int64_t depth, std::int64_t width, Fill&& fill);
  /// Checks the sizes and sets up the storage of `build`.
  static SlabMask prepare(std::int64_t frames, std::int64_t depth, std::int64_t width);
  /// Notes the range of frame f; true when every column of the frame covers the whole depth.
  /// Inline: a call passes the range in registers, and a callee reading it back from the stack
  /// as one 16-byte word waited for every store of the frame before it to reach the cache.
  bool set_range(std::int64_t f, FrameRange r) {
    if (width_ == 0) r = FrameRange{0, 0, 0, 0};
    ranges_[f] = r;
    return width_ == 0 || (r.max_begin == 0 && r.min_end == depth_);
  }
  /// Writes the mask while it derives the interval ends from the boundaries.
  friend struct BoundarySurface _generateBoundarySurface(const nd::Array& upper, const nd::Array& lower,
                                                         std::int64_t max_rows);

  std::int64_t frames_ = 0, depth_ = 0, width_ = 0;
  bool flat_ = true;
  Ends begin_, end_;
  std::vector<FrameRange> ranges_;
};

template <class Fill>
SlabMask SlabMask::build(std::int64_t frames, std::int64_t depth, std::int64_t width, Fill&& fill) {
  SlabMask m = prepare(frames, depth, width);
  bool all = true;
  for (std::int64_t f = 0; f < frames; ++f) {
    all = m.set_range(f, fill(f, m.begin_.data() + f * width, m.end_.data() + f * width)) && all;
  }
  m.flat_ = all;
  return m;
}

/// The six values derived from two boundaries, in the order the callers assign them.
struct BoundarySurface {
  std::shared_ptr<const SlabMask> slab_mask;
  std::uint32_t upper_min = 0;  ///< first row of the slab
  std::uint32_t lower_max = 0;  ///< the slab ends before this row
  nd::Array upper_boundary;     ///< clipped and ordered, in the common type of both inputs
  nd::Array lower_boundary;     ///< clipped, in its own type
  bool use_slab_mask = false;   ///< false when both boundaries are flat
};

/// Clips both (frames, width) boundaries to [0, max_rows - 1], lowers the upper one to the lower
/// one wherever it is not above it, and derives the slab. Throws nd::ArrayError for boundaries
/// that are not 2-D numeric arrays of one shape, are empty or hold NaN, and for max_rows < 1.
BoundarySurface _generateBoundarySurface(const nd::Array& upper, const nd::Array& lower,
                                         std::int64_t max_rows);

/// numpy's result type of two element types (for example uint8 and int8 give int16, int16
/// and float32 give float32, int32 and float32 give float64).
nd::DType promote_types(nd::DType a, nd::DType b);

}  // namespace voxmark::core
