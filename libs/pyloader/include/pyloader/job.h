#pragma once
// Loader work (importing scripts, calling their functions, converting the results) run on a
// thread of its own, so that the thread that started it stays free - to keep a window painting,
// say - and can cancel it.
//
// Cancelling raises KeyboardInterrupt in the Python code that the work runs at that moment. The
// interpreter checks for it between Python instructions, so a busy loop stops at once; the
// interpreter's time.sleep sleeps in short slices so that a long sleep stops within a fraction
// of a second too. Code that catches the interrupt is interrupted again, every 100 ms, until it
// gives up. Native code that holds the interpreter lock (one long numpy operation) cannot be
// interrupted: it stops when that operation returns to Python.
//
// Work that imports the scripts of a folder runs one step per script: a cancel stops the script
// being imported (it is skipped and reported like a script that failed) and the others load.
//
// An error the script raised before the cancel stands: the work ends with it (the cancel can
// still cut its report short, which then keeps the error's class and, when it is a plain text,
// its message).
//
// The work runs on a thread whose stack holds the deepest recursion the interpreter allows, and
// so does every thread the script starts through Python, whatever stack size it sets:
// sys.setrecursionlimit is held to what the smallest of these stacks holds, so a script that
// raises the limit and recurses without end, in any of these threads, gets a RecursionError,
// never a crash (threads that a native module starts itself keep that module's stacks).
//
// Some code no cancel can stop: a script that catches the interrupt for ever, one that blocks
// outside the interpreter's loop (waiting on a lock, an event or a thread), one long native
// call, or one that holds the interpreter lock by raising the switch interval. Such work can be
// abandoned: its threads are left to run on their own (the job's state lives as long as they
// do), nothing of it is reported any more, and the owner goes on at once. Work that runs later
// waits for the interpreter lock behind it when the abandoned code holds it.

#include <cstddef>
#include <functional>
#include <memory>

namespace pyloader {

class Job {
 public:
  /// Starts the interpreter if it is not running yet (on the calling thread; throws
  /// RuntimeUnavailable when it cannot start), then runs `work` on a new thread. `on_done` runs on
  /// that thread once the work has ended, whatever the outcome (to wake the thread that waits).
  /// `work` calls the runtime's entry points (they take the interpreter lock themselves); an
  /// exception it throws is kept for rethrow_error().
  explicit Job(std::function<void()> work, std::function<void()> on_done = {});
  /// Cancels work that is still running and waits for its thread; an abandoned job is not
  /// waited for.
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  /// Interrupts the Python code of the current step of the work. Returns at once; any thread may
  /// call it, any number of times.
  void cancel();
  /// Whether cancel() was called.
  bool cancelled() const;
  /// Whether the work has ended (successfully or not).
  bool finished() const;
  /// Whether a cancel was asked for the step of the work that runs now and that step goes on
  /// (the script does not stop, or has not stopped yet).
  bool stopping() const;
  /// Waits until the work has ended and its thread is gone (never for the interpreter lock: the
  /// thread that raises the cancel is left to end by itself).
  void wait();
  /// Waits at most `ms` milliseconds for the work to end; true when it has ended.
  bool wait_for(int ms);
  /// Cancels the work (when it still runs) and leaves it to itself: `on_done` is not called any
  /// more, and neither wait() nor the destructor waits for its threads. The work must hold
  /// nothing of its owner by reference (it may go on after the owner is gone); what it hands
  /// back has to live in memory it shares. Returns false when the work had already ended.
  bool abandon();
  /// Whether abandon() left the work running.
  bool abandoned() const;
  /// After wait(): rethrows the exception the work ended with, if any.
  void rethrow_error() const;
  /// After wait(): throws Cancelled when cancel() was called, else rethrows the work's error.
  /// A script's error that came before the cancel (PyError::raised_after_cancel() is false: the
  /// cancel arrived while it was being reported) won the race and is rethrown instead.
  void get() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// Abandoned work that has not ended yet, in the whole process. A program that exits while some
/// runs must not run its exit-time destructors (the work still uses the runtime): it ends with
/// std::_Exit instead.
std::size_t abandoned_work_running();

}  // namespace pyloader
