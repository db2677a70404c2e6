#pragma once
// The guard of every slot the window and its bindings connect: an exception ends the slot and is
// logged under the window's category, never crossing the event loop.

#include <utility>

#include "common/guard.h"
#include "common/logging.h"

// The window's category: what the bindings log reads as the window's, as before.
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
