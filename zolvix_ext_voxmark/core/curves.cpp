/*
 * Turns loaded segmentation data into boundary curves that fit one volume, and picks and shifts a
 * single curve for the boundary controls. On loading, the curve set is looked up in the data,
 * checked against the volume's shape, and replaced by default upper and lower boundaries when it
 * is absent or does not match. For display, a combo text is resolved to a layer name, then that
 * layer becomes an array and the row offset is added to a new array. Layers are laid out as frames
 * x width, each value being a row. Mismatches come back as text for the user, while malformed
 * values throw.
 */
#include "zolvix_ext_voxmark/core/curves.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <type_traits>

#include "zolvix_ext_voxmark/utils/paths.h"

namespace voxmark::core {

using nd::ArrayError;
using nd::DType;
using nd::Value;
using nd::ValueError;

namespace {

// Python's int() of one value; nothing when it would fail.
std::optional<std::int64_t> to_int(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Float: {
      const double d = v.as_float();
      // The bound lies just under 2^63 (about 9.223e18), because converting a double outside the
      // 64-bit range is undefined. NaN and the infinities are refused for the same reason.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(d);  // drops the fraction
    }
    case Value::Kind::Text: {
      // An integer literal with optional blanks around it and an optional sign.
      const std::string_view s = v.as_text();
      std::size_t i = 0, n = s.size();
      while (i < n && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      while (n > i && std::isspace(static_cast<unsigned char>(s[n - 1]))) --n;
      bool neg = false;
      if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
      // Blank text or a lone sign has no digits, so it is no number rather than 0.
      if (i == n) return std::nullopt;
      std::int64_t r = 0;
      for (; i < n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
        // Checked before multiplying, so the next step cannot overflow: the largest r let through,
        // 922337203685477579, gives at most 9223372036854775799.
        if (r > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
        r = r * 10 + (s[i] - '0');
      }
      return neg ? -r : r;
    }
    default: return std::nullopt;
  }
}

// Nested lists deeper than this are refused, as the file readers refuse deeper records.
constexpr int kMaxListDepth = 100;

// Shape numpy gives a value converted to an array; throws for ragged nested lists and for
// lists nested deeper than kMaxListDepth. Every element is visited once (the first one of each
// list gives the shape the others must match), so the time is linear in the elements.
nd::Shape value_shape(const Value& v, int depth = 0) {
  // An array answers with its own shape, so a list of equally long 1D arrays counts as 2D. A
  // scalar has the empty shape, which ends the recursion.
  if (v.is_array()) return v.as_array().shape();
  if (!v.is_list()) return {};
  // The outermost list is depth 0, so 100 nested lists pass and the 101st is refused.
  if (depth >= kMaxListDepth)
    throw ValueError("the nested lists are deeper than " + std::to_string(kMaxListDepth) + " levels");
  const auto& l = v.as_list();
  // The list's own length comes first and the shape shared by its elements is appended: [[1, 2,
  // 3], [4, 5, 6]] starts as {2} and ends as {2, 3}. An empty list gives {0}.
  nd::Shape s{static_cast<std::int64_t>(l.size())};
  if (l.empty()) return s;
  const nd::Shape inner = value_shape(l.front(), depth + 1);
  for (std::size_t i = 1; i < l.size(); ++i)
    if (value_shape(l[i], depth + 1) != inner)
      throw ValueError("setting an array element with a sequence: the nested lists are ragged");
  s.insert(s.end(), inner.begin(), inner.end());
  return s;
}

// All scalar values of a nested list or array, in order.
void flatten(const Value& v, std::vector<Value>& out) {
  // Walks in row-major order, so the values line up with the flat indices of an array that has the
  // shape from value_shape.
  if (v.is_list()) {
    for (const auto& e : v.as_list()) flatten(e, out);
  } else if (v.is_array()) {
    const nd::Array& a = v.as_array();
    for (std::int64_t i = 0; i < a.size(); ++i) {
      if (nd::is_floating(a.dtype())) out.emplace_back(a.get_f64(i));
      else if (a.dtype() == DType::boolean) out.emplace_back(a.get_i64(i) != 0);
      else out.emplace_back(a.get_i64(i));
    }
  } else {
    out.push_back(v);
  }
}

// First three values of a stored volume size as integers, or nothing when it cannot be read.
std::optional<std::array<std::int64_t, 3>> stored_size(const Value& vs) {
  std::vector<Value> vals;
  // Run for its refusals alone: a ragged or too deeply nested size counts as unreadable before
  // flatten recurses into it.
  try {
    (void)value_shape(vs);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  flatten(vs, vals);
  // Values after the third are ignored: [10, 512, 400, 1] reads as 10 x 512 x 400.
  if (vals.size() < 3) return std::nullopt;
  std::array<std::int64_t, 3> r{};
  for (int k = 0; k < 3; ++k) {
    const auto i = to_int(vals[k]);
    if (!i) return std::nullopt;
    r[k] = *i;
  }
  return r;
}

std::string join3(const std::array<std::int64_t, 3>& a) {
  return std::to_string(a[0]) + " x " + std::to_string(a[1]) + " x " + std::to_string(a[2]);
}

// One extent of a volume size, k counting from 0. Where stored_size gives nothing for an
// unreadable size, this throws, since no default curves can be built without it.
std::int64_t size_value(const Value& vs, int k) {
  std::vector<Value> vals;
  flatten(vs, vals);
  if (static_cast<int>(vals.size()) <= k)
    throw ValueError("volume size needs three values, got " + vs.repr());
  const auto i = to_int(vals[k]);
  if (!i) throw ValueError("volume size value " + vals[k].repr() + " is not a number");
  return *i;
}

}  // namespace

// Builds the default record: "curve" holds the size as it was given and the layers "Upper" and
// "Lower". A 10 x 512 x 400 volume gets two 10 x 400 layers, with Lower at 511, the last row.
SegmentationRecord createZeroSeg(const Value& volume_size) {
  const std::int64_t f = size_value(volume_size, 0), d = size_value(volume_size, 1),
                     w = size_value(volume_size, 2);
  // These two become the extents of the arrays below, so negative ones must be stopped here. Zero
  // passes and gives empty layers.
  if (f < 0 || w < 0) throw ArrayError("volume size " + volume_size.repr() + " is negative");
  const std::int64_t bottom = d - 1;
  // 16 bits reach row 32767, so a depth of 32768 still fits and 32769 switches both layers to 32
  // bits.
  const bool wide = bottom > std::numeric_limits<std::int16_t>::max() ||
                    bottom < std::numeric_limits<std::int16_t>::min();
  nd::Array upper, lower;
  if (wide) {
    upper = nd::Array(DType::i32, {f, w});
    lower = nd::Array::full<std::int32_t>({f, w}, static_cast<std::int32_t>(bottom));
  } else {
    upper = nd::Array(DType::i16, {f, w});
    lower = nd::Array::full<std::int16_t>({f, w}, static_cast<std::int16_t>(bottom));
  }
  nd::Dict curves{{"Upper", Value(upper)}, {"Lower", Value(lower)}};
  nd::Dict set{{"volume_size", volume_size}, {"curves", Value(std::move(curves))}};
  return SegmentationRecord{{"curve", Value(std::move(set))}};
}

// Goes through a list value so that both overloads share the same checks; fewer than three extents
// throw there.
SegmentationRecord createZeroSeg(const nd::Shape& volume_size) {
  nd::List l;
  for (auto v : volume_size) l.emplace_back(v);
  return createZeroSeg(Value(std::move(l)));
}

// Accepts a curve set itself (it has "curves") or a record that wraps one under "curve"; the first
// form wins if both keys exist. Only the presence of "curves" is tested here, its content is left
// to the validation.
std::optional<CurveSet> _resolveCurveData(const Value& loaded_seg) {
  if (!loaded_seg.is_dict()) return std::nullopt;
  const nd::Dict& d = loaded_seg.as_dict();
  if (d.contains("curves")) return d;
  if (const Value* c = d.find("curve"); c && c->is_dict()) return c->as_dict();
  return std::nullopt;
}

std::pair<bool, std::string> _validateCurveDataForVolume(const CurveSet& curve_data,
                                                         const nd::Shape& volume_shape) {
  // Tested before the volume shape, so missing or empty curves give a message even when the shape
  // is too short.
  const Value* curves = curve_data.find("curves");
  if (!curves || !curves->truthy())
    return {false, "No curve layers found in the segmentation data."};
  if (volume_shape.size() < 3)
    throw ArrayError("volume shape " + nd::shape_str(volume_shape) + " has fewer than three extents");
  const std::int64_t frames = volume_shape[0], width = volume_shape[2];

  // A stored size that is absent, none or unreadable does not reject the set; the layer shapes
  // then decide alone. This is the only place where the depth is compared, as layers have no depth
  // extent.
  if (const Value* vs = curve_data.find("volume_size"); vs && !vs->is_none()) {
    if (const auto stored = stored_size(*vs)) {
      const std::array<std::int64_t, 3> vol{volume_shape[0], volume_shape[1], volume_shape[2]};
      if (*stored != vol)
        return {false, "Segmentation volume size: " + join3(*stored) + "\nLoaded volume size: " +
                           join3(vol)};
    }
  }
  if (!curves->is_dict())
    throw ValueError("the \"curves\" of a curve set must be a mapping, got " +
                     std::string(curves->kind_name()));
  // Bad layers are collected, not returned at the first one, so the user sees them together. For a
  // 10 x 512 x 400 volume, a 10 x 300 layer is listed with "expected 10 x 400". A ragged layer
  // throws from value_shape instead.
  std::vector<std::string> lines;
  for (const auto& [name, layer] : curves->as_dict()) {
    const nd::Shape s = value_shape(layer);
    if (s.size() != 2) {
      lines.push_back("  - '" + name + "': expected a 2D array, got shape " + nd::shape_str(s));
    } else if (s[0] != frames || s[1] != width) {
      lines.push_back("  - '" + name + "': shape " + std::to_string(s[0]) + " x " +
                      std::to_string(s[1]) + ", expected " + std::to_string(frames) + " x " +
                      std::to_string(width) + " (frames x width)");
    }
  }
  if (!lines.empty()) {
    std::string msg = "Curve layer size mismatch:";
    for (const auto& l : lines) msg += "\n" + l;
    return {false, msg};
  }
  return {true, ""};
}

// Gives the loaded set only if it fits the volume, otherwise the defaults. The message is set just
// for a failed validation: data without a curve set falls back with the message left empty.
// Exceptions from the validation pass through to the caller.
CurveSet load_curve_data_for_volume(const Value& loaded_seg, const nd::Shape& volume_shape,
                                    std::optional<std::string>* mismatch_message) {
  if (mismatch_message) mismatch_message->reset();
  auto fallback = [&] { return createZeroSeg(volume_shape).at("curve").as_dict(); };
  const auto set = _resolveCurveData(loaded_seg);
  if (!set) return fallback();
  auto [ok, msg] = _validateCurveDataForVolume(*set, volume_shape);
  if (ok) return *set;
  if (mismatch_message) *mismatch_message = std::move(msg);
  return fallback();
}

std::string curve_mismatch_warning_text(std::string_view seg_path, std::string_view message) {
  std::string name = "segmentation data";
  if (!seg_path.empty())
    name = paths::baseName(QString::fromUtf8(seg_path.data(), qsizetype(seg_path.size()))).toStdString();
  return "The segmentation data in '" + name + "' does not match the loaded volume size.\n\n" +
         std::string(message) +
         "\n\nThe segmentation will not be loaded. Default upper/lower boundaries will be used "
         "instead.";
}

// Known layers come first, in table order, and keep their table index even if earlier ones are
// absent. Other names follow in the given order, numbered from the count of known layers found:
// after two known ones the first gets 2.
NumberedCurves _numberic_curve_names(const std::vector<std::string>& curve_names) {
  NumberedCurves out;
  auto present = [&](std::string_view n) {
    return std::find(curve_names.begin(), curve_names.end(), n) != curve_names.end();
  };
  for (std::size_t i = 0; i < kKnownLayers.size(); ++i)
    if (present(kKnownLayers[i]))
      out.emplace_back(std::to_string(i) + "." + std::string(kKnownLayers[i]),
                       std::string(kKnownLayers[i]));
  std::size_t next = out.size();
  for (const auto& n : curve_names)
    if (std::find(kKnownLayers.begin(), kKnownLayers.end(), n) == kKnownLayers.end())
      out.emplace_back(std::to_string(next++) + "." + n, n);
  return out;
}

// Null stands for no set, no mapping under "curves" or an empty one, so a non-null result has at
// least one layer. It points into curve_data and must not outlive it.
const nd::Dict* _curves_dict(const std::optional<CurveSet>& curve_data) {
  if (!curve_data) return nullptr;
  const Value* c = curve_data->find("curves");
  if (!c || !c->is_dict() || c->as_dict().empty()) return nullptr;
  return &c->as_dict();
}

// Tries the numbered display text, then the text as a plain layer name, then the position
// fallback_index among the keys. The result is thus always a key of curves.
std::string _resolveCurveFromCombo(const nd::Dict* curves, const NumberedCurves& numbered,
                                   std::string_view combo_text, std::int64_t fallback_index) {
  if (!curves || curves->empty()) throw ValueError("No curves available in curve data");
  for (const auto& [display, layer] : numbered)
    if (display == combo_text) {
      if (curves->contains(layer)) return layer;
      // The numbering may name a layer that curves lacks; the later choices then apply.
      break;
    }
  if (curves->contains(combo_text)) return std::string(combo_text);
  const auto keys = curves->keys();
  // Clamping needs at least one key, which the check at the top ensures. With three keys, index 5
  // becomes 2 and -1 becomes 0.
  const auto idx = std::clamp<std::int64_t>(fallback_index, 0, static_cast<std::int64_t>(keys.size()) - 1);
  return keys[static_cast<std::size_t>(idx)];
}

nd::Array curve_as_array(const Value& curve) {
  if (curve.is_array()) return curve.as_array();
  if (!curve.is_list()) throw ValueError("a curve must be an array, got " + std::string(curve.kind_name()));
  // Refuses ragged lists first, so the number of flattened values equals the size of the array
  // made from this shape.
  const nd::Shape s = value_shape(curve);
  std::vector<Value> vals;
  flatten(curve, vals);
  bool any_float = false;
  for (const auto& v : vals) {
    if (!v.is_number()) throw ValueError("a curve must hold numbers, got " + v.repr());
    any_float = any_float || v.is_float();
  }
  // One float makes the whole curve f64: [[1, 2], [3, 4.5]] becomes a 2 x 2 f64 array, while
  // integers alone give i64.
  nd::Array a(any_float ? DType::f64 : DType::i64, s);
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (any_float) a.data<double>()[i] = vals[i].as_float();
    else a.data<std::int64_t>()[i] = vals[i].as_int();
  }
  return a;
}

nd::Array curve_plus_offset(const nd::Array& curve, std::int64_t offset) {
  curve.require(-1, "curve");
  if (curve.dtype() == DType::f32 || curve.dtype() == DType::f64) {
    // Works on a copy, so the stored curve is not shifted and offsets do not pile up over repeated
    // calls.
    nd::Array out = curve.copy();
    nd::dispatch(curve.dtype(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (std::is_floating_point_v<T>) {
        T* p = out.data<T>();
        const T o = static_cast<T>(offset);
        for (std::int64_t i = 0; i < out.size(); ++i) p[i] = p[i] + o;
      }
    });
    return out;
  }
  // Added in 64 bits, so no value wraps. The result keeps the curve's own integer type when
  // every value fits in it (a 16-bit curve stays 16-bit), and is 64-bit otherwise. A value whose
  // sum with the offset leaves the 64-bit range cannot be a row of any volume: it is refused.
  nd::Array wide(DType::i64, curve.shape());
  std::int64_t* p = wide.data<std::int64_t>();
  // Starting at the opposite extremes lets the first value replace both. An empty curve leaves
  // them crossed, which is why the range test below asks for a size above 0.
  std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
  const bool u64 = curve.dtype() == DType::u64;
  for (std::int64_t i = 0; i < curve.size(); ++i) {
    // An unsigned value above the signed maximum has to be caught before get_i64 reads it as
    // signed.
    const bool too_big =
        u64 && curve.data<std::uint64_t>()[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (too_big || __builtin_add_overflow(curve.get_i64(i), offset, &p[i]))
      throw ValueError("curve value " +
                       (u64 ? std::to_string(curve.data<std::uint64_t>()[i]) : std::to_string(curve.get_i64(i))) +
                       " with offset " + std::to_string(offset) + " cannot be a boundary row");
    lo = std::min(lo, p[i]);
    hi = std::max(hi, p[i]);
  }
  nd::Array out;
  nd::dispatch(curve.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) < 8) {
      // Returning here leaves out unset, so the 64-bit array is the result: a 16-bit 32760 plus 10
      // is 32770, above 32767. Types of 8 bytes and booleans skip this branch and also end as
      // 64-bit.
      if (curve.size() > 0 && (lo < std::numeric_limits<T>::min() || hi > std::numeric_limits<T>::max())) return;
      out = nd::Array(curve.dtype(), curve.shape());
      T* q = out.data<T>();
      for (std::int64_t i = 0; i < curve.size(); ++i) q[i] = static_cast<T>(p[i]);
    }
  });
  return out.valid() ? out : wide;
}

// Any layer text other than "upper" is treated as lower. When the combo text matches nothing,
// upper falls back to the first key and lower to the last.
nd::Array _getBoundaryFromControls(const nd::Dict* curves, const NumberedCurves& numbered,
                                   std::string_view layer, const BoundaryControls& c) {
  if (!curves || curves->empty()) throw ValueError("No curves available in curve data");
  const bool upper = layer == "upper";
  const std::int64_t fallback = upper ? 0 : static_cast<std::int64_t>(curves->size()) - 1;
  const std::string name =
      _resolveCurveFromCombo(curves, numbered, upper ? c.upper_text : c.lower_text, fallback);
  return curve_plus_offset(curve_as_array(curves->at(name)), upper ? c.upper_offset : c.lower_offset);
}

}  // namespace voxmark::core
