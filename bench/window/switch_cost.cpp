// What the machine charges a process the first time it leaves its CPU and comes back after
// filling memory: a process fills --mib MiB (in 4 KiB pages, or in 2 MiB pages with --huge),
// then passes a byte back and forth with a small child process through pipes, both held to one
// CPU, so that every turn takes the filling process off the CPU and back. A few turns run
// before the fill, so that the first timed turn is not the pipes' or the child's first. On a
// virtual machine that keeps its own copy of the guest's page tables, the first turn after the
// fill may pay for the pages the fill made; the turns after show the steady cost. The cost
// lands on whatever first takes the filling process off its CPU (a sleep, a thread of its own
// as well), so this measures that first departure, not a switch between processes as such.
//
// With --pause-us, the filling process sleeps that long before each turn: while it is away from
// its CPU, whatever else the machine runs may take its place in the machine's own copies. Each
// turn is then timed from before the sleep, less the pause asked: the return from the pause (and
// how late the sleep ended) counts with the turn.
//
//   bench_window_switch_cost [--mib 1024] [--huge] [--turns 20000] [--pause-us 0]
//
// Runs on the first CPU it is allowed. Prints one JSON line: the CPU, the memory filled and
// how much of it the kernel gave in 2 MiB pages, the first turn's time, the median and maximum
// of the rest, in ms, and how many of the rest took over 1 ms and over 5 ms.
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

double nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The process's anonymous memory in 2 MiB pages, in KiB, from the kernel's summary.
long anonHugeKiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "AnonHugePages:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  bool huge = false;
  long turns = 20000;
  long pause_us = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--turns" && i + 1 < argc) {
      turns = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--pause-us" && i + 1 < argc) {
      pause_us = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--huge") {
      huge = true;
    } else {
      std::fprintf(stderr, "usage: %s [--mib N] [--huge] [--turns N] [--pause-us N]\n", argv[0]);
      return 2;
    }
  }
  if (turns < 2 || pause_us < 0) {
    std::fprintf(stderr, "--turns must be at least 2 and --pause-us not negative\n");
    return 2;
  }
  // Both processes on one CPU (the child inherits the mask), so that each turn is a departure
  // from the CPU and a return, not two CPUs passing the byte.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) fail("sched_getaffinity");
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  if (cpu == CPU_SETSIZE) fail("no CPU allowed");
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) fail("sched_setaffinity");

  int ping[2], pong[2];
  if (pipe(ping) != 0 || pipe(pong) != 0) fail("pipe");
  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    close(ping[1]);
    close(pong[0]);
    char c;
    while (read(ping[0], &c, 1) == 1)
      if (write(pong[1], &c, 1) != 1) _exit(1);
    _exit(0);
  }
  close(ping[0]);
  close(pong[1]);

  auto turnOnce = [&] {
    char c = 'x';
    if (write(ping[1], &c, 1) != 1 || read(pong[0], &c, 1) != 1) fail("turn");
  };
  for (int i = 0; i < 100; ++i) turnOnce();

  // The fill: an aligned mapping, advised for the page size asked, every page written.
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  const std::size_t len = mib << 20;
  if (len > 0) {
    void* base = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) fail("mmap");
    auto* p = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) / kHuge * kHuge);
    if (madvise(p, len, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE) != 0) fail("madvise");
    std::memset(p, 1, len);
  }

  std::vector<double> turn(static_cast<std::size_t>(turns));
  for (double& t : turn) {
    const double start = nowMs();
    if (pause_us > 0) usleep(static_cast<useconds_t>(pause_us));
    turnOnce();
    t = nowMs() - start - double(pause_us) / 1e3;
  }
  const long huge_kib = anonHugeKiB();
  close(ping[1]);
  waitpid(child, nullptr, 0);

  const double first = turn.front();
  std::vector<double> rest(turn.begin() + 1, turn.end());
  std::sort(rest.begin(), rest.end());
  const auto over = [&](double ms) { return rest.end() - std::upper_bound(rest.begin(), rest.end(), ms); };
  std::printf(
      "{\"cpu\": %d, \"mib\": %zu, \"pages\": \"%s\", \"anon_huge_kib\": %ld, \"turns\": %ld, "
      "\"pause_us\": %ld, \"first_ms\": %.3f, \"median_ms\": %.4f, \"max_ms\": %.3f, \"over_1ms\": %td, "
      "\"over_5ms\": %td}\n",
      cpu, mib, huge ? "2MiB" : "4KiB", huge_kib, turns, pause_us, first, rest[rest.size() / 2], rest.back(),
      over(1.0), over(5.0));
  return 0;
}
