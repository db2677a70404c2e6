/*
 * Builds, checks and converts the ordered list that gives each label value its name, colour and
 * description, and derives the colour table used for drawing. Position carries the meaning: entry
 * i stands for value i + 1, so inserting or reordering entries changes which value each one
 * describes. Lists come either from the built-in colours or from saved records, whose fields pass
 * through the checking helpers first. The table takes its rows from the list and fills values
 * without an entry with a computed colour. The functions share no mutable state, so they need no
 * set-up call.
 */
#include "zolvix_ext_voxmark/core/label_catalogue.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace voxmark::core {

namespace {

// Red, green and blue of label values 1..152, in order. All distinct, none black.
constexpr int kCatalogueColors[kCatalogueSize][3] = {
    {0, 255, 255}, {255, 255, 0}, {0, 255, 0}, {255, 0, 0},
    {0, 0, 255}, {255, 0, 255}, {232, 48, 0}, {0, 152, 255},
    {94, 255, 3}, {133, 2, 255}, {4, 247, 87}, {255, 181, 0},
    {6, 227, 196}, {218, 0, 4}, {231, 4, 196}, {0, 0, 166},
    {255, 155, 3}, {5, 104, 236}, {188, 35, 255}, {255, 1, 105},
    {0, 198, 200}, {54, 61, 255}, {255, 111, 1}, {0, 205, 187},
    {255, 116, 254}, {164, 232, 4}, {226, 188, 0}, {198, 211, 0},
    {12, 234, 145}, {226, 0, 39}, {0, 248, 179}, {2, 155, 219},
    {0, 69, 210}, {205, 0, 197}, {0, 216, 145}, {255, 244, 109},
    {2, 211, 70}, {0, 182, 197}, {246, 182, 197}, {42, 127, 255},
    {218, 76, 255}, {136, 255, 236}, {255, 246, 159}, {10, 166, 216},
    {239, 175, 255}, {186, 9, 0}, {236, 82, 0}, {255, 160, 242},
    {181, 6, 211}, {255, 90, 228}, {121, 0, 215}, {59, 93, 255},
    {234, 0, 114}, {132, 237, 247}, {252, 228, 200}, {227, 0, 145},
    {255, 26, 89}, {190, 221, 255}, {0, 96, 205}, {0, 128, 207},
    {0, 49, 9}, {221, 215, 243}, {127, 222, 254}, {231, 4, 82},
    {0, 194, 160}, {255, 69, 38}, {46, 181, 0}, {229, 253, 164},
    {0, 180, 51}, {255, 59, 193}, {50, 46, 223}, {219, 203, 246},
    {255, 179, 225}, {255, 132, 230}, {211, 191, 255}, {218, 113, 255},
    {7, 92, 0}, {255, 228, 125}, {1, 64, 11}, {223, 251, 113},
    {146, 0, 3}, {79, 198, 1}, {0, 46, 23}, {244, 215, 73},
    {65, 6, 1}, {0, 145, 190}, {1, 134, 21}, {255, 224, 158},
    {254, 214, 189}, {210, 0, 150}, {128, 255, 205}, {27, 225, 119},
    {218, 0, 124}, {140, 208, 255}, {200, 208, 246}, {234, 28, 169},
    {156, 204, 4}, {215, 144, 255}, {204, 233, 58}, {226, 122, 5},
    {190, 0, 40}, {201, 226, 230}, {209, 172, 254}, {48, 0, 24},
    {0, 166, 170}, {214, 142, 1}, {90, 0, 7}, {83, 110, 255},
    {0, 44, 39}, {194, 48, 0}, {0, 154, 46}, {166, 0, 25},
    {0, 25, 90}, {0, 25, 0}, {178, 194, 254}, {99, 255, 172},
    {94, 167, 255}, {255, 47, 128}, {2, 81, 23}, {0, 181, 127},
    {207, 246, 180}, {27, 68, 0}, {27, 68, 27}, {0, 171, 77},
    {185, 3, 170}, {2, 34, 123}, {173, 255, 96}, {255, 59, 83},
    {140, 242, 212}, {255, 104, 50}, {57, 20, 6}, {194, 255, 153},
    {209, 97, 0}, {157, 235, 221}, {49, 221, 174}, {175, 216, 236},
    {96, 142, 255}, {14, 114, 197}, {11, 33, 44}, {197, 151, 0},
    {30, 110, 0}, {247, 201, 191}, {204, 7, 68}, {254, 178, 198},
    {255, 74, 70}, {182, 228, 222}, {199, 210, 231}, {0, 46, 56},
    {202, 232, 206}, {254, 201, 109}, {55, 33, 1}, {255, 181, 80},
};

// Whole floats lose their fraction, so 3.0 becomes "3" like the integer 3, while 2.5 goes through
// repr(). The finite and 1e15 tests must come before the cast, because converting NaN, infinity or
// an out-of-range double to long long is undefined.
std::string field_number_text(const nd::Value& v) {
  if (v.is_int()) return std::to_string(v.as_int());
  double d = v.as_float();
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
    return std::to_string(static_cast<long long>(d));
  return v.repr();
}

// A missing key and a wrong kind both raise nd::ValueError, the type label_list_from_value catches
// to add the entry's index.
std::string text_field(const nd::Dict& d, const char* key) {
  const nd::Value* v = d.find(key);
  if (!v) throw nd::ValueError(std::string("label entry has no \"") + key + "\"");
  if (v->is_text()) return std::string(v->as_text());
  if (v->is_int() || v->is_float()) return field_number_text(*v);
  throw nd::ValueError(std::string("label entry \"") + key + "\" must be text, not " +
                       std::string(v->kind_name()));
}

int colour_component(double c) {
  if (!std::isfinite(c) || c < 0.0 || c > 255.0)
    throw nd::ValueError("label colour component " + std::to_string(c) +
                         " is outside 0..255");
  return static_cast<int>(nd::round_half_even(c));
}

std::vector<int> colour_field(const nd::Dict& d) {
  const nd::Value* v = d.find("colorbutton");
  if (!v) throw nd::ValueError("label entry has no \"colorbutton\"");
  std::vector<int> out;
  if (v->is_list()) {
    for (const nd::Value& c : v->as_list()) {
      if (!c.is_number()) throw nd::ValueError("label colour holds a non-number");
      out.push_back(colour_component(c.as_float()));
    }
  } else if (v->is_array()) {
    const nd::Array& a = v->as_array();
    for (std::int64_t i = 0; i < a.size(); ++i) out.push_back(colour_component(a.get_f64(i)));
  } else {
    throw nd::ValueError("label colour must be a list of numbers, not " +
                         std::string(v->kind_name()));
  }
  // One count check serves both branches, so an empty list or array is refused here too.
  if (out.size() != 3 && out.size() != 4)
    throw nd::ValueError("label colour must have 3 or 4 components, not " +
                         std::to_string(out.size()));
  return out;
}

}  // namespace

LabelList _default_label_list() {
  LabelList list;
  list.reserve(kCatalogueSize);
  for (int n = 1; n <= kCatalogueSize; ++n) {
    // The colour rows count from 0 and label values from 1: value 1 takes row 0, {0, 255, 255},
    // and value 152 takes row 151, {255, 181, 80}.
    const int* c = kCatalogueColors[n - 1];
    list.push_back({std::to_string(n), {c[0], c[1], c[2]}, "Label " + std::to_string(n)});
  }
  return list;
}

// A list of 254 entries may still grow, as the new one gets value 255; a list of 255 may not.
bool can_append_label(const LabelList& list) {
  return list.size() + 1 <= static_cast<std::size_t>(kMaxLabelValue);
}

// Entries built in code bypass the component count check of colour_field, so the length is tested
// again before indexing.
std::array<int, 3> rgb_of(const LabelEntry& entry) {
  if (entry.colorbutton.size() < 3)
    throw std::invalid_argument("label \"" + entry.label + "\" has a colour of " +
                                std::to_string(entry.colorbutton.size()) +
                                " components; red, green and blue are needed");
  return {entry.colorbutton[0], entry.colorbutton[1], entry.colorbutton[2]};
}

// Converts a computed hue, saturation and brightness to RGB. Value 153, the first past the
// built-in list, has hue 4.015, saturation 0.65 and brightness 1.0, which gives {92, 89, 255}. The
// value must not be negative, since fmod would then return a negative hue.
std::array<int, 3> fallback_label_color(int value) {
  // Hue steps of the golden ratio of a turn keep neighbouring values far apart on the colour
  // wheel; alternating brightness and saturation separate values whose hues come close.
  constexpr double kGolden = 0.6180339887498949;
  const double hue = std::fmod(0.11 + kGolden * static_cast<double>(value), 1.0) * 6.0;
  // Saturation alternates with each value and brightness with every second one, so the four
  // combinations repeat every four values. Even the weakest channel stays at 0.8 * 0.15 or more,
  // which keeps black out.
  const double sat = value % 2 == 0 ? 0.85 : 0.65;
  const double val = (value / 2) % 2 == 0 ? 1.0 : 0.8;
  const int sector = static_cast<int>(hue) % 6;
  const double f = hue - std::floor(hue);
  // Within a sector p is the constant lowest channel, q falls and t rises as f goes from 0 to 1;
  // the switch hands them to the channels so that colours join smoothly at sector borders.
  const double p = val * (1.0 - sat), q = val * (1.0 - sat * f), t = val * (1.0 - sat * (1.0 - f));
  double r = 0, g = 0, b = 0;
  switch (sector) {
    case 0: r = val, g = t, b = p; break;
    case 1: r = q, g = val, b = p; break;
    case 2: r = p, g = val, b = t; break;
    case 3: r = p, g = q, b = val; break;
    case 4: r = t, g = p, b = val; break;
    default: r = val, g = p, b = q; break;
  }
  auto byte = [](double c) { return static_cast<int>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)); };
  return {byte(r), byte(g), byte(b)};
}

nd::Array label_color_table(const LabelList& list) {
  // 256 rows let any 8-bit value index the table directly; a list of 300 entries gets 301 rows.
  const std::int64_t rows = std::max<std::int64_t>(256, static_cast<std::int64_t>(list.size()) + 1);
  nd::Array table(nd::DType::i64, {rows, 3});  // zero-filled: row 0 stays black
  auto t = table.view<std::int64_t, 2>();
  // Values an 8-bit map can hold that no entry describes are drawn in their fallback colour.
  for (std::int64_t v = static_cast<std::int64_t>(list.size()) + 1; v <= kMaxLabelValue; ++v) {
    const auto rgb = fallback_label_color(static_cast<int>(v));
    for (int k = 0; k < 3; ++k) t(v, k) = rgb[k];
  }
  // A colour with too few components makes rgb_of throw, so no partly filled table is returned.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto rgb = rgb_of(list[i]);
    for (int k = 0; k < 3; ++k) t(static_cast<std::int64_t>(i) + 1, k) = rgb[k];
  }
  return table;
}

// All colour components are written, including an alpha that the colour table drops, so
// entry_from_value can restore the entry unchanged.
nd::Value to_value(const LabelEntry& entry) {
  nd::List colour;
  for (int c : entry.colorbutton) colour.emplace_back(c);
  return nd::Dict{{"label", entry.label},
                  {"colorbutton", std::move(colour)},
                  {"description", entry.description}};
}

nd::Value to_value(const LabelList& list) {
  nd::List out;
  out.reserve(list.size());
  for (const LabelEntry& e : list) out.push_back(to_value(e));
  return out;
}

// Fields are read in a fixed order, so a record with several faults reports the first of label,
// colour and description. Other keys are ignored.
LabelEntry entry_from_value(const nd::Value& v) {
  if (!v.is_dict())
    throw nd::ValueError("a label entry must be a record, not " + std::string(v.kind_name()));
  const nd::Dict& d = v.as_dict();
  LabelEntry e;
  e.label = text_field(d, "label");
  e.colorbutton = colour_field(d);
  e.description = text_field(d, "description");
  return e;
}

LabelList label_list_from_value(const nd::Value& v) {
  if (!v.is_list())
    throw nd::ValueError("a label list must be a list, not " + std::string(v.kind_name()));
  LabelList out;
  const nd::List& items = v.as_list();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      out.push_back(entry_from_value(items[i]));
    } catch (const nd::ValueError& err) {
      // The index in the message counts from 0: "label entry 0" is the entry for label value 1.
      // Reading stops there and the entries gathered so far are discarded.
      throw nd::ValueError("label entry " + std::to_string(i) + ": " + err.what());
    }
  }
  return out;
}

}  // namespace voxmark::core
