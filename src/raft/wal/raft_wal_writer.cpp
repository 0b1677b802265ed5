// The write side of RaftWal: staging, the I/O thread, durability waits, re-establishing the
// writer after an I/O error, and rotation.
#include <algorithm>
#include <chrono>

#include "fmt/format.h"
#include "raft/wal/raft_wal.h"

namespace corvane::raft::wal {

using engine::DbError;
using engine::DbResult;
using engine::DbStatus;

namespace {

// The staging block log writes into a string that RaftWal swaps out at every submit.
class BufferSink final : public engine::WritableFile {
 public:
  explicit BufferSink(std::string* target) : target_(target) {}
  Status append(std::string_view data) override {
    target_->append(data.data(), data.size());
    return Status();
  }
  Status flush() override { return Status(); }
  Status sync() override { return Status(); }
  Status close() override { return Status(); }

 private:
  std::string* target_;
};

void raise_max(std::atomic<uint64_t>& cell, uint64_t v) {
  uint64_t cur = cell.load();
  while (cur < v && !cell.compare_exchange_weak(cur, v)) {
  }
}

DbError io_error(const Status& st) { return DbError::io(std::string((st.message()))); }

struct NextSegment {
  std::unique_ptr<io::File> file;
  uint64_t length = 0;
};

// Opens the segment a rotation moves to. Without a durable directory entry the new segment could
// vanish in a crash together with everything acknowledged into it, so a failed directory sync
// fails the rotation and the writer stays on the old segment.
DbResult<NextSegment> open_next_segment(io::FileSystem* fs, const std::string& dir, const std::string& path) {
  auto opened = fs->open(path, io::OpenMode::kAppend);
  if (!opened.ok()) return io_error(opened.status());
  NextSegment next{std::move(*opened), 0};
  if (Status st = sync_wal_dir(fs, dir); !st.ok()) {
    (void)next.file->close();
    return io_error(st);
  }
  auto len = next.file->size();
  if (!len.ok()) {
    (void)next.file->close();
    return io_error(len.status());
  }
  next.length = *len;
  return next;
}

}  // namespace

RaftWal::RaftWal(io::FileSystem* fs, std::string dir, bool no_fsync, bool no_io_thread, bool owner_syncs)
    : fs_(fs), dir_(std::move(dir)), no_fsync_(no_fsync), no_io_thread_(no_io_thread), owner_syncs_(owner_syncs) {
  staging_buf_.reserve(kStagingCapacity);
  reset_staging_locked(0);
}

RaftWal::~RaftWal() {
  if (io_thread_.joinable()) {
    {
      std::lock_guard lock(queue_mu_);
      stop_ = true;
    }
    queue_cv_.notify_all();
    io_thread_.join();
  }
  // Numbers that were never submitted cannot become durable any more.
  std::multimap<uint64_t, std::function<void(DbStatus)>> left;
  {
    std::lock_guard lock(dur_mu_);
    left.swap(notifications_);
  }
  for (auto& [seq, fn] : left) fn(DbError::io("raft WAL closed before the record was durable"));
}

void RaftWal::reset_staging_locked(uint64_t block_offset) {
  staging_ = std::make_unique<engine::LogWriter>(std::make_unique<BufferSink>(&staging_buf_), block_offset);
}

std::string RaftWal::take_spare() {
  {
    std::lock_guard lock(pool_mu_);
    if (!buffer_pool_.empty()) {
      std::string buf = std::move(buffer_pool_.back());
      buffer_pool_.pop_back();
      return buf;
    }
  }
  std::string buf;
  buf.reserve(kStagingCapacity);
  return buf;
}

void RaftWal::recycle(std::string buf) {
  if (buf.capacity() < kMinPooledCapacity) return;
  buf.clear();
  std::lock_guard lock(pool_mu_);
  if (buffer_pool_.size() < kMaxPooledBuffers) buffer_pool_.push_back(std::move(buf));
}

DbResult<uint64_t> RaftWal::frame_locked(std::string_view record) {
  Status st = staging_->add_record(record);
  if (!st.ok()) return io_error(st);
  return ++seq_;
}

DbResult<uint64_t> RaftWal::append_record(std::string_view record) {
  std::lock_guard lock(staging_mu_);
  return frame_locked(record);
}

DbResult<uint64_t> RaftWal::append_hard_state(uint64_t shard_id, const HardState& hs) {
  std::string rec = encode_hard_state_record(shard_id, hs);
  std::lock_guard lock(staging_mu_);
  auto seq = frame_locked(rec);
  if (!seq.ok()) return seq;
  // Same critical section as the framing: a rotation that swaps the staging buffer either sees
  // this record in the old segment together with this entry (and carries it forward), or the
  // record lands in the new segment.
  std::lock_guard hs_lock(hs_mu_);
  auto [it, inserted] = hard_states_.try_emplace(shard_id, hs);
  if (!inserted) it->second = merge_hard_state(it->second, hs);
  return seq;
}

DbResult<uint64_t> RaftWal::append_entries(uint64_t shard_id, std::span<const LogEntry> entries) {
  std::vector<EntryView> views;
  views.reserve(entries.size());
  for (const auto& e : entries) views.push_back(EntryView{e.term, e.index, e.payload});
  return append_entries(shard_id, std::span<const EntryView>(views));
}

DbResult<uint64_t> RaftWal::append_entries(uint64_t shard_id, std::span<const EntryView> entries) {
  if (entries.empty()) return DbError::invalid_argument("append_entries: no entries");
  const uint64_t first = entries.front().index;
  const uint64_t last = entries.back().index;
  const uint64_t last_term = entries.back().term;
  std::vector<std::string> records = encode_entry_runs(shard_id, entries);
  std::lock_guard lock(staging_mu_);
  for (const auto& rec : records) {
    auto seq = frame_locked(rec);
    if (!seq.ok()) return seq;
  }
  note_appended(shard_id, first, last, last_term);
  return seq_;
}

uint64_t RaftWal::submit() { return no_io_thread_ ? submit_inline() : submit_queued(); }

uint64_t RaftWal::submit_queued() {
  std::string spare = take_spare();
  uint64_t n;
  {
    std::lock_guard lock(staging_mu_);
    staging_buf_.swap(spare);
    n = seq_;
    std::lock_guard qlock(queue_mu_);
    io_queue_.push_back(PendingWrite{std::move(spare), n});
  }
  queue_cv_.notify_one();
  return n;
}

uint64_t RaftWal::submit_inline() {
  std::string out = take_spare();
  uint64_t n;
  bool failed;
  size_t len;
  {
    std::lock_guard lock(staging_mu_);
    staging_buf_.swap(out);
    n = seq_;
    len = out.size();
    const bool dead = writer_dead_.load();
    failed = dead && len > 0;
    if (len > 0 && !dead) {
      std::lock_guard ilock(inline_mu_);
      Status st = inline_file_ ? inline_file_->write(out)
                               : absl::InternalError("no-io-thread writer is not open");
      if (!st.ok()) {
        wal_log()->error("[raft-wal] no-io-thread write error: {}", std::string(st.message()));
        raise_failed(n);
        io_error_.store(true);
        failed = true;
        reestablish_inline_locked();
      } else {
        std::lock_guard slock(state_mu_);
        active_.bytes += len;
        // Unflushed bytes stay above the synced offset until the owner's sync.
        if (!owner_syncs_) synced_offset_.store(active_.bytes);
      }
    }
  }
  if (!failed) {
    raise_max(written_seq_, n);
    if (!owner_syncs_) raise_max(synced_seq_, n);
  }
  wake_waiters();
  resolve_notifications();
  recycle(std::move(out));
  if (!failed && len > 0) maybe_rotate();
  return n;
}

DbStatus RaftWal::sync_now() {
  if (!owner_syncs_) return DbStatus();
  bool failed = false;
  Status st;
  {
    std::lock_guard lock(staging_mu_);
    std::lock_guard ilock(inline_mu_);
    const uint64_t g = written_seq_.load();
    if (writer_dead_.load()) return DbError::io(kWriterDeadText);
    if (g > synced_seq_.load() && g > failed_seq_.load()) {
      st = inline_file_ ? inline_file_->sync() : absl::InternalError("no-io-thread writer is not open");
      sync_count_.fetch_add(1);
      if (st.ok()) {
        std::lock_guard slock(state_mu_);
        synced_offset_.store(active_.bytes);
      } else {
        wal_log()->error("[raft-wal] owner-synced fsync error: {}", std::string(st.message()));
        raise_failed(g);
        io_error_.store(true);
        failed = true;
        reestablish_inline_locked();
      }
      if (!failed) {
        std::lock_guard dlock(dur_mu_);
        raise_max(synced_seq_, g);
      }
    }
  }
  wake_waiters();
  resolve_notifications();
  if (failed) return DbError::io(kWaitFailedText);
  return DbStatus();
}

// Staging and in-line writer locks held.
void RaftWal::reestablish_inline_locked() {
  std::string path;
  {
    std::lock_guard slock(state_mu_);
    path = active_.path;
  }
  const uint64_t synced = synced_offset_.load();
  Status st;
  uint64_t t = 0;
  auto f = fs_->open(path, io::OpenMode::kReadAppend);
  if (!f.ok()) {
    st = f.status();
  } else {
    auto len = (*f)->size();
    if (!len.ok()) {
      st = len.status();
    } else {
      t = std::min(*len, synced);
      st = (*f)->truncate(t);
    }
  }
  if (!st.ok()) {
    writer_dead_.store(true);
    wal_log()->error("[raft-wal] WAL writer dead, restart required: could not re-establish no-io-thread writer for {}: {}",
                     path, std::string(st.message()));
    wake_waiters();
    return;
  }
  inline_file_ = std::move(*f);
  {
    std::lock_guard slock(state_mu_);
    active_.bytes = t;
  }
  staging_buf_.clear();
  reset_staging_locked(t % engine::kBlockSize);
  raise_failed(seq_);
  io_error_.store(false);
  wal_log()->warn("[raft-wal] re-established no-io-thread WAL writer after I/O error: re-opened {}, truncated to {} bytes",
                  path, t);
  wake_waiters();
}

void RaftWal::raise_failed(uint64_t s) { raise_max(failed_seq_, s); }

void RaftWal::wake_waiters() {
  { std::lock_guard lock(dur_mu_); }
  dur_cv_.notify_all();
}

void RaftWal::mark_synced(uint64_t g) {
  {
    std::lock_guard lock(dur_mu_);
    raise_max(synced_seq_, g);
  }
  dur_cv_.notify_all();
  resolve_notifications();
}

std::optional<DbStatus> RaftWal::settled_locked(uint64_t seq) const {
  if (writer_dead_.load()) return DbStatus(DbError::io(kWriterDeadText));
  if (seq == 0) return DbStatus();
  if (seq <= failed_seq_.load()) return DbStatus(DbError::io(kWaitFailedText));
  if (synced_seq_.load() >= seq) return DbStatus();
  return std::nullopt;
}

void RaftWal::notify_durable(uint64_t seq, std::function<void(DbStatus)> done) {
  std::optional<DbStatus> now;
  {
    std::lock_guard lock(dur_mu_);
    now = settled_locked(seq);
    // As in wait_durable, a failure is answered only once the I/O thread has re-established the
    // writer (or declared it dead): a caller that appends again from its callback must land
    // after the re-open instead of being failed by it. The I/O thread settles what is held back
    // here (resolve_notifications) right after the re-open. (In the in-line mode the re-open
    // runs under the staging lock, so a new append waits for it anyway.)
    if (now && !now->ok() && !no_io_thread_ && io_error_.load() && !writer_dead_.load()) now.reset();
    if (!now) {
      notifications_.emplace(seq, std::move(done));
      return;
    }
  }
  done(std::move(*now));
}

// Runs the callbacks whose numbers are settled. Called with no lock held, so that a callback
// may append and submit again (it must not block on the log).
void RaftWal::resolve_notifications() {
  std::vector<std::pair<std::function<void(DbStatus)>, DbStatus>> ready;
  {
    std::lock_guard lock(dur_mu_);
    if (notifications_.empty()) return;
    // Every number at or below the larger watermark is settled, one way or the other.
    const uint64_t bound = writer_dead_.load() ? UINT64_MAX : std::max(synced_seq_.load(), failed_seq_.load());
    auto end = notifications_.upper_bound(bound);
    for (auto it = notifications_.begin(); it != end; ++it) {
      ready.emplace_back(std::move(it->second), *settled_locked(it->first));
    }
    notifications_.erase(notifications_.begin(), end);
  }
  for (auto& [fn, st] : ready) fn(std::move(st));
}

DbStatus RaftWal::wait_durable(uint64_t seq) {
  if (owner_syncs_ && seq > synced_seq_.load() && seq > failed_seq_.load()) (void)sync_now();
  return wait_durable_impl(seq, true);
}

DbStatus RaftWal::wait_durable_impl(uint64_t seq, bool settle) {
  std::unique_lock lock(dur_mu_);
  auto failed = [&]() -> DbStatus {
    // Return only once the writer has been re-established (or declared dead), so that the
    // caller's next append lands after the re-open instead of being failed by it. Callers that
    // hold the staging lock cannot wait for that: the re-open needs the lock.
    for (int i = 0; settle && i < 2000 && io_error_.load() && !writer_dead_.load(); ++i) {
      dur_cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return DbError::io(kWaitFailedText);
  };
  while (true) {
    if (writer_dead_.load()) return DbError::io(kWriterDeadText);
    // Number 0 covers nothing (a submit before any append).
    if (seq == 0) return DbStatus();
    if (seq <= failed_seq_.load()) return failed();
    if (synced_seq_.load() >= seq) return DbStatus();
    if (io_error_.load()) return failed();
    dur_cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void RaftWal::run_io_thread() {
  while (true) {
    std::deque<PendingWrite> items;
    bool stopping;
    {
      std::unique_lock lock(queue_mu_);
      if (io_queue_.empty() && !stop_) queue_cv_.wait_for(lock, std::chrono::milliseconds(1));
      items.swap(io_queue_);
      stopping = stop_ && items.empty();
    }
    if (!items.empty()) {
      uint64_t g = 0;
      for (const auto& it : items) g = std::max(g, it.seq);
      uint64_t o = 0;
      uint64_t total = 0;
      bool failed = false;
      {
        std::lock_guard flock(file_mu_);
        for (const auto& it : items) {
          if (it.seq <= failed_seq_.load()) continue;
          // A dead writer could not cut the segment back to its last flushed length: writing
          // behind a torn batch would turn the torn tail into damage in the middle of the log.
          // No wait can succeed any more, so nothing is written.
          if (writer_dead_.load()) continue;
          if (!it.bytes.empty()) {
            Status st = active_file_->write(it.bytes);
            if (!st.ok()) {
              wal_log()->error("[raft-wal] I/O thread write error: {}", std::string(st.message()));
              raise_failed(g);
              io_error_.store(true);
              failed = true;
              break;
            }
            file_length_ += it.bytes.size();
          }
          o = std::max(o, it.seq);
          total += it.bytes.size();
        }
      }
      if (!failed && total > 0) {
        std::lock_guard slock(state_mu_);
        active_.bytes += total;
      }
      if (o > 0) raise_max(written_seq_, o);
      for (auto& it : items) recycle(std::move(it.bytes));
      if (failed) {
        wake_waiters();
        reopen_writer();
        resolve_notifications();
      }
    }
    flush_step();
    if (stopping) return;
  }
}

void RaftWal::flush_step() {
  const uint64_t g = written_seq_.load();
  if (g <= synced_seq_.load()) return;
  if (no_fsync_) {
    {
      std::lock_guard flock(file_mu_);
      synced_offset_.store(file_length_);
    }
    mark_synced(g);
    return;
  }
  Status st;
  {
    std::lock_guard flock(file_mu_);
    st = active_file_->sync();
    // The length comes from the writer's own count, not from a stat call that could fail after
    // a good flush and leave the re-open cutting acknowledged records.
    if (st.ok()) synced_offset_.store(file_length_);
  }
  sync_count_.fetch_add(1);
  if (!st.ok()) {
    wal_log()->error("[raft-wal] I/O thread fsync error: {}", std::string(st.message()));
    raise_failed(g);
    io_error_.store(true);
    wake_waiters();
    reopen_writer();
    resolve_notifications();
    return;
  }
  mark_synced(g);
}

void RaftWal::reopen_writer() {
  if (writer_dead_.load()) return;
  std::string path;
  {
    std::lock_guard slock(state_mu_);
    path = active_.path;
  }
  const uint64_t synced = synced_offset_.load();
  Status st;
  uint64_t t = 0;
  std::unique_ptr<io::File> file;
  auto f = fs_->open(path, io::OpenMode::kReadAppend);
  if (!f.ok()) {
    st = f.status();
  } else {
    file = std::move(*f);
    auto len = file->size();
    if (!len.ok()) {
      st = len.status();
    } else {
      t = std::min(*len, synced);
      st = file->truncate(t);
      if (st.ok()) st = file->sync();
    }
  }
  if (!st.ok()) {
    if (file) (void)file->close();
    writer_dead_.store(true);
    wal_log()->error("[raft-wal] WAL writer dead, restart required: could not re-establish writer for {}: {}", path,
                     std::string(st.message()));
    wake_waiters();
    return;
  }
  {
    std::lock_guard flock(file_mu_);
    if (active_file_) (void)active_file_->close();
    active_file_ = std::move(file);
    file_length_ = t;
  }
  {
    std::lock_guard slock(state_mu_);
    active_.bytes = t;
  }
  {
    std::lock_guard lock(staging_mu_);
    if (!staging_buf_.empty()) {
      std::string fresh;
      fresh.reserve(kStagingCapacity);
      staging_buf_.swap(fresh);
    }
    reset_staging_locked(t % engine::kBlockSize);
    raise_failed(seq_);
  }
  io_error_.store(false);
  wal_log()->warn("[raft-wal] re-established WAL writer after I/O error: re-opened {}, truncated to last synced offset {} bytes",
                  path, t);
  wake_waiters();
}

DbStatus RaftWal::persist_hard_state(uint64_t shard_id, const HardState& hs) {
  auto seq = append_hard_state(shard_id, hs);
  if (!seq.ok()) return std::move(seq).error();
  submit();
  CORVANE_DB_RETURN_IF_ERROR(wait_durable(*seq));
  maybe_rotate();
  return DbStatus();
}

DbStatus RaftWal::persist_commit_index(uint64_t shard_id, uint64_t commit_index) {
  auto seq = append_record(encode_commit_record(shard_id, commit_index));
  if (!seq.ok()) return std::move(seq).error();
  submit();
  return DbStatus();
}

// ---- rotation ------------------------------------------------------------------------------

void RaftWal::maybe_rotate() {
  {
    std::lock_guard slock(state_mu_);
    if (active_.bytes < segment_bytes_) return;
  }
  std::lock_guard rlock(rotation_mu_);
  {
    std::lock_guard slock(state_mu_);
    if (active_.bytes < segment_bytes_) return;
  }
  if (no_io_thread_) {
    rotate_inline();
  } else {
    rotate_queued();
  }
  resolve_notifications();
}

void RaftWal::rotate_queued() {
  auto fail = [](const std::string& what) { wal_log()->warn("[raft-wal] rotate failed: {}", what); };
  uint64_t n0 = submit();
  if (DbStatus st = wait_durable(n0); !st.ok()) return fail(st.error().to_string());
  uint64_t new_number;
  {
    std::lock_guard slock(state_mu_);
    new_number = active_.number + 1;
  }
  std::string new_path = io::join_path(dir_, segment_file_name(new_number));
  auto next = open_next_segment(fs_, dir_, new_path);
  if (!next.ok()) return fail(next.error().to_string());
  std::unique_ptr<io::File> new_file = std::move(next->file);
  const uint64_t new_len = next->length;
  SealedSegment sealed;
  {
    std::lock_guard lock(staging_mu_);
    const uint64_t n = seq_;
    std::string spare = take_spare();
    staging_buf_.swap(spare);
    {
      std::lock_guard qlock(queue_mu_);
      io_queue_.push_back(PendingWrite{std::move(spare), n});
    }
    queue_cv_.notify_one();
    if (DbStatus st = wait_durable_impl(n, false); !st.ok()) {
      (void)new_file->close();
      return fail(st.error().to_string());
    }
    sealed = seal_active_segment(new_number, new_path);
    {
      std::lock_guard slock(state_mu_);
      active_.bytes = new_len;
    }
    {
      std::lock_guard flock(file_mu_);
      if (active_file_) (void)active_file_->close();
      active_file_ = std::move(new_file);
      file_length_ = new_len;
      synced_offset_.store(new_len);
    }
    reset_staging_locked(new_len % engine::kBlockSize);
  }
  {
    std::lock_guard llock(seglist_mu_);
    sealed_.push_back(std::move(sealed));
  }
  wal_log()->info("[raft-wal] rotated to segment {}", segment_file_name(new_number));
  finish_rotation(new_number);
}

void RaftWal::rotate_inline() {
  auto fail = [](const std::string& what) { wal_log()->warn("[raft-wal] rotate failed: {}", what); };
  uint64_t new_number;
  {
    std::lock_guard slock(state_mu_);
    new_number = active_.number + 1;
  }
  std::string new_path = io::join_path(dir_, segment_file_name(new_number));
  auto next = open_next_segment(fs_, dir_, new_path);
  if (!next.ok()) return fail(next.error().to_string());
  std::unique_ptr<io::File> new_file = std::move(next->file);
  const uint64_t new_len = next->length;
  SealedSegment sealed;
  uint64_t n;
  {
    std::lock_guard lock(staging_mu_);
    n = seq_;
    std::string out = take_spare();
    staging_buf_.swap(out);
    {
      std::lock_guard ilock(inline_mu_);
      if (writer_dead_.load()) {
        (void)new_file->close();
        return fail(kWriterDeadText);
      }
      if (!out.empty()) {
        Status st = inline_file_ ? inline_file_->write(out) : absl::InternalError("no-io-thread writer is not open");
        if (!st.ok()) {
          // The staged records never reached the old segment: fail their numbers and cut the
          // file back to what earlier submits made durable.
          wal_log()->error("[raft-wal] no-io-thread write error: {}", std::string(st.message()));
          raise_failed(n);
          io_error_.store(true);
          reestablish_inline_locked();
          (void)new_file->close();
          wake_waiters();
          return fail(DbError::io(std::string((st.message()))).to_string());
        }
        std::lock_guard slock(state_mu_);
        active_.bytes += out.size();
      }
      if (owner_syncs_ && inline_file_) {
        // A sealed segment is never flushed again: everything in it must be durable first.
        Status st = inline_file_->sync();
        sync_count_.fetch_add(1);
        if (!st.ok()) {
          wal_log()->error("[raft-wal] owner-synced fsync error: {}", std::string(st.message()));
          raise_failed(n);
          io_error_.store(true);
          reestablish_inline_locked();
          (void)new_file->close();
          wake_waiters();
          return fail(DbError::io(std::string((st.message()))).to_string());
        }
      }
      if (inline_file_) (void)inline_file_->close();
      inline_file_ = std::move(new_file);
    }
    recycle(std::move(out));
    sealed = seal_active_segment(new_number, new_path);
    {
      std::lock_guard slock(state_mu_);
      active_.bytes = new_len;
    }
    reset_staging_locked(new_len % engine::kBlockSize);
    synced_offset_.store(new_len);
  }
  // The swapped-out records are in the old segment now.
  raise_max(written_seq_, n);
  raise_max(synced_seq_, n);
  wake_waiters();
  {
    std::lock_guard llock(seglist_mu_);
    sealed_.push_back(std::move(sealed));
  }
  wal_log()->info("[raft-wal] rotated to segment {} (no_io_thread mode)", segment_file_name(new_number));
  finish_rotation(new_number);
}

void RaftWal::finish_rotation(uint64_t new_number) {
  carry_forward_hard_states();
  const uint64_t n = submit();
  // The sealed segments may hold the only durable copy of a vote until the carried records are
  // durable: collect only after that.
  size_t collected = 0;
  if (DbStatus st = wait_durable(n); !st.ok()) {
    wal_log()->warn("[raft-wal] carried-forward hard states not durable ({}); segment collection deferred",
                    st.error().to_string());
  } else {
    collected = collect_segments();
  }
  std::function<void(uint64_t, size_t)> hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = rotation_hook_;
  }
  if (hook) hook(new_number, collected);
}

SealedSegment RaftWal::seal_active_segment(uint64_t number, std::string path) {
  std::lock_guard slock(state_mu_);
  SealedSegment s;
  s.path = active_.path;
  s.number = active_.number;
  s.bytes = active_.bytes;
  s.maps = std::move(active_.maps);
  active_.maps = SegmentMaps{};
  active_.number = number;
  active_.path = std::move(path);
  active_.bytes = 0;
  return s;
}

void RaftWal::carry_forward_hard_states() {
  std::vector<std::pair<uint64_t, HardState>> copy;
  {
    std::lock_guard lock(hs_mu_);
    copy.assign(hard_states_.begin(), hard_states_.end());
  }
  for (const auto& [shard, hs] : copy) {
    auto seq = append_record(encode_hard_state_record(shard, hs));
    if (!seq.ok()) {
      wal_log()->warn("[raft-wal] carry-forward HardState shard={} failed: {}", shard, seq.error().to_string());
    }
  }
}

void RaftWal::set_rotation_hook(std::function<void(uint64_t, size_t)> hook) {
  std::lock_guard lock(hook_mu_);
  rotation_hook_ = std::move(hook);
}

}  // namespace corvane::raft::wal
