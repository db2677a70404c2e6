#pragma once
// The label catalogue: the labels the user paints with, their colours, and the colour table
// derived from them. Position i of a label list describes label value i + 1; value 0 means
// unlabelled and is black in every colour table; a value the list does not describe gets a
// fallback colour of its own. No widget code lives here.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "nd/array.h"
#include "nd/value.h"

namespace voxmark::core {

/// One label: its name (text, even when it looks like a number), its colour as three
/// (red, green, blue) or four (red, green, blue, alpha) integers 0..255, and a description
/// shown as the row's tool tip.
struct LabelEntry {
  std::string label;
  std::vector<int> colorbutton;
  std::string description;

  bool operator==(const LabelEntry&) const = default;
};

/// The ordered label list of the window (`label_list`); entry i is label value i + 1.
using LabelList = std::vector<LabelEntry>;

/// Number of entries of the built-in catalogue.
inline constexpr int kCatalogueSize = 152;

/// Highest label value an 8-bit label map can hold; a list longer than this has entries
/// that cannot be painted.
inline constexpr int kMaxLabelValue = 255;

/// A fresh built-in catalogue: 152 entries named "1".."152", described "Label 1".."Label 152",
/// each with its own colour of three components. Every call builds a new, independent list.
LabelList _default_label_list();

/// True when one more entry appended to `list` would still have a label value that fits an
/// 8-bit label map (its value, list.size() + 1, is at most 255).
bool can_append_label(const LabelList& list);

/// Red, green and blue of an entry's colour; a fourth (alpha) component is dropped.
/// Throws std::invalid_argument when the colour has fewer than three components.
std::array<int, 3> rgb_of(const LabelEntry& entry);

/// The colour of label value `value` (1..255) when the label list has no entry for it: a
/// bright, saturated colour of its own per value (hues spread by the golden angle, with two
/// brightness and saturation steps), never black or grey, so that a map holding such a value
/// still shows it. The same value always gets the same colour.
std::array<int, 3> fallback_label_color(int value);

/// The colour table derived from `list` (`LabelColorTable`): an int64 array of three columns
/// (red, green, blue) and max(256, n + 1) rows for n entries; row 0 is black, row v holds the
/// colour of entry v - 1, and every other row v up to 255 holds fallback_label_color(v). A
/// longer table is never cut.
nd::Array label_color_table(const LabelList& list);

/// An entry as a record {"label", "colorbutton", "description"} (keys in that order), the form
/// it takes in saved label-map records.
nd::Value to_value(const LabelEntry& entry);
nd::Value to_value(const LabelList& list);

/// Reads an entry back from a record. "label" and "description" must be texts (a number is
/// taken as its decimal text), "colorbutton" a list or 1-D array of three or four numbers
/// 0..255. Throws nd::ValueError naming what is wrong.
LabelEntry entry_from_value(const nd::Value& v);
/// Reads a list of entry records; throws nd::ValueError naming the first bad entry.
LabelList label_list_from_value(const nd::Value& v);

}  // namespace voxmark::core
