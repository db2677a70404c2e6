// The executable's restart with malloc's large blocks in 2 MiB pages: what it adds to the C
// library's settings, and when it leaves them alone. The restart itself is tested end to end.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zolvix/app/hugeMalloc.h"

namespace {

TEST(HugeMalloc, TheSettingIsAddedToWhatTheCallerSetUnlessItIsThere) {
  struct Case {
    const char* now;
    std::optional<std::string> after;
  } cases[] = {
      {nullptr, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlbx=1", "glibc.malloc.hugetlbx=1:glibc.malloc.hugetlb=1"},
      {"x.glibc.malloc.hugetlb=1", "x.glibc.malloc.hugetlb=1:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", std::nullopt},
      {"glibc.malloc.hugetlb=2", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=0", std::nullopt},
      {"glibc.malloc.hugetlb=0:glibc.malloc.arena_max=2", std::nullopt},
      {"glibc.malloc.arena_max=2::glibc.malloc.hugetlb=0", std::nullopt},
      // An item without a value is skipped by the C library: no choice was made.
      {"glibc.malloc.hugetlb", "glibc.malloc.hugetlb:glibc.malloc.hugetlb=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now ? c.now : "(unset)");
    EXPECT_EQ(zolvix::tunables_with_huge_malloc(c.now), c.after);
  }
}

TEST(HugeMalloc, OnlyAKernelThatGivesHugePagesOnAdviceOnlyIsAsked) {
  EXPECT_TRUE(zolvix::huge_pages_only_on_advice("always [madvise] never\n"));
  EXPECT_FALSE(zolvix::huge_pages_only_on_advice("[always] madvise never\n"));
  EXPECT_FALSE(zolvix::huge_pages_only_on_advice("always madvise [never]\n"));
  EXPECT_FALSE(zolvix::huge_pages_only_on_advice(""));
  EXPECT_FALSE(zolvix::huge_pages_only_on_advice(nullptr));
}

}  // namespace
