#pragma once
// The values of label maps and of arrays that may be label maps. Every label map of the
// workbench is an 8-bit unsigned array (the canvases paint, and the en-face write-back writes,
// 8-bit labels); a map that arrives in another element type is converted once where it enters,
// or refused when a value cannot be a label. Also the distinct-value count by which the kind
// of a workspace array is guessed. No widget code lives here.

#include <cstddef>
#include <string>

#include "nd/array.h"
#include "nd/value.h"

namespace voxmark::core {

/// The outcome of converting one label map: the 8-bit map, or (invalid map) the reason it was
/// refused.
struct LabelMapConversion {
  nd::Array map;
  std::string error;
  bool ok() const { return error.empty(); }
};

/// The most distinct values (0 included) an 8-bit workspace array may hold to be guessed a
/// label map without asking the user. Only that guess uses the count: it is no rule for maps,
/// which hold any number of labels (an array of more values that the user calls label data is
/// taken as a map like any other).
inline constexpr std::size_t kLabelGuessDistinctValues = 49;

/// `map` as an 8-bit unsigned label map. An 8-bit unsigned map is returned itself (no copy,
/// the buffer is shared); a map of any other element type whose values are all whole numbers
/// from 0 to 255 is returned as a converted copy (booleans become 0 and 1). Any other map is
/// refused: the error names the map (`name`), its element type and the range of its values,
/// and says which value is not whole (a fraction or NaN) when that is the reason. How many
/// distinct values the map holds does not matter. This is the value rule of every label map,
/// whichever road it comes by.
LabelMapConversion convert_label_map(const nd::Array& map, const std::string& name);

/// Every entry of `maps` through convert_label_map, in order and under the same names. Throws
/// nd::ValueError with the conversion's text for the first map refused, and for an entry that
/// is not an array.
nd::Dict label_maps_as_u8(const nd::Dict& maps);

/// The number of distinct values over all elements of `a`, counted only as far as needed: once
/// more than `stop_after` distinct values are seen the count stops and stop_after + 1 is
/// returned. 8- and 16-bit and boolean arrays are counted with a histogram; NaN counts as one
/// value.
std::size_t count_distinct_values(const nd::Array& a, std::size_t stop_after);

}  // namespace voxmark::core
