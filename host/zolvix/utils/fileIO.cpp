// FileIO: shared helpers, dispatch by extension, label maps, raw containers, curves, PNG.

#include "zolvix/utils/fileIO.h"

#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <png.h>
#include <unistd.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <bit>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zolvix/utils/fileIO_p.h"

VOXMARK_LOGGER(lcFileIO, "zolvix.utils.fileIO")

static_assert(std::endian::native == std::endian::little,
              "the raw containers are little-endian and read without byte swapping");

namespace zolvix {

FileIOError::FileIOError(const QString& path, const std::string& problem)
    : std::runtime_error(path.toStdString() + ": " + problem), path_(path), problem_(problem) {}

namespace fileio {

void fail(const QString& path, const std::string& problem) { throw FileIOError(path, problem); }

std::string local_path(const QString& path) { return QFile::encodeName(path).toStdString(); }

std::int64_t existing_file_size(const QString& path) {
  if (path.isEmpty()) fail(path, "no file name given");
  QFileInfo fi(path);
  if (!fi.exists()) fail(path, "file does not exist");
  if (!fi.isFile()) fail(path, "not a regular file");
  return fi.size();
}

OpenedFile::OpenedFile(const QString& path) : path_(path) {
  existing_file_size(path);  // the clear errors for no name, a missing file, a folder
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) fail(path, "cannot open: " + f.errorString().toStdString());
  struct stat st {};
  if (::fstat(f.handle(), &st) != 0) fail(path, "cannot open: " + errno_text(errno));
  // What was renamed over the path after the check above is what was opened.
  if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
  fd_ = ::fcntl(f.handle(), F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) fail(path, "cannot open: " + errno_text(errno));
  size_ = static_cast<std::int64_t>(st.st_size);
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
}  // namespace

std::string OpenedFile::same_file() const {
  struct stat mine {}, st {};
  if (::fstat(fd_, &mine) != 0) fail(path_, "cannot open: " + errno_text(errno));
  std::string name = "/proc/self/fd/" + std::to_string(fd_);
  if (::stat(name.c_str(), &st) == 0 && same_inode(st, mine)) return name;
  // No /proc (a system or sandbox without it): the path, while it still names the file opened.
  name = local_path(path_);
  if (::stat(name.c_str(), &st) == 0 && same_inode(st, mine)) return name;
  throw ReadFailure(path_, "cannot open: another file was saved over it while it was read");
}

void OpenedFile::open(QFile& f) const {
  const int fd = ::open(same_file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path_, "cannot open: " + errno_text(errno));
  struct stat mine {}, st {};
  if (::fstat(fd, &st) != 0 || ::fstat(fd_, &mine) != 0 || !same_inode(st, mine)) {
    ::close(fd);
    throw ReadFailure(path_, "cannot open: another file was saved over it while it was read");
  }
  if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    fail(path_, "cannot open: " + f.errorString().toStdString());
  }
}

QString lower_suffix(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  qsizetype first = 0;
  while (first < name.size() && name[first] == '.') ++first;
  const qsizetype dot = name.lastIndexOf('.');
  if (dot < first) return {};
  return name.mid(dot).toLower();
}

static_assert(sizeof(std::ptrdiff_t) == sizeof(std::int64_t) && sizeof(std::size_t) == sizeof(std::int64_t),
              "element and byte counts of arrays are int64");

std::int64_t checked_bytes(const QString& path, const nd::Shape& shape, std::size_t itemsize) {
  // The lengths must be those of an array this machine can index whatever the element count:
  // an axis of length 0 makes the array empty, but code that multiplies two other axes (a plane,
  // a row of bytes) would still overflow. So the product of the non-zero lengths times the
  // element size must fit a byte count, empty or not.
  std::int64_t span = static_cast<std::int64_t>(itemsize);
  bool empty = false;
  for (auto d : shape) {
    if (d < 0) fail(path, "negative array length in " + nd::shape_str(shape));
    if (d == 0) {
      empty = true;
      continue;
    }
    if (__builtin_mul_overflow(span, d, &span))
      fail(path, "declared array " + nd::shape_str(shape) + " is impossibly large");
  }
  return empty ? 0 : span;
}

// ---- atomic writes ---------------------------------------------------------------------------

std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// ---- failed reads ----------------------------------------------------------------------------

namespace {

std::optional<std::string> shortened_text(std::int64_t now, std::int64_t size_then, std::int64_t end) {
  if (now < 0 || now >= size_then) return std::nullopt;
  return "the file was shortened while it was read (it now holds " + std::to_string(now) +
         " bytes; the data reaches byte " + std::to_string(end) + ")";
}

}  // namespace

std::optional<std::string> shortened_since(int fd, std::int64_t size_then, std::int64_t end) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return shortened_text(static_cast<std::int64_t>(st.st_size), size_then, end);
}

std::optional<std::string> shortened_since(const QString& path, std::int64_t size_then, std::int64_t end) {
  struct stat st {};
  if (::stat(local_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return shortened_text(static_cast<std::int64_t>(st.st_size), size_then, end);
}

std::string read_failure(int fd, std::int64_t size_then, std::int64_t at, std::int64_t n, int err) {
  if (err != 0) return "read error: " + errno_text(err);
  if (auto cut = shortened_since(fd, size_then, at + n)) return *cut;
  return "truncated or corrupt: " + std::to_string(n) + " bytes at offset " + std::to_string(at) +
         " reach past the end of the file (of " + std::to_string(size_then) + " bytes)";
}

void fail_read(const QString& path, int fd, std::int64_t size_then, std::int64_t at, std::int64_t n, int err,
               const std::string& context) {
  const bool outside = err != 0 || shortened_since(fd, size_then, at + n);
  const std::string why = context + read_failure(fd, size_then, at, n, err);
  if (outside) throw ReadFailure(path, why);
  fail(path, why);
}

void fail_read(const QString& path, QFile& f, std::int64_t size_then, std::int64_t at, std::int64_t n,
               const std::string& context) {
  if (f.error() == QFileDevice::ReadError) {
    std::string why = f.errorString().toStdString();  // the system's text for the read's errno
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z' && (why.size() < 2 || !(why[1] >= 'A' && why[1] <= 'Z')))
      why[0] = static_cast<char>(why[0] - 'A' + 'a');
    throw ReadFailure(path, context + "read error: " + why);
  }
  fail_read(path, f.handle(), size_then, at, n, 0, context);
}


ReadWatch::ReadWatch(const OpenedFile& file)
    : path_(file.path()), fd_(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0)), size_then_(file.size()) {}

ReadWatch::~ReadWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ReadWatch::check(const std::string& context) const {
  // Without a descriptor of its own (none left), the file at the path is the best guess.
  const auto cut = fd_ >= 0 ? shortened_since(fd_, size_then_, size_then_) : shortened_since(path_, size_then_, size_then_);
  if (cut) throw ReadFailure(path_, context + *cut);
}

namespace {

/// The file that a save to `path` replaces: the path itself, or the end of its chain of
/// symbolic links (each relative link taken relative to the folder of the link that holds it).
/// A chain that does not end (a loop) is a FileIOError, as the system reports it.
std::string final_link_target(const QString& path) {
  std::string cur = local_path(path);
  // The system's own limit on links followed in one path.
  constexpr int kMaxLinks = 40;
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    if (followed == kMaxLinks) fail(path, errno_text(ELOOP));
    std::vector<char> buf(static_cast<std::size_t>(std::max<off_t>(st.st_size, PATH_MAX)) + 1);
    const ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) fail(path, "cannot follow the symbolic link " + cur + ": " + errno_text(errno));
    std::string link(buf.data(), static_cast<std::size_t>(n));
    if (link.empty()) fail(path, "the symbolic link " + cur + " is empty");
    if (link[0] != '/') {
      const std::size_t slash = cur.rfind('/');
      if (slash != std::string::npos) link = cur.substr(0, slash + 1) + link;
    }
    cur = std::move(link);
  }
}

// A save marks its temporary file as in use with a lock that the system holds for as long as
// the save's descriptor is open and drops when the process ends however it ends (a kill
// included): an open-file-description lock (F_OFD_SETLK). Unlike a process-owned fcntl lock,
// it is not dropped when a library opens and closes the temporary file by its name, and it is
// refused to another save in the same process as well as in another process; unlike a process
// number written into the name, it cannot be mistaken for a living save when the number is
// reused or belongs to another machine sharing the folder. flock() would do as well, but the
// HDF5 library takes flock() locks on the files it opens (the temporary file of a v7.3 MAT
// save among them), which would conflict with ours; the two kinds do not.

/// Locks the whole of the open file `fd` (F_WRLCK or F_RDLCK) without waiting; 0 or the errno.
int lock_whole_file(int fd, short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;  // to the end of the file, however long it grows
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0 ? 0 : errno;
}

/// Whether `name` is a temporary file name that a save of the target whose temporary names
/// begin with `prefix` (".<name>.") makes: the prefix, 8 lower-case hex digits and ".tmp".
bool is_temporary_name(const std::string& name, const std::string& prefix) {
  constexpr std::size_t kDigits = 8;
  if (name.size() != prefix.size() + kDigits + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(prefix.size() + kDigits, 4, ".tmp") != 0)
    return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + kDigits; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return true;
}

/// Removes the temporary files beside the target (those whose names begin with `prefix`) that
/// no running save holds: saves that were killed or lost their machine before they could
/// remove them. A file that some save still writes is locked and stays; so does anything that
/// is not a regular file. Nothing here fails the save: a file that cannot be examined stays.
void remove_stale_temporaries(const std::string& folder, const std::string& prefix, const std::string& own) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(dir))
    if (is_temporary_name(e->d_name, prefix)) candidates.push_back(folder + e->d_name);
  ::closedir(dir);
  for (const std::string& name : candidates) {
    if (name == own) continue;
    struct stat seen {};
    if (::lstat(name.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) continue;
    // A read lock needs a descriptor open for reading, a write lock one open for writing; a
    // file without read permission (a save keeps the permissions of the file it replaces) is
    // tried for writing.
    short type = F_RDLCK;
    int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
      type = F_WRLCK;
      fd = ::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) continue;
    struct stat st {};
    // The lock shows that no save holds the file; the name must still be that file when it is
    // removed (a save creates its file first and locks it right after, and looks again whether
    // its name is still its file once it holds the lock).
    if (::fstat(fd, &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino && lock_whole_file(fd, type) == 0) {
      struct stat now {};
      if (::lstat(name.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        if (::unlink(name.c_str()) == 0)
          qCInfo(lcFileIO, "removed %s, left behind by a save that did not finish",
                 qPrintable(QFile::decodeName(QByteArray::fromStdString(name))));
        else if (errno != ENOENT)
          qCWarning(lcFileIO, "cannot remove %s, left behind by a save that did not finish: %s",
                    qPrintable(QFile::decodeName(QByteArray::fromStdString(name))), std::strerror(errno));
      }
    }
    ::close(fd);
  }
}

}  // namespace

AtomicWriter::AtomicWriter(const QString& target) : path_(target), target_(target) {
  if (target.isEmpty()) fail(target, "no file name given");
  // A symbolic link stays a link: the file at the end of its chain is replaced.
  target_local_ = final_link_target(target);
  target_ = QFile::decodeName(QByteArray::fromStdString(target_local_));
  const QFileInfo fi(target_);
  if (fi.exists() && !fi.isFile()) fail(target, "the target exists and is not a regular file");
  const QDir dir = fi.absoluteDir();
  if (!dir.exists()) fail(target, "the folder " + dir.path().toStdString() + " does not exist");
  // The temporary name ".<name>.<8 hex digits>.tmp" must stay within the file system's limit
  // on the bytes of a name: the target's name is cut to fit, on a character boundary of its
  // encoded (UTF-8) form.
  const std::size_t slash = target_local_.rfind('/');
  std::string base = slash == std::string::npos ? target_local_ : target_local_.substr(slash + 1);
  constexpr std::size_t kDecoration = 1 + 1 + 8 + 4;  // ".", ".", the random digits, ".tmp"
  std::size_t keep = std::min<std::size_t>(base.size(), NAME_MAX - kDecoration);
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  base.resize(keep);
  const std::string folder = local_path(dir.path()) + "/";
  const std::string prefix = "." + base + ".";
  // open(O_EXCL) with mode 0666 lets the umask decide the permissions, like a plain create.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char random[16];
    std::snprintf(random, sizeof random, "%08x.tmp", QRandomGenerator::global()->generate());
    const std::string candidate = folder + prefix + random;
    const int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) fail(target, "cannot create a temporary file beside it: " + errno_text(errno));
      continue;
    }
    // Held until the file is renamed over the target or removed (see lock_whole_file). Another
    // save that looks for stale temporaries may have locked the new file in the moment before
    // this lock, and then removes it: the name is taken anew.
    if (const int err = lock_whole_file(fd, F_WRLCK)) {
      if (err == EAGAIN || err == EACCES) {
        ::close(fd);
        continue;
      }
      // A file system without locks: the file stays unmarked, and no save on it can tell a
      // stale temporary from a living one, so none removes any.
      if (err != ENOLCK && err != EINVAL && err != EOPNOTSUPP) {
        ::unlink(candidate.c_str());
        ::close(fd);
        fail(target, "cannot lock the temporary file beside it: " + errno_text(err));
      }
      fd_ = fd;
    } else {
      struct stat mine {}, named {};
      if (::fstat(fd, &mine) != 0 || ::lstat(candidate.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
          mine.st_ino != named.st_ino) {
        ::close(fd);
        continue;
      }
      // A second descriptor of the same open file keeps the lock while commit() closes the
      // first one to see its errors, up to the rename.
      lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (lock_fd_ < 0) {
        const int dup_err = errno;
        ::unlink(candidate.c_str());
        ::close(fd);
        fail(target, "cannot create a temporary file beside it: " + errno_text(dup_err));
      }
      fd_ = fd;
    }
    temp_local_ = candidate;
    temp_ = QFile::decodeName(QByteArray::fromStdString(candidate));
    if (fi.exists()) {  // keep the permissions of the file we replace
      struct stat st {};
      if (::stat(target_local_.c_str(), &st) == 0)
        ::fchmod(fd_, st.st_mode & 07777);
    }
    remove_stale_temporaries(folder, prefix, temp_local_);
    return;
  }
  fail(target, "cannot create a temporary file beside it");
}

AtomicWriter::~AtomicWriter() {
  if (fd_ >= 0) ::close(fd_);
  // Removed while still locked, so that no other save takes it for a stale one and removes a
  // file of the same name made meanwhile.
  if (!done_ && !temp_local_.empty() && ::unlink(temp_local_.c_str()) != 0 && errno != ENOENT)
    qCWarning(lcFileIO, "cannot remove the temporary file %s: %s", qPrintable(temp_), std::strerror(errno));
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::mutex& hdf5_mutex() {
  static std::mutex m;
  return m;
}

int AtomicWriter::try_write(const void* data, std::int64_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t put = ::write(fd_, p, static_cast<std::size_t>(std::min<std::int64_t>(n, std::int64_t(1) << 30)));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    p += put;
    n -= put;
  }
  return 0;
}

void AtomicWriter::write(const void* data, std::int64_t n) {
  if (const int err = try_write(data, n)) fail(path_, "cannot write: " + errno_text(err));
}

void AtomicWriter::commit() {
  const std::string& tmp = temp_local_;
  const int own = fd_;
  fd_ = -1;
  if (::close(own) != 0 && errno != EINTR) fail(path_, "cannot write: " + errno_text(errno));
  // The data must be on the disk before the rename makes it the file: some failures (a full
  // disk on network and copy-on-write file systems, I/O errors) only show when it is flushed.
  // The file is opened anew since a library may have written it through its own handle.
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path_, "cannot reopen the written data: " + errno_text(errno));
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  const int err = rc != 0 ? errno : 0;
  ::close(fd);
  if (err) fail(path_, "cannot write: " + errno_text(err));
  if (::rename(tmp.c_str(), target_local_.c_str()) != 0)
    fail(path_, "cannot replace the file: " + errno_text(errno));
  done_ = true;
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

// ---- small conversions -----------------------------------------------------------------------

nd::Array colour_to_grey(const nd::Array& image) {
  const auto& s = image.shape();
  if (s.empty() || (s.back() != 3 && s.back() != 4))
    throw nd::ArrayError("colour image expected with 3 or 4 channels last, got " + nd::shape_str(s));
  nd::Shape out_shape(s.begin(), s.end() - 1);
  const std::int64_t n = nd::shape_size(out_shape);
  const std::int64_t ch = s.back();
  nd::Array out = uninitialised(image.dtype(), out_shape);
  nd::dispatch(image.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bool>) {
      throw nd::ArrayError("boolean colour image");
    } else {
      const T* in = image.data<T>();
      T* o = out.data<T>();
      const float wr = 0.299f, wg = 0.587f, wb = 0.114f;
      for (std::int64_t i = 0; i < n; ++i) {
        const T* px = in + i * ch;
        float g = wr * static_cast<float>(px[0]);
        g = g + wg * static_cast<float>(px[1]);
        g = g + wb * static_cast<float>(px[2]);
        if constexpr (std::is_floating_point_v<T>) {
          o[i] = static_cast<T>(g);
        } else {
          // Truncate toward zero, saturating to the type's range.
          const double lo = static_cast<double>(std::numeric_limits<T>::min());
          const double hi = static_cast<double>(std::numeric_limits<T>::max());
          double t = std::trunc(static_cast<double>(g));
          if (std::isnan(t)) t = 0;
          o[i] = static_cast<T>(std::clamp(t, lo, hi));
        }
      }
    }
  });
  return out;
}

nd::Array grey_alpha_as(const nd::Array& image, int channels) {
  const auto& s = image.shape();
  if (s.empty() || s.back() != 2 || (channels != 1 && channels != 3 && channels != 4))
    throw nd::ArrayError("grey and alpha image expected with 2 channels last, got " + nd::shape_str(s));
  nd::Shape out_shape(s.begin(), s.end() - 1);
  const std::int64_t n = nd::shape_size(out_shape);
  if (channels > 1) out_shape.push_back(channels);
  nd::Array out = uninitialised(image.dtype(), out_shape);
  nd::dispatch(image.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* in = image.data<T>();
    T* o = out.data<T>();
    for (std::int64_t i = 0; i < n; ++i) {
      const T grey = in[2 * i];
      for (int c = 0; c < std::min(channels, 3); ++c) o[i * channels + c] = grey;
      if (channels == 4) o[i * 4 + 3] = in[2 * i + 1];
    }
  });
  return out;
}

nd::Array tiff_grey(const TiffRead& t) {
  if (t.samples == 2) return grey_alpha_as(t.data, 1);
  return t.samples > 1 ? colour_to_grey(t.data) : t.data;
}

std::optional<nd::Array> pick_volume(const nd::Dict& record, bool prefer_octa) {
  static const char* const kVolumeKeys[] = {"volume", "oct", "imgMat", "imageMat", "data"};
  auto numeric = [](const nd::Value* v) {
    return v && v->is_array() && v->as_array().dtype() != nd::DType::boolean &&
           v->as_array().ndim() >= 2;
  };
  if (prefer_octa && numeric(record.find("octa"))) return record.find("octa")->as_array();
  for (const char* key : kVolumeKeys)
    if (numeric(record.find(key))) return record.find(key)->as_array();
  if (!prefer_octa && numeric(record.find("octa"))) return record.find("octa")->as_array();
  for (const auto& [key, v] : record)
    if (numeric(&v)) return v.as_array();
  return std::nullopt;
}

nd::Array uninitialised(nd::DType dtype, const nd::Shape& shape) {
  // The array library's own allocator: volume-sized buffers come mapped in huge pages, so the
  // reader's first touch of each page costs a fraction of what a heap block's 4 KiB faults do.
  return nd::Array::uninitialized(dtype, shape);
}

nd::Array as_volume(const nd::Array& a) {
  if (a.ndim() == 2) return a.reshape({1, a.dim(0), a.dim(1)});
  return a;
}

// ---- JSON ------------------------------------------------------------------------------------

namespace {

/// The numbers of a curve while it is read, in text (row-major) order. Integers are kept as
/// int64 until the first float, null or integer beyond the int64 range; from then on all are
/// doubles (null as NaN), as the array will be float64. Kept in blocks that grow to 512 KiB: the
/// numbers grow without the copy and the spare half of a vector that doubles, and without an
/// allocation every few numbers, so a number costs 8 bytes while it is read.
struct JsonNumbers {
  bool floating = false;
  std::size_t size = 0;
  std::vector<std::unique_ptr<std::uint64_t[]>> blocks;  // int64 or double bit patterns
  std::uint64_t* next = nullptr;
  std::uint64_t* end = nullptr;

  static std::size_t block_size(std::size_t k) { return std::size_t(512) << std::min<std::size_t>(k, 7); }
  void push(std::uint64_t bits) {
    if (next == end) {
      const std::size_t n = block_size(blocks.size());
      blocks.push_back(std::make_unique_for_overwrite<std::uint64_t[]>(n));
      next = blocks.back().get();
      end = next + n;
    }
    *next++ = bits;
    ++size;
  }
  /// Calls f(first, count) on each block's numbers in order.
  template <class F> void each_block(F&& f) {
    std::size_t left = size;
    for (std::size_t k = 0; k < blocks.size() && left > 0; ++k) {
      const std::size_t n = std::min(left, block_size(k));
      f(k, blocks[k].get(), n);
      left -= n;
    }
  }
  void push_int(std::int64_t v) {
    push(floating ? std::bit_cast<std::uint64_t>(static_cast<double>(v)) : std::bit_cast<std::uint64_t>(v));
  }
  void push_double(double v) {
    if (!floating) {
      each_block([](std::size_t, std::uint64_t* b, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
          b[i] = std::bit_cast<std::uint64_t>(static_cast<double>(std::bit_cast<std::int64_t>(b[i])));
      });
      floating = true;
    }
    push(std::bit_cast<std::uint64_t>(v));
  }
  /// The array of `shape`: each block is released once it is copied, so the numbers are held
  /// twice only a block at a time.
  nd::Array take_array(nd::Shape shape) {
    nd::Array a = uninitialised(floating ? nd::DType::f64 : nd::DType::i64, std::move(shape));
    auto* out = static_cast<std::uint64_t*>(a.raw());
    each_block([&](std::size_t k, std::uint64_t* b, std::size_t n) {
      std::memcpy(out, b, n * sizeof *b);
      out += n;
      blocks[k].reset();
    });
    return a;
  }
};

/// Reads a JSON text from the parser's events straight into our values: objects into dicts
/// (a repeated key keeps its first place and takes its last value), lists into lists, and the
/// members of the objects named by `arrays` into nd arrays as they are read. Nesting, keys and
/// values are checked against their bounds when they are read, so a hostile text is refused
/// at the value that crosses a bound, without building what came before it into a document.
class JsonReader {
 public:
  using json = nlohmann::ordered_json;

  JsonReader(const QString& path, const std::string& what, const JsonLimits& limits, const JsonArrays& arrays)
      : path_(path), what_(what), limits_(limits), arrays_(arrays) {
    frames_.reserve(kMaxDepth + 1);
    lists_.resize(kMaxDepth + 1);
    dicts_.resize(kMaxDepth + 1);
    recent_keys_.resize(kMaxDepth + 1);
  }

  bool null() { return number(std::numeric_limits<double>::quiet_NaN(), nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return whole(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    // Beyond the int64 range: the nearest double, never wrapped.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return number(static_cast<double>(v), nd::Value(static_cast<double>(v)));
    return whole(static_cast<std::int64_t>(v));
  }
  bool number_float(json::number_float_t v, const json::string_t&) { return number(v, nd::Value(v)); }
  bool string(json::string_t& v) { return scalar(nd::Value(std::move(v))); }
  bool binary(json::binary_t&) { return scalar(nd::Value()); }  // not in JSON texts
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (++keys_ > limits_.keys) fail(path_, what_ + " holds more than " + std::to_string(limits_.keys) + " keys");
    frames_.back().key = std::move(k);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

  nd::Value take() { return std::move(root_); }

 private:
  enum class Kind {
    object,
    list,
    numbers,  // a list of an array (the array itself or one of its rows)
    skipped,  // at an array's place but no array: its values are counted, not kept
  };
  struct Frame {
    Kind kind = Kind::list;
    bool array_place = false;  // the value of a member that is read as an array
    std::uint32_t paths = 0;   // objects: the `arrays` paths whose first keys lead here
    std::size_t depth = 0;     // its place in frames_; its entries are in lists_/dicts_ there
    std::string key;  // objects: the key whose value is read now
    // lists: whether every value so far is a number of one kind, all integers (int64) or all
    // floats; those numbers wait in pending_ (the innermost open list is the only one that can
    // hold them) instead of in `list`.
    bool packing = true;
    bool packed_floats = false;
    // numbers: the axis of the array this list is on (0 at the array's place), how many
    // elements it has and the lengths of an element's axes (none while they are numbers).
    int axis = 0;
    std::int64_t count = 0;
    nd::Shape inner;
  };

  /// Where the next value goes; nesting and the bound on its values are checked here.
  struct Place {
    Frame* parent;
    bool array_place;    // the value of a member read as an array
    bool in_array;       // inside an array's place: counted as an array's value
    std::uint32_t paths; // for an object here: the paths its keys may continue
  };
  Place place_next() {
    if (frames_.size() > static_cast<std::size_t>(kMaxDepth))
      fail(path_, what_ + " is nested deeper than " + std::to_string(kMaxDepth) + " levels");
    Place p{frames_.empty() ? nullptr : &frames_.back(), false, false, 0};
    if (!p.parent) {
      p.paths = arrays_.empty() ? 0 : (std::uint32_t(1) << arrays_.size()) - 1;
    } else if (p.parent->kind == Kind::numbers || p.parent->kind == Kind::skipped) {
      p.in_array = true;
    } else if (p.parent->kind == Kind::object) {
      const std::size_t level = frames_.size() - 1;  // keys from the root to the parent
      for (std::size_t i = 0; i < arrays_.size(); ++i) {
        if (!(p.parent->paths >> i & 1)) continue;
        if (arrays_[i].size() == level) p.array_place = true;
        else if (arrays_[i][level] == p.parent->key) p.paths |= std::uint32_t(1) << i;
      }
      p.in_array = p.array_place;
    }
    if (p.in_array) {
      if (++array_values_ > limits_.array_values)
        fail(path_, what_ + " holds more than " + std::to_string(limits_.array_values) + " values in its curves");
    } else if (++values_ > limits_.values) {
      fail(path_, what_ + " holds more than " + std::to_string(limits_.values) + " values");
    }
    return p;
  }

  /// Puts a finished value where it belongs (its place was taken by place_next()).
  void put(Frame* parent, nd::Value v) {
    if (!parent) root_ = std::move(v);
    else if (parent->kind == Kind::object) dicts_[parent->depth].set(std::move(parent->key), std::move(v));
    else {
      unpack(*parent);
      nd::List& list = lists_[parent->depth];
      const std::size_t room = list.capacity();
      list.push_back(std::move(v));
      // A long list grows with realloc, which moves its pages rather than its values; its new
      // room is asked in huge pages: written as the list grows, they cost far fewer page faults.
      if (list.capacity() != room && list.capacity() >= kKeptScratch)
        advise_huge(list.data(), list.capacity() * sizeof(nd::Value));
    }
  }
  /// Asks for huge pages on the whole 2 MiB pages of [p, p + bytes), a block of our own not yet
  /// touched; a hint only, nothing changes when the kernel does not take it.
  static void advise_huge(void* p, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    const auto first = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  /// A number as the next value of `parent`: kept in pending_ while the list holds numbers of
  /// one kind only, else a value of the list.
  void put_number(Frame* parent, bool floating, std::uint64_t bits, nd::Value v) {
    if (parent && parent->kind == Kind::list && parent->packing &&
        (pending_.empty() || parent->packed_floats == floating)) {
      parent->packed_floats = floating;
      pending_.push_back(bits);
      return;
    }
    put(parent, std::move(v));
  }
  /// The list `f` takes a value that is no number of its kind: its waiting numbers become
  /// values of the list, as they would have been read.
  void unpack(Frame& f) {
    if (!f.packing) return;
    f.packing = false;
    nd::List& list = lists_[f.depth];
    list.reserve(pending_.size() + 1);
    for (const std::uint64_t bits : pending_) {
      if (f.packed_floats) list.emplace_back(std::bit_cast<double>(bits));
      else list.emplace_back(std::bit_cast<std::int64_t>(bits));
    }
    release_pending();
  }
  void release_pending() {
    // A long list leaves no large buffer behind; a short one keeps it for the next list.
    if (pending_.capacity() > (std::size_t(1) << 16)) std::vector<std::uint64_t>().swap(pending_);
    else pending_.clear();
  }
  /// A list of `f` as it closes: the numbers of one kind it waited with become an array when
  /// there are kPackedList of them or more, else the values of the list.
  nd::Value close_list(Frame& f) {
    if (f.packing && static_cast<std::int64_t>(pending_.size()) >= kPackedList) {
      nd::Array a = uninitialised(f.packed_floats ? nd::DType::f64 : nd::DType::i64,
                                  {static_cast<std::int64_t>(pending_.size())});
      std::memcpy(a.raw(), pending_.data(), pending_.size() * sizeof(std::uint64_t));
      release_pending();
      return a;
    }
    unpack(f);
    return take_exact(lists_[f.depth]);
  }
  /// The values of a list that closes, out of the scratch list of its depth. Lists and dicts are
  /// built in one scratch container per depth, which keeps its room for the next one there; as
  /// they close, their values move into a container of exactly their size: one allocation
  /// each, no spare room. A long list gives its block away instead, cut to its size.
  static nd::List take_exact(nd::List& scratch) { return scratch.take_exact(); }
  /// The array being read holds something that makes it no rectangular array of numbers: it
  /// and its open lists are skipped to their ends, its numbers dropped.
  void skip_array() {
    for (auto f = frames_.rbegin(); f != frames_.rend() && f->kind == Kind::numbers; ++f) {
      f->kind = Kind::skipped;
      if (f->array_place) break;
    }
    numbers_.reset();
  }

  bool scalar(nd::Value v) {
    const Place p = place_next();
    if (p.in_array && !p.array_place) {
      if (p.parent->kind == Kind::numbers) skip_array();
    } else {
      put(p.parent, std::move(v));  // at an array's place too: no array, but one value only
    }
    return true;
  }
  /// The parent is a list of the array: a number may be its next element.
  bool number_fits(Frame& f) {
    if (f.kind != Kind::numbers) return false;
    if (!f.inner.empty()) {  // after rows
      skip_array();
      return false;
    }
    ++f.count;
    return true;
  }
  bool whole(std::int64_t v) {
    const Place p = place_next();
    if (p.in_array && !p.array_place) {
      if (number_fits(*p.parent)) numbers_->push_int(v);
      return true;
    }
    put_number(p.parent, false, std::bit_cast<std::uint64_t>(v), v);
    return true;
  }
  /// A float, or a null (`v` NaN and no value) or an integer beyond int64 (the nearest double).
  bool number(double v, nd::Value value) {
    const Place p = place_next();
    if (p.in_array && !p.array_place) {
      if (number_fits(*p.parent)) numbers_->push_double(v);
      return true;
    }
    if (value.is_float()) put_number(p.parent, true, std::bit_cast<std::uint64_t>(v), std::move(value));
    else put(p.parent, std::move(value));  // null
    return true;
  }

  bool open(bool object) {
    const Place p = place_next();
    if (p.parent && p.parent->kind == Kind::list) unpack(*p.parent);
    Frame f;
    f.array_place = p.array_place;
    if (p.array_place) {
      f.kind = object ? Kind::skipped : Kind::numbers;
      if (!object) numbers_ = std::make_unique<JsonNumbers>();
    } else if (p.in_array) {
      f.kind = Kind::skipped;
      if (p.parent->kind == Kind::numbers) {
        // A list as the next element: up to 8 axes, after no numbers.
        if (!object && p.parent->axis < 7 && (p.parent->count == 0 || !p.parent->inner.empty())) {
          f.kind = Kind::numbers;
          f.axis = p.parent->axis + 1;
        } else {
          skip_array();
        }
      }
    } else {
      f.kind = object ? Kind::object : Kind::list;
      f.paths = object ? p.paths : 0;
    }
    f.depth = frames_.size();
    frames_.push_back(std::move(f));
    return true;
  }

  bool close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    switch (f.kind) {
      case Kind::object: {
        // Objects of the same keys in the same order, one after another at one depth (the
        // records of a list), share one key set.
        nd::Dict& scratch = dicts_[f.depth];
        put(parent, scratch.size() >= kKeptScratch ? std::exchange(scratch, nd::Dict())
                                                   : scratch.take_exact(&recent_keys_[f.depth]));
        break;
      }
      case Kind::list: put(parent, close_list(f)); break;
      case Kind::numbers: {
        if (f.count == 0) {  // an empty list is no array, nor a row of one
          if (f.array_place) put(parent, nd::Value());
          else skip_array();
          break;
        }
        nd::Shape shape{f.count};
        shape.insert(shape.end(), f.inner.begin(), f.inner.end());
        if (f.array_place) {
          put(parent, numbers_->take_array(std::move(shape)));
          numbers_.reset();
        } else if (parent->count == 0) {
          parent->inner = std::move(shape);
          parent->count = 1;
        } else if (parent->inner == shape) {
          ++parent->count;
        } else {
          skip_array();
        }
        break;
      }
      case Kind::skipped:
        if (f.array_place) put(parent, nd::Value());
        break;
    }
    return true;
  }

  const QString& path_;
  const std::string& what_;
  const JsonLimits& limits_;
  const JsonArrays& arrays_;
  static constexpr std::size_t kKeptScratch = std::size_t(1) << 14;
  std::vector<Frame> frames_;
  std::vector<nd::List> lists_;  // by depth: the values of the list open there
  std::vector<nd::Dict> dicts_;  // by depth: the members of the object open there
  std::vector<nd::DictKeys> recent_keys_;  // by depth: the keys of the object closed last there
  std::unique_ptr<JsonNumbers> numbers_;  // of the array being read
  std::vector<std::uint64_t> pending_;    // int64 or double bits of the innermost list
  nd::Value root_;
  std::int64_t keys_ = 0;
  std::int64_t values_ = 0;
  std::int64_t array_values_ = 0;
};

nlohmann::ordered_json array_to_json(const nd::Array& a, std::int64_t& flat, int axis) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (axis == a.ndim()) {
    const std::int64_t i = flat++;
    if (a.dtype() == nd::DType::boolean) return a.get_i64(i) != 0;
    if (nd::is_floating(a.dtype())) return a.get_f64(i);
    if (a.dtype() == nd::DType::u64) return static_cast<std::uint64_t>(a.data<std::uint64_t>()[i]);
    return a.get_i64(i);
  }
  for (std::int64_t k = 0; k < a.dim(axis); ++k) out.push_back(array_to_json(a, flat, axis + 1));
  return out;
}

}  // namespace

nd::Value parse_json(const QString& path, std::string_view text, const std::string& what, const JsonLimits& limits,
                     const JsonArrays& arrays) {
  if (static_cast<std::int64_t>(text.size()) > limits.bytes)
    fail(path, what + " holds more than " + std::to_string(limits.bytes) + " bytes");
  JsonReader reader(path, what, limits, arrays);
  nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &reader);
  return reader.take();
}

namespace {

/// The bytes of an open file, read a block at a time as the JSON parser asks for them: a text
/// that is refused early (nested too deep, past a limit, no JSON) is refused after the blocks
/// that lead to its fault, whatever its length, and the text is never held whole.
class JsonFileBytes {
 public:
  /// `size_then`: the size of the file when its read began.
  JsonFileBytes(const QString& path, QFile& f, const std::string& what, std::int64_t limit, std::int64_t size_then)
      : path_(path), f_(f), what_(what), limit_(limit), size_then_(size_then), buf_(std::size_t(1) << 16) {}
  bool at_end() { return pos_ == len_ && !refill(); }
  char peek() const { return buf_[pos_]; }
  void advance() { ++pos_; }

 private:
  bool refill() {
    if (done_) return false;
    const qint64 n = f_.read(buf_.data(), static_cast<qint64>(buf_.size()));
    if (n < 0) fail_read(path_, f_, size_then_, read_, size_then_ - read_);
    if (n == 0) {
      // The end before the bytes the file held when the read began: the text is cut, not
      // malformed.
      if (read_ < size_then_) fail_read(path_, f_, size_then_, read_, size_then_ - read_);
      done_ = true;
      return false;
    }
    read_ += n;
    if (read_ > limit_) fail(path_, what_ + " holds more than " + std::to_string(limit_) + " bytes");  // it grew
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
  }

  const QString& path_;
  QFile& f_;
  const std::string& what_;
  std::int64_t limit_;
  std::int64_t size_then_;  // the size of the file when the read began
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::int64_t read_ = 0;
  bool done_ = false;
};

/// An input iterator over JsonFileBytes for the parser; every end iterator equals one at the
/// end of the file.
class JsonFileIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  JsonFileIterator() = default;
  explicit JsonFileIterator(JsonFileBytes* bytes) : bytes_(bytes) {}
  char operator*() const { return bytes_->peek(); }
  JsonFileIterator& operator++() {
    bytes_->advance();
    return *this;
  }
  JsonFileIterator operator++(int) {
    JsonFileIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const JsonFileIterator& o) const { return at_end() == o.at_end(); }
  bool operator!=(const JsonFileIterator& o) const { return !(*this == o); }

 private:
  bool at_end() const { return !bytes_ || bytes_->at_end(); }
  JsonFileBytes* bytes_ = nullptr;
};

/// parse_json of the text of an open file that held `size_then` bytes when its read began, read
/// as it is parsed.
nd::Value parse_json_file(const QString& path, QFile& f, const std::string& what, const JsonArrays& arrays,
                          std::int64_t size_then) {
  if (f.size() > kJsonLimits.bytes) fail(path, what + " holds more than " + std::to_string(kJsonLimits.bytes) + " bytes");
  JsonFileBytes bytes(path, f, what, kJsonLimits.bytes, size_then);
  JsonReader reader(path, what, kJsonLimits, arrays);
  nlohmann::ordered_json::sax_parse(JsonFileIterator(&bytes), JsonFileIterator(), &reader);
  return reader.take();
}

}  // namespace

nlohmann::ordered_json value_to_json(const nd::Value& v) {
  switch (v.kind()) {
    case nd::Value::Kind::None: return nullptr;
    case nd::Value::Kind::Bool: return v.as_bool();
    case nd::Value::Kind::Int: return v.as_int();
    case nd::Value::Kind::Float: return v.as_float();
    case nd::Value::Kind::Text: return v.as_text();
    case nd::Value::Kind::Array: {
      const nd::Array& a = v.as_array();
      std::int64_t flat = 0;
      return array_to_json(a, flat, 0);
    }
    case nd::Value::Kind::List: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& e : v.as_list()) out.push_back(value_to_json(e));
      return out;
    }
    case nd::Value::Kind::Dict: {
      // A mapping's keys differ from each other: appended in order, without the search for an
      // existing key that the object's operator[] makes on every insert.
      auto out = nlohmann::ordered_json::object();
      nlohmann::ordered_json::object_t::Container& members = *out.get_ptr<nlohmann::ordered_json::object_t*>();
      members.reserve(v.as_dict().size());
      for (const auto& [k, e] : v.as_dict()) members.emplace_back(k, value_to_json(e));
      return out;
    }
  }
  return nullptr;
}

// ---- raw containers --------------------------------------------------------------------------

std::uint16_t dtype_code(nd::DType t) {
  switch (t) {
    case nd::DType::u8: return 1;
    case nd::DType::u16: return 2;
    case nd::DType::u32: return 3;
    case nd::DType::u64: return 4;
    case nd::DType::i8: return 5;
    case nd::DType::i16: return 6;
    case nd::DType::i32: return 7;
    case nd::DType::i64: return 8;
    case nd::DType::f32: return 9;
    case nd::DType::f64: return 10;
    case nd::DType::boolean: return 0;
  }
  return 0;
}

bool dtype_from_code(std::uint16_t code, nd::DType& out) {
  static const nd::DType table[] = {nd::DType::u8,  nd::DType::u16, nd::DType::u32, nd::DType::u64,
                                    nd::DType::i8,  nd::DType::i16, nd::DType::i32, nd::DType::i64,
                                    nd::DType::f32, nd::DType::f64};
  if (code < 1 || code > 10) return false;
  out = table[code - 1];
  return true;
}

namespace {

constexpr char kVolumeMagic[4] = {'Z', 'V', 'X', 'R'};
constexpr char kCurveMagic[4] = {'Z', 'V', 'X', 'C'};
constexpr std::uint16_t kRawVersion = 1;
constexpr std::uint32_t kMaxRank = 8;

/// Sequential reader over a whole file held in memory only for small headers; the data is
/// read straight into the destination array.
class RawReader {
 public:
  explicit RawReader(const QString& path) : path_(path), file_(path), size_(file_.size()) { file_.open(f_); }
  std::int64_t size() const { return size_; }
  std::int64_t remaining() const { return size_ - f_.pos(); }
  void bytes(void* dst, std::int64_t n, const char* what) {
    if (n > remaining())
      fail(path_, std::string("truncated: ") + what + " needs " + std::to_string(n) +
                      " bytes, the file has " + std::to_string(remaining()) + " left");
    char* p = static_cast<char*>(dst);
    while (n > 0) {
      const qint64 at = f_.pos();
      const qint64 got = f_.read(p, std::min<std::int64_t>(n, std::int64_t(1) << 30));
      if (got <= 0) fail_read(path_, f_, size_, at, n);
      p += got;
      n -= got;
    }
  }
  template <class T> T get(const char* what) {
    T v{};
    bytes(&v, sizeof(T), what);
    return v;
  }
  nd::Array array(nd::DType dt, const nd::Shape& shape, const char* what) {
    const std::int64_t nbytes = checked_bytes(path_, shape, nd::itemsize(dt));
    if (nbytes > remaining())
      fail(path_, std::string("truncated or corrupt: ") + what + " " + nd::shape_str(shape) + " " +
                      std::string(nd::dtype_name(dt)) + " needs " + std::to_string(nbytes) +
                      " bytes, the file has " + std::to_string(remaining()) + " left");
    nd::Array a = uninitialised(dt, shape);
    bytes(a.raw(), nbytes, what);
    return a;
  }
  const QString& path() const { return path_; }

 private:
  QString path_;
  OpenedFile file_;
  std::int64_t size_;
  QFile f_;
};

nd::DType read_dtype(RawReader& r) {
  const auto code = r.get<std::uint16_t>("element type");
  nd::DType dt{};
  if (!dtype_from_code(code, dt)) fail(r.path(), "unknown element type code " + std::to_string(code));
  return dt;
}

nd::Shape read_shape(RawReader& r, std::uint32_t ndim) {
  if (ndim > kMaxRank) fail(r.path(), "corrupt header: " + std::to_string(ndim) + " axes");
  nd::Shape shape(ndim);
  for (auto& d : shape) {
    const auto u = r.get<std::uint64_t>("shape");
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      fail(r.path(), "corrupt header: axis length " + std::to_string(u));
    d = static_cast<std::int64_t>(u);
  }
  return shape;
}

/// The magic and the version that begin a container of ours; `kind` names it in messages.
void read_container_start(RawReader& r, const char (&magic)[4], const char* kind) {
  char found[4];
  r.bytes(found, 4, "magic");
  if (std::memcmp(found, magic, 4) != 0) fail(r.path(), std::string("not a ") + kind + " container (wrong magic)");
  const auto version = r.get<std::uint16_t>("version");
  if (version != kRawVersion) fail(r.path(), "unsupported container version " + std::to_string(version));
}

class RawWriter {
 public:
  explicit RawWriter(const QString& path) : aw_(path) {}
  void bytes(const void* p, std::int64_t n) { aw_.write(p, n); }
  template <class T> void put(T v) { bytes(&v, sizeof(T)); }
  void finish() { aw_.commit(); }

 private:
  AtomicWriter aw_;
};

void check_writable_array(const QString& path, const nd::Array& a, const char* what) {
  if (!a.valid()) fail(path, std::string(what) + " is missing");
  if (a.dtype() == nd::DType::boolean)
    fail(path, std::string(what) + ": boolean arrays are not supported by this format");
  if (a.ndim() > static_cast<int>(kMaxRank))
    fail(path, std::string(what) + ": more than 8 axes");
}

// ".img": geometry "<width>x<frames>" in the file name, depth from the file size.
bool img_geometry(const QString& path, std::int64_t& width, std::int64_t& frames) {
  static const QRegularExpression re("(?<![0-9])([0-9]+)[xX]([0-9]+)(?![0-9])");
  const auto m = re.match(QFileInfo(path).completeBaseName());
  if (!m.hasMatch()) return false;
  bool ok1 = false, ok2 = false;
  width = m.captured(1).toLongLong(&ok1);
  frames = m.captured(2).toLongLong(&ok2);
  return ok1 && ok2 && width > 0 && frames > 0 && width < (1 << 20) && frames < (1 << 20);
}

nd::Array read_img_cube(const QString& path) {
  RawReader r(path);
  std::int64_t width = 0, frames = 0;
  if (!img_geometry(path, width, frames))
    fail(path, "the file name holds no geometry \"<width>x<frames>\" (e.g. \"scan_512x128.img\")");
  const std::int64_t plane = width * frames;
  if (r.size() == 0 || r.size() % plane != 0)
    fail(path, "the file size " + std::to_string(r.size()) + " is not a whole number of " +
                   std::to_string(width) + " x " + std::to_string(frames) + " depth planes");
  return r.array(nd::DType::u8, {frames, r.size() / plane, width}, "cube");
}

void write_img_cube(const QString& path, const nd::Array& v) {
  std::int64_t width = 0, frames = 0;
  if (v.dtype() != nd::DType::u8 || v.ndim() != 3)
    fail(path, ".img cubes hold a 3-D uint8 volume, got " + std::string(nd::dtype_name(v.dtype())) +
                   " " + nd::shape_str(v.shape()));
  if (!img_geometry(path, width, frames) || width != v.dim(2) || frames != v.dim(0))
    fail(path, "the file name must carry the volume's geometry \"" + std::to_string(v.dim(2)) + "x" +
                   std::to_string(v.dim(0)) + "\"");
  RawWriter w(path);
  w.bytes(v.raw(), static_cast<std::int64_t>(v.nbytes()));
  w.finish();
}

// ---- label maps from records ----------------------------------------------------------------

std::string notes_text(const nd::Value* v) {
  if (!v || !v->truthy()) return {};
  if (v->is_text()) return std::string(v->as_text());
  return v->repr();
}

LabelMapFile label_maps_from_record(const nd::Dict& data, const QString& app_name) {
  LabelMapFile out;
  const nd::Value* label = data.find("label");
  if (label && label->is_array()) {
    out.maps = nd::Dict{{"Default", *label}};
    return out;
  }
  if (label && label->is_dict()) {
    const nd::Dict& rec = label->as_dict();
    const nd::Value* maps = rec.find("maps");
    if (maps && maps->is_dict()) {
      out.maps = maps->as_dict();
      out.notes = notes_text(rec.find("notes"));
      return out;
    }
  }
  const nd::Value* own = data.find(app_name.toLower().toStdString());
  if (own && own->is_dict()) {
    const nd::Value* maps = own->as_dict().find("maps");
    if (maps && maps->is_dict()) {
      out.maps = maps->as_dict();
      out.notes = notes_text(own->as_dict().find("notes"));
      return out;
    }
  }
  // Arrays at the top level are not label maps: a file of the image volume (or any other
  // array) must not turn into a "map" of its intensities.
  return out;
}

LabelMapFile label_maps_from_tiff(const QString& path) {
  LabelMapFile out;
  TiffRead t = read_tiff(path);
  // One channel of any element type is a map as the file holds it; whether its values can be
  // labels is decided where maps are taken. A colour image is no label image.
  if (t.samples != 1) return out;
  nd::Array stack = as_volume(t.data);
  // Its keys say whether and how the pages split into maps: a description past a bound of
  // JSON texts cannot say, and is refused naming the bound.
  const nd::Value description = fileio::description(path, t, DescriptionUse::keys);
  if (description.is_dict()) {
    const nd::Dict& d = description.as_dict();
    const nd::Value* names = d.find("map_names");
    const nd::Value* total = d.find("total_maps");
    if (names && names->is_list() && total && total->is_number()) {
      // Counts written by other programs may come as JSON floats (2.0); a fraction is an error.
      auto count = [&](const nd::Value& v, const char* key) -> std::int64_t {
        if (!v.is_float()) return v.as_int();
        const double f = v.as_float();
        if (!(f >= 0 && f < 9.2e18) || f != std::floor(f))
          fail(path, std::string("the description's \"") + key + "\" is not a whole number: " + v.repr());
        return static_cast<std::int64_t>(f);
      };
      const auto& list = names->as_list();
      const std::int64_t n = count(*total, "total_maps");
      if (n != static_cast<std::int64_t>(list.size()) || n <= 0)
        fail(path, "the description lists " + std::to_string(list.size()) + " map names but " +
                       std::to_string(n) + " maps");
      std::int64_t frames = stack.dim(0) / n;
      if (const nd::Value* od = d.find("original_depth"); od && od->is_number())
        frames = count(*od, "original_depth");
      std::int64_t pages = 0;
      if (frames <= 0 || __builtin_mul_overflow(frames, n, &pages) || pages != stack.dim(0))
        fail(path, "the stack holds " + std::to_string(stack.dim(0)) + " pages, not " +
                       std::to_string(n) + " maps of " + std::to_string(frames) + " frames");
      nd::Dict maps;
      for (std::int64_t k = 0; k < n; ++k) {
        std::string name = list[k].is_text() ? std::string(list[k].as_text()) : list[k].repr();
        // Names are unique in files this host writes; keep foreign duplicates apart.
        std::string unique = name;
        for (int c = 1; maps.contains(unique); ++c) unique = name + "_" + std::to_string(c);
        maps.set(unique, stack.rows(k * frames, (k + 1) * frames));
      }
      out.maps = std::move(maps);
      out.notes = notes_text(d.find("notes"));
      out.labelled = true;
      return out;
    }
    out.notes = notes_text(d.find("notes"));
  }
  out.maps = nd::Dict{{"Default", t.data}};
  return out;
}

}  // namespace

// ---- curve sets ------------------------------------------------------------------------------

namespace {

/// The CurveSet inside a value: itself when it has "curves", else its "curve" mapping.
const nd::Dict* curve_set_of(const nd::Value& v) {
  if (!v.is_dict()) return nullptr;
  if (v.as_dict().contains("curves")) return &v.as_dict();
  const nd::Value* c = v.as_dict().find("curve");
  if (c && c->is_dict()) return &c->as_dict();
  return nullptr;
}

const nd::Dict& require_curve_set(const QString& path, const nd::Value& v) {
  const nd::Dict* set = curve_set_of(v);
  if (!set) fail(path, "not a curve set: a mapping with \"curves\" or \"curve\" is expected");
  const nd::Value* curves = set->find("curves");
  if (!curves || !curves->is_dict()) fail(path, "\"curves\" must map layer names to arrays");
  return *set;
}

std::vector<std::int64_t> volume_size_of(const QString& path, const nd::Dict& set) {
  std::vector<std::int64_t> out;
  const nd::Value* vs = set.find("volume_size");
  if (!vs || vs->is_none()) return out;
  if (vs->is_array()) {
    const nd::Array& a = vs->as_array();
    for (std::int64_t i = 0; i < a.size(); ++i) out.push_back(static_cast<std::int64_t>(a.get_f64(i)));
  } else if (vs->is_list()) {
    for (const auto& e : vs->as_list()) {
      if (!e.is_number()) fail(path, "\"volume_size\" must hold numbers");
      out.push_back(static_cast<std::int64_t>(e.as_float()));
    }
  } else {
    fail(path, "\"volume_size\" must be a list of numbers");
  }
  return out;
}

nd::Value segmentation_record(nd::Value volume_size, nd::Dict curves) {
  nd::Dict set;
  if (!volume_size.is_none()) set.set("volume_size", std::move(volume_size));
  set.set("curves", std::move(curves));
  return nd::Dict{{"curve", std::move(set)}};
}

nd::Value list_of_ints(const std::vector<std::int64_t>& v) {
  nd::List l;
  for (auto x : v) l.push_back(x);
  return l;
}

/// DICOM curves hold int16 rows: float curves are rounded half to even, values clipped.
nd::Array curve_as_i16(const nd::Array& a) {
  if (a.dtype() == nd::DType::i16) return a;
  nd::Array out(nd::DType::i16, a.shape());
  std::int16_t* o = out.data<std::int16_t>();
  for (std::int64_t i = 0; i < a.size(); ++i) {
    double v = nd::is_floating(a.dtype()) ? nd::round_half_even(a.get_f64(i)) : a.get_f64(i);
    if (std::isnan(v)) v = 0;
    o[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return out;
}

}  // namespace

}  // namespace fileio

using namespace fileio;

// ---- volumes ---------------------------------------------------------------------------------

std::optional<nd::Array> FileIO::load_volume_data(const QString& path) {
  existing_file_size(path);
  const QString ext = lower_suffix(path);
  if (ext == ".kvd" || ext == ".mat") {
    auto rec = ext == ".kvd" ? read_kvd_file(path) : read_mat_file(path);
    if (!rec) return std::nullopt;
    auto v = pick_volume(*rec);
    if (!v) return std::nullopt;
    return as_volume(*v);
  }
  if (ext == ".tif" || ext == ".tiff") {
    return as_volume(tiff_grey(read_tiff(path)));
  }
  if (ext == ".oct" || ext == ".foct" || ext == ".ioct" || ext == ".ssada" || ext == ".octa")
    return as_volume(read_raw_volume(path));
  if (ext == ".img") return read_img_cube(path);
  if (ext == ".dcm") {
    auto a = read_dicom_file(path, false);
    if (!a) return std::nullopt;
    return as_volume(*a);
  }
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp") {
    auto a = read_image_file(path, "gray");
    if (!a) return std::nullopt;
    return as_volume(*a);
  }
  fail(path, "unsupported volume file type \"" + ext.toStdString() + "\"");
}

void FileIO::write_volume_data(const QString& path, const nd::Array& volume) {
  const QString ext = lower_suffix(path);
  if (!volume.valid()) fail(path, "no volume to write");
  if (ext == ".tif" || ext == ".tiff") return write_tiff_volume(path, volume);
  if (ext == ".kvd") return write_kvd_file(path, nd::Dict{{"volume", volume}});
  if (ext == ".mat") return write_mat_file(path, nd::Dict{{"volume", volume}});
  if (ext == ".oct" || ext == ".foct" || ext == ".ioct" || ext == ".ssada" || ext == ".octa")
    return write_raw_volume(path, volume);
  if (ext == ".img") return write_img_cube(path, volume);
  if (ext == ".dcm") return write_dicom_file(path, volume);
  fail(path, "unsupported volume file type \"" + ext.toStdString() + "\"");
}

nd::Array FileIO::read_raw_volume(const QString& path) {
  RawReader r(path);
  read_container_start(r, kVolumeMagic, "raw volume");
  const nd::DType dt = read_dtype(r);
  const auto ndim = r.get<std::uint32_t>("rank");
  r.get<std::uint32_t>("flags");
  const nd::Shape shape = read_shape(r, ndim);
  const std::int64_t nbytes = checked_bytes(path, shape, nd::itemsize(dt));
  if (nbytes != r.remaining())
    fail(path, "the header declares " + nd::shape_str(shape) + " " + std::string(nd::dtype_name(dt)) +
                   " (" + std::to_string(nbytes) + " bytes) but " + std::to_string(r.remaining()) +
                   " data bytes follow");
  return r.array(dt, shape, "volume");
}

void FileIO::write_raw_volume(const QString& path, const nd::Array& volume) {
  check_writable_array(path, volume, "volume");
  RawWriter w(path);
  w.bytes(kVolumeMagic, 4);
  w.put<std::uint16_t>(kRawVersion);
  w.put<std::uint16_t>(dtype_code(volume.dtype()));
  w.put<std::uint32_t>(static_cast<std::uint32_t>(volume.ndim()));
  w.put<std::uint32_t>(0);
  for (auto d : volume.shape()) w.put<std::uint64_t>(static_cast<std::uint64_t>(d));
  w.bytes(volume.raw(), static_cast<std::int64_t>(volume.nbytes()));
  w.finish();
}

// ---- label maps ------------------------------------------------------------------------------

LabelMapFile FileIO::read_label_map(const QString& path, const QString& app_name) {
  if (path.isEmpty()) return {};
  existing_file_size(path);
  const QString ext = lower_suffix(path);
  if (ext == ".kvd" || ext == ".mat") {
    auto rec = ext == ".kvd" ? read_kvd_file(path) : read_mat_file(path);
    if (!rec) return {};
    LabelMapFile out = label_maps_from_record(*rec, app_name);
    out.labelled = out.maps.has_value();
    return out;
  }
  if (ext == ".tif" || ext == ".tiff") return label_maps_from_tiff(path);
  if (ext == ".png") {
    auto idx = read_image_file(path, "idx");
    if (!idx) return {};
    return {nd::Dict{{"Default", *idx}}, {}};
  }
  return {};
}

// ---- OCTA ------------------------------------------------------------------------------------

std::optional<nd::Array> FileIO::read_ssada_file(const QString& path) { return read_raw_volume(path); }
std::optional<nd::Array> FileIO::read_octa_file(const QString& path) { return read_raw_volume(path); }

std::optional<nd::Array> FileIO::read_mat_octa_file(const QString& path) {
  auto rec = read_mat_file(path);
  if (!rec) return std::nullopt;
  return pick_volume(*rec, true);
}

// ---- PNG and other Qt images -----------------------------------------------------------------

namespace {

/// PNG files are decoded with the PNG library directly, so that its warnings and errors, which
/// Qt's PNG reader lets the library print on the terminal, become part of our error text.
struct PngDecode {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<std::string> messages;
  // The file the library reads through png_read_file, and how the read that stopped it fell
  // short: `err`, the errno of a read that failed, else the `n` bytes at `at` that the file did
  // not hold (at < 0: none).
  int fd = -1;
  std::int64_t pos = 0;
  int err = 0;
  std::int64_t at = -1, n = 0;
  ~PngDecode() { png_destroy_read_struct(&png, &info, nullptr); }
};

/// The `n` bytes at `at` of the file open as `fd` into `dst`: 0, the errno of a read that
/// failed, or -1 when the file ended first. Interrupted and partial reads are continued.
int read_at(int fd, void* dst, std::size_t n, std::int64_t at) {
  auto* d = static_cast<unsigned char*>(dst);
  for (std::size_t got = 0; got < n;) {
    const ssize_t k = ::pread(fd, d + got, n - got, static_cast<off_t>(at + static_cast<std::int64_t>(got)));
    if (k < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return err > 0 ? err : EIO;
    }
    if (k == 0) return -1;
    got += static_cast<std::size_t>(k);
  }
  return 0;
}

/// The library's reads of the file, which note how one fell short before the library hears of
/// it (its own message says only "Read Error").
void png_read_file(png_structp png, png_bytep out, std::size_t n) {
  auto* d = static_cast<PngDecode*>(png_get_io_ptr(png));
  if (const int r = read_at(d->fd, out, n, d->pos)) {
    if (r > 0) d->err = r;
    d->at = d->pos;
    d->n = static_cast<std::int64_t>(n);
    png_error(png, "Read Error");
  }
  d->pos += static_cast<std::int64_t>(n);
}

/// The error for a PNG the library could not read (`what`: "not a readable PNG image"): when a
/// read of the file failed or the file ended first, said as every reader says it (a read error,
/// a file shortened while it was read, a file truncated at rest).
[[noreturn]] void fail_png(const QString& path, const PngDecode& d, std::int64_t fsize, const std::string& what,
                           const std::string& problems) {
  if (d.at >= 0) fail_read(path, d.fd, fsize, d.at, d.n, d.err);
  fail(path, what + problems);
}

/// What png_read_header found, after the transformations: one of the QImage formats below.
struct PngLayout {
  png_uint_32 width = 0, height = 0;
  std::size_t row_bytes = 0;
  QImage::Format format = QImage::Format_Invalid;
  int colours = 0;  // palette entries (Indexed8)
  QRgb table[256] = {};
};

void png_error_to_list(png_structp png, png_const_charp message) {
  static_cast<PngDecode*>(png_get_error_ptr(png))->messages.push_back(std::string("libpng error: ") + message);
  png_longjmp(png, 1);
}

void png_warning_to_list(png_structp png, png_const_charp message) {
  static_cast<PngDecode*>(png_get_error_ptr(png))->messages.push_back(std::string("libpng warning: ") + message);
}

// The two functions that call the library hold only plain data, as its errors return through
// longjmp: palette images keep their indices (Indexed8, also grey of fewer than 8 bits, as Qt
// reads them), grey stays Grayscale8 or Grayscale16, everything else becomes 8-bit RGB or RGBA.
bool png_read_header(PngDecode& d, int fd, PngLayout& out) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  d.fd = fd;
  d.pos = 0;
  png_set_read_fn(d.png, &d, png_read_file);
  png_read_info(d.png, d.info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(d.png, d.info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
  const bool trns = png_get_valid(d.png, d.info, PNG_INFO_tRNS) != 0;
  out.width = w;
  out.height = h;
  if (type == PNG_COLOR_TYPE_PALETTE || (type == PNG_COLOR_TYPE_GRAY && depth < 8 && !trns)) {
    png_set_packing(d.png);
    out.format = QImage::Format_Indexed8;
    if (type == PNG_COLOR_TYPE_PALETTE) {
      png_colorp pal = nullptr;
      int n = 0;
      png_get_PLTE(d.png, d.info, &pal, &n);
      png_bytep alpha = nullptr;
      int na = 0;
      if (trns) png_get_tRNS(d.png, d.info, &alpha, &na, nullptr);
      out.colours = std::clamp(n, 0, 256);
      for (int i = 0; i < out.colours; ++i)
        out.table[i] = qRgba(pal[i].red, pal[i].green, pal[i].blue, alpha && i < na ? alpha[i] : 255);
    } else {
      out.colours = 1 << depth;
      for (int i = 0; i < out.colours; ++i) {
        const int g = i * 255 / (out.colours - 1);
        out.table[i] = qRgb(g, g, g);
      }
    }
  } else if (type == PNG_COLOR_TYPE_GRAY && !trns) {
    if (depth == 16) png_set_swap(d.png);
    out.format = depth == 16 ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8;
  } else {
    png_set_expand(d.png);  // low-bit grey to 8 bits, transparency to an alpha channel
    png_set_scale_16(d.png);
    png_set_gray_to_rgb(d.png);
    const bool alpha = trns || (type & PNG_COLOR_MASK_ALPHA);
    out.format = alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
  }
  png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);
  out.row_bytes = png_get_rowbytes(d.png, d.info);
  return true;
}

bool png_read_rows(PngDecode& d, png_bytep* rows) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_read_image(d.png, rows);
  png_read_end(d.png, nullptr);
  return true;
}

bool is_png(const OpenedFile& file) {
  char sig[8];
  return ::pread(file.fd(), sig, 8, 0) == 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(sig), 0, 8) == 0;
}

/// Walks the chunk headers before the PNG library reads the file: every chunk up to IEND must
/// lie inside the file. The library allocates the length an ancillary chunk declares before it
/// reads the chunk (a length above its limit only gives a warning), so a file of a few bytes
/// could cost gigabytes before its error.
void check_png_chunks(const QString& path, int fd, std::int64_t fsize) {
  std::int64_t pos = 8;  // after the signature
  while (fsize - pos >= 8) {
    unsigned char head[8];
    if (const int r = read_at(fd, head, 8, pos)) fail_read(path, fd, fsize, pos, 8, r > 0 ? r : 0);
    const std::uint32_t length = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                                 (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
    std::string type;
    for (int k = 4; k < 8; ++k) {
      const unsigned char c = head[k];
      if (c >= 0x20 && c < 0x7F) {
        type += static_cast<char>(c);
      } else {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        type += hex;
      }
    }
    // Length, type, data and checksum.
    if (static_cast<std::int64_t>(length) + 12 > fsize - pos)
      fail(path, "truncated or corrupt: the chunk \"" + type + "\" at byte " + std::to_string(pos) + " declares " +
                     std::to_string(length) + " bytes, the file has " + std::to_string(fsize - pos - 12) +
                     " left for it");
    pos += 12 + static_cast<std::int64_t>(length);
    if (type == "IEND") break;
  }
}

/// A decoded PNG: its pixels in an array (rows x columns [x channels], uint16 for 16-bit grey,
/// else uint8) and an image over the same memory for the conversions of other colour modes.
struct PngPixels {
  nd::Array pixels;
  QImage image;  // valid while `pixels` lives
};

PngPixels read_png(const OpenedFile& file) {
  const QString& path = file.path();
  const std::int64_t fsize = file.size();
  PngDecode d;
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, png_error_to_list, png_warning_to_list);
  if (!d.png || !(d.info = png_create_info_struct(d.png))) fail(path, "cannot start the PNG decoder");
  // Read with the system's reads of a descriptor, as every reader reads: a failing read is told
  // apart from the end of the file (the C library's streams do not retry an interrupted read).
  const int fd = file.fd();
  auto problems = [&] {
    std::string all;
    for (const auto& m : d.messages) all += (all.empty() ? ": " : "; ") + m;
    return all;
  };
  check_png_chunks(path, fd, fsize);
  // What the library may allocate for one ancillary chunk (text, profiles, unknown chunks), also
  // once decompressed: at most its own default, and no more than the file could expand to.
  std::int64_t chunk_limit = fsize * kMaxExpansion;
  if (const png_alloc_size_t own = png_get_chunk_malloc_max(d.png); own > 0)
    chunk_limit = std::min<std::int64_t>(chunk_limit, static_cast<std::int64_t>(own));
  png_set_chunk_malloc_max(d.png, static_cast<png_alloc_size_t>(chunk_limit));
  PngLayout layout;
  if (!png_read_header(d, fd, layout)) fail_png(path, d, fsize, "not a readable PNG image", problems());
  if (layout.width > 0x7FFFFFFF || layout.height > 0x7FFFFFFF) fail(path, "the image is too large");
  // The rows are decoded straight into the array that the reader returns.
  const std::int64_t h = layout.height, w = layout.width;
  const bool grey16 = layout.format == QImage::Format_Grayscale16;
  const std::int64_t channels = layout.format == QImage::Format_RGB888    ? 3
                                : layout.format == QImage::Format_RGBA8888 ? 4
                                                                           : 1;
  const std::int64_t row = w * channels * (grey16 ? 2 : 1);
  if (layout.row_bytes != static_cast<std::size_t>(row)) fail(path, "unsupported PNG layout");
  // No ratio to the file size bounds the pixels: a blank image of 1 to 4 bits a pixel holds 2 to
  // 8 pixels a deflated byte, over 8000 pixels a byte of the file. The array must fit in memory.
  check_memory_for(path, "its " + std::to_string(w) + " x " + std::to_string(h) + " pixels",
                   checked_bytes(path, {h, w, channels}, grey16 ? 2 : 1), memory_available());
  PngPixels out;
  try {
    out.pixels = uninitialised(grey16 ? nd::DType::u16 : nd::DType::u8,
                               channels == 1 ? nd::Shape{h, w} : nd::Shape{h, w, channels});
  } catch (const std::bad_alloc&) {
    fail(path, "the image is too large to hold in memory");
  }
  auto* base = static_cast<std::uint8_t*>(out.pixels.raw());
  out.image = QImage(base, static_cast<int>(w), static_cast<int>(h), static_cast<qsizetype>(row), layout.format);
  if (out.image.isNull()) fail(path, "the image is too large to hold in memory");
  if (layout.format == QImage::Format_Indexed8)
    out.image.setColorTable(QList<QRgb>(layout.table, layout.table + layout.colours));
  std::vector<png_bytep> rows(layout.height);
  for (png_uint_32 y = 0; y < layout.height; ++y) rows[y] = base + static_cast<std::int64_t>(y) * row;
  if (!png_read_rows(d, rows.data())) fail_png(path, d, fsize, "cannot decode the image", problems());
  for (const auto& m : d.messages) qCDebug(lcFileIO, "%s: %s", qPrintable(path), m.c_str());
  return out;
}

}  // namespace

std::optional<nd::Array> FileIO::read_image_file(const QString& path, const QString& color_mode) {
  existing_file_size(path);
  const QString mode = color_mode.toLower();
  if (mode != "idx" && mode != "gray" && mode != "rgb" && mode != "rgba")
    fail(path, "unknown colour mode \"" + color_mode.toStdString() + "\"");
  const QString ext = lower_suffix(path);
  if (ext == ".tif" || ext == ".tiff") {
    TiffRead t = read_tiff(path);
    if (mode == "idx") return t.palette ? std::optional<nd::Array>(t.data) : std::nullopt;
    if (mode == "gray") return tiff_grey(t);
    // Grey and alpha as a PNG in that mode reads: the grey value in every colour channel.
    if (t.samples == 2) return grey_alpha_as(t.data, mode == "rgb" ? 3 : 4);
    return t.data;
  }
  QImage img;
  nd::Array decoded;  // a PNG's pixels, `img` lies over them
  if (const OpenedFile file(path); is_png(file)) {
    PngPixels png = read_png(file);
    decoded = png.pixels;
    img = png.image;
  } else {
    QImageReader reader(path);
    reader.setAutoTransform(false);
    if (!reader.canRead()) fail(path, "not a readable image (unknown or corrupt format)");
    // Qt decodes into at most 4 bytes a pixel for these formats, which must fit in memory (Qt's
    // own allocation limit applies as well).
    const QSize sz = reader.size();
    if (sz.isValid())
      check_memory_for(path, "its " + std::to_string(sz.width()) + " x " + std::to_string(sz.height()) + " pixels",
                       std::int64_t(4) * sz.width() * sz.height(), memory_available());
    if (!reader.read(&img)) fail(path, "cannot decode the image: " + reader.errorString().toStdString());
  }
  const std::int64_t h = img.height(), w = img.width();
  // The image in `format` as an array: the decoded PNG itself when it has that layout, else the
  // rows of the converted image.
  auto rows_as = [&](QImage::Format format, int channels) {
    if (decoded.valid() && img.format() == format) return decoded;
    const QImage im = img.format() == format ? img : img.convertToFormat(format);
    const bool wide = format == QImage::Format_Grayscale16;
    nd::Array a = uninitialised(wide ? nd::DType::u16 : nd::DType::u8,
                                channels == 1 ? nd::Shape{h, w} : nd::Shape{h, w, channels});
    const std::int64_t row = w * channels * (wide ? 2 : 1);
    auto* dst = static_cast<std::uint8_t*>(a.raw());
    for (std::int64_t y = 0; y < h; ++y)
      std::memcpy(dst + y * row, im.constScanLine(static_cast<int>(y)), static_cast<std::size_t>(row));
    return a;
  };
  if (mode == "idx") {
    if (img.format() == QImage::Format_Mono || img.format() == QImage::Format_MonoLSB)
      img = img.convertToFormat(QImage::Format_Indexed8);
    if (img.format() != QImage::Format_Indexed8) return std::nullopt;
    return rows_as(QImage::Format_Indexed8, 1);
  }
  if (mode == "gray") {
    if (img.format() == QImage::Format_Grayscale16) return rows_as(QImage::Format_Grayscale16, 1);
    return rows_as(QImage::Format_Grayscale8, 1);
  }
  if (mode == "rgb") return rows_as(QImage::Format_RGB888, 3);
  return rows_as(QImage::Format_RGBA8888, 4);
}

namespace {
QList<QRgb> palette_from(const QString& path, const nd::Value& colormap) {
  QList<QRgb> table(256);
  for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
  if (colormap.is_none()) return table;
  nd::Array cm;
  if (colormap.is_array()) {
    cm = colormap.as_array();
  } else if (colormap.is_list()) {
    const auto& rows = colormap.as_list();
    cm = nd::Array(nd::DType::f64, {static_cast<std::int64_t>(rows.size()), 3});
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (!rows[r].is_list() && !rows[r].is_array()) fail(path, "colour table rows must be lists of numbers");
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        if (rows[r].is_list()) {
          if (rows[r].as_list().size() < 3 || !rows[r].as_list()[c].is_number())
            fail(path, "colour table rows need three numbers");
          v = rows[r].as_list()[c].as_float();
        } else {
          if (rows[r].as_array().size() < 3) fail(path, "colour table rows need three numbers");
          v = rows[r].as_array().get_f64(c);
        }
        cm.data<double>()[r * 3 + c] = v;
      }
    }
  } else {
    fail(path, "the colour table must be an array of rows r, g, b");
  }
  if (cm.ndim() != 2 || cm.dim(1) < 3 || cm.dtype() == nd::DType::boolean)
    fail(path, "the colour table must have rows of r, g, b[, a], got shape " + nd::shape_str(cm.shape()));
  const std::int64_t rows = std::min<std::int64_t>(cm.dim(0), 256);
  for (std::int64_t r = 0; r < 256; ++r) table[r] = qRgb(0, 0, 0);
  for (std::int64_t r = 0; r < rows; ++r) {
    int c[3];
    for (int k = 0; k < 3; ++k) c[k] = nd::to_u8_rounded(cm.get_f64(r * cm.dim(1) + k));
    table[r] = qRgb(c[0], c[1], c[2]);
  }
  return table;
}
}  // namespace

void FileIO::write_image_file(const QString& path, const nd::Array& image, const nd::Value& colormap) {
  if (!image.valid() || image.dtype() != nd::DType::u8 || image.ndim() != 2)
    fail(path, "a palette image needs a 2-D uint8 array");
  QImage img(static_cast<int>(image.dim(1)), static_cast<int>(image.dim(0)), QImage::Format_Indexed8);
  img.setColorTable(palette_from(path, colormap));
  for (std::int64_t y = 0; y < image.dim(0); ++y)
    std::memcpy(img.scanLine(static_cast<int>(y)), image.data<std::uint8_t>() + y * image.dim(1),
                static_cast<std::size_t>(image.dim(1)));
  // Encoded in memory, written with checked system calls: the image writer reports a failing
  // disk only as an unknown error.
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (!writer.write(img)) fail(path, "cannot encode the image: " + writer.errorString().toStdString());
  AtomicWriter aw(path);
  aw.write(encoded.constData(), encoded.size());
  aw.commit();
}

// ---- curves ----------------------------------------------------------------------------------

nd::Value FileIO::read_curve_json_file(const QString& path) {
  const OpenedFile file(path);
  const std::int64_t size = file.size();
  QFile f;
  file.open(f);
  // The curves are read into arrays as the text is read: those of the file itself, or of the
  // "curve" record in it when the file has no "curves" of its own.
  const auto read = [&](const JsonArrays& arrays) {
    try {
      if (!f.seek(0)) fail(path, "cannot read: " + f.errorString().toStdString());
      return parse_json_file(path, f, "the curve file", arrays, size);
    } catch (const FileIOError&) {
      throw;
    } catch (const std::exception& e) {
      fail(path, std::string("not valid JSON: ") + e.what());
    }
  };
  nd::Value out = read({{"curves"}, {"curve", "curves"}});
  if (!out.is_dict()) fail(path, "a curve file holds a JSON object");
  const auto record_curves = [](const nd::Dict& d) {
    const nd::Value* record = d.find("curve");
    return record && record->is_dict() && record->as_dict().contains("curves");
  };
  // Both: the record's curves are no curves of this file, and are read again as lists.
  if (out.as_dict().contains("curves") && record_curves(out.as_dict())) out = read({{"curves"}});
  nd::Dict* set = &out.as_dict();
  if (!set->contains("curves") && set->contains("curve") && set->at("curve").is_dict())
    set = &set->at("curve").as_dict();
  if (!set->contains("curves")) fail(path, "no \"curves\" or \"curve\" entry");
  const nd::Value& curves = set->at("curves");
  if (!curves.is_dict()) fail(path, "\"curves\" must map layer names to rows");
  for (const auto& [name, rows] : curves.as_dict())
    if (!rows.is_array()) fail(path, "curve \"" + name + "\" is not a rectangular array of numbers");
  return out;
}

void FileIO::write_curve_json_file(const QString& path, const nd::Value& curves) {
  const nd::Dict& set = require_curve_set(path, curves);
  (void)set;
  const std::string text = value_to_json(curves).dump(1, ' ', true);
  AtomicWriter aw(path);
  aw.write(text.data(), static_cast<std::int64_t>(text.size()));
  aw.commit();
}

nd::Value FileIO::read_curve_mat_file(const QString& path) {
  auto rec = read_mat_file(path);
  if (!rec) return {};
  return *rec;
}

nd::Value FileIO::read_curve_kvd_file(const QString& path) {
  auto rec = read_kvd_file(path);
  if (!rec) return {};
  return *rec;
}

nd::Value FileIO::read_curve_adat_file(const QString& path) {
  RawReader r(path);
  read_container_start(r, kCurveMagic, "curve");
  r.get<std::uint16_t>("reserved");
  const auto layers = r.get<std::uint32_t>("layer count");
  const auto nsize = r.get<std::uint32_t>("volume size count");
  if (nsize > kMaxRank) fail(path, "corrupt header: " + std::to_string(nsize) + " volume sizes");
  // Each layer needs at least its 14-byte record header.
  if (static_cast<std::int64_t>(layers) * 14 > r.remaining())
    fail(path, "truncated or corrupt: " + std::to_string(layers) + " layers declared");
  std::vector<std::int64_t> vs(nsize);
  for (auto& v : vs) v = r.get<std::int64_t>("volume size");
  nd::Dict curves;
  for (std::uint32_t k = 0; k < layers; ++k) {
    const auto len = r.get<std::uint32_t>("layer name length");
    if (len > r.remaining()) fail(path, "truncated: layer name of " + std::to_string(len) + " bytes");
    std::string name(len, '\0');
    r.bytes(name.data(), len, "layer name");
    const nd::DType dt = read_dtype(r);
    const auto ndim = r.get<std::uint16_t>("layer rank");
    const nd::Shape shape = read_shape(r, ndim);
    if (curves.contains(name)) fail(path, "layer \"" + name + "\" occurs twice");
    curves.set(name, r.array(dt, shape, "layer"));
  }
  if (r.remaining() != 0) fail(path, std::to_string(r.remaining()) + " unexpected bytes after the last layer");
  return segmentation_record(nsize ? list_of_ints(vs) : nd::Value{}, std::move(curves));
}

void FileIO::write_curve_adat_file(const QString& path, const nd::Value& value) {
  const nd::Dict& set = require_curve_set(path, value);
  const auto vs = volume_size_of(path, set);
  if (vs.size() > kMaxRank) fail(path, "\"volume_size\" has more than 8 values");
  const nd::Dict& curves = set.at("curves").as_dict();
  for (const auto& [name, c] : curves) {
    if (!c.is_array()) fail(path, "curve \"" + name + "\" is not an array");
    check_writable_array(path, c.as_array(), ("curve \"" + name + "\"").c_str());
  }
  RawWriter w(path);
  w.bytes(kCurveMagic, 4);
  w.put<std::uint16_t>(kRawVersion);
  w.put<std::uint16_t>(0);
  w.put<std::uint32_t>(static_cast<std::uint32_t>(curves.size()));
  w.put<std::uint32_t>(static_cast<std::uint32_t>(vs.size()));
  for (auto v : vs) w.put<std::int64_t>(v);
  for (const auto& [name, c] : curves) {
    const nd::Array& a = c.as_array();
    w.put<std::uint32_t>(static_cast<std::uint32_t>(name.size()));
    w.bytes(name.data(), static_cast<std::int64_t>(name.size()));
    w.put<std::uint16_t>(dtype_code(a.dtype()));
    w.put<std::uint16_t>(static_cast<std::uint16_t>(a.ndim()));
    for (auto d : a.shape()) w.put<std::uint64_t>(static_cast<std::uint64_t>(d));
    w.bytes(a.raw(), static_cast<std::int64_t>(a.nbytes()));
  }
  w.finish();
}

nd::Value FileIO::read_curve_dicom_file(const QString& path) {
  std::string comments;
  bool has_pixels = false;
  nd::Array px = read_dicom_pixels(path, false, &comments, &has_pixels);
  if (!has_pixels) fail(path, "the DICOM file holds no curve data (no pixel data)");
  nd::Value meta;
  try {
    meta = parse_json(path, comments, "the curve description in the image comments");
  } catch (const FileIOError&) {
    throw;
  } catch (const std::exception&) {
    meta = nd::Value();
  }
  const nd::Value* format = meta.is_dict() ? meta.as_dict().find("format") : nullptr;
  if (!format || !format->is_text() || format->as_text() != "zolvix-curves")
    fail(path, "not a curve DICOM (its image comments carry no curve description)");
  nd::Array layers_px = px.ndim() == 2 ? px.reshape({1, px.dim(0), px.dim(1)}) : px;
  const nd::Value* names = meta.as_dict().find("layers");
  const std::size_t count = names && names->is_list() ? names->as_list().size() : 0;
  if (!names || !names->is_list() || static_cast<std::int64_t>(count) != layers_px.dim(0))
    fail(path, "the curve description names " + std::to_string(count) + " layers, the pixel data holds " +
                   std::to_string(layers_px.dim(0)));
  nd::Dict curves;
  for (std::size_t k = 0; k < count; ++k) {
    const nd::Value& name = names->as_list()[k];
    if (!name.is_text()) fail(path, "layer names must be texts");
    curves.set(std::string(name.as_text()), layers_px.sub(static_cast<std::int64_t>(k)));  // no copy: disjoint rows
  }
  const nd::Value* vs = meta.as_dict().find("volume_size");
  return segmentation_record(vs ? *vs : nd::Value(), std::move(curves));
}

void FileIO::write_curve_dicom_file(const QString& path, const nd::Value& value) {
  const nd::Dict& set = require_curve_set(path, value);
  const nd::Dict& curves = set.at("curves").as_dict();
  if (curves.empty()) fail(path, "no curves to write");
  nd::Shape shape;
  nlohmann::ordered_json meta = {{"format", "zolvix-curves"}, {"version", 1}};
  meta["layers"] = nlohmann::ordered_json::array();
  for (const auto& [name, c] : curves) {
    if (!c.is_array() || c.as_array().ndim() != 2)
      fail(path, "curve \"" + name + "\" must be a 2-D (frames, width) array");
    if (shape.empty()) shape = c.as_array().shape();
    if (c.as_array().shape() != shape) fail(path, "all curves must have one shape for DICOM");
    meta["layers"].push_back(name);
  }
  const auto vs = volume_size_of(path, set);
  if (!vs.empty()) meta["volume_size"] = vs;
  nd::Array stack(nd::DType::i16, {static_cast<std::int64_t>(curves.size()), shape[0], shape[1]});
  std::int64_t k = 0;
  for (const auto& [name, c] : curves) {
    nd::Array i16 = curve_as_i16(c.as_array());
    std::memcpy(stack.data<std::int16_t>() + k * shape[0] * shape[1], i16.raw(), i16.nbytes());
    ++k;
  }
  write_dicom_pixels(path, stack, meta.dump(-1, ' ', true));
}

pyloader::LoadedFunctions FileIO::load_functions(const QString& folder,
                                                 std::vector<pyloader::ImportFailure>* failures) {
  return pyloader::load_functions(std::filesystem::path(folder.toStdString()), failures,
                                 /*keep_deleted=*/true);
}

}  // namespace zolvix
