// The label maps and the label catalogue of a session, without a window.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/label_values.h"
#include "zolvix_ext_voxmark/session/session.h"

using voxmark::session::EnfaceSlab;
using voxmark::session::LabelCatalogue;
using voxmark::session::LabelMapSet;
using voxmark::session::Session;
using voxmark::session::FramesEdit;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_label_maps {

namespace {

constexpr std::int64_t F = 3, D = 8, W = 6;
const nd::Shape kShape{F, D, W};

nd::Array filled(std::uint8_t v, const nd::Shape& shape = kShape) { return nd::Array::full<std::uint8_t>(shape, v); }

/// A session holding the maps "Default" (zeros) and "Fluid" (all 2), as a load leaves them.
void loadTwoMaps(Session& s) {
  s.labelMaps().replaceAll(nd::Dict{{"Default", nd::Value(filled(0))}, {"Fluid", nd::Value(filled(2))}}, kShape,
                           "loaded notes");
}

}  // namespace

TEST(LabelMaps, UniqueNameAppendsTheFirstFreeCounter) {
  struct Case {
    QString base;
    QStringList taken;
    QString expected;
  } cases[] = {
      {"Fluid", {}, "Fluid"},
      {"Fluid", {"Default"}, "Fluid"},
      {"Default", {"Default"}, "Default_1"},
      {"Default", {"Default", "Default_1", "Default_2"}, "Default_3"},
      {"Default", {"Default", "Default_2"}, "Default_1"},
      {"Default_1", {"Default_1"}, "Default_1_1"},
      {"", {""}, "_1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LabelMapSet::uniqueName(c.base, c.taken), c.expected) << c.base.toStdString();
}

TEST(LabelMaps, ReplaceAllPutsTheLoadedMapsInPlaceWithoutMarkingDirty) {
  Session s;
  LabelMapSet& maps = s.labelMaps();
  maps.syncedEnfaces.set("Old", nd::Value(filled(1, {F, W})));
  loadTwoMaps(s);
  EXPECT_EQ(maps.names(), (QStringList{"Default", "Fluid"}));
  EXPECT_EQ(maps.notes, "loaded notes");
  EXPECT_TRUE(maps.syncedEnfaces.empty());
  for (const QString& name : maps.names()) {
    const auto m = maps.find(name);
    ASSERT_TRUE(m) << name.toStdString();
    EXPECT_FALSE(m->enface.valid());  // built when first needed
    EXPECT_EQ(m->undo, nullptr);  // nothing to undo, and no copy of the map made for it
    EXPECT_TRUE(m->id.has_value());  // a serial of its own from the load
  }
  EXPECT_FALSE(s.isDirty());

  // Without maps: one empty "Default" map of the volume's shape, and no notes.
  maps.replaceAll(std::nullopt, kShape, "ignored");
  EXPECT_EQ(maps.names(), QStringList{"Default"});
  EXPECT_EQ(maps.at("Default").labels.shape(), kShape);
  EXPECT_EQ(maps.at("Default").labels.dtype(), nd::DType::u8);
  EXPECT_TRUE(maps.notes.isEmpty());
  EXPECT_FALSE(s.isDirty());
}

TEST(LabelMaps, AddEmptyRefusesATakenNameAndRemoveForgetsEverything) {
  Session s;
  loadTwoMaps(s);
  LabelMapSet& maps = s.labelMaps();
  QSignalSpy edited(&maps, &LabelMapSet::edited);
  QSignalSpy namesChanged(&maps, &LabelMapSet::mapsChanged);

  EXPECT_FALSE(maps.addEmpty("Fluid", kShape));
  EXPECT_EQ(edited.count(), 0);
  EXPECT_EQ(namesChanged.count(), 0);
  EXPECT_FALSE(s.isDirty());
  EXPECT_EQ(maps.at("Fluid").labels.get_f64(0), 2.0);  // untouched

  ASSERT_TRUE(maps.addEmpty("Drusen", kShape));
  EXPECT_TRUE(s.isDirty());
  EXPECT_EQ(namesChanged.count(), 1);
  EXPECT_EQ(maps.names(), (QStringList{"Default", "Fluid", "Drusen"}));
  const auto added = maps.at("Drusen");
  EXPECT_EQ(added.enface.shape(), (nd::Shape{F, W}));
  ASSERT_TRUE(added.syncedEnface.valid());  // the empty en-face counts as written back
  EXPECT_FALSE(added.syncedEnface.shares_buffer(added.enface));
  EXPECT_EQ(added.undo, nullptr);  // nothing to undo in a new map

  s.setDirty(false);
  const auto serial = maps.identity("Drusen")->serial;
  maps.remove("Drusen");
  EXPECT_TRUE(s.isDirty());
  EXPECT_EQ(namesChanged.count(), 2);
  EXPECT_EQ(maps.names(), (QStringList{"Default", "Fluid"}));
  EXPECT_FALSE(maps.find("Drusen"));
  EXPECT_FALSE(maps.undos.count("Drusen"));
  EXPECT_FALSE(maps.enfaces->contains("Drusen"));
  EXPECT_FALSE(maps.syncedEnfaces.contains("Drusen"));
  EXPECT_FALSE(maps.identities.contains("Drusen"));
  // Added again under the same name it is another map.
  ASSERT_TRUE(maps.addEmpty("Drusen", kShape));
  EXPECT_NE(maps.identity("Drusen")->serial, serial);
  EXPECT_THROW(maps.at("Gone"), nd::ValueError);
}

TEST(LabelMaps, AFileWithClashingNamesIsAppendedUnderUniqueNames) {
  Session s;
  loadTwoMaps(s);
  LabelMapSet& maps = s.labelMaps();
  maps.at("Default").labels.data<std::uint8_t>()[0] = 7;  // an edit since the load
  // The file holds a 2-D "Default" map (repeated over the depth) and a 16-bit "Fluid" map.
  nd::Array flat = nd::Array::zeros(nd::DType::u8, {F, W});
  flat.data<std::uint8_t>()[1 * W + 2] = 4;
  const nd::Array wide = nd::Array::full<std::uint16_t>(kShape, 3);
  const auto checked = LabelMapSet::checkImport(nd::Dict{{"Default", nd::Value(flat)}, {"Fluid", nd::Value(wide)}}, kShape);
  ASSERT_TRUE(checked.ok()) << checked.refusal.toStdString();
  ASSERT_EQ(checked.infos.size(), 1);
  EXPECT_EQ(checked.infos[0], "Label map shape (3, 6) is 2D. It has been expanded to 3D with shape (3, 8, 6) by tiling "
                              "along the first axis.");

  const QStringList added = maps.merge(checked.maps, "file notes");
  EXPECT_EQ(added, (QStringList{"Default_1", "Fluid_1"}));
  EXPECT_EQ(maps.names(), (QStringList{"Default", "Fluid", "Default_1", "Fluid_1"}));
  EXPECT_TRUE(s.isDirty());
  EXPECT_EQ(maps.notes, "file notes");
  const nd::Array widened = maps.at("Default_1").labels;
  EXPECT_EQ(widened.shape(), kShape);
  for (std::int64_t z = 0; z < D; ++z) EXPECT_EQ(widened.data<std::uint8_t>()[(1 * D + z) * W + 2], 4) << z;
  EXPECT_EQ(maps.at("Fluid_1").labels.dtype(), nd::DType::u8);
  EXPECT_FALSE(maps.at("Fluid_1").enface.valid());
  // No map has anything to undo after the import, so an undo right then keeps the earlier edit.
  for (const QString& name : maps.names()) EXPECT_EQ(maps.at(name).undo, nullptr) << name.toStdString();

  // Notes stay when the file has none; a second clash counts on.
  maps.merge(nd::Dict{{"Default", nd::Value(filled(0))}});
  EXPECT_EQ(maps.notes, "file notes");
  EXPECT_EQ(maps.names().last(), "Default_2");
  EXPECT_EQ(maps.addFromArray("Fluid", filled(1)), "Fluid_2");
}

TEST(LabelMaps, AnImportWithOneBadMapIsRefusedWhole) {
  struct Case {
    const char* what;
    nd::Array bad;
    QString refusal;
  } cases[] = {
      {"1-D", nd::Array::zeros(nd::DType::u8, {4}),
       "Label map data appears to be 1D. Please load a valid 3D label map."},
      {"other shape", nd::Array::zeros(nd::DType::u8, {F, D, W + 1}),
       "Label map shape (3, 8, 7) does not match image shape (3, 8, 6)."},
      {"2-D of another width", nd::Array::zeros(nd::DType::u8, {F, W + 1}),
       "Label map shape (3, 7) does not match image shape (3, 8, 6)."},
  };
  for (const Case& c : cases) {
    const auto checked =
        LabelMapSet::checkImport(nd::Dict{{"Good", nd::Value(filled(1))}, {"Bad", nd::Value(c.bad)}}, kShape);
    EXPECT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.refusal, c.refusal) << c.what;
    EXPECT_FALSE(checked.notALabelMap) << c.what;
  }
  // Values that cannot be labels are refused by the conversion, naming the map.
  const auto negative = LabelMapSet::checkImport(
      nd::Dict{{"Signed", nd::Value(nd::Array::full<std::int16_t>(kShape, -1))}}, kShape);
  EXPECT_FALSE(negative.ok());
  EXPECT_TRUE(negative.refusal.contains("Signed")) << negative.refusal.toStdString();
  EXPECT_TRUE(negative.notALabelMap);
  // An entry that holds no array at all is refused the same way, naming it.
  for (const nd::Value& none : {nd::Value(std::string("x")), nd::Value(nd::Array())}) {
    const auto text = LabelMapSet::checkImport(nd::Dict{{"Good", nd::Value(filled(1))}, {"Text", none}}, kShape);
    EXPECT_FALSE(text.ok());
    EXPECT_EQ(text.refusal, "Label map 'Text' holds no image.");
    EXPECT_TRUE(text.maps.empty());
  }
}

// The number of distinct values is no rule for a map: 144 voxels holding every value from 0
// up to 143 (or 0..127 in int8) are taken in every element type, converted exactly to 8 bit;
// a value that cannot be a label still refuses the whole set.
TEST(LabelMaps, AnImportTakesAnyNumberOfWholeValuesInEveryElementType) {
  auto levels = [](nd::DType type) {
    const std::int64_t top = type == nd::DType::i8 ? 128 : F * D * W;
    nd::Array a = nd::Array::zeros(nd::DType::f64, kShape);
    for (std::int64_t i = 0; i < a.size(); ++i) a.data<double>()[i] = double(i % top);
    return a.astype(type);
  };
  for (const nd::DType type : {nd::DType::u8, nd::DType::u16, nd::DType::u32, nd::DType::u64, nd::DType::i8,
                               nd::DType::i16, nd::DType::i32, nd::DType::i64, nd::DType::f32, nd::DType::f64}) {
    SCOPED_TRACE(std::string(nd::dtype_name(type)));
    const nd::Array map = levels(type);
    const auto taken = LabelMapSet::checkImport(nd::Dict{{"Seg", nd::Value(map)}}, kShape);
    ASSERT_TRUE(taken.ok()) << taken.refusal.toStdString();
    const nd::Array& u8 = taken.maps.at("Seg").as_array();
    EXPECT_EQ(u8.dtype(), nd::DType::u8);
    EXPECT_TRUE(u8.astype(nd::DType::f64).equals(map.astype(nd::DType::f64)));

    nd::Array bad = map.astype(nd::DType::f64);
    bad.data<double>()[5] = 256;
    const auto refused = LabelMapSet::checkImport(
        nd::Dict{{"Good", nd::Value(filled(1))}, {"Scan", nd::Value(bad.astype(type))}}, kShape);
    if (type == nd::DType::u8 || type == nd::DType::i8) continue;  // 256 does not fit these types
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(refused.notALabelMap);
    EXPECT_TRUE(refused.refusal.startsWith("Label map 'Scan' (")) << refused.refusal.toStdString();
    EXPECT_TRUE(refused.refusal.contains("to 256")) << refused.refusal.toStdString();
  }
}

TEST(LabelMaps, FramesEditedCopiesTheFramesUpdatesTheirEnfaceRowsAndMarksDirty) {
  // Rows 2..3 of every column form the slab mask; the projection covers rows 1..7.
  const voxmark::core::SlabMask mask = voxmark::core::SlabMask::from_intervals(
      F, D - 1, W, std::vector<std::int32_t>(F * W, 1), std::vector<std::int32_t>(F * W, 3));
  for (const bool useMask : {true, false}) {
    SCOPED_TRACE(useMask ? "mask used" : "mask not used");
    Session s;
    loadTwoMaps(s);
    LabelMapSet& maps = s.labelMaps();
    const EnfaceSlab slab{1, D, &mask, useMask};
    maps.ensureEnface("Default", slab);
    QSignalSpy framesSpy(&s, &Session::framesChanged);
    nd::Array canvas = maps.at("Default").labels.copy();  // the canvas paints into its own copy
    auto* c = canvas.data<std::uint8_t>();
    c[(1 * D + 6) * W + 4] = 5;  // frame 1, outside the mask's rows
    c[(1 * D + 2) * W + 1] = 3;  // frame 1, inside them
    c[(1 * D + 0) * W + 0] = 8;  // frame 1, above the projected rows
    c[(2 * D + 2) * W + 2] = 9;  // frame 2 is not listed
    const auto edit = s.framesEdited("Default", canvas, std::vector<std::int64_t>{1}, slab);

    EXPECT_TRUE(s.isDirty());
    EXPECT_EQ(edit.frames, std::vector<std::int64_t>{1});
    ASSERT_EQ(framesSpy.count(), 1);
    EXPECT_EQ(framesSpy.at(0).at(0).toString(), "Default");
    EXPECT_EQ(framesSpy.at(0).at(1).value<FramesEdit>().frames, std::vector<std::int64_t>{1});
    EXPECT_TRUE(edit.shown.shares_buffer(edit.enface));  // no en-face edit waits: the panel shows the map's
    const nd::Array labels = maps.at("Default").labels;
    EXPECT_EQ(labels.data<std::uint8_t>()[(1 * D + 6) * W + 4], 5);
    EXPECT_EQ(labels.data<std::uint8_t>()[(2 * D + 2) * W + 2], 0);
    const nd::Array enface = maps.at("Default").enface;
    EXPECT_TRUE(enface.shares_buffer(edit.enface));
    const nd::Array rebuilt = voxmark::core::_generateEnfaceImage(labels, 1, D, &mask, "Maximum", false, useMask);
    for (std::int64_t x = 0; x < W; ++x)
      EXPECT_EQ(enface.data<std::uint8_t>()[1 * W + x], rebuilt.data<std::uint8_t>()[1 * W + x]) << x;
    EXPECT_EQ(enface.data<std::uint8_t>()[1 * W + 4], useMask ? 0 : 5);
    EXPECT_EQ(enface.data<std::uint8_t>()[1 * W + 1], 3);
    EXPECT_EQ(enface.data<std::uint8_t>()[1 * W + 0], 0);
    EXPECT_EQ(enface.data<std::uint8_t>()[2 * W + 2], 0);  // row of an unlisted frame: unchanged
  }
}

TEST(LabelMaps, ABadFramesEditChangesNothing) {
  Session s;
  loadTwoMaps(s);
  LabelMapSet& maps = s.labelMaps();
  QSignalSpy framesSpy(&s, &Session::framesChanged);
  const auto before = maps.identity("Default");
  nd::Array canvas = filled(4);
  struct Case {
    const char* what;
    QString name;
    nd::Array source;
    std::vector<std::int64_t> frames;
  } cases[] = {
      {"frame past the end", "Default", canvas, {0, F}},
      {"negative frame", "Default", canvas, {-1}},
      {"unknown map", "Nothing", canvas, {0}},
      {"other shape", "Default", filled(4, {F, D, W + 1}), {0}},
      {"other type", "Default", nd::Array::full<std::uint16_t>(kShape, 4), {0}},
      {"two axes", "Default", filled(4, {F, W}), {0}},
  };
  for (const Case& c : cases) {
    EXPECT_ANY_THROW(s.framesEdited(c.name, c.source, c.frames, {})) << c.what;
    EXPECT_EQ(maps.at("Default").labels.get_f64(0), 0.0) << c.what;  // frame 0 not copied
  }
  EXPECT_FALSE(s.isDirty());
  EXPECT_EQ(framesSpy.count(), 0);
  EXPECT_EQ(maps.identity("Default"), before);
}

TEST(LabelMaps, IdentityChangesWhenTheMapIsReplacedAndVersionWhenEdited) {
  Session s;
  loadTwoMaps(s);
  LabelMapSet& maps = s.labelMaps();
  const auto first = maps.identity("Fluid");
  ASSERT_TRUE(first);
  EXPECT_EQ(maps.identity("Fluid"), first);  // asked again: unchanged
  maps.framesEdited("Fluid", maps.at("Fluid").labels, std::vector<std::int64_t>{0}, {});
  const auto edited = maps.identity("Fluid");
  EXPECT_TRUE(edited->sameMap(*first));
  EXPECT_EQ(edited->version, first->version + 1);
  maps.remove("Fluid");  // deleted and added again: another map of that name
  ASSERT_TRUE(maps.addEmpty("Fluid", kShape));
  EXPECT_FALSE(maps.identity("Fluid")->sameMap(*first));
  // The serial is the map's own, not its buffer's: content written into the buffer keeps it.
  const auto added = maps.identity("Fluid");
  maps.at("Fluid").labels.data<std::uint8_t>()[0] = 3;
  EXPECT_EQ(maps.identity("Fluid"), added);
  EXPECT_FALSE(maps.identity("Nothing"));
}

TEST(LabelCatalogue, AppendRefusesDuplicatesAndLabelsAboveTheMapRange) {
  Session s;
  LabelCatalogue& labels = s.labels();
  EXPECT_FALSE(labels.entries);
  EXPECT_EQ(int(labels.list().size()), voxmark::core::kCatalogueSize);  // the built-in list
  EXPECT_FALSE(s.isDirty());

  EXPECT_EQ(labels.append({"1", {1, 2, 3}, ""}), LabelCatalogue::AddResult::Duplicate);
  EXPECT_FALSE(s.isDirty());
  EXPECT_EQ(labels.append({"Fluid", {1, 2, 3}, "new"}), LabelCatalogue::AddResult::Added);
  EXPECT_TRUE(s.isDirty());
  EXPECT_EQ(labels.list().back().label, "Fluid");
  EXPECT_EQ(labels.colorTable().dim(0), 256);

  s.setDirty(false);
  labels.set(voxmark::core::LabelList(std::size_t(voxmark::core::kMaxLabelValue), {"x", {9, 9, 9}, ""}));
  EXPECT_TRUE(s.isDirty());
  labels.entries->back().label = "last";
  EXPECT_EQ(labels.append({"one more", {1, 2, 3}, ""}), LabelCatalogue::AddResult::Full);
  EXPECT_EQ(int(labels.list().size()), voxmark::core::kMaxLabelValue);
}

}  // namespace test_label_maps
