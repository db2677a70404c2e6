// A new label map costs no memory until it is painted: the session counts it, projects its
// label en-face and saves it without reading the frames nobody touched, and after painting it
// reads only what was painted. Memory is watched with mincore: a page read or written is
// resident, a page never touched is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "resident.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/session/session.h"

using namespace voxmark::session;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_new_maps {

namespace {

// Volume-sized (the array library maps such arrays from the system), 12 MiB per map.
constexpr std::int64_t F = 48, D = 256, W = 1024;
const nd::Shape kShape{F, D, W};
constexpr std::size_t kMapBytes = std::size_t(F * D * W);
constexpr std::size_t kFrameBytes = std::size_t(D * W);

nd::Array flat(const nd::Shape& shape, std::int16_t row) {
  return nd::Array::full<std::int16_t>({shape[0], shape[2]}, row);
}

/// Keeps what it was asked to write.
struct KeepingWriter : MapWriter {
  nd::Dict record;
  std::optional<LabelStack> stack;
  void writeRecord(const QString&, MapFileFormat, const nd::Dict& content) override { record = content; }
  void writeStack(const QString&, const LabelStack& s) override { stack = s; }
};

/// A session with a volume of `shape` (all zeros, but written) and flat boundaries at rows
/// `top` and `bottom`, whose one map is made as `make` makes it; `name` is that map.
struct Desk {
  Session s;
  QString name;
  explicit Desk(const std::function<QString(Session&)>& make, const nd::Shape& shape = kShape,
                std::int16_t top = 40, std::int16_t bottom = 200) {
    s.images().volume = nd::Array::full<std::uint8_t>(shape, 0);
    name = make(s);
    BoundarySurface& bs = s.boundary();
    const nd::Dict curves{{"volume_size", nd::Value()},
                          {"curves", nd::Dict{{"ILM", nd::Value(flat(shape, top))}, {"BM", nd::Value(flat(shape, bottom))}}}};
    EXPECT_TRUE(bs.acceptCurves(nd::Value(curves), shape, "curves").accepted());
    bs.selectBoundaries(bs.defaultChoice());
    s.volumeSet().volumes = QStringList{QStringLiteral("/data/scan.oct")};
    s.volumeSet().current = 0;
    s.setCurrentMap(name);
  }
  const nd::Array& map() { return *s.labelMaps().labels(name); }
  EnfaceSlab slab() const { return s.enfaceSlab(); }
};

/// The ways a map with no labels enters the session: added by the user, the "Default" map of
/// a volume loaded without label maps, and a map of zeros from a file, loaded with the volume
/// or imported (a reader of compressed maps writes only the nonzero parts of a zeroed array).
const std::vector<std::pair<const char*, std::function<QString(Session&)>>> kMadeEmpty{
    {"added", [](Session& s) {
       s.labelMaps().replaceAll(nd::Dict{}, kShape, QString());
       EXPECT_TRUE(s.labelMaps().addEmpty(QStringLiteral("New"), kShape));
       return QStringLiteral("New");
     }},
    {"the default map of a load", [](Session& s) {
       s.labelMaps().replaceAll(std::nullopt, kShape, QString());
       return QStringLiteral("Default");
     }},
    {"a map of zeros loaded from a file", [](Session& s) {
       s.labelMaps().replaceAll(nd::Dict{{"Read", nd::Value(nd::Array::zeros(nd::DType::u8, kShape))}}, kShape, QString());
       return QStringLiteral("Read");
     }},
    {"a map of zeros imported", [](Session& s) {
       s.labelMaps().replaceAll(nd::Dict{}, kShape, QString());
       return s.labelMaps().addFromArray(QStringLiteral("Imported"), nd::Array::zeros(nd::DType::u8, kShape));
     }},
};

bool allZero(const nd::Array& a) {
  const nd::Array c = a.copy();
  const auto* p = static_cast<const unsigned char*>(c.raw());
  return std::all_of(p, p + c.nbytes(), [](unsigned char v) { return v == 0; });
}

/// The counts of a map of kShape with no label, as a count of its values gives them.
voxmark::core::MeasurementResult emptyCounts() {
  return voxmark::core::_compute_label_measurements(nd::Array::full<std::uint8_t>(kShape, 0),
                                                    nd::Array::full<std::uint8_t>({F, W}, 0));
}

}  // namespace

TEST(NewMaps, NothingTheSessionDoesWithAnEmptyMapReadsIt) {
  struct Case {
    const char* what;
    std::function<void(Desk&)> act;
  };
  const std::vector<Case> cases{
      {"its counts", [](Desk& d) {
         d.s.refreshCounts(d.name);
         const voxmark::core::MeasurementResult r = d.s.measurements().result(d.name);
         EXPECT_EQ(r.volume_data, emptyCounts().volume_data);
         EXPECT_EQ(r.total_volume, F * D * W);
       }},
      {"the measurement table's counts", [](Desk& d) {
         EXPECT_EQ(d.s.currentCounts(d.slab()), emptyCounts());
       }},
      {"its label en-face, built when first needed", [](Desk& d) {
         (*d.s.labelMaps().enfaces)[d.name.toStdString()] = nd::Value();
         const nd::Array e = d.s.labelMaps().ensureEnface(d.name, d.slab());
         EXPECT_EQ(e.shape(), (nd::Shape{F, W}));
         EXPECT_TRUE(allZero(e));
       }},
      {"a boundary rebuild", [](Desk& d) {
         const nd::Array e = d.s.rebuildEnfaces(d.name);
         EXPECT_EQ(e.shape(), (nd::Shape{F, W}));
         EXPECT_TRUE(allZero(e));
       }},
      {"a save as a label stack", [](Desk& d) {
         KeepingWriter w;
         d.s.saveMaps(QStringLiteral("out.tiff"), MapFileFormat::Stack, w, QStringLiteral("Voxmark"));
         ASSERT_TRUE(w.stack.has_value());
         EXPECT_EQ(w.stack->stack.shape(), kShape);
         EXPECT_TRUE(allZero(w.stack->stack));
       }},
      {"a save as a record", [](Desk& d) {
         KeepingWriter w;
         d.s.saveMaps(QStringLiteral("out.mat"), MapFileFormat::Mat, w, QStringLiteral("Voxmark"));
         const nd::Array saved = w.record.at("label").as_dict().at("maps").as_dict().at(d.name.toStdString()).as_array();
         EXPECT_EQ(saved.shape(), kShape);
         EXPECT_TRUE(allZero(saved));
       }},
      {"a save as a label stack beside a painted map", [](Desk& d) {
         d.s.labelMaps().addFromArray(QStringLiteral("Painted"), nd::Array::full<std::uint8_t>(kShape, 2));
         KeepingWriter w;
         d.s.saveMaps(QStringLiteral("out.tiff"), MapFileFormat::Stack, w, QStringLiteral("Voxmark"));
         ASSERT_TRUE(w.stack.has_value());
         ASSERT_EQ(w.stack->stack.shape(), (nd::Shape{2 * F, D, W}));
         const bool newFirst = w.stack->names.front() == d.name;
         EXPECT_TRUE(allZero(w.stack->stack.rows(newFirst ? 0 : F, newFirst ? F : 2 * F)));
         EXPECT_EQ(w.stack->stack.get_i64(newFirst ? std::int64_t(kMapBytes) : 0), 2);
       }},
  };
  for (const auto& [made, make] : kMadeEmpty) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(made) + ", " + c.what);
      Desk d(make);
      ASSERT_EQ(residentBytes(d.map()), 0u) << "a new map costs no memory";
      c.act(d);
      EXPECT_EQ(residentBytes(d.map()), 0u) << "the map was read";
    }
  }
}

TEST(NewMaps, APaintedMapIsReadWhereItWasPaintedOnly) {
  for (const auto& [made, make] : kMadeEmpty) {
    SCOPED_TRACE(made);
    Desk d(make);
    d.s.refreshCounts(d.name);
    // A stroke on frame 5 (as a canvas paints: into the map's own buffer, then one call).
    nd::Array map = d.map();
    auto* bytes = static_cast<std::uint8_t*>(map.raw());
    for (std::int64_t x = 100; x < 110; ++x) bytes[5 * kFrameBytes + 120 * W + x] = 3;
    const FramesEdit edit = d.s.framesEdited(d.name, map, std::vector<std::int64_t>{5}, d.slab());
    // The painted page only is in memory: the edit's counts and en-face update read the frame
    // where it was touched, not the rest of it (each page of it would cost a page fault).
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t painted = residentBytes(map);
    EXPECT_GT(painted, 0u);
    EXPECT_LE(painted, page) << "the edit read more of frame 5 than the page it painted";

    const voxmark::core::MeasurementResult counts = d.s.measurements().result(d.name);
    EXPECT_EQ(counts.volume_data, (voxmark::core::LabelCounts{{3, 10}}));
    EXPECT_EQ(edit.enface.get_i64(5 * W + 100), 3);
    // A rebuild and a save read the painted frames and none of the others.
    const nd::Array rebuilt = d.s.rebuildEnfaces(d.name);
    for (std::int64_t f = 0; f < F; ++f)
      for (std::int64_t x : {std::int64_t(99), std::int64_t(100), std::int64_t(109), std::int64_t(110)})
        EXPECT_EQ(rebuilt.get_i64(f * W + x), f == 5 && x >= 100 && x < 110 ? 3 : 0) << f << ", " << x;
    KeepingWriter w;
    d.s.saveMaps(QStringLiteral("out.tiff"), MapFileFormat::Stack, w, QStringLiteral("Voxmark"));
    ASSERT_TRUE(w.stack.has_value());
    EXPECT_EQ(w.stack->stack.get_i64(std::int64_t(5 * kFrameBytes + 120 * W + 100)), 3);
    EXPECT_EQ(w.stack->stack.get_i64(std::int64_t(5 * kFrameBytes + 120 * W + 99)), 0);
    // A new session counts the painted map afresh the same way.
    Measurements fresh;
    fresh.mapEntered(d.name, map, d.s.labelMaps().at(d.name).enface);
    EXPECT_EQ(fresh.result(d.name), counts);
    // (The system may still gather the painted pages into one huge page meanwhile.)
    EXPECT_LE(residentBytes(map), std::max(painted, std::size_t(2) << 20)) << "the frames nobody painted were read";
  }
}

TEST(NewMaps, AFirstStrokeIntoANewMapFaultsInOnlyThePagesItPaints) {
  // A stroke writes a new map on the GUI thread: its first write into a frame must cost the
  // pages it paints, not a 2 MiB huge page cleared at once (milliseconds on a busy machine),
  // and the frames beside it stay untouched, shown and counted without being read.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (const auto& [made, make] : kMadeEmpty) {
    SCOPED_TRACE(made);
    Desk d(make);
    nd::Array map = d.map();
    // A short brush stroke on frame 5: 12 rows of 16 pixels.
    auto* bytes = static_cast<std::uint8_t*>(map.raw());
    for (std::int64_t y = 120; y < 132; ++y)
      for (std::int64_t x = 100; x < 116; ++x) bytes[5 * kFrameBytes + y * W + x] = 3;
    EXPECT_LE(residentBytes(map), 12 * page) << "more than the painted rows' pages were made resident";
    const std::vector<bool> untouched = map.untouched_subs();
    ASSERT_EQ(untouched.size(), std::size_t(F));
    for (std::int64_t f = 0; f < F; ++f) EXPECT_EQ(untouched[f], f != 5) << "frame " << f;
  }
}

TEST(NewMaps, AMapWrittenBehindTheSessionsBackIsReadAndSavedAsItIs) {
  // Whatever wrote it, a map whose memory was touched is read: nothing is taken for zeros
  // that is not.
  for (const auto& [made, make] : kMadeEmpty) {
    SCOPED_TRACE(made);
    Desk d(make);
    static_cast<std::uint8_t*>(d.s.labelMaps().labels(d.name)->raw())[kMapBytes - 1] = 9;
    KeepingWriter w;
    d.s.saveMaps(QStringLiteral("out.tiff"), MapFileFormat::Stack, w, QStringLiteral("Voxmark"));
    ASSERT_TRUE(w.stack.has_value());
    EXPECT_EQ(w.stack->stack.get_i64(std::int64_t(kMapBytes) - 1), 9);
    // Counted afresh (a load counts its current map at once, before this write), the map's
    // written byte is found.
    Measurements fresh;
    fresh.mapEntered(d.name, *d.s.labelMaps().labels(d.name), d.s.labelMaps().ensureEnface(d.name, d.slab()));
    EXPECT_EQ(fresh.result(d.name).volume_data, (voxmark::core::LabelCounts{{9, 1}}));
  }
}

TEST(NewMaps, ALabelWrittenIntoThePageTwoFramesShareIsCountedProjectedAndSaved) {
  // Frames of 640 x 400 bytes are 62.5 pages of 4 KiB: frame 0's last page is frame 1's first.
  // A label written anywhere (at the edge of a frame or of a page) into a map whose other pages
  // nobody touched is counted afresh, projected and saved, whichever frames are taken for
  // untouched. The label is written as a reader or script writes into the map's buffer, without
  // the stroke's count that reads its whole frame. Small pages make the page edges what the
  // system sees (a huge page would hold a frame's neighbours too).
  const SmallPagesOnly smallPages;
  constexpr std::int64_t PF = 20, PD = 400, PW = 640;
  const nd::Shape shape{PF, PD, PW};
  constexpr std::size_t frame = std::size_t(PD * PW);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_NE(frame % page, 0u);
  // The first and last byte of frames 0, 1, 2 and the last frame, and the bytes on either side
  // of the edges of the page frames 0 and 1 share.
  const std::size_t shared = frame / page * page;
  const std::vector<std::size_t> bytes{0,         frame - 1,        frame,          2 * frame - 1,
                                       2 * frame, 3 * frame - 1,    (PF - 1) * frame, PF * frame - 1,
                                       shared - 1, shared,          shared + page - 1, shared + page};
  const auto makeNew = [&shape](Session& s) {
    s.labelMaps().replaceAll(nd::Dict{}, shape, QString());
    EXPECT_TRUE(s.labelMaps().addEmpty(QStringLiteral("New"), shape));
    return QStringLiteral("New");
  };
  for (const std::size_t at : bytes) {
    SCOPED_TRACE("byte " + std::to_string(at) + " (frame " + std::to_string(at / frame) + ")");
    // The slab holds every row but the last, so that these labels show in the en-face.
    Desk d(makeNew, shape, 0, std::int16_t(PD));
    nd::Array map = d.map();
    ASSERT_TRUE(map.untouched());
    static_cast<std::uint8_t*>(map.raw())[at] = 5;

    KeepingWriter w;
    d.s.saveMaps(QStringLiteral("out.tiff"), MapFileFormat::Stack, w, QStringLiteral("Voxmark"));
    ASSERT_TRUE(w.stack.has_value());
    EXPECT_EQ(w.stack->stack.get_i64(std::int64_t(at)), 5) << "left out of the saved stack";
    d.s.saveMaps(QStringLiteral("out.mat"), MapFileFormat::Mat, w, QStringLiteral("Voxmark"));
    const nd::Array saved = w.record.at("label").as_dict().at("maps").as_dict().at(d.name.toStdString()).as_array();
    EXPECT_EQ(saved.get_i64(std::int64_t(at)), 5) << "left out of the saved record";
    Measurements fresh;
    fresh.mapEntered(d.name, map, d.s.labelMaps().at(d.name).enface);
    EXPECT_EQ(fresh.result(d.name).volume_data, (voxmark::core::LabelCounts{{5, 1}})) << "not counted";
    // The label en-face rebuilt from the map, as from a copy of it whose every byte was read.
    const nd::Array rebuilt = d.s.rebuildEnfaces(d.name);
    const nd::Array whole = map.copy();
    EXPECT_TRUE(w.stack->stack.equals(whole));
    EXPECT_TRUE(saved.equals(whole));
    const QString copy = d.s.labelMaps().addFromArray(QStringLiteral("Copy"), whole);
    EXPECT_TRUE(rebuilt.equals(d.s.rebuildEnfaces(copy))) << "not projected";
    if (std::int64_t((at % frame) / PW) < PD - 1) {  // the boundaries' slab ends before the last row
      EXPECT_EQ(rebuilt.get_i64(std::int64_t(at / frame) * PW + std::int64_t(at % PW)), 5) << "not projected";
    }
  }
}

}  // namespace test_new_maps
