#include "zolvix/app/hugeMalloc.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Whether /proc/self/exe is the file the program was loaded from: it is not when the program
// runs under a tool that loads it itself (an explicit dynamic loader, an instrumenting
// emulator), where executing /proc/self/exe would start the tool, not the program. Compared by
// device and inode of the mapping that holds the program's headers.
bool running_as_own_executable() {
  struct stat exe{};
  if (::stat("/proc/self/exe", &exe) != 0) return false;
  const auto phdr = static_cast<std::uintptr_t>(getauxval(AT_PHDR));
  if (phdr == 0) return false;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  bool same = false;
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    std::uintmax_t lo = 0, hi = 0, offset = 0, inode = 0;
    unsigned major_no = 0, minor_no = 0;
    char perms[8];
    if (std::sscanf(line, "%" SCNxMAX "-%" SCNxMAX " %7s %" SCNxMAX " %x:%x %" SCNuMAX, &lo, &hi, perms, &offset,
                    &major_no, &minor_no, &inode) != 7)
      continue;
    if (phdr < lo || phdr >= hi) continue;
    same = inode == exe.st_ino && major_no == major(exe.st_dev) && minor_no == minor(exe.st_dev);
    break;
  }
  std::fclose(maps);
  return same;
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
  const std::string enabled = read_small_file("/sys/kernel/mm/transparent_hugepage/enabled");
  if (!huge_pages_only_on_advice(enabled.c_str())) return;
  const char* current = std::getenv(kTunables);
  const std::optional<std::string> tunables = tunables_with_huge_malloc(current);
  if (!tunables || !running_as_own_executable()) return;
  // The path, not /proc/self/exe itself, so that the process keeps its name.
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  const std::string before = current ? std::string("=") + current : std::string("-");
  setenv(kBefore, before.c_str(), 1);
  setenv(kTunables, tunables->c_str(), 1);
  execv(path, argv);
  put_back(before);  // no restart: go on with the environment as it came
}

}  // namespace zolvix
