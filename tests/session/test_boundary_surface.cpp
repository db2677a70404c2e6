// The boundary surface of a session, without a window: curves, the boundary choice, the slab
// and the en-face images built over it.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cstring>

#include "zolvix_ext_voxmark/core/curves.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/slab.h"
#include "zolvix_ext_voxmark/session/session.h"

using voxmark::core::ProjectionKind;
using voxmark::session::BoundaryChoice;
using voxmark::session::BoundarySurface;
using voxmark::session::Session;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_boundary_surface {

namespace {

// The three sizes differ, so swapping two axes changes a shape. Rows run from 0 to 7, and element
// (f, d, x) of a volume sits at (f * D + d) * W + x.
constexpr std::int64_t F = 3, D = 8, W = 6;
const nd::Shape kShape{F, D, W};

// An invalid array equals nothing, not even another invalid one, so a true result also proves that
// both images exist. The dtype has to match as well, and the values are compared bit for bit.
bool sameImage(const nd::Array& a, const nd::Array& b) {
  if (!a.valid() || !b.valid() || a.shape() != b.shape() || a.dtype() != b.dtype()) return false;
  const nd::Array ca = a.copy(), cb = b.copy();
  return std::memcmp(ca.raw(), cb.raw(), ca.nbytes()) == 0;
}

/// A (F, W) curve whose row varies over the columns: `base` + (f + x) % 3.
nd::Array wavyCurve(std::int16_t base) {
  // The rows span base to base + 2: a base of 5 reaches 7, the last row of the volume, while 6 and
  // 7 already run past it.
  nd::Array c = nd::Array::zeros(nd::DType::i16, {F, W});
  auto* p = c.data<std::int16_t>();
  for (std::int64_t f = 0; f < F; ++f)
    for (std::int64_t x = 0; x < W; ++x) p[f * W + x] = std::int16_t(base + (f + x) % 3);
  return c;
}

// Builds the nested form that acceptCurves takes, with the layers by name under "curves".
// volume_size stays empty, so a mismatch in these tests can only come from the shape of the
// curves.
nd::Dict curveSet(nd::Array ilm, nd::Array bm) {
  return nd::Dict{{"volume_size", nd::Value()}, {"curves", nd::Dict{{"ILM", nd::Value(std::move(ilm))},
                                                                    {"BM", nd::Value(std::move(bm))}}}};
}

/// A session with a (F, D, W) uint16 volume of varied values, a map "Default" holding labels
/// inside and outside the slab, and the curves ILM (rows 1..3) and BM (rows 5..7).
void loadVolume(Session& s) {
  nd::Array vol = nd::Array::zeros(nd::DType::u16, kShape);
  auto* v = vol.data<std::uint16_t>();
  // 37 and 101 share no factor, so the first 101 values are all different (0, 37, 74, 10, ...) and
  // the projections have varied columns to work on.
  for (std::int64_t i = 0; i < F * D * W; ++i) v[i] = std::uint16_t((i * 37) % 101);
  s.images().volume = vol;
  nd::Array map = nd::Array::zeros(nd::DType::u8, kShape);
  auto* m = map.data<std::uint8_t>();
  m[(0 * D + 0) * W + 0] = 7;  // above every slab row
  // Here (1 + 2) % 3 is 0, so ILM lies at row 1 and BM at row 5, and row 4 falls between them.
  m[(1 * D + 4) * W + 2] = 3;  // inside
  m[(2 * D + 6) * W + 5] = 9;  // inside where BM reaches row 7 only
  s.labelMaps().replaceAll(nd::Dict{{"Default", nd::Value(map)}}, kShape, QString());
  BoundarySurface& b = s.boundary();
  // A failed ASSERT returns from this helper only; the calling test runs on with whatever has been
  // loaded so far.
  ASSERT_TRUE(b.acceptCurves(curveSet(wavyCurve(1), wavyCurve(5)), kShape, "x").accepted());
  // Fills b.upper and b.lower, so a test can call rebuild right after loading, without going
  // through setChoice.
  b.selectBoundaries(b.defaultChoice());
}

}  // namespace

TEST(BoundarySurface, StartsEmptyWithItsOwnSingleShotDebounce) {
  Session s;
  const BoundarySurface& b = s.boundary();
  EXPECT_FALSE(b.curves);
  EXPECT_FALSE(b.slab);
  EXPECT_FALSE(b.top || b.bottom);
  EXPECT_TRUE(b.useSlab);
  EXPECT_FALSE(b.displayEnface.valid());
  EXPECT_EQ(b.projection(), ProjectionKind::Mean);
  ASSERT_NE(b.rebuildTimer, nullptr);
  EXPECT_TRUE(b.rebuildTimer->isSingleShot());
  // Qt deletes a child together with its parent, so the timer cannot outlive the surface it
  // reports to.
  EXPECT_EQ(b.rebuildTimer->parent(), &b);
  EXPECT_FALSE(b.rebuildPending());
}

TEST(BoundarySurface, CurvesAreAcceptedOrRefusedWithTheMismatchText) {
  const nd::Dict fits = curveSet(wavyCurve(1), wavyCurve(5));
  const nd::Dict tooNarrow = curveSet(nd::Array::zeros(nd::DType::i16, {F, W - 1}), nd::Array::zeros(nd::DType::i16, {F, W - 1}));
  // The expected reason is taken from the core validator itself, so the test pins the text around
  // it and not its wording. It must not be empty, or the comparison below would show less than it
  // seems to.
  const std::string why = voxmark::core::_validateCurveDataForVolume(tooNarrow, kShape).second;
  ASSERT_FALSE(why.empty());
  using Outcome = BoundarySurface::CurveOutcome;
  struct Case {
    const char* what;
    nd::Value loaded;
    std::optional<nd::Shape> volume;
    Outcome outcome;
    QString message;
  } cases[] = {
      {"a fitting set", nd::Value(fits), kShape, Outcome::Accepted, {}},
      {"a set inside a segmentation record", nd::Value(nd::Dict{{"curve", nd::Value(fits)}}), kShape, Outcome::Accepted, {}},
      {"no volume: not checked", nd::Value(tooNarrow), std::nullopt, Outcome::Accepted, {}},
      {"nothing read", nd::Value(), kShape, Outcome::NoCurves, {}},
      {"a mapping without curves", nd::Value(nd::Dict{{"other", nd::Value(1)}}), kShape, Outcome::NoCurves, {}},
      {"curves of another width", nd::Value(tooNarrow), kShape, Outcome::Mismatch,
       QStringLiteral("The segmentation data in 'a.json' does not match the loaded volume size.\n\n") +
           QString::fromStdString(why) + QStringLiteral("\n\nThe segmentation was not loaded.")},
  };
  for (const Case& c : cases) {
    Session s;
    BoundarySurface& b = s.boundary();
    const nd::Dict before = curveSet(wavyCurve(0), wavyCurve(7));
    // Assigned directly and not through acceptCurves, so no layer names are set. That is why
    // layerNames must still be empty after a refusal.
    b.curves = before;
    QSignalSpy changed(&b, &BoundarySurface::curvesChanged);
    const BoundarySurface::CurveResult r = b.acceptCurves(c.loaded, c.volume, "The segmentation data in 'a.json'");
    EXPECT_EQ(r.outcome, c.outcome) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(changed.count(), r.accepted() ? 1 : 0) << c.what;
    ASSERT_TRUE(b.curves) << c.what;
    // accepted: the new set with its layers numbered; otherwise the previous set untouched
    const nd::Array ilm = b.curves->at("curves").as_dict().at("ILM").as_array();
    // The one accepted set of another width is the one loaded without a volume: it has 5 columns.
    // In the other cases the width is 6, either from the fitting set or from the previous one that
    // stayed in place.
    EXPECT_EQ(ilm.dim(1), c.outcome == Outcome::Accepted && !c.volume ? W - 1 : W) << c.what;
    if (r.accepted()) {
      EXPECT_EQ(b.layerNames, voxmark::core::_numberic_curve_names(b.curves->at("curves").as_dict().keys())) << c.what;
    } else {
      EXPECT_TRUE(sameImage(ilm, wavyCurve(0))) << c.what;
      EXPECT_TRUE(b.layerNames.empty()) << c.what;
    }
  }
}

TEST(BoundarySurface, DefaultChoiceIsTheFirstAndTheLastLayerWithoutOffsets) {
  Session s;
  BoundarySurface& b = s.boundary();
  EXPECT_EQ(b.defaultChoice(), BoundaryChoice{});  // no curves: nothing to choose
  const nd::Dict curves{{"curves", nd::Dict{{"Upper", nd::Value(wavyCurve(0))},
                                            {"Lower", nd::Value(wavyCurve(6))},
                                            {"ILM", nd::Value(wavyCurve(2))}}}};
  ASSERT_TRUE(b.acceptCurves(nd::Value(curves), kShape, "x").accepted());
  const BoundaryChoice c = b.defaultChoice();
  // known layers come first in their fixed order, the others after them
  EXPECT_EQ(c.upperLayer, "1.ILM");
  EXPECT_EQ(c.lowerLayer, "2.Lower");
  EXPECT_EQ(c.upperOffset, 0);
  EXPECT_EQ(c.lowerOffset, 0);
  // the choice picks those curves
  EXPECT_TRUE(sameImage(b.boundaryFor(c, BoundarySurface::Side::Upper).astype(nd::DType::i16), wavyCurve(2)));
  // boundaryFor finds the curve "Lower" by its numbered name "2.Lower". wavyCurve(6) reaches row
  // 8, one past the last row, and comes back unchanged: the clipping tested below belongs to
  // setChoice. The cast is needed because sameImage compares dtypes too.
  EXPECT_TRUE(sameImage(b.boundaryFor(c, BoundarySurface::Side::Lower).astype(nd::DType::i16), wavyCurve(6)));
}

TEST(BoundarySurface, SetChoiceClipsAndOrdersTheBoundariesAndDebouncesTheRebuild) {
  const nd::Array row2 = nd::Array::full<std::int16_t>({F, W}, 2), row5 = nd::Array::full<std::int16_t>({F, W}, 5);
  // The curves are flat at rows 2 and 5. Offsets 1 and -1 give 3 and 4. An upper offset of 4 gives
  // 6, which is held at the lower boundary's 5. An offset of -50 gives -48, clipped to 0, and a
  // lower offset of 50 gives 55, clipped to 7.
  struct Case {
    const char* what;
    std::int64_t upperOffset, lowerOffset;
    std::int64_t upper, lower;
  } cases[] = {{"plain offsets", 1, -1, 3, 4},
               {"upper pushed below lower", 4, 0, 5, 5},
               {"far above row 0", -50, 0, 0, 5},
               {"beyond the depth", 0, 50, 2, D - 1}};
  for (const Case& c : cases) {
    Session s;
    // The depth that limits the rows comes from the volume, so it has to be there before setChoice
    // is called.
    s.images().volume = nd::Array::zeros(nd::DType::u8, kShape);
    BoundarySurface& b = s.boundary();
    ASSERT_TRUE(b.acceptCurves(curveSet(row2, row5), kShape, "x").accepted());
    QSignalSpy changed(&b, &BoundarySurface::boundariesChanged);
    QSignalSpy due(&b, &BoundarySurface::rebuildDue);
    BoundaryChoice choice = b.defaultChoice();
    choice.upperOffset = c.upperOffset;
    choice.lowerOffset = c.lowerOffset;
    ASSERT_TRUE(b.setChoice(choice)) << c.what;
    // The choice keeps the offsets as they were asked for, such as -50; only the boundaries are
    // clipped.
    EXPECT_EQ(b.choice, choice) << c.what;
    EXPECT_EQ(b.upper.get_i64(0), c.upper) << c.what;
    EXPECT_EQ(b.lower.get_i64(0), c.lower) << c.what;
    EXPECT_EQ(b.upper.get_i64(F * W - 1), c.upper) << c.what;
    EXPECT_EQ(changed.count(), 1) << c.what;
    EXPECT_TRUE(b.rebuildPending()) << c.what;
    EXPECT_FALSE(b.slab) << c.what;  // the slab waits for the rebuild
    // The count is looked at first because wait only sees signals emitted after it starts: a timer
    // that had already fired would make it run into its timeout.
    EXPECT_TRUE(due.count() > 0 || due.wait(5000)) << c.what;
    EXPECT_FALSE(b.slab) << c.what;  // the owner rebuilds
  }
}

TEST(BoundarySurface, SetChoiceWithoutVolumeOrCurvesTakesNoBoundariesAndKeepsOnlyTheOffsets) {
  Session s;
  BoundarySurface& b = s.boundary();
  QSignalSpy changed(&b, &BoundarySurface::boundariesChanged);
  ASSERT_TRUE(b.acceptCurves(curveSet(wavyCurve(1), wavyCurve(5)), std::nullopt, "x").accepted());
  EXPECT_FALSE(b.setChoice(b.defaultChoice()));  // curves but no volume
  s.images().volume = nd::Array::zeros(nd::DType::u8, kShape);
  b.curves.reset();
  // The layer names are written out because defaultChoice would give an empty choice without
  // curves.
  EXPECT_FALSE(b.setChoice(BoundaryChoice{"1.ILM", 0, "2.BM", 0}));  // a volume but no curves
  EXPECT_FALSE(b.upper.valid() || b.lower.valid());
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(b.rebuildPending());
  EXPECT_THROW(b.boundaryFor(BoundaryChoice{}, BoundarySurface::Side::Upper), nd::ValueError);
  // The offsets chosen meanwhile are kept for the next volume, also over a clear; layers are not.
  EXPECT_FALSE(b.setChoice(BoundaryChoice{"1.ILM", 3, "2.BM", -2}));
  b.clear();
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(b.choice, (BoundaryChoice{QString(), 3, QString(), -2}));
}

TEST(BoundarySurface, RebuildWithEachProjectionGivesWhatTheCoreFunctionsGive) {
  for (const ProjectionKind kind :
       {ProjectionKind::Mean, ProjectionKind::Maximum, ProjectionKind::Minimum, ProjectionKind::Thickness}) {
    const std::string name(BoundarySurface::projectionName(kind));
    // The name must lead back to the same kind, since the core functions called below choose the
    // projection by its name.
    EXPECT_EQ(voxmark::core::projection_kind(name), kind);
    Session s;
    loadVolume(s);
    BoundarySurface& b = s.boundary();
    const nd::Array map = *s.labelMaps().labels("Default");
    // what the core functions give for the chosen boundaries
    const voxmark::core::BoundarySurface surface = voxmark::core::_generateBoundarySurface(b.upper, b.lower, D);
    // The expected images are built with the slab mask, so this must hold before the mask is
    // handed on.
    ASSERT_TRUE(surface.use_slab_mask);
    const nd::Array display = voxmark::core::_generateEnfaceImage(
        s.images().volume, surface.upper_min, surface.lower_max, surface.slab_mask.get(), name, true, true);
    // The label en-face is projected with "Maximum" whichever kind is chosen; setProjection
    // affects the display image alone.
    const nd::Array label = voxmark::core::_generateEnfaceImage(map, surface.upper_min, surface.lower_max,
                                                                surface.slab_mask.get(), "Maximum", false, true);

    b.setProjection(kind);
    // The spies are made after setProjection, so each count of 1 belongs to the rebuild.
    QSignalSpy slabChanged(&b, &BoundarySurface::slabChanged), shown(&b, &BoundarySurface::displayEnfaceChanged);
    const nd::Array built = b.rebuild("Default");
    ASSERT_TRUE(b.slab) << name;
    EXPECT_EQ(*b.top, surface.upper_min) << name;
    EXPECT_EQ(*b.bottom, surface.lower_max) << name;
    EXPECT_TRUE(b.useSlab) << name;
    EXPECT_TRUE(sameImage(b.displayEnface, display)) << name;
    EXPECT_TRUE(sameImage(built, label)) << name;
    EXPECT_EQ(built.get_i64(0), 0) << name;  // the label above the slab is not in it
    // The flat index is 1 * 6 + 2 = 8, the column in which loadVolume put label 3 at row 4.
    EXPECT_EQ(built.get_i64(1 * W + 2), 3) << name;
    // stored as the map's label en-face and as the one last written back
    EXPECT_TRUE(sameImage(s.labelMaps().enfaces->at("Default").as_array(), label)) << name;
    EXPECT_TRUE(sameImage(s.labelMaps().syncedEnfaces.at("Default").as_array(), label)) << name;
    EXPECT_EQ(slabChanged.count(), 1) << name;
    EXPECT_EQ(shown.count(), 1) << name;
  }
}

TEST(BoundarySurface, RebuildOfTheEnfacesOnlyKeepsTheSlabAndCanLeaveTheWrittenBackRecord) {
  Session s;
  loadVolume(s);
  BoundarySurface& b = s.boundary();
  b.rebuild("Default");
  const auto slab = b.slab;
  // The first rebuild recorded "Default" here. Without clearing it, the check below could not tell
  // a record left alone from one written again.
  s.labelMaps().syncedEnfaces.clear();
  b.setProjection(ProjectionKind::Maximum);
  QSignalSpy slabChanged(&b, &BoundarySurface::slabChanged);
  ASSERT_TRUE(b.setChoice(b.defaultChoice()));  // a boundary change waiting for its debounce
  const nd::Array label = b.rebuild("Default", BoundarySurface::Scope::EnfacesOnly, /*recordWrittenBack=*/false);
  EXPECT_EQ(b.slab, slab);
  EXPECT_EQ(slabChanged.count(), 0);
  // A rebuild of the en-faces only leaves the debounce running, unlike a full rebuild, which ends
  // it. Otherwise the new boundaries would never reach the slab.
  EXPECT_TRUE(b.rebuildPending());  // the slab rebuild still follows
  EXPECT_TRUE(sameImage(b.displayEnface, voxmark::core::_generateEnfaceImage(s.images().volume, *b.top, *b.bottom,
                                                                            slab.get(), "Maximum", true, true)));
  EXPECT_TRUE(sameImage(s.labelMaps().enfaces->at("Default").as_array(), label));
  EXPECT_FALSE(s.labelMaps().syncedEnfaces.contains("Default"));
  // no map named: the display en-face only
  s.labelMaps().enfaces->set("Default", nd::Value());
  EXPECT_FALSE(b.rebuild(QString()).valid());
  EXPECT_TRUE(s.labelMaps().enfaces->at("Default").is_none());
}

TEST(BoundarySurface, EveryRebuildMakesANewSlabAndTheOldOneStaysAsItWas) {
  Session s;
  loadVolume(s);
  BoundarySurface& b = s.boundary();
  b.rebuild("Default");
  // a running write-back holds the slab it was given
  const std::shared_ptr<const voxmark::core::SlabMask> held = b.slab;
  const std::int32_t heldBegin = held->begin(0, 0), heldEnd = held->end(0, 0);
  const std::int64_t heldTop = *b.top;
  BoundaryChoice moved = b.defaultChoice();
  // ILM then runs from row 3 to 5 and stays two rows above BM in every column. Nothing is clipped,
  // so the shift is exactly 2.
  moved.upperOffset = 2;
  ASSERT_TRUE(b.setChoice(moved));
  b.rebuild("Default");
  EXPECT_FALSE(b.rebuildPending());  // rebuilt: no longer due
  ASSERT_TRUE(b.slab);
  EXPECT_NE(b.slab, held);
  EXPECT_EQ(held->begin(0, 0), heldBegin);
  EXPECT_EQ(held->end(0, 0), heldEnd);
  // rows are counted from the slab's top: the new slab starts two rows lower
  EXPECT_EQ(*b.top + b.slab->begin(0, 0), heldTop + heldBegin + 2);
  // the same boundaries again: still a new object
  const auto second = b.slab;
  b.rebuild("Default");
  EXPECT_NE(b.slab, second);
}

TEST(BoundarySurface, RebuildRefusesAMissingVolumeOrMapAndChangesNothing) {
  Session s;
  BoundarySurface& b = s.boundary();
  // Even without a map name a rebuild needs a volume, since the display en-face is made from it.
  EXPECT_THROW(b.rebuild(QString()), nd::ValueError);  // no volume
  loadVolume(s);
  b.rebuild("Default");
  const auto slab = b.slab;
  const nd::Array display = b.displayEnface;
  // Starts the debounce, so that the check at the end can show that the failed rebuild did not
  // cancel it.
  b.setChoice(b.defaultChoice());
  EXPECT_THROW(b.rebuild("Nope"), nd::ValueError);
  EXPECT_EQ(b.slab, slab);
  // Compares addresses and not contents: the display image must still be the same buffer, not an
  // equal one built again.
  EXPECT_EQ(b.displayEnface.raw(), display.raw());
  EXPECT_TRUE(b.rebuildPending());  // still due
}

TEST(BoundarySurface, ClearForgetsTheVolumesSurfaceButKeepsTheProjection) {
  Session s;
  loadVolume(s);
  BoundarySurface& b = s.boundary();
  // Minimum differs from the initial Mean, so a projection reset by clear would show.
  b.setProjection(ProjectionKind::Minimum);
  b.setChoice(b.defaultChoice());
  b.rebuild("Default");
  // Set to the opposite of its initial value, so the check after clear proves that it is put back.
  b.useSlab = false;
  // The rebuild above ended the debounce, so it is started again here to give clear a pending one
  // to cancel.
  b.setChoice(b.defaultChoice());
  b.clear();
  EXPECT_FALSE(b.curves);
  EXPECT_TRUE(b.layerNames.empty());
  EXPECT_FALSE(b.upper.valid() || b.lower.valid() || b.displayEnface.valid());
  EXPECT_FALSE(b.slab || b.top || b.bottom);
  EXPECT_TRUE(b.useSlab);
  EXPECT_FALSE(b.rebuildPending());
  EXPECT_EQ(b.projection(), ProjectionKind::Minimum);
}

}  // namespace test_boundary_surface
