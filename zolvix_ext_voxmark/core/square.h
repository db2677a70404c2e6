#pragma once
// Square display of en-face images: a (rows, columns) image is stretched to side x side
// (side = the larger of both) by repeating the nearest rows and columns, and an edited square
// is brought back so that each native pixel takes the largest value shown on it.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "nd/array.h"

namespace voxmark::core {

/// Position k of b evenly spaced positions from 0 to a - 1 (k * (a - 1) / (b - 1) in double,
/// the last one exactly a - 1, a single one 0), rounded half to even; k = 0..b-1.
std::vector<std::int64_t> nearest_indices(std::int64_t a, std::int64_t b);

/// The image stretched to (side, side[, channels]). Returns `img` itself (sharing its buffer)
/// when it is null, has neither 2 nor 3 axes, or is already square. Throws nd::ArrayError for
/// an image with no rows but some columns (or the reverse): there is nothing to repeat.
nd::Array _nearest_square_upsample(const nd::Array& img);

/// Writes into `square` (the stretched image of `img`, as _nearest_square_upsample makes it)
/// the display rows that show rows `rows` of `img`, leaving every other row as it is. Returns
/// the first and last display row written, or nothing (nothing written) when `img` is not a
/// 2-D image whose stretched shape and type are those of `square`, or no row is in range.
std::optional<std::pair<std::int64_t, std::int64_t>> _nearest_square_upsample_rows(
    const nd::Array& img, nd::Array& square, const std::vector<std::int64_t>& rows);

/// Writes into `square` the whole stretched image of `img`, as _nearest_square_upsample makes
/// it (a copy of `img` when it is square already). Returns false, writing nothing, when `img`
/// is not a 2-D image with pixels whose stretched shape and type are those of `square`. An
/// `img` that is part of `square` (some of its rows) is stretched as a copy of it would be.
bool _nearest_square_upsample_into(const nd::Array& img, nd::Array& square);

/// The 2-D image brought to (out_h, out_w): each target pixel holds the largest source value
/// that falls on it, 0 where none does. Returns `img` itself when it is null, not 2-D, already
/// of that shape, or when out_h <= 0 or out_w <= 0.
nd::Array _nearest_square_downsample(const nd::Array& img, std::int64_t out_h, std::int64_t out_w);
/// Writes into `out` the image _nearest_square_downsample(img, out.dim(0), out.dim(1)) makes,
/// when `img` is a 2-D image of out's dtype and `out` is 2-D; false, and nothing written,
/// otherwise. `img` may overlap `out`.
bool _nearest_square_downsample_into(const nd::Array& img, nd::Array& out);

}  // namespace voxmark::core
