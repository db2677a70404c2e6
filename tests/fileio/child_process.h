#pragma once
// Running some of a test in a forked child process: what a crash, a limit or the fault
// injector does there ends with the child, and the parent reads what it sent back.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

/// How the child ends once it has sent its text.
enum class ChildExit {
  normal,     ///< std::exit: atexit handlers and the libraries' shutdown run, as in a real program
  immediate,  ///< _exit: nothing more runs in the child
};

/// What a forked child sent back and how it ended (waitpid's status; -1 when it did not start).
struct ChildRun {
  std::string sent;
  int wait_status = -1;
  bool timed_out = false;  ///< it had not ended by the deadline and was killed
};

/// Runs `fn` in a forked child and gives back the text it returned, sent through a pipe. The child
/// exits with code 0 once it has sent all of it, with 1 when it could not, with 2 when `fn` threw
/// (it never goes on to run the rest of the test program). A child that has not ended by
/// `deadline` is killed and the test fails saying so, rather than waiting on it for ever.
inline ChildRun run_in_child(const std::function<std::string()>& fn, ChildExit how = ChildExit::normal,
                             std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string msg;
    try {
      msg = fn();
    } catch (...) {
      ::_exit(2);
    }
    std::size_t done = 0;
    while (done < msg.size()) {
      const ssize_t n = ::write(fds[1], msg.data() + done, msg.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    const int code = done == msg.size() ? 0 : 1;
    if (how == ChildExit::immediate) ::_exit(code);
    std::exit(code);
  }
  ::close(fds[1]);
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      run.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.sent.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // A child that sent everything may still hang on its way out (its exit handlers).
  if (const int pidfd = run.timed_out ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{pidfd, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        run.timed_out = true;
        ::kill(pid, SIGKILL);
      }
      break;
    }
    ::close(pidfd);
  }
  while (::waitpid(pid, &run.wait_status, 0) < 0 && errno == EINTR) {
  }
  if (run.timed_out)
    ADD_FAILURE() << "the child process did not end within " << deadline.count() << " ms: it was killed";
  return run;
}

/// `text` split at its first `n - 1` NUL characters into `n` fields (missing ones empty; the last
/// keeps any further NULs).
inline std::vector<std::string> child_fields(const std::string& text, std::size_t n) {
  std::vector<std::string> fields(n);
  std::size_t k = 0;
  for (char c : text) {
    if (c == '\0' && k + 1 < n) ++k;
    else fields[k] += c;
  }
  return fields;
}

/// How a child ended, in words.
inline std::string child_ending(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit code " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return std::string("killed by ") + strsignal(WTERMSIG(wait_status));
  return "status " + std::to_string(wait_status);
}

