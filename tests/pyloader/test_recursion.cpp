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
#include <thread>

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

/// Where the runtime runs the script's code.
enum class Where {
  kImport,        // the recursion runs when the script is imported on a loader thread
  kLoad,          // load() runs it, called on a loader thread
  kLoadHere,      // load() runs it, called on the program's own thread (the system's stack)
  kLoadElsewhere, // load() runs it, called on another thread of the system's stack
};

struct Hostile {
  const char* name;
  const char* script;  // written as "<name>.py"
  Where where;
  const char* expected = "outcome: RecursionError: maximum recursion depth exceeded";
};

// How a script's thread recurses, and what load() returns: the name of the error it saw.
#define VOXMARK_RECURSE_IN_THREADS                                    \
  "import sys, threading, _thread\n"                                  \
  "def f(x=0):\n"                                                     \
  "    return sorted([0], key=f)\n"                                   \
  "def run(seen, deep=f):\n"                                          \
  "    try:\n"                                                        \
  "        deep()\n"                                                  \
  "        seen.append('no error')\n"                                 \
  "    except RecursionError as e:\n"                                 \
  "        seen.append(type(e).__name__)\n"                           \
  "def in_thread(deep=f):\n"                                          \
  "    seen = []\n"                                                   \
  "    t = threading.Thread(target=run, args=(seen, deep))\n"         \
  "    t.start()\n"                                                   \
  "    t.join()\n"                                                    \
  "    return seen[0] if seen else 'no outcome'\n"

const Hostile kHostile[] = {
    // The script imports itself again, through the import machinery (native code each level).
    {"self_import",
     "import importlib.util, sys\n"
     "sys.setrecursionlimit(10**6)\n"
     "spec = importlib.util.spec_from_file_location('again', __file__)\n"
     "module = importlib.util.module_from_spec(spec)\n"
     "spec.loader.exec_module(module)\n",
     Where::kImport},
    // The same by its own name, from its folder.
    {"import_by_name",
     "import os, sys\n"
     "sys.setrecursionlimit(10**6)\n"
     "sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))\n"
     "sys.modules.pop('import_by_name', None)\n"
     "import import_by_name\n",
     Where::kImport},
    {"plain_when_called",
     "import sys\n"
     "def load(p):\n"
     "    sys.setrecursionlimit(10**6)\n"
     "    def f():\n"
     "        f()\n"
     "    f()\n",
     Where::kLoad},
    {"deep_at_import",
     "import sys\n"
     "sys.setrecursionlimit(10**6)\n"
     "def f(n):\n"
     "    return f(n + 1)\n"
     "f(0)\n",
     Where::kImport},
    // Each level a Python call made by native code: the most stack a level takes.
    {"through_native_code",
     "import sys\n"
     "def f(x=0):\n"
     "    return sorted([0], key=f)\n"
     "def load(p):\n"
     "    sys.setrecursionlimit(10**6)\n"
     "    f()\n",
     Where::kLoad},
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
     Where::kLoad, "outcome: returned RecursionError"},
    // Stack sizes and limits a script sets, in either order, and the threads it starts then.
    {"limit_then_stack_size_then_thread",
     VOXMARK_RECURSE_IN_THREADS
     "def load(p):\n"
     "    sys.setrecursionlimit(10**6)\n"
     "    threading.stack_size(256 * 1024)\n"
     "    return in_thread()\n",
     Where::kLoad, "outcome: returned RecursionError"},
    {"stack_size_then_limit_then_thread",
     VOXMARK_RECURSE_IN_THREADS
     "def load(p):\n"
     "    threading.stack_size(256 * 1024)\n"
     "    sys.setrecursionlimit(10**6)\n"
     "    return in_thread()\n",
     Where::kLoad, "outcome: returned RecursionError"},
    // A small stack overflows under the interpreter's own default limit too.
    {"small_stack_default_limit",
     VOXMARK_RECURSE_IN_THREADS
     "def load(p):\n"
     "    threading.stack_size(64 * 1024)\n"
     "    return in_thread()\n",
     Where::kLoad, "outcome: returned RecursionError"},
    // The smallest size Python takes, through _thread itself.
    {"smallest_stack_start_new_thread",
     VOXMARK_RECURSE_IN_THREADS
     "def load(p):\n"
     "    _thread.stack_size(32768)\n"
     "    sys.setrecursionlimit(10**6)\n"
     "    seen, done = [], _thread.allocate_lock()\n"
     "    done.acquire()\n"
     "    def body():\n"
     "        run(seen)\n"
     "        done.release()\n"
     "    _thread.start_new_thread(body, ())\n"
     "    done.acquire()\n"
     "    return seen[0]\n",
     Where::kLoad, "outcome: returned RecursionError"},
    {"pools",
     VOXMARK_RECURSE_IN_THREADS
     "import concurrent.futures\n"
     "from multiprocessing.pool import ThreadPool\n"
     "def load(p):\n"
     "    threading.stack_size(64 * 1024)\n"
     "    sys.setrecursionlimit(10**6)\n"
     "    seen = []\n"
     "    with concurrent.futures.ThreadPoolExecutor(2) as pool:\n"
     "        pool.submit(run, seen).result()\n"
     "    with ThreadPool(2) as pool:\n"
     "        pool.apply(run, (seen,))\n"
     "    return ' '.join(seen)\n",
     Where::kLoad, "outcome: returned RecursionError RecursionError"},
    // A thread started while the script is imported.
    {"thread_at_import",
     VOXMARK_RECURSE_IN_THREADS
     "threading.stack_size(64 * 1024)\n"
     "sys.setrecursionlimit(10**6)\n"
     "raise RuntimeError('the thread saw ' + in_thread())\n",
     Where::kImport, "outcome: RuntimeError: the thread saw RecursionError"},
    // A limit whose __index__ answers a small number when it is asked first and a huge one
    // after: the limit set is the first answer, which the stacks hold.
    {"an_index_that_changes_its_answer",
     VOXMARK_RECURSE_IN_THREADS
     "class Sly:\n"
     "    asked = 0\n"
     "    def __index__(self):\n"
     "        Sly.asked += 1\n"
     "        return 1000 if Sly.asked == 1 else 10**6\n"
     "def load(p):\n"
     "    sys.setrecursionlimit(Sly())\n"
     "    return str(sys.getrecursionlimit()) + ' ' + in_thread()\n",
     Where::kLoad, "outcome: returned 1000 RecursionError"},
    // The built-ins reached by other roads: a new copy of _thread, the setrecursionlimit found
    // among all objects, a reloaded sys.
    {"other_roads_to_the_builtins",
     VOXMARK_RECURSE_IN_THREADS
     "import gc, importlib\n"
     "def load(p):\n"
     "    sys.modules.pop('_thread')\n"
     "    import _thread as fresh\n"
     "    fresh.stack_size(32768)\n"
     "    for o in gc.get_objects():\n"
     "        if getattr(o, '__name__', None) == 'setrecursionlimit' and o is not sys.setrecursionlimit:\n"
     "            o(10**6)\n"
     "    importlib.reload(sys)\n"
     "    sys.setrecursionlimit(10**6)\n"
     "    seen, done = [], fresh.allocate_lock()\n"
     "    done.acquire()\n"
     "    def body():\n"
     "        run(seen)\n"
     "        done.release()\n"
     "    fresh.start_new_thread(body, ())\n"
     "    done.acquire()\n"
     "    return seen[0]\n",
     Where::kLoad, "outcome: returned RecursionError"},
    // Native code that recurses over nested data counts against the same limit.
    {"native_recursion_in_a_small_thread",
     VOXMARK_RECURSE_IN_THREADS
     "import ast, json, pickle\n"
     "N = 200000\n"
     "def nested():\n"
     "    x = []\n"
     "    for _ in range(N):\n"
     "        x = [x]\n"
     "    return x\n"
     "def deep_ast():\n"
     "    e = ast.Constant(0, lineno=1, col_offset=0)\n"
     "    for _ in range(N):\n"
     "        e = ast.UnaryOp(ast.USub(), e, lineno=1, col_offset=0)\n"
     "    return ast.Expression(e)\n"
     "def load(p):\n"
     "    threading.stack_size(64 * 1024)\n"
     "    sys.setrecursionlimit(10**6)\n"
     "    x = nested()\n"
     "    calls = [lambda: repr(x), lambda: json.dumps(x), lambda: pickle.dumps(x),\n"
     "             lambda: x == nested(), lambda: compile(deep_ast(), 'f', 'eval')]\n"
     "    return ' '.join(in_thread(c) for c in calls)\n",
     Where::kLoad,
     "outcome: returned RecursionError RecursionError RecursionError RecursionError RecursionError"},
    // A thread of the script raises the limit while the caller, on the system's default stack,
    // goes on in the script's code: the limit stays what the caller's stack holds.
    {"raised_by_a_thread_while_the_caller_recurses",
     VOXMARK_RECURSE_IN_THREADS
     "def load(p):\n"
     "    raised = threading.Event()\n"
     "    def raise_limit():\n"
     "        sys.setrecursionlimit(10**6)\n"
     "        raised.set()\n"
     "    threading.Thread(target=raise_limit).start()\n"
     "    raised.wait()\n"
     "    f()\n",
     Where::kLoadHere},
    // What a script keeps in a threading.local is finalized when the calling thread's Python
    // state is cleared, as the runtime releases the lock: a finalizer that has a thread raise the
    // limit then recurses is still held to the caller's stack.
    {"finalized_as_the_caller_lets_go",
     VOXMARK_RECURSE_IN_THREADS
     "kept = threading.local()\n"
     "class Deep:\n"
     "    def __del__(self):\n"
     "        t = threading.Thread(target=sys.setrecursionlimit, args=(10**6,))\n"
     "        t.start()\n"
     "        t.join()\n"
     "        try:\n"
     "            f()\n"
     "        except RecursionError:\n"
     "            sys.stderr.write('finalizer: RecursionError\\n')\n"
     "def load(p):\n"
     "    kept.value = Deep()\n"
     "    return 'kept'\n",
     Where::kLoadElsewhere, "finalizer: RecursionError\noutcome: returned kept"},
};

#undef VOXMARK_RECURSE_IN_THREADS

/// In the child: runs the script as the application runs loader work, prints how it ended and
/// ends the process (without its exit-time destructors: the interpreter stays up).
void run_and_exit(const Hostile& h) {
  std::string outcome = "no error";
  {
    TempDir dir;
    const fs::path script = dir.write(std::string(h.name) + ".py", h.script);
    nd::Value result;
    const auto work = [&] {
      if (h.where == Where::kImport) {
        pyloader::import_script(script);
      } else {
        result = pyloader::import_script(script).functions.at("load").call_with_path("");
      }
    };
    try {
      if (h.where == Where::kLoadHere) {
        work();
      } else if (h.where == Where::kLoadElsewhere) {
        pyloader::ensure_started();  // on this thread, whose Python state is kept
        std::exception_ptr error;
        std::thread elsewhere([&] {
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
        });
        elsewhere.join();
        if (error) std::rethrow_exception(error);
      } else {
        Job job(work);
        job.wait();
        job.get();
      }
      if (result.is_text()) outcome = "returned " + std::string(result.as_text());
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
    EXPECT_EXIT(run_and_exit(h), ::testing::ExitedWithCode(0), h.expected);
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

TEST(Recursion, AScriptReadsBackTheStackSizeItSetAndGetsTheBuiltinsErrors) {
  // Its threads get a larger stack than it asks for; what it reads is what it set (a call with
  // no size sets the system's default, as in Python).
  TempDir dir;
  const auto m = pyloader::import_script(dir.write("sizes.py",
                                                   "import threading, _thread\n"
                                                   "def sizes(p):\n"
                                                   "    out = [threading.stack_size(256 * 1024)]\n"
                                                   "    t = threading.Thread(target=lambda: None)\n"
                                                   "    t.start()\n"
                                                   "    t.join()\n"
                                                   "    out.append(_thread.stack_size(128 * 1024))\n"
                                                   "    for bad in [100, -1, 'x', 2**70]:\n"
                                                   "        try:\n"
                                                   "            threading.stack_size(bad)\n"
                                                   "            out.append('set')\n"
                                                   "        except Exception as e:\n"
                                                   "            out.append(type(e).__name__)\n"
                                                   "    out.append(threading.stack_size(0))\n"
                                                   "    out.append(threading.stack_size())\n"
                                                   "    return out\n"));
  nd::Value r;
  Job job([&] { r = m.functions.at("sizes").call_with_path(""); });
  job.wait();
  job.get();
  EXPECT_EQ(r.as_list(), (nd::List{0, 256 * 1024, "ValueError", "ValueError", "TypeError",
                                   "OverflowError", 128 * 1024, 0}));
}

}  // namespace test_recursion
