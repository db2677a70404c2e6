// The built-in label catalogue and the colour table derived from a label list.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <regex>
#include <set>
#include <string>

#include "zolvix_ext_voxmark/core/label_catalogue.h"

using namespace voxmark::core;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_catalogue {

namespace {

// The catalogue's colours as the design lists them, "n: R, G, B;" for n = 1..152.
const char* kListedColours = R"(
1: 0, 255, 255; 2: 255, 255, 0; 3: 0, 255, 0; 4: 255, 0, 0; 5: 0, 0, 255; 6: 255, 0, 255; 7: 232, 48, 0; 8: 0, 152, 255;
9: 94, 255, 3; 10: 133, 2, 255; 11: 4, 247, 87; 12: 255, 181, 0; 13: 6, 227, 196; 14: 218, 0, 4; 15: 231, 4, 196; 16: 0, 0, 166;
17: 255, 155, 3; 18: 5, 104, 236; 19: 188, 35, 255; 20: 255, 1, 105; 21: 0, 198, 200; 22: 54, 61, 255; 23: 255, 111, 1; 24: 0, 205, 187;
25: 255, 116, 254; 26: 164, 232, 4; 27: 226, 188, 0; 28: 198, 211, 0; 29: 12, 234, 145; 30: 226, 0, 39; 31: 0, 248, 179; 32: 2, 155, 219;
33: 0, 69, 210; 34: 205, 0, 197; 35: 0, 216, 145; 36: 255, 244, 109; 37: 2, 211, 70; 38: 0, 182, 197; 39: 246, 182, 197; 40: 42, 127, 255;
41: 218, 76, 255; 42: 136, 255, 236; 43: 255, 246, 159; 44: 10, 166, 216; 45: 239, 175, 255; 46: 186, 9, 0; 47: 236, 82, 0; 48: 255, 160, 242;
49: 181, 6, 211; 50: 255, 90, 228; 51: 121, 0, 215; 52: 59, 93, 255; 53: 234, 0, 114; 54: 132, 237, 247; 55: 252, 228, 200; 56: 227, 0, 145;
57: 255, 26, 89; 58: 190, 221, 255; 59: 0, 96, 205; 60: 0, 128, 207; 61: 0, 49, 9; 62: 221, 215, 243; 63: 127, 222, 254; 64: 231, 4, 82;
65: 0, 194, 160; 66: 255, 69, 38; 67: 46, 181, 0; 68: 229, 253, 164; 69: 0, 180, 51; 70: 255, 59, 193; 71: 50, 46, 223; 72: 219, 203, 246;
73: 255, 179, 225; 74: 255, 132, 230; 75: 211, 191, 255; 76: 218, 113, 255; 77: 7, 92, 0; 78: 255, 228, 125; 79: 1, 64, 11; 80: 223, 251, 113;
81: 146, 0, 3; 82: 79, 198, 1; 83: 0, 46, 23; 84: 244, 215, 73; 85: 65, 6, 1; 86: 0, 145, 190; 87: 1, 134, 21; 88: 255, 224, 158;
89: 254, 214, 189; 90: 210, 0, 150; 91: 128, 255, 205; 92: 27, 225, 119; 93: 218, 0, 124; 94: 140, 208, 255; 95: 200, 208, 246; 96: 234, 28, 169;
97: 156, 204, 4; 98: 215, 144, 255; 99: 204, 233, 58; 100: 226, 122, 5; 101: 190, 0, 40; 102: 201, 226, 230; 103: 209, 172, 254; 104: 48, 0, 24;
105: 0, 166, 170; 106: 214, 142, 1; 107: 90, 0, 7; 108: 83, 110, 255; 109: 0, 44, 39; 110: 194, 48, 0; 111: 0, 154, 46; 112: 166, 0, 25;
113: 0, 25, 90; 114: 0, 25, 0; 115: 178, 194, 254; 116: 99, 255, 172; 117: 94, 167, 255; 118: 255, 47, 128; 119: 2, 81, 23; 120: 0, 181, 127;
121: 207, 246, 180; 122: 27, 68, 0; 123: 27, 68, 27; 124: 0, 171, 77; 125: 185, 3, 170; 126: 2, 34, 123; 127: 173, 255, 96; 128: 255, 59, 83;
129: 140, 242, 212; 130: 255, 104, 50; 131: 57, 20, 6; 132: 194, 255, 153; 133: 209, 97, 0; 134: 157, 235, 221; 135: 49, 221, 174; 136: 175, 216, 236;
137: 96, 142, 255; 138: 14, 114, 197; 139: 11, 33, 44; 140: 197, 151, 0; 141: 30, 110, 0; 142: 247, 201, 191; 143: 204, 7, 68; 144: 254, 178, 198;
145: 255, 74, 70; 146: 182, 228, 222; 147: 199, 210, 231; 148: 0, 46, 56; 149: 202, 232, 206; 150: 254, 201, 109; 151: 55, 33, 1; 152: 255, 181, 80.

)";

// Parses kListedColours into a vector where the colour of label n sits at index n - 1. A record
// out of sequence is reported with EXPECT_EQ, since the fatal ASSERT macros cannot be used in a
// function that returns a value.
std::vector<std::array<int, 3>> listed_colours() {
  std::vector<std::array<int, 3>> out;
  const std::string text(kListedColours);
  // Only the four numbers of a record and the punctuation between them are matched. The search
  // skips whatever separates records, so semicolons, line breaks and the closing full stop need no
  // handling.
  const std::regex re(R"((\d+): (\d+), (\d+), (\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    // The size is read before the push, so the first record must be numbered 0 + 1 = 1 and the
    // last 151 + 1 = 152. A dropped or doubled record shows up here.
    EXPECT_EQ(std::stoi((*it)[1]), static_cast<int>(out.size()) + 1);
    out.push_back({std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
  }
  return out;
}

}  // namespace

TEST(LabelCatalogue, EntriesMatchTheListedNamesDescriptionsAndColours) {
  const auto colours = listed_colours();
  // Both sizes are fatal checks because the loop below indexes the two lists up to 151.
  ASSERT_EQ(colours.size(), 152u);
  const LabelList list = _default_label_list();
  ASSERT_EQ(list.size(), 152u);
  for (int n = 1; n <= 152; ++n) {
    const LabelEntry& e = list[n - 1];
    SCOPED_TRACE(n);
    EXPECT_EQ(e.label, std::to_string(n));
    EXPECT_EQ(e.description, "Label " + std::to_string(n));
    // Stops the test before a shorter colour could be read past its end.
    ASSERT_EQ(e.colorbutton.size(), 3u);
    EXPECT_EQ(e.colorbutton[0], colours[n - 1][0]);
    EXPECT_EQ(e.colorbutton[1], colours[n - 1][1]);
    EXPECT_EQ(e.colorbutton[2], colours[n - 1][2]);
  }
  // These three entries are spelled out in full, so they also hold the catalogue to fixed values
  // without going through the regex parser.
  EXPECT_EQ(list.front(), (LabelEntry{"1", {0, 255, 255}, "Label 1"}));
  EXPECT_EQ(list[75], (LabelEntry{"76", {218, 113, 255}, "Label 76"}));
  EXPECT_EQ(list.back(), (LabelEntry{"152", {255, 181, 80}, "Label 152"}));

  // A set drops duplicates, so 152 distinct colours means no two labels look the same. Black is
  // ruled out because the colour table uses it for value 0.
  std::set<std::vector<int>> distinct;
  for (const auto& e : list) {
    distinct.insert(e.colorbutton);
    EXPECT_NE(e.colorbutton, (std::vector<int>{0, 0, 0}));
  }
  EXPECT_EQ(distinct.size(), 152u);
}

// Changes one returned list and checks that neither an earlier list nor a later call sees the
// change, which would fail if calls shared storage.
TEST(LabelCatalogue, EveryCallBuildsAnIndependentList) {
  LabelList a = _default_label_list();
  const LabelList b = _default_label_list();
  EXPECT_EQ(a, b);
  a[0].label = "renamed";
  // Four components instead of three, so a leak into the next call would show in the size checked
  // below.
  a[0].colorbutton = {1, 2, 3, 4};
  EXPECT_EQ(b[0].label, "1");
  EXPECT_EQ(_default_label_list()[0].colorbutton.size(), 3u);
}

// Row n of the table holds the colour of label value n, which is catalogue entry n - 1, because
// row 0 is kept black for value 0. The 152 entries fill rows 1 to 152, and rows 153 to 255 take
// fallback_label_color(n).
TEST(LabelColorTable, RowsFollowLabelValuesAndValuesWithoutEntryGetTheirFallbackColour) {
  const LabelList catalogue = _default_label_list();
  nd::Array t = label_color_table(catalogue);
  ASSERT_EQ(t.dtype(), nd::DType::i64);
  ASSERT_EQ(t.shape(), (nd::Shape{256, 3}));
  auto v = t.view<std::int64_t, 2>();
  for (int k = 0; k < 3; ++k) EXPECT_EQ(v(0, k), 0);
  for (int n = 1; n <= 152; ++n)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(v(n, k), catalogue[n - 1].colorbutton[k]);
  // Values an 8-bit map can hold beyond the catalogue (250, say) are never drawn black.
  for (int n = 153; n < 256; ++n) {
    const auto fallback = fallback_label_color(n);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(v(n, k), fallback[k]) << n;
    EXPECT_GT(std::max({v(n, 0), v(n, 1), v(n, 2)}), 150) << n;
  }
  // An empty list: every value 1..255 has its fallback colour; a full one needs none.
  const nd::Array empty = label_color_table({});
  // The flat index n * 3 + 1 is the green component of row n, for example 751 for value 250.
  for (int n = 1; n < 256; ++n) EXPECT_EQ(empty.get_i64(n * 3 + 1), fallback_label_color(n)[1]) << n;
  EXPECT_EQ(empty.get_i64(0), 0);
  // With 255 entries the last one lands in row 255, so flat index 255 * 3 + 2 = 767, the final
  // element of the table, must be its blue component 3 and not a fallback.
  const nd::Array full = label_color_table(LabelList(255, LabelEntry{"x", {1, 2, 3}, ""}));
  EXPECT_EQ(full.get_i64(255 * 3 + 2), 3);
}

TEST(LabelColorTable, FallbackColoursAreBrightDistinctAndFixedPerValue) {
  std::set<std::array<int, 3>> seen;
  for (int n = 1; n <= kMaxLabelValue; ++n) {
    SCOPED_TRACE(n);
    const auto c = fallback_label_color(n);
    // A second call must give the same colour, so a value keeps its colour however often it is
    // drawn.
    EXPECT_EQ(c, fallback_label_color(n));
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(c[k], 0);
      EXPECT_LE(c[k], 255);
    }
    // The spread between the largest and smallest component measures saturation: a grey such as
    // 200, 200, 200 has a spread of 0 and would fail, while 255, 100, 50 has 205.
    const int hi = std::max({c[0], c[1], c[2]}), lo = std::min({c[0], c[1], c[2]});
    EXPECT_GE(hi, 200) << "bright";
    EXPECT_GE(hi - lo, 100) << "saturated, not grey";
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), std::size_t(kMaxLabelValue)) << "a colour of its own per value";
}

// The table has max(256, entries + 1) rows: 255 entries still fit in 256 rows because row 0 is
// extra, while 256 entries need 257.
TEST(LabelColorTable, SizesAndAlpha) {
  struct Case {
    std::size_t entries;
    std::int64_t rows;
  };
  for (const Case c : {Case{0, 256}, Case{1, 256}, Case{255, 256}, Case{256, 257}, Case{300, 301}}) {
    SCOPED_TRACE(c.entries);
    LabelList list(c.entries, LabelEntry{"x", {10, 20, 30, 40}, ""});
    nd::Array t = label_color_table(list);
    ASSERT_EQ(t.shape(), (nd::Shape{c.rows, 3}));
    // The last entry sits in the row equal to the entry count, for example row 300 of 301. An
    // empty list has no such row to check.
    if (c.entries > 0) {
      auto v = t.view<std::int64_t, 2>();
      // A four-component colour contributes its red, green and blue only.
      EXPECT_EQ(v(static_cast<std::int64_t>(c.entries), 0), 10);
      EXPECT_EQ(v(static_cast<std::int64_t>(c.entries), 2), 30);
    }
  }
  // Two components cannot fill a row, so the table is refused with std::invalid_argument.
  LabelList bad{{"short", {1, 2}, ""}};
  EXPECT_THROW(label_color_table(bad), std::invalid_argument);
}

// A new label takes the value size + 1. After 254 entries that is 255, the largest 8-bit value;
// after 255 it would be 256, which no longer fits.
TEST(LabelCatalogue, EightBitBoundForNewLabels) {
  EXPECT_TRUE(can_append_label(_default_label_list()));
  EXPECT_TRUE(can_append_label(LabelList(254)));
  EXPECT_FALSE(can_append_label(LabelList(255)));
  EXPECT_FALSE(can_append_label(LabelList(400)));
}

// Converts a list to records and back, then feeds entry_from_value lenient and malformed input.
TEST(LabelCatalogue, RecordsRoundTripAndBadRecordsAreNamed) {
  LabelList list = _default_label_list();
  // A four-component colour and a description with a line break must survive the round trip as
  // well.
  list.push_back({"Vessel", {10, 20, 30, 255}, "multi\nline"});
  const nd::Value v = to_value(list);
  ASSERT_TRUE(v.is_list());
  EXPECT_EQ(v.as_list()[0].as_dict().keys(),
            (std::vector<std::string>{"label", "colorbutton", "description"}));
  EXPECT_EQ(label_list_from_value(v), list);

  // Numbers stored where texts belong and colours stored as float arrays are read back.
  nd::Value numeric = nd::Dict{{"label", 7},
                               {"colorbutton", nd::Array::from_vector<double>({1, 3}, {1, 2, 3})},
                               {"description", "d"}};
  // The number 7 becomes the text "7", and the 1 x 3 array of doubles is flattened into three
  // integers.
  EXPECT_EQ(entry_from_value(numeric), (LabelEntry{"7", {1, 2, 3}, "d"}));

  // The reason is printed by SCOPED_TRACE, so a failure tells which record was accepted.
  struct Bad {
    const char* why;
    nd::Value value;
  };
  const std::vector<Bad> bad = {
      {"not a record", nd::Value("x")},
      {"no colour", nd::Dict{{"label", "a"}, {"description", ""}}},
      {"two components", nd::Dict{{"label", "a"}, {"colorbutton", nd::List{1, 2}}, {"description", ""}}},
      {"out of range", nd::Dict{{"label", "a"}, {"colorbutton", nd::List{1, 2, 300}}, {"description", ""}}},
      {"text component", nd::Dict{{"label", "a"}, {"colorbutton", nd::List{1, 2, "x"}}, {"description", ""}}},
      {"list label", nd::Dict{{"label", nd::List{}}, {"colorbutton", nd::List{1, 2, 3}}, {"description", ""}}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    EXPECT_THROW(entry_from_value(b.value), nd::ValueError);
  }
  try {
    // The first record is valid and the second has only two colour components, so the message must
    // carry the zero-based index 1 of the culprit.
    label_list_from_value(nd::List{to_value(list[0]), bad[2].value});
    // Without this line the test would pass silently if nothing were thrown.
    FAIL() << "a bad second entry must be refused";
  } catch (const nd::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("label entry 1"), std::string::npos) << e.what();
  }
}

}  // namespace test_catalogue
