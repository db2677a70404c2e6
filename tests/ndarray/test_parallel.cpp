// The pooled parallel loops: every item once, per-thread slots, errors, nesting and callers on
// several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QString>
#endif

#include "nd/array.h"
#include "nd/parallel.h"

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_parallel {

namespace {
// Runs parallel_for and checks that the ranges cover [0, n) once each, in pieces of at most
// `chunk` that start at multiples of it, and that a slot never runs two ranges at once.
void check_cover(std::int64_t n, std::int64_t chunk, int threads) {
  SCOPED_TRACE(testing::Message() << "n " << n << " chunk " << chunk << " threads " << threads);
  std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
  std::vector<std::atomic<int>> busy(static_cast<std::size_t>(std::max(threads, 1)));
  std::atomic<int> bad_range{0}, bad_slot{0}, overlap{0};
  nd::parallel_for(n, chunk, threads, [&](std::int64_t b, std::int64_t e, int slot) {
    if (b < 0 || e > n || b >= e || e - b > std::max<std::int64_t>(chunk, 1) || b % std::max<std::int64_t>(chunk, 1))
      ++bad_range;
    if (slot < 0 || slot >= std::max(threads, 1)) {
      ++bad_slot;
      return;
    }
    if (busy[static_cast<std::size_t>(slot)].fetch_add(1) != 0) ++overlap;
    for (std::int64_t i = b; i < e; ++i) ++hits[static_cast<std::size_t>(i)];
    busy[static_cast<std::size_t>(slot)].fetch_sub(1);
  });
  EXPECT_EQ(bad_range.load(), 0);
  EXPECT_EQ(bad_slot.load(), 0);
  EXPECT_EQ(overlap.load(), 0);
  std::int64_t wrong = 0;
  for (auto& h : hits) wrong += h.load() != 1;
  EXPECT_EQ(wrong, 0);
}
}  // namespace

TEST(ParallelFor, CoversEveryItemOnceWithSlotsOfItsOwn) {
  struct Case {
    std::int64_t n, chunk;
    int threads;
  };
  const Case cases[] = {{0, 1, 4},     {1, 1, 8},    {7, 1, 1},     {1000, 7, 4}, {1000, 1000, 4},
                        {1001, 10, 3}, {5, 1, 64},   {100000, 1, 6}, {64, 0, 4},  {300, 1, -2}};
  for (const Case& c : cases) check_cover(c.n, c.chunk, c.threads);
  // Many loops in a row: helpers that wake late must never take a range of a later loop.
  for (int round = 0; round < 300; ++round) check_cover(64 + round % 7, 1 + round % 3, 2 + round % 5);
}

TEST(ParallelFor, ErrorsReachTheCallerAndThePoolGoesOn) {
  for (int threads : {1, 4}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(nd::parallel_for(200, 1, threads,
                                  [&](std::int64_t b, std::int64_t, int) {
                                    ++ran;
                                    if (b == 37) throw std::runtime_error("range 37");
                                  }),
                 std::runtime_error);
    EXPECT_GE(ran.load(), 1);
    check_cover(500, 3, threads);
  }
}

TEST(ParallelFor, NestedAndConcurrentCallsComplete) {
  // A loop inside a loop runs on the thread that calls it.
  std::atomic<std::int64_t> sum{0};
  nd::parallel_for(16, 1, 4, [&](std::int64_t b, std::int64_t, int) {
    nd::parallel_for(100, 1, 4, [&](std::int64_t i, std::int64_t, int slot) {
      EXPECT_EQ(slot, 0);
      sum += b * 1000 + i;
    });
  });
  std::int64_t want = 0;
  for (std::int64_t b = 0; b < 16; ++b)
    for (std::int64_t i = 0; i < 100; ++i) want += b * 1000 + i;
  EXPECT_EQ(sum.load(), want);

  // Callers on several threads at once: one gets the helpers, the others run alone.
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&failures] {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> hits(997);
        nd::parallel_for(997, 5, 4, [&](std::int64_t b, std::int64_t e, int) {
          for (std::int64_t i = b; i < e; ++i) ++hits[static_cast<std::size_t>(i)];
        });
        for (auto& h : hits) failures += h.load() != 1;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ParallelFor, ThreadsFollowTheWork) {
  EXPECT_EQ(nd::threads_for_bytes(0), 1);
  EXPECT_EQ(nd::threads_for_bytes(nd::kParallelGrainBytes), 1);
  EXPECT_EQ(nd::threads_for_bytes(nd::kParallelGrainBytes + 1), std::min(2, nd::max_threads()));
  EXPECT_EQ(nd::threads_for_bytes(std::int64_t(1) << 40), nd::max_threads());
  EXPECT_GE(nd::max_threads(), 1);
}

TEST(ParallelFor, MinMaxOfLargeArraysSkipsNaN) {
  // Large enough to be split between threads; the extremes and the NaN lie in different ranges.
  const std::int64_t n = std::int64_t(3) << 20;
  nd::Array a(nd::DType::f32, {n});
  float* p = a.data<float>();
  for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<float>((i * 7919) % 1000) - 500.0f;
  p[n - 3] = -7000.5f;
  p[5] = 9000.25f;
  p[n / 2] = std::nanf("");
  const auto [lo, hi] = nd::min_max(a);
  EXPECT_EQ(lo, -7000.5);
  EXPECT_EQ(hi, 9000.25);
}

TEST(ParallelFor, ElementWisePassesSplitByTheBytesTheyTouch) {
  struct Case {
    std::int64_t n, bytes_per_item;
  };
  // Below one grain (one thread), just above it, many grains, odd sizes, a zero byte count.
  const Case cases[] = {{0, 4},       {1, 1},           {1000, 8},          {(1 << 21) + 1, 1},
                        {3000017, 5}, {(1 << 19) + 3, 16}, {123457, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " bytes " << c.bytes_per_item);
    const std::int64_t chunk = std::max<std::int64_t>(nd::kParallelChunkBytes / std::max<std::int64_t>(c.bytes_per_item, 1), 1);
    std::vector<std::uint8_t> hits(static_cast<std::size_t>(c.n), 0);
    std::atomic<int> bad_range{0};
    std::mutex m;
    std::set<std::thread::id> ids;
    nd::parallel_for_bytes(c.n, c.bytes_per_item, [&](std::int64_t b, std::int64_t e) {
      if (b < 0 || e > c.n || b >= e || e - b > chunk) ++bad_range;
      for (std::int64_t i = b; i < e; ++i) ++hits[static_cast<std::size_t>(i)];
      std::lock_guard<std::mutex> lock(m);
      ids.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(bad_range.load(), 0);
    EXPECT_EQ(std::count(hits.begin(), hits.end(), std::uint8_t(1)), c.n);
    EXPECT_LE(static_cast<int>(ids.size()),
              nd::threads_for_bytes(c.n * std::max<std::int64_t>(c.bytes_per_item, 1)));
  }
}

TEST(ParallelFor, MinMaxOfIntegerArraysReachesTheTypesExtremes) {
  // Every integer type at its own extremes, placed in different ranges of an array large enough
  // to be split between threads, and in a one-element array; 64-bit values beyond 2^53 come back
  // as the nearest double, as converting each element would give.
  auto check = [](auto tag) {
    using T = decltype(tag);
    SCOPED_TRACE(std::string(nd::dtype_name(nd::dtype_v<T>)));
    const std::int64_t n = std::int64_t(3) << 20;
    nd::Array a(nd::dtype_v<T>, {n});
    T* p = a.data<T>();
    for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<T>(i % 100 + 7);
    p[n - 5] = std::numeric_limits<T>::lowest();
    p[3] = std::numeric_limits<T>::max();
    const auto [lo, hi] = nd::min_max(a);
    EXPECT_EQ(lo, static_cast<double>(std::numeric_limits<T>::lowest()));
    EXPECT_EQ(hi, static_cast<double>(std::numeric_limits<T>::max()));
    nd::Array one = nd::Array::full<T>({1, 1}, static_cast<T>(42));
    EXPECT_EQ(nd::min_max(one), std::make_pair(42.0, 42.0));
  };
  check(std::uint8_t{});
  check(std::int8_t{});
  check(std::uint16_t{});
  check(std::int16_t{});
  check(std::uint32_t{});
  check(std::int32_t{});
  check(std::uint64_t{});
  check(std::int64_t{});
  EXPECT_EQ(nd::min_max(nd::Array::full<bool>({5}, true)), std::make_pair(1.0, 1.0));
  EXPECT_EQ(nd::min_max(nd::Array(nd::DType::i32, {0, 4})), std::make_pair(0.0, 0.0));
}

#ifdef __linux__
// The pool's helpers are started by the first caller that needs them and serve every later
// loop, the GUI thread's among them. A caller that runs below the process's priority (a
// background thread under the idle policy, or with a higher nice value) must not leave helpers
// at its priority behind: the GUI thread would wait for their ranges, and an unprivileged
// thread cannot raise them again.
TEST(ParallelFor, HelpersDoNotKeepALoweredCallersPriority) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: a pool without helpers
  const struct {
    const char* what;
    bool idle;
    int nice;
  } cases[] = {{"idle policy", true, 0}, {"nice 10", false, 10}, {"idle policy and nice 10", true, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          std::thread background([&] {
            const auto tid = static_cast<id_t>(syscall(SYS_gettid));
            if (c.nice && setpriority(PRIO_PROCESS, tid, c.nice) != 0) std::_Exit(3);
            const sched_param none{};
            if (c.idle && sched_setscheduler(0, SCHED_IDLE, &none) != 0) std::_Exit(3);
            std::atomic<std::int64_t> sum{0};
            nd::parallel_for(1 << 12, 1, 4, [&](std::int64_t b, std::int64_t e, int) { sum += e - b; });
            if (sum != (1 << 12)) std::_Exit(4);
          });
          background.join();
          // The loops of a thread at the process's priority use helpers at that priority.
          const int main_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
          std::atomic<int> lowered{0};
          nd::parallel_for(1 << 12, 1, 4, [&](std::int64_t, std::int64_t, int) {
            const auto tid = static_cast<id_t>(syscall(SYS_gettid));
            if (sched_getscheduler(0) == SCHED_IDLE || getpriority(PRIO_PROCESS, tid) != main_nice) ++lowered;
          });
          if (lowered) std::_Exit(5);
          // Nor does any helper wait at the lowered priority for a later loop.
          const QString self = QStringLiteral("/proc/self/task");
          for (const QString& t : QDir(self).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const int tid = t.toInt();
            if (sched_getscheduler(tid) == SCHED_IDLE || getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) != main_nice)
              std::_Exit(6);
          }
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}
#endif

}  // namespace test_parallel
