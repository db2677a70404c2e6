#pragma once
// Running some of a test in a forked child process: what a crash, a limit or the fault
// injector does there ends with the child, and the parent reads what it sent back.

#include <sys/wait.h>
#include <unistd.h>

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
};

/// Runs `fn` in a forked child and gives back the text it returned, sent through a pipe. The child
/// exits with code 0 once it has sent all of it, with 1 when it could not.
inline ChildRun run_in_child(const std::function<std::string()>& fn, ChildExit how = ChildExit::normal) {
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
    const std::string msg = fn();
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
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.sent.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (::waitpid(pid, &run.wait_status, 0) < 0 && errno == EINTR) {
  }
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

