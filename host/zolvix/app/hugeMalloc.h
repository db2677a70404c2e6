// Large malloc blocks in 2 MiB pages for the zolvix process.
//
// The libraries the window runs on allocate their big buffers with malloc: the software GL's
// 3-D textures (the label texture is as large as the volume), image buffers, the heap itself.
// The C library maps such blocks in 4 KiB pages unless its `glibc.malloc.hugetlb` setting asks
// it to advise them for transparent huge pages, and it reads that setting only from the
// environment at start. Each 4 KiB page costs a fault when first written, and on a virtual
// machine that keeps its own copy of the guest's page tables a page-table entry to copy, so
// the executable restarts itself once, before the window is made, with the setting added, and
// then puts the environment back as it was for the processes it starts. The restart costs a
// launch about 40 ms (the libraries are loaded twice).
//
// What stays in 4 KiB pages: blocks a thread's own malloc arena serves (below the C library's
// threshold for mapping a block by itself; the library does not advise arenas), and label maps,
// which are kept in small pages on purpose. With the kernel's defrag setting at "madvise", a
// fault in advised memory may compact memory first. GLIBC_TUNABLES=glibc.malloc.hugetlb=0 (or
// any value of it) in the caller's environment keeps the process from restarting, as does a
// library preloaded through LD_PRELOAD. A debugger sees main() twice.
#pragma once

#include <optional>
#include <string>

namespace zolvix {

/// What GLIBC_TUNABLES must become for malloc to advise its large blocks for 2 MiB pages, given
/// its value now (null when unset); nullopt when it names `glibc.malloc.hugetlb` already (a
/// choice made by whoever started the process stands, 0 included).
std::optional<std::string> tunables_with_huge_malloc(const char* current);

/// Whether the kernel gives transparent huge pages only to memory advised for them, from the text
/// of /sys/kernel/mm/transparent_hugepage/enabled (null when it could not be read: no). Only then
/// does the setting change anything: "always" gives them to large blocks unasked, "never" to none.
bool huge_pages_only_on_advice(const char* enabled_text);

/// Called first in main(): restarts the executable (same pid, name and arguments) with malloc's
/// large blocks in 2 MiB pages when the kernel gives them on advice only, the C library reads the
/// setting, the environment does not already decide, the build is not sanitized, no library is
/// preloaded and the program runs as its own executable (not under a loader or emulator),
/// or, in the restarted process, puts GLIBC_TUNABLES back as it was before the restart. Returns
/// when there is nothing to do or the restart could not be made (the process then goes on as
/// it is).
void restart_with_huge_malloc(char** argv);

}  // namespace zolvix
