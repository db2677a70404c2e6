// Boundary curves: default set, resolving, validation messages, display names, boundaries.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zolvix_ext_voxmark/core/curves.h"

using namespace voxmark::core;
using nd::Array;
using nd::DType;
using nd::Dict;
using nd::List;
using nd::Value;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_curves {

namespace {
// Takes loose values instead of integers, so one case can mix integers, floats and texts in a
// single volume size.
Value shape_list(std::vector<Value> v) { return Value(List(v.begin(), v.end())); }
// Stores the size before the curves, the key order DefaultSet expects from createZeroSeg. A None
// size leaves "volume_size" out altogether, while an empty layer list still stores "curves" as an
// empty mapping, which is a different input from a set without that key.
CurveSet set_of(std::vector<std::pair<std::string, Value>> layers, Value volume_size = Value()) {
  Dict curves;
  for (auto& [n, v] : layers) curves.set(n, v);
  CurveSet s;
  if (!volume_size.is_none()) s.set("volume_size", volume_size);
  s.set("curves", Value(std::move(curves)));
  return s;
}
}  // namespace

// The volume shape is frames, rows, columns, and a curve holds one row number per frame and
// column, hence 10 x 512. The default boundaries span the full depth: Upper is row 0 throughout
// and Lower is the last row, 496 - 1 = 495.
TEST(Curves, DefaultSet) {
  const SegmentationRecord rec = createZeroSeg(nd::Shape{10, 496, 512});
  ASSERT_EQ(rec.keys(), std::vector<std::string>{"curve"});
  const Dict& set = rec.at("curve").as_dict();
  EXPECT_EQ(set.keys(), (std::vector<std::string>{"volume_size", "curves"}));
  EXPECT_EQ(set.at("volume_size"), shape_list({10, 496, 512}));
  const Dict& c = set.at("curves").as_dict();
  EXPECT_EQ(c.keys(), (std::vector<std::string>{"Upper", "Lower"}));
  const Array& up = c.at("Upper").as_array();
  const Array& lo = c.at("Lower").as_array();
  EXPECT_EQ(up.dtype(), DType::i16);
  EXPECT_EQ(lo.dtype(), DType::i16);
  EXPECT_EQ(up.shape(), (nd::Shape{10, 512}));
  EXPECT_EQ(nd::min_max(up), std::make_pair(0.0, 0.0));
  EXPECT_EQ(nd::min_max(lo), std::make_pair(495.0, 495.0));
  // A depth whose bottom row does not fit 16 bits gets 32-bit curves instead of a wrapped value.
  const SegmentationRecord deep_rec = createZeroSeg(nd::Shape{1, 40000, 2});
  // The named record above keeps alive whatever this reference points into. Row 40000 - 1 = 39999
  // is past the int16 maximum of 32767, which is what forces the wider type.
  const Array& deep = deep_rec.at("curve").as_dict().at("curves").as_dict().at("Lower").as_array();
  EXPECT_EQ(deep.dtype(), DType::i32);
  EXPECT_EQ(deep.get_i64(0), 39999);
  // Two values cannot name frames, rows and columns, so the call throws instead of filling in a
  // missing one.
  EXPECT_THROW(createZeroSeg(shape_list({1, 2})), nd::ValueError);
}

// A mapping that has "curves" is itself the curve set; otherwise the mapping under "curve" is
// taken. Input that fits neither form gives an empty optional, not an exception.
TEST(Curves, Resolve) {
  const CurveSet inner = set_of({{"ILM", Value(Array(DType::i16, {1, 1}))}});
  Dict both = inner;
  // The nested set is given empty curves so that picking it by mistake would compare unequal to
  // the outer mapping.
  both.set("curve", Value(Dict{{"curves", Value(Dict{})}}));
  EXPECT_EQ(*_resolveCurveData(Value(both)), both);  // "curves" wins over "curve"
  EXPECT_EQ(*_resolveCurveData(Value(Dict{{"curve", Value(inner)}})), inner);
  EXPECT_FALSE(_resolveCurveData(Value(Dict{{"curve", Value(5)}})));
  EXPECT_FALSE(_resolveCurveData(Value(List{Value(inner)})));
  EXPECT_FALSE(_resolveCurveData(Value()));
  // Resolving looks only at the structure. A set without layers passes here and is turned down
  // later by _validateCurveDataForVolume.
  EXPECT_TRUE(_resolveCurveData(Value(Dict{{"curves", Value(Dict{})}})));
}

TEST(Curves, Validation) {
  const nd::Shape vol{10, 496, 512};
  // A curve has no depth axis, so the 496 rows of the volume play no part in the expected layer
  // shape.
  const Value good(Array(DType::i16, {10, 512}));
  struct C { std::string name; CurveSet set; bool ok; std::string msg; };
  // A stored size counts only if it has three values that read as numbers: " 496" and 512.0 match,
  // while {3, 4} and {"a", "b", "c"} are passed over. A size mismatch is returned before the
  // layers are looked at, so the bad (3,) layer goes unmentioned in "size reported alone". Layer
  // faults are collected into one message in stored order: A, B and D are listed, and the good C
  // is left out.
  const std::vector<C> cases = {
      {"ok", set_of({{"ILM", good}}), true, ""},
      {"empty curves", set_of({}), false, "No curve layers found in the segmentation data."},
      {"float size matches", set_of({{"ILM", good}}, shape_list({10, 496, 512.0})), true, ""},
      {"numeric texts", set_of({{"ILM", good}}, shape_list({"10", " 496", 512})), true, ""},
      {"two values ignored", set_of({{"ILM", good}}, shape_list({3, 4})), true, ""},
      {"texts ignored", set_of({{"ILM", good}}, shape_list({"a", "b", "c"})), true, ""},
      {"array size", set_of({{"ILM", good}}, Value(Array::from_vector<double>({1, 3}, {10, 496, 511}))), false,
       "Segmentation volume size: 10 x 496 x 511\nLoaded volume size: 10 x 496 x 512"},
      {"size reported alone", set_of({{"ILM", Value(Array(DType::i16, {3}))}}, shape_list({9, 496, 512})), false,
       "Segmentation volume size: 9 x 496 x 512\nLoaded volume size: 10 x 496 x 512"},
      {"layers", set_of({{"A", Value(Array(DType::i16, {10, 511}))}, {"B", Value(Array(DType::i16, {512}))},
                         {"C", good}, {"D", Value(3)}}),
       false,
       "Curve layer size mismatch:\n  - 'A': shape 10 x 511, expected 10 x 512 (frames x width)\n"
       "  - 'B': expected a 2D array, got shape (512,)\n  - 'D': expected a 2D array, got shape ()"},
      {"nested lists", set_of({{"L", Value(List{Value(List{Value(1), Value(2)})})}}), false,
       "Curve layer size mismatch:\n  - 'L': shape 1 x 2, expected 10 x 512 (frames x width)"},
  };
  for (const C& c : cases) {
    const auto [ok, msg] = _validateCurveDataForVolume(c.set, vol);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(msg, c.msg) << c.name;
  }
  CurveSet no_curves;
  // A missing "curves" key is an ordinary negative result, whereas a "curves" value of the wrong
  // kind, as below, throws.
  EXPECT_FALSE(_validateCurveDataForVolume(no_curves, vol).first);
  CurveSet not_mapping;
  not_mapping.set("curves", Value(List{Value(1)}));
  EXPECT_THROW(_validateCurveDataForVolume(not_mapping, vol), nd::ValueError);
  // Rows of length 1 and 2 form no array, so there is no shape to put into a mismatch message and
  // the call throws.
  CurveSet ragged = set_of({{"R", Value(List{Value(List{Value(1)}), Value(List{Value(1), Value(2)})})}});
  EXPECT_THROW(_validateCurveDataForVolume(ragged, vol), nd::ValueError);
}

// Loading gives back the stored set only if it resolves and validates, and the default set for the
// volume otherwise. The message is filled only when a set was found but refused, which lets a
// caller tell that from having no data at all.
TEST(Curves, LoadRuleAndWarningText) {
  const nd::Shape vol{2, 30, 4};
  std::optional<std::string> msg;
  const CurveSet ok = set_of({{"ILM", Value(Array(DType::i16, {2, 4}))}});
  EXPECT_EQ(load_curve_data_for_volume(Value(Dict{{"curve", Value(ok)}}), vol, &msg), ok);
  EXPECT_FALSE(msg);
  const CurveSet dflt = createZeroSeg(vol).at("curve").as_dict();
  EXPECT_EQ(load_curve_data_for_volume(Value(), vol, &msg), dflt);
  EXPECT_FALSE(msg);  // nothing readable: the default set without a message
  // This set resolves but has no layers, so the same default comes back, this time with the
  // validation message.
  EXPECT_EQ(load_curve_data_for_volume(Value(set_of({})), vol, &msg), dflt);
  ASSERT_TRUE(msg);
  // Only the last component of the path appears in the text.
  EXPECT_EQ(curve_mismatch_warning_text("/data/a/seg.json", *msg),
            "The segmentation data in 'seg.json' does not match the loaded volume size.\n\n"
            "No curve layers found in the segmentation data.\n\n"
            "The segmentation will not be loaded. Default upper/lower boundaries will be used instead.");
  EXPECT_EQ(curve_mismatch_warning_text("", "m").substr(0, 45), "The segmentation data in 'segmentation data' ");
}

TEST(Curves, NumberedNames) {
  // Joins each display name with its layer name, so one comparison covers both parts and their
  // order.
  auto names = [](std::vector<std::string> n) {
    std::vector<std::string> d;
    for (auto& [display, layer] : _numberic_curve_names(n)) d.push_back(display + "=" + layer);
    return d;
  };
  // Sorting follows the number, not the input order or the text: ILM has 1 and RPEBM has 11.
  EXPECT_EQ(names({"RPEBM", "ILM"}), (std::vector<std::string>{"1.ILM=ILM", "11.RPEBM=RPEBM"}));
  // Names without a number of their own come after those that have one and are numbered here by
  // their place in the result, counted from 0. Upper is at place 1, so two entries can share a
  // number and only the full text tells them apart.
  EXPECT_EQ(names({"Upper", "Lower", "ILM"}), (std::vector<std::string>{"1.ILM=ILM", "1.Upper=Upper", "2.Lower=Lower"}));
  EXPECT_EQ(names({"Upper", "Lower"}), (std::vector<std::string>{"0.Upper=Upper", "1.Lower=Lower"}));
  EXPECT_TRUE(names({}).empty());
}

TEST(Curves, BoundaryFromControls) {
  Dict curves;
  // The three curves differ in type so that the offsets below can overflow int16, go under zero in
  // uint8 and keep a fraction in float.
  curves.set("Upper", Value(Array::full<std::int16_t>({1, 2}, 32760)));
  curves.set("Lower", Value(Array::full<std::uint8_t>({1, 2}, 3)));
  curves.set("ILM", Value(Array::full<float>({1, 2}, 2.5f)));
  const NumberedCurves num = _numberic_curve_names(curves.keys());
  EXPECT_EQ(_resolveCurveFromCombo(&curves, num, "1.ILM"), "ILM");
  EXPECT_EQ(_resolveCurveFromCombo(&curves, num, "Lower"), "Lower");
  // The fallback index runs over the curves in stored order, Upper, Lower, ILM, not in display
  // order, where ILM comes first. An index outside the range still yields a curve: -3 gives the
  // first and 99 the last.
  EXPECT_EQ(_resolveCurveFromCombo(&curves, num, "nothing", -3), "Upper");
  EXPECT_EQ(_resolveCurveFromCombo(&curves, num, "nothing", 99), "ILM");
  EXPECT_THROW(_resolveCurveFromCombo(nullptr, num, "x"), nd::ValueError);

  // Offsets never wrap: int16 32760 + 9999 and uint8 3 - 5 stay exact.
  BoundaryControls c{"1.Upper", 9999, "2.Lower", -5};
  // The exact name "upper" selects the first text and offset of the controls; 32760 + 9999 = 42759
  // exceeds int16, so the result is widened to int64.
  const Array up = _getBoundaryFromControls(&curves, num, "upper", c);
  EXPECT_EQ(up.dtype(), DType::i64);
  EXPECT_EQ(up.get_i64(0), 42759);
  const Array lo = _getBoundaryFromControls(&curves, num, "lower", c);
  EXPECT_EQ(lo.get_i64(1), -2);
  EXPECT_EQ(lo.dtype(), DType::i64);
  // Where every value fits, the curve keeps its own type: 16-bit curves stay 16-bit.
  const Array fits = _getBoundaryFromControls(&curves, num, "upper", BoundaryControls{"1.Upper", -60, "", 0});
  EXPECT_EQ(fits.dtype(), DType::i16);
  EXPECT_EQ(fits.get_i64(1), 32700);
  // 3 + 2 = 5 fits uint8, so the type is kept; the type depends on the resulting values, not on an
  // offset being present.
  EXPECT_EQ(_getBoundaryFromControls(&curves, num, "lower", BoundaryControls{"", 0, "2.Lower", 2}).dtype(), DType::u8);
  // "Upper" with a capital reads the lower controls; unknown texts fall back to the last curve.
  EXPECT_EQ(_getBoundaryFromControls(&curves, num, "Upper", c).get_i64(0), -2);
  // "zzz" matches no curve, so the last stored one, ILM, is used: 2.5 + 1 = 3.5, still 32-bit
  // float.
  const Array ilm = _getBoundaryFromControls(&curves, num, "lower", BoundaryControls{"", 0, "zzz", 1});
  EXPECT_EQ(ilm.dtype(), DType::f32);
  EXPECT_EQ(ilm.get_f64(0), 3.5);
  // The stored curve is not changed.
  EXPECT_EQ(curves.at("Upper").as_array().get_i64(0), 32760);
  std::optional<CurveSet> none;
  // No set and a set with empty curves both give null, so one pointer test covers both.
  EXPECT_EQ(_curves_dict(none), nullptr);
  EXPECT_EQ(_curves_dict(std::optional<CurveSet>(set_of({}))), nullptr);
}

TEST(Curves, DeepListsAreCheckedInLinearTimeAndCapped) {
  // Lists of one element nested 60 deep: the shape of every first element was computed again
  // for each level (2^60 steps), so a companion curve file like this never finished loading.
  auto nested = [](int levels) {
    Value v(1);
    for (int i = 0; i < levels; ++i) v = Value(List{v});
    return v;
  };
  // Sixty levels stay under the limit of 100, so the list is measured normally and rejected for
  // its 60 dimensions with a message, not an exception.
  const auto [ok, msg] = _validateCurveDataForVolume(set_of({{"ILM", nested(60)}}), nd::Shape{1, 5, 1});
  EXPECT_FALSE(ok);
  EXPECT_NE(msg.find("expected a 2D array, got shape (1, 1, 1"), std::string::npos) << msg;
  // Deeper than the readers accept: refused with a clear error, also as a stored volume size.
  for (const Value& deep : {nested(101), Value(List{nested(101), Value(1), Value(2)})}) {
    // The exception is caught by hand because its text matters too: the second value is also
    // ragged, yet the depth must be what is reported.
    try {
      (void)_validateCurveDataForVolume(set_of({{"ILM", deep}}, deep), nd::Shape{1, 5, 1});
      ADD_FAILURE() << "no error";
    } catch (const nd::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("deeper than 100"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(curve_as_array(nested(101)), nd::ValueError);
  // Ragged lists are still found after the first element.
  EXPECT_THROW(curve_as_array(Value(List{Value(List{Value(1), Value(2)}), Value(List{Value(3)})})), nd::ValueError);
  EXPECT_EQ(curve_as_array(Value(List{Value(List{Value(1), Value(2)}), Value(List{Value(3), Value(4)})})).shape(),
            (nd::Shape{2, 2}));
}

TEST(Curves, OffsetsThatLeaveTheInt64RangeAreRefused) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The first three sums pass an end of the int64 range. The last is refused even with offset 0,
  // because 2^63 is already one more than the int64 maximum.
  const struct {
    Array curve;
    std::int64_t offset;
  } refused[] = {
      {Array::full<std::int64_t>({1, 2}, kMax), 1},
      {Array::full<std::int64_t>({1, 2}, kMin), -1},
      {Array::full<std::int64_t>({2, 2}, 5), kMax},
      {Array::full<std::uint64_t>({1, 1}, std::uint64_t(1) << 63), 0},
  };
  for (const auto& c : refused) {
    try {
      (void)curve_plus_offset(c.curve, c.offset);
      ADD_FAILURE() << "no error for offset " << c.offset;
    } catch (const nd::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot be a boundary row"), std::string::npos) << e.what();
    }
  }
  // At the limits themselves the sum is exact.
  EXPECT_EQ(curve_plus_offset(Array::full<std::int64_t>({1, 1}, kMax), 0).get_i64(0), kMax);
  EXPECT_EQ(curve_plus_offset(Array::full<std::int64_t>({1, 1}, kMin + 1), -1).get_i64(0), kMin);
  // An unsigned curve can still give a negative row: 7 - 9 is -2, not a huge wrapped number.
  EXPECT_EQ(curve_plus_offset(Array::full<std::uint64_t>({1, 1}, 7), -9).get_i64(0), -2);
}

}  // namespace test_curves
