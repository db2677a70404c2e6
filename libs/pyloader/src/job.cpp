// Loader work on a thread of its own, cancelled by raising KeyboardInterrupt in its Python code.
//
// The worker keeps one Python thread state for the whole job, so an interrupt that arrives while
// the worker is between two Python calls (converting a result, say) waits on that state and is
// raised by the next Python instruction of the same job. A second thread (the interrupter,
// started by the first cancel) raises the interrupt: it needs the interpreter lock, and the
// thread that cancels must never wait for that lock, since busy Python code holds it.
//
// The job's step, the worker's thread id and whether its work is under way change only with the
// lock held, and the interrupter reads them with the lock held, so an interrupt never reaches a
// later step or another thread that got the same id after the worker ended.
#include "pyloader/job.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "internal.h"
#include "pyloader/errors.h"
#include "pyloader/runtime.h"

namespace pyloader {

namespace py = pybind11;

struct Job::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;       // guarded by m
  bool kick = false;       // guarded by m: a new cancel for the interrupter
  std::thread worker;      // joined by wait() on the owner's thread
  std::thread interrupter; // started by the first cancel(), guarded by m
  std::exception_ptr error;  // written by the worker before `done`
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> finished{false};
  std::atomic<std::uint64_t> step{0};
  // Nothing is cancelled while cancel_step differs from step.
  std::atomic<std::uint64_t> cancel_step{~std::uint64_t(0)};
  // Written and read with the interpreter lock held.
  unsigned long thread_id = 0;
  bool active = false;
};

namespace {

/// The job that the current thread works for, if any.
thread_local Job::State* t_current = nullptr;

constexpr auto kRepeat = std::chrono::milliseconds(100);

void interrupt_until_done(Job::State* s) {
  std::unique_lock<std::mutex> lk(s->m);
  while (!s->done) {
    s->kick = false;
    lk.unlock();
    {
      const PyGILState_STATE g = PyGILState_Ensure();
      if (s->active && s->cancel_step.load() == s->step.load())
        PyThreadState_SetAsyncExc(s->thread_id, PyExc_KeyboardInterrupt);
      PyGILState_Release(g);
    }
    lk.lock();
    s->cv.wait_for(lk, kRepeat, [s] { return s->done || s->kick; });
  }
}

}  // namespace

namespace detail {

void begin_step() {
  Job::State* s = t_current;
  if (!s) return;
  s->step.fetch_add(1);
  // An interrupt meant for the previous step that was not raised yet is dropped.
  PyThreadState_SetAsyncExc(s->thread_id, nullptr);
}

}  // namespace detail

Job::Job(std::function<void()> work, std::function<void()> on_done)
    : state_(std::make_shared<State>()) {
  detail::start_interpreter();
  State* s = state_.get();
  s->worker = std::thread([s, work = std::move(work), on_done = std::move(on_done)]() mutable {
    {
      py::gil_scoped_acquire gil;
      t_current = s;
      s->thread_id = PyThread_get_thread_ident();
      s->active = true;
      {
        // The lock is released for the work, but the thread keeps its Python state.
        py::gil_scoped_release unlocked;
        try {
          work();
        } catch (...) {
          s->error = std::current_exception();
        }
        work = nullptr;  // the work's own Python handles go while the job is still marked
      }
      s->active = false;
      PyThreadState_SetAsyncExc(s->thread_id, nullptr);
      t_current = nullptr;
    }
    {
      std::lock_guard<std::mutex> lk(s->m);
      s->done = true;
    }
    s->finished = true;
    s->cv.notify_all();
    if (on_done) on_done();
  });
}

Job::~Job() {
  if (!finished()) cancel();
  wait();
}

void Job::cancel() {
  State* s = state_.get();
  std::lock_guard<std::mutex> lk(s->m);
  if (s->done) return;
  s->cancel_requested = true;
  s->cancel_step = s->step.load();
  s->kick = true;
  if (!s->interrupter.joinable())
    s->interrupter = std::thread(interrupt_until_done, s);
  else
    s->cv.notify_all();
}

bool Job::cancelled() const { return state_->cancel_requested; }

bool Job::finished() const { return state_->finished; }

void Job::wait() {
  State* s = state_.get();
  if (s->worker.joinable()) s->worker.join();
  std::thread interrupter;
  {
    std::lock_guard<std::mutex> lk(s->m);
    interrupter = std::move(s->interrupter);
  }
  if (interrupter.joinable()) interrupter.join();
}

void Job::rethrow_error() const {
  if (state_->error) std::rethrow_exception(state_->error);
}

void Job::get() const {
  if (cancelled()) throw Cancelled();
  rethrow_error();
}

}  // namespace pyloader
