// The node's WAL writes and the write admission checks that look at disk and log size.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "raft/node_impl.h"
#include <sys/statvfs.h>

namespace corvane::raft {

namespace {


// Free bytes of the filesystem holding `path`; asked of the system at most once
// per second for the whole process. nullopt when unknown.
std::optional<uint64_t> disk_free_bytes(const std::string& path) {
  static std::atomic<int64_t> last_query_ms{-1000000};
  static std::atomic<uint64_t> cached{std::numeric_limits<uint64_t>::max()};
  int64_t now_ms = std::chrono::duration_cast<Millis>(Clock::now().time_since_epoch()).count();
  int64_t last = last_query_ms.load();
  if (now_ms - last >= 1000 && last_query_ms.compare_exchange_strong(last, now_ms)) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) == 0) {
      cached.store(static_cast<uint64_t>(st.f_bavail) * st.f_frsize);
    } else {
      cached.store(std::numeric_limits<uint64_t>::max());
    }
  }
  uint64_t v = cached.load();
  if (v == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return v;
}


}  // namespace

// ---------------------------------------------------------------------------
// Persistence.
LazyTask<Status> RaftNode::await_durable(uint64_t seq) {
  auto wal = wal_;
  co_return co_await CallbackAwaiter<Status>(
      *env_, [wal, seq](std::function<void(Status)> cb) { wal->notify_durable(seq, std::move(cb)); });
}

LazyTask<Status> RaftNode::persist_entries(std::vector<LogEntry> entries, const char* label) {
  if (!wal_ || entries.empty()) co_return absl::OkStatus();
  auto seq = wal_->append_entries(shard_, entries);
  if (!seq.ok()) co_return report_wal_error(label, seq.status());
  wal_->submit();
  if (testing_.ack_before_durable) co_return absl::OkStatus();
  Status st = co_await await_durable(*seq);
  if (!st.ok()) co_return report_wal_error(label, st);
  wal_->maybe_rotate();
  co_return absl::OkStatus();
}

LazyTask<Status> RaftNode::persist_hard_state() {
  if (!wal_) co_return absl::OkStatus();
  auto seq = wal_->append_hard_state(shard_, HardState{current_term_, voted_for_});
  if (!seq.ok()) co_return report_wal_error("persist hard state", seq.status());
  wal_->submit();
  Status st = co_await await_durable(*seq);
  if (!st.ok()) co_return report_wal_error("persist hard state", st);
  wal_->maybe_rotate();
  co_return absl::OkStatus();
}

void RaftNode::persist_commit_index() {
  if (persisted_commit_index_ >= commit_index_) return;
  if (!wal_) {
    persisted_commit_index_ = commit_index_;
    return;
  }
  Status st = wal_->append_commit_record(shard_, commit_index_);
  if (st.ok()) {
    persisted_commit_index_ = commit_index_;
  } else {
    spdlog::error("[raft] persist_commit_index failed: {}", std::string(st.message()));
  }
}

Status RaftNode::report_wal_error(const char* label, Status st) {
  if (st.ok()) return st;
  if (st.code() == absl::StatusCode::kDataLoss) {
    spdlog::critical("raft WAL: unrecoverable corruption while {}: {}", label, std::string(st.message()));
    std::abort();
  }
  if (wal_ && wal_->writer_dead()) {
    spdlog::error("[raft {}] WAL writer dead, restart required: {} failed: {}", node_id_, label, std::string(st.message()));
  } else {
    spdlog::error("[raft {}] WAL {} failed (recoverable, writer self-healing): {}", node_id_, label, std::string(st.message()));
  }
  return st;
}

std::optional<std::string> RaftNode::check_disk_floor() {
  uint64_t floor = env_u64("CORVANE_DISK_MIN_FREE_BYTES", 2147483648ull);
  if (!cfg_.wal_path) return std::nullopt;
  auto free = disk_free_bytes(*cfg_.wal_path);
  if (!free) return std::nullopt;
  if (*free >= floor) return std::nullopt;
  return fmt::format(
      "WRITE_BACKPRESSURE: raft shard {} WAL filesystem has {}MiB free, below the {}MiB floor "
      "(CORVANE_DISK_MIN_FREE_BYTES) — refusing the write while it can still be refused cleanly; free disk space then "
      "retry with backoff",
      shard_, *free >> 20, floor >> 20);
}

std::optional<std::string> RaftNode::check_log_high_watermark() {
  if (cfg_.max_log_bytes == 0 || log_.byte_total() <= cfg_.max_log_bytes) return std::nullopt;
  return fmt::format(
      "WRITE_BACKPRESSURE: raft shard {} unflushed log {}MiB exceeds high-watermark {}MiB (flush behind the write "
      "rate; retry with backoff)",
      shard_, log_.byte_total() >> 20, cfg_.max_log_bytes >> 20);
}

}  // namespace corvane::raft
