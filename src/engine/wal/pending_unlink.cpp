#include "engine/wal/pending_unlink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/logging.h"

namespace corvane::engine {

namespace {

spdlog::logger& log() {
  static const auto l = util::logger("corvane::db::pending_unlink");
  return *l;
}

}  // namespace

const char* file_kind_name(FileKind k) { return k == FileKind::Sst ? "Sst" : "GraphSst"; }

void PendingUnlink::enqueue(std::shared_ptr<const void> holder, uint64_t file_number, std::string path,
                            FileKind kind) {
  std::lock_guard lock(mu_);
  queue_.push_back({std::move(path), now_(), std::move(holder), file_number, kind});
}

size_t PendingUnlink::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

uint64_t PendingUnlink::sweep() {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  std::vector<PendingFile> keep;
  uint64_t reclaimed = 0;
  for (auto& f : queue_) {
    const bool in_use = f.holder ? f.holder.use_count() > 1 : now - f.enqueued < grace_;
    if (in_use) {
      keep.push_back(std::move(f));
      continue;
    }
    const int err = ::unlink(f.path.c_str()) == 0 ? 0 : errno;
    if (err == 0) {
      log().info("[PendingUnlink] reclaimed {} (file_number={}, type={})", f.path, f.file_number,
                   file_kind_name(f.kind));
      ++reclaimed;
    } else if (err != ENOENT) {
      log().warn("[PendingUnlink] failed to unlink {} (file_number={}): {} — will retry next sweep", f.path,
                 f.file_number, std::strerror(err));
      keep.push_back(std::move(f));
    }
  }
  queue_ = std::move(keep);
  return reclaimed;
}

uint64_t PendingUnlink::force_drain() {
  std::lock_guard lock(mu_);
  uint64_t reclaimed = 0;
  for (auto& f : queue_) {
    const int err = ::unlink(f.path.c_str()) == 0 ? 0 : errno;
    if (err == 0) {
      ++reclaimed;
    } else if (err != ENOENT) {
      log().warn("[PendingUnlink] force_drain unlink {} failed: {}", f.path, std::strerror(err));
    }
  }
  queue_.clear();
  return reclaimed;
}

}  // namespace corvane::engine
