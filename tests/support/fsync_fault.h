#pragma once
// Makes fsync and fdatasync fail on chosen paths in one test binary, to prove that a failed sync
// reaches the caller as an error, and records the path of every sync so a test can see what was
// flushed. Include from exactly one file of a test binary: it replaces the
// C library's fsync and fdatasync for the whole binary (the calls go through unchanged unless a
// fault is armed).
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace corvane::testing {

struct FsyncFaultState {
  std::mutex mu;
  std::string path;  // canonical path of the file or directory whose sync fails
  int err = 0;       // errno of the failure; 0 = no fault armed
  int hits = 0;      // failures injected since armed
  std::set<std::string> synced;  // every path synced successfully (or not) so far
};

inline FsyncFaultState& fsync_fault_state() {
  static FsyncFaultState state;
  return state;
}

// Arms a failure with `err` for every sync of `path` (which may not exist yet) while alive.
class FsyncFault {
 public:
  FsyncFault(const std::string& path, int err) {
    auto& s = fsync_fault_state();
    std::lock_guard lock(s.mu);
    s.path = std::filesystem::weakly_canonical(path).string();
    s.err = err;
    s.hits = 0;
  }
  ~FsyncFault() {
    auto& s = fsync_fault_state();
    std::lock_guard lock(s.mu);
    s.path.clear();
    s.err = 0;
  }
  FsyncFault(const FsyncFault&) = delete;
  FsyncFault& operator=(const FsyncFault&) = delete;

  int hits() const {
    auto& s = fsync_fault_state();
    std::lock_guard lock(s.mu);
    return s.hits;
  }
};

// Forgets the paths synced so far.
inline void clear_synced() {
  auto& s = fsync_fault_state();
  std::lock_guard lock(s.mu);
  s.synced.clear();
}

// Whether `path` (an existing file or directory) was synced since the last clear_synced().
inline bool was_synced(const std::string& path) {
  std::string want = std::filesystem::canonical(path).string();
  auto& s = fsync_fault_state();
  std::lock_guard lock(s.mu);
  return s.synced.count(want) > 0;
}

// Records the sync of `fd`; returns the errno to fail it with, or 0.
inline int fsync_fault_for(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  std::string path(target, static_cast<size_t>(n));
  auto& s = fsync_fault_state();
  std::lock_guard lock(s.mu);
  if (s.err == 0 || path != s.path) {
    s.synced.insert(std::move(path));
    return 0;
  }
  ++s.hits;
  return s.err;
}

}  // namespace corvane::testing

extern "C" int fsync(int fd) {
  if (int err = corvane::testing::fsync_fault_for(fd); err != 0) {
    errno = err;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  if (int err = corvane::testing::fsync_fault_for(fd); err != 0) {
    errno = err;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
