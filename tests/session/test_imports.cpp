// Arrays entering the session outside a volume-set entry: the OCTA volume and the workspace's
// volumes and label maps. Every refusal leaves the session exactly as it was; a commit puts in
// place what the operation promises.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "zolvix_ext_voxmark/session/session.h"

using voxmark::session::Session;
using Kind = Session::ImportRefusal::Kind;
using OctaOutcome = Session::OctaOutcome;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_imports {

namespace {

constexpr std::int64_t F = 2, D = 3, W = 4;

/// A (f, d, w) array of `dt` whose element i holds i + `offset`.
nd::Array ramp(nd::DType dt, nd::Shape shape, double offset = 0.0) {
  nd::Array a = nd::Array::zeros(nd::DType::f64, std::move(shape));
  for (std::int64_t i = 0; i < a.size(); ++i) a.data<double>()[i] = double(i) + offset;
  return a.astype(dt);
}

/// Everything an import could change, held so that a later state can be compared with it:
/// arrays by their buffer, lists and ranges by value.
struct State {
  const void* volume;
  std::optional<std::vector<double>> range;
  const void* octa;
  std::optional<std::vector<double>> octaRange;
  std::optional<QStringList> volumes, labelMaps, curves, octaFiles;
  int current;
  std::optional<QString> saveFolder;
  QStringList maps;
  std::vector<const void*> mapBuffers;
  std::optional<std::vector<std::string>> curveNames;
  bool dirty;
  /// The arrays whose buffers are compared, held so that a buffer an import wrongly freed cannot
  /// come back at the same address for the array that replaced it. Not compared.
  struct Held {
    std::vector<nd::Array> arrays;
    bool operator==(const Held&) const { return true; }
  } held;

  explicit State(const Session& s)
      : volume(s.images().volume.valid() ? s.images().volume.raw() : nullptr),
        range(s.images().range),
        octa(s.images().octa.valid() ? s.images().octa.raw() : nullptr),
        octaRange(s.images().octaRange),
        volumes(s.volumeSet().volumes),
        labelMaps(s.volumeSet().labelMaps),
        curves(s.volumeSet().curves),
        octaFiles(s.volumeSet().octa),
        current(s.volumeSet().current),
        saveFolder(s.volumeSet().saveFolder),
        maps(s.labelMaps().names()),
        dirty(s.isDirty()) {
    held.arrays = {s.images().volume, s.images().octa};
    for (const QString& name : maps) {
      mapBuffers.push_back(s.labelMaps().find(name)->labels.raw());
      held.arrays.push_back(s.labelMaps().find(name)->labels);
    }
    if (const nd::Dict* c = s.boundary().curvesDict()) curveNames = c->keys();
  }
  bool operator==(const State&) const = default;
};

/// A session holding a workspace volume of (F, D, W), an OCTA volume of the same size with its
/// file list, a second map with an unsaved edit and a save folder.
struct Loaded {
  Session s;
  nd::Array octa = ramp(nd::DType::u8, {F, D, W}, 5.0);
  Loaded() {
    s.importVolume(Session::workspacePath("scan"), ramp(nd::DType::f32, {F, D, W}));
    s.volumeSet().saveFolder = QStringLiteral("/data/scans");
    EXPECT_EQ(s.setOcta(octa, QStringList{"scan.octa"}).outcome, OctaOutcome::Applied);
    s.labelMaps().addEmpty("edited", {F, D, W});
    s.setDirty(true);
  }
};

}  // namespace

TEST(SessionImports, OctaOfNoUsableShapeIsRefusedAndChangesNothing) {
  const struct {
    const char* name;
    nd::Array data;
    const char* shape;
  } cases[] = {{"no array", nd::Array(), "()"},
               {"one axis", nd::Array::zeros(nd::DType::u8, {5}), "(5,)"},
               {"four axes", nd::Array::zeros(nd::DType::u8, {F, D, W, 2}), "(2, 3, 4, 2)"},
               {"no frames", nd::Array::zeros(nd::DType::u8, {0, D, W}), "(0, 3, 4)"},
               {"an empty image", nd::Array::zeros(nd::DType::u8, {D, 0}), "(1, 3, 0)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    const State before(l.s);
    const Session::OctaResult r = l.s.setOcta(c.data, QStringList{"other.octa"});
    EXPECT_EQ(r.outcome, OctaOutcome::Refused);
    EXPECT_EQ(r.shape, c.shape);
    EXPECT_TRUE(State(l.s) == before);
  }
}

TEST(SessionImports, OctaIsTakenAsGivenAndAMisfitStaysUntilCleared) {
  Session s;
  // Without a volume any shape of three axes fits; an image becomes one frame of its buffer.
  const nd::Array image = ramp(nd::DType::u16, {D, W}, 2.0);
  Session::OctaResult r = s.setOcta(image);
  EXPECT_EQ(r.outcome, OctaOutcome::Applied);
  EXPECT_TRUE(r.shape.isEmpty());
  EXPECT_EQ(s.images().octa.shape(), (nd::Shape{1, D, W}));
  EXPECT_TRUE(s.images().octa.shares_buffer(image));
  EXPECT_EQ(*s.images().octaRange, (std::vector<double>{2.0, double(D * W + 1)}));
  EXPECT_FALSE(s.volumeSet().octa);  // no file list given: none set

  s.importVolume(Session::workspacePath("scan"), ramp(nd::DType::f32, {F, D, W}));
  EXPECT_FALSE(s.images().octa.valid());  // a new volume comes without an OCTA volume
  const nd::Array fits = ramp(nd::DType::f32, {F, D, W}, -1.0);
  r = s.setOcta(fits, QStringList{"a.octa", "b.octa"});
  EXPECT_EQ(r.outcome, OctaOutcome::Applied);
  EXPECT_TRUE(s.images().octa.shares_buffer(fits));
  EXPECT_EQ(*s.volumeSet().octa, (QStringList{"a.octa", "b.octa"}));
  EXPECT_TRUE(s.octaFitsVolume());

  // Another size replaces the held one all the same; the caller decides whether to clear it.
  const nd::Array misfit = ramp(nd::DType::u8, {F + 1, D, W});
  r = s.setOcta(misfit, QStringList{"c.octa"});
  EXPECT_EQ(r.outcome, OctaOutcome::DoesNotFit);
  EXPECT_TRUE(s.images().octa.shares_buffer(misfit));
  EXPECT_FALSE(s.octaFitsVolume());
  const std::vector<double> range = *s.images().octaRange;
  s.clearOcta();
  EXPECT_FALSE(s.images().octa.valid());
  EXPECT_TRUE(s.octaFitsVolume());
  EXPECT_EQ(*s.images().octaRange, range);  // the range and the file list stay
  EXPECT_EQ(*s.volumeSet().octa, QStringList{"c.octa"});
  EXPECT_TRUE(s.images().volume.valid());
}

TEST(SessionImports, WorkspaceValuesAreCheckedForThreeAxes) {
  nd::Array rgb = ramp(nd::DType::u8, {F, D, W, 3});
  const struct {
    const char* name;
    std::function<Session::WorkspaceArray()> check;
    nd::Shape shape;                // of the frames when taken
    std::optional<Kind> refusal;
    const char* text = "";
  } cases[] = {
      {"volume of three axes", [] { return Session::workspaceVolume(ramp(nd::DType::f32, {F, D, W})); }, {F, D, W}, {}},
      {"volume image", [] { return Session::workspaceVolume(ramp(nd::DType::f32, {D, W})); }, {1, D, W}, {}},
      {"colour volume", [&] { return Session::workspaceVolume(rgb); }, {F, D, W}, {}},
      {"volume of one axis", [] { return Session::workspaceVolume(nd::Array::zeros(nd::DType::f32, {5})); }, {},
       Kind::Shape, "Array must be 3D, got shape (5,)."},
      {"volume of two channels",
       [] { return Session::workspaceVolume(nd::Array::zeros(nd::DType::f32, {F, D, W, 2})); }, {}, Kind::Shape,
       "Array must be 3D, got shape (2, 3, 4, 2)."},
      {"OCTA mapping", [] { return Session::workspaceOcta("o", nd::Dict{{"octa", ramp(nd::DType::f32, {D, W})}}); },
       {1, D, W}, {}},
      {"OCTA mapping without an array", [] { return Session::workspaceOcta("o", nd::Dict{{"octa", nd::List{1, 2}}}); },
       {}, Kind::NotAnArray, "Variable 'o' is not a nd array."},
      {"OCTA text", [] { return Session::workspaceOcta("angio", nd::Value("x")); }, {}, Kind::NotAnArray,
       "Variable 'angio' is not a nd array."},
      {"OCTA of five axes",
       [] { return Session::workspaceOcta("o", nd::Array::zeros(nd::DType::f32, {1, 2, 3, 4, 5})); }, {},
       Kind::Shape, "OCTA array must be 3D, got shape (1, 2, 3, 4, 5)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Session::WorkspaceArray r = c.check();
    ASSERT_EQ(r.refusal.has_value(), c.refusal.has_value());
    if (c.refusal) {
      EXPECT_EQ(r.refusal->kind, *c.refusal);
      EXPECT_EQ(r.refusal->text, c.text);
    } else {
      EXPECT_EQ(r.frames.shape(), c.shape);
    }
  }
  // A colour volume keeps its first channel in its own type.
  const Session::WorkspaceArray grey = Session::workspaceVolume(rgb);
  EXPECT_EQ(grey.frames.dtype(), nd::DType::u8);
  EXPECT_EQ(grey.frames.get_i64(1), rgb.get_i64(3));
  EXPECT_THROW(Session::workspaceVolume(nd::Value(3)), std::runtime_error);
}

TEST(SessionImports, WorkspaceVolumeReplacesTheSessionOrIsRefusedWithNothingChanged) {
  for (const auto& bad : {nd::Array(), nd::Array::zeros(nd::DType::f32, {D, W}),
                          nd::Array::zeros(nd::DType::f32, {F, D, W, 1}), nd::Array::zeros(nd::DType::f32, {0, D, W})}) {
    SCOPED_TRACE(Session::shapeText(bad).toStdString());
    Loaded l;
    const State before(l.s);
    EXPECT_THROW(l.s.importVolume("<workspace:bad>", bad), std::invalid_argument);
    EXPECT_TRUE(State(l.s) == before);
  }

  Loaded l;
  l.s.volumeSet().current = 0;
  const nd::Array given = ramp(nd::DType::u16, {F + 1, D, W}, 10.0);
  l.s.importVolume("<workspace:next>", given);
  const Session& s = l.s;
  EXPECT_EQ(s.images().volume.dtype(), nd::DType::f32);
  EXPECT_EQ(s.images().volume.shape(), (nd::Shape{F + 1, D, W}));
  EXPECT_FALSE(s.images().volume.shares_buffer(given));
  EXPECT_EQ(*s.images().range, (std::vector<double>{10.0, double((F + 1) * D * W + 9)}));
  EXPECT_FALSE(s.images().octa.valid());
  EXPECT_EQ(*s.images().octaRange, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(*s.volumeSet().volumes, QStringList{"<workspace:next>"});
  EXPECT_EQ(*s.volumeSet().labelMaps, QStringList{QString()});
  EXPECT_EQ(*s.volumeSet().curves, QStringList{QString()});
  EXPECT_EQ(*s.volumeSet().octa, QStringList{});
  EXPECT_EQ(s.volumeSet().current, 0);
  EXPECT_EQ(s.volumeSet().saveFolder, QStringLiteral("/data/scans"));  // kept for the next save
  EXPECT_EQ(s.labelMaps().names(), QStringList{"Default"});
  EXPECT_EQ(s.labelMaps().find("Default")->labels.shape(), (nd::Shape{F + 1, D, W}));
  EXPECT_EQ(nd::min_max(s.labelMaps().find("Default")->labels), (std::pair<double, double>{0.0, 0.0}));
  EXPECT_EQ(s.boundary().curvesDict()->keys(), (std::vector<std::string>{"Upper", "Lower"}));
  EXPECT_FALSE(s.isDirty());
}

TEST(SessionImports, WorkspaceLabelMapIsRefusedWithItsKindAndChangesNothing) {
  nd::Array wide = nd::Array::zeros(nd::DType::i16, {F, D, W});
  wide.data<std::int16_t>()[0] = 300;
  const struct {
    const char* name;
    bool volume;
    nd::Value value;
    Kind kind;
    const char* text;
  } cases[] = {
      {"no volume", false, nd::Array::zeros(nd::DType::u8, {F, D, W}), Kind::NoVolume,
       "No volume data loaded. Please load volume first."},
      {"no volume, no array", false, nd::Value(1), Kind::NoVolume, "No volume data loaded. Please load volume first."},
      {"four axes", true, nd::Array::zeros(nd::DType::u8, {F, D, W, 1}), Kind::Shape, "Label must be 3D, got (2, 3, 4, 1)."},
      {"one image of another size", true, nd::Array::zeros(nd::DType::u8, {D, W}), Kind::Mismatch,
       "Label shape (1, 3, 4) doesn't match volume (2, 3, 4)."},
      {"values above 255", true, wide, Kind::Values,
       "Label map 'lab' (int16) cannot be used: its values range from 0 to 300. A label map holds whole numbers from 0 "
       "to 255."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Loaded> l;
    Session empty;
    if (c.volume) l.emplace();
    Session& s = c.volume ? l->s : empty;
    const State before(s);
    const Session::LabelImport r = s.importLabelMap("lab", c.value);
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(r.refusal->kind, c.kind);
    EXPECT_EQ(r.refusal->text, c.text);
    EXPECT_TRUE(r.name.isEmpty());
    EXPECT_TRUE(State(s) == before);
  }
  Loaded l;
  const State before(l.s);
  EXPECT_THROW(l.s.importLabelMap("lab", nd::Value("text")), std::runtime_error);
  EXPECT_TRUE(State(l.s) == before);
}

TEST(SessionImports, WorkspaceLabelMapIsAnEightBitCopyUnderAFreeName) {
  Loaded l;
  Session& s = l.s;
  nd::Array own = ramp(nd::DType::u8, {F, D, W});
  Session::LabelImport r = s.importLabelMap("Default", own);  // the name is taken
  ASSERT_FALSE(r.refusal);
  EXPECT_EQ(r.name, "Default_1");
  const nd::Array stored = s.labelMaps().find("Default_1")->labels;
  EXPECT_FALSE(stored.shares_buffer(own));  // an edit of the map never reaches the workspace
  EXPECT_TRUE(stored.equals(own));

  const nd::Array wide = ramp(nd::DType::i32, {F, D, W}, 1.0);
  r = s.importLabelMap("wide", wide);
  ASSERT_FALSE(r.refusal);
  EXPECT_EQ(s.labelMaps().find("wide")->labels.dtype(), nd::DType::u8);
  EXPECT_EQ(s.labelMaps().find("wide")->labels.get_i64(F * D * W - 1), F * D * W);
  EXPECT_EQ(s.labelMaps().names(), (QStringList{"Default", "edited", "Default_1", "wide"}));
  EXPECT_TRUE(s.images().octa.shares_buffer(l.octa));  // nothing else changes

  // A one-frame volume takes an image as its one frame.
  s.importVolume("<workspace:flat>", ramp(nd::DType::f32, {1, D, W}));
  r = s.importLabelMap("flat", ramp(nd::DType::u8, {D, W}));
  ASSERT_FALSE(r.refusal);
  EXPECT_EQ(s.labelMaps().find("flat")->labels.shape(), (nd::Shape{1, D, W}));
}

}  // namespace test_imports
