// The forked-child helper of the file tests: what the child sends back and how it ended, for a
// child that finishes, crashes, throws, or never ends (killed at the deadline, the test told).

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "child_process.h"

namespace test_child_process {
namespace {

ChildRun g_run;  // what the runs inside EXPECT_NONFATAL_FAILURE leave

TEST(RunInChild, SendsBackWhatTheChildReturnedAndHowItEnded) {
  struct Case {
    const char* name;
    std::function<std::string()> fn;
    std::string sent;
    std::string ending;
  };
  const Case cases[] = {
      {"returns", [] { return std::string("a\0b", 3); }, std::string("a\0b", 3), "exit code 0"},
      // SIGKILL: the address sanitizer turns a SIGSEGV into an exit with code 1.
      {"crashes", []() -> std::string { std::raise(SIGKILL); return "not sent"; }, "", std::string("killed by ") + strsignal(SIGKILL)},
      {"throws", []() -> std::string { throw std::runtime_error("thrown in the child"); }, "", "exit code 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = run_in_child(c.fn);
    EXPECT_EQ(run.sent, c.sent);
    EXPECT_EQ(child_ending(run.wait_status), c.ending);
    EXPECT_FALSE(run.timed_out);
  }
}

TEST(RunInChild, AChildThatNeverEndsIsKilledAtTheDeadlineAndTheTestFails) {
  // One that sends nothing, one that sent everything and hangs on its way out.
  EXPECT_NONFATAL_FAILURE(g_run = run_in_child([]() -> std::string { for (;;) ::pause(); }, ChildExit::normal,
                                               std::chrono::milliseconds(500)),
                          "did not end within 500 ms");
  EXPECT_TRUE(g_run.timed_out);
  EXPECT_TRUE(WIFSIGNALED(g_run.wait_status) && WTERMSIG(g_run.wait_status) == SIGKILL) << child_ending(g_run.wait_status);
  EXPECT_NONFATAL_FAILURE(g_run = run_in_child(
                              []() -> std::string {
                                std::atexit([] {
                                  for (;;) ::pause();
                                });
                                return "sent";
                              },
                              ChildExit::normal, std::chrono::milliseconds(500)),
                          "did not end within 500 ms");
  EXPECT_EQ(g_run.sent, "sent");
  EXPECT_TRUE(g_run.timed_out);
}

}  // namespace
}  // namespace test_child_process
