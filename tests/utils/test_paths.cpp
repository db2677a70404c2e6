// The path rules shared by file-type detection, the session's companion search and the window.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "aged_file.h"
#include "zolvix_ext_voxmark/utils/paths.h"

namespace paths = voxmark::paths;

using testsupport::touch;

// The base name is what follows the last slash or backslash, and extensions come back in lower
// case with their dot. The stem keeps the folder and the original case and drops only what
// fileExtension reports: "/d/a.b.Tiff" gives ".tiff" and "/d/a.b", while ".octa" stays whole even
// though lastDotExtension finds ".octa" in it.
TEST(Paths, NameExtensionAndStemOfAPath) {
  struct Case {
    const char* path;
    const char* base;
    const char* ext;       // fileExtension
    const char* lastDot;   // lastDotExtension
    const char* stem;
  } cases[] = {
      {"", "", "", "", ""},
      {"scan.KVD", "scan.KVD", ".kvd", ".kvd", "scan"},
      {"/d/a.b.Tiff", "a.b.Tiff", ".tiff", ".tiff", "/d/a.b"},
      {"vol.seg.mat", "vol.seg.mat", ".mat", ".mat", "vol.seg"},
      {"noext", "noext", "", "", "noext"},
      {"a.", "a.", ".", ".", "a"},
      // Dots leading the name start no extension, except for the last-dot variant.
      {".octa", ".octa", "", ".octa", ".octa"},
      {"..octa", "..octa", "", ".octa", "..octa"},
      {"/d/.hidden", ".hidden", "", ".hidden", "/d/.hidden"},
      {".x.octa", ".x.octa", ".octa", ".octa", ".x"},
      {"/d/..x.vol", "..x.vol", ".vol", ".vol", "/d/..x"},
      // A dot in a folder name never starts an extension, whichever separator ends the folder.
      {"/dir.with.dot/file", "file", "", "", "/dir.with.dot/file"},
      {"/d.x/scan", "scan", "", "", "/d.x/scan"},
      {"a.b.vol", "a.b.vol", ".vol", ".vol", "a.b"},
      {"C:\\d.x\\scan", "scan", "", "", "C:\\d.x\\scan"},
      {"C:\\d\\Eye.IMG", "Eye.IMG", ".img", ".img", "C:\\d\\Eye"},
      {"mixed\\a.b/c\\d.e.mat", "d.e.mat", ".mat", ".mat", "mixed\\a.b/c\\d.e"},
      {"/d/folder/", "", "", "", "/d/folder/"},
      {"<workspace:vol>", "<workspace:vol>", "", "", "<workspace:vol>"},
  };
  for (const Case& c : cases) {
    // Adds the path to each failure message, since the four expectations below do not name it.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(paths::baseName(c.path), QString(c.base));
    EXPECT_EQ(paths::fileExtension(c.path), QString(c.ext));
    EXPECT_EQ(paths::lastDotExtension(c.path), QString(c.lastDot));
    EXPECT_EQ(paths::stem(c.path), QString(c.stem));
  }
}

TEST(Paths, TheNewestExistingFileAmongCandidates) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString older = dir.filePath("a_lmp.kvd"), newer = dir.filePath("a_lmp.tiff");
  const QString missing = dir.filePath("a_lmp.mat"), folder = dir.filePath("b_lmp.tiff");
  // Ages count back from one moment shared by all calls, so these two files lie 200 seconds apart
  // however fast they are created.
  touch(older, 300);
  touch(newer, 100);
  QDir(dir.path()).mkpath("b_lmp.tiff");  // a folder named like a companion is no file
  const QString same1 = dir.filePath("s1"), same2 = dir.filePath("s2");
  touch(same1, 60);
  touch(same2, 60);
  // The tie rows below rely on this: if the times differed, they would test age instead of the
  // order of the candidates.
  ASSERT_EQ(QFileInfo(same1).lastModified(), QFileInfo(same2).lastModified());

  // An empty result means that no candidate is an existing file. Empty names, missing files and
  // folders are skipped wherever they stand in the list.
  struct Case {
    QStringList candidates;
    QString newest;
  } cases[] = {
      {{}, ""},
      {{"", missing, folder}, ""},
      {{older}, older},
      {{older, newer}, newer},
      {{newer, older}, newer},
      {{missing, "", folder, older}, older},
      {{same2, same1}, same2},  // equal times keep the order of the candidates
      {{same1, same2}, same1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(paths::newestExistingFile(c.candidates), c.newest) << c.candidates.join(',').toStdString();
}

// Comparing characters would give "/data/b" for "/data/bc" and "/data/b"; comparing components
// gives "/data". Absolute folders share at least the root, so "/data/p1" and "/other" give "/".
// Relative folders may share nothing, and a mix of absolute and relative has no common folder;
// both give nullopt. A single folder comes back normalised.
TEST(Paths, TheCommonFolderGoesByWholeComponents) {
  struct Case {
    QStringList folders;
    std::optional<QString> common;
  } cases[] = {
      {{}, std::nullopt},
      {{"/data/p1"}, "/data/p1"},
      {{"/data//p1/./"}, "/data/p1"},
      {{"/data/p1", "/data/p2/deep"}, "/data"},
      {{"/data/bc", "/data/b"}, "/data"},
      {{"/data/p1", "/other"}, "/"},
      {{"rel/a", "rel/b"}, "rel"},
      {{"rel", "other"}, std::nullopt},
      {{"/data/p1", "rel"}, std::nullopt},
  };
  // The optionals themselves are compared, so having no common folder is distinct from an empty
  // string.
  for (const Case& c : cases)
    EXPECT_EQ(paths::commonFolder(c.folders), c.common) << c.folders.join(',').toStdString();
}
