// The test program's own write, pwrite, pwrite64, writev, pwritev, fsync, fdatasync, close,
// rename, read, pread, pread64 (and the checked reads that fortified callers make), mmap and
// mmap64: a definition in the executable comes first in the symbol lookup of every shared
// library, so HDF5's POSIX driver (used by matio for v7.3 files) calls these as well. Each one
// passes on to the next definition (the C library, or a sanitizer's interceptor in front of it)
// unless the injector is armed and the call concerns a file below the planned folder.

#include "fault_injection.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

std::atomic<bool> g_armed{false};
// The plan lives until the process ends, never destroyed: libraries close their files from
// exit handlers (HDF5 does) after static objects are gone, and those closes come here too.
fault_injection::Plan& g_plan = *new fault_injection::Plan;  // written only while disarmed
std::atomic<std::int64_t> g_written{0};
std::atomic<std::int64_t> g_reads{0}, g_failed_reads{0}, g_shortened{0}, g_replaced{0};

template <class F> F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using write_fn = ssize_t (*)(int, const void*, size_t);
using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);
using pwrite64_fn = ssize_t (*)(int, const void*, size_t, off64_t);
using writev_fn = ssize_t (*)(int, const struct iovec*, int);
using pwritev_fn = ssize_t (*)(int, const struct iovec*, int, off_t);
using int_fn = int (*)(int);
using rename_fn = int (*)(const char*, const char*);
using read_fn = ssize_t (*)(int, void*, size_t);
using pread_fn = ssize_t (*)(int, void*, size_t, off_t);
using pread64_fn = ssize_t (*)(int, void*, size_t, off64_t);
using mmap_fn = void* (*)(void*, size_t, int, int, int, off_t);
using mmap64_fn = void* (*)(void*, size_t, int, int, int, off64_t);

bool below_folder(const char* path) {
  const std::string& folder = g_plan.folder;
  return std::strncmp(path, folder.c_str(), folder.size()) == 0 && path[folder.size()] == '/';
}

/// The file open as `fd` when the armed plan covers it, else an empty string.
std::string planned_target(int fd) {
  if (!g_armed.load(std::memory_order_acquire) || fd < 0) return {};
  char link[64], target[PATH_MAX + 1];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, PATH_MAX);
  if (n <= 0) return {};
  target[n] = '\0';
  return below_folder(target) ? std::string(target) : std::string();
}

/// Whether the armed plan covers the file open as `fd`.
bool planned_fd(int fd) { return !planned_target(fd).empty(); }

/// Cuts the planned file open as `fd` to `shorten_to` bytes, as another program would, when
/// the plan says so and the bytes from `at` to `end` reach past that length while the file is
/// still longer.
void shorten_if_planned(int fd, const std::string& target, std::int64_t end) {
  if (g_plan.shorten_to < 0 || end <= g_plan.shorten_to) return;
  const int saved = errno;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > g_plan.shorten_to && ::truncate(target.c_str(), g_plan.shorten_to) == 0)
    ++g_shortened;
  errno = saved;
}

/// What the plan does to a read of `n` bytes at `at` of the file open as `fd`: -1 (errno set)
/// when it fails, else how many bytes it may ask for. The file is cut first when the plan says
/// so. Not a planned file: n.
ssize_t read_allowance(int fd, std::int64_t at, std::size_t n) {
  const std::string target = planned_target(fd);
  if (target.empty()) return static_cast<ssize_t>(n);
  const std::int64_t index = g_reads.fetch_add(1);
  const std::int64_t end = at + static_cast<std::int64_t>(n);
  shorten_if_planned(fd, target, end);
  if (g_plan.replace_from >= 0 && end > g_plan.replace_from && g_replaced.load() == 0) {
    const int saved = errno;
    static const auto real_rename = next<rename_fn>("rename");
    const bool moving = !g_plan.move_to.empty();
    if (g_replaced.exchange(1) == 0 && (moving ? real_rename(target.c_str(), g_plan.move_to.c_str())
                                              : real_rename(g_plan.replace_with.c_str(), target.c_str())) != 0)
      g_replaced = 0;
    errno = saved;
  }
  if (index < g_plan.read_fails || (g_plan.reads && end > g_plan.read_from)) {
    ++g_failed_reads;
    errno = g_plan.err;
    return -1;
  }
  if (g_plan.read_cap > 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(g_plan.read_cap));
  return static_cast<ssize_t>(n);
}

/// The position of a descriptor for read(); 0 when it has none (a pipe).
std::int64_t position_of(int fd) {
  const int saved = errno;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  errno = saved;
  return at < 0 ? 0 : static_cast<std::int64_t>(at);
}

bool planned_path(const char* path) {
  if (!g_armed.load(std::memory_order_acquire) || !path) return false;
  if (path[0] == '/') return below_folder(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return false;
  const std::string full = std::string(cwd) + "/" + path;
  return below_folder(full.c_str());
}

/// How many of `n` bytes a write to a planned file may still put; -1 when it fails first.
/// errno is set for the failure.
ssize_t allowance(std::size_t n) {
  if (!g_plan.writes) return static_cast<ssize_t>(n);
  const std::int64_t used = g_written.load();
  const std::int64_t left = g_plan.after - used;
  if (left <= 0) {
    errno = g_plan.err;
    return -1;
  }
  return static_cast<ssize_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(n)));
}

}  // namespace

namespace fault_injection {

void arm(const Plan& plan) {
  g_armed.store(false);
  g_plan = plan;
  char resolved[PATH_MAX];
  if (::realpath(plan.folder.c_str(), resolved)) g_plan.folder = resolved;
  while (g_plan.folder.size() > 1 && g_plan.folder.back() == '/') g_plan.folder.pop_back();
  g_written.store(0);
  g_reads.store(0);
  g_failed_reads.store(0);
  g_shortened.store(0);
  g_replaced.store(0);
  g_armed.store(true, std::memory_order_release);
}

void disarm() { g_armed.store(false); }

ReadCounts read_counts() { return {g_reads.load(), g_failed_reads.load(), g_shortened.load(), g_replaced.load()}; }

bool reaches_libraries() {
  return ::dlsym(RTLD_DEFAULT, "pwrite") == reinterpret_cast<void*>(&::pwrite) &&
         ::dlsym(RTLD_DEFAULT, "write") == reinterpret_cast<void*>(&::write) &&
         ::dlsym(RTLD_DEFAULT, "close") == reinterpret_cast<void*>(&::close) &&
         ::dlsym(RTLD_DEFAULT, "read") == reinterpret_cast<void*>(&::read) &&
         ::dlsym(RTLD_DEFAULT, "pread") == reinterpret_cast<void*>(&::pread) &&
         ::dlsym(RTLD_DEFAULT, "pread64") == reinterpret_cast<void*>(&::pread64);
}

}  // namespace fault_injection

extern "C" {

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next<write_fn>("write");
  if (!planned_fd(fd)) return real(fd, buf, n);
  const ssize_t may = allowance(n);
  if (may < 0) return -1;
  const ssize_t put = real(fd, buf, static_cast<size_t>(may));
  if (put > 0) g_written += put;
  return put;
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static const auto real = next<pwrite_fn>("pwrite");
  if (!planned_fd(fd)) return real(fd, buf, n, at);
  const ssize_t may = allowance(n);
  if (may < 0) return -1;
  const ssize_t put = real(fd, buf, static_cast<size_t>(may), at);
  if (put > 0) g_written += put;
  return put;
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  static const auto real = next<pwrite64_fn>("pwrite64");
  if (!planned_fd(fd)) return real(fd, buf, n, at);
  const ssize_t may = allowance(n);
  if (may < 0) return -1;
  const ssize_t put = real(fd, buf, static_cast<size_t>(may), at);
  if (put > 0) g_written += put;
  return put;
}

// Vectored writes fail whole when they would cross the limit.
__attribute__((visibility("default"))) ssize_t writev(int fd, const struct iovec* iov, int count) {
  static const auto real = next<writev_fn>("writev");
  if (!planned_fd(fd)) return real(fd, iov, count);
  std::size_t n = 0;
  for (int i = 0; i < count; ++i) n += iov[i].iov_len;
  if (allowance(n) != static_cast<ssize_t>(n)) {
    errno = g_plan.err;
    return -1;
  }
  const ssize_t put = real(fd, iov, count);
  if (put > 0) g_written += put;
  return put;
}

__attribute__((visibility("default"))) ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t at) {
  static const auto real = next<pwritev_fn>("pwritev");
  if (!planned_fd(fd)) return real(fd, iov, count, at);
  std::size_t n = 0;
  for (int i = 0; i < count; ++i) n += iov[i].iov_len;
  if (allowance(n) != static_cast<ssize_t>(n)) {
    errno = g_plan.err;
    return -1;
  }
  const ssize_t put = real(fd, iov, count, at);
  if (put > 0) g_written += put;
  return put;
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buf, size_t n) {
  static const auto real = next<read_fn>("read");
  const ssize_t may = g_armed.load(std::memory_order_acquire) ? read_allowance(fd, position_of(fd), n) : ssize_t(n);
  return may < 0 ? -1 : real(fd, buf, static_cast<size_t>(may));
}

__attribute__((visibility("default"))) ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  static const auto real = next<pread_fn>("pread");
  const ssize_t may = read_allowance(fd, at, n);
  return may < 0 ? -1 : real(fd, buf, static_cast<size_t>(may), at);
}

__attribute__((visibility("default"))) ssize_t pread64(int fd, void* buf, size_t n, off64_t at) {
  static const auto real = next<pread64_fn>("pread64");
  const ssize_t may = read_allowance(fd, at, n);
  return may < 0 ? -1 : real(fd, buf, static_cast<size_t>(may), at);
}

// The checked forms that callers built with _FORTIFY_SOURCE call for buffers of known size.
__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
  if (n > buflen) std::abort();
  return read(fd, buf, n);
}

__attribute__((visibility("default"))) ssize_t __pread_chk(int fd, void* buf, size_t n, off_t at, size_t buflen) {
  if (n > buflen) std::abort();
  return pread(fd, buf, n, at);
}

__attribute__((visibility("default"))) ssize_t __pread64_chk(int fd, void* buf, size_t n, off64_t at, size_t buflen) {
  if (n > buflen) std::abort();
  return pread64(fd, buf, n, at);
}

__attribute__((visibility("default"))) int fsync(int fd) {
  static const auto real = next<int_fn>("fsync");
  if (planned_fd(fd) && g_plan.fsyncs) {
    errno = g_plan.err;
    return -1;
  }
  return real(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  static const auto real = next<int_fn>("fdatasync");
  if (planned_fd(fd) && g_plan.fsyncs) {
    errno = g_plan.err;
    return -1;
  }
  return real(fd);
}

// As on network file systems: the descriptor is gone, and the error is reported.
__attribute__((visibility("default"))) int close(int fd) {
  static const auto real = next<int_fn>("close");
  const bool fails = planned_fd(fd) && g_plan.closes;
  const int rc = real(fd);
  if (fails && rc == 0) {
    errno = g_plan.err;
    return -1;
  }
  return rc;
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  static const auto real = next<rename_fn>("rename");
  if ((planned_path(from) || planned_path(to)) && g_plan.renames) {
    errno = g_plan.err;
    return -1;
  }
  return real(from, to);
}

// A map is cut after it is made: what the mapping process then touches past the new end is
// gone.
__attribute__((visibility("default"))) void* mmap(void* addr, size_t n, int prot, int flags, int fd, off_t at) noexcept {
  static const auto real = next<mmap_fn>("mmap");
  void* p = real(addr, n, prot, flags, fd, at);
  if (p != MAP_FAILED) {
    if (const std::string target = planned_target(fd); !target.empty())
      shorten_if_planned(fd, target, static_cast<std::int64_t>(at) + static_cast<std::int64_t>(n));
  }
  return p;
}

__attribute__((visibility("default"))) void* mmap64(void* addr, size_t n, int prot, int flags, int fd, off64_t at) noexcept {
  static const auto real = next<mmap64_fn>("mmap64");
  void* p = real(addr, n, prot, flags, fd, at);
  if (p != MAP_FAILED) {
    if (const std::string target = planned_target(fd); !target.empty())
      shorten_if_planned(fd, target, static_cast<std::int64_t>(at) + static_cast<std::int64_t>(n));
  }
  return p;
}

}  // extern "C"
