#pragma once
// Process-wide logging. Every line reads "<time> [<LEVEL>] <target>: <message>" (time in
// RFC 3339 UTC to the second) and goes to standard error; after `init_logging`, with
// LOG_DIR set, each line is also appended to "<LOG_DIR>/<program>_<start secs>.log".
// The level filter is INFO unless SPDLOG_LEVEL says otherwise (e.g. "warn" or
// "info,corvane::raft=debug"). Component messages carry a bracketed tag such as "[DB]".
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "util/status.h"

namespace corvane::util {

// Installs the process logger once, before anything else logs. Aborts the process when
// LOG_DIR cannot be created or the log file cannot be opened, or when called twice.
void init_logging(std::string_view name);

// The logger of a target (by convention the module path, e.g. "corvane::boot::data_node").
// Loggers share the process outputs; usable before `init_logging` (standard error only).
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// One log line, with its line break.
std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view target, std::string_view message);

namespace detail {
// The steps of init_logging, with their failures returned instead of aborting.
Status try_init_logging(std::string_view name);
// Opens "<dir>/<name>_<unix_secs>.log" for appending (creating dir), prints "Logging to",
// and applies retention (the five newest files of the program are kept). Returns the
// path and the open descriptor.
Result<std::pair<std::string, int>> open_log_file(const std::string& dir, std::string_view name,
                                                  int64_t unix_secs);
// Adds (removes) a sink that receives every line of one target; safe while other threads
// log through it. For tests that look at what was logged.
void add_target_sink(std::string_view target, spdlog::sink_ptr sink);
void remove_target_sink(std::string_view target, const spdlog::sink_ptr& sink);
// Undoes init_logging (closes the file, restores default levels); for tests only.
void reset_logging_for_tests();
}  // namespace detail

}  // namespace corvane::util
