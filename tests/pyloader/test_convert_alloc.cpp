// What converting a loader result allocates. A program of its own: it replaces the global
// operator new to count the bytes that the converting thread asks for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "pyloader/runtime.h"
#include "script_fixture.h"

namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_bytes = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (t_counting) t_bytes += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(ConvertAllocation, ADeepResultWithLongKeysCostsItsOwnSizeNotItsDepthSquared) {
  testutil::TempDir dir;
  // 900 levels of one mapping each, under keys of 1000 characters: the result holds about 1 MB
  // of key text. Building the place text ("result['k...']['k...']...") at every level would ask
  // for the sum of all prefixes, about 400 MB.
  const auto m = pyloader::import_script(
      dir.write("deep.py",
                "def deep(p):\n"
                "    key = 'k' * 1000\n"
                "    d = p if p == 'ok' else object()\n"
                "    for i in range(900):\n"
                "        d = {key + str(i): d}\n"
                "    return d\n"));
  const auto& f = m.functions.at("deep");

  t_bytes = 0;
  t_counting = true;
  const nd::Value v = f.call_with_path("ok");
  t_counting = false;
  EXPECT_LT(t_bytes, std::size_t(32) << 20) << "bytes asked for: " << t_bytes;
  const nd::Value* level = &v;
  int depth = 0;
  while (level->is_dict()) {
    ASSERT_EQ(level->as_dict().size(), 1u);
    EXPECT_EQ(level->as_dict().keys()[0], std::string(1000, 'k') + std::to_string(899 - depth));
    level = &level->as_dict().begin()->second;
    ++depth;
  }
  EXPECT_EQ(depth, 900);
  EXPECT_EQ(level->as_text(), "ok");

  // An error at the bottom still names the whole place, outermost key first.
  try {
    f.call_with_path("bad");
    ADD_FAILURE() << "converted";
  } catch (const pyloader::ConversionError& e) {
    const std::string what = e.what();
    const std::string key = std::string(1000, 'k');
    EXPECT_EQ(what.rfind("result['" + key + "899']['" + key + "898']", 0), 0u) << what.substr(0, 200);
    EXPECT_NE(what.find("['" + key + "0']: values of type 'object'"), std::string::npos);
  }
}

TEST(ConvertAllocation, ResultsTooLargeToHoldOutsideArraysAreRefusedBeforeTheyAreBuilt) {
  // Ten million numbers in a list (or a mapping) would become ten million values of their own,
  // gigabytes; they are refused on the list's length, before anything of it is copied. A list
  // that fits still converts.
  testutil::TempDir dir;
  const auto m = pyloader::import_script(dir.write("big.py",
                                                   "def as_list(p):\n"
                                                   "    return list(range(10**7))\n"
                                                   "def as_tuple_in_dict(p):\n"
                                                   "    return {'notes': 'x', 'data': tuple(range(10**7))}\n"
                                                   "def as_mapping(p):\n"
                                                   "    return dict.fromkeys(range(5 * 10**6), 0)\n"
                                                   "def nested(p):\n"
                                                   "    return [[0] * 1000 for _ in range(5000)]\n"
                                                   "def fits(p):\n"
                                                   "    return [list(range(1000)) for _ in range(100)]\n"));
  struct Case {
    const char* function;
    const char* place;
  };
  const Case refused[] = {{"as_list", "result: a list of 10000000 items"},
                          {"as_tuple_in_dict", "result['data']: a list of 10000000 items"},
                          {"as_mapping", "result: a mapping of 5000000 items"},
                          {"nested", "]: a list of 1000 items"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.function);
    t_bytes = 0;
    t_counting = true;
    try {
      m.functions.at(c.function).call_with_path("");
      t_counting = false;
      ADD_FAILURE() << "converted";
    } catch (const pyloader::ConversionError& e) {
      t_counting = false;
      EXPECT_NE(std::string(e.what()).find(c.place), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("return the data as a numpy array"), std::string::npos) << e.what();
    }
    // The nested case builds values up to the limit (about 4 million) before it is refused.
    EXPECT_LT(t_bytes, std::size_t(1) << 30) << "bytes asked for: " << t_bytes;
    if (std::string(c.function) != "nested") {
      EXPECT_LT(t_bytes, std::size_t(1) << 20) << "bytes asked for: " << t_bytes;
    }
  }
  const nd::Value v = m.functions.at("fits").call_with_path("");
  ASSERT_TRUE(v.is_list());
  EXPECT_EQ(v.as_list().size(), 100u);
  EXPECT_EQ(v.as_list()[99].as_list()[999].as_int(), 999);
}
