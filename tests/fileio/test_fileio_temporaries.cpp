// Temporary files of saves that never finished: a save killed half-way leaves its hidden
// temporary file beside the target, and the next save of that target removes it, for every
// writer. A temporary file that a running save still writes (in another process or in this one)
// is left alone, and so is every file that only looks like a temporary file.

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <functional>

#include "fileio_test_util.h"
#include "zolvix/utils/fileIO_p.h"

using zolvix::FileIO;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_temporaries {

namespace {

/// A save of `target` in another process that stops once it has made its temporary file
/// (unfinished_save.cpp): the test kills it, or lets it finish.
class UnfinishedSave {
 public:
  explicit UnfinishedSave(const QString& target) {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(QStringLiteral(UNFINISHED_SAVE_EXECUTABLE), {target});
    if (!process_.waitForStarted(30000)) {
      ADD_FAILURE() << "the unfinished save did not start: " << process_.errorString().toStdString();
      return;
    }
    while (!process_.canReadLine())
      if (!process_.waitForReadyRead(30000)) {
        ADD_FAILURE() << "the unfinished save did not make its temporary file: "
                      << process_.readAllStandardError().toStdString();
        return;
      }
    temp_ = QFile::decodeName(process_.readLine().trimmed());
  }
  ~UnfinishedSave() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.closeWriteChannel();  // abandons the save
    if (!process_.waitForFinished(30000)) process_.kill(), process_.waitForFinished(30000);
  }
  const QString& temp() const { return temp_; }
  /// Ends the process with SIGKILL, which no code of it sees.
  void kill() {
    process_.kill();
    process_.waitForFinished(30000);
  }
  /// Lets the save finish; true when it renamed its temporary file over the target.
  bool commit() {
    process_.write("commit\n");
    process_.closeWriteChannel();
    process_.waitForFinished(30000);
    return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0 &&
           process_.readAllStandardOutput().contains("committed");
  }

 private:
  QProcess process_;
  QString temp_;
};

struct Writer {
  const char* name;
  const char* file;
  std::function<void(const QString&)> write;
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name << " (" << w.file << ")"; }

const Writer kWriters[] = {
    {"MatV5", "labels.mat", [](const QString& p) { FileIO::write_mat_file(p, nd::Dict{{"label", ramp<std::uint8_t>({2, 8, 8})}}); }},
    {"MatV73", "labels.mat",
     [](const QString& p) {
       zolvix::fileio::write_mat_file_as(p, nd::Dict{{"label", ramp<std::uint8_t>({2, 8, 8})}}, zolvix::fileio::MatVersion::v73);
     }},
    {"Kvd", "labels.kvd", [](const QString& p) { FileIO::write_kvd_file(p, nd::Dict{{"label", ramp<std::uint8_t>({2, 8, 8})}}); }},
    {"TiffVolume", "volume.tif", [](const QString& p) { FileIO::write_volume_data(p, ramp<std::uint16_t>({2, 8, 8})); }},
    {"TiffLabelStack", "labels.tif",
     [](const QString& p) { FileIO::write_stack_image_file(p, ramp<std::uint8_t>({2, 8, 8}), {}, nd::Dict{{"total_maps", 1}}); }},
    {"Dicom", "volume.dcm", [](const QString& p) { FileIO::write_dicom_file(p, ramp<std::uint8_t>({2, 8, 8})); }},
    {"Png", "enface.png", [](const QString& p) { FileIO::write_image_file(p, ramp<std::uint8_t>({4, 4}), {}); }},
    {"CurveJson", "curves.json",
     [](const QString& p) { FileIO::write_curve_json_file(p, nd::Dict{{"curves", nd::Dict{{"ILM", ramp<std::int16_t>({2, 4})}}}}); }},
    {"RawVolume", "volume.oct", [](const QString& p) { FileIO::write_raw_volume(p, ramp<std::uint8_t>({2, 8, 8})); }},
};

class KilledSaves : public FileIOTest, public ::testing::WithParamInterface<Writer> {};

TEST_P(KilledSaves, TheirTemporariesAreRemovedByTheNextSave) {
  const Writer& w = GetParam();
  const QString target = path(w.file);
  w.write(target);
  const QByteArray before = bytes(target);
  // Saves killed half-way, one after the other: each leaves its temporary file and the target
  // as it was, and each save after it (the next one killed as well) removes it.
  QString left;
  for (int k = 0; k < 3; ++k) {
    UnfinishedSave save(target);
    ASSERT_FALSE(save.temp().isEmpty());
    if (!left.isEmpty()) {
      EXPECT_FALSE(QFileInfo::exists(left)) << "the save after a killed one left its temporary file";
    }
    save.kill();
    ASSERT_TRUE(QFileInfo::exists(save.temp())) << "a killed save has nobody to remove its temporary file";
    left = save.temp();
  }
  EXPECT_EQ(bytes(target), before);
  QStringList both{w.file, QFileInfo(left).fileName()};
  both.sort();
  EXPECT_EQ(entries(), both);
  // The next save of the target removes it, and leaves nothing of its own.
  w.write(target);
  EXPECT_EQ(entries(), QStringList{w.file});
  EXPECT_NE(bytes(target), QByteArray());
}

INSTANTIATE_TEST_SUITE_P(Writers, KilledSaves, ::testing::ValuesIn(kWriters),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(FileIOTest, ATemporaryThatARunningSaveInAnotherProcessWritesIsLeftAlone) {
  const QString target = path("labels.kvd");
  FileIO::write_kvd_file(target, nd::Dict{{"label", ramp<std::uint8_t>({2, 8, 8})}});
  UnfinishedSave running(target);
  ASSERT_TRUE(QFileInfo::exists(running.temp()));
  // Saves of the same file in this process meanwhile (each looks for stale temporaries).
  for (int k = 0; k < 2; ++k) FileIO::write_kvd_file(target, nd::Dict{{"label", ramp<std::uint8_t>({3, 8, 8})}});
  EXPECT_TRUE(QFileInfo::exists(running.temp()));
  EXPECT_EQ(bytes(running.temp()), QByteArray("unfinished"));
  // The running save finishes with its own data: its temporary file was never touched.
  ASSERT_TRUE(running.commit());
  EXPECT_EQ(bytes(target), QByteArray("unfinished and finished"));
  EXPECT_EQ(entries(), QStringList{"labels.kvd"});
}

TEST_F(FileIOTest, ATemporaryThatARunningSaveInThisProcessWritesIsLeftAlone) {
  // Two saves of one file in one process (a save of the session while an export runs): the
  // lock that marks a temporary file as in use holds between them as well.
  const QString target = path("labels.mat");
  FileIO::write_mat_file(target, nd::Dict{{"label", ramp<std::uint8_t>({2, 8, 8})}});
  zolvix::fileio::AtomicWriter running(target);
  running.write("first", 5);
  FileIO::write_mat_file(target, nd::Dict{{"label", ramp<std::uint8_t>({3, 8, 8})}});
  zolvix::fileio::write_mat_file_as(target, nd::Dict{{"label", ramp<std::uint8_t>({3, 8, 8})}},
                                    zolvix::fileio::MatVersion::v73);
  ASSERT_TRUE(QFileInfo::exists(running.temp()));
  running.write(" save", 5);
  running.commit();
  EXPECT_EQ(bytes(target), QByteArray("first save"));
  EXPECT_EQ(entries(), QStringList{"labels.mat"});
}

TEST_F(FileIOTest, OnlyStaleTemporariesOfTheSavedFileAreRemoved) {
  const QString target = path("labels.kvd");
  FileIO::write_kvd_file(target, nd::Dict{{"label", ramp<std::uint8_t>({2, 8, 8})}});
  // Temporary files that nobody holds, as a save killed before this version's lock leaves them;
  // one of them read-only, as a save of a read-only file makes it.
  const QStringList stale = {".labels.kvd.0badf00d.tmp", ".labels.kvd.12345678.tmp", ".labels.kvd.ffffffff.tmp"};
  for (const QString& name : stale) put(path(name), "partial data");
  ASSERT_EQ(::chmod(QFile::encodeName(path(stale[1])).constData(), 0444), 0);
  // Names that only look like them, and a folder and a link with a temporary file's name.
  const QStringList kept = {
      ".labels.kvd.1234ABCD.tmp",      // upper-case digits: no save of ours makes them
      ".labels.kvd.1234abc.tmp",       // seven digits
      ".labels.kvd.1234abcde.tmp",     // nine digits
      ".labels.kvd.1234abcg.tmp",      // not hexadecimal
      ".labels.kvd.1234abcd.tmp.bak",  // something else's name
      ".labels.kvd.1234abcd.tmp~",
      "labels.kvd.1234abcd.tmp",       // not hidden
      ".labels.kvd..1234abcd.tmp",     // another file's temporary (".labels.kvd.")
      ".labels.kvdx.1234abcd.tmp",     // another file's temporary ("labels.kvdx")
      ".other.kvd.1234abcd.tmp",       // another file's temporary
      ".labels.mat.1234abcd.tmp",      // another file's temporary
      "labels.kvd.bak",
  };
  for (const QString& name : kept) put(path(name), "not ours");
  ASSERT_TRUE(QDir(dir_.path()).mkdir(".labels.kvd.00000001.tmp"));
  put(path("elsewhere.bin"), "the link's target");
  ASSERT_TRUE(QFile::link(path("elsewhere.bin"), path(".labels.kvd.00000002.tmp")));

  FileIO::write_kvd_file(target, nd::Dict{{"label", ramp<std::uint8_t>({3, 8, 8})}});

  for (const QString& name : stale) EXPECT_FALSE(QFileInfo::exists(path(name))) << name.toStdString();
  for (const QString& name : kept) {
    EXPECT_TRUE(QFileInfo::exists(path(name))) << name.toStdString();
    EXPECT_EQ(bytes(path(name)), QByteArray("not ours")) << name.toStdString();
  }
  EXPECT_TRUE(QFileInfo(path(".labels.kvd.00000001.tmp")).isDir());
  EXPECT_TRUE(QFileInfo(path(".labels.kvd.00000002.tmp")).isSymLink());
  EXPECT_EQ(bytes(path("elsewhere.bin")), QByteArray("the link's target"));
  EXPECT_EQ(FileIO::read_kvd_file(target)->find("label")->as_array().shape(), (nd::Shape{3, 8, 8}));
}

TEST_F(FileIOTest, ASaveThroughASymbolicLinkRemovesTheStaleTemporariesOfTheLinkedFile) {
  // The temporary files lie beside the file the link leads to, named after it.
  ASSERT_TRUE(QDir(dir_.path()).mkdir("data"));
  const QString real = path("data/labels.kvd");
  FileIO::write_kvd_file(real, nd::Dict{{"label", ramp<std::uint8_t>({2, 8, 8})}});
  ASSERT_TRUE(QFile::link(real, path("link.kvd")));
  {
    UnfinishedSave killed(path("link.kvd"));
    ASSERT_EQ(QFileInfo(killed.temp()).absolutePath(), QFileInfo(real).absolutePath());
    killed.kill();
    ASSERT_TRUE(QFileInfo::exists(killed.temp()));
  }
  FileIO::write_kvd_file(path("link.kvd"), nd::Dict{{"label", ramp<std::uint8_t>({3, 8, 8})}});
  EXPECT_EQ(QDir(path("data")).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"labels.kvd"});
  EXPECT_TRUE(QFileInfo(path("link.kvd")).isSymLink());
}

}  // namespace

}  // namespace test_fileio_temporaries
