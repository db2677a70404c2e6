// Redo of en-face edits in the session: a redo writes the edit last undone back into the map it
// was made on, in place, with the label en-face and the counts it had after the edit, many steps
// deep. A new en-face edit leaves nothing to redo, and nothing the user does between an undo
// and a redo lets the redo write into another map or leave a stale label en-face.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "wait_for.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/session/session.h"

using namespace voxmark::session;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_enface_redo {

namespace {

constexpr std::int64_t F = 3, D = 10, W = 4;
const nd::Shape kShape{F, D, W};

std::int64_t at(std::int64_t f, std::int64_t z, std::int64_t x) { return (f * D + z) * W + x; }

bool same(const nd::Array& a, const nd::Array& b) {
  if (!a.valid() || !b.valid() || a.shape() != b.shape() || a.dtype() != b.dtype()) return false;
  return std::memcmp(a.copy().raw(), b.copy().raw(), a.nbytes()) == 0;
}

nd::Array zeros() { return nd::Array::zeros(nd::DType::u8, kShape); }
nd::Array flat(std::int16_t row) { return nd::Array::full<std::int16_t>({F, W}, row); }

/// What the user sees of the current map: its voxels, its label en-face and the counts.
struct State {
  nd::Array map, enface;
  voxmark::core::MeasurementResult counts;
};

/// A session with a volume, maps A and B, flat curves at rows 2 and 8 (slab [2, 8)) and an
/// en-face panel whose label image is `panel`, driven as the window drives it: after an undo or
/// a redo the panel shows the map's label en-face again.
struct Desk {
  Session s;
  nd::Array panel;
  QSignalSpy applied{&s.writeBack(), &EnfaceWriteBack::applied};

  Desk() {
    EnfaceWriteBack& wb = s.writeBack();
    wb.hooks.active = [this] { return s.images().volume.valid() && s.labelMaps().maps.has_value(); };
    wb.hooks.captureEnface = [this] { return panel.valid() ? panel.copy() : nd::Array(); };
    wb.hooks.slab = [this] {
      const BoundarySurface& bs = s.boundary();
      return EnfaceWriteBack::Slab{bs.top, bs.bottom, bs.slab, bs.useSlab};
    };
    QObject::connect(&wb, &EnfaceWriteBack::applied, [this](const QString& name, bool restored, const QList<int>&) {
      if (restored && name == s.labelMaps().current()) panel = s.labelMaps().ensureEnface(name, slab()).copy();
    });
    load();
  }
  /// A volume with two empty maps A and B is loaded, as the window loads one; A is shown.
  void load() {
    s.resetForVolume();
    s.images().volume = zeros();
    s.labelMaps().replaceAll(nd::Dict{{"A", nd::Value(zeros())}, {"B", nd::Value(zeros())}}, kShape, QString());
    BoundarySurface& bs = s.boundary();
    const nd::Dict curves{{"volume_size", nd::Value()},
                          {"curves", nd::Dict{{"ILM", nd::Value(flat(2))}, {"BM", nd::Value(flat(8))}}}};
    EXPECT_TRUE(bs.acceptCurves(nd::Value(curves), kShape, "curves").accepted());
    bs.selectBoundaries(bs.defaultChoice());
    show("A");
    panel = s.rebuildEnfaces("A").copy();
  }
  EnfaceSlab slab() const {
    const BoundarySurface& bs = s.boundary();
    return EnfaceSlab{bs.top, bs.bottom, bs.slab.get(), bs.useSlab};
  }
  QString current() const { return s.labelMaps().current(); }
  nd::Array& map(const QString& name) { return *s.labelMaps().labels(name); }
  /// The map list selects `name`: it becomes current, its en-face is shown and recorded as
  /// written back, and it is counted.
  void show(const QString& name) {
    s.setCurrentMap(name);
    panel = s.labelMaps().ensureEnface(name, slab()).copy();
    s.labelMaps().setSyncedEnface(name, panel);
    s.refreshCounts(name);
  }
  /// The user moves the upper boundary `rows` down and the debounce rebuilds.
  void moveUpperBoundary(std::int64_t rows) {
    BoundaryChoice c = s.boundary().defaultChoice();
    c.upperOffset = rows;
    ASSERT_TRUE(s.boundary().setChoice(c));
    panel = s.rebuildEnfaces(current()).copy();
  }
  /// Paints en-face pixels (f, x0..x1) with `value` and asks for their write-back.
  void paint(std::int64_t f, std::int64_t x0, std::int64_t x1, std::uint8_t value) {
    for (std::int64_t x = x0; x < x1; ++x) panel.data<std::uint8_t>()[f * W + x] = value;
    s.writeBack().schedule();
  }
  /// A B-scan stroke of `value` over row z, columns x0..x1 of frame f of the current map.
  void stroke(std::int64_t f, std::int64_t z, std::int64_t x0, std::int64_t x1, std::uint8_t value) {
    for (std::int64_t x = x0; x < x1; ++x) map(current()).data<std::uint8_t>()[at(f, z, x)] = value;
    panel = s.framesEdited(current(), map(current()), std::vector<std::int64_t>{f}, slab()).shown;
  }
  /// Waits until everything asked for has been applied (`notices` more applied() notices).
  void settle(int notices) {
    const int want = int(applied.count()) + notices;
    ASSERT_TRUE(eventually([&] { return applied.count() >= want && !s.writeBack().pending(); }, 20000))
        << "the write-back did not arrive";
  }
  void edit(std::int64_t f, std::int64_t x0, std::int64_t x1, std::uint8_t value) {
    paint(f, x0, x1, value);
    settle(1);
  }
  void undo() {
    s.writeBack().requestUndo();
    settle(1);
  }
  void redo() {
    s.writeBack().requestRedo();
    settle(1);
  }
  /// The frames the last applied() notice reported.
  QList<int> lastFrames() const { return applied.back().at(2).value<QList<int>>(); }

  State state() {
    const QString name = current();
    return State{map(name).copy(), s.labelMaps().at(name).enface.copy(), s.currentCounts(slab())};
  }
  /// The current map, its label en-face and the counts are `want`'s, the en-face is the
  /// projection of the map over the slab of now, the counts equal a full count, and the panel
  /// shows that en-face.
  void expectState(const State& want, const std::string& step) {
    SCOPED_TRACE(step);
    const QString name = current();
    EXPECT_TRUE(same(map(name), want.map));
    const nd::Array enface = s.labelMaps().at(name).enface;
    EXPECT_TRUE(same(enface, want.enface));
    EXPECT_TRUE(same(enface, voxmark::core::_generate_enface_max_projection(map(name), *s.boundary().top,
                                                                           *s.boundary().bottom, s.boundary().slab.get(),
                                                                           s.boundary().useSlab)));
    EXPECT_TRUE(same(panel, enface));
    const voxmark::core::MeasurementResult counts = s.currentCounts(slab());
    EXPECT_EQ(counts, want.counts);
    EXPECT_EQ(counts, voxmark::core::_compute_label_measurements(map(name), enface));
  }
  /// Voxels of `value` in column (f, x) of map `name`.
  int inColumn(const QString& name, std::int64_t f, std::int64_t x, int value) {
    int n = 0;
    for (std::int64_t z = 0; z < D; ++z) n += map(name).get_i64(at(f, z, x)) == value;
    return n;
  }
};

}  // namespace

TEST(SessionEnfaceRedo, RedoWritesTheUndoneEditBackWithItsEnfaceAndCountsOneLevelDeep) {
  Desk d;
  const nd::Array held = d.map("A");  // held: its address is not reused
  const void* buffer = held.raw();
  std::vector<State> states{d.state()};
  std::vector<QList<int>> frames;
  // A: label 5 over columns 0..2 of frame 0; B: label 6 over columns 1..3 of frame 0, over part
  // of A; C: label 7 over column 3 of frame 2.
  d.edit(0, 0, 3, 5);
  frames.push_back(d.lastFrames());
  states.push_back(d.state());
  d.edit(0, 1, 4, 6);
  frames.push_back(d.lastFrames());
  states.push_back(d.state());
  d.edit(2, 3, 4, 7);
  frames.push_back(d.lastFrames());
  states.push_back(d.state());
  ASSERT_EQ(frames, (std::vector<QList<int>>{{0}, {0}, {2}}));
  ASSERT_EQ(d.inColumn("A", 0, 1, 6), 6);

  // The en-face keeps one level: the first undo takes C back, a second finds nothing more.
  d.undo();
  EXPECT_EQ(d.lastFrames(), frames[2]);
  d.expectState(states[2], "undone to state 2");
  d.undo();
  EXPECT_TRUE(d.lastFrames().isEmpty());
  d.expectState(states[2], "a second undo in a row");

  d.s.setDirty(false);
  d.redo();
  EXPECT_EQ(d.applied.back().at(0).toString(), "A");
  EXPECT_TRUE(d.applied.back().at(1).toBool()) << "the panel is to show the map again";
  EXPECT_EQ(d.lastFrames(), frames[2]);
  EXPECT_TRUE(d.s.isDirty());
  d.expectState(states[3], "redone to state 3");
  EXPECT_EQ(d.map("A").raw(), buffer);  // in place

  // Nothing left to redo: the map stays, nothing becomes unsaved, and the panel shows the map.
  d.s.setDirty(false);
  d.panel.data<std::uint8_t>()[1 * W + 0] = 9;  // a mark not written back
  d.redo();
  EXPECT_TRUE(d.lastFrames().isEmpty());
  EXPECT_FALSE(d.s.isDirty());
  d.expectState(states[3], "a redo with nothing to redo");

  // Undo and redo alternate as often as the user likes.
  for (int round = 0; round < 3; ++round) {
    d.undo();
    d.expectState(states[2], "undone again");
    d.redo();
    d.expectState(states[3], "redone again");
  }
}

TEST(SessionEnfaceRedo, ANewEditAfterAnUndoLeavesNothingToRedo) {
  enum class Stage { Written, WaitingForItsTimer, BeingComputed };
  for (const Stage stage : {Stage::Written, Stage::WaitingForItsTimer, Stage::BeingComputed}) {
    SCOPED_TRACE(stage == Stage::Written              ? "the new edit written before the redo"
                 : stage == Stage::WaitingForItsTimer ? "the new edit waiting for its timer"
                                                      : "the new edit being computed");
    Desk d;
    d.edit(0, 0, 2, 5);  // A
    d.undo();
    ASSERT_EQ(d.inColumn("A", 0, 0, 5), 0);
    d.paint(1, 2, 4, 6);  // B, elsewhere
    if (stage == Stage::Written) d.settle(1);
    if (stage == Stage::BeingComputed) {
      d.s.writeBack().process();
      ASSERT_TRUE(d.s.writeBack().inFlight());
    }
    d.redo();  // the new edit is written first: nothing is left to redo
    EXPECT_TRUE(d.lastFrames().isEmpty());
    for (std::int64_t x = 0; x < 2; ++x) EXPECT_EQ(d.inColumn("A", 0, x, 5), 0) << "A stays undone, column " << x;
    for (std::int64_t x = 2; x < 4; ++x) EXPECT_EQ(d.inColumn("A", 1, x, 6), 6) << "B stays, column " << x;
    d.expectState(d.state(), "after the redo");

    // The undo takes B back; A is gone from the history.
    d.undo();
    d.undo();
    EXPECT_EQ(d.inColumn("A", 1, 2, 6), 0);
    EXPECT_EQ(d.inColumn("A", 0, 0, 5), 0);
    d.redo();
    EXPECT_EQ(d.inColumn("A", 1, 2, 6), 6);
    d.redo();
    EXPECT_EQ(d.inColumn("A", 0, 0, 5), 0);
  }
}

TEST(SessionEnfaceRedo, NothingDoneBetweenUndoAndRedoLetsTheRedoWriteIntoAnotherMapOrAStaleEnface) {
  struct Case {
    const char* what;
    std::function<void(Desk&)> between;
    std::function<void(Desk&, const State& edited)> afterRedo;
  };
  const Case cases[] = {
      {"another map selected: its own history, which is empty",
       [](Desk& d) { d.show("B"); },
       [](Desk& d, const State& edited) {
         EXPECT_TRUE(d.lastFrames().isEmpty());
         EXPECT_TRUE(same(d.map("B"), zeros()));
         EXPECT_TRUE(same(d.map("A"), zeros()));
         // Back on A, its edit can be redone: the steps stay with their map, like its undo.
         d.show("A");
         d.redo();
         d.expectState(edited, "redone on A");
       }},
      {"the boundary moved: the redo writes the edit's voxels and the en-face follows the new slab",
       [](Desk& d) { d.moveUpperBoundary(3); },
       [](Desk& d, const State& edited) {
         EXPECT_TRUE(same(d.map("A"), edited.map));
         EXPECT_EQ(*d.s.boundary().top, 5);
         EXPECT_EQ(d.s.labelMaps().at("A").enface.get_i64(0 * W + 1), 5);
         d.expectState(d.state(), "over the new slab");
         EXPECT_TRUE(same(d.s.labelMaps().at("A").syncedEnface, d.s.labelMaps().at("A").enface));
       }},
      {"a new volume loaded with maps of the same names",
       [](Desk& d) { d.load(); },
       [](Desk& d, const State&) {
         EXPECT_TRUE(d.lastFrames().isEmpty());
         EXPECT_TRUE(same(d.map("A"), zeros()));
         EXPECT_TRUE(same(d.map("B"), zeros()));
       }},
      {"label maps imported",
       [](Desk& d) { d.s.labelMaps().merge(nd::Dict{{"A", nd::Value(zeros())}}); },
       [](Desk& d, const State&) {
         EXPECT_TRUE(d.lastFrames().isEmpty());
         EXPECT_TRUE(same(d.map("A"), zeros()));
       }},
      {"the map deleted and another added under its name",
       [](Desk& d) {
         d.s.labelMaps().remove("A");
         ASSERT_TRUE(d.s.labelMaps().addEmpty("A", kShape));
         d.show("A");
       },
       [](Desk& d, const State&) {
         EXPECT_TRUE(d.lastFrames().isEmpty());
         EXPECT_TRUE(same(d.map("A"), zeros()));
       }},
      {"a B-scan stroke over part of the undone columns: the stroke stays",
       [](Desk& d) { d.stroke(0, 4, 0, 2, 9); },
       [](Desk& d, const State&) {
         for (std::int64_t x = 0; x < 3; ++x)
           for (std::int64_t z = 0; z < D; ++z) {
             const int want = z == 4 && x < 2 ? 9 : (z >= 2 && z < 8) ? 5 : 0;
             EXPECT_EQ(d.map("A").get_i64(at(0, z, x)), want) << z << "," << x;
           }
         d.expectState(d.state(), "after the redo over the stroke");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Desk d;
    d.edit(0, 0, 3, 5);
    const State edited = d.state();
    d.undo();
    ASSERT_TRUE(same(d.map("A"), zeros()));
    c.between(d);
    d.redo();
    c.afterRedo(d, edited);
    EXPECT_FALSE(d.s.writeBack().pending());
  }
}

}  // namespace test_enface_redo
