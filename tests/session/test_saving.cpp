// Saving the label maps from the session: what the record and the label stack hold, where the
// quick save writes, and that a failed write keeps the changes marked unsaved.
#include <gtest/gtest.h>

#include <QDir>
#include <stdexcept>

#include "zolvix_ext_voxmark/core/label_catalogue.h"
#include "zolvix_ext_voxmark/session/session.h"

using namespace voxmark::session;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_saving {

namespace {

// Three different sizes make a mixed-up axis show in a shape check. One map holds 2 * 3 * 4 = 24
// elements.
constexpr std::int64_t F = 2, D = 3, W = 4;

nd::Array filled(std::uint8_t value, std::int64_t frames = F) {
  return nd::Array::full<std::uint8_t>({frames, D, W}, value);
}

/// Keeps what it was asked to write, or throws `failure` when one is set.
struct KeepingWriter : MapWriter {
  QString path;
  // Stays empty until writeRecord has stored something, as `stack` does for writeStack, so a test
  // can tell which of the two calls reached the writer.
  std::optional<MapFileFormat> recordFormat;
  nd::Dict record;
  std::optional<LabelStack> stack;
  // Empty means that writes succeed; otherwise it becomes the text of the exception.
  std::string failure;

  void writeRecord(const QString& p, MapFileFormat format, const nd::Dict& content) override {
    // Thrown before anything is assigned, so a failed write leaves the kept path and content as
    // they were.
    if (!failure.empty()) throw std::runtime_error(failure);
    path = p;
    recordFormat = format;
    record = content;
  }
  void writeStack(const QString& p, const LabelStack& s) override {
    if (!failure.empty()) throw std::runtime_error(failure);
    path = p;
    stack = s;
  }
};

/// A session with a volume, the maps `maps` in that order and the notes "n".
void load(Session& s, const std::vector<std::pair<const char*, nd::Array>>& maps) {
  s.images().volume = nd::Array::zeros(nd::DType::f32, {F, D, W});
  nd::Dict dict;
  for (const auto& [name, map] : maps) dict.set(name, nd::Value(map));
  s.labelMaps().replaceAll(dict, {F, D, W}, QStringLiteral("n"));
  // quickSavePath takes its file name from the entry that `current` points at, here the stem
  // "scan".
  s.volumeSet().volumes = QStringList{QStringLiteral("/data/scan.oct")};
  s.volumeSet().current = 0;
}

}  // namespace

TEST(SessionSaving, LabelStackPutsTheMapsOneAfterTheOtherWithTheirDescription) {
  Session s;
  load(s, {{"Retina", filled(1)}, {"Vessels", filled(2)}});
  const LabelStack st = s.labelStack(QStringLiteral("Voxmark"));
  EXPECT_EQ(st.names, (QStringList{"Retina", "Vessels"}));
  ASSERT_EQ(st.stack.shape(), (nd::Shape{2 * F, D, W}));
  // With 24 elements per map, Retina fills 0 to 23 and Vessels 24 to 47. Checking both ends of
  // each block catches a wrong offset as well as interleaved frames, which would put a 2 at
  // element 23.
  const std::int64_t perMap = F * D * W;
  EXPECT_EQ(st.stack.get_i64(0), 1);
  EXPECT_EQ(st.stack.get_i64(perMap - 1), 1);
  EXPECT_EQ(st.stack.get_i64(perMap), 2);
  EXPECT_EQ(st.stack.get_i64(2 * perMap - 1), 2);
  EXPECT_EQ(st.description.at("total_maps").as_int(), 2);
  // The frames of one map, 2, and neither the rows D = 3 nor the 4 frames of the whole stack.
  EXPECT_EQ(st.description.at("original_depth").as_int(), F);
  // The name is passed as "Voxmark" and stored in lower case.
  EXPECT_EQ(st.description.at("app_name").as_text(), "voxmark");
  EXPECT_EQ(st.description.at("notes").as_text(), "n");
  EXPECT_EQ(st.colormap.shape(), s.labels().colorTable().shape());

  // One map is stacked as itself: no copy of it is made.
  Session one;
  load(one, {{"Retina", filled(1)}});
  // Because the buffer is shared, writing into such a stack would also change the session's map.
  EXPECT_TRUE(one.labelStack(QStringLiteral("Voxmark")).stack.shares_buffer(one.labelMaps().at("Retina").labels));
}

TEST(SessionSaving, MapsThatCannotBeStackedOrNoMapsAreAnErrorAndNothingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(Session&)> arrange;
  };
  const std::vector<Case> cases{
      {"no maps", [](Session& s) { s.labelMaps().maps.reset(); }},
      {"other rows", [](Session& s) {
         // Set directly in the dict, so the session holds maps of 3 and of 4 rows when the save
         // begins.
         s.labelMaps().maps->set("Other", nd::Value(nd::Array::zeros(nd::DType::u8, {F, D + 1, W})));
       }},
      {"other element type", [](Session& s) {
         s.labelMaps().maps->set("Other", nd::Value(nd::Array::zeros(nd::DType::u16, {F, D, W})));
       }},
  };
  for (const Case& c : cases) {
    Session s;
    load(s, {{"Retina", filled(1)}});
    c.arrange(s);
    // Set after the maps are arranged, so that the check below depends on the save alone.
    s.setDirty(true);
    KeepingWriter writer;
    // The writer has no failure set, so the error comes from the session before the writer is
    // handed a stack.
    EXPECT_THROW(s.saveMaps(QStringLiteral("out.tiff"), MapFileFormat::Stack, writer, QStringLiteral("Voxmark")),
                 nd::ValueError)
        << c.what;
    EXPECT_FALSE(writer.stack.has_value()) << c.what;
    EXPECT_TRUE(s.isDirty()) << c.what;
  }
}

TEST(SessionSaving, ASaveClearsTheUnsavedFlagOnlyWhenTheWriteSucceeded) {
  for (const MapFileFormat format : {MapFileFormat::Stack, MapFileFormat::Mat, MapFileFormat::Kvd}) {
    Session s;
    load(s, {{"Retina", filled(1)}, {"Vessels", filled(2)}});
    s.setDirty(true);
    KeepingWriter failing;
    failing.failure = "disk full";
    EXPECT_THROW(s.saveMaps(QStringLiteral("out"), format, failing, QStringLiteral("Voxmark")), std::runtime_error);
    EXPECT_TRUE(s.isDirty());

    KeepingWriter writer;
    // The same session is saved again after the failure: the kept flag and maps allow a retry, and
    // this time the flag is cleared.
    const SaveReport r = s.saveMaps(QStringLiteral("out"), format, writer, QStringLiteral("Voxmark"));
    EXPECT_FALSE(s.isDirty());
    EXPECT_EQ(r.names, (QStringList{"Retina", "Vessels"}));
    EXPECT_EQ(writer.path, QStringLiteral("out"));
    if (format == MapFileFormat::Stack) {
      ASSERT_TRUE(writer.stack.has_value());
    } else {
      // The record refers to the session's own maps, the label list and the notes.
      EXPECT_EQ(writer.recordFormat, format);
      const nd::Dict& label = writer.record.at("label").as_dict();
      // The record holds no copy of the labels, so painting between building and writing it would
      // change what is written.
      EXPECT_TRUE(label.at("maps").as_dict().at("Vessels").as_array().shares_buffer(
          s.labelMaps().at("Vessels").labels));
      EXPECT_EQ(label.at("notes").as_text(), "n");
      EXPECT_TRUE(label.at("labels").is_list());
    }
  }
}

TEST(SessionSaving, QuickSavePathIsTheVolumeStemInTheSaveFolder) {
  Session s;
  load(s, {{"Retina", filled(1)}});
  // Without a save folder the path lies in the current directory, not beside the volume in /data.
  EXPECT_EQ(s.quickSavePath(MapFileFormat::Stack), QDir(".").filePath("scan_lmp.tiff"));
  s.volumeSet().saveFolder = QStringLiteral("/out");
  EXPECT_EQ(s.quickSavePath(MapFileFormat::Kvd), QStringLiteral("/out/scan_lmp.kvd"));
  // The set has one entry, so index 3 gives no path instead of falling back to another volume.
  s.volumeSet().current = 3;  // no such entry: no file name to save under
  EXPECT_EQ(s.quickSavePath(MapFileFormat::Kvd), std::nullopt);
}

TEST(SessionSaving, VolumesOfASetNeverShareAQuickSaveFile) {
  Session s;
  load(s, {{"Retina", filled(1)}});
  s.volumeSet().saveFolder = QStringLiteral("/out");
  struct Case {
    QStringList set;
    QString first, second;
  };
  // The whole set decides the path, not just the current volume. Equal stems in different folders
  // go beside their volumes, although a save folder is set. Equal stems in one folder also keep
  // the extension, as in scan.oct_lmp.tiff, since the stem alone would give both the same file.
  // Only the set with distinct stems uses /out.
  for (const Case& c : {Case{{"/x/scan.oct", "/y/scan.oct"}, "/x/scan_lmp.tiff", "/y/scan_lmp.tiff"},
                        Case{{"/x/scan.oct", "/x/scan.img"}, "/x/scan.oct_lmp.tiff", "/x/scan.img_lmp.tiff"},
                        Case{{"/x/scan.oct", "/y/other.oct"}, "/out/scan_lmp.tiff", "/out/other_lmp.tiff"}}) {
    SCOPED_TRACE(qPrintable(c.set.join(", ")));
    s.volumeSet().volumes = c.set;
    s.volumeSet().current = 0;
    EXPECT_EQ(s.quickSavePath(MapFileFormat::Stack), c.first);
    s.volumeSet().current = 1;
    EXPECT_EQ(s.quickSavePath(MapFileFormat::Stack), c.second);
  }
}

}  // namespace test_saving
