#include "engine/wal/wal_rotation.h"
#include "io/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/common/db_error.h"
#include "fmt/format.h"
#include "util/env.h"
#include "util/logging.h"

namespace corvane::engine {

namespace {

spdlog::logger& log() {
  static const auto l = util::logger("corvane::db::wal_rotation");
  return *l;
}

}  // namespace

std::string wal_file_name(uint64_t log_number) { return fmt::format("{:06}.wal", log_number); }

std::optional<uint64_t> parse_wal_file_name(const std::string& name) {
  constexpr std::string_view kSuffix = ".wal";
  if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return std::nullopt;
  }
  const std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
  if (stem.front() == '+') return std::nullopt;  // digits only
  return util::parse_u64(stem);
}

Status sync_wal_dir(const std::string& dir) {
  Status st = io::sync_dir(dir);
  if (st.ok()) return st;
  return DbError::io(fmt::format("{} (wal_dir, needed to fsync after segment create)", std::string(st.message()))).to_status();
}

WalRotation::FileCreator WalRotation::default_file_creator() {
  return [](const std::string& path) { return open_writable_file(path, kWalWriteBuffer); };
}

std::string WalRotation::path_of(uint64_t n) const {
  return (std::filesystem::path(dir_) / wal_file_name(n)).string();
}

Result<std::shared_ptr<LogWriter>> WalRotation::create_segment(uint64_t n) {
  auto file = creator_(path_of(n));
  if (!file.ok()) return file.status();
  auto writer = std::make_shared<LogWriter>(std::move(*file));
  // Until the directory is synced the new file may vanish in a crash with every record
  // acknowledged from it: a failure is the segment's failure.
  if (Status st = sync_wal_dir(dir_); !st.ok()) {
    log().error("[WAL] {}", std::string(st.message()));
    return st;
  }
  return writer;
}

void WalRotation::precreate(uint64_t n) {
  auto writer = create_segment(n);
  if (!writer.ok()) return;  // the next switch creates the file itself
  std::lock_guard lock(precreated_mu_);
  precreated_number_ = n;
  precreated_ = std::move(*writer);
}

Result<std::unique_ptr<WalRotation>> WalRotation::open(const std::string& dir, FileCreator creator) {
  std::error_code ec;
  uint64_t largest = 0;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return DbError::io(ec, fmt::format("list wal dir {}", dir)).to_status();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto n = parse_wal_file_name(it->path().filename().string())) largest = std::max(largest, *n);
  }
  // A listing cut short could miss the newest segment, and the next one would be created over it.
  if (ec) return DbError::io(ec, fmt::format("list wal dir {}", dir)).to_status();
  std::unique_ptr<WalRotation> w(new WalRotation(dir, std::move(creator)));
  const uint64_t first = largest + 1;
  CORVANE_ASSIGN_OR_RETURN(auto writer, w->create_segment(first));
  {
    std::lock_guard lock(w->segments_mu_);
    w->segments_[first] = writer;
  }
  w->current_.store(writer);
  w->current_number_.store(first);
  w->precreate(first + 1);
  return w;
}

uint64_t WalRotation::current_log_number() const { return current_number_.load(std::memory_order_acquire); }

Result<uint64_t> WalRotation::rotate() {
  std::lock_guard rotation(rotation_mu_);
  std::shared_ptr<LogWriter> cur = current_.load();
  if (Status st = cur->sync(); !st.ok()) return st;
  const uint64_t next = current_number_.load() + 1;
  std::shared_ptr<LogWriter> writer;
  {
    std::lock_guard lock(precreated_mu_);
    if (precreated_ && precreated_number_ == next) writer = std::move(precreated_);
    precreated_.reset();  // one with another number is dropped; its empty file stays
  }
  if (!writer) {
    CORVANE_ASSIGN_OR_RETURN(writer, create_segment(next));
  }
  {
    std::lock_guard lock(segments_mu_);
    segments_[next] = writer;
  }
  current_.store(writer);
  current_number_.store(next, std::memory_order_release);
  precreate(next + 1);
  return next;
}

void WalRotation::delete_obsolete(uint64_t bound) {
  std::lock_guard lock(segments_mu_);
  // The segment being written is never obsolete, whatever the bound says.
  bound = std::min(bound, current_number_.load(std::memory_order_acquire));
  for (auto it = segments_.begin(); it != segments_.end() && it->first < bound;) {
    const std::string path = path_of(it->first);
    const uint64_t n = it->first;
    it = segments_.erase(it);
    std::error_code ec;
    if (std::filesystem::remove(path, ec) && !ec) {
      log().debug("[WAL] deleted log_number={}", n);
    } else {
      log().warn("[WAL] failed to delete {}: {}", path, ec ? ec.message() : "file not found");
    }
  }
}

std::vector<uint64_t> WalRotation::live_segments() const {
  std::lock_guard lock(segments_mu_);
  std::vector<uint64_t> out;
  for (const auto& [n, w] : segments_) out.push_back(n);
  return out;
}

}  // namespace corvane::engine
