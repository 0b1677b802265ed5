#include "util/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/env.h"

namespace corvane::util {
namespace {

constexpr size_t kKeptLogFiles = 5;

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

void append_line(spdlog::memory_buf_t& dest, std::chrono::system_clock::time_point time,
                 spdlog::level::level_enum level, std::string_view target, std::string_view message) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z [{}] {}: {}\n",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 level_name(level), target, message);
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_line(dest, msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                std::string_view(msg.payload.data(), msg.payload.size()));
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Appends whole lines with one write(2) each to a file opened with O_APPEND; write errors
// are ignored (standard error still gets every line).
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

struct LogState {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs;
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  // One extra, normally empty, sink per logger: sinks can join and leave it while other
  // threads log (the logger's own sink list must not change after creation).
  std::map<std::string, std::shared_ptr<spdlog::sinks::dist_sink_mt>, std::less<>> taps;
  bool initialised = false;

  LogState() {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(std::make_unique<LineFormatter>());
    outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
    outputs->add_sink(err);
    spdlog::set_formatter(std::make_unique<LineFormatter>());
    // Lines of a full disk are lost silently; nothing else to report on.
    spdlog::set_error_handler([](const std::string&) {});
    auto def = std::make_shared<spdlog::logger>("corvane", outputs);
    spdlog::initialize_logger(def);
    spdlog::set_default_logger(def);
  }
};

LogState& state() {
  static LogState* s = new LogState();  // lives to the end of the process
  return *s;
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view target, std::string_view message) {
  spdlog::memory_buf_t buf;
  append_line(buf, time, level, target, message);
  return std::string(buf.data(), buf.size());
}

namespace {
std::shared_ptr<spdlog::logger> logger_locked(LogState& s, std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto tap = std::make_shared<spdlog::sinks::dist_sink_mt>();
  auto l = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{s.outputs, tap});
  s.taps[name] = tap;
  spdlog::initialize_logger(l);
  return l;
}
}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  return logger_locked(s, target);
}

namespace detail {

void add_target_sink(std::string_view target, spdlog::sink_ptr sink) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  (void)logger_locked(s, target);
  if (auto it = s.taps.find(target); it != s.taps.end()) it->second->add_sink(std::move(sink));
}

void remove_target_sink(std::string_view target, const spdlog::sink_ptr& sink) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (auto it = s.taps.find(target); it != s.taps.end()) it->second->remove_sink(sink);
}

}  // namespace detail

namespace detail {

Result<std::pair<std::string, int>> open_log_file(const std::string& dir, std::string_view name,
                                                  int64_t unix_secs) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    return absl::InternalError("failed to create LOG_DIR");
  }
  std::string path = fmt::format("{}/{}_{}.log", dir, name, unix_secs);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    return absl::InternalError(
        fmt::format("failed to open log file {}: {} (os error {})", path, std::strerror(e), e));
  }
  std::fprintf(stderr, "Logging to %s\n", path.c_str());

  // Retention: the names of this program sort by start time; keep the newest five.
  const std::string prefix = fmt::format("{}_", name);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n.size() >= prefix.size() + 4 && n.substr(0, prefix.size()) == prefix &&
          n.substr(n.size() - 4) == ".log") {
        names.emplace_back(n);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  if (names.size() > kKeptLogFiles) {
    for (size_t i = 0; i + kKeptLogFiles < names.size(); ++i) {
      ::unlink(fmt::format("{}/{}", dir, names[i]).c_str());  // errors ignored
    }
  }
  return std::make_pair(std::move(path), fd);
}

Status try_init_logging(std::string_view name) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.initialised) return absl::FailedPreconditionError("logging is already initialised");
  if (const auto dir = env_text("LOG_DIR")) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto opened = open_log_file(*dir, name, now);
    if (!opened.ok()) return opened.status();
    auto sink = std::make_shared<FdSink>(opened->second);
    sink->set_formatter(std::make_unique<LineFormatter>());
    s.outputs->add_sink(sink);
    s.file_sink = std::move(sink);
  }
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();
  s.initialised = true;
  return Status();
}

void reset_logging_for_tests() {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.file_sink) s.outputs->remove_sink(s.file_sink);
  s.file_sink.reset();
  spdlog::details::registry::instance().set_levels({}, nullptr);
  spdlog::set_level(spdlog::level::info);
  s.initialised = false;
}

}  // namespace detail

void init_logging(std::string_view name) {
  Status st = detail::try_init_logging(name);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", std::string(st.message()).c_str());
    std::abort();
  }
}

}  // namespace corvane::util
