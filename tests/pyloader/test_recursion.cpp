// A script that raises the recursion limit and recurses without end gets a RecursionError; the
// process lives on. Loader work runs on a thread whose stack holds the deepest recursion the
// interpreter allows, and sys.setrecursionlimit is held to what the loader's threads hold.
//
// A stack overflow would end the test program itself, so each hostile script runs in a child
// process (a death test that expects a normal exit): a regression fails its case, the other
// cases and suites still run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pyloader/job.h"
#include "pyloader/runtime.h"
#include "script_fixture.h"

namespace fs = std::filesystem;
using pyloader::Job;
using pyloader::PyError;
using testutil::TempDir;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_recursion {

namespace {

struct Hostile {
  const char* name;
  const char* script;  // written as "<name>.py"
  bool at_import;      // the recursion runs when the script is imported (else: load() runs it)
};

const Hostile kHostile[] = {
    // The script imports itself again, through the import machinery (native code each level).
    {"self_import",
     "import importlib.util, sys\n"
     "sys.setrecursionlimit(10**6)\n"
     "spec = importlib.util.spec_from_file_location('again', __file__)\n"
     "module = importlib.util.module_from_spec(spec)\n"
     "spec.loader.exec_module(module)\n",
     true},
    // The same by its own name, from its folder.
    {"import_by_name",
     "import os, sys\n"
     "sys.setrecursionlimit(10**6)\n"
     "sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))\n"
     "sys.modules.pop('import_by_name', None)\n"
     "import import_by_name\n",
     true},
    {"plain_when_called",
     "import sys\n"
     "def load(p):\n"
     "    sys.setrecursionlimit(10**6)\n"
     "    def f():\n"
     "        f()\n"
     "    f()\n",
     false},
    {"deep_at_import",
     "import sys\n"
     "sys.setrecursionlimit(10**6)\n"
     "def f(n):\n"
     "    return f(n + 1)\n"
     "f(0)\n",
     true},
    // Each level a Python call made by native code: the most stack a level takes.
    {"through_native_code",
     "import sys\n"
     "def f(x=0):\n"
     "    return sorted([0], key=f)\n"
     "def load(p):\n"
     "    sys.setrecursionlimit(10**6)\n"
     "    f()\n",
     false},
    // In a thread the script starts: the loader returns the error it saw there.
    {"in_a_thread_of_the_script",
     "import sys, threading\n"
     "def f(x=0):\n"
     "    return sorted([0], key=f)\n"
     "def load(p):\n"
     "    sys.setrecursionlimit(10**6)\n"
     "    seen = []\n"
     "    def run():\n"
     "        try:\n"
     "            f()\n"
     "        except RecursionError as e:\n"
     "            seen.append(type(e).__name__)\n"
     "    t = threading.Thread(target=run)\n"
     "    t.start()\n"
     "    t.join()\n"
     "    return seen[0] if seen else 'no error'\n",
     false},
};

/// In the child: runs the script as the application runs loader work, prints how it ended and
/// ends the process (without its exit-time destructors: the interpreter stays up).
void run_and_exit(const Hostile& h) {
  std::string outcome = "no error";
  {
    TempDir dir;
    const fs::path script = dir.write(std::string(h.name) + ".py", h.script);
    nd::Value result;
    Job job([&] {
      if (h.at_import) {
        pyloader::import_script(script);
      } else {
        result = pyloader::import_script(script).functions.at("load").call_with_path("");
      }
    });
    job.wait();
    try {
      job.get();
      if (result.is_text()) outcome = "returned " + result.as_text();
    } catch (const PyError& e) {
      outcome = e.type_name() + ": " + e.message();
    } catch (const std::exception& e) {
      outcome = std::string("other error: ") + e.what();
    }
  }
  std::fprintf(stderr, "outcome: %s\n", outcome.c_str());
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

TEST(Recursion, ScriptsThatRaiseTheLimitAndRecurseWithoutEndGetARecursionError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    const std::string expected = std::string(h.name) == "in_a_thread_of_the_script"
                                     ? "outcome: returned RecursionError"
                                     : "outcome: RecursionError: maximum recursion depth exceeded";
    EXPECT_EXIT(run_and_exit(h), ::testing::ExitedWithCode(0), expected);
  }
}

TEST(Recursion, TheLimitIsHeldToWhatTheLoaderThreadsHold) {
  TempDir dir;
  const auto m = pyloader::import_script(dir.write("limits.py",
                                                   "import sys\n"
                                                   "def limit_after(p):\n"
                                                   "    sys.setrecursionlimit(int(p))\n"
                                                   "    return sys.getrecursionlimit()\n"
                                                   "def current(p):\n"
                                                   "    return sys.getrecursionlimit()\n"
                                                   "def refused(p):\n"
                                                   "    out = []\n"
                                                   "    for bad in ['x', 0, -5, 2**40, 1.5]:\n"
                                                   "        try:\n"
                                                   "            sys.setrecursionlimit(bad)\n"
                                                   "            out.append('set')\n"
                                                   "        except Exception as e:\n"
                                                   "            out.append(type(e).__name__)\n"
                                                   "    return out\n"));
  const auto in_job = [&](const char* function, const std::string& arg) {
    nd::Value r;
    Job job([&] { r = m.functions.at(function).call_with_path(arg); });
    job.wait();
    job.get();
    return r;
  };
  const std::int64_t held = in_job("limit_after", "1000000").as_int();
  EXPECT_GE(held, 10000) << "a loader thread holds deep recursion";
  EXPECT_LT(held, 1000000);
  // A limit the stack holds is set as asked.
  EXPECT_EQ(in_job("limit_after", "5000").as_int(), 5000);
  // A call on a thread of the system's default stack (this one) lowers a limit that only the
  // loader's threads hold, and never sets one below the interpreter's default.
  in_job("limit_after", "1000000");
  const std::int64_t here = m.functions.at("current").call_with_path("").as_int();
  EXPECT_LE(here, held);
  EXPECT_GE(here, 1000);
  EXPECT_EQ(m.functions.at("limit_after").call_with_path("1000000").as_int(), here);
  // What the built-in refuses, it still refuses with its own errors; a limit beyond what an int
  // holds is held to the cap like any other.
  EXPECT_EQ(in_job("refused", "").as_list(),
            (nd::List{"TypeError", "ValueError", "ValueError", "set", "TypeError"}));
  EXPECT_EQ(in_job("current", "").as_int(), held);
  m.functions.at("limit_after").call_with_path("1000");
}

}  // namespace test_recursion
