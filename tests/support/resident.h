#pragma once
// How much of an array's memory the system holds in memory: the pages that something read or
// wrote since the memory was mapped (mincore). Tests use it to check that code leaves alone the
// memory it need not read: never-touched pages hold zeros and cost nothing, but reading one can
// cost a page of real memory (on systems without a shared zero page for such reads) and, where
// reading maps the shared zero page instead, makes the page resident all the same.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "nd/array.h"

/// Whether each page of the system that holds a byte of [p, p + bytes) is resident, first page
/// first.
inline std::vector<bool> residentPages(const void* p, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(p) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(p) + bytes;
  std::vector<unsigned char> in((end - first + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(first), end - first, in.data()) != 0)
    throw std::runtime_error("mincore failed");
  std::vector<bool> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = (in[i] & 1) != 0;
  return out;
}

/// While it lives, memory this process touches for the first time arrives in pages of the
/// system's smallest size, not gathered into huge pages: one write then makes one small page
/// resident, and what lies beside it in the same huge page stays untouched. Tests of page edges
/// use it; where the system cannot be asked, pages stay as the system gives them.
class SmallPagesOnly {
 public:
  SmallPagesOnly() : before_(prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0)) {
    if (before_ == 0) prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  }
  ~SmallPagesOnly() {
    if (before_ == 0) prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
  }
  SmallPagesOnly(const SmallPagesOnly&) = delete;
  SmallPagesOnly& operator=(const SmallPagesOnly&) = delete;

 private:
  int before_;
};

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
