#pragma once
// How much of an array's memory the system holds in memory: the pages that something read or
// wrote since the memory was mapped (mincore). Tests use it to check that code leaves alone the
// memory it need not read: never-touched pages hold zeros and cost nothing, but reading one can
// cost a page of real memory (on systems without a shared zero page for such reads) and, where
// reading maps the shared zero page instead, makes the page resident all the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "nd/array.h"

/// Bytes of `a`'s elements in resident pages (whole pages counted).
inline std::size_t residentBytes(const nd::Array& a) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(a.raw()) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(a.raw()) + a.nbytes();
  std::vector<unsigned char> in((end - first + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(first), end - first, in.data()) != 0)
    throw std::runtime_error("mincore failed");
  std::size_t n = 0;
  for (unsigned char c : in) n += (c & 1) ? page : 0;
  return n;
}
