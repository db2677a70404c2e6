#pragma once
// Boundary curves of a volume: the default set, finding and checking a curve set delivered by
// a reader or the workspace, the numbered display names of the layers, and the upper and lower
// boundary chosen by the boundary controls.
//
// A curve set crosses files, the workspace and loader scripts, so it stays an ordered dict:
//   CurveSet            {"volume_size": optional shape, "curves": {layer name: (frames, width)
//                        array of depth rows}, other keys carried along}
//   SegmentationRecord  {"curve": CurveSet}

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nd/array.h"
#include "nd/value.h"

namespace voxmark::core {

using CurveSet = nd::Dict;
using SegmentationRecord = nd::Dict;
/// Display name ("1.ILM") -> layer name ("ILM"), in display order.
using NumberedCurves = std::vector<std::pair<std::string, std::string>>;

/// The known retinal layers in their fixed display order (position = display number).
inline constexpr std::array<std::string_view, 14> kKnownLayers = {
    "PVD", "ILM",  "NFLGCL", "GCLIPL", "IPLINL", "INLOPL", "OPLONL",
    "ELM", "EZ",   "EZIZ",   "IZRPE",  "RPEBM",  "SATHAL", "CHOROID"};

/// The default set for a volume of shape (f, d, w): {"curve": {"volume_size": volume_size,
/// "curves": {"Upper": zeros, "Lower": d - 1}}}, both (f, w) int16 arrays; int32 when d - 1
/// does not fit 16 bits (so the bottom row is never wrapped). `volume_size` is kept as given;
/// its first three values must be numbers.
SegmentationRecord createZeroSeg(const nd::Value& volume_size);
SegmentationRecord createZeroSeg(const nd::Shape& volume_size);

/// A mapping with "curves" is itself the set; a mapping whose "curve" is a mapping gives that;
/// anything else gives nothing.
std::optional<CurveSet> _resolveCurveData(const nd::Value& loaded_seg);

/// (true, "") when the set's layers all have the volume's (frames, width) shape and a stored
/// "volume_size" agrees with the volume; else false and the message that says why. Throws
/// nd::ValueError when "curves" is neither empty nor a mapping, or holds ragged nested lists,
/// and nd::ArrayError for a volume shape of fewer than three extents.
std::pair<bool, std::string> _validateCurveDataForVolume(const CurveSet& curve_data,
                                                         const nd::Shape& volume_shape);

/// The load rule without its message box: the resolved and valid set, or the default set. When
/// a resolved set fails validation, `mismatch_message` receives the validation message (the
/// window then shows `curve_mismatch_warning_text`).
CurveSet load_curve_data_for_volume(const nd::Value& loaded_seg, const nd::Shape& volume_shape,
                                    std::optional<std::string>* mismatch_message = nullptr);
/// Text of the "Segmentation Size Mismatch" warning for a set read from `seg_path`.
std::string curve_mismatch_warning_text(std::string_view seg_path, std::string_view message);

/// Display names: known layers first in their fixed order, numbered by their position; the
/// other names follow in the given order, numbered upward from the count of known layers found.
NumberedCurves _numberic_curve_names(const std::vector<std::string>& curve_names);

/// The "curves" mapping of the set when it is a non-empty mapping; else null.
const nd::Dict* _curves_dict(const std::optional<CurveSet>& curve_data);

/// Layer name for a combo box text: a display name whose layer exists, else the text itself when
/// it is a layer, else the layer at clamp(fallback_index, 0, count - 1). Throws nd::ValueError
/// "No curves available in curve data" when `curves` is null or empty.
std::string _resolveCurveFromCombo(const nd::Dict* curves, const NumberedCurves& numbered,
                                   std::string_view combo_text, std::int64_t fallback_index = 0);

/// A curve as a numeric array: arrays as they are, nested lists of numbers as int64 (or float64
/// when a float occurs). Throws nd::ValueError for anything else.
nd::Array curve_as_array(const nd::Value& curve);

/// curve + offset in a type that holds the result: int64 for integer curves (no wrap), the
/// curve's own type for floating-point curves. Throws nd::ValueError when an integer value plus
/// the offset leaves the 64-bit range (no row of any volume lies there).
nd::Array curve_plus_offset(const nd::Array& curve, std::int64_t offset);

/// The state of the four boundary controls.
struct BoundaryControls {
  std::string upper_text;
  std::int64_t upper_offset = 0;
  std::string lower_text;
  std::int64_t lower_offset = 0;
};

/// The boundary of `layer`: exactly "upper" reads the upper controls (fallback: the first
/// curve), any other text the lower ones (fallback: the last curve). A new array, the curve plus
/// the offset, not clipped. Throws nd::ValueError "No curves available in curve data".
nd::Array _getBoundaryFromControls(const nd::Dict* curves, const NumberedCurves& numbered,
                                   std::string_view layer, const BoundaryControls& controls);

}  // namespace voxmark::core
