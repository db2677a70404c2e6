#pragma once
// Voxel and pixel counts per label value of one label map and its label en-face.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "nd/array.h"
#include "nd/value.h"

namespace voxmark::core {

/// Counts per label value: value -> count for every value above 0 that occurs, ascending.
using LabelCounts = std::vector<std::pair<std::int64_t, std::int64_t>>;

struct MeasurementResult {
  LabelCounts volume_data;               ///< voxels of the label map per label value
  LabelCounts area_data;                 ///< pixels of the label en-face per label value
  std::int64_t total_volume = 0;         ///< elements of the label map, zeros included
  std::int64_t total_area = 0;           ///< elements of the label en-face, zeros included
  std::vector<std::int64_t> label_indices;  ///< keys of both mappings, each once, ascending

  bool operator==(const MeasurementResult&) const = default;
  /// The record as a dict with the keys in order; label values become decimal texts.
  nd::Value to_value() const;
};

/// Occurrences of each value 0..255 of an 8-bit label array.
using Histogram256 = std::array<std::int64_t, 256>;

/// Histogram of a uint8 array (parallel, one pass). Memory that nothing has touched is
/// counted as zeros without being read (nd::Array::touched_within): reading it could cost a
/// page fault, and real memory, for each of its pages.
Histogram256 label_histogram(const nd::Array& labels);
/// The same for an array whose bytes outside `touched` (offsets from raw(), as
/// nd::Array::touched_within gives them) are zeros: only `touched` is read.
Histogram256 label_histogram(const nd::Array& labels, nd::Array::ByteRange touched);

/// Counts per value above 0 of an integer label array (ascending). Throws nd::ArrayError for
/// floating-point or boolean arrays.
LabelCounts count_labels(const nd::Array& labels);

/// The record built from two 8-bit histograms and the element counts.
MeasurementResult measurements_from_histograms(const Histogram256& volume,
                                               const Histogram256& area,
                                               std::int64_t total_volume, std::int64_t total_area);

/// Counts of the label map `volume_data` (not an image volume) and its label en-face
/// `area_data`.
MeasurementResult _compute_label_measurements(const nd::Array& volume_data,
                                              const nd::Array& area_data);

}  // namespace voxmark::core
