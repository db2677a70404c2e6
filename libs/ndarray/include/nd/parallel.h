#pragma once
// Parallel loops for the hot paths of the numeric code, made for a desktop whose cores are
// often busy with other programs.
//
// A loop is split into ranges that the calling thread and a few pooled helper threads take one
// at a time. The caller works too and returns as soon as every range is done: it never waits
// for a helper that the system has not scheduled yet (such a helper finds nothing left to do),
// only for ranges already started. Helpers sleep in the kernel between loops after a short
// spin, so they take no processor time from other programs while idle. The number of threads
// follows the size of the work, so small loops stay on the calling thread.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

namespace nd {

/// The most threads a parallel loop uses: the OpenMP thread limit of the calling thread
/// (OMP_NUM_THREADS, omp_set_num_threads), at least 1.
int max_threads();

/// Bytes of memory-bound work worth one more thread: below this, starting a helper costs about
/// as much as it saves.
inline constexpr std::int64_t kParallelGrainBytes = std::int64_t(1) << 21;

/// Threads for `work_bytes` bytes of memory-bound work: one per `grain` bytes, between 1 and
/// max_threads().
int threads_for_bytes(std::int64_t work_bytes, std::int64_t grain = kParallelGrainBytes);

namespace detail {
using RangeFn = void (*)(void* body, std::int64_t begin, std::int64_t end, int slot);
void run_ranges(std::int64_t n, std::int64_t chunk, int threads, RangeFn fn, void* body);
}  // namespace detail

/// Calls body(begin, end, slot) for consecutive ranges [begin, end) of at most `chunk` items
/// that together cover [0, n), on at most `threads` threads, the calling thread among them.
/// `slot` (0 .. threads - 1; 0 is the caller) tells apart the threads of one call, for
/// per-thread scratch: two ranges with the same slot never run at the same time. Ranges are
/// handed out one at a time in ascending order. A call made while another one runs (from
/// another thread, or from inside a body) runs on its calling thread alone. An exception thrown
/// by body stops the handing out of ranges and is rethrown to the caller once the ranges already
/// started have ended.
template <class Body>
void parallel_for(std::int64_t n, std::int64_t chunk, int threads, Body&& body) {
  if (n <= 0) return;
  using B = std::remove_reference_t<Body>;
  detail::run_ranges(
      n, chunk, threads,
      [](void* b, std::int64_t begin, std::int64_t end, int slot) { (*static_cast<B*>(b))(begin, end, slot); },
      const_cast<void*>(static_cast<const volatile void*>(std::addressof(body))));
}

/// Bytes of work per range of an element-wise pass: small enough that a thread the system
/// delays holds back little of the loop, large enough that handing out ranges costs nothing.
inline constexpr std::int64_t kParallelChunkBytes = std::int64_t(1) << 18;

/// Calls body(begin, end) for ranges covering [0, n) of a memory-bound element-wise pass that
/// reads and writes `bytes_per_item` bytes per item: threads as threads_for_bytes() gives them
/// for the whole pass, ranges of about kParallelChunkBytes. Small passes stay on the calling
/// thread. Each item is handled exactly once, so the result is that of a plain loop.
template <class Body>
void parallel_for_bytes(std::int64_t n, std::int64_t bytes_per_item, Body&& body) {
  if (n <= 0) return;
  const std::int64_t b = std::max<std::int64_t>(bytes_per_item, 1);
  const int threads = n > std::numeric_limits<std::int64_t>::max() / b ? max_threads() : threads_for_bytes(n * b);
  parallel_for(n, std::max<std::int64_t>(kParallelChunkBytes / b, 1), threads,
               [&body](std::int64_t begin, std::int64_t end, int) { body(begin, end); });
}

}  // namespace nd
