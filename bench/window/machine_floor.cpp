// What the machine alone does to a short turn of work on the CPUs it is given: two threads
// pass a turn back and forth through pipes, as a GUI thread and the display server do, each
// turn with a fixed amount of work, then a pause (an idle event loop waking again). Given two
// CPUs or more, each thread keeps to one of the first two, so that every turn crosses between
// them, as it does whenever the window and the display server run on different cores. A turn
// that takes much longer than its work was spent waiting for a CPU, or in time the guest's
// clocks count but the thread did not get (a virtual CPU held by its host).
//
//   taskset -c 0,1 bench_window_floor [--seconds 20] [--work-ms 0.5] [--pause-ms 2]
//
// Prints one JSON line: the turns, their median, 90th percentile and maximum wall time in ms,
// how many took over 5 and over 16 ms, and the thread's processor time during the longest one.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double nowMs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void work(double ms) {
  const double start = nowMs(CLOCK_MONOTONIC);
  while (nowMs(CLOCK_MONOTONIC) - start < ms) {
  }
}

struct Pipes {
  int there[2];
  int back[2];
  double workMs;
  cpu_set_t allowed;
};

/// Keeps the calling thread to the `index`-th CPU it may run on, when it may run on more than one.
void keepTo(const cpu_set_t& allowed, int index) {
  if (CPU_COUNT(&allowed) < 2) return;
  int seen = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    if (seen++ != index) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(c, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    return;
  }
}

void* echo(void* arg) {
  auto* p = static_cast<Pipes*>(arg);
  keepTo(p->allowed, 1);
  char b;
  while (read(p->there[0], &b, 1) == 1) {
    work(p->workMs / 2);
    if (write(p->back[1], &b, 1) != 1) break;
  }
  close(p->back[1]);  // the other side's read ends too
  return nullptr;
}

/// The value of `--name X` (a finite number above zero) or `fallback`; exits on anything else.
double option(int argc, char** argv, const char* name, double fallback) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) != 0) continue;
    char* end = nullptr;
    const double v = i + 1 < argc ? std::strtod(argv[i + 1], &end) : 0;
    if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || !std::isfinite(v) || v <= 0) {
      std::fprintf(stderr, "%s needs a number above zero\n", name);
      std::exit(2);
    }
    return v;
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2)
    if (std::strcmp(argv[i], "--seconds") != 0 && std::strcmp(argv[i], "--work-ms") != 0 &&
        std::strcmp(argv[i], "--pause-ms") != 0) {
      std::fprintf(stderr, "unknown argument %s; usage: bench_window_floor [--seconds S] [--work-ms MS] [--pause-ms MS]\n",
                   argv[i]);
      return 2;
    }
  const double seconds = option(argc, argv, "--seconds", 20);
  const double workMs = option(argc, argv, "--work-ms", 0.5);
  const double pauseMs = option(argc, argv, "--pause-ms", 2);
  Pipes p{};
  p.workMs = workMs;
  if (sched_getaffinity(0, sizeof p.allowed, &p.allowed) != 0) {
    std::perror("sched_getaffinity");
    return 1;
  }
  if (pipe(p.there) != 0 || pipe(p.back) != 0) {
    std::perror("pipe");
    return 1;
  }
  pthread_t other;
  if (pthread_create(&other, nullptr, echo, &p) != 0) {
    std::fprintf(stderr, "cannot start the second thread\n");
    return 1;
  }
  keepTo(p.allowed, 0);
  const auto turn = [&] {
    char b = 't';
    if (write(p.there[1], &b, 1) != 1 || read(p.back[0], &b, 1) != 1) return false;
    work(workMs / 2);
    return true;
  };
  // Unrecorded turns first: the second thread starting and moving to its CPU is not the
  // machine's doing.
  for (int i = 0; i < 50; ++i)
    if (!turn()) break;
  std::vector<double> turns;
  double longest = 0, cpuOfLongest = 0;
  const double end = nowMs(CLOCK_MONOTONIC) + seconds * 1e3;
  while (nowMs(CLOCK_MONOTONIC) < end) {
    const double t = nowMs(CLOCK_MONOTONIC), cpu = nowMs(CLOCK_THREAD_CPUTIME_ID);
    if (!turn()) break;
    const double ms = nowMs(CLOCK_MONOTONIC) - t;
    turns.push_back(ms);
    if (ms > longest) {
      longest = ms;
      cpuOfLongest = nowMs(CLOCK_THREAD_CPUTIME_ID) - cpu;
    }
    usleep(useconds_t(pauseMs * 1000));
  }
  close(p.there[1]);
  pthread_join(other, nullptr);
  if (turns.empty()) {
    std::fprintf(stderr, "no turn was completed\n");
    return 1;
  }
  std::sort(turns.begin(), turns.end());
  const auto at = [&](double q) { return turns[std::min(turns.size() - 1, std::size_t(q * double(turns.size())))]; };
  const auto over = [&](double ms) { return long(turns.end() - std::upper_bound(turns.begin(), turns.end(), ms)); };
  std::printf(
      "{\"turns\": %zu, \"work_ms\": %.2f, \"median_ms\": %.2f, \"p90_ms\": %.2f, \"max_ms\": %.2f, \"over_5\": %ld, "
      "\"over_16\": %ld, \"cpu_of_max_ms\": %.2f}\n",
      turns.size(), workMs, at(0.5), at(0.9), longest, over(5), over(16), cpuOfLongest);
  return 0;
}
