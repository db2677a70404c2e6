/*
 * Checks the path helpers: shortening for display, normalising, existence tests, URL conversion
 * and the sorting of dropped items into usable paths and a message. The tests of existence and
 * drops work on real entries in a QTemporaryDir, which deletes them at the end of the test, while
 * the others only compare strings. Every test builds its own data, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "qt_printers.h"
#include "zolvix_ext_voxmark/utils/fs_locations.h"

namespace fl = voxmark::fs_locations;

TEST(FsLocations, DisplayShorteningKeepsHeadAndTail) {
  const QString p120(120, QLatin1Char('a'));
  EXPECT_EQ(fl::format_path_for_display(p120), p120);
  QString p121;
  // The letters cycle so that a cut at the wrong position changes the text; a run of one letter
  // would hide it.
  for (int i = 0; i < 121; ++i) p121 += QChar(QLatin1Char('a' + i % 26));
  const QString s = fl::format_path_for_display(p121);
  EXPECT_EQ(s.size(), 120);
  // Of the 120 characters the dots take 3, and the remaining 117 split into 58 for the head and 59
  // for the tail.
  EXPECT_EQ(s, p121.left(58) + "..." + p121.right(59));
  const QString p20 = QStringLiteral("abcdefghijklmnopqrst");
  // A limit of 10 leaves 7 characters, 3 in front and 4 behind; a limit of 4 leaves one, which
  // goes to the tail.
  EXPECT_EQ(fl::format_path_for_display(p20, 10), QStringLiteral("abc...qrst"));
  EXPECT_EQ(fl::format_path_for_display(p20, 4), QStringLiteral("...t"));
  // lengths count characters, not UTF-16 units
  const QString wide = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(6);  // 6 emoji
  // Six emoji are 12 UTF-16 units, so a limit counted in units would shorten this text.
  EXPECT_EQ(fl::format_path_for_display(wide, 6), wide);
  // A limit of 5 leaves two characters beside the dots, and both go to the tail. Cutting by units
  // could split a surrogate pair.
  EXPECT_EQ(fl::format_path_for_display(wide, 5), QStringLiteral("...") + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(2));
}

TEST(FsLocations, NormalisationAndCandidates) {
  struct Case { const char* in; const char* out; };
  // Exactly two leading slashes are kept, while three collapse into one. A ".." at the root
  // disappears, but one that leads a relative path stays, as nothing before it can cancel it.
  const Case cases[] = {{"/a//b/./c/", "/a/b/c"}, {"a/../b", "b"}, {"../x", "../x"},
                        {"/../x", "/x"}, {"//srv/x", "//srv/x"}, {"///x", "/x"}, {"", "."}};
  for (const auto& c : cases)
    EXPECT_EQ(fl::normpath(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
  EXPECT_EQ(fl::to_extended_path(QStringLiteral("\\\\server\\share")),
            QStringLiteral("\\\\server\\share"));
  // The spelling as given comes first, then the normalised one if it differs. An empty path yields
  // no candidate, although normpath turns it into ".".
  EXPECT_EQ(fl::_path_candidates(QStringLiteral("/tmp//x.tif")),
            (QStringList{"/tmp//x.tif", "/tmp/x.tif"}));
  EXPECT_EQ(fl::_path_candidates(QStringLiteral("/tmp/x.tif")), QStringList{"/tmp/x.tif"});
  EXPECT_TRUE(fl::_path_candidates(QString()).isEmpty());
}

TEST(FsLocations, ExistenceTestsTellFilesFoldersAndDanglingLinks) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString file = tmp.filePath("vol.tif");
  const QString dir = tmp.filePath("sub");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  ASSERT_TRUE(QDir().mkdir(dir));
  const QString dangling = tmp.filePath("dangling");
  // The link's target does not exist, so the checks below must follow the link rather than accept
  // the link itself.
  ASSERT_TRUE(QFile::link(tmp.filePath("missing"), dangling));

  EXPECT_TRUE(fl::is_existing_file(file));
  EXPECT_FALSE(fl::is_existing_dir(file));
  EXPECT_TRUE(fl::is_existing_dir(dir));
  EXPECT_FALSE(fl::is_existing_file(dir));
  EXPECT_EQ(fl::normalize_existing_dir_path(dir), dir);
  EXPECT_FALSE(fl::normalize_existing_file_path(dir).has_value());
  // the first existing variant is returned as it is
  const QString doubled = tmp.path() + "//vol.tif";
  EXPECT_EQ(fl::resolve_existing_path(doubled), doubled);
  // The empty path matters here: normalised to "." it would name the current folder, which is a
  // directory.
  for (const QString& missing : {tmp.filePath("nope"), dangling, QString()}) {
    EXPECT_FALSE(fl::is_existing_file(missing));
    EXPECT_FALSE(fl::is_existing_dir(missing));
    EXPECT_FALSE(fl::normalize_existing_file_path(missing).has_value());
    EXPECT_FALSE(fl::normalize_existing_dir_path(missing).has_value());
  }
}

TEST(FsLocations, UrlToLocalPath) {
  EXPECT_EQ(fl::url_to_local_path(QUrl(QStringLiteral("file:///tmp/my%20scan.tif"))),
            QStringLiteral("/tmp/my scan.tif"));
  // A plain string is accepted besides a QUrl, and it is normalised too.
  EXPECT_EQ(fl::url_to_local_path(QStringLiteral("/tmp/./data/vol.tif")),
            QStringLiteral("/tmp/data/vol.tif"));
  EXPECT_EQ(fl::url_to_local_path(QUrl()), QString());
  // Percent codes are decoded in a plain string as well, and a relative path stays relative.
  EXPECT_EQ(fl::url_to_local_path(QStringLiteral("relative/a%2Bb.tif")),
            QStringLiteral("relative/a+b.tif"));
}

TEST(FsLocations, ExtractPathsFromADrop) {
  QTemporaryDir tmp;
  const QString file = tmp.filePath("a.kvd");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  auto [none, msg] = fl::extract_paths_from_urls({});
  EXPECT_TRUE(none.isEmpty());
  EXPECT_EQ(msg, QStringLiteral("No valid file paths were found in the dropped data."));

  // One existing file is enough: the missing one is dropped from the list without a message.
  auto [files, msg2] = fl::extract_paths_from_urls(
      {QUrl::fromLocalFile(file), QUrl::fromLocalFile(tmp.filePath("missing.kvd"))});
  EXPECT_EQ(files, QStringList{file});
  EXPECT_FALSE(msg2.has_value());

  // A folder exists but is no file, so the list stays empty and the message names the path.
  auto [dirFiles, msg3] = fl::extract_paths_from_urls({QString(tmp.path())});
  EXPECT_TRUE(dirFiles.isEmpty());
  EXPECT_EQ(msg3, QStringLiteral("Could not access the dropped file.\n\nPath: ") + tmp.path() +
                      QStringLiteral("\n\nThe file may have been moved, deleted, or is not readable."));
}
