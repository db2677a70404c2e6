#pragma once
// A fault injector for the failing-disk tests. fault_injection.cpp defines write, pwrite,
// pwrite64, writev, pwritev, fsync, fdatasync, close and rename, read, pread and pread64 (with
// their checked forms), mmap and mmap64 in the test program itself, so
// that every caller in the process goes through them: our own writers and the libraries that
// write through their own file handles (HDF5's POSIX driver under matio). Disarmed, each one
// passes straight on to the C library. Armed, the calls on files below a folder fail with the
// chosen errno as a failing disk or an exceeded quota would; the tests arm it in a forked
// child only. Through the reads and maps it can also cut a file below the folder short while a
// reader has it open, as another program truncating it would, rename a new version over it, as
// another program's save would, and have its reads be interrupted or come back short.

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
  // Reads of such files (read, pread, pread64 and their checked forms): every read that asks
  // for bytes past `read_from` fails with `err` when `reads` is set, as reads of a failing disk
  // or share do; the first `read_fails` reads fail with `err` whatever they ask for (EINTR:
  // interrupted, to be retried; EIO: a failing disk); and when `read_cap` is above 0 each one
  // gives at most that many bytes, as reads of pipes or network files may.
  bool reads = false;
  std::int64_t read_from = 0;
  int read_fails = 0;
  std::int64_t read_cap = 0;
  // Another program cuts the file while it is read: the first read (or map) that asks for bytes
  // past `shorten_to` (when it is not negative) first truncates the file to that many bytes (a
  // map is cut after it is made, so what the mapping process then touches past the new end is
  // gone).
  std::int64_t shorten_to = -1;
  // Another program saves a new version over the file while it is read: the first read that
  // asks for bytes past `replace_from` (when it is not negative) first renames the file
  // `replace_with` over the file read (the reader's descriptor still reads the file it opened).
  std::string replace_with;
  std::int64_t replace_from = -1;
  // Instead of a file renamed over it, the file read is renamed to `move_to` (the user moves it
  // within its folder meanwhile), at the same moment.
  std::string move_to;
};

/// The reads of planned files since arm(), and how many of them failed or cut the file.
struct ReadCounts {
  std::int64_t reads = 0, failed = 0, shortened = 0, replaced = 0;
};
ReadCounts read_counts();

void arm(const Plan& plan);
void disarm();
/// Whether the test program's own definitions are the ones the libraries call (a check that
/// the injector can reach HDF5's writes at all).
bool reaches_libraries();

}  // namespace fault_injection
