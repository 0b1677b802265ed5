#pragma once
// Child processes and files for tests that drive real programs.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

// Path of a program built next to the running test binary.
std::string sibling_program(const std::string& name);

struct SpawnOptions {
  std::vector<std::string> args;                           // argv[1..]
  std::vector<std::pair<std::string, std::string>> env;    // added to (or replacing in) environ
  std::vector<std::string> unset;                          // removed from environ
  std::string stderr_path;                                 // empty: inherit
  std::string stdout_path;                                 // empty: inherit
};

// Starts `program`; returns its pid, or -1 (and a test failure) when it cannot start.
pid_t spawn(const std::string& program, const SpawnOptions& opts = {});

// Waits for the child to end; returns its wait status, or -1 after `timeout`
// (the child is then killed with SIGKILL and reaped).
int wait_exit(pid_t pid, std::chrono::milliseconds timeout);

std::string read_file(const std::string& path);

// Polls `path` until it contains `text` or `timeout` passes.
bool wait_for_text(const std::string& path, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(6));

}  // namespace corvane::testing
