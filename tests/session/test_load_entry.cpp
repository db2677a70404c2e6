// Loading an entry of the volume set into the session with a reader that reads nothing from
// disk: what a good entry puts in place, what a refused one leaves alone, what a failure after
// the session began to be replaced leaves, and the write-back that is finished before the read.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <stdexcept>

#include "pyloader/errors.h"
#include "zolvix_ext_voxmark/session/session.h"

using namespace voxmark::session;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_load_entry {

namespace {

constexpr std::int64_t F = 2, D = 6, W = 4;

/// A (F, D, W) float volume whose voxel i holds i + `offset`.
nd::Array ramp(float offset = 0.0f) {
  nd::Array v = nd::Array::zeros(nd::DType::f32, {F, D, W});
  for (std::int64_t i = 0; i < v.size(); ++i) v.data<float>()[i] = float(i) + offset;
  return v;
}

nd::Value curveSet(std::int64_t width) {
  return nd::Value(nd::Dict{{"curves", nd::Dict{{"ILM", nd::Array::full<std::int16_t>({F, width}, 1)},
                                                {"RPEBM", nd::Array::full<std::int16_t>({F, width}, 4)}}}});
}

/// Answers each read from what the test put in, and calls `before` (which may throw) with the
/// kind of read and its path first.
struct FakeReader : VolumeReader {
  std::map<QString, nd::Array> volumes, octa;
  std::map<QString, LabelMapsRead> labels;
  std::map<QString, nd::Value> curves;
  std::function<void(const char*, const QString&)> before;
  QStringList reads;

  void note(const char* what, const QString& path) {
    reads << QString::fromLatin1(what) + QLatin1Char(':') + path;
    if (before) before(what, path);
  }
  std::optional<nd::Array> readVolume(const QString& path) override {
    note("volume", path);
    const auto it = volumes.find(path);
    return it == volumes.end() ? std::nullopt : std::optional<nd::Array>(it->second);
  }
  LabelMapsRead readLabelMaps(const QString& path) override {
    note("labels", path);
    const auto it = labels.find(path);
    return it == labels.end() ? LabelMapsRead{} : it->second;
  }
  nd::Value readCurves(const QString& path) override {
    note("curves", path);
    const auto it = curves.find(path);
    return it == curves.end() ? nd::Value() : it->second;
  }
  nd::Array readOcta(const QString& path) override {
    note("octa", path);
    const auto it = octa.find(path);
    return it == octa.end() ? nd::Array() : it->second;
  }
};

/// A session whose set has two entries, "a.vol" (maps "a_lmp.tiff", curves "a_seg.json") and
/// "b.vol" (no companions), and a reader that can read both volumes.
struct Loaded {
  Session s;
  FakeReader reader;
  Loaded() {
    s.volumeSet().volumes = QStringList{"a.vol", "b.vol"};
    s.volumeSet().labelMaps = QStringList{"a_lmp.tiff", ""};
    s.volumeSet().curves = QStringList{"a_seg.json", ""};
    reader.volumes["a.vol"] = ramp();
    reader.volumes["b.vol"] = ramp(100.0f);
  }
};

}  // namespace

TEST(SessionLoadEntry, LoadedEntryReplacesVolumeMapsCurvesAndIndex) {
  Loaded l;
  nd::Array first = nd::Array::zeros(nd::DType::i16, {F, D, W});  // 8-bit values in a wider type
  first.data<std::int16_t>()[5] = 3;
  l.reader.labels["a_lmp.tiff"] = LabelMapsRead{nd::Dict{{"first", first}, {"second", nd::Array::zeros(nd::DType::u8, {F, D, W})}},
                                                QStringLiteral("seen twice")};
  l.reader.curves["a_seg.json"] = curveSet(W);
  l.s.volumeSet().current = 1;
  l.s.setDirty(true);
  const std::int64_t generation = l.s.writeBack().generation;

  const LoadReport r = l.s.loadEntry(0, l.reader);
  ASSERT_EQ(r.outcome, LoadOutcome::Loaded) << r.error.toStdString();
  EXPECT_EQ(r.path, "a.vol");
  EXPECT_TRUE(r.error.isEmpty());
  EXPECT_FALSE(r.curveMismatch);
  EXPECT_EQ(l.reader.reads, (QStringList{"volume:a.vol", "labels:a_lmp.tiff", "curves:a_seg.json"}));
  // The volume is the one read (no copy), with its range.
  EXPECT_TRUE(l.s.images().volume.shares_buffer(l.reader.volumes["a.vol"]));
  EXPECT_EQ(*l.s.images().range, (std::vector<double>{0.0, double(F * D * W - 1)}));
  // The maps in order, 8-bit, with the notes, nothing to undo. The volume is settled: the
  // first map is current, its label en-face built over the new slab and recorded as written
  // back, and it is counted; the other map's en-face waits until it is first shown.
  LabelMapSet& maps = l.s.labelMaps();
  EXPECT_EQ(maps.names(), (QStringList{"first", "second"}));
  EXPECT_EQ(maps.at("first").labels.dtype(), nd::DType::u8);
  EXPECT_EQ(maps.at("first").labels.get_i64(5), 3);
  EXPECT_EQ(maps.notes, "seen twice");
  EXPECT_EQ(maps.current(), "first");
  EXPECT_TRUE(l.s.boundary().slab);
  EXPECT_TRUE(maps.enfaces->at("first").is_array());
  EXPECT_TRUE(maps.enfaces->at("second").is_none());
  EXPECT_EQ(maps.syncedEnfaces.keys(), std::vector<std::string>{"first"});
  EXPECT_TRUE(l.s.measurements().contains("first"));
  EXPECT_FALSE(l.s.measurements().contains("second"));
  EXPECT_TRUE(maps.undos.empty());
  EXPECT_EQ(l.s.boundary().curvesDict()->keys(), (std::vector<std::string>{"ILM", "RPEBM"}));
  EXPECT_EQ(l.s.volumeSet().current, 0);
  EXPECT_FALSE(l.s.isDirty());
  EXPECT_GT(l.s.writeBack().generation, generation);  // results still on their way are stale

  // The second entry has no companions: one empty "Default" map, no notes, the default curves.
  const LoadReport second = l.s.loadEntry(1, l.reader);
  ASSERT_EQ(second.outcome, LoadOutcome::Loaded) << second.error.toStdString();
  EXPECT_EQ(l.s.volumeSet().current, 1);
  EXPECT_EQ(*l.s.images().range, (std::vector<double>{100.0, double(F * D * W - 1) + 100.0}));
  EXPECT_EQ(maps.names(), QStringList{"Default"});
  EXPECT_EQ(nd::min_max(maps.at("Default").labels), (std::pair<double, double>{0.0, 0.0}));
  EXPECT_TRUE(maps.notes.isEmpty());
  EXPECT_EQ(l.s.boundary().curvesDict()->keys(), (std::vector<std::string>{"Upper", "Lower"}));
  EXPECT_FALSE(second.curveMismatch);
}

TEST(SessionLoadEntry, MisfittingCurvesAreReplacedByTheDefaultCurvesWithTheWarning) {
  Loaded l;
  l.reader.curves["a_seg.json"] = curveSet(W - 1);
  const LoadReport r = l.s.loadEntry(0, l.reader);
  ASSERT_EQ(r.outcome, LoadOutcome::Loaded) << r.error.toStdString();
  ASSERT_TRUE(r.curveMismatch);
  EXPECT_TRUE(r.curveMismatch->startsWith("The segmentation data in 'a_seg.json' does not match")) << r.curveMismatch->toStdString();
  EXPECT_EQ(l.s.boundary().curvesDict()->keys(), (std::vector<std::string>{"Upper", "Lower"}));
}

TEST(SessionLoadEntry, RefusedEntryLeavesTheLoadedOneUntouched) {
  struct Case {
    const char* what;
    std::function<void(Loaded&)> arrange;
    int index;
    const char* error;  // start of the reason
    bool nothingRead = false;
    bool cancelled = false;
  };
  const std::vector<Case> cases{
      {"index past the set", [](Loaded&) {}, 2, "volume index 2 is out of range"},
      {"index before the set", [](Loaded&) {}, -1, "volume index -1 is out of range"},
      {"no volume read", [](Loaded& l) { l.reader.volumes.erase("b.vol"); }, 1,
       "No volume data could be read from the file.", true},
      {"invalid volume read", [](Loaded& l) { l.reader.volumes["b.vol"] = nd::Array(); }, 1,
       "No volume data could be read from the file.", true},
      {"two axes", [](Loaded& l) { l.reader.volumes["b.vol"] = nd::Array::zeros(nd::DType::f32, {D, W}); }, 1,
       "the volume has 2 axes, three are needed"},
      {"no voxels", [](Loaded& l) { l.reader.volumes["b.vol"] = nd::Array::zeros(nd::DType::f32, {0, D, W}); }, 1,
       "the volume holds no voxels"},
      {"reader error", [](Loaded& l) {
         l.reader.before = [](const char* what, const QString&) {
           if (QLatin1String(what) == QLatin1String("volume")) throw std::runtime_error("unreadable header");
         };
       }, 1, "unreadable header"},
      {"loader cancelled", [](Loaded& l) {
         l.reader.before = [](const char*, const QString&) { throw pyloader::Cancelled(); };
       }, 1, "Loader script cancelled by the user", false, true},
      {"no label-map entry", [](Loaded& l) { l.s.volumeSet().labelMaps = QStringList{"a_lmp.tiff"}; }, 1,
       "no label-map entry for volume index 1"},
      {"label loader cancelled", [](Loaded& l) {
         l.reader.before = [](const char* what, const QString&) {
           if (QLatin1String(what) == QLatin1String("labels")) throw pyloader::Cancelled();
         };
       }, 1, "Loader script cancelled by the user", false, true},
  };
  for (const Case& c : cases) {
    Loaded l;
    l.reader.labels["a_lmp.tiff"] = LabelMapsRead{nd::Dict{{"kept", nd::Array::zeros(nd::DType::u8, {F, D, W})}}, "notes"};
    l.reader.curves["a_seg.json"] = curveSet(W);
    ASSERT_EQ(l.s.loadEntry(0, l.reader).outcome, LoadOutcome::Loaded) << c.what;
    // An unsaved edit of the loaded map.
    nd::Array kept = *l.s.labelMaps().labels("kept");
    kept.data<std::uint8_t>()[7] = 9;
    l.s.setDirty(true);
    const nd::Array volume = l.s.images().volume;
    const std::optional<nd::Dict> curves = l.s.boundary().curves;
    c.arrange(l);

    const LoadReport r = l.s.loadEntry(c.index, l.reader);
    EXPECT_EQ(r.outcome, LoadOutcome::Refused) << c.what;
    EXPECT_TRUE(r.error.startsWith(QLatin1String(c.error))) << c.what << ": " << r.error.toStdString();
    EXPECT_FALSE(r.error.isEmpty()) << c.what;
    EXPECT_EQ(r.nothingRead, c.nothingRead) << c.what;
    EXPECT_EQ(r.cancelled, c.cancelled) << c.what;
    EXPECT_FALSE(r.octaCompanion) << c.what;
    EXPECT_TRUE(l.s.images().volume.shares_buffer(volume) && l.s.images().volume.raw() == volume.raw()) << c.what;
    EXPECT_EQ(l.s.labelMaps().names(), QStringList{"kept"}) << c.what;
    EXPECT_EQ(l.s.labelMaps().labels("kept")->raw(), kept.raw()) << c.what;
    EXPECT_EQ(l.s.labelMaps().at("kept").labels.get_i64(7), 9) << c.what;
    EXPECT_EQ(l.s.labelMaps().notes, "notes") << c.what;
    EXPECT_EQ(l.s.boundary().curvesDict()->keys(), (std::vector<std::string>{"ILM", "RPEBM"})) << c.what;
    EXPECT_EQ(l.s.volumeSet().current, 0) << c.what;
    EXPECT_TRUE(l.s.isDirty()) << c.what;
  }
}

TEST(SessionLoadEntry, NoFileListIsRefusedWithItsReason) {
  Session s;
  FakeReader reader;
  const LoadReport r = s.loadEntry(0, reader);
  EXPECT_EQ(r.outcome, LoadOutcome::Refused);
  EXPECT_EQ(r.error, "the volume file list is empty (no file set is loaded)");
  EXPECT_TRUE(r.path.isEmpty());
  EXPECT_TRUE(reader.reads.isEmpty());
}

TEST(SessionLoadEntry, FailureAfterTheReplacementBeganLeavesNoVolumeAndNoMaps) {
  Loaded l;
  ASSERT_EQ(l.s.loadEntry(1, l.reader).outcome, LoadOutcome::Loaded);
  ASSERT_EQ(l.s.volumeSet().current, 1);
  // Everything of entry 0 reads and fits; the new maps cannot be put in place.
  QObject::connect(&l.s.labelMaps(), &LabelMapSet::mapsChanged, [&] {
    if (l.s.labelMaps().maps) throw std::runtime_error("out of memory for the maps");
  });
  const LoadReport r = l.s.loadEntry(0, l.reader);
  EXPECT_EQ(r.outcome, LoadOutcome::Failed);
  EXPECT_EQ(r.error, "out of memory for the maps");
  EXPECT_EQ(r.path, "a.vol");
  EXPECT_FALSE(l.s.images().volume.valid());
  EXPECT_FALSE(l.s.labelMaps().maps);
  EXPECT_EQ(l.s.volumeSet().current, 0);
  EXPECT_FALSE(r.octaCompanion);
}

TEST(SessionLoadEntry, OctaCompanionOfTheFirstEntryIsReadWithIt) {
  QTemporaryDir dir;
  const QString a = dir.filePath("a.vol"), b = dir.filePath("b.vol");
  for (const QString& companion : {dir.filePath("a_octa.mat"), dir.filePath("b.ssada")}) {
    QFile f(companion);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  Session s;
  FakeReader reader;
  s.volumeSet().volumes = QStringList{a, b};
  s.volumeSet().labelMaps = QStringList{"", ""};
  reader.volumes[a] = ramp();
  reader.volumes[b] = ramp();
  const nd::Array octa = nd::Array::zeros(nd::DType::u8, {F, D, W});
  reader.octa[dir.filePath("a_octa.mat")] = octa;

  LoadReport r = s.loadEntry(0, reader);
  ASSERT_EQ(r.outcome, LoadOutcome::Loaded) << r.error.toStdString();
  EXPECT_EQ(r.octaCompanion, dir.filePath("a_octa.mat"));
  EXPECT_TRUE(r.octa.shares_buffer(octa));
  EXPECT_TRUE(r.octaError.isEmpty());
  EXPECT_FALSE(s.images().octa.valid());  // the window decides whether it fits

  // Only the first entry brings its companion.
  reader.reads.clear();
  r = s.loadEntry(1, reader);
  ASSERT_EQ(r.outcome, LoadOutcome::Loaded);
  EXPECT_FALSE(r.octaCompanion);
  EXPECT_FALSE(reader.reads.join(' ').contains("octa:"));

  // A companion that cannot be read costs only the OCTA volume.
  reader.before = [](const char* what, const QString&) {
    if (QLatin1String(what) == QLatin1String("octa")) throw std::runtime_error("truncated OCTA file");
  };
  r = s.loadEntry(0, reader);
  EXPECT_EQ(r.outcome, LoadOutcome::Loaded);
  EXPECT_EQ(r.octaCompanion, dir.filePath("a_octa.mat"));
  EXPECT_FALSE(r.octa.valid());
  EXPECT_EQ(r.octaError, "truncated OCTA file");
  EXPECT_TRUE(s.images().volume.valid());
}

TEST(SessionLoadEntry, WaitingEnfaceEditIsWrittenBackBeforeTheRead) {
  Loaded l;
  ASSERT_EQ(l.s.loadEntry(0, l.reader).outcome, LoadOutcome::Loaded);
  LabelMapSet& maps = l.s.labelMaps();
  maps.setCurrent("Default");
  maps.setSyncedEnface("Default", nd::Array::zeros(nd::DType::u8, {F, W}));
  nd::Array panel = nd::Array::zeros(nd::DType::u8, {F, W});
  EnfaceWriteBack& wb = l.s.writeBack();
  wb.hooks.active = [] { return true; };
  wb.hooks.captureEnface = [&] { return panel; };
  wb.hooks.slab = [] { return EnfaceWriteBack::Slab{1, 4, nullptr, false}; };
  panel.data<std::uint8_t>()[1 * W + 2] = 7;  // en-face pixel (frame 1, column 2)
  wb.schedule();
  ASSERT_TRUE(wb.timerActive());

  // The read finds the edit in the map and nothing of the write-back waiting or running; the
  // entry is refused, so the edit stays in the loaded map.
  bool idleAtRead = false;
  std::int64_t editedVoxel = -1;
  l.reader.volumes.erase("b.vol");
  l.reader.before = [&](const char*, const QString&) {
    idleAtRead = !wb.timerActive() && !wb.workerRunning();
    editedVoxel = maps.at("Default").labels.get_i64((1 * D + 2) * W + 2);
  };
  EXPECT_EQ(l.s.loadEntry(1, l.reader).outcome, LoadOutcome::Refused);
  EXPECT_TRUE(idleAtRead);
  EXPECT_EQ(editedVoxel, 7);
  EXPECT_TRUE(l.s.isDirty());
}

TEST(SessionLoadEntry, BoundaryRebuildWaitingForItsDebounceIsHeldDuringTheRead) {
  for (const bool refused : {true, false}) {
    Loaded l;
    l.reader.curves["a_seg.json"] = curveSet(W);
    ASSERT_EQ(l.s.loadEntry(0, l.reader).outcome, LoadOutcome::Loaded);
    BoundarySurface& b = l.s.boundary();
    BoundaryChoice choice = b.defaultChoice();
    choice.upperOffset = 1;
    ASSERT_TRUE(b.setChoice(choice));
    ASSERT_TRUE(b.rebuildPending());

    QSignalSpy due(&b, &BoundarySurface::rebuildDue);
    bool heldAtRead = false;
    l.reader.before = [&](const char*, const QString&) { heldAtRead = !b.rebuildPending(); };
    if (refused) l.reader.volumes.erase("b.vol");
    const LoadOutcome outcome = l.s.loadEntry(1, l.reader).outcome;
    EXPECT_EQ(outcome, refused ? LoadOutcome::Refused : LoadOutcome::Loaded);
    EXPECT_TRUE(heldAtRead) << refused;
    EXPECT_EQ(due.count(), 0) << refused;
    // A refused load leaves the choice waiting for its rebuild as before; a new volume has no
    // choice to rebuild.
    EXPECT_EQ(b.rebuildPending(), refused);
    if (refused) {
      EXPECT_TRUE(due.wait(5000));
    }
  }
}

}  // namespace test_load_entry
