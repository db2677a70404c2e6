// Values when an allocation fails part way through building one, and in a child forked while
// another thread builds values. A program of its own: it replaces the global operator new, to fail
// the n-th allocation of the calling thread and to count the blocks still held.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "nd/value.h"

namespace {
thread_local long t_fail_at = 0;  // fail the t_fail_at-th allocation from now on (0: none)
thread_local long t_seen = 0;
std::atomic<long> g_live{0};
}  // namespace

void* operator new(std::size_t n) {
  if (t_fail_at > 0 && ++t_seen == t_fail_at) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

using nd::Dict;
using nd::List;
using nd::Value;

namespace {

// Runs `make` with the 1st, 2nd, ... allocation failing until it succeeds; after each failure
// every block it took must have been given back.
void fail_each_allocation(const std::function<void()>& make) {
  for (long k = 1;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    const long before = g_live.load();
    bool threw = false;
    t_seen = 0;
    t_fail_at = k;
    try {
      make();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    t_fail_at = 0;
    ASSERT_EQ(g_live.load(), before) << "blocks left behind";
    if (!threw) return;
    ASSERT_LT(k, 1000);
  }
}

Value arrays_in(int n) {
  List l;
  for (int i = 0; i < n; ++i) l.push_back(nd::Array::from_vector<std::int64_t>({2}, {i, i + 1}));
  return l;
}

}  // namespace

TEST(ValueFaults, AContainerBuiltPartWayWhenAnAllocationFailsGivesEverythingBack) {
  const Value arrays = arrays_in(5);
  const List& src = arrays.as_list();
  const Value one = src[0];
  Dict with_arrays;
  for (int i = 0; i < 5; ++i) with_arrays.set("key number " + std::to_string(i) + " long enough", src[i]);
  const Value nested = List{arrays, Value(with_arrays), List{arrays, arrays}};
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"list copy", [&] { List c(src); }},
      {"list of n copies", [&] { List c(4, one); }},
      {"list from an initializer list", [&] { List c{one, one, one}; }},
      {"list from a range", [&] { List c(src.begin(), src.end()); }},
      {"list assigned a copy", [&] { List c{1, 2}; c = src; }},
      {"dict copy", [&] { Dict c(with_arrays); }},
      {"dict from an initializer list", [&] { Dict c{{"a", one}, {"b", one}, {"c", one}}; }},
      {"nested value copy", [&] { Value c(nested); }},
      {"dict sharing its keys given one more",
       [&] {
         Dict c(with_arrays);
         c.set("one more", 1);
       }},
      {"dict given new keys",
       [&] {
         Dict c;
         for (int i = 0; i < 40; ++i) c.set("a key long enough to be held apart " + std::to_string(i), one);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fail_each_allocation(c.make);
  }
  EXPECT_EQ(nested.as_list()[1].as_dict(), with_arrays);
}

TEST(ValueFaults, ADictWhoseNewKeyCannotBeAddedIsLeftAsItWas) {
  // Small dicts, and large ones with a hash index (made on the first lookup) that the key joins.
  for (const int n : {3, 40}) {
    SCOPED_TRACE(std::to_string(n) + " keys");
    for (long k = 1;; ++k) {
      Dict d;
      for (int i = 0; i < n; ++i) d.set("k" + std::to_string(i), i);
      ASSERT_TRUE(d.contains("k0"));
      bool threw = false;
      t_seen = 0;
      t_fail_at = k;
      try {
        d.set("a new key long enough to be held apart", Value(List{1, 2}));
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      t_fail_at = 0;
      if (!threw) {
        EXPECT_EQ(d.size(), std::size_t(n) + 1);
        break;
      }
      SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
      ASSERT_EQ(d.size(), std::size_t(n));
      EXPECT_FALSE(d.contains("a new key long enough to be held apart"));
      for (int i = 0; i < n; ++i) ASSERT_EQ(d.at("k" + std::to_string(i)).as_int(), i);
      d.set("later", 1);  // and it still grows
      EXPECT_EQ(d.keys().back(), "later");
      ASSERT_LT(k, 1000);
    }
  }
}

TEST(ValueFaults, AChildForkedWhileAnotherThreadBuildsValuesCanBuildThem) {
  // Lists of one value take their blocks from a pool behind a lock; a child forked while
  // another thread held that lock would wait for it for ever. Under AddressSanitizer there is no
  // pool (each block is a malloc of its own), and the sanitizer's own allocator may hold a lock
  // of its own across the fork.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no pool of one-value blocks under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "no pool of one-value blocks under AddressSanitizer";
#endif
#endif
  std::atomic<bool> stop{false};
  std::thread builder([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      List l;
      for (int i = 0; i < 64; ++i) l.push_back(List{i});
    }
  });
  int stuck = 0;
  for (int round = 0; round < 200 && stuck == 0; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      List l;
      for (int i = 0; i < 64; ++i) l.push_back(List{i});
      ::_exit(l.size() == 64 ? 0 : 1);
    }
    // A child that finishes does so at once; one that has not after a generous while is stuck.
    int status = 0;
    pid_t done = 0;
    for (int tries = 0; tries < 60000 && done == 0; ++tries) {
      done = ::waitpid(child, &status, WNOHANG);
      if (done == 0) ::usleep(1000);
    }
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ++stuck;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  stop = true;
  builder.join();
  EXPECT_EQ(stuck, 0) << "a child waited for ever for the lock of the one-value blocks";
}
