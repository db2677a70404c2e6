// FileIO: the memory a read may take. Compressed data can expand by any factor (a blank page
// stored with ZSTD or LZMA reaches 10,000:1 and more), so what a file declares is bounded by
// what its decoded data would cost against the memory this process can be given, not by a
// ratio to the bytes it stores.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "zolvix/utils/fileIO_p.h"

namespace zolvix::fileio {

namespace {

/// The number after `key` in a "key: number [kB]" line of a /proc file, in bytes; -1 when the
/// file or the key is missing.
std::int64_t proc_field_bytes(const char* file, const char* key) {
  std::FILE* f = std::fopen(file, "re");
  if (!f) return -1;
  char line[256];
  std::int64_t bytes = -1;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) != 0 || line[n] != ':') continue;
    long long v = 0;
    char unit[8] = {};
    const int got = std::sscanf(line + n + 1, "%lld %7s", &v, unit);
    if (got >= 1 && v >= 0) bytes = static_cast<std::int64_t>(v) * (got == 2 && std::strcmp(unit, "kB") == 0 ? 1024 : 1);
    break;
  }
  std::fclose(f);
  return bytes;
}

/// A number in a one-line file of the control group file system ("max" for none); -1 when
/// there is none.
std::int64_t cgroup_number(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "re");
  if (!f) return -1;
  long long v = -1;
  if (std::fscanf(f, "%lld", &v) != 1) v = -1;
  std::fclose(f);
  return v;
}

/// The text of a small file, empty when it cannot be read.
std::string small_file_text(const std::string& file) {
  std::string text;
  if (std::FILE* f = std::fopen(file.c_str(), "re")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20);) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

/// What remains under a resource limit for a process that uses `used` bytes of it (-1: not
/// known, the whole limit).
std::int64_t under_limit(int resource, std::int64_t used) {
  rlimit rl{};
  if (::getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::int64_t>::max();
  const auto limit = static_cast<std::int64_t>(std::min<rlim_t>(rl.rlim_cur, std::numeric_limits<std::int64_t>::max()));
  return std::max<std::int64_t>(0, limit - std::max<std::int64_t>(used, 0));
}

}  // namespace

std::int64_t cgroup_memory_headroom(const std::string& root, const std::string& self_cgroup) {
  std::int64_t headroom = std::numeric_limits<std::int64_t>::max();
  // The limit of every group from this process's own up to the top of the mount applies; a
  // group the mount does not show (a path from outside a container) is skipped.
  auto walk = [&](const std::string& top, std::string group, const char* limit_file, const char* use_file) {
    while (true) {
      const std::string dir = top + group;
      if (const std::int64_t max = cgroup_number(dir + "/" + limit_file); max >= 0) {
        const std::int64_t used = cgroup_number(dir + "/" + use_file);
        headroom = std::min(headroom, std::max<std::int64_t>(0, max - std::max<std::int64_t>(used, 0)));
      }
      if (group.empty() || group == "/") break;
      const std::size_t slash = group.find_last_of('/');
      group.resize(slash == std::string::npos ? 0 : slash);
    }
  };
  // Lines of /proc/self/cgroup: "0::/path" for the unified hierarchy, "N:memory[,...]:/path"
  // for a separate memory controller.
  std::size_t at = 0;
  while (at < self_cgroup.size()) {
    std::size_t end = self_cgroup.find('\n', at);
    if (end == std::string::npos) end = self_cgroup.size();
    const std::string line = self_cgroup.substr(at, end - at);
    at = end + 1;
    const std::size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    std::string controllers(1, ',');
    controllers.append(line, c1 + 1, c2 - c1 - 1).push_back(',');
    std::string group = line.substr(c2 + 1);
    while (!group.empty() && group.back() == '/') group.pop_back();
    if (line.compare(0, c1, "0") == 0 && controllers == ",,")
      walk(root, group, "memory.max", "memory.current");
    else if (controllers.find(",memory,") != std::string::npos)
      walk(root + "/memory", group, "memory.limit_in_bytes", "memory.usage_in_bytes");
  }
  return headroom;
}

std::atomic<std::int64_t> memory_available_cap{std::numeric_limits<std::int64_t>::max()};

std::int64_t memory_available() {
  std::int64_t m = memory_available_cap.load();
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) m = std::min<std::int64_t>(m, static_cast<std::int64_t>(pages) * page);
  if (const std::int64_t avail = proc_field_bytes("/proc/meminfo", "MemAvailable"); avail >= 0) m = std::min(m, avail);
  // A control group's limit is the machine as far as this process is concerned.
  m = std::min(m, cgroup_memory_headroom("/sys/fs/cgroup", small_file_text("/proc/self/cgroup")));
  m = std::min(m, under_limit(RLIMIT_AS, proc_field_bytes("/proc/self/status", "VmSize")));
  m = std::min(m, under_limit(RLIMIT_DATA, proc_field_bytes("/proc/self/status", "VmData")));
  return m;
}

void check_memory_for(const QString& path, const std::string& what, std::int64_t bytes, std::int64_t available) {
  if (bytes > available)
    fail(path, "reading it needs " + std::to_string(bytes) + " bytes for " + what + ", more than the " +
                   std::to_string(available) + " bytes of memory available");
}

}  // namespace zolvix::fileio
