// The volume set without a window: companions found beside each volume, the save folder, and
// what opening a set keeps when its first entry is refused or fails.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <stdexcept>

#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/session/volume_set.h"
#include "aged_file.h"

using voxmark::session::LabelMapsRead;
using voxmark::session::LoadOutcome;
using voxmark::session::LoadReport;
using voxmark::session::VolumeReader;
using voxmark::session::Session;
using voxmark::session::VolumeSet;

using testsupport::touch;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_volume_set {

namespace {

/// A reader whose volume read is the test's; it reads no label maps, curves or OCTA data.
struct ScriptedReader : VolumeReader {
  std::function<std::optional<nd::Array>(const QString&)> onVolume;
  std::optional<QStringList> seenVolumes, seenMaps;
  QString seenPath;
  std::optional<nd::Array> readVolume(const QString& path) override { return onVolume(path); }
  LabelMapsRead readLabelMaps(const QString&) override { return {}; }
  nd::Value readCurves(const QString&) override { return {}; }
  nd::Array readOcta(const QString&) override { return {}; }
};

}  // namespace

TEST(VolumeSet, EachVolumeGetsTheNewestExistingCompanionOfEachKind) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString a = dir.filePath("a.vol"), b = dir.filePath("b.vol"), c = dir.filePath("c.vol");
  touch(a, 0);
  touch(b, 0);
  touch(c, 0);
  // a: the label-map file in TIFF is newer; curves in two formats, the ".adat" one newer.
  touch(dir.filePath("a_lmp.kvd"), 300);
  touch(dir.filePath("a_lmp.tiff"), 100);
  touch(dir.filePath("aseg.mat"), 300);
  touch(dir.filePath("a.adat"), 10);
  // b: the KVD label map is newer; one curve file.
  touch(dir.filePath("b_lmp.tiff"), 300);
  touch(dir.filePath("b_lmp.kvd"), 100);
  touch(dir.filePath("bsegmentation.kvd"), 50);
  // c: no companion; a folder named like one is not a file.
  QDir(dir.path()).mkpath("c_lmp.tiff");

  const VolumeSet set = VolumeSet::fromVolumeFiles({a, b, c});
  ASSERT_TRUE(set.volumes && set.labelMaps && set.curves);
  EXPECT_EQ(*set.volumes, (QStringList{a, b, c}));
  EXPECT_EQ(set.labelMaps->join('|'), QStringList({dir.filePath("a_lmp.tiff"), dir.filePath("b_lmp.kvd"), ""}).join('|'));
  EXPECT_EQ(set.curves->join('|'), QStringList({dir.filePath("a.adat"), dir.filePath("bsegmentation.kvd"), ""}).join('|'));
  EXPECT_EQ(set.current, 0);
  EXPECT_FALSE(set.octa);
}

TEST(VolumeSet, CompanionsOfEqualAgeKeepTheOrderOfTheEndingsAndStemsKeepDottedFolders) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString vol = dir.filePath("scan.v1/eye.right.vol");
  touch(vol, 0);
  const QDateTime same = QDateTime::currentDateTime().addSecs(-60);
  for (const char* name : {"scan.v1/eye.right_lmp.kvd", "scan.v1/eye.right_lmp.tiff"}) {
    touch(dir.filePath(name), 0);
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(same, QFileDevice::FileModificationTime));
  }
  const VolumeSet set = VolumeSet::fromVolumeFiles({vol});
  EXPECT_EQ(set.labelMaps->first(), dir.filePath("scan.v1/eye.right_lmp.tiff"));
}

TEST(VolumeSet, TheSaveFolderIsTheCommonFolderOfTheVolumes) {
  struct Case { QStringList volumes; QString folder; };
  const Case cases[] = {
      {{"/data/p1/a.vol"}, "/data/p1"},
      {{"/data/p1/a.vol", "/data/p1/b.vol"}, "/data/p1"},
      {{"/data/p1/a.vol", "/data/p2/deep/b.vol"}, "/data"},
      {{"/data/p1/a.vol", "/other/b.vol"}, "/"},
      {{"/data//p1/./a.vol"}, "/data/p1"},
      {{"/data/p1/a.vol", "rel/b.vol"}, "/data/p1"},  // no common root: the first volume's folder
  };
  for (const Case& c : cases) {
    const VolumeSet set = VolumeSet::fromVolumeFiles(c.volumes);
    ASSERT_TRUE(set.saveFolder) << c.volumes.join(',').toStdString();
    EXPECT_EQ(*set.saveFolder, c.folder) << c.volumes.join(',').toStdString();
  }
}

TEST(Session, OpeningASetKeepsThePreviousOneWhenTheLoadIsRefusedAndTheNewOneOtherwise) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString vol = dir.filePath("new/n.vol");
  touch(vol, 0);
  touch(dir.filePath("new/n_lmp.kvd"), 0);

  for (const LoadOutcome outcome : {LoadOutcome::Refused, LoadOutcome::Failed, LoadOutcome::Loaded}) {
    SCOPED_TRACE(int(outcome));
    Session s;
    VolumeSet& set = s.volumeSet();
    set.volumes = QStringList{"/old/a.vol", "/old/b.vol"};
    set.labelMaps = QStringList{"/old/a_lmp.tiff", ""};
    set.curves = QStringList{"", "/old/b.adat"};
    set.octa = QStringList{"/old/a.octa"};
    set.current = 1;
    set.saveFolder = QString("/saves");
    const VolumeSet before = set;

    // Refused: the reader gives no volume. Failed: the entry reads and fits, and putting its
    // maps in place fails.
    bool armed = outcome == LoadOutcome::Failed;
    QObject::connect(&s.labelMaps(), &voxmark::session::LabelMapSet::mapsChanged, [&] {
      if (armed && s.labelMaps().maps) {
        armed = false;
        throw std::runtime_error("no memory left for the maps");
      }
    });
    ScriptedReader reader;
    reader.onVolume = [&](const QString& path) -> std::optional<nd::Array> {
      // The entry is read from the new set, with the old save folder still in place.
      reader.seenVolumes = set.volumes;
      reader.seenMaps = set.labelMaps;
      EXPECT_EQ(set.saveFolder, before.saveFolder);
      reader.seenPath = path;
      if (outcome == LoadOutcome::Refused) return std::nullopt;
      return nd::Array::zeros(nd::DType::f32, {2, 3, 4});
    };
    const LoadReport got = s.openVolumeFiles({vol}, reader);
    EXPECT_EQ(got.outcome, outcome);
    EXPECT_EQ(got.path, vol);
    EXPECT_EQ(reader.seenPath, vol);
    EXPECT_EQ(reader.seenVolumes, QStringList{vol});
    EXPECT_EQ(reader.seenMaps, QStringList{dir.filePath("new/n_lmp.kvd")});

    if (outcome == LoadOutcome::Refused) {
      EXPECT_TRUE(got.nothingRead);
      EXPECT_EQ(set.volumes, before.volumes);
      EXPECT_EQ(set.labelMaps, before.labelMaps);
      EXPECT_EQ(set.curves, before.curves);
      EXPECT_EQ(set.octa, before.octa);
      EXPECT_EQ(set.saveFolder, before.saveFolder);
      EXPECT_EQ(set.current, 1);
    } else {
      // Failed as well as Loaded: the window was replaced, so the set is the new one.
      if (outcome == LoadOutcome::Failed) {
        EXPECT_EQ(got.error, "no memory left for the maps");
      }
      EXPECT_EQ(set.volumes, QStringList{vol});
      EXPECT_EQ(set.labelMaps, QStringList{dir.filePath("new/n_lmp.kvd")});
      EXPECT_EQ(set.curves, QStringList{QString()});
      EXPECT_EQ(set.octa, QStringList());
      EXPECT_EQ(set.saveFolder, dir.filePath("new"));
    }
  }

  // An error the load does not turn into a report (none of the standard ones) puts the
  // previous set back and is passed on.
  struct ReaderBroke {};
  Session throwing;
  throwing.volumeSet().volumes = QStringList{"/old/a.vol"};
  ScriptedReader broken;
  broken.onVolume = [](const QString&) -> std::optional<nd::Array> { throw ReaderBroke{}; };
  EXPECT_THROW(throwing.openVolumeFiles({vol}, broken), ReaderBroke);
  EXPECT_EQ(throwing.volumeSet().volumes, QStringList{"/old/a.vol"});
  EXPECT_FALSE(throwing.volumeSet().labelMaps);

  Session empty;
  ScriptedReader unused;
  unused.onVolume = [](const QString&) -> std::optional<nd::Array> {
    ADD_FAILURE() << "an empty list reads nothing";
    return std::nullopt;
  };
  const LoadReport none = empty.openVolumeFiles({}, unused);
  EXPECT_EQ(none.outcome, LoadOutcome::Refused);
  EXPECT_TRUE(none.path.isEmpty());
  EXPECT_TRUE(none.error.isEmpty());
  EXPECT_FALSE(empty.volumeSet().volumes);
}

TEST(VolumeSet, TheCurrentStemIsTheFileNameOfTheEntryOnShowWithoutItsExtension) {
  VolumeSet set;
  EXPECT_FALSE(set.currentStem());  // no set yet
  set.volumes = QStringList{"/d.x/scan.vol", "/d/..hidden.tiff", "/d/.x", "/d/noext", "/d/a.b.", "<workspace:vol>"};
  const char* stems[] = {"scan", "..hidden", ".x", "noext", "a.b", "<workspace:vol>"};
  for (int i = 0; i < 6; ++i) {
    set.current = i;
    ASSERT_TRUE(set.currentStem()) << i;
    EXPECT_EQ(*set.currentStem(), QString(stems[i])) << i;
  }
  for (int out : {-1, 6}) {
    set.current = out;
    EXPECT_FALSE(set.currentStem()) << out;
  }
}

}  // namespace test_volume_set
