#pragma once
// Shared by the window's source files: the module's log category and the guard that keeps
// every exception inside the slot or timer callback it was raised in.

#include <utility>

#include "common/guard.h"
#include "common/logging.h"

VOXMARK_LOGGER_DECLARE(lcWindow)

namespace voxmark {
using common::guarded;

namespace detail {
template <class F, class R, class... A>
auto guard_exact(const char* what, F f, R (F::*)(A...) const) {
  return [what, f = std::move(f)](A... args) {
    guarded(lcWindow(), what, [&] { f(std::forward<A>(args)...); });
  };
}
}  // namespace detail

/// Wraps a (non-generic) lambda for connect / singleShot: the wrapper takes exactly the
/// lambda's parameters, so Qt passes only those, and runs the lambda guarded.
template <class F> auto guard_slot(const char* what, F f) {
  return detail::guard_exact(what, std::move(f), &F::operator());
}
}  // namespace voxmark
