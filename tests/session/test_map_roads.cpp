// Label maps reach the session by several roads: a volume's companion file (read by the host's
// reader or the user's label loader) when the volume is opened or stepped to, a label-map file
// the user loads or drops, and a workspace variable. Each road passes the same rule (a map of
// the volume's shape whose values are whole numbers 0..255 is taken, in any element type and
// however many values it holds), and a map that cannot be used costs nothing else: a volume that reads opens with its empty "Default"
// map, a map added to a loaded volume leaves every map already there as it was, and the
// session says which file and why.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

#include "pyloader/errors.h"
#include "zolvix_ext_voxmark/session/session.h"

using namespace voxmark::session;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_map_roads {

namespace {

// 256 voxels: room for 200 distinct values.
constexpr std::int64_t F = 2, D = 16, W = 8;
const nd::Shape kShape{F, D, W};

/// A float volume whose voxel i holds i + `offset`.
nd::Array volumeFrom(float offset) {
  nd::Array v = nd::Array::zeros(nd::DType::f32, kShape);
  for (std::int64_t i = 0; i < v.size(); ++i) v.data<float>()[i] = float(i) + offset;
  return v;
}

/// A map of the volume's shape with `n` distinct values (0 .. n-1), in 16 bits.
nd::Array levels(std::int64_t n) {
  nd::Array a = nd::Array::zeros(nd::DType::u16, kShape);
  for (std::int64_t i = 0; i < a.size(); ++i) a.data<std::uint16_t>()[i] = std::uint16_t(i % n);
  return a;
}

/// Reads what the test put in; a path listed in `raises` makes the label read throw, as a label
/// loader that fails on the file does.
struct FakeReader : VolumeReader {
  std::map<QString, nd::Array> volumes;
  std::map<QString, LabelMapsRead> labels;
  std::map<QString, std::string> raises;
  std::optional<nd::Array> readVolume(const QString& path) override {
    const auto it = volumes.find(path);
    return it == volumes.end() ? std::nullopt : std::optional<nd::Array>(it->second);
  }
  LabelMapsRead readLabelMaps(const QString& path) override {
    if (const auto it = raises.find(path); it != raises.end()) throw std::runtime_error(it->second);
    const auto it = labels.find(path);
    return it == labels.end() ? LabelMapsRead{} : it->second;
  }
  nd::Value readCurves(const QString&) override { return {}; }
  nd::Array readOcta(const QString&) override { return {}; }
};

/// A map of the volume's shape holding `values` in turn, in the element type `type`.
nd::Array holding(nd::DType type, const std::vector<double>& values) {
  nd::Array a = nd::Array::zeros(nd::DType::f64, kShape);
  for (std::int64_t i = 0; i < a.size(); ++i) a.data<double>()[i] = values[std::size_t(i) % values.size()];
  return a.astype(type);
}

/// 0 and the labels from..to.
std::vector<double> background_and(int from, int to) {
  std::vector<double> v{0};
  for (int k = from; k <= to; ++k) v.push_back(k);
  return v;
}

/// One map offered to the session, and what the session must say about it.
struct Offer {
  std::string what;
  /// The map; nothing when the reader finds none in its file, or raises on it (`raises`).
  std::optional<nd::Array> map;
  /// Part of the reason the map is refused; null when it is to be taken.
  const char* reason = nullptr;
  /// The refusal is about the values, not the shape or the reading.
  bool notALabelMap = false;
  /// The reader raises with `reason` instead of giving a map.
  bool raises = false;
};

std::vector<Offer> offers() {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<Offer> out = {
      {"a label map", levels(4)},
      {"labels 1..49 and the background (50 values)", holding(nd::DType::u8, background_and(1, 49))},
      {"60 values in 8 bits", holding(nd::DType::u8, background_and(1, 59))},
      {"200 values in 16 bits", levels(200)},
      {"float32 of whole values 0..3", holding(nd::DType::f32, {0, 1, 2, 3})},
      {"wrong shape", nd::Array::zeros(nd::DType::u8, {F, D, W + 1}), "(2, 16, 9)"},
      {"a fraction", holding(nd::DType::f32, {0, 1, 1.5}), "include the fraction 1.5", true},
      {"the value 256", holding(nd::DType::u16, {0, 3, 256}), "range from 0 to 256", true},
      {"a negative value", holding(nd::DType::i16, {0, -2, 3}), "range from -2 to 3", true},
      {"NaN", holding(nd::DType::f64, {0, kNaN, 2}), "include NaN", true},
      {"infinity", holding(nd::DType::f32, {0, INFINITY}), "range from 0 to inf", true},
      {"no map in the file", std::nullopt, "No valid label map data found"},
      {"label loader raises", std::nullopt, "ValueError: Cannot load file containing pickled data when allow_pickle=False",
       false, true},
  };
  // Every element type whose values are whole numbers 0..255 (as many as it holds) is taken.
  for (const nd::DType type : {nd::DType::u8, nd::DType::u16, nd::DType::u32, nd::DType::u64, nd::DType::i8,
                               nd::DType::i16, nd::DType::i32, nd::DType::i64, nd::DType::f32, nd::DType::f64,
                               nd::DType::boolean}) {
    const int top = type == nd::DType::boolean ? 1 : type == nd::DType::i8 ? 127 : 255;
    out.push_back({"whole values 0.." + std::to_string(top) + " in " + std::string(nd::dtype_name(type)),
                   holding(type, background_and(1, top))});
  }
  return out;
}

/// good.vol has no companion; bad.vol has bad_lmp.tiff beside it, whose read gives the offer.
struct Fixture {
  QTemporaryDir dir;
  Session s;
  FakeReader reader;
  QString good, bad, mapFile;
  explicit Fixture(const Offer& offer) {
    good = dir.filePath("good.vol");
    bad = dir.filePath("bad.vol");
    mapFile = dir.filePath("bad_lmp.tiff");
    for (const QString& path : {good, bad, mapFile}) {
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    }
    reader.volumes[good] = volumeFrom(0.0f);
    reader.volumes[bad] = volumeFrom(1000.0f);
    if (offer.map)
      reader.labels[mapFile] = LabelMapsRead{nd::Dict{{"Seg", nd::Value(*offer.map)}}, QStringLiteral("file notes")};
    else if (offer.raises)
      reader.raises[mapFile] = offer.reason;
    else
      reader.labels[mapFile] = LabelMapsRead{std::nullopt, QStringLiteral("file notes")};
  }
  /// Opens good.vol and adds a map "kept" with an unsaved edit and notes of the user's.
  void openGoodAndEdit() {
    ASSERT_EQ(s.openVolumeFiles({good}, reader).outcome, LoadOutcome::Loaded);
    ASSERT_TRUE(s.labelMaps().addEmpty("kept", kShape));
    s.labelMaps().labels("kept")->data<std::uint8_t>()[7] = 9;
    s.labelMaps().notes = QStringLiteral("my notes");
    s.setDirty(true);
  }
};

/// What a road said about the offered map: nothing when it was taken.
struct Said {
  std::optional<QString> file;  ///< the file named, when the road names one
  QString reason;
  bool notALabelMap = false;
};

struct Road {
  const char* name;
  /// The road opens the volume the map belongs to (else it adds to the volume on show).
  bool opensVolume;
  /// The map comes through the reader, which may be the user's label loader.
  bool read;
  /// The map comes from a file (which may name its maps).
  bool file;
  std::function<std::optional<Said>(Fixture&)> take;
};

std::optional<Said> said(const std::optional<MapRefusal>& r) {
  if (!r) return std::nullopt;
  return Said{r->path, r->reason, r->notALabelMap};
}

std::vector<Road> roads() {
  return {
      {"Load Data... (companion)", true, true, true,
       [](Fixture& f) -> std::optional<Said> {
         f.openGoodAndEdit();
         const LoadReport r = f.s.openVolumeFiles({f.bad}, f.reader);
         EXPECT_EQ(r.outcome, LoadOutcome::Loaded) << r.error.toStdString();
         EXPECT_EQ(*f.s.volumeSet().volumes, QStringList{f.bad});
         return said(r.mapsLeftOut);
       }},
      {"stepping to the next volume", true, true, true,
       [](Fixture& f) -> std::optional<Said> {
         EXPECT_EQ(f.s.openVolumeFiles({f.good, f.bad}, f.reader).outcome, LoadOutcome::Loaded);
         const LoadReport r = f.s.loadEntry(1, f.reader);
         EXPECT_EQ(r.outcome, LoadOutcome::Loaded) << r.error.toStdString();
         EXPECT_EQ(f.s.volumeSet().current, 1);
         return said(r.mapsLeftOut);
       }},
      {"Load Label Map... or a dropped map file", false, false, true,
       [](Fixture& f) -> std::optional<Said> {
         f.openGoodAndEdit();
         const Session::MapFileImport r = f.s.addLabelMapFile(f.mapFile, f.reader.readLabelMaps(f.mapFile));
         EXPECT_EQ(r.added.isEmpty(), bool(r.refusal));
         return said(r.refusal);
       }},
      {"workspace variable", false, false, false,
       [](Fixture& f) -> std::optional<Said> {
         f.openGoodAndEdit();
         const nd::Value value = f.reader.readLabelMaps(f.mapFile).maps->at("Seg");
         const Session::LabelImport r = f.s.importLabelMap(QStringLiteral("Seg"), value);
         if (!r.refusal) return std::nullopt;
         using Kind = Session::ImportRefusal::Kind;
         return Said{std::nullopt, r.refusal->text, r.refusal->kind == Kind::Values};
       }},
  };
}

}  // namespace

TEST(MapRoads, EveryRoadTakesWhatTheRuleTakesAndAMapThatCannotBeUsedCostsNothingElse) {
  for (const Road& road : roads()) {
    for (const Offer& offer : offers()) {
      // Only a read can raise or find no map; a file the user loads or drops that holds no map
      // is told about before the session is asked (MapActions).
      if (!offer.map && !road.read) continue;
      SCOPED_TRACE(std::string(road.name) + ": " + offer.what);
      Fixture f(offer);
      const std::optional<Said> r = road.take(f);
      const LabelMapSet& maps = f.s.labelMaps();

      if (!offer.reason) {
        ASSERT_FALSE(r) << r->reason.toStdString();
        ASSERT_TRUE(maps.contains("Seg"));
        EXPECT_EQ(maps.find("Seg")->labels.dtype(), nd::DType::u8);
        // Converted exactly, whatever the element type.
        EXPECT_TRUE(maps.find("Seg")->labels.astype(nd::DType::f64).equals(offer.map->astype(nd::DType::f64)));
        continue;
      }
      // Refused, naming the file and the reason.
      ASSERT_TRUE(r);
      if (road.file) {
        EXPECT_EQ(r->file, f.mapFile);
      }
      EXPECT_TRUE(r->reason.contains(QLatin1String(offer.reason))) << r->reason.toStdString();
      EXPECT_EQ(r->notALabelMap, offer.notALabelMap);
      EXPECT_FALSE(maps.contains("Seg"));

      // The volume is open, with its empty "Default" map.
      ASSERT_TRUE(f.s.images().volume.valid());
      ASSERT_TRUE(maps.contains("Default"));
      EXPECT_EQ(nd::min_max(maps.find("Default")->labels), (std::pair<double, double>{0.0, 0.0}));
      if (road.opensVolume) {
        // The new volume replaced the one before, as an entry without label maps does: no map
        // and no notes of the refused file, nothing unsaved.
        EXPECT_EQ(f.s.images().range->front(), 1000.0);
        EXPECT_EQ(maps.names(), QStringList{"Default"});
        EXPECT_TRUE(maps.notes.isEmpty());
        EXPECT_FALSE(f.s.isDirty());
      } else {
        // Nothing already loaded was lost: the volume, every map with its unsaved edit, the
        // notes and the unsaved flag.
        EXPECT_EQ(f.s.images().range->front(), 0.0);
        EXPECT_EQ(maps.names(), (QStringList{"Default", "kept"}));
        EXPECT_EQ(maps.find("kept")->labels.get_i64(7), 9);
        EXPECT_EQ(maps.notes, "my notes");
        EXPECT_TRUE(f.s.isDirty());
      }
    }
  }
}

TEST(MapRoads, LeavingOutTheMapsOfOneEntryChangesNothingForTheOthers) {
  // Stepping back to an entry whose maps can be used takes them again.
  Fixture f(offers()[5]);  // wrong shape
  const QString goodMaps = f.dir.filePath("good_lmp.tiff");
  {
    QFile file(goodMaps);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  f.reader.labels[goodMaps] = LabelMapsRead{nd::Dict{{"Mine", nd::Value(levels(3))}}, QStringLiteral("notes")};
  ASSERT_EQ(f.s.openVolumeFiles({f.good, f.bad}, f.reader).outcome, LoadOutcome::Loaded);
  EXPECT_EQ(f.s.labelMaps().names(), QStringList{"Mine"});

  LoadReport r = f.s.loadEntry(1, f.reader);
  ASSERT_EQ(r.outcome, LoadOutcome::Loaded);
  ASSERT_TRUE(r.mapsLeftOut);
  EXPECT_EQ(r.mapsLeftOut->path, f.mapFile);
  EXPECT_EQ(r.mapsLeftOut->reason, "Label map shape (2, 16, 9) does not match image shape (2, 16, 8).");
  EXPECT_EQ(f.s.labelMaps().names(), QStringList{"Default"});
  EXPECT_EQ(*f.s.volumeSet().labelMaps, (QStringList{goodMaps, f.mapFile}));

  r = f.s.loadEntry(0, f.reader);
  ASSERT_EQ(r.outcome, LoadOutcome::Loaded);
  EXPECT_FALSE(r.mapsLeftOut);
  EXPECT_EQ(f.s.labelMaps().names(), QStringList{"Mine"});
  EXPECT_EQ(f.s.labelMaps().notes, "notes");
}

TEST(MapRoads, ACompanionOfFramesByWidthIsRepeatedOverTheDepthAsFromAnyFile) {
  const Offer flat{"(frames, width)", nd::Array::full<std::uint8_t>({F, W}, 2)};
  Fixture f(flat);
  const LoadReport r = f.s.openVolumeFiles({f.bad}, f.reader);
  ASSERT_EQ(r.outcome, LoadOutcome::Loaded);
  EXPECT_FALSE(r.mapsLeftOut);
  EXPECT_EQ(r.mapInfos, QStringList{"Label map shape (2, 8) is 2D. Expanded to 3D with shape (2, 16, 8) by tiling "
                                    "along the first axis."});
  EXPECT_EQ(f.s.labelMaps().find("Seg")->labels.shape(), kShape);
  EXPECT_EQ(nd::min_max(f.s.labelMaps().find("Seg")->labels), (std::pair<double, double>{2.0, 2.0}));
}

TEST(MapRoads, LoadLabelMapWithoutAVolumeIsRefusedNamingTheFile) {
  Fixture f(offers()[0]);
  const Session::MapFileImport r = f.s.addLabelMapFile(f.mapFile, f.reader.readLabelMaps(f.mapFile));
  ASSERT_TRUE(r.refusal);
  EXPECT_EQ(r.refusal->path, f.mapFile);
  EXPECT_TRUE(r.added.isEmpty());
  EXPECT_FALSE(f.s.labelMaps().maps);
}

}  // namespace test_map_roads
