// Slab derivation and en-face projections: hand-checked cases and numpy-computed tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include "np_fixtures.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/slab.h"

using namespace voxmark::core;
using nd::Array;
using nd::DType;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_slab_enface {

namespace {
Array i16(nd::Shape s, std::vector<std::int16_t> v) { return Array::from_vector(std::move(s), v); }
Array f32(nd::Shape s, std::vector<float> v) { return Array::from_vector(std::move(s), v); }

// Column (f, x) of the dense mask over z.
std::vector<float> mask_column(const SlabMask& m, std::int64_t f, std::int64_t x) {
  std::vector<float> c;
  for (std::int64_t z = 0; z < m.depth(); ++z) c.push_back(m.at(f, z, x));
  return c;
}
}  // namespace

TEST(BoundarySurface, HandCheckedCases) {
  // Default boundaries: flat, every row but the last is in the slab.
  {
    auto s = _generateBoundarySurface(Array(DType::i16, {2, 3}), Array::full<std::int16_t>({2, 3}, 9), 10);
    EXPECT_EQ(s.upper_min, 0u);
    EXPECT_EQ(s.lower_max, 9u);
    EXPECT_FALSE(s.use_slab_mask);
    EXPECT_EQ(s.slab_mask->shape(), (nd::Shape{2, 9, 3}));
    const Array dense = s.slab_mask->to_dense();
    for (float v : dense.values<float>()) EXPECT_EQ(v, 1.0f);
  }
  // One frame of width 2: upper (2, 4), lower (5, 6), depth 10.
  {
    auto s = _generateBoundarySurface(i16({1, 2}, {2, 4}), i16({1, 2}, {5, 6}), 10);
    EXPECT_EQ(s.upper_min, 2u);
    EXPECT_EQ(s.lower_max, 6u);
    EXPECT_TRUE(s.use_slab_mask);
    EXPECT_EQ(mask_column(*s.slab_mask, 0, 0), (std::vector<float>{1, 1, 1, 0}));
    EXPECT_EQ(mask_column(*s.slab_mask, 0, 1), (std::vector<float>{0, 0, 1, 1}));
  }
  // Crossing column (upper 30, lower 20) and clipping (-5 and depth + 10).
  {
    auto s = _generateBoundarySurface(i16({1, 3}, {30, -5, 3}), i16({1, 3}, {20, 50, 8}), 40);
    EXPECT_EQ(s.upper_boundary.get_i64(0), 20);
    EXPECT_EQ(s.upper_boundary.get_i64(1), 0);
    EXPECT_EQ(s.lower_boundary.get_i64(1), 39);
    EXPECT_EQ(s.upper_boundary.dtype(), DType::i16);
    EXPECT_EQ(s.slab_mask->count(0, 0), 0);
    EXPECT_EQ(s.slab_mask->count(0, 1), 39);
  }
  // Equal constants: flat with depth 0; every projection is zeros.
  {
    auto s = _generateBoundarySurface(Array::full<std::int16_t>({2, 2}, 4), Array::full<std::int16_t>({2, 2}, 4), 10);
    EXPECT_FALSE(s.use_slab_mask);
    EXPECT_EQ(s.slab_mask->depth(), 0);
    const Array vol = Array::full<std::uint8_t>({2, 10, 2}, 7);
    for (const char* k : {"Mean", "Maximum", "Minimum", "Thickness"}) {
      const Array img = _generateEnfaceImage(vol, s.upper_min, s.lower_max, s.slab_mask.get(), k, true, false);
      for (auto v : img.values<std::uint8_t>()) EXPECT_EQ(v, 0) << k;
    }
  }
  // Only one boundary constant: not flat.
  {
    auto s = _generateBoundarySurface(Array::full<std::int16_t>({1, 2}, 1), i16({1, 2}, {5, 6}), 10);
    EXPECT_TRUE(s.use_slab_mask);
  }
  // Fractional upper 10.5 (with an int16 lower: common type float32): row 10 out, row 11 in.
  {
    auto s = _generateBoundarySurface(f32({1, 2}, {10.5f, 12.0f}), i16({1, 2}, {14, 14}), 20);
    EXPECT_EQ(s.upper_boundary.dtype(), DType::f32);
    EXPECT_EQ(s.upper_min, 10u);
    EXPECT_TRUE(s.use_slab_mask);
    EXPECT_EQ(mask_column(*s.slab_mask, 0, 0), (std::vector<float>{0, 1, 1, 1}));
  }
}

namespace {
// An array of element type t holding the given values (converted as static_cast does).
Array typed(DType t, nd::Shape shape, const std::vector<double>& v) {
  Array a(t, std::move(shape));
  nd::dispatch(t, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (std::size_t i = 0; i < v.size(); ++i) a.data<T>()[i] = static_cast<T>(v[i]);
  });
  return a;
}
}  // namespace

// The boundary surface against the rule computed plainly in double precision, for element-type
// pairs of every kind (the common type decides the upper boundary's type), clipped, crossing,
// fractional and flat boundaries, and rows wider than the pieces the surface is computed in.
TEST(BoundarySurface, EqualsThePlainRuleForEveryTypePair) {
  struct Case {
    const char* name;
    DType up, lo, common;
    std::int64_t F, W, max_rows;
    int pattern;  // 0 random (clipped at both ends), 1 flat, 2 constant fractional upper, 3 equal
  };
  const Case cases[] = {
      {"u16/u8", DType::u16, DType::u8, DType::u16, 3, 40, 200, 0},
      {"i8/u8", DType::i8, DType::u8, DType::i16, 2, 33, 90, 0},
      {"i32/f32", DType::i32, DType::f32, DType::f64, 3, 17, 300, 0},
      {"f64/f64", DType::f64, DType::f64, DType::f64, 2, 50, 120, 0},
      {"u64/i64", DType::u64, DType::i64, DType::f64, 2, 9, 70, 0},
      {"i16/f32", DType::i16, DType::f32, DType::f32, 2, 21, 64, 0},
      {"i16 wide", DType::i16, DType::i16, DType::i16, 2, 4500, 1024, 0},
      {"f32 wide", DType::f32, DType::f32, DType::f32, 2, 2100, 512, 0},
      {"i16 flat", DType::i16, DType::i16, DType::i16, 2, 30, 100, 1},
      {"f32 10.5", DType::f32, DType::i16, DType::f32, 2, 5, 40, 2},
      {"i32 equal", DType::i32, DType::i32, DType::i32, 1, 4, 40, 3},
      {"one column", DType::u8, DType::i8, DType::i16, 1, 1, 10, 0},
      // Both of one integer type (computed in one pass per frame), volumes deeper than the
      // type reaches and one row deep.
      {"u8/u8 deeper than 255", DType::u8, DType::u8, DType::u8, 2, 40, 300, 0},
      {"i8/i8 deeper than 127", DType::i8, DType::i8, DType::i8, 2, 40, 200, 0},
      {"u16/u16", DType::u16, DType::u16, DType::u16, 3, 40, 200, 0},
      {"i64/i64", DType::i64, DType::i64, DType::i64, 2, 30, 500, 0},
      {"u32 flat", DType::u32, DType::u32, DType::u32, 2, 30, 100, 1},
      {"i16 one row deep", DType::i16, DType::i16, DType::i16, 2, 5, 1, 0},
  };
  std::uint64_t seed = 77;
  auto rnd = [&](double lo, double hi) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ints_up = nd::is_integer(c.up), ints_lo = nd::is_integer(c.lo);
    const bool unsigned_up = nd::is_unsigned(c.up), unsigned_lo = nd::is_unsigned(c.lo);
    const std::int64_t n = c.F * c.W;
    std::vector<double> u(n), l(n);
    for (std::int64_t i = 0; i < n; ++i) {
      double a = rnd(-20, c.max_rows / 2.0 + 10), b = rnd(c.max_rows / 4.0, c.max_rows + 30);
      if (c.pattern == 1) a = 3, b = c.max_rows - 5;
      if (c.pattern == 2) a = 10.5, b = 20;
      if (c.pattern == 3) a = b = 12;
      u[i] = ints_up ? std::floor(a) : std::round(a * 4) / 4;  // quarters stay exact in float32
      l[i] = ints_lo ? std::floor(b) : std::round(b * 4) / 4;
      if (unsigned_up) u[i] = std::max(u[i], 0.0) + (i % 5 == 0 ? 1e3 : 0);  // above the depth
      if (unsigned_lo) l[i] = std::max(l[i], 0.0);
      if (c.pattern == 0 && i % 11 == 3) std::swap(u[i], l[i]);  // crossing
    }
    if (c.pattern == 0 && c.up == DType::i8) u[0] = -100;
    // Values the type cannot hold become its extremes (still outside the volume).
    auto fit = [](DType t, std::vector<double>& v) {
      nd::dispatch(t, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) < 4)
          for (double& x : v)
            x = std::clamp(x, static_cast<double>(std::numeric_limits<T>::lowest()),
                           static_cast<double>(std::numeric_limits<T>::max()));
      });
    };
    fit(c.up, u);
    fit(c.lo, l);
    const Array upper = typed(c.up, {c.F, c.W}, u), lower = typed(c.lo, {c.F, c.W}, l);
    const auto s = _generateBoundarySurface(upper, lower, c.max_rows);

    // The rule, element by element in double precision.
    const double hi = static_cast<double>(c.max_rows - 1);
    std::vector<double> uo(n), lo(n);
    double umin = 1e300, lmax = -1e300;
    for (std::int64_t i = 0; i < n; ++i) {
      const double a = std::clamp(upper.get_f64(i), 0.0, hi), b = std::clamp(lower.get_f64(i), 0.0, hi);
      lo[i] = b;
      uo[i] = a >= b ? b : a;
      umin = std::min(umin, uo[i]);
      lmax = std::max(lmax, lo[i]);
    }
    const auto um = static_cast<std::uint32_t>(umin), lm = static_cast<std::uint32_t>(lmax);
    bool flat = true;
    for (std::int64_t i = 0; i < n; ++i) flat = flat && uo[i] == um && lo[i] == lm;
    ASSERT_EQ(s.upper_min, um);
    ASSERT_EQ(s.lower_max, lm);
    EXPECT_EQ(s.use_slab_mask, !flat);
    EXPECT_EQ(s.upper_boundary.dtype(), c.common);
    EXPECT_EQ(s.lower_boundary.dtype(), c.lo);
    const SlabMask& m = *s.slab_mask;
    const auto d = static_cast<std::int32_t>(lm - um);
    ASSERT_EQ(m.shape(), (nd::Shape{c.F, d, c.W}));
    bool all_full = true;
    for (std::int64_t f = 0; f < c.F; ++f) {
      SlabMask::FrameRange r{d, 0, d, 0};
      r.min_begin = r.min_end = std::numeric_limits<std::int32_t>::max();
      for (std::int64_t x = 0; x < c.W; ++x) {
        const std::int64_t i = f * c.W + x;
        ASSERT_EQ(s.upper_boundary.get_f64(i), uo[i]) << i;
        ASSERT_EQ(s.lower_boundary.get_f64(i), lo[i]) << i;
        const std::int32_t b = std::clamp(static_cast<std::int32_t>(std::ceil(uo[i] - um)), 0, d);
        const std::int32_t e = std::clamp(static_cast<std::int32_t>(std::ceil(lo[i] - um)), b, d);
        ASSERT_EQ(m.begin(f, x), b) << i;
        ASSERT_EQ(m.end(f, x), e) << i;
        r.min_begin = std::min(r.min_begin, b);
        r.max_begin = std::max(r.max_begin, b);
        r.min_end = std::min(r.min_end, e);
        r.max_end = std::max(r.max_end, e);
        all_full = all_full && b == 0 && e == d;
      }
      const auto& got = m.frame_range(f);
      EXPECT_EQ(got.min_begin, r.min_begin);
      EXPECT_EQ(got.max_begin, r.max_begin);
      EXPECT_EQ(got.min_end, r.min_end);
      EXPECT_EQ(got.max_end, r.max_end);
    }
    EXPECT_EQ(m.is_flat(), all_full);
  }
}

TEST(BoundarySurface, RejectsBadInput) {
  const Array ok = Array(DType::i16, {2, 3});
  EXPECT_THROW(_generateBoundarySurface(ok, Array(DType::i16, {3, 2}), 10), nd::ArrayError);
  EXPECT_THROW(_generateBoundarySurface(Array(DType::i16, {6}), Array(DType::i16, {6}), 10), nd::ArrayError);
  EXPECT_THROW(_generateBoundarySurface(ok, ok, 0), nd::ArrayError);
  EXPECT_THROW(_generateBoundarySurface(Array(DType::i16, {0, 3}), Array(DType::i16, {0, 3}), 10), nd::ArrayError);
  EXPECT_THROW(_generateBoundarySurface(f32({1, 2}, {1.0f, NAN}), f32({1, 2}, {5, 5}), 10), nd::ArrayError);
  EXPECT_THROW(_generateBoundarySurface(ok, Array(), 10), nd::ArrayError);
}

TEST(TypePromotion, FollowsNumpy) {
  struct C { DType a, b, want; };
  for (const C& c : std::vector<C>{{DType::u8, DType::i8, DType::i16}, {DType::i16, DType::f32, DType::f32},
                                   {DType::i32, DType::f32, DType::f64}, {DType::u16, DType::i16, DType::i32},
                                   {DType::u64, DType::i64, DType::f64}, {DType::u8, DType::u16, DType::u16},
                                   {DType::f32, DType::f64, DType::f64}, {DType::i16, DType::i16, DType::i16}})
    EXPECT_EQ(promote_types(c.a, c.b), c.want) << nd::dtype_name(c.a) << "+" << nd::dtype_name(c.b);
}

// Every volume type x boundary variant x projection against numpy.
class NumpyProjection : public ::testing::TestWithParam<std::string> {};

TEST_P(NumpyProjection, MatchesNumpy) {
  const std::string p = GetParam();
  const std::string key = p.substr(0, p.find('.'));
  const Array vol = np_array(key + ".vol");
  const auto s = _generateBoundarySurface(np_array(p + ".upper_in"), np_array(p + ".lower_in"), vol.dim(1));
  const Array sc = np_array(p + ".scalars");
  ASSERT_EQ(s.upper_min, sc.get_i64(0));
  ASSERT_EQ(s.lower_max, sc.get_i64(1));
  ASSERT_EQ(s.use_slab_mask, sc.get_i64(2) != 0);
  EXPECT_TRUE(same_values(s.upper_boundary, np_array(p + ".upper")));
  EXPECT_EQ(nd::dtype_name(s.upper_boundary.dtype()), np_fixture(p + ".upper").dtype);
  EXPECT_TRUE(same_values(s.lower_boundary, np_array(p + ".lower")));
  EXPECT_TRUE(same_values(s.slab_mask->to_dense(), np_array(p + ".mask")));

  const SlabMask* m = s.slab_mask.get();
  for (const char* kind : {"Mean", "Maximum", "Minimum", "Thickness"}) {
    SCOPED_TRACE(kind);
    const Array P = project_enface(vol, s.upper_min, s.lower_max, m, projection_kind(kind), s.use_slab_mask);
    const NpFixture& want = np_fixture(p + ".P." + kind);
    EXPECT_TRUE(same_values(P, np_array(p + ".P." + kind)));
    // float32 exactly where numpy computes in float32 (it decides the stretch's precision)
    EXPECT_EQ(P.dtype() == DType::f32, want.dtype == "float32") << want.dtype;
    EXPECT_TRUE(same_values(_generateEnfaceImage(vol, s.upper_min, s.lower_max, m, kind, true, s.use_slab_mask),
                            np_array(p + ".img." + kind)));
  }
  // The 8-bit maximum is for label maps: compared where the values fit 8 bits (numpy wraps
  // wider values; this system saturates them).
  if (vol.dtype() == DType::u8) {
    EXPECT_TRUE(same_values(_generate_enface_max_projection(vol, s.upper_min, s.lower_max, m, s.use_slab_mask),
                            np_array(p + ".maxu8")));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NumpyProjection,
                         ::testing::Values("u8.curved", "u8.flat", "u16.curved", "u16.flat",
                                           "f32.curved", "f32.flat", "f32.frac"),
                         [](const auto& param_info) {
                           std::string n = param_info.param;
                           for (char& c : n) if (c == '.') c = '_';
                           return n;
                         });

TEST(Enface, HandCheckedProjections) {
  // One frame, 6 rows, 3 columns; slab rows 1..4 (upper (1, 1, 3), lower (5, 3, 2)).
  std::vector<std::uint8_t> v(18);
  for (int z = 0; z < 6; ++z)
    for (int x = 0; x < 3; ++x) v[z * 3 + x] = static_cast<std::uint8_t>(10 * z + x);
  const Array vol = Array::from_vector<std::uint8_t>({1, 6, 3}, v);
  const auto s = _generateBoundarySurface(i16({1, 3}, {1, 1, 3}), i16({1, 3}, {5, 3, 2}), 6);
  ASSERT_EQ(s.upper_min, 1u);
  ASSERT_EQ(s.lower_max, 5u);
  const SlabMask* m = s.slab_mask.get();
  // column 0: rows 1..4 -> 10, 20, 30, 40; column 1: rows 1..2 -> 11, 21; column 2: empty
  const Array mean = _proj_mean_enface(vol, 1, 5, m, true);
  EXPECT_DOUBLE_EQ(mean.get_f64(0), 25.0);
  EXPECT_DOUBLE_EQ(mean.get_f64(1), 16.0);
  EXPECT_DOUBLE_EQ(mean.get_f64(2), 0.0);
  const Array mx = project_enface(vol, 1, 5, m, ProjectionKind::Maximum, true);
  EXPECT_EQ(mx.get_f64(0), 40);
  EXPECT_EQ(mx.get_f64(1), 21);
  EXPECT_EQ(mx.get_f64(2), 0);
  const Array mn = project_enface(vol, 1, 5, m, ProjectionKind::Minimum, true);
  EXPECT_EQ(mn.get_f64(0), 10);
  EXPECT_EQ(mn.get_f64(2), 65535);  // empty column
  // ... and becomes the brightest pixel of the display en-face
  const Array mn_img = _generateEnfaceImage(vol, 1, 5, m, "Minimum", true, true);
  EXPECT_EQ(mn_img.get_i64(2), 254);
  EXPECT_EQ(mn_img.get_i64(0), 0);
  const Array th = project_enface(vol, 1, 5, m, ProjectionKind::Thickness, true);
  EXPECT_EQ(th.get_f64(0), 4);
  EXPECT_EQ(th.get_f64(1), 2);
  EXPECT_EQ(th.get_f64(2), 0);
  // Unmasked: every slab row counts; thickness is constant, so its display is all zeros.
  const Array mean_u = _proj_mean_enface(vol, 1, 5, m, false);
  EXPECT_DOUBLE_EQ(mean_u.get_f64(2), 27.0);
  const Array thick = _generateEnfaceImage(vol, 1, 5, m, "Thickness", true, false);
  for (auto p : thick.values<std::uint8_t>()) EXPECT_EQ(p, 0);
  // An unknown name (lower case) is the mean projection; the normalised integer mean spans 0..254.
  const Array a = _generateEnfaceImage(vol, 1, 5, m, "mean", true, false);
  EXPECT_TRUE(same_values(a, _generateEnfaceImage(vol, 1, 5, m, "Mean", true, false)));
  EXPECT_EQ(a.get_i64(0), 0);
  EXPECT_EQ(a.get_i64(2), 254);
}

TEST(Enface, EmptyAndOutOfDepthSlabs) {
  const Array vol = Array::full<std::uint16_t>({2, 8, 3}, 500);
  // lower_max <= upper_min: zeros, float64, whatever the projection.
  for (auto k : {ProjectionKind::Mean, ProjectionKind::Minimum, ProjectionKind::Thickness}) {
    const Array P = project_enface(vol, 5, 5, nullptr, k, false);
    EXPECT_EQ(P.dtype(), DType::f64);
    for (double v : P.values<double>()) EXPECT_EQ(v, 0.0);
  }
  // Slab rows beyond the volume, unmasked: numpy's slicing keeps the rows that exist.
  EXPECT_EQ(_proj_mean_enface(vol, 6, 12, nullptr, false).get_f64(0), 500.0);
  EXPECT_EQ(_proj_mean_enface(vol, 9, 12, nullptr, false).get_f64(0), 0.0);
  EXPECT_EQ(project_enface(vol, 9, 12, nullptr, ProjectionKind::Minimum, false).get_f64(0), 65535.0);
  // A mask that does not match the slab is an error, not an out-of-bounds read.
  const SlabMask wrong = SlabMask::flat(2, 3, 3);
  EXPECT_THROW(project_enface(vol, 0, 4, &wrong, ProjectionKind::Mean, true), nd::ArrayError);
  const SlabMask deep = SlabMask::flat(2, 6, 3);
  EXPECT_THROW(project_enface(vol, 4, 10, &deep, ProjectionKind::Maximum, true), nd::ArrayError);
  EXPECT_THROW(project_enface(Array(DType::u8, {4, 4}), 0, 2, nullptr, ProjectionKind::Mean, false), nd::ArrayError);
}

TEST(Enface, FloatStretchPrecisionAndNaN) {
  // float32 Maximum spanning 200: the single-precision stretch reaches 255 (double would give 254).
  std::vector<float> v = {0.0f, 200.0f, 50.0f, NAN};
  const Array vol = Array::from_vector<float>({1, 1, 4}, v);
  const Array img = _generateEnfaceImage(vol, 0, 1, nullptr, "Maximum", true, false);
  EXPECT_EQ(img.get_i64(0), 0);
  EXPECT_EQ(img.get_i64(1), 255);
  EXPECT_EQ(img.get_i64(2), 63);
  EXPECT_EQ(img.get_i64(3), 0);  // NaN never reaches the 8-bit conversion undefined
}

// The value range taken while the projection is written decides the stretch: it must be the
// range of the whole projection (NaN left out) at every length and wherever NaN or the extremes
// fall, as a separate pass over the projection gives it.
TEST(Enface, StretchRangeTakenWhileProjectingEqualsTheWholeRange) {
  struct Case {
    const char* name;
    std::vector<float> row;
  };
  const Case cases[] = {
      {"one value", {7.0f}},
      {"NaN first", {NAN, 3.0f, -2.0f, 5.0f, 1.0f}},
      {"NaN last of a group of four", {1.0f, 9.0f, 4.0f, NAN, 2.0f, 8.0f}},
      {"extremes in the tail", {5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f, -1.0f, 11.0f}},
      {"signed zeros", {0.0f, -0.0f, 0.0f, 2.0f, -0.0f}},
      {"all NaN but one", {NAN, NAN, NAN, NAN, NAN, 4.0f, NAN}},
      {"eleven values", {3.0f, 1.0f, 4.0f, 1.0f, 5.0f, 9.0f, 2.0f, 6.0f, 5.0f, 3.0f, 5.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto W = static_cast<std::int64_t>(c.row.size());
    // Two frames of one row: the second holds the row reversed, so each frame's range differs.
    std::vector<float> v(c.row);
    v.insert(v.end(), c.row.rbegin(), c.row.rend());
    const Array vol = Array::from_vector<float>({2, 1, W}, v);
    for (const char* kind : {"Maximum", "Minimum", "Mean"}) {
      SCOPED_TRACE(kind);
      const Array P = project_enface(vol, 0, 1, nullptr, projection_kind(kind), false);
      EXPECT_TRUE(same_values(_generateEnfaceImage(vol, 0, 1, nullptr, kind, true, false), stretch_to_u8(P)));
    }
  }
}

TEST(Enface, LabelEnfaceFrameUpdateEqualsFullProjection) {
  Array lab(DType::u8, {5, 12, 7});
  auto* p = lab.data<std::uint8_t>();
  for (std::int64_t i = 0; i < lab.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 7919) % 5 == 0 ? i % 4 : 0);
  Array up(DType::i16, {5, 7}), lo(DType::i16, {5, 7});
  for (int i = 0; i < 35; ++i) {
    up.data<std::int16_t>()[i] = static_cast<std::int16_t>(1 + i % 4);
    lo.data<std::int16_t>()[i] = static_cast<std::int16_t>(7 + i % 5);
  }
  const auto s = _generateBoundarySurface(up, lo, 12);
  Array en = _generate_enface_max_projection(lab, s.upper_min, s.lower_max, s.slab_mask.get(), true);
  // A B-scan edit of frame 3 (inside and outside the slab).
  for (int z = 0; z < 12; ++z) p[(3 * 12 + z) * 7 + 2] = 9;
  const std::int64_t frames[] = {3};
  update_enface_max_projection_frames(en, lab, frames, s.upper_min, s.lower_max, s.slab_mask.get(), true);
  EXPECT_TRUE(same_values(en, _generate_enface_max_projection(lab, s.upper_min, s.lower_max, s.slab_mask.get(), true)));
  EXPECT_EQ(en.get_i64(3 * 7 + 2), 9);
  const std::int64_t bad[] = {5};
  EXPECT_THROW(update_enface_max_projection_frames(en, lab, bad, s.upper_min, s.lower_max, s.slab_mask.get(), true),
               nd::ArrayError);
  // An all-zero map projects to zeros.
  const Array zero = _generate_enface_max_projection(Array(DType::u8, {5, 12, 7}), 0, 11, nullptr);
  for (auto q : zero.values<std::uint8_t>()) EXPECT_EQ(q, 0);
}

// A label map painted stroke by stroke is mostly memory nothing has touched. The update after
// an edit reads a frame only between its first and its last touched page, and gives what the
// whole projection gives; the rest of the frame stays untouched (no page faults, no memory).
template <class T> void check_update_reads_only_touched_rows() {
  const auto page = static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
  const std::int64_t F = 3, D = 512, W = page / std::int64_t(sizeof(T));  // a row per page
  struct Paint {
    std::int64_t f, z, x;
    int v;  // negative ones are painted into signed maps only
  };
  struct Case {
    const char* what;
    std::int64_t upper, lower;
    bool masked;
    std::vector<Paint> paint;
  };
  const Case cases[] = {
      {"a short stroke inside the slab", 100, 400, false, {{1, 200, 5, 3}, {1, 201, 6, 3}, {1, 203, 7, 2}}},
      {"rows above, below and inside the slab", 100, 400, false, {{1, 50, 5, 3}, {1, 450, 6, 4}, {1, 250, 9, 1}}},
      {"a masked slab whose intervals the rows cut", 0, 512, true, {{0, 120, 3, 5}, {0, 180, 70, 2}, {2, 10, 0, 1}}},
      {"the first and the last slab row", 100, 400, true, {{1, 100, 0, 6}, {1, 399, W - 1, 7}}},
      {"a negative value beside a positive one", 0, 512, false, {{1, 300, 4, -3}, {1, 310, 4, 2}, {2, 20, 1, -5}}},
      {"a slab reaching below the volume", 300, 600, false, {{0, 511, 2, 4}, {0, 290, 2, 9}, {1, 305, 8, 1}}},
      {"an empty slab", 200, 200, false, {{1, 200, 3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << nd::dtype_name(nd::dtype_v<T>) << ": " << c.what);
    Array lab = Array::zeros_in_small_pages(nd::dtype_v<T>, {F, D, W});
    if (!lab.untouched()) GTEST_SKIP() << "this system does not tell which pages were touched";
    Array ref(nd::dtype_v<T>, {F, D, W});  // the same values, read whole
    for (const Paint& p : c.paint) {
      if (p.v < 0 && !std::is_signed_v<T>) continue;
      lab.data<T>()[(p.f * D + p.z) * W + p.x] = static_cast<T>(p.v);
      ref.data<T>()[(p.f * D + p.z) * W + p.x] = static_cast<T>(p.v);
    }
    const std::int64_t depth = c.lower - c.upper;
    std::vector<std::int32_t> b(std::size_t(F * W)), e(std::size_t(F * W));
    for (std::int64_t i = 0; i < F * W; ++i) {
      b[std::size_t(i)] = static_cast<std::int32_t>((i * 37) % 200 + 50);
      e[std::size_t(i)] = static_cast<std::int32_t>(b[std::size_t(i)] + 20 + (i * 13) % 200);
    }
    const SlabMask mask = SlabMask::from_intervals(F, depth, W, std::move(b), std::move(e));
    const SlabMask* m = c.masked ? &mask : nullptr;
    const Array want = _generate_enface_max_projection(ref, c.upper, c.lower, m, c.masked);

    Array en = Array::full<std::uint8_t>({F, W}, 77);  // stale rows, all overwritten
    const std::int64_t frames[] = {0, 1, 2};
    update_enface_max_projection_frames(en, lab, frames, c.upper, c.lower, m, c.masked);
    EXPECT_TRUE(same_values(en, want));

    // What the update read of each frame: nothing outside its painted rows.
    const std::size_t frameBytes = std::size_t(D * W) * sizeof(T), row = std::size_t(page);
    for (std::int64_t f = 0; f < F; ++f) {
      std::int64_t z0 = D, z1 = 0;
      for (const Paint& p : c.paint)
        if (p.f == f && (p.v >= 0 || std::is_signed_v<T>)) z0 = std::min(z0, p.z), z1 = std::max(z1, p.z + 1);
      const Array::ByteRange whole{std::size_t(f) * frameBytes, std::size_t(f + 1) * frameBytes};
      const Array::ByteRange got = lab.touched_within(std::span(&whole, 1))[0];
      if (z0 >= z1) {
        EXPECT_EQ(got.begin, got.end) << "frame " << f << " was read, though nothing touched it";
        continue;
      }
      EXPECT_GE(got.begin, whole.begin + std::size_t(z0) * row) << "frame " << f << " was read above its painted rows";
      EXPECT_LE(got.end, whole.begin + std::size_t(z1) * row) << "frame " << f << " was read below its painted rows";
    }
  }
}

TEST(Enface, LabelEnfaceUpdateReadsOnlyTheRowsAnEditTouched) {
  check_update_reads_only_touched_rows<std::uint8_t>();
  check_update_reads_only_touched_rows<std::uint16_t>();
  check_update_reads_only_touched_rows<std::int16_t>();
  check_update_reads_only_touched_rows<float>();
}

// 8- and 16-bit volumes wide enough for the vector kernels: every width class (whole blocks,
// a last block that overlaps its neighbour), deep ragged slabs (more than 255 ragged rows),
// rows long enough that a group of rows spans more than 8 KB, crossing and touching
// boundaries, frames without any slab row, against sums, maxima and minima taken voxel by voxel.
template <class T> void check_wide_projections() {
  struct Case {
    std::int64_t F, D, W;
    int spread;  // how far the boundaries wander per column
  };
  const Case cases[] = {{3, 40, 32, 5}, {2, 50, 33, 9}, {2, 30, 100, 3}, {3, 700, 130, 300},
                        {2, 64, 257, 20}, {1, 20, 96, 0}, {2, 40, 17, 6}, {2, 300, 1100, 60}};
  std::uint64_t seed = 12345;
  auto rnd = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::int64_t>((seed >> 33) % n);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << nd::dtype_name(nd::dtype_v<T>) << " " << c.F << "x" << c.D << "x" << c.W);
    Array vol(nd::dtype_v<T>, {c.F, c.D, c.W});
    auto* v = vol.data<T>();
    for (std::int64_t i = 0; i < vol.size(); ++i)
      v[i] = static_cast<T>(rnd(std::uint64_t(std::numeric_limits<T>::max()) + 1));
    Array up(DType::i16, {c.F, c.W}), lo(DType::i16, {c.F, c.W});
    for (std::int64_t i = 0; i < c.F * c.W; ++i) {
      up.data<std::int16_t>()[i] = static_cast<std::int16_t>(c.D / 4 + (c.spread ? rnd(c.spread) : 0));
      lo.data<std::int16_t>()[i] = static_cast<std::int16_t>(c.D / 2 + (c.spread ? rnd(c.spread) : 0));
    }
    if (c.spread) {
      up.data<std::int16_t>()[1] = static_cast<std::int16_t>(c.D - 2);  // crosses: empty column
      lo.data<std::int16_t>()[c.W - 1] = up.data<std::int16_t>()[c.W - 1];  // touching: empty
      lo.data<std::int16_t>()[c.W] = static_cast<std::int16_t>(c.D + 5);  // below the volume
      if (c.F >= 3)  // the last frame has no slab row in any column
        for (std::int64_t x = 0; x < c.W; ++x)
          lo.data<std::int16_t>()[(c.F - 1) * c.W + x] = up.data<std::int16_t>()[(c.F - 1) * c.W + x];
    }
    const auto s = _generateBoundarySurface(up, lo, c.D);
    const SlabMask* m = s.slab_mask.get();
    for (bool use : {true, false}) {
      SCOPED_TRACE(use ? "masked" : "unmasked");
      const Array mean = project_enface(vol, s.upper_min, s.lower_max, m, ProjectionKind::Mean, use);
      const Array mx = project_enface(vol, s.upper_min, s.lower_max, m, ProjectionKind::Maximum, use);
      const Array mx8 = _generate_enface_max_projection(vol, s.upper_min, s.lower_max, m, use);
      const Array mn = project_enface(vol, s.upper_min, s.lower_max, m, ProjectionKind::Minimum, use);
      for (std::int64_t f = 0; f < c.F; ++f)
        for (std::int64_t x = 0; x < c.W; ++x) {
          std::uint64_t sum = 0;
          std::int64_t n = 0, best = 0, least = 65535;
          for (std::int64_t z = 0; z < std::int64_t(s.lower_max - s.upper_min); ++z) {
            if (use && m->at(f, z, x) == 0.0f) continue;
            const std::int64_t val = v[(f * c.D + s.upper_min + z) * c.W + x];
            sum += static_cast<std::uint64_t>(val);
            ++n;
            best = std::max(best, val);
            least = std::min(least, val);
          }
          const std::int64_t i = f * c.W + x;
          ASSERT_DOUBLE_EQ(mean.get_f64(i), n ? static_cast<double>(sum) / static_cast<double>(n) : 0.0) << f << "," << x;
          ASSERT_EQ(mx.get_f64(i), static_cast<double>(best)) << f << "," << x;
          ASSERT_EQ(mx8.get_i64(i), std::min<std::int64_t>(best, 255)) << f << "," << x;
          ASSERT_EQ(mn.get_f64(i), static_cast<double>(least)) << f << "," << x;  // 65535 where empty
        }
    }
  }
}

TEST(Enface, WideIntegerProjectionsEqualVoxelByVoxel) {
  check_wide_projections<std::uint8_t>();
  check_wide_projections<std::uint16_t>();
}

}  // namespace test_slab_enface
