#pragma once
// No exception may cross the Qt event loop (a C++ exception leaving a slot, timer callback or
// thread run() terminates the process). Every such entry point runs its body through guarded():
// an error is logged with the step's name and the step ends there.

#include <QLoggingCategory>
#include <exception>
#include <utility>

namespace common {

/// Runs `body`; a thrown exception is logged at warning level on `cat` as
/// "<what> failed: <message>" and swallowed. Returns false when the body threw.
template <class F>
bool guarded(const QLoggingCategory& cat, const char* what, F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return true;
  } catch (const std::exception& e) {
    try {
      qCWarning(cat, "%s failed: %s", what, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      qCWarning(cat, "%s failed: unknown error", what);
    } catch (...) {
    }
  }
  return false;
}

/// Wraps a callable for QObject::connect / QTimer::singleShot so that it runs guarded.
template <class F> auto guard_slot(const QLoggingCategory& cat, const char* what, F body) {
  return [&cat, what, body = std::move(body)](auto&&... args) mutable noexcept {
    guarded(cat, what, [&] { body(std::forward<decltype(args)>(args)...); });
  };
}

}  // namespace common
