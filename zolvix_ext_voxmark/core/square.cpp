/*
 * Resizes images by nearest neighbour between an h x w rectangle and the square whose side is the
 * larger of the two. Both directions take their row and column tables from one index helper:
 * stretching reads source pixel (ri[i], ci[j]) for each square pixel, and shrinking runs the same
 * tables the other way, so a square pixel goes back to the pixel it was copied from when the
 * target has the original size. Stretching can allocate its result, fill a square the caller owns,
 * or refresh just the display rows of chosen source rows. The variants that write into a caller's
 * array need equal element types and report a mismatch through their return value.
 */
#include "zolvix_ext_voxmark/core/square.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace voxmark::core {

// Spreads b positions evenly over 0..a-1 with both ends included and rounds each to an index,
// halves going to the even neighbour. For a = 3, b = 5 the positions 0, 0.5, 1, 1.5, 2 give 0, 0,
// 1, 2, 2. The result never decreases; a must be at least 1, or the indices turn negative.
std::vector<std::int64_t> nearest_indices(std::int64_t a, std::int64_t b) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(std::max<std::int64_t>(b, 0)));
  if (b <= 0) return out;
  const double stop = static_cast<double>(a - 1);
  // A single output has no spacing to divide by, so it takes index 0.
  const double step = b > 1 ? stop / static_cast<double>(b - 1) : 0.0;
  for (std::int64_t k = 0; k < b; ++k) {
    // The last position is set to a - 1 directly, so rounding error in k * step cannot move it.
    const double pos = (k == b - 1 && b > 1) ? stop : static_cast<double>(k) * step;
    out[k] = static_cast<std::int64_t>(nd::round_half_even(pos));
  }
  return out;
}

nd::Array _nearest_square_upsample(const nd::Array& img) {
  if (!img.valid() || (img.ndim() != 2 && img.ndim() != 3)) return img;
  const std::int64_t h = img.dim(0), w = img.dim(1);
  if (h == w) return img;
  if (h == 0 || w == 0)
    throw nd::ArrayError("cannot stretch an image of shape " + nd::shape_str(img.shape()) +
                         " to a square: it has no pixel to repeat");
  const std::int64_t side = std::max(h, w);
  const std::int64_t ch = img.ndim() == 3 ? img.dim(2) : 1;
  const auto ri = nearest_indices(h, side), ci = nearest_indices(w, side);
  nd::Shape shape{side, side};
  if (img.ndim() == 3) shape.push_back(ch);
  nd::Array out(img.dtype(), shape);
  // One pixel with all its channels is copied as a unit, whatever the element type.
  const std::size_t px = static_cast<std::size_t>(ch) * nd::itemsize(img.dtype());
  const auto* src = static_cast<const unsigned char*>(img.raw());
  auto* dst = static_cast<unsigned char*>(out.raw());
  for (std::int64_t i = 0; i < side; ++i) {
    const unsigned char* srow = src + ri[i] * w * px;
    unsigned char* drow = dst + i * side * px;
    for (std::int64_t j = 0; j < side; ++j) std::memcpy(drow + j * px, srow + ci[j] * px, px);
  }
  return out;
}

// Returns the first and last display row written, both inclusive, or nullopt when the arrays do
// not fit or no listed row lies in the image. Rows inside the span may be untouched: with h = 3,
// side = 5 and rows {0, 2}, display rows 0, 1, 3 and 4 are written and the span is {0, 4}.
std::optional<std::pair<std::int64_t, std::int64_t>> _nearest_square_upsample_rows(
    const nd::Array& img, nd::Array& square, const std::vector<std::int64_t>& rows) {
  if (!img.valid() || !square.valid() || img.ndim() != 2 || square.ndim() != 2 || img.dtype() != square.dtype())
    return std::nullopt;
  const std::int64_t h = img.dim(0), w = img.dim(1), side = std::max(h, w);
  if (h == 0 || w == 0 || square.dim(0) != side || square.dim(1) != side) return std::nullopt;
  std::vector<char> wanted(static_cast<std::size_t>(h), 0);
  for (std::int64_t r : rows)
    if (r >= 0 && r < h) wanted[static_cast<std::size_t>(r)] = 1;
  const auto ri = nearest_indices(h, side), ci = nearest_indices(w, side);
  const std::size_t px = nd::itemsize(img.dtype());
  const auto* src = static_cast<const unsigned char*>(img.raw());
  auto* dst = static_cast<unsigned char*>(square.raw());
  std::optional<std::pair<std::int64_t, std::int64_t>> span;
  for (std::int64_t i = 0; i < side; ++i) {
    if (!wanted[static_cast<std::size_t>(ri[i])]) continue;
    const unsigned char* srow = src + ri[i] * w * px;
    unsigned char* drow = dst + i * side * px;
    for (std::int64_t j = 0; j < side; ++j) std::memcpy(drow + j * px, srow + ci[j] * px, px);
    span = span ? std::pair{span->first, i} : std::pair{i, i};
  }
  return span;
}

bool _nearest_square_upsample_into(const nd::Array& img, nd::Array& square) {
  if (!img.valid() || !square.valid() || img.ndim() != 2 || square.ndim() != 2 || img.dtype() != square.dtype())
    return false;
  const std::int64_t h = img.dim(0), w = img.dim(1), side = std::max(h, w);
  if (h == 0 || w == 0 || square.dim(0) != side || square.dim(1) != side) return false;
  const auto* src = static_cast<const unsigned char*>(img.raw());
  auto* dst = static_cast<unsigned char*>(square.raw());
  if (h == w && src == dst) return true;
  // Pixels of the square itself (some of its rows) are read from a copy: the rows written
  // first would be read afterwards.
  const auto s0 = reinterpret_cast<std::uintptr_t>(src), d0 = reinterpret_cast<std::uintptr_t>(dst);
  // The copy has its own memory, so the recursion goes one level deep.
  if (s0 < d0 + square.nbytes() && d0 < s0 + img.nbytes()) return _nearest_square_upsample_into(img.copy(), square);
  const std::size_t px = nd::itemsize(img.dtype());
  if (h == w) {
    std::memcpy(dst, src, square.nbytes());
    return true;
  }
  const auto ri = nearest_indices(h, side), ci = nearest_indices(w, side);
  const std::size_t rowBytes = static_cast<std::size_t>(side) * px;
  for (std::int64_t i = 0; i < side; ++i) {
    unsigned char* drow = dst + i * rowBytes;
    // A display row that shows the same row as the one above is a copy of it.
    if (i > 0 && ri[i] == ri[i - 1]) {
      // Equal indices are always adjacent because the table never decreases, so comparing with the
      // previous row finds every repeat.
      std::memcpy(drow, drow - rowBytes, rowBytes);
      continue;
    }
    const unsigned char* srow = src + ri[i] * w * px;
    if (px == 1)
      for (std::int64_t j = 0; j < side; ++j) drow[j] = srow[ci[j]];
    else
      for (std::int64_t j = 0; j < side; ++j) std::memcpy(drow + j * px, srow + ci[j] * px, px);
  }
  return true;
}

nd::Array _nearest_square_downsample(const nd::Array& img, std::int64_t out_h, std::int64_t out_w) {
  if (!img.valid() || img.ndim() != 2) return img;
  const std::int64_t h = img.dim(0), w = img.dim(1);
  if (h == out_h && w == out_w) return img;
  if (out_h <= 0 || out_w <= 0) return img;
  nd::Array out = nd::Array::uninitialized(img.dtype(), {out_h, out_w});
  _nearest_square_downsample_into(img, out);
  return out;
}

// Each source pixel lands in one target cell, which keeps the largest value it receives, so a
// small label survives among zeros. Five rows into three map as 0, 0, 1, 2, 2. Cells start at
// zero: negative values come out as 0, and cells that no pixel reaches stay 0.
bool _nearest_square_downsample_into(const nd::Array& img, nd::Array& out) {
  if (!img.valid() || !out.valid() || img.ndim() != 2 || out.ndim() != 2 || img.dtype() != out.dtype()) return false;
  const std::int64_t h = img.dim(0), w = img.dim(1), out_h = out.dim(0), out_w = out.dim(1);
  const auto s0 = reinterpret_cast<std::uintptr_t>(img.raw()), d0 = reinterpret_cast<std::uintptr_t>(out.raw());
  // This has to come before the output is zeroed, which would otherwise wipe source pixels in
  // shared memory.
  if (s0 < d0 + out.nbytes() && d0 < s0 + img.nbytes()) {
    if (s0 == d0 && h == out_h && w == out_w) return true;
    return _nearest_square_downsample_into(img.copy(), out);
  }
  // An empty target has no valid index for the tables to hold.
  if (out.empty()) return true;
  std::memset(out.raw(), 0, out.nbytes());
  if (h == 0 || w == 0) return true;
  const auto ri = nearest_indices(out_h, h), ci = nearest_indices(out_w, w);
  nd::dispatch(img.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* s = img.data<T>();
    T* d = out.data<T>();
    for (std::int64_t r = 0; r < h; ++r) {
      T* drow = d + ri[r] * out_w;
      const T* srow = s + r * w;
      for (std::int64_t c = 0; c < w; ++c) {
        T& t = drow[ci[c]];
        if (srow[c] > t) t = srow[c];
      }
    }
  });
  return true;
}

}  // namespace voxmark::core
