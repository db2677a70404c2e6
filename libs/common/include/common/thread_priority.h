#pragma once
// Lowering a background thread's priority below the GUI thread's.

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace common {

/// The nice value of threads that work for the window in the background (the 3-D view's render
/// thread, the en-face write-back's planner): on a machine with few cores, at equal priority
/// the GUI thread waited its turn behind them, and an event-loop pass that met them took
/// 16-40 ms instead of a few.
inline constexpr int kBackgroundNice = 10;

/// Gives the calling thread the nice value `nice` when it has a lower one (threads it starts
/// later inherit it). Linux sets the nice value per thread; elsewhere nothing changes. Returns
/// false with errno set when the system refused.
inline bool yield_to_the_gui(int nice = kBackgroundNice) {
#ifdef __linux__
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return false;
  if (now >= nice) return true;
  return setpriority(PRIO_PROCESS, tid, nice) == 0;
#else
  (void)nice;
  return true;
#endif
}

}  // namespace common
