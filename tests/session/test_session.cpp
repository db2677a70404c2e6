// The session model on its own: no window and no widget is built.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/session/session.h"

using voxmark::session::Session;
namespace core = voxmark::core;

namespace voxmark::core {
// A failed comparison shows the record, not its bytes.
void PrintTo(const MeasurementResult& r, std::ostream* os);
}  // namespace voxmark::core

TEST(Session, DirtyFlagFollowsEveryChangeThatNeedsSaving) {
  Session s;
  EXPECT_FALSE(s.isDirty());
  s.setDirty(false);
  EXPECT_FALSE(s.isDirty());
  s.setDirty(true);
  s.setDirty(true);
  EXPECT_TRUE(s.isDirty());
  s.setDirty(false);
  EXPECT_FALSE(s.isDirty());
  // An edit of a map or of the label list needs saving; a new volume starts clean.
  s.labelMaps().replaceAll(nd::Dict{{"M", nd::Value(nd::Array::zeros(nd::DType::u8, {2, 2, 2}))}}, {2, 2, 2}, QString());
  s.setDirty(false);
  s.framesEdited("M", *s.labelMaps().labels("M"), std::vector<std::int64_t>{0}, {});
  EXPECT_TRUE(s.isDirty());
  s.resetForVolume();
  EXPECT_FALSE(s.isDirty());
  Q_EMIT s.labels().edited();
  EXPECT_TRUE(s.isDirty());
}

// ---- the counts the measurement table shows ------------------------------------------------------

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_session {

namespace {

constexpr std::int64_t F = 3, D = 4, W = 5;

/// A (F, D, W) map holding `value` at the flat indices given.
nd::Array mapWith(std::uint8_t value, std::initializer_list<std::int64_t> at) {
  nd::Array m = nd::Array::zeros(nd::DType::u8, {F, D, W});
  for (std::int64_t i : at) m.data<std::uint8_t>()[i] = value;
  return m;
}

/// What a full count of map `name` and its label en-face in `s` gives.
core::MeasurementResult recount(Session& s, const QString& name) {
  const voxmark::session::LabelMap m = s.labelMaps().at(name);
  return core::_compute_label_measurements(m.labels, m.enface);
}

}  // namespace

TEST(SessionCounts, TheCountsAreThoseOfTheMapShownAndFollowItsEdits) {
  Session s;
  auto& maps = s.labelMaps();
  maps.replaceAll(nd::Dict{{"A", nd::Value(mapWith(3, {0, 7}))}, {"B", nd::Value(mapWith(5, {1 * D * W + 2}))}},
                  {F, D, W}, QString());
  const voxmark::session::EnfaceSlab slab;
  EXPECT_EQ(s.currentCounts(slab), core::MeasurementResult{}) << "no map shown";

  maps.setCurrent("A");
  const core::MeasurementResult a = s.currentCounts(slab);
  EXPECT_EQ(a, recount(s, "A"));
  EXPECT_EQ(a.volume_data, (core::LabelCounts{{3, 2}}));
  maps.setCurrent("B");
  const core::MeasurementResult b = s.currentCounts(slab);
  EXPECT_EQ(b, recount(s, "B"));
  EXPECT_EQ(b.volume_data, (core::LabelCounts{{5, 1}}));

  // A B-scan edit of frame 2 (from another buffer) is counted at once, without the table.
  nd::Array edited = maps.labels("B")->copy();
  edited.data<std::uint8_t>()[2 * D * W + 4] = 7;
  edited.data<std::uint8_t>()[0] = 9;  // frame 0 is not listed: not taken
  s.framesEdited("B", edited, std::vector<std::int64_t>{2}, slab);
  EXPECT_EQ(s.measurements().result("B"), recount(s, "B"));
  EXPECT_EQ(s.measurements().result("B").volume_data, (core::LabelCounts{{5, 1}, {7, 1}}));
  // An edit made in the map's own buffer is counted the same way.
  maps.labels("B")->data<std::uint8_t>()[2 * D * W + 4] = 0;
  s.framesEdited("B", *maps.labels("B"), std::vector<std::int64_t>{2}, slab);
  EXPECT_EQ(s.measurements().result("B").volume_data, (core::LabelCounts{{5, 1}}));

  // A map replaced under its name, and an en-face rebuilt, are counted afresh.
  maps.setCurrent("A");
  maps.maps->set("A", nd::Value(mapWith(4, {3, 4, 5})));
  EXPECT_EQ(s.currentCounts(slab).volume_data, (core::LabelCounts{{4, 3}}));
  maps.enfaces->set("A", nd::Value(nd::Array::full<std::uint8_t>({F, W}, 6)));
  const core::MeasurementResult rebuilt = s.currentCounts(slab);
  EXPECT_EQ(rebuilt, recount(s, "A"));
  EXPECT_EQ(rebuilt.area_data, (core::LabelCounts{{6, F * W}}));

  // A deleted map keeps no counts, and a new volume's maps replace them all.
  maps.remove("B");
  EXPECT_FALSE(s.measurements().contains("B"));
  maps.clear();
  EXPECT_FALSE(s.measurements().contains("A"));
}

TEST(SessionCounts, AMapWithoutALabelEnfaceGetsOneBuiltAndAMissingEntryIsAnError) {
  Session s;
  auto& maps = s.labelMaps();
  maps.replaceAll(nd::Dict{{"Default", nd::Value(mapWith(9, {(1 * D + 2) * W + 3}))}}, {F, D, W}, QString());
  maps.setCurrent("Default");
  ASSERT_TRUE(maps.enfaces->at("Default").is_none()) << "a loaded map's en-face is built when needed";
  const core::MeasurementResult r = s.currentCounts({});
  ASSERT_TRUE(maps.enfaces->at("Default").is_array());
  EXPECT_EQ(maps.enfaces->at("Default").as_array().data<std::uint8_t>()[1 * W + 3], 9);
  EXPECT_EQ(r.volume_data, (core::LabelCounts{{9, 1}}));
  EXPECT_EQ(r.area_data, (core::LabelCounts{{9, 1}}));
  EXPECT_EQ(r.total_area, F * W);

  // No entry at all: the set is out of step. Nothing is made up and the map is untouched.
  maps.enfaces->erase("Default");
  EXPECT_THROW(s.currentCounts({}), nd::ValueError);
  EXPECT_FALSE(maps.enfaces->contains("Default"));
  EXPECT_EQ(maps.labels("Default")->data<std::uint8_t>()[(1 * D + 2) * W + 3], 9);
}

// ---- a B-scan stroke -------------------------------------------------------------------------------

TEST(Session, AStrokeEditsTheCurrentMapOnceAndTellsTheViews) {
  using voxmark::session::FramesEdit;
  Session s;
  const nd::Shape shape{3, 4, 5};
  QSignalSpy edits(&s, &Session::framesChanged);
  nd::Array canvas = nd::Array::zeros(nd::DType::u8, shape);
  s.strokeEdited(canvas, {0});  // no volume: nothing happens
  EXPECT_EQ(edits.count(), 0);

  s.images().volume = nd::Array::zeros(nd::DType::u8, shape);
  s.labelMaps().replaceAll(nd::Dict{{"A", nd::Value(nd::Array::zeros(nd::DType::u8, shape))},
                                    {"B", nd::Value(nd::Array::zeros(nd::DType::u8, shape))}},
                           shape, QString());
  s.setCurrentMap(QString());
  EXPECT_THROW(s.strokeEdited(*s.labelMaps().labels("A"), {1}), std::runtime_error);  // no map is current
  EXPECT_EQ(edits.count(), 0);

  s.setCurrentMap("B");
  s.setDirty(false);
  nd::Array& map = *s.labelMaps().labels("B");
  map.data<std::uint8_t>()[(1 * 4 + 2) * 5 + 3] = 7;  // the canvas painted into the map's own buffer
  s.strokeEdited(map, {1});
  ASSERT_EQ(edits.count(), 1);
  EXPECT_EQ(edits.at(0).at(0).toString(), "B");
  const FramesEdit edit = edits.at(0).at(1).value<FramesEdit>();
  EXPECT_EQ(edit.frames, std::vector<std::int64_t>{1});
  EXPECT_EQ(edit.enface.get_i64(1 * 5 + 3), 7);  // its en-face row follows (no slab: the whole depth)
  EXPECT_TRUE(edit.shown.shares_buffer(edit.enface));
  EXPECT_TRUE(s.isDirty());
  EXPECT_EQ(s.measurements().result("B"), core::_compute_label_measurements(map, edit.enface));
  s.strokeEdited(map, {});  // no frames: nothing happens
  EXPECT_EQ(edits.count(), 1);
}

}  // namespace test_session
