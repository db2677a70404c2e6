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
//
// Both threads share the job's state, so an abandoned job's threads run on after the Job object
// is gone; the owner's wake-up call is kept in the state and dropped under its mutex when the
// job is abandoned, so it never reaches an owner that has left.
//
// The worker runs the script's code on a stack of kScriptStackBytes (std::thread gives the
// system's default, 8 MiB, which a script's deep recursion through native code overflows, and
// a stack overflow ends the whole application); the interpreter's recursion limit is held to
// what that stack holds (detail::StackClaim), should the system give it a smaller one.
#include "pyloader/job.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "internal.h"
#include "pyloader/errors.h"
#include "pyloader/runtime.h"

namespace pyloader {

namespace py = pybind11;

namespace {

/// A thread with a stack of kScriptStackBytes (or the largest of the smaller sizes the system
/// grants), joined or detached as a std::thread is.
class ScriptThread {
 public:
  ScriptThread() = default;
  explicit ScriptThread(std::function<void()> body) {
    auto* owned = new std::function<void()>(std::move(body));
    int err = EAGAIN;
    const std::size_t sizes[] = {detail::kScriptStackBytes, std::size_t(64) << 20, 0};
    for (const std::size_t bytes : sizes) {
      pthread_attr_t attr;
      if (pthread_attr_init(&attr) != 0) continue;
      if (bytes == 0 || pthread_attr_setstacksize(&attr, bytes) == 0)
        err = pthread_create(&id_, &attr, &ScriptThread::run, owned);
      pthread_attr_destroy(&attr);
      if (err == 0) break;
    }
    if (err != 0) {
      delete owned;
      throw std::system_error(err, std::generic_category(), "cannot start a loader thread");
    }
    joinable_ = true;
  }
  ScriptThread(ScriptThread&& o) noexcept : id_(o.id_), joinable_(std::exchange(o.joinable_, false)) {}
  ScriptThread& operator=(ScriptThread&& o) noexcept {
    if (this != &o) {
      if (joinable_) std::terminate();  // as std::thread does
      id_ = o.id_;
      joinable_ = std::exchange(o.joinable_, false);
    }
    return *this;
  }
  ~ScriptThread() {
    if (joinable_) std::terminate();  // as std::thread does
  }
  bool joinable() const { return joinable_; }
  void join() {
    pthread_join(id_, nullptr);
    joinable_ = false;
  }
  void detach() {
    pthread_detach(id_);
    joinable_ = false;
  }

 private:
  static void* run(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
  }
  pthread_t id_{};
  bool joinable_ = false;
};

}  // namespace

struct Job::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;       // guarded by m
  bool kick = false;       // guarded by m: a new cancel for the interrupter
  ScriptThread worker;     // joined by wait() on the owner's thread
  std::thread interrupter; // started by the first cancel(), guarded by m
  std::function<void()> on_done;  // guarded by m; dropped by abandon()
  bool abandoned = false;         // guarded by m
  std::exception_ptr error;  // written by the worker before `done`
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> cancel_every_step{false};  // set by abandon(): later steps are cancelled too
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

std::atomic<std::size_t> g_abandoned_running{0};

void interrupt_until_done(const std::shared_ptr<Job::State>& keep) {
  Job::State* s = keep.get();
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
  const std::uint64_t step = s->step.fetch_add(1) + 1;
  // An interrupt meant for the previous step that was not raised yet is dropped; abandoned work
  // (a folder of scripts) runs none of its later steps to the end.
  PyThreadState_SetAsyncExc(s->thread_id, nullptr);
  if (s->cancel_every_step) s->cancel_step = step;
}

bool cancel_reached_step() {
  const Job::State* s = t_current;
  return s && s->cancel_step.load() == s->step.load();
}

}  // namespace detail

Job::Job(std::function<void()> work, std::function<void()> on_done)
    : state_(std::make_shared<State>()) {
  detail::start_interpreter();
  state_->on_done = std::move(on_done);
  state_->worker = ScriptThread([keep = state_, work = std::move(work)]() mutable {
    State* s = keep.get();
    {
      // Takes the lock, and holds over what the work leaves to release below.
      const detail::StackClaim claim;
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
      detail::release_pending_references();
    }
    {
      std::lock_guard<std::mutex> lk(s->m);
      s->done = true;
      s->finished = true;
      if (s->abandoned) g_abandoned_running.fetch_sub(1);
      // Called with the mutex held, so abandon() cannot return while it runs.
      if (s->on_done) s->on_done();
      s->on_done = nullptr;
    }
    s->cv.notify_all();
  });
}

Job::~Job() {
  if (abandoned()) return;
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
    s->interrupter = std::thread(interrupt_until_done, state_);
  else
    s->cv.notify_all();
}

bool Job::cancelled() const { return state_->cancel_requested; }

bool Job::finished() const { return state_->finished; }

bool Job::stopping() const {
  const State* s = state_.get();
  return s->cancel_requested && !s->finished && s->cancel_step.load() == s->step.load();
}

bool Job::wait_for(int ms) {
  State* s = state_.get();
  std::unique_lock<std::mutex> lk(s->m);
  return s->cv.wait_for(lk, std::chrono::milliseconds(ms), [s] { return s->done; });
}

bool Job::abandon() {
  state_->cancel_every_step = true;
  cancel();
  State* s = state_.get();
  ScriptThread worker;
  std::thread interrupter;
  bool left_running = false;
  {
    std::lock_guard<std::mutex> lk(s->m);
    s->on_done = nullptr;
    if (!s->done && !s->abandoned) {
      s->abandoned = true;
      g_abandoned_running.fetch_add(1);
      left_running = true;
    }
    if (s->abandoned) {
      worker = std::move(s->worker);
      interrupter = std::move(s->interrupter);
    }
  }
  if (worker.joinable()) worker.detach();
  if (interrupter.joinable()) interrupter.detach();
  return left_running;
}

bool Job::abandoned() const {
  std::lock_guard<std::mutex> lk(state_->m);
  return state_->abandoned;
}

void Job::wait() {
  State* s = state_.get();
  if (abandoned()) return;
  if (s->worker.joinable()) s->worker.join();
  std::thread interrupter;
  {
    std::lock_guard<std::mutex> lk(s->m);
    interrupter = std::move(s->interrupter);
  }
  // Not joined: it may be waiting for the interpreter lock, which a thread the script left
  // behind can hold for good, and the caller (a window) must not wait for that. It shares the
  // state and ends by itself once it has the lock and sees the work done.
  if (interrupter.joinable()) interrupter.detach();
}

void Job::rethrow_error() const {
  if (state_->error) std::rethrow_exception(state_->error);
}

void Job::get() const {
  if (cancelled()) {
    // A script's error that came before the cancel won the race: it is what the work ended with.
    try {
      rethrow_error();
    } catch (const PyError& e) {
      if (!e.raised_after_cancel()) throw;
    } catch (...) {
    }
    throw Cancelled();
  }
  rethrow_error();
}

std::size_t abandoned_work_running() { return g_abandoned_running.load(); }

}  // namespace pyloader
