// What happens to en-face edits and label en-faces when the user does something else before a
// write-back lands: selects another map, moves a boundary, changes the projection; and what a
// label en-face is built from when it is first needed or the slab changes.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstring>
#include <functional>

#include "wait_for.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/session/session.h"

using namespace voxmark::session;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_map_switch_and_rebuild {

namespace {

constexpr std::int64_t F = 3, D = 10, W = 4;
const nd::Shape kShape{F, D, W};

std::int64_t at(std::int64_t f, std::int64_t z, std::int64_t x) { return (f * D + z) * W + x; }

bool same(const nd::Array& a, const nd::Array& b) {
  if (!a.valid() || !b.valid() || a.shape() != b.shape()) return false;
  return std::memcmp(a.copy().raw(), b.copy().raw(), a.nbytes()) == 0;
}

nd::Array flat(std::int16_t row) { return nd::Array::full<std::int16_t>({F, W}, row); }

/// A session with a volume, maps A and B, flat curves at rows 2 and 8 (slab [2, 8)) and an
/// en-face panel whose label image is `panel`, driven as the window drives it.
struct Desk {
  Session s;
  nd::Array panel;
  QSignalSpy applied{&s.writeBack(), &EnfaceWriteBack::applied};

  explicit Desk(const nd::Array& a = nd::Array::zeros(nd::DType::u8, kShape),
                const nd::Array& b = nd::Array::zeros(nd::DType::u8, kShape)) {
    EnfaceWriteBack& wb = s.writeBack();
    wb.hooks.active = [this] { return s.images().volume.valid() && s.labelMaps().maps.has_value(); };
    wb.hooks.captureEnface = [this] { return panel.valid() ? panel.copy() : nd::Array(); };
    wb.hooks.slab = [this] {
      const BoundarySurface& bs = s.boundary();
      return EnfaceWriteBack::Slab{bs.top, bs.bottom, bs.slab, bs.useSlab};
    };
    s.images().volume = nd::Array::zeros(nd::DType::u8, kShape);
    s.labelMaps().replaceAll(nd::Dict{{"A", nd::Value(a)}, {"B", nd::Value(b)}}, kShape, QString());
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
    panel = s.rebuildEnfaces(s.labelMaps().current()).copy();
  }
  void waitIdle() { ASSERT_TRUE(eventually([&] { return !s.writeBack().pending(); }, 20000)); }
  const nd::Array& map(const char* name) { return *s.labelMaps().labels(name); }
  int countInColumn(const char* name, std::int64_t f, std::int64_t x, int value) {
    int n = 0;
    for (std::int64_t z = 0; z < D; ++z) n += map(name).get_i64(at(f, z, x)) == value;
    return n;
  }
};

}  // namespace

TEST(SessionMapsAndRebuilds, AnotherMapsLabelEnfaceFollowsANewSlab) {
  nd::Array b = nd::Array::zeros(nd::DType::u8, kShape);
  b.data<std::uint8_t>()[at(1, 3, 2)] = 7;  // row 3: inside [2, 8), above [5, 8)
  Desk d(nd::Array::zeros(nd::DType::u8, kShape), b);
  d.show("B");
  ASSERT_EQ(d.panel.get_i64(1 * W + 2), 7);
  d.show("A");
  d.moveUpperBoundary(3);
  ASSERT_EQ(*d.s.boundary().top, 5);
  d.show("B");
  const nd::Array fresh = voxmark::core::_generate_enface_max_projection(b, 5, 8, d.s.boundary().slab.get(), true);
  EXPECT_TRUE(same(d.panel, fresh));
  EXPECT_EQ(d.s.currentCounts(d.slab()), voxmark::core::_compute_label_measurements(b, fresh));
}

TEST(SessionMapsAndRebuilds, AStrokeOnAMapWithoutALabelEnfaceProjectsTheWholeMap) {
  Session s;
  s.images().volume = nd::Array::zeros(nd::DType::u8, kShape);
  nd::Array m = nd::Array::zeros(nd::DType::u8, kShape);
  m.data<std::uint8_t>()[at(0, 4, 1)] = 3;
  s.labelMaps().replaceAll(nd::Dict{{"M", nd::Value(m)}}, kShape, QString());
  nd::Array* map = s.labelMaps().labels("M");
  map->data<std::uint8_t>()[at(2, 4, 0)] = 5;
  const FramesEdit e = s.framesEdited("M", *map, std::vector<std::int64_t>{2}, EnfaceSlab{});
  EXPECT_EQ(e.enface.get_i64(0 * W + 1), 3);  // a frame the stroke did not touch
  EXPECT_EQ(e.enface.get_i64(2 * W + 0), 5);
}

TEST(SessionMapsAndRebuilds, AnEnfaceEditLandsInItsMapWhateverTheUserDoesNext) {
  struct Case {
    const char* what;
    bool workerStarted;  // the write-back's worker runs (and a second edit waits) when it happens
    std::function<void(Desk&)> then;
  };
  const std::vector<Case> cases{
      {"another map selected", false, [](Desk& d) { d.show("B"); }},
      {"another map selected while the worker runs", true, [](Desk& d) { d.show("B"); }},
      {"boundary moved", false, [](Desk& d) { d.moveUpperBoundary(3); }},
      {"boundary moved while the worker runs", true, [](Desk& d) { d.moveUpperBoundary(3); }},
      {"projection changed", false, [](Desk& d) {
         d.s.boundary().setProjection(voxmark::core::ProjectionKind::Maximum);
         d.panel = d.s.rebuildEnfaces("A", BoundarySurface::Scope::EnfacesOnly).copy();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nd::Array a = nd::Array::zeros(nd::DType::u8, kShape);
    a.data<std::uint8_t>()[at(1, 6, 2)] = 7;  // inside both slabs
    Desk d(a);
    EnfaceWriteBack& wb = d.s.writeBack();
    d.panel.data<std::uint8_t>()[0 * W + 1] = 4;  // en-face stroke on A
    wb.schedule();
    if (c.workerStarted) {
      wb.process();
      d.panel.data<std::uint8_t>()[2 * W + 3] = 5;  // a second stroke while the worker runs
      wb.schedule();
      wb.process();
    }
    c.then(d);
    d.waitIdle();
    // Every edit is in map A over the slab it was made on, and nothing else changed.
    EXPECT_EQ(d.countInColumn("A", 0, 1, 4), 6);  // rows [2, 8)
    if (c.workerStarted) {
      EXPECT_EQ(d.countInColumn("A", 2, 3, 5), 6);
    }
    EXPECT_EQ(d.countInColumn("A", 1, 2, 7), 1);
    EXPECT_EQ(d.countInColumn("B", 0, 1, 4), 0);
    // What the panel shows is the current map's en-face over the current slab.
    const QString current = d.s.labelMaps().current();
    const BoundarySurface& bs = d.s.boundary();
    const nd::Array fresh = voxmark::core::_generate_enface_max_projection(
        *d.s.labelMaps().labels(current), *bs.top, *bs.bottom, bs.slab.get(), bs.useSlab);
    EXPECT_TRUE(same(d.panel, fresh));
    EXPECT_EQ(d.s.currentCounts(d.slab()),
              voxmark::core::_compute_label_measurements(*d.s.labelMaps().labels(current), fresh));
    // A further en-face edit takes nothing of the first one back.
    if (current == QStringLiteral("A")) {
      d.panel.data<std::uint8_t>()[1 * W + 0] = 6;
      wb.schedule();
      d.waitIdle();
      EXPECT_EQ(d.map("A").get_i64(at(0, 6, 1)), 4);
      EXPECT_EQ(d.map("A").get_i64(at(1, 6, 0)), 6);
    }
  }
}

namespace {

/// Reads label maps from disk; every volume is an empty cube.
struct DiskReader : VolumeReader {
  std::optional<nd::Array> readVolume(const QString&) override { return nd::Array::zeros(nd::DType::f32, kShape); }
  LabelMapsRead readLabelMaps(const QString& path) override {
    if (path.isEmpty()) return {};
    zolvix::LabelMapFile f = zolvix::FileIO::read_label_map(path, "Voxmark");
    return {std::move(f.maps), QString::fromStdString(f.notes)};
  }
  nd::Value readCurves(const QString&) override { return {}; }
  nd::Array readOcta(const QString&) override { return {}; }
};

/// Reads no volume from any file.
struct NoVolumeReader : DiskReader {
  std::optional<nd::Array> readVolume(const QString&) override { return std::nullopt; }
};

struct DiskWriter : MapWriter {
  void writeRecord(const QString& path, MapFileFormat, const nd::Dict& content) override {
    zolvix::FileIO::write_kvd_file(path, content);
  }
  void writeStack(const QString& path, const LabelStack& s) override {
    zolvix::FileIO::write_stack_image_file(path, s.stack, nd::Value(s.colormap), nd::Value(s.description));
  }
};

}  // namespace

TEST(SessionMapsAndRebuilds, SteppingBackToAnEntryReadsTheMapsSavedForIt) {
  QTemporaryDir dir;
  const QString a = dir.filePath("a.vol"), b = dir.filePath("b.vol");
  for (const QString& p : {a, b}) {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  }
  Session s;
  DiskReader reader;
  ASSERT_EQ(s.openVolumeFiles({a, b}, reader).outcome, LoadOutcome::Loaded);
  nd::Array* map = s.labelMaps().labels("Default");
  map->data<std::uint8_t>()[at(1, 4, 2)] = 9;
  s.framesEdited("Default", *map, std::vector<std::int64_t>{1}, EnfaceSlab{});
  DiskWriter writer;
  const QString saved = *s.quickSavePath(MapFileFormat::Stack);
  s.saveMaps(saved, MapFileFormat::Stack, writer, "Voxmark");  // the auto-save before a step
  ASSERT_EQ(s.loadEntry(1, reader).outcome, LoadOutcome::Loaded);
  ASSERT_EQ(s.loadEntry(0, reader).outcome, LoadOutcome::Loaded);
  EXPECT_EQ(s.labelMaps().labels(s.labelMaps().names().front())->get_i64(at(1, 4, 2)), 9);

  // A saved file that is gone again leaves the entry's own companion (none here) to be read.
  ASSERT_TRUE(QFile::remove(saved));
  ASSERT_EQ(s.loadEntry(1, reader).outcome, LoadOutcome::Loaded);
  ASSERT_EQ(s.loadEntry(0, reader).outcome, LoadOutcome::Loaded);
  EXPECT_EQ(s.labelMaps().names(), QStringList{"Default"});
  EXPECT_EQ(s.labelMaps().labels("Default")->get_i64(at(1, 4, 2)), 0);
}

TEST(SessionMapsAndRebuilds, OpeningANewSetNeverReadsTheMapsSavedForThePreviousSet) {
  QTemporaryDir dir;
  const QString a = dir.filePath("a.vol"), b = dir.filePath("b.vol");
  for (const QString& p : {a, b}) {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  }
  Session s;
  DiskReader reader;
  ASSERT_EQ(s.openVolumeFiles({a}, reader).outcome, LoadOutcome::Loaded);
  s.labelMaps().labels("Default")->data<std::uint8_t>()[at(1, 4, 2)] = 9;
  DiskWriter writer;
  s.saveMaps(*s.quickSavePath(MapFileFormat::Stack), MapFileFormat::Stack, writer, "Voxmark");

  // A set that is refused keeps what was saved for the loaded one.
  NoVolumeReader refusing;
  ASSERT_EQ(s.openVolumeFiles({dir.filePath("missing.vol")}, refusing).outcome, LoadOutcome::Refused);
  EXPECT_EQ(s.volumeSet().labelMapsFor(0), dir.filePath("a_lmp.tiff"));
  // Another volume (no label file of its own) opened as a new set starts with empty maps.
  ASSERT_EQ(s.openVolumeFiles({b}, reader).outcome, LoadOutcome::Loaded);
  EXPECT_EQ(s.labelMaps().names(), QStringList{"Default"});
  EXPECT_EQ(s.labelMaps().labels("Default")->get_i64(at(1, 4, 2)), 0);
}

}  // namespace test_map_switch_and_rebuild
