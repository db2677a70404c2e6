#include "zolvix/app/hugeMalloc.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zolvix {
namespace {
constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr std::string_view kHugeMalloc = "glibc.malloc.hugetlb";
// Set for the restarted process only: GLIBC_TUNABLES as it was before the restart, after a '='
// ("-" when it was unset), so that the processes zolvix starts get the caller's environment.
constexpr const char* kBefore = "ZOLVIX_TUNABLES_BEFORE_RESTART";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A small file's text, read with a descriptor the restart does not hand on; empty when it could
// not be read.
std::string read_small_file(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The same file, by device and inode.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file the program was loaded from: the one mapped where its program headers are. Empty when
// it cannot be told.
std::string program_file() {
  const auto phdr = static_cast<std::uintptr_t>(getauxval(AT_PHDR));
  if (phdr == 0) return {};
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return {};
  std::string path;
  char line[8192];
  while (std::fgets(line, sizeof line, maps)) {
    std::uintmax_t lo = 0, hi = 0;
    int at = 0;
    if (std::sscanf(line, "%" SCNxMAX "-%" SCNxMAX " %*s %*s %*s %*s %n", &lo, &hi, &at) < 2 || at == 0) continue;
    if (phdr < lo || phdr >= hi) continue;
    path = line + at;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    break;
  }
  std::fclose(maps);
  return path;
}

// Where to execute the program from, so that it runs again under the name it was started by:
// the name it was executed as when that is still the program (a symbolic link's name included),
// else the program's path. Empty when /proc/self/exe is not the program: under a tool that loads
// it itself (an explicit dynamic loader, an instrumenting emulator), executing /proc/self/exe
// would start the tool. Files are compared by stat() on both sides: the device numbers in
// /proc/self/maps differ from stat()'s on some file systems.
std::string restart_path() {
  struct stat exe{}, program{}, named{};
  const std::string file = program_file();
  if (file.empty() || ::stat("/proc/self/exe", &exe) != 0 || ::stat(file.c_str(), &program) != 0 ||
      !same_file(exe, program))
    return {};
  const char* as_named = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (as_named && *as_named && ::stat(as_named, &named) == 0 && same_file(named, exe)) return as_named;
  return file;
}

// The C library reads glibc.malloc.hugetlb from 2.35 on.
bool library_reads_the_setting() {
  unsigned major_no = 0, minor_no = 0;
  return std::sscanf(gnu_get_libc_version(), "%u.%u", &major_no, &minor_no) == 2 &&
         (major_no > 2 || (major_no == 2 && minor_no >= 35));
}

void put_back(const std::string& before) {
  if (before[0] == '=')
    setenv(kTunables, before.c_str() + 1, 1);
  else
    unsetenv(kTunables);
  unsetenv(kBefore);
}
}  // namespace

std::optional<std::string> tunables_with_huge_malloc(const char* current) {
  const std::string_view now = current ? current : "";
  for (std::size_t start = 0; start <= now.size();) {
    const std::size_t end = std::min(now.find(':', start), now.size());
    const std::string_view item = now.substr(start, end - start);
    // Only "name=value" counts: the C library skips an item without a value.
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == kHugeMalloc) return std::nullopt;
    start = end + 1;
  }
  std::string out(now);
  if (!out.empty()) out += ':';
  out += kHugeMalloc;
  out += "=1";
  return out;
}

bool huge_pages_only_on_advice(const char* enabled_text) {
  return enabled_text && std::string_view(enabled_text).find("[madvise]") != std::string_view::npos;
}

void restart_with_huge_malloc(char** argv) {
  if (const char* before = std::getenv(kBefore)) {
    // The restarted process: the setting has been read; the environment goes back.
    put_back(before);
    return;
  }
  if (kSanitized) return;  // the sanitizers' allocator, not the C library's, serves malloc
  // A preloaded library may serve malloc itself, or be a tool that must see the program start
  // once (a heap profiler that clears its own settings when it starts).
  if (const char* preload = std::getenv("LD_PRELOAD"); preload && *preload) return;
  const std::string enabled = read_small_file("/sys/kernel/mm/transparent_hugepage/enabled");
  if (!huge_pages_only_on_advice(enabled.c_str())) return;
  const char* current = std::getenv(kTunables);
  const std::optional<std::string> tunables = tunables_with_huge_malloc(current);
  if (!tunables || !library_reads_the_setting()) return;
  const std::string path = restart_path();
  if (path.empty()) return;
  const std::string before = current ? std::string("=") + current : std::string("-");
  setenv(kBefore, before.c_str(), 1);
  setenv(kTunables, tunables->c_str(), 1);
  std::fflush(nullptr);  // what static initialisers wrote is not lost with the old image
  execv(path.c_str(), argv);
  put_back(before);  // no restart: go on with the environment as it came
}

}  // namespace zolvix
