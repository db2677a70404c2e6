// End-to-end editing sessions without a window: a volume and its maps are loaded from a file,
// edited on the B-scans and on the en-face, written back, undone, saved and loaded again. Each
// step checks what a user sees: the map's voxels, the label en-face, the counts of the
// measurement table and the unsaved-changes flag.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstring>

#include "wait_for.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/label_catalogue.h"
#include "zolvix_ext_voxmark/core/label_values.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/session/session.h"

using namespace voxmark::session;
using zolvix::FileIO;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_session_scenarios {

namespace {

constexpr std::int64_t F = 4, D = 12, W = 10;
const nd::Shape kShape{F, D, W};
// The slab between the two flat curves: rows [kTop, kBottom) of every column.
constexpr std::int64_t kTop = 3, kBottom = 8;

std::int64_t at(std::int64_t f, std::int64_t z, std::int64_t x) { return (f * D + z) * W + x; }

bool sameArray(const nd::Array& a, const nd::Array& b) {
  if (!a.valid() || !b.valid() || a.shape() != b.shape() || a.dtype() != b.dtype()) return false;
  const nd::Array ca = a.copy(), cb = b.copy();
  return std::memcmp(ca.raw(), cb.raw(), ca.nbytes()) == 0;
}

/// The voxels of `label` in counts as the table shows them (0 when the label is not listed).
std::int64_t voxelsOf(const voxmark::core::MeasurementResult& r, std::int64_t label) {
  for (const auto& [value, count] : r.volume_data)
    if (value == label) return count;
  return 0;
}

nd::Array flatCurve(std::int16_t row) {
  nd::Array c = nd::Array::zeros(nd::DType::i16, {F, W});
  auto* p = c.data<std::int16_t>();
  for (std::int64_t i = 0; i < F * W; ++i) p[i] = row;
  return c;
}

/// Writes a label-map file as the quick save writes one: {"label": {maps, labels, notes}}.
void writeMaps(const QString& path, const nd::Dict& maps, const voxmark::core::LabelList& labels,
               const QString& notes) {
  FileIO::write_kvd_file(path, nd::Dict{{"label", nd::Value(nd::Dict{{"maps", nd::Value(maps)},
                                                                      {"labels", voxmark::core::to_value(labels)},
                                                                      {"notes", nd::Value(notes.toStdString())}})}});
}

/// Saves with the host's file writers, as the window does.
struct HostWriter : MapWriter {
  void writeRecord(const QString& path, MapFileFormat format, const nd::Dict& content) override {
    if (format == MapFileFormat::Mat)
      FileIO::write_mat_file(path, content);
    else
      FileIO::write_kvd_file(path, content);
  }
  void writeStack(const QString& path, const LabelStack& s) override {
    FileIO::write_stack_image_file(path, s.stack, nd::Value(s.colormap), nd::Value(s.description));
  }
};

/// One session as the window drives it, with the en-face panel's label image in `panel`.
struct Workbench {
  Session s;
  nd::Array panel;

  Workbench() {
    EnfaceWriteBack& wb = s.writeBack();
    wb.hooks.active = [this] { return s.images().volume.valid() && s.labelMaps().maps.has_value(); };
    wb.hooks.captureEnface = [this] { return panel.valid() ? panel.copy() : nd::Array(); };
    wb.hooks.slab = [this] {
      const BoundarySurface& b = s.boundary();
      return EnfaceWriteBack::Slab{b.top, b.bottom, b.slab, b.useSlab};
    };
  }

  /// Loads a volume with the label maps of `path`, as the window's load commits them: the maps
  /// replace the set, the curves are taken, the boundaries chosen, the slab and the en-faces
  /// rebuilt (recorded as written back), the first map shown and counted.
  void load(const QString& path) {
    nd::Array vol = nd::Array::zeros(nd::DType::u8, kShape);
    auto* v = vol.data<std::uint8_t>();
    for (std::int64_t i = 0; i < F * D * W; ++i) v[i] = std::uint8_t((i * 37) % 251);
    s.writeBack().cancel();
    s.images().clear();
    s.labelMaps().clear();
    s.boundary().clear();
    s.setDirty(false);
    const zolvix::LabelMapFile file = FileIO::read_label_map(path, "Voxmark");
    ASSERT_TRUE(file.maps && !file.maps->empty());
    s.images().volume = vol;
    s.labelMaps().replaceAll(voxmark::core::label_maps_as_u8(*file.maps), kShape, QString::fromStdString(file.notes));
    BoundarySurface& b = s.boundary();
    const nd::Dict curves{{"volume_size", nd::Value()},
                          {"curves", nd::Dict{{"ILM", nd::Value(flatCurve(kTop))}, {"BM", nd::Value(flatCurve(kBottom))}}}};
    ASSERT_TRUE(b.acceptCurves(nd::Value(curves), kShape, "curves").accepted());
    b.selectBoundaries(b.defaultChoice());
    const QString first = s.labelMaps().names().front();
    s.labelMaps().setCurrent(first);
    b.rebuild(first);
    s.refreshCounts(first);
    panel = s.labelMaps().at(first).enface.copy();
    ASSERT_EQ(b.top, kTop);
    ASSERT_EQ(b.bottom, kBottom);
  }

  QString current() const { return s.labelMaps().current(); }
  EnfaceSlab slab() const {
    const BoundarySurface& b = s.boundary();
    return EnfaceSlab{b.top, b.bottom, b.slab.get(), b.useSlab};
  }
  nd::Array& map() { return *s.labelMaps().labels(current()); }
  std::uint8_t voxel(std::int64_t f, std::int64_t z, std::int64_t x) { return map().data<std::uint8_t>()[at(f, z, x)]; }
  nd::Array enface() const { return s.labelMaps().at(current()).enface; }

  /// A B-scan stroke painted into the map's own buffer, reported as the canvas reports it; the
  /// panel shows the stroke merged into an en-face edit still waiting, as the window shows it.
  void stroke(std::int64_t f, std::int64_t z, std::int64_t x0, std::int64_t x1, std::uint8_t value) {
    for (std::int64_t x = x0; x < x1; ++x) map().data<std::uint8_t>()[at(f, z, x)] = value;
    panel = s.framesEdited(current(), map(), std::vector<std::int64_t>{f}, slab()).shown;
  }
  /// Paints en-face pixels (f, x0..x1) with `value` and asks for their write-back.
  void enfaceEdit(std::int64_t f, std::int64_t x0, std::int64_t x1, std::uint8_t value) {
    for (std::int64_t x = x0; x < x1; ++x) panel.data<std::uint8_t>()[f * W + x] = value;
    s.writeBack().schedule();
  }

  /// The label en-face the map has, projected afresh over the slab.
  nd::Array projected() {
    return voxmark::core::_generate_enface_max_projection(map(), kTop, kBottom, s.boundary().slab.get(),
                                                          s.boundary().useSlab);
  }
  /// The counts shown equal a full count of the map and its label en-face, and that en-face is
  /// the projection of the map.
  void expectCountsCurrent(const char* step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(sameArray(enface(), projected()));
    EXPECT_EQ(s.currentCounts(slab()), voxmark::core::_compute_label_measurements(map(), enface()));
  }
};

/// A file with one map "Retina" holding a few labels inside and outside the slab.
QString makeFile(const QTemporaryDir& dir) {
  nd::Array m = nd::Array::zeros(nd::DType::u8, kShape);
  auto* p = m.data<std::uint8_t>();
  p[at(0, 1, 1)] = 2;  // above the slab
  p[at(1, 4, 5)] = 3;  // inside
  p[at(3, 7, 9)] = 1;  // inside, last row and column
  const QString path = dir.filePath("scan_lmp.kvd");
  Session catalogue;  // the built-in label list
  writeMaps(path, nd::Dict{{"Retina", nd::Value(m)}}, catalogue.labels().list(), "first pass");
  return path;
}

/// Waits until the write-back (or undo) waiting now has been applied.
void waitApplied(QSignalSpy& applied, int count) {
  EXPECT_TRUE(eventually([&] { return applied.count() >= count; }, 20000)) << "no write-back arrived";
  ASSERT_EQ(applied.count(), count);
}

}  // namespace

TEST(SessionScenario, LoadStrokeEnfaceEditWriteBackUndoSaveAndReload) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Workbench w;
  w.load(makeFile(dir));
  ASSERT_EQ(w.current(), "Retina");
  EXPECT_EQ(w.voxel(1, 4, 5), 3);
  EXPECT_FALSE(w.s.isDirty());
  w.expectCountsCurrent("after load");
  const nd::Array held = w.map();  // held: its address is not reused
  const void* buffer = held.raw();

  // A B-scan stroke of label 4 over columns 0..2 of frame 2, row 5.
  w.stroke(2, 5, 0, 3, 4);
  EXPECT_TRUE(w.s.isDirty());
  EXPECT_EQ(w.enface().data<std::uint8_t>()[2 * W + 1], 4);
  w.expectCountsCurrent("after the stroke");

  // An en-face edit: label 5 over columns 6..8 of frame 0, written back over the slab rows.
  w.s.setDirty(false);
  QSignalSpy applied(&w.s.writeBack(), &EnfaceWriteBack::applied);
  w.enfaceEdit(0, 6, 9, 5);
  waitApplied(applied, 1);
  EXPECT_FALSE(applied.at(0).at(1).toBool());
  EXPECT_EQ(applied.at(0).at(2).value<QList<int>>(), QList<int>{0});
  EXPECT_EQ(w.map().raw(), buffer);  // written in place
  for (std::int64_t z = 0; z < D; ++z)
    for (std::int64_t x = 6; x < 9; ++x) EXPECT_EQ(w.voxel(0, z, x), (z >= kTop && z < kBottom) ? 5 : 0) << z << "," << x;
  for (std::int64_t x = 0; x < 3; ++x) EXPECT_EQ(w.voxel(2, 5, x), 4);  // the stroke stays
  EXPECT_TRUE(w.s.isDirty());
  w.expectCountsCurrent("after the write-back");
  EXPECT_EQ(voxelsOf(w.s.currentCounts(w.slab()), 5), 3 * (kBottom - kTop));

  // The undo takes the write-back back; the earlier stroke stays.
  w.s.setDirty(false);
  w.s.writeBack().requestUndo();
  waitApplied(applied, 2);
  EXPECT_TRUE(applied.at(1).at(1).toBool());
  for (std::int64_t z = 0; z < D; ++z)
    for (std::int64_t x = 6; x < 9; ++x) EXPECT_EQ(w.voxel(0, z, x), 0) << z << "," << x;
  for (std::int64_t x = 0; x < 3; ++x) EXPECT_EQ(w.voxel(2, 5, x), 4);
  EXPECT_TRUE(w.s.isDirty());
  w.expectCountsCurrent("after the undo");
  EXPECT_EQ(voxelsOf(w.s.currentCounts(w.slab()), 5), 0);

  // A second en-face edit, then the quick save at once: the waiting write-back is finished
  // first, so the file holds it.
  w.enfaceEdit(3, 0, 2, 6);
  ASSERT_TRUE(w.s.writeBack().timerActive());
  HostWriter writer;
  const QString path = dir.filePath("scan_lmp_saved.kvd");
  const SaveReport report = w.s.saveMaps(path, MapFileFormat::Kvd, writer, QStringLiteral("Voxmark"));
  EXPECT_EQ(report.names, QStringList{"Retina"});
  EXPECT_FALSE(w.s.isDirty());
  ASSERT_TRUE(QFileInfo::exists(path));
  EXPECT_EQ(w.voxel(3, kTop, 0), 6);
  w.expectCountsCurrent("after the second write-back");
  const nd::Array saved = w.map().copy();
  const voxmark::core::MeasurementResult counts = w.s.currentCounts(w.slab());

  // Loading the file into a new session gives the same map and the same counts.
  Workbench again;
  again.load(path);
  EXPECT_EQ(again.s.labelMaps().names(), QStringList{"Retina"});
  EXPECT_EQ(again.s.labelMaps().notes, "first pass");
  EXPECT_TRUE(sameArray(again.map(), saved));
  EXPECT_TRUE(sameArray(again.enface(), w.enface()));
  EXPECT_EQ(again.s.currentCounts(again.slab()), counts);
  EXPECT_FALSE(again.s.isDirty());
  again.expectCountsCurrent("after the reload");
}

TEST(SessionScenario, AStrokeWhileAWriteBackIsPendingKeepsBothAndTheUndoKeepsTheStroke) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "stroke while the worker runs" : "stroke while the edit waits for its timer");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Workbench w;
    w.load(makeFile(dir));
    EnfaceWriteBack& wb = w.s.writeBack();
    QSignalSpy applied(&wb, &EnfaceWriteBack::applied);

    // The en-face edit of label 7 over columns 0..3 of frame 1, then strokes before its
    // write-back has been applied (no event is processed in between).
    w.enfaceEdit(1, 0, 4, 7);
    if (running) {
      wb.process();
      ASSERT_NE(wb.worker, nullptr);
    } else {
      ASSERT_TRUE(wb.timerActive());
    }
    w.stroke(3, 5, 5, 8, 8);  // inside the slab on frame 3, which the en-face edit left alone
    w.stroke(1, 9, 0, 2, 9);  // below the slab, under the edited columns of frame 1
    w.stroke(1, 5, 6, 7, 8);  // inside the slab on frame 1, beside the edited columns
    EXPECT_EVENTUALLY(applied.count() >= 1 && wb.worker == nullptr && !wb.timerActive() && !wb.reschedule, 20000);

    for (std::int64_t z = 0; z < D; ++z)
      for (std::int64_t x = 0; x < 4; ++x) {
        const std::uint8_t want = (z >= kTop && z < kBottom) ? 7 : (z == 9 && x < 2) ? 9 : 0;
        EXPECT_EQ(w.voxel(1, z, x), want) << z << "," << x;
      }
    for (std::int64_t x = 5; x < 8; ++x) EXPECT_EQ(w.voxel(3, 5, x), 8);
    EXPECT_EQ(w.voxel(1, 5, 6), 8);
    for (std::int64_t x = 0; x < W; ++x) {  // the label en-face shows both edits
      EXPECT_EQ(w.enface().data<std::uint8_t>()[1 * W + x], x < 4 ? 7 : x == 5 ? 3 : x == 6 ? 8 : 0) << x;
      EXPECT_EQ(w.enface().data<std::uint8_t>()[3 * W + x], (x >= 5 && x < 8) ? 8 : x == 9 ? 1 : 0) << x;
    }
    EXPECT_TRUE(sameArray(w.panel, w.enface()));  // and so does the en-face panel
    w.expectCountsCurrent("after the write-back");

    const int before = int(applied.count());
    wb.requestUndo();
    waitApplied(applied, before + 1);
    for (std::int64_t z = 0; z < D; ++z)
      for (std::int64_t x = 0; x < 4; ++x) EXPECT_EQ(w.voxel(1, z, x), (z == 9 && x < 2) ? 9 : 0) << z << "," << x;
    for (std::int64_t x = 5; x < 8; ++x) EXPECT_EQ(w.voxel(3, 5, x), 8);
    EXPECT_EQ(w.voxel(1, 5, 6), 8);
    EXPECT_EQ(w.voxel(1, 4, 5), 3);  // what the file held
    w.expectCountsCurrent("after the undo");
  }
}

TEST(SessionScenario, AStrokeOverPartOfTheWrittenAreaSurvivesTheUndo) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Workbench w;
  w.load(makeFile(dir));
  EnfaceWriteBack& wb = w.s.writeBack();
  QSignalSpy applied(&wb, &EnfaceWriteBack::applied);

  w.enfaceEdit(2, 3, 7, 5);
  waitApplied(applied, 1);
  ASSERT_EQ(w.voxel(2, kTop, 3), 5);
  // Strokes inside the written area: label 2 over row 4 of columns 4..5, label 0 (the eraser)
  // over row 6 of column 3.
  w.stroke(2, 4, 4, 6, 2);
  w.stroke(2, 6, 3, 4, 0);
  w.expectCountsCurrent("after the strokes");

  wb.requestUndo();
  waitApplied(applied, 2);
  for (std::int64_t z = 0; z < D; ++z)
    for (std::int64_t x = 3; x < 7; ++x) {
      std::uint8_t want = 0;
      if (z == 4 && (x == 4 || x == 5)) want = 2;
      EXPECT_EQ(w.voxel(2, z, x), want) << z << "," << x;
    }
  w.expectCountsCurrent("after the undo");
}

TEST(SessionScenario, AWriteBackHeldDuringAStrokeIsWrittenTogetherWithTheStroke) {
  // The window holds a plan that arrives while a B-scan stroke is painted and applies it when
  // the stroke has been reported. The stroke must reach the en-face edit's write-back, and the
  // next en-face edit must neither undo the first one nor smear the stroke over the slab.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Workbench w;
  w.load(makeFile(dir));
  EnfaceWriteBack& wb = w.s.writeBack();
  bool painting = false;
  wb.hooks.painting = [&] { return painting; };

  w.enfaceEdit(1, 0, 4, 7);
  wb.process();
  ASSERT_NE(wb.worker, nullptr);
  painting = true;  // the plan arrives while the stroke is painted
  EXPECT_EVENTUALLY(wb.holding(), 20000);
  w.stroke(1, 5, 6, 7, 8);  // inside the slab on frame 1, beside the edited columns
  painting = false;
  wb.applyHeld();  // the stroke has ended
  EXPECT_EVENTUALLY(!wb.holding() && wb.worker == nullptr && !wb.timerActive() && !wb.reschedule, 20000);

  const auto expectBoth = [&](const char* step) {
    SCOPED_TRACE(step);
    for (std::int64_t z = kTop; z < kBottom; ++z)
      for (std::int64_t x = 0; x < 4; ++x) EXPECT_EQ(w.voxel(1, z, x), 7) << z << "," << x;
    EXPECT_EQ(w.voxel(1, 5, 6), 8);
    EXPECT_EQ(w.voxel(1, kTop, 6), 0);  // the stroke stays one voxel, not a slab column
    EXPECT_EQ(w.enface().data<std::uint8_t>()[1 * W + 6], 8);
    EXPECT_EQ(w.enface().data<std::uint8_t>()[1 * W + 0], 7);
    w.expectCountsCurrent(step);
  };
  expectBoth("after the held write-back");
  EXPECT_TRUE(sameArray(w.panel, w.enface()));

  // the next en-face edit, elsewhere
  QSignalSpy applied(&wb, &EnfaceWriteBack::applied);
  w.enfaceEdit(3, 0, 2, 5);
  waitApplied(applied, 1);
  EXPECT_EQ(w.voxel(3, kTop, 0), 5);
  expectBoth("after the next en-face edit");
}

TEST(SessionScenario, AnUndoRightAfterAnEnfaceEditTakesBackThatEdit) {
  // The undo comes before the edit's write-back was applied (its timer still counts): the edit
  // is written first and the undo takes it back; the edit before it stays.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Workbench w;
  w.load(makeFile(dir));
  EnfaceWriteBack& wb = w.s.writeBack();
  QSignalSpy applied(&wb, &EnfaceWriteBack::applied);
  w.enfaceEdit(2, 3, 7, 5);  // edit A
  waitApplied(applied, 1);
  ASSERT_EQ(w.voxel(2, kTop, 3), 5);
  w.enfaceEdit(0, 0, 2, 6);  // edit B, then at once the undo
  ASSERT_TRUE(wb.timerActive());
  wb.requestUndo();
  EXPECT_EVENTUALLY(!wb.timerActive() && wb.worker == nullptr && !wb.restore, 20000);
  EXPECT_EQ(w.voxel(0, kTop, 0), 0) << "B taken back";
  EXPECT_EQ(w.voxel(2, kTop, 3), 5) << "A stays";
  w.expectCountsCurrent("after the undo");
}

}  // namespace test_session_scenarios
