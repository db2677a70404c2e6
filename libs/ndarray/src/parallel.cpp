#include "nd/parallel.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace nd {

int max_threads() { return std::max(1, omp_get_max_threads()); }

int threads_for_bytes(std::int64_t work_bytes, std::int64_t grain) {
  grain = std::max<std::int64_t>(grain, 1);
  const std::int64_t want = work_bytes / grain + (work_bytes % grain ? 1 : 0);
  return static_cast<int>(std::clamp<std::int64_t>(want, 1, max_threads()));
}

namespace detail {
namespace {

// The state of the current loop in one word, changed only by compare-and-swap: a generation
// (which loop), how many threads may take part, how many slots are taken, and the next range.
// A thread takes a slot or a range only while the generation is still the one it saw, so a
// helper that wakes late can never take a range of a loop that has ended.
constexpr int kGenShift = 44, kMaxShift = 36, kSlotShift = 28;
constexpr std::uint64_t kNextMask = (std::uint64_t(1) << kSlotShift) - 1;
constexpr std::uint64_t kGenMask = (std::uint64_t(1) << (64 - kGenShift)) - 1;
constexpr std::int64_t kMaxRanges = static_cast<std::int64_t>(kNextMask) - 1;
constexpr int kThreadCap = 255;

constexpr std::uint64_t pack(std::uint64_t gen, std::uint64_t max, std::uint64_t slots, std::uint64_t next) {
  return (gen << kGenShift) | (max << kMaxShift) | (slots << kSlotShift) | next;
}
constexpr std::uint64_t gen_of(std::uint64_t s) { return s >> kGenShift; }
constexpr std::uint64_t max_of(std::uint64_t s) { return (s >> kMaxShift) & 0xFF; }
constexpr std::uint64_t slots_of(std::uint64_t s) { return (s >> kSlotShift) & 0xFF; }
constexpr std::uint64_t next_of(std::uint64_t s) { return s & kNextMask; }

// How long an idle helper, and a caller waiting for a helper's range, look for news before
// they sleep in the kernel.
constexpr auto kHelperSpin = std::chrono::microseconds(50);
constexpr auto kCallerSpin = std::chrono::microseconds(20);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct Pool {
  alignas(64) std::atomic<std::uint64_t> state{0};
  alignas(64) std::atomic<std::uint32_t> done{0};   // ranges ended in the current loop
  alignas(64) std::atomic<std::uint32_t> wake{0};   // advanced for every loop; helpers sleep on it
  // The current loop, written before its state is published.
  alignas(64) std::atomic<std::uint32_t> n_ranges{0};
  std::atomic<std::int64_t> n{0}, chunk{0};
  std::atomic<RangeFn> fn{nullptr};
  std::atomic<void*> body{nullptr};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  // Held by the thread whose loop runs; another caller meanwhile runs alone.
  std::atomic_flag busy;
  std::uint64_t generation = 0;
  std::mutex start_mutex;
  int helpers = 0;
};

// Never destroyed: helpers sleep on it until the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void run_range(Pool& p, std::uint32_t idx, int slot) {
  const std::uint32_t total = p.n_ranges.load(std::memory_order_relaxed);
  const std::int64_t c = p.chunk.load(std::memory_order_relaxed), n = p.n.load(std::memory_order_relaxed);
  const std::int64_t b = static_cast<std::int64_t>(idx) * c;
  if (!p.failed.load(std::memory_order_relaxed)) {
    try {
      p.fn.load(std::memory_order_relaxed)(p.body.load(std::memory_order_relaxed), b, std::min(n, b + c), slot);
    } catch (...) {
      std::lock_guard<std::mutex> lock(p.error_mutex);
      if (!p.error) p.error = std::current_exception();
      p.failed.store(true, std::memory_order_relaxed);
    }
  }
  // The last range wakes the caller if it sleeps.
  if (p.done.fetch_add(1, std::memory_order_acq_rel) + 1 == total) p.done.notify_all();
}

// Takes the next range of loop `gen`; false when the loop has none left (or has ended).
bool claim(Pool& p, std::uint64_t gen, std::uint32_t& idx) {
  std::uint64_t s = p.state.load(std::memory_order_acquire);
  for (;;) {
    if (gen_of(s) != gen) return false;
    if (next_of(s) >= p.n_ranges.load(std::memory_order_acquire)) return false;
    if (p.state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      idx = static_cast<std::uint32_t>(next_of(s));
      return true;
    }
  }
}

// A helper joins the current loop if it has a free slot and ranges left.
void participate(Pool& p) {
  std::uint64_t s = p.state.load(std::memory_order_acquire);
  for (;;) {
    if (next_of(s) >= p.n_ranges.load(std::memory_order_acquire) || slots_of(s) >= max_of(s)) return;
    if (p.state.compare_exchange_weak(s, s + (std::uint64_t(1) << kSlotShift), std::memory_order_acq_rel,
                                      std::memory_order_acquire))
      break;
  }
  const int slot = static_cast<int>(slots_of(s));
  std::uint32_t idx;
  while (claim(p, gen_of(s), idx)) run_range(p, idx, slot);
}

void helper_main(Pool* pp) {
  Pool& p = *pp;
  std::uint32_t seen = p.wake.load(std::memory_order_acquire);
  for (;;) {
    std::uint32_t w = p.wake.load(std::memory_order_acquire);
    if (w == seen) {
      const auto until = std::chrono::steady_clock::now() + kHelperSpin;
      for (int k = 1; (w = p.wake.load(std::memory_order_acquire)) == seen; ++k) {
        cpu_relax();
        if ((k & 63) == 0 && std::chrono::steady_clock::now() > until) {
          p.wake.wait(seen, std::memory_order_acquire);
          w = p.wake.load(std::memory_order_acquire);
          if (w != seen) break;
        }
      }
    }
    seen = w;
    participate(p);
  }
}

// Whether the calling thread runs below the process's priority: under the idle policy, or at a
// higher nice value than the main thread. A thread inherits both from the thread that starts it,
// and without privileges it can never raise them again.
bool runs_lowered() {
#ifdef __linux__
  if (sched_getscheduler(0) == SCHED_IDLE) return true;
  errno = 0;
  const int mine = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  if (errno != 0) return false;
  const int main_thread = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return errno == 0 && mine > main_thread;
#else
  return false;
#endif
}

// Starts helpers until there are `count`; returns how many there are (fewer when the system
// refuses another thread). A background thread that lowered its priority starts none: the
// helpers serve every later loop, the GUI thread's too, at the priority they began with.
int ensure_helpers(Pool& p, int count) {
  std::lock_guard<std::mutex> lock(p.start_mutex);
  if (p.helpers < count && runs_lowered()) return p.helpers;
  try {
    while (p.helpers < count) {
      std::thread(helper_main, &p).detach();
      ++p.helpers;
    }
  } catch (const std::system_error&) {
  }
  return p.helpers;
}

void wait_done(Pool& p, std::uint32_t total) {
  const auto until = std::chrono::steady_clock::now() + kCallerSpin;
  for (int k = 1;; ++k) {
    const std::uint32_t d = p.done.load(std::memory_order_acquire);
    if (d >= total) return;
    if ((k & 63) == 0 && std::chrono::steady_clock::now() > until) {
      p.done.wait(d, std::memory_order_acquire);
    } else {
      cpu_relax();
    }
  }
}

}  // namespace

void run_ranges(std::int64_t n, std::int64_t chunk, int threads, RangeFn fn, void* body) {
  if (n <= 0) return;
  chunk = std::max<std::int64_t>(chunk, 1);
  std::int64_t ranges = n / chunk + (n % chunk ? 1 : 0);
  if (ranges > kMaxRanges) {
    chunk = n / kMaxRanges + 1;
    ranges = n / chunk + (n % chunk ? 1 : 0);
  }
  threads = static_cast<int>(std::clamp<std::int64_t>(threads, 1, std::min<std::int64_t>(ranges, kThreadCap)));
  Pool& p = pool();
  if (threads <= 1 || p.busy.test_and_set(std::memory_order_acquire)) {
    for (std::int64_t b = 0; b < n; b += chunk) fn(body, b, std::min(n, b + chunk), 0);
    return;
  }
  threads = std::min(threads, ensure_helpers(p, threads - 1) + 1);
  p.generation = (p.generation + 1) & kGenMask;
  if (p.generation == 0) p.generation = 1;
  const std::uint64_t gen = p.generation;
  const auto total = static_cast<std::uint32_t>(ranges);
  p.n.store(n, std::memory_order_relaxed);
  p.chunk.store(chunk, std::memory_order_relaxed);
  p.fn.store(fn, std::memory_order_relaxed);
  p.body.store(body, std::memory_order_relaxed);
  p.failed.store(false, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(p.error_mutex);
    p.error = nullptr;
  }
  p.done.store(0, std::memory_order_relaxed);
  p.n_ranges.store(total, std::memory_order_release);
  p.state.store(pack(gen, static_cast<std::uint64_t>(threads), 1, 0), std::memory_order_release);
  p.wake.fetch_add(1, std::memory_order_release);
  p.wake.notify_all();

  std::uint32_t idx;
  while (claim(p, gen, idx)) run_range(p, idx, 0);
  wait_done(p, total);
  // Closed: a helper that wakes only now finds no slot and no range.
  p.state.store(pack(gen, 0, 0, kNextMask), std::memory_order_release);
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(p.error_mutex);
    error = std::exchange(p.error, nullptr);
  }
  p.busy.clear(std::memory_order_release);
  if (error) std::rethrow_exception(error);
}

}  // namespace detail
}  // namespace nd
