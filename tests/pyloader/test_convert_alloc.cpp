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
