// Loader work on a thread of its own: cancelling scripts that loop or sleep at import or when
// called, the interpreter staying usable afterwards, folder imports that skip only the cancelled
// script, the interruptible sleep, abandoning work that no cancel stops, and handles that go
// without waiting for the interpreter lock.
#include <Python.h>  // first: the job tests hold the interpreter lock themselves
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "pyloader/job.h"
#include "pyloader/runtime.h"
#include "script_fixture.h"

namespace fs = std::filesystem;
using pyloader::Cancelled;
using pyloader::Job;
using pyloader::PyError;
using testutil::TempDir;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_job {

namespace {

/// Waits (generously) until `done` holds; false when it never did.
template <class F> bool wait_until(F done, std::chrono::seconds ceiling = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + ceiling;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// A Python line that creates the file `marker` (the script has reached its hanging part).
std::string touch(const fs::path& marker) {
  return "open(r'" + marker.string() + "', 'w').close()\n";
}

/// Runs `work` as a job, cancels it once `marker` exists and returns the job's outcome: the
/// exception get() throws (nullopt when none).
std::optional<std::string> cancel_when_reached(const std::function<void()>& work,
                                               const fs::path& marker) {
  Job job(work);
  EXPECT_TRUE(wait_until([&] { return fs::exists(marker); })) << "the script never ran";
  job.cancel();
  EXPECT_TRUE(wait_until([&] { return job.finished(); })) << "the cancel did not stop the script";
  job.wait();
  EXPECT_TRUE(job.cancelled());
  try {
    job.get();
  } catch (const Cancelled&) {
    return std::string("Cancelled");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

TEST(Job, CancelStopsScriptsThatLoopOrSleepAtImportOrWhenCalled) {
  struct Case {
    const char* name;
    const char* hang;  // Python statements, indented by four blanks inside a function
    bool at_import;
  };
  const Case cases[] = {
      {"loop_at_import", "while True:\n    pass\n", true},
      {"sleep_at_import", "import time\ntime.sleep(1000)\n", true},
      {"from_sleep_at_import", "from time import sleep\nsleep(1000)\n", true},
      {"loop_when_called", "while True:\n    pass\n", false},
      {"sleep_when_called", "import time\ntime.sleep(1000)\n", false},
      // Catching the interrupt once does not keep the script running.
      {"swallows_once", "try:\n    while True:\n        pass\nexcept KeyboardInterrupt:\n    pass\nwhile True:\n    pass\n", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path marker = dir.path() / (std::string(c.name) + ".reached");
    std::string body = touch(marker) + c.hang;
    std::string text;
    if (c.at_import) {
      text = body + "def f(p):\n    return 1\n";
    } else {
      text = "def f(p):\n";
      std::size_t start = 0;
      while (start < body.size()) {
        const std::size_t end = body.find('\n', start);
        text += "    " + body.substr(start, end - start + 1);
        start = end + 1;
      }
    }
    const fs::path script = dir.write(std::string(c.name) + ".py", text);
    std::optional<pyloader::Function> fn;
    if (!c.at_import) fn = pyloader::import_script(script).functions.at("f");
    nd::Value result;
    const auto outcome = cancel_when_reached(
        [&] {
          if (c.at_import)
            pyloader::import_script(script);
          else
            result = fn->call_with_path("x");
        },
        marker);
    EXPECT_EQ(outcome, std::optional<std::string>("Cancelled"));
    EXPECT_TRUE(result.is_none()) << "a cancelled call handed back a result";
  }

  // The interpreter goes on: a normal loader called in a job returns its data, and no interrupt
  // is left over for it.
  const auto good = pyloader::import_script(
      dir.write("good.py",
                "import numpy as np, time\n"
                "def load(p):\n"
                "    time.sleep(0.2)\n"
                "    return np.arange(6, dtype=np.uint8).reshape(2, 3)\n"));
  nd::Value loaded;
  Job job([&] { loaded = good.functions.at("load").call_with_path("x"); });
  job.wait();
  EXPECT_FALSE(job.cancelled());
  EXPECT_NO_THROW(job.get());
  ASSERT_TRUE(loaded.is_array());
  EXPECT_EQ(loaded.as_array().shape(), (nd::Shape{2, 3}));
  EXPECT_EQ(loaded.as_array().get_i64(5), 5);
}

TEST(Job, ErrorsOfTheWorkArriveAndACancelBeforeThePythonCodeStillCounts) {
  TempDir dir;
  const auto m = pyloader::import_script(
      dir.write("e.py", "def bad(p):\n    raise ValueError('no volume in ' + p)\n"
                        "def spin(p):\n    while True:\n        pass\n"));
  {
    Job job([&] { m.functions.at("bad").call_with_path("a.oct"); });
    job.wait();
    try {
      job.get();
      ADD_FAILURE() << "the error was lost";
    } catch (const PyError& e) {
      EXPECT_EQ(e.type_name(), "ValueError");
      EXPECT_EQ(e.message(), "no volume in a.oct");
    }
  }
  {
    // Cancelled at once, perhaps before the worker reached Python: still interrupted.
    Job job([&] { m.functions.at("spin").call_with_path(""); });
    job.cancel();
    EXPECT_TRUE(wait_until([&] { return job.finished(); }));
    job.wait();
    EXPECT_THROW(job.get(), Cancelled);
  }
  {
    // A job dropped while it runs is cancelled and waited for.
    std::optional<Job> job;
    job.emplace([&] { m.functions.at("spin").call_with_path(""); });
    job.reset();
  }
}

TEST(Job, AScriptErrorThatCameBeforeTheCancelStandsEvenWhenTheCancelCutsItsReport) {
  TempDir dir;
  const fs::path reporting = dir.path() / "reporting", running = dir.path() / "running";
  // Slow's text never comes: the cancel reaches the report of an error raised before it. A
  // script that answers the cancel with an error of its own is cancelled all the same.
  const auto m = pyloader::import_script(
      dir.write("late.py", "import time\n"
                           "class Slow(ValueError):\n"
                           "    def __str__(self):\n"
                           "        " + touch(reporting) +
                           "        while True:\n"
                           "            time.sleep(0.01)\n"
                           "def bad(p):\n"
                           "    raise Slow('no volume in ' + p)\n"
                           "def answers_the_cancel(p):\n"
                           "    " + touch(running) +
                           "    try:\n"
                           "        while True:\n"
                           "            pass\n"
                           "    except KeyboardInterrupt:\n"
                           "        raise ValueError('stopped by the user')\n"));
  {
    Job job([&] { m.functions.at("bad").call_with_path("a.oct"); });
    ASSERT_TRUE(wait_until([&] { return fs::exists(reporting); }));
    job.cancel();
    EXPECT_TRUE(wait_until([&] { return job.finished(); }));
    job.wait();
    EXPECT_TRUE(job.cancelled());
    try {
      job.get();
      ADD_FAILURE() << "the error was lost";
    } catch (const PyError& e) {
      EXPECT_EQ(e.type_name(), "Slow");
      EXPECT_TRUE(e.is("ValueError"));
      EXPECT_EQ(e.message(), "no volume in a.oct");  // its argument: its own text never came
      EXPECT_FALSE(e.raised_after_cancel());
    } catch (const Cancelled&) {
      ADD_FAILURE() << "the cancel hid the script's error";
    }
  }
  {
    Job job([&] { m.functions.at("answers_the_cancel").call_with_path(""); });
    ASSERT_TRUE(wait_until([&] { return fs::exists(running); }));
    job.cancel();
    EXPECT_TRUE(wait_until([&] { return job.finished(); }));
    job.wait();
    EXPECT_THROW(job.get(), Cancelled);
    try {
      job.rethrow_error();
      ADD_FAILURE() << "no error";
    } catch (const PyError& e) {
      // The script's own error, unless the cancel's next interrupt (they repeat every 100 ms,
      // for scripts that swallow one) came first: a busy machine may hold the worker that
      // long between the two lines of its handler.
      if (e.type_name() == "KeyboardInterrupt") {
        EXPECT_EQ(e.message(), "");
      } else {
        EXPECT_EQ(e.type_name(), "ValueError");
        EXPECT_EQ(e.message(), "stopped by the user");
      }
      EXPECT_TRUE(e.raised_after_cancel());
    }
  }
}

TEST(Job, AFolderImportSkipsOnlyTheCancelledScript) {
  TempDir dir, marks;
  const fs::path marker = marks.path() / "b.reached";
  dir.write("a_good.py", "def a(p):\n    return 'a'\n");
  dir.write("b_hangs.py", touch(marker) + "while True:\n    pass\ndef b(p):\n    return 'b'\n");
  dir.write("c_good.py", "import time\ntime.sleep(0.3)\ndef c(p):\n    return 'c'\n");
  std::vector<pyloader::ImportFailure> failures;
  pyloader::LoadedFunctions loaded;
  const auto outcome =
      cancel_when_reached([&] { loaded = pyloader::load_functions(dir.path(), &failures); }, marker);
  // The work itself completed: get() reports the cancel, rethrow_error() has nothing.
  EXPECT_EQ(outcome, std::optional<std::string>("Cancelled"));
  EXPECT_EQ(loaded.keys(), (std::vector<std::string>{"a_good", "c_good"}));
  EXPECT_EQ(loaded.at("c_good").at("c").call_with_path("").as_text(), "c");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].script, "b_hangs");
  EXPECT_TRUE(failures[0].error.is("KeyboardInterrupt")) << failures[0].error.what();
}

TEST(Job, TheSlicedSleepKeepsTheBuiltInAnswers) {
  TempDir dir;
  const auto f = pyloader::import_script(
                     dir.write("sleeps.py",
                               "import time\n"
                               "def probe(p):\n"
                               "    out = []\n"
                               "    for arg in [-1, 'x', float('nan'), float('inf'), 1e300, None]:\n"
                               "        try:\n"
                               "            time.sleep(arg)\n"
                               "            out.append('slept')\n"
                               "        except Exception as e:\n"
                               "            out.append(type(e).__name__)\n"
                               "    t0 = time.monotonic()\n"
                               "    out.append(time.sleep(0.12))\n"
                               "    out.append(time.monotonic() - t0 >= 0.12)\n"
                               "    out.append(time.sleep.__name__)\n"
                               "    return out\n"))
                     .functions.at("probe");
  const nd::List r = f.call_with_path("").as_list();
  const nd::List want{"ValueError",    "TypeError", "ValueError", "OverflowError",
                      "OverflowError", "TypeError", nd::Value(),  true,
                      "sleep"};
  EXPECT_EQ(nd::Value(r), nd::Value(want));
}

namespace {

/// Holds the interpreter lock on a thread of its own until release(), as a thread that a script
/// left behind does inside one long native call.
class LockHolder {
 public:
  LockHolder() {
    thread_ = std::thread([this] {
      const PyGILState_STATE g = PyGILState_Ensure();
      held_ = true;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      PyGILState_Release(g);
    });
    EXPECT_TRUE(wait_until([&] { return held_.load(); }));
  }
  void release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~LockHolder() { release(); }

 private:
  std::atomic<bool> held_{false}, release_{false};
  std::thread thread_;
};

}  // namespace

TEST(Job, WorkThatNoCancelStopsCanBeAbandonedAndRunsOnByItself) {
  TempDir dir;
  const fs::path go = dir.path() / "go";
  const fs::path reached = dir.path() / "reached";
  // Catches every interrupt until `go` exists, then hands back a value.
  const auto stubborn = pyloader::import_script(
                            dir.write("stubborn.py",
                                      "import os, time\n"
                                      "def f(p):\n"
                                      "    open(p + '/reached', 'w').close()\n"
                                      "    while True:\n"
                                      "        try:\n"
                                      "            while not os.path.exists(p + '/go'):\n"
                                      "                time.sleep(0.01)\n"
                                      "            return 'done'\n"
                                      "        except KeyboardInterrupt:\n"
                                      "            pass\n"))
                            .functions.at("f");
  auto result = std::make_shared<nd::Value>();
  std::atomic<int> woken{0};
  {
    Job job([stubborn, result, path = dir.path().string()] { *result = stubborn.call_with_path(path); },
            [&woken] { ++woken; });
    ASSERT_TRUE(wait_until([&] { return fs::exists(reached); }));
    job.cancel();
    EXPECT_FALSE(job.wait_for(300)) << "the script stopped after all";
    EXPECT_TRUE(job.stopping());
    EXPECT_TRUE(job.abandon());
    EXPECT_TRUE(job.abandoned());
    EXPECT_EQ(pyloader::abandoned_work_running(), 1u);
  }  // the Job goes without waiting
  { std::ofstream(go.string()).put('1'); }
  ASSERT_TRUE(wait_until([] { return pyloader::abandoned_work_running() == 0; }));
  EXPECT_EQ(result->as_text(), "done");
  EXPECT_EQ(woken.load(), 0) << "the owner was woken after it left";

  // Work that cannot even take the interpreter lock (held inside native code) is abandoned too,
  // and runs once the lock is free.
  {
    LockHolder holder;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
      Job job([stubborn, ran, path = dir.path().string()] {
        stubborn.call_with_path(path);
        *ran = true;
      });
      job.cancel();
      EXPECT_FALSE(job.wait_for(200));
      EXPECT_TRUE(job.abandon());
    }
    EXPECT_FALSE(ran->load());
    holder.release();
    ASSERT_TRUE(wait_until([] { return pyloader::abandoned_work_running() == 0; }));
  }

  // Work that had ended is not abandoned.
  Job done([] {});
  done.wait();
  EXPECT_FALSE(done.abandon());
  EXPECT_EQ(pyloader::abandoned_work_running(), 0u);
}

TEST(Job, DroppingTheLastHandleOfAFunctionNeverWaitsForTheInterpreterLock) {
  TempDir dir;
  const fs::path gone = dir.path() / "gone";
  // The function is taken out of its module, so the handle is its last reference; a finalizer
  // writes a file once the function object is freed.
  auto m = pyloader::import_script(dir.write("held.py",
                                                   "import weakref\n"
                                                   "def f(p):\n"
                                                   "    return p\n"
                                                   "def forget(p):\n"
                                                   "    weakref.finalize(f, lambda: open(p, 'w').close())\n"
                                                   "    del globals()['f']\n"
                                                   "def other(p):\n"
                                                   "    return 'other'\n"));
  std::optional<pyloader::Function> last = m.functions.at("f");
  const pyloader::Function other = m.functions.at("other");
  m.functions.at("forget").call_with_path(gone.string());
  m.functions = {};

  LockHolder holder;
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    last.reset();
    dropped = true;
  });
  EXPECT_TRUE(wait_until([&] { return dropped.load(); }, std::chrono::seconds(30)))
      << "dropping the handle waited for the interpreter lock";
  holder.release();
  dropper.join();
  EXPECT_FALSE(fs::exists(gone));
  // The next call through the runtime gives the reference up.
  EXPECT_EQ(other.call_with_path("").as_text(), "other");
  EXPECT_TRUE(fs::exists(gone));
}

}  // namespace test_job
