#pragma once
// A fault injector for the failing-disk tests. fault_injection.cpp defines write, pwrite,
// pwrite64, writev, pwritev, fsync, fdatasync, close and rename in the test program itself, so
// that every caller in the process goes through them: our own writers and the libraries that
// write through their own file handles (HDF5's POSIX driver under matio). Disarmed, each one
// passes straight on to the C library. Armed, the calls on files below a folder fail with the
// chosen errno as a failing disk or an exceeded quota would; the tests arm it in a forked
// child only. It also defines pread, pread64, mmap and mmap64, through which it can cut a file
// below the folder short while a reader has it open, as another program truncating it would.

#include <cstdint>
#include <string>

namespace fault_injection {

struct Plan {
  std::string folder;         // files below this folder fail (an absolute path)
  int err = 0;                // the errno they fail with
  bool writes = false;        // writes fail once `after` bytes were written to such files
  std::int64_t after = 0;     // (a write that crosses the limit is cut short there)
  bool fsyncs = false;        // fsync and fdatasync fail
  bool closes = false;        // close fails (the descriptor is released all the same)
  bool renames = false;       // rename fails
  // When 0 or more: the first file below the folder that is read with pread or mapped is
  // truncated to this many bytes right then (before the read, after the map), once.
  std::int64_t cut_to = -1;
};

void arm(const Plan& plan);
void disarm();
/// Whether the test program's own definitions are the ones the libraries call (a check that
/// the injector can reach HDF5's writes at all).
bool reaches_libraries();
/// How many files the armed plan has cut short so far (0 or 1).
int cuts();

}  // namespace fault_injection
