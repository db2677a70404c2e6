// Every writer against a failing disk: a file size limit (the writes fail with EFBIG), a full
// file system (a small tmpfs in a private mount namespace: ENOSPC), a read-only folder, and I/O
// errors and exceeded quotas (EIO, EDQUOT) made by the test program's own fault injector
// (fault_injection.h), which also reaches the writes HDF5 makes through its own file handles.
// Each save runs in a forked child that ends through the normal process exit, so that a crash
// in a library's shutdown (HDF5 keeps files whose close failed) or a kill by SIGXFSZ shows as
// the child's death. The save must fail with a one-line reason, leave the previous file as it
// was and leave no temporary file behind, and nothing may be printed, during the save or at the
// exit.

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "child_process.h"
#include "fault_injection.h"
#include "fileio_test_util.h"
#include "zolvix/utils/fileIO_p.h"

using zolvix::FileIO;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_failing_disk {

namespace {

/// Deterministic incompressible bytes, so that compressed formats stay as large as the data.
template <class T> nd::Array noise(nd::Shape shape, T modulo) {
  nd::Array a(nd::dtype_v<T>, std::move(shape));
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::int64_t i = 0; i < a.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    a.data<T>()[i] = static_cast<T>(x % static_cast<std::uint64_t>(modulo));
  }
  return a;
}

/// A writer, given the file and whether to write the large new content (about 1 MiB, more than
/// any fault below lets through) or the small previous one.
struct Format {
  const char* name;
  const char* file;
  std::function<void(const QString&, bool)> write;
};

// Test listings and failures name the writer instead of dumping the struct's bytes.
void PrintTo(const Format& f, std::ostream* os) { *os << f.name << " (" << f.file << ")"; }

nd::Array volume(bool large) { return large ? noise<std::uint8_t>({16, 256, 256}, 255) : ramp<std::uint8_t>({2, 8, 8}); }

/// A label map that is stored compressed and still takes about 1 MiB in the file: short runs of
/// labels in the stored (column-major) order.
nd::Array label_runs(bool large) {
  if (!large) return ramp<std::uint8_t>({2, 8, 8});
  nd::Array runs(nd::DType::u8, {512, 512, 32});
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto* m = runs.data<std::uint8_t>();
  for (std::int64_t i = 0; i < runs.size();) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::int64_t run = 12 + static_cast<std::int64_t>(x % 24);
    for (std::int64_t k = 0; k < run && i < runs.size(); ++k) m[i++] = static_cast<std::uint8_t>((x >> 8) % 6);
  }
  return zolvix::fileio::reverse_axes(runs);
}

const Format kFormats[] = {
    {"MatV5", "labels.mat",
     [](const QString& p, bool large) { FileIO::write_mat_file(p, nd::Dict{{"label", volume(large)}, {"notes", "n"}}); }},
    {"MatV5CompressedLabels", "labels.mat",
     [](const QString& p, bool large) {
       FileIO::write_mat_file(p, nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"Default", label_runs(large)}}}}}});
     }},
    {"MatV73", "labels.mat",
     [](const QString& p, bool large) {
       zolvix::fileio::write_mat_file_as(p, nd::Dict{{"label", volume(large)}}, zolvix::fileio::MatVersion::v73);
     }},
    {"Kvd", "labels.kvd",
     [](const QString& p, bool large) { FileIO::write_kvd_file(p, nd::Dict{{"label", volume(large)}, {"notes", "n"}}); }},
    {"Dicom", "volume.dcm", [](const QString& p, bool large) { FileIO::write_dicom_file(p, volume(large)); }},
    {"TiffLabelStack", "labels.tiff",
     [](const QString& p, bool large) { FileIO::write_stack_image_file(p, volume(large), {}, nd::Dict{{"total_maps", 1}}); }},
    {"TiffVolume", "volume.tif",
     [](const QString& p, bool large) { FileIO::write_volume_data(p, volume(large).astype(nd::DType::u16)); }},
    {"Png", "enface.png",
     [](const QString& p, bool large) {
       FileIO::write_image_file(p, large ? noise<std::uint8_t>({1024, 1024}, 255) : ramp<std::uint8_t>({4, 4}), {});
     }},
    {"CurveJson", "curves.json",
     [](const QString& p, bool large) {
       nd::Dict curves{{"ILM", large ? noise<std::int16_t>({256, 1024}, 1000) : ramp<std::int16_t>({2, 4})}};
       FileIO::write_curve_json_file(p, nd::Dict{{"curves", curves}});
     }},
    {"RawVolume", "volume.oct", [](const QString& p, bool large) { FileIO::write_raw_volume(p, volume(large)); }},
};

enum class Fault { file_size_limit, full_disk, read_only_folder, injected };

using fault_injection::Plan;

/// Writes to the files fail with `err` once `after` bytes were written.
Plan failing_writes(int err, std::int64_t after) {
  Plan p;
  p.err = err;
  p.writes = true;
  p.after = after;
  return p;
}

/// The calls that `what` names fail with `err`.
Plan failing(int err, bool Plan::*what) {
  Plan p;
  p.err = err;
  p.*what = true;
  return p;
}

struct FaultCase {
  const char* name;
  Fault fault;
  rlim_t size;         // the file size limit, or the size of the small file system
  const char* reason;  // the end of the one-line error
  Plan plan = Plan();  // for injected faults: what fails (the folder is the test's)
};

const FaultCase kFaults[] = {
    {"no byte may be written", Fault::file_size_limit, 0, "file too large"},
    {"the header fits", Fault::file_size_limit, 1000, "file too large"},
    {"a part of the data fits", Fault::file_size_limit, 20000, "file too large"},
    {"full file system", Fault::full_disk, 512 << 10, "no space left on device"},
    {"read-only folder", Fault::read_only_folder, 0, "permission denied"},
    {"I/O error on the first write", Fault::injected, 0, "input/output error", failing_writes(EIO, 0)},
    {"I/O error once the header is written", Fault::injected, 0, "input/output error", failing_writes(EIO, 1000)},
    {"I/O error in the data", Fault::injected, 0, "input/output error", failing_writes(EIO, 20000)},
    {"I/O error when flushed to the disk", Fault::injected, 0, "input/output error", failing(EIO, &Plan::fsyncs)},
    {"I/O error when renamed", Fault::injected, 0, "input/output error", failing(EIO, &Plan::renames)},
    {"quota exceeded in the data", Fault::injected, 0, "disk quota exceeded", failing_writes(EDQUOT, 20000)},
    {"quota exceeded when closed", Fault::injected, 0, "disk quota exceeded", failing(EDQUOT, &Plan::closes)},
    {"quota exceeded when flushed to the disk", Fault::injected, 0, "disk quota exceeded", failing(EDQUOT, &Plan::fsyncs)},
};

/// What the child saw, sent back through a pipe as fields separated by NUL bytes.
struct Outcome {
  std::string status;  // "error", "saved", "other error: ..." or "skipped: ..."
  std::string message;
  bool previous_intact = false;
  std::string entries;  // names in the folder after the save, hidden ones included
};

QByteArray file_bytes(const QString& p) {
  QFile f(p);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

/// Makes `fault` real for this (child) process inside `dir` and writes the previous file
/// before the fault applies; an empty result means it is in force.
std::string apply_fault(const FaultCase& fc, const QString& dir, const Format& fmt) {
  const QString target = QDir(dir).filePath(fmt.file);
  switch (fc.fault) {
    case Fault::full_disk: {
      // A private mount namespace, so that the small file system is seen by this child only.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "no mount namespace for a small file system here";
      const std::string opts = "size=" + std::to_string(fc.size) + ",mode=0777";
      if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, opts.c_str()) != 0)
        return "cannot mount a small file system here";
      fmt.write(target, false);
      return {};
    }
    case Fault::file_size_limit: {
      fmt.write(target, false);
      rlimit rl{};
      ::getrlimit(RLIMIT_FSIZE, &rl);
      rl.rlim_cur = fc.size;
      return ::setrlimit(RLIMIT_FSIZE, &rl) == 0 ? std::string() : "cannot set a file size limit";
    }
    case Fault::read_only_folder: {
      fmt.write(target, false);
      if (::chmod(QFile::encodeName(dir).constData(), 0555) != 0) return "cannot make the folder read-only";
      // Root passes every permission check: the child gives up root for an unprivileged user,
      // who must pass through the test's own folder above.
      if (::geteuid() == 0) {
        ::chmod(QFile::encodeName(QFileInfo(dir).absolutePath()).constData(), 0711);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "cannot give up root";
        if (::access(QFile::encodeName(target).constData(), R_OK) != 0)
          return "the folder cannot be reached as an unprivileged user";
      }
      return ::access(QFile::encodeName(dir).constData(), W_OK) != 0 ? std::string() : "the folder stays writable";
    }
    case Fault::injected: {
      fmt.write(target, false);
      if (!fault_injection::reaches_libraries()) return "the fault injector does not reach the libraries";
      Plan plan = fc.plan;
      plan.folder = QFile::encodeName(dir).toStdString();
      fault_injection::arm(plan);
      return {};
    }
  }
  return "unknown fault";
}

/// Runs the save under `fc` in a forked child that exits normally; the parent gets the outcome
/// and how the child ended.
Outcome save_in_child(const FaultCase& fc, const Format& fmt, const QString& dir, const QString& printed,
                      int& wait_status) {
  const ChildRun run = run_in_child([&]() -> std::string {
    // What the child prints, up to its very end (library shutdown included), goes to a file
    // that the parent reads once the child has ended.
    const int err_fd = ::open(QFile::encodeName(printed).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err_fd >= 0) {
      ::dup2(err_fd, STDERR_FILENO);
      ::dup2(err_fd, STDOUT_FILENO);
      ::close(err_fd);
    }
    Outcome out;
    const QString target = QDir(dir).filePath(fmt.file);
    try {
      if (std::string why = apply_fault(fc, dir, fmt); !why.empty()) {
        out.status = "skipped: " + why;
      } else {
        const QByteArray before = file_bytes(target);
        try {
          fmt.write(target, true);
          out.status = "saved";
        } catch (const zolvix::FileIOError& e) {
          out.status = "error";
          out.message = e.what();
        }
        out.previous_intact = file_bytes(target) == before;
        out.entries = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).join('/').toStdString();
      }
    } catch (const std::exception& e) {
      out.status = std::string("other error: ") + e.what();
    }
    return out.status + '\0' + out.message + '\0' + (out.previous_intact ? "1" : "0") + '\0' + out.entries;
  });
  wait_status = run.wait_status;
  const std::vector<std::string> fields = child_fields(run.sent, 4);
  Outcome out;
  out.status = fields[0];
  out.message = fields[1];
  out.previous_intact = fields[2] == "1";
  out.entries = fields[3];
  return out;
}

class FailingDisk : public ::testing::TestWithParam<Format> {};

TEST_P(FailingDisk, AFailedSaveReportsItKeepsThePreviousFileAndTheProcessLivesOn) {
  const Format& fmt = GetParam();
  for (const FaultCase& fc : kFaults) {
    SCOPED_TRACE(std::string(fmt.name) + ", " + fc.name);
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = QDir(tmp.path()).filePath("disk");
    ASSERT_TRUE(QDir().mkpath(dir));
    int wait_status = 0;
    const QString printed = QDir(tmp.path()).filePath("printed.txt");
    const Outcome out = save_in_child(fc, fmt, dir, printed, wait_status);
    ::chmod(QFile::encodeName(dir).constData(), 0755);  // so that the folder can be removed
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
        << "the process did not live on to a clean exit: " << child_ending(wait_status);
    EXPECT_EQ(file_bytes(printed).toStdString(), "") << "printed during the save or at the exit";
    if (out.status.rfind("skipped: ", 0) == 0) {
      std::printf("[ note ] %s, %s: %s\n", fmt.name, fc.name, out.status.c_str());
      continue;
    }
    ASSERT_EQ(out.status, "error") << out.message;
    EXPECT_NE(out.message.find(fmt.file), std::string::npos) << out.message;
    EXPECT_NE(out.message.find(std::string(": ") + fc.reason), std::string::npos) << out.message;
    EXPECT_EQ(out.message.find('\n'), std::string::npos) << "not one line: " << out.message;
    EXPECT_TRUE(out.previous_intact);
    EXPECT_EQ(out.entries, fmt.file) << "a temporary file was left";
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, FailingDisk, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// Every reader against a read that fails (EIO from a failing disk or share) and against a file
// that another program cuts while it is read: the reader must say which of the two happened,
// and hand out nothing. A file that is short already when the read begins is no such case and
// must not be said as one. Each read runs in a forked child, the fault injector armed there.

/// A file of about 1 MiB or more of a format, and the reader of that format.
struct ReadFormat {
  const char* name;
  const char* file;
  std::function<void(const QString&)> write;
  std::function<void(const QString&)> read;
};

void PrintTo(const ReadFormat& f, std::ostream* os) { *os << f.name << " (" << f.file << ")"; }

const Format& writer(const char* name) {
  for (const Format& f : kFormats)
    if (std::string(f.name) == name) return f;
  throw std::logic_error(std::string("no writer ") + name);
}

std::function<void(const QString&)> large(const char* name) {
  return [name](const QString& p) { writer(name).write(p, true); };
}

const ReadFormat kReadFormats[] = {
    {"MatV5", "labels.mat", large("MatV5"), [](const QString& p) { FileIO::read_mat_file(p); }},
    {"MatV5Compressed", "labels.mat", large("MatV5CompressedLabels"), [](const QString& p) { FileIO::read_mat_file(p); }},
    {"MatV73", "labels.mat", large("MatV73"), [](const QString& p) { FileIO::read_mat_file(p); }},
    // Label maps that compress well: chunks of the file that the HDF5 library reads and inflates.
    {"MatV73Compressed", "labels.mat",
     [](const QString& p) {
       zolvix::fileio::write_mat_file_as(p, nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"Default", label_runs(true)}}}}}},
                                         zolvix::fileio::MatVersion::v73);
     },
     [](const QString& p) { FileIO::read_mat_file(p); }},
    {"Kvd", "labels.kvd", large("Kvd"), [](const QString& p) { FileIO::read_kvd_file(p); }},
    {"KvdCompressed", "labels.kvd",
     [](const QString& p) { FileIO::write_kvd_file(p, nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"Default", label_runs(true)}}}}}}); },
     [](const QString& p) { FileIO::read_kvd_file(p); }},
    {"RawVolume", "volume.oct", large("RawVolume"), [](const QString& p) { FileIO::read_raw_volume(p); }},
    {"TiffVolume", "volume.tif", large("TiffVolume"), [](const QString& p) { FileIO::load_volume_data(p); }},
    {"TiffLabelStack", "labels.tiff", large("TiffLabelStack"), [](const QString& p) { FileIO::read_label_map(p); }},
    {"Dicom", "volume.dcm", large("Dicom"), [](const QString& p) { FileIO::read_dicom_file(p); }},
    {"CurveJson", "curves.json", large("CurveJson"), [](const QString& p) { FileIO::read_curve_json_file(p); }},
    // The same files by the other roads they are read by (the volume list, a drop, the label map
    // and curve loaders), and the formats read by no other road.
    {"LabelMapMat", "labels.mat", large("MatV5CompressedLabels"),
     [](const QString& p) { FileIO::read_label_map(p, "voxmark"); }},
    {"LabelMapKvd", "labels.kvd", large("Kvd"), [](const QString& p) { FileIO::read_label_map(p, "voxmark"); }},
    {"VolumeMatV73", "volume.mat", large("MatV73"), [](const QString& p) { FileIO::load_volume_data(p); }},
    {"VolumeDicom", "volume.dcm", large("Dicom"), [](const QString& p) { FileIO::load_volume_data(p); }},
    {"VolumeRaw", "volume.oct", large("RawVolume"), [](const QString& p) { FileIO::load_volume_data(p); }},
    {"StackImage", "labels.tiff", large("TiffLabelStack"), [](const QString& p) { FileIO::read_stack_image_file(p); }},
    {"EnfacePng", "enface.png", large("Png"), [](const QString& p) { FileIO::read_image_file(p, "gray"); }},
    {"LabelMapPng", "enface.png", large("Png"), [](const QString& p) { FileIO::read_label_map(p, "voxmark"); }},
    {"CurveAdat", "curves.adat",
     [](const QString& p) {
       FileIO::write_curve_adat_file(p, nd::Dict{{"curves", nd::Dict{{"ILM", noise<std::int16_t>({256, 1024}, 1000)}}}});
     },
     [](const QString& p) { FileIO::read_curve_adat_file(p); }},
    {"CurveDicom", "curves.dcm",
     [](const QString& p) {
       FileIO::write_curve_dicom_file(p, nd::Dict{{"curves", nd::Dict{{"ILM", noise<std::int16_t>({256, 1024}, 1000)}}}});
     },
     [](const QString& p) { FileIO::read_curve_dicom_file(p); }},
};

enum class ReadFault { shortened_during_the_read, eio, truncated_at_rest };

struct ReadFaultCase {
  const char* name;
  ReadFault fault;
};

const ReadFaultCase kReadFaults[] = {
    {"shortened during the read", ReadFault::shortened_during_the_read},
    {"I/O error", ReadFault::eio},
    {"truncated at rest", ReadFault::truncated_at_rest},
};

/// Runs `fn` in a forked child and gives back what it sent: "returned", "error\0<message>",
/// "other error\0<message>".
std::string in_child(const std::function<std::string()>& fn, int& wait_status, ChildExit how = ChildExit::normal) {
  const ChildRun run = run_in_child(
      [&]() -> std::string {
        try {
          return fn();
        } catch (const zolvix::FileIOError& e) {
          return std::string("error") + '\0' + e.what();
        } catch (const std::exception& e) {
          return std::string("other error") + '\0' + e.what();
        }
      },
      how);
  wait_status = run.wait_status;
  return run.sent;
}

class ShortReads : public ::testing::TestWithParam<ReadFormat> {};

TEST_P(ShortReads, AFileShortenedOrFailingDuringTheReadIsSaidAsSuch) {
  const ReadFormat& fmt = GetParam();
  for (const ReadFaultCase& fc : kReadFaults) {
    SCOPED_TRACE(std::string(fmt.name) + ", " + fc.name);
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = QDir(tmp.path()).filePath("disk");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString target = QDir(dir).filePath(fmt.file);
    fmt.write(target);
    const std::int64_t size = QFileInfo(target).size();
    ASSERT_GT(size, 1 << 19);
    fmt.read(target);  // whole, it reads
    // Half of the file: the header and the first of the data stay, the rest of the data goes.
    const std::int64_t cut = size / 2;
    int wait_status = 0;
    const std::string msg = in_child(
        [&]() -> std::string {
          if (fc.fault == ReadFault::truncated_at_rest) {
            if (::truncate(QFile::encodeName(target).constData(), cut) != 0) return "skipped";
          } else {
            if (!fault_injection::reaches_libraries()) return "skipped";
            Plan plan;
            plan.folder = QFile::encodeName(dir).toStdString();
            plan.err = EIO;
            if (fc.fault == ReadFault::eio) {
              plan.reads = true;
              plan.read_from = cut;
            } else {
              plan.shorten_to = cut;
            }
            fault_injection::arm(plan);
          }
          fmt.read(target);
          const auto counts = fault_injection::read_counts();
          fault_injection::disarm();
          return "returned after " + std::to_string(counts.reads) + " reads, " + std::to_string(counts.failed) +
                 " failed, " + std::to_string(counts.shortened) + " cut the file";
        },
        wait_status);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << child_ending(wait_status);
    ASSERT_NE(msg, "skipped");
    const std::size_t nul = msg.find('\0');
    ASSERT_EQ(msg.substr(0, nul), "error") << "no partial data may be handed out: " << msg;
    const std::string message = msg.substr(nul + 1);
    EXPECT_NE(message.find(fmt.file), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "not one line: " << message;
    const bool said_shortened = message.find("the file was shortened while it was read") != std::string::npos;
    const bool said_read_error = message.find("read error: ") != std::string::npos;
    switch (fc.fault) {
      case ReadFault::shortened_during_the_read:
        EXPECT_NE(message.find("the file was shortened while it was read (it now holds " + std::to_string(cut) +
                               " bytes; the data reaches byte "),
                  std::string::npos)
            << message;
        EXPECT_FALSE(said_read_error) << message;
        break;
      case ReadFault::eio:
        EXPECT_NE(message.find("read error: input/output error"), std::string::npos) << message;
        EXPECT_FALSE(said_shortened) << message;
        break;
      case ReadFault::truncated_at_rest:
        EXPECT_FALSE(said_shortened) << message;
        EXPECT_FALSE(said_read_error) << message;
        break;
    }
  }
}

TEST_P(ShortReads, InterruptedAndPartialReadsAreRetriedNotReported) {
  // A read interrupted by a signal (EINTR) and a read that gives fewer bytes than asked for (as
  // reads of network files and pipes may) are no failures: the reader asks again and reads the
  // file as it does at once.
  const ReadFormat& fmt = GetParam();
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = QDir(tmp.path()).filePath("disk");
  ASSERT_TRUE(QDir().mkpath(dir));
  const QString target = QDir(dir).filePath(fmt.file);
  fmt.write(target);
  const struct {
    const char* name;
    int read_fails;
    std::int64_t read_cap;
  } cases[] = {{"interrupted reads", 3, 0}, {"reads of 4093 bytes at most", 0, 4093}, {"both", 2, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(fmt.name) + ", " + c.name);
    int wait_status = 0;
    const std::string msg = in_child(
        [&]() -> std::string {
          if (!fault_injection::reaches_libraries()) return "skipped";
          Plan plan;
          plan.folder = QFile::encodeName(dir).toStdString();
          plan.err = EINTR;
          plan.read_fails = c.read_fails;
          plan.read_cap = c.read_cap;
          fault_injection::arm(plan);
          fmt.read(target);
          const auto counts = fault_injection::read_counts();
          fault_injection::disarm();
          return "returned after " + std::to_string(counts.reads) + " reads, " + std::to_string(counts.failed) + " failed";
        },
        wait_status);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << child_ending(wait_status);
    ASSERT_NE(msg, "skipped");
    EXPECT_EQ(msg.rfind("returned after ", 0), 0u) << msg;
    // The faults reached the reader.
    if (c.read_fails > 0) EXPECT_NE(msg.find(", " + std::to_string(c.read_fails) + " failed"), std::string::npos) << msg;
  }
}

TEST_P(ShortReads, ANewerShorterVersionSavedOverTheFileWhileItIsReadLeavesTheReadWhole) {
  // Another program saves its own version of the file while this one reads it, as saves do: a
  // new file written beside it and renamed over its name. The reader's open file is the one it
  // began to read, whole: the read succeeds, and no file was shortened (the shorter file now at
  // the path is not the one read). Saved when the last byte is read, or as soon as the first
  // bytes are: a reader that opens the file by its name again after that (a library given the
  // name, a header checked apart) or took its size from the name would read the other file.
  // The HDF5 library looks the name of the file it is given up again: a file that has none left
  // by then is refused as saved over, never read as the other file.
  const ReadFormat& fmt = GetParam();
  struct When {
    const char* name;
    std::function<std::int64_t(std::int64_t size)> replace_from;
    bool may_be_refused;  // as saved over, by the readers that give the HDF5 library the name
    bool kept_link;       // the file read keeps a second name (a backup link made before the save)
    bool moved = false;   // no save: the user moves the file to another name in its folder
  };
  const When whens[] = {
      {"at the last byte", [](std::int64_t size) { return size - 1; }, false, false},
      {"at the first read", [](std::int64_t) { return std::int64_t(0); }, true, false},
      {"at the first read, a backup link kept", [](std::int64_t) { return std::int64_t(0); }, true, true},
      // The same bytes under another name: read as they were before, never refused.
      {"moved within its folder at the first read", [](std::int64_t) { return std::int64_t(0); }, false, false, true},
  };
  for (const When& when : whens) {
    SCOPED_TRACE(when.name);
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = QDir(tmp.path()).filePath("disk");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString target = QDir(dir).filePath(fmt.file);
    fmt.write(target);
    const std::int64_t size = QFileInfo(target).size();
    if (when.kept_link) {
      ASSERT_EQ(::link(QFile::encodeName(target).constData(),
                       QFile::encodeName(QDir(tmp.path()).filePath("backup")).constData()),
                0);
    }
    const QString newer = QDir(tmp.path()).filePath("newer");
    {
      QFile f(newer);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      ASSERT_EQ(f.write(QByteArray(100, 'x')), 100);
    }
    int wait_status = 0;
    const std::string msg = in_child(
        [&]() -> std::string {
          if (!fault_injection::reaches_libraries()) return "skipped";
          Plan plan;
          plan.folder = QFile::encodeName(dir).toStdString();
          plan.replace_with = QFile::encodeName(newer).toStdString();
          if (when.moved) plan.move_to = QFile::encodeName(QDir(dir).filePath("moved")).toStdString();
          plan.replace_from = when.replace_from(size);
          fault_injection::arm(plan);
          fmt.read(target);
          const auto counts = fault_injection::read_counts();
          fault_injection::disarm();
          return "returned after " + std::to_string(counts.reads) + " reads, " + std::to_string(counts.replaced) + " replaced";
        },
        wait_status);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << child_ending(wait_status);
    ASSERT_NE(msg, "skipped");
    const std::string refused = "another file was saved over it while it was read";
    if (when.may_be_refused && msg.rfind("error", 0) == 0 && msg.find(refused) != std::string::npos) continue;
    EXPECT_EQ(msg.rfind("returned after ", 0), 0u) << msg;
    EXPECT_NE(msg.find(", 1 replaced"), std::string::npos) << "the new version was not saved during the read: " << msg;
  }
}

/// The descriptors this process holds open.
int open_descriptors() {
  return static_cast<int>(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

TEST(ReadDescriptors, EveryReadFailedOrNotLeavesNoDescriptorOpen) {
  // Each reader on files it refuses (no file, a folder, nothing in it, no format at all, its own
  // format cut short at the header or half-way) and on its own file: each road out of a reader,
  // thrown or returned, closes what it opened.
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  int index = 0;
  for (const ReadFormat& fmt : kReadFormats) {
    SCOPED_TRACE(fmt.name);
    const QString dir = QDir(tmp.path()).filePath(QString::number(index++));
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString good = QDir(dir).filePath(fmt.file);
    fmt.write(good);
    QFile gf(good);
    ASSERT_TRUE(gf.open(QIODevice::ReadOnly));
    const QByteArray bytes = gf.readAll();
    gf.close();
    const auto written = [&](const char* name, const QByteArray& content) {
      const QString p = QDir(dir).filePath(QString(name) + "_" + fmt.file);
      QFile f(p);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      EXPECT_EQ(f.write(content), content.size());
      return p;
    };
    const QString paths[] = {
        QDir(dir).filePath(QString("missing_") + fmt.file),
        dir,
        written("empty", {}),
        written("garbage", QByteArray(700, 'x')),
        written("header", bytes.left(600)),
        written("half", bytes.left(bytes.size() / 2)),
        good,
    };
    try {
      fmt.read(good);  // the libraries' own lasting state is made before the count
    } catch (const std::exception&) {
    }
    const int before = open_descriptors();
    for (const QString& p : paths) {
      try {
        fmt.read(p);
      } catch (const std::exception&) {
      }
      EXPECT_EQ(open_descriptors(), before) << "after reading " << QFileInfo(p).fileName().toStdString();
    }
  }
}

TEST(ReadByOtherNames, EveryReaderReadsItsFileByEveryNameItHas) {
  // The file read by descriptor, and the libraries given its /proc link, whatever name it was
  // opened by: relative to the working folder, a symbolic link to it, through a linked folder,
  // a hard link, a name of odd characters.
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  std::vector<std::vector<QString>> names;
  std::size_t i = 0;
  for (const ReadFormat& fmt : kReadFormats) {
    const QString dir = QDir(tmp.path()).filePath(QString::number(i++));
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString file = QDir(dir).filePath(fmt.file);
    fmt.write(file);
    const QString odd = QDir(dir).filePath(QString::fromUtf8("a b\n\xc3\xbc' (deleted) ") + fmt.file);
    const QString link = QDir(dir).filePath(QString("link_") + fmt.file);
    const QString hard = QDir(dir).filePath(QString("hard_") + fmt.file);
    const QString folder = dir + "_linked";
    EXPECT_TRUE(QFile::copy(file, odd));
    EXPECT_TRUE(QFile::link(file, link));
    EXPECT_EQ(::link(QFile::encodeName(file).constData(), QFile::encodeName(hard).constData()), 0);
    EXPECT_TRUE(QFile::link(dir, folder));
    names.push_back({QDir(dir).dirName() + "/" + fmt.file, link, hard, QDir(folder).filePath(fmt.file), odd});
  }
  int wait_status = 0;
  const std::string msg = in_child(
      [&]() -> std::string {
        if (!QDir::setCurrent(tmp.path())) return "no working folder";
        std::string failed;
        std::size_t k = 0;
        for (const ReadFormat& fmt : kReadFormats) {
          for (const QString& name : names[k]) {
            try {
              fmt.read(name);
            } catch (const std::exception& e) {
              failed += std::string(fmt.name) + ": " + e.what() + "\n";
            }
          }
          ++k;
        }
        return failed.empty() ? "returned" : "error" + std::string(1, '\0') + failed;
      },
      wait_status);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << child_ending(wait_status);
  EXPECT_EQ(msg, "returned");
}

TEST(ReadWithoutProc, EveryReaderReadsItsFileWhereNoProcessFilesAreMounted) {
  // A system or a sandbox without /proc mounted: the readers read by the descriptor they opened
  // all the same (in a child, an empty folder mounted over /proc in a mount namespace of its own).
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  std::vector<QString> paths;
  for (const ReadFormat& fmt : kReadFormats) {
    const QString dir = QDir(tmp.path()).filePath(QString::number(paths.size()));
    ASSERT_TRUE(QDir().mkpath(dir));
    paths.push_back(QDir(dir).filePath(fmt.file));
    fmt.write(paths.back());
  }
  int wait_status = 0;
  const std::string msg = in_child(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
          return "skipped";
        std::string failed;
        std::size_t i = 0;
        for (const ReadFormat& fmt : kReadFormats) {
          try {
            fmt.read(paths[i]);
          } catch (const std::exception& e) {
            failed += std::string(fmt.name) + ": " + e.what() + "\n";
          }
          ++i;
        }
        return failed.empty() ? "returned" : "error" + std::string(1, '\0') + failed;
      },
      // The child leaves at once: with /proc hidden, the leak checker run at a normal exit
      // cannot list the threads and fails the child.
      wait_status, ChildExit::immediate);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << child_ending(wait_status);
  if (msg == "skipped") GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(msg, "returned");
}

INSTANTIATE_TEST_SUITE_P(Readers, ShortReads, ::testing::ValuesIn(kReadFormats),
                         [](const ::testing::TestParamInfo<ReadFormat>& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// The zolvix executable ignores SIGXFSZ from its start: a save past the file size limit is a
// reported failure, not the death of the process. Its screenshot option is a save it makes
// without any extension loaded.
TEST(HostExecutable, ASaveUnderAFileSizeLimitIsReportedInsteadOfKillingTheProcess) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  ASSERT_TRUE(QDir(tmp.path()).mkdir("extensions"));
  QProcess host;
  host.setChildProcessModifier([] {
    // The test process ignores the signal and an ignored signal stays ignored across exec:
    // the executable must ignore it by itself.
    std::signal(SIGXFSZ, SIG_DFL);
    rlimit rl{};
    ::getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = 100;  // far less than any screenshot
    ::setrlimit(RLIMIT_FSIZE, &rl);
  });
  host.start(ZOLVIX_EXECUTABLE, {"--extensions", QDir(tmp.path()).filePath("extensions"), "--screenshot",
                                 QDir(tmp.path()).filePath("shot.png"), "--delay", "0"});
  ASSERT_TRUE(host.waitForStarted(60000)) << host.errorString().toStdString();
  ASSERT_TRUE(host.waitForFinished(300000));
  const std::string err = host.readAllStandardError().toStdString();
  ASSERT_EQ(host.exitStatus(), QProcess::NormalExit) << "the process was killed: " << err;
  EXPECT_EQ(host.exitCode(), 1) << err;
  EXPECT_NE(err.find("could not be saved"), std::string::npos) << err;
}

}  // namespace

}  // namespace test_fileio_failing_disk
