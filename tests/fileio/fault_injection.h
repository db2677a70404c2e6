#pragma once
// A fault injector for the failing-disk tests. fault_injection.cpp defines write, pwrite,
// pwrite64, writev, pwritev, fsync, fdatasync, close and rename in the test program itself, so
// that every caller in the process goes through them: our own writers and the libraries that
// write through their own file handles (HDF5's POSIX driver under matio). Disarmed, each one
// passes straight on to the C library. Armed, the calls on files below a folder fail with the
// chosen errno as a failing disk or an exceeded quota would; the tests arm it in a forked
// child only. It also defines pread, pread64, mmap and mmap64, through which it can cut a file
// below the folder short while a reader has it open, as another program truncating it would,
// and have its reads fail, be interrupted or come back short.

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
  // Reads (pread, pread64) of files below the folder: the first `read_fails` of them fail with
  // `err` (EINTR: interrupted, to be retried; EIO: a failing disk), and when `read_cap` is
  // above 0 each one gives at most that many bytes, as reads of pipes or network files may.
  int read_fails = 0;
  std::int64_t read_cap = 0;
};

void arm(const Plan& plan);
void disarm();
/// Whether the test program's own definitions are the ones the libraries call (a check that
/// the injector can reach HDF5's writes at all).
bool reaches_libraries();
/// How many files the armed plan has cut short so far (0 or 1).
int cuts();
/// How many reads of planned files the armed plan's read faults have seen so far (0 when the
/// plan has none).
int reads();

}  // namespace fault_injection
