// DbImpl write path: single-key writes, group commit, the WAL, conditional writes, batches
// applied without the log, and write room.
#include <emmintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "db/db_internal.h"
#include "engine/wal/wal_record.h"
#include "metrics/families.h"
#include "util/coding.h"
#include "util/env.h"
#include "util/logging.h"

namespace corvane::db {

using engine::BatchOp;
using engine::EntryKind;

namespace {
constexpr size_t kMaxGroup = 256;
// Groups one leader runs in a row before it leaves the lead to the next queued writer.
constexpr int kMaxChainedGroups = 4;
// Before a chained group that syncs, the leader waits at most this fraction of the last sync's
// time, and at most kSyncGatherMax, for the writers it just completed to queue again.
constexpr int kSyncGatherDivisor = 2;
constexpr auto kSyncGatherMax = std::chrono::microseconds(500);
// A queued writer re-checks its state at least this often, so a missed signal costs at most
// one interval.
constexpr auto kWaiterRecheck = std::chrono::milliseconds(1);

// States of a writer in the queue. A queued writer waits in kQueued. The leader offers a
// member's memtable insert with kApply; whoever takes the offer (the member itself when it is
// awake, else the leader) moves it to kApplying and, once the entries are in, to kApplied.
// kDone: the result is set and the writer may return; the leader touches it no more.
constexpr uint32_t kQueued = 0;
constexpr uint32_t kApply = 1;
constexpr uint32_t kApplying = 2;
constexpr uint32_t kApplied = 3;
constexpr uint32_t kDone = 4;

// How long a queued writer spins, then how often it yields, before it sleeps. A group usually
// completes within microseconds, and a writer that is awake when its insert is offered does it
// in parallel with the others; a sleeping one costs the leader its insert and a wake-up.
// Yielding rather than spinning on keeps a core free for the leader when writers outnumber
// cores.
constexpr auto kSpinTime = std::chrono::microseconds(2);
constexpr int kYields = 100;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::nanoseconds timeout) {
  timespec ts{static_cast<time_t>(timeout.count() / 1000000000), static_cast<long>(timeout.count() % 1000000000)};
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// A batch for one entry of this many key and value bytes, its buffer sized once.
WriteBatch single_entry_batch(size_t payload) {
  constexpr size_t kEntryOverhead = 21;  // op, cf, expire_at, two lengths
  return WriteBatch::with_capacity((payload + kEntryOverhead + 127) / 128);
}

// The log record of a single put, laid out as WriteBatch::put lays it out.
void encode_put_record(std::string& out, uint32_t cf, std::string_view key, std::string_view value) {
  out.clear();
  char h[17];
  h[0] = static_cast<char>(BatchOp::PUT);
  encode_fixed32(h + 1, cf);
  encode_fixed64(h + 5, 0);
  encode_fixed32(h + 13, static_cast<uint32_t>(key.size()));
  out.append(h, sizeof h);
  out.append(key);
  put_fixed32(&out, static_cast<uint32_t>(value.size()));
  out.append(value);
}
}  // namespace

// The memtable inserts of one group, shared out: a member that is awake takes its own insert,
// then, like the leader, takes those not yet taken in queue order. Lives on the leader's stack;
// helpers touch it only while their own insert is unfinished, which the leader waits for.
struct DbImpl::GroupApply {
  explicit GroupApply(const std::vector<GroupWriter*>& m) : members(m) {}
  const std::vector<GroupWriter*>& members;
  // When the whole group writes one column family: its active memtable, entered by the leader
  // for the group, so members insert without looking it up; usage is added once at the end.
  engine::MemTable* target = nullptr;
  std::atomic<size_t> cursor{0};
};

// A writer waiting in the queue. It lives on the writing thread's stack: the thread returns
// only once the leader has set kDone, and the leader does not touch it after that.
struct DbImpl::GroupWriter {
  explicit GroupWriter(const WriteBatch& b) : batch(&b) {}
  const WriteBatch* batch;
  DbStatus result;             // set by the leader before kDone
  uint64_t first_seq = 0;      // set by the leader before kApply
  GroupApply* apply = nullptr; // set by the leader before kApply
  bool skipped = false;        // refused before the WAL step (leader-only)
  bool apply_failed = false;   // set by whoever inserts, before kApplied
  uint64_t bytes = 0;          // charged in the group's memtable, set before kApplied
  std::atomic<uint32_t> state{kQueued};
};

// ---------------------------------------------------------------------------------------------
// Sequences and the leader flag

uint64_t DbImpl::allocate_sequences(uint64_t n) {
  return vs_->allocated_sequence().fetch_add(n, std::memory_order_seq_cst) + 1;
}

void DbImpl::raise_visible(uint64_t seq) { fetch_max(vs_->visible_sequence(), seq); }

namespace {
// The database whose leader flag this thread holds, if any.
thread_local const void* t_leader_of = nullptr;
}  // namespace

bool DbImpl::holds_leader() const { return t_leader_of == this; }

void DbImpl::drop_leader_flag() {
  t_leader_of = nullptr;
  leader_.store(false, std::memory_order_seq_cst);
}

bool DbImpl::try_take_leader() {
  bool expected = false;
  if (!leader_.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return false;
  t_leader_of = this;
  return true;
}

void DbImpl::take_leader_spinning() {
  for (int i = 0; !try_take_leader(); ++i) {
    if (i < 64) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

void DbImpl::release_leader() {
  drop_leader_flag();
  if (waiting_.load(std::memory_order_seq_cst) != 0) wake_sleepers();
}

// One broadcast wakes every sleeping writer: the members of a finished group return, the new
// queue head takes the lead, the others sleep again.
void DbImpl::wake_sleepers() {
  wake_word_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) futex_wake_all(wake_word_);
}

// ---------------------------------------------------------------------------------------------
// WAL

// Appends the records, flushes, and syncs when asked. On any failure the bytes of this call are
// cut from the segment, and the log moves to a fresh segment before the next write; when that
// is impossible the log becomes unusable until restart. A failed fsync is never retried.
// Called only by the holder of the leader flag.
DbStatus DbImpl::wal_append(const std::vector<LogRecord>& records, bool sync) {
  if (wal_broken_.load(std::memory_order_acquire)) {
    std::lock_guard lk(wal_error_mu_);
    return DbError::io(fmt::format("WAL unusable after an earlier failure: {}", wal_sticky_.value_or("unknown")));
  }
  CORVANE_DB_RETURN_IF_ERROR(manifest_check());
  auto writer = wal_->current_writer();
  if (writer != wal_writer_cache_) {
    // A new segment: find the file under it once. Holding the writer keeps the file alive.
    const std::string seg_path = paths_.wal_dir + "/" + engine::wal_file_name(wal_->current_log_number());
    WalFile* file = nullptr;
    {
      std::lock_guard lk(wal_files_mu_);
      auto it = wal_files_.find(seg_path);
      if (it != wal_files_.end()) file = it->second;
    }
    wal_writer_cache_ = writer;
    wal_file_cache_ = file;
  }
  WalFile* file = wal_file_cache_;
  const uint64_t mark = file ? file->logical_size() : 0;
  Status st;
  for (const auto& rec : records) {
    if (rec.rep.empty()) continue;
    const auto head = engine::sequenced_record_head(rec.first_seq);
    st = writer->add_record(std::string_view(head.data(), head.size()), rec.rep);
    if (!st.ok()) break;
  }
  if (st.ok()) st = writer->flush();
  if (st.ok() && sync) st = writer->sync();
  if (st.ok()) return {};

  std::string text(st.message());
  if (text.rfind("IO error: ", 0) == 0) text.erase(0, 10);
  DbError err = DbError::io(text);
  wal_writer_cache_.reset();
  wal_file_cache_ = nullptr;
  // Discard this call's bytes and continue in a fresh segment.
  Status recover = file ? file->discard_to(mark) : Status(absl::InternalError("WAL segment file not tracked"));
  if (recover.ok()) {
    auto rotated = wal_->rotate();
    if (!rotated.ok()) recover = rotated.status();
    else {
      std::lock_guard lk(wal_files_mu_);
      wal_files_.erase(file->path());
      db_log()->warn("[DB] WAL write failed ({}); discarded the failed group and moved to segment {}",
                     err.to_string(), *rotated);
    }
  }
  if (!recover.ok()) {
    std::lock_guard lk(wal_error_mu_);
    if (!wal_sticky_) {
      std::string cause(recover.message());
      if (cause.rfind("IO error: ", 0) == 0) cause.erase(0, 10);
      wal_sticky_ = fmt::format("{} (recovery failed: {})", err.detail(), cause);
      db_log()->error("[DB] WAL unusable, every write fails until restart: {}", *wal_sticky_);
    }
    wal_broken_.store(true, std::memory_order_release);
  }
  return err;
}

// ---------------------------------------------------------------------------------------------
// Write room, the test every write makes

// The number of backlogged column families, recounted on every 128th call.
uint64_t DbImpl::cached_backlog() {
  if (room_checks_.fetch_add(1, std::memory_order_relaxed) % 128 == 0) {
    const uint64_t b = backlogged_cfs();
    backlog_cache_.store(b, std::memory_order_relaxed);
    return b;
  }
  return backlog_cache_.load(std::memory_order_relaxed);
}

// True when a write of `incoming` bytes to cf needs no write-room work: the active memtable has
// room, level 0 is below the slowdown trigger and the compaction backlog (recounted every 128
// tests) is below its slowdown. Otherwise the writer goes through make_room_for_write.
bool DbImpl::room_is_plain(uint32_t cf, const MemTable& active, uint64_t incoming) {
  const DbOptions& o = *options_;
  if (active.approximate_memory_usage() + incoming >= o.write_buffer_size) return false;
  auto v = current_version(cf);
  if (v && v->files(0).size() >= o.level0_slowdown_writes_trigger) return false;
  if (o.compaction_backlog_slowdown_cfs == 0 && o.compaction_backlog_stop_cfs == 0) return true;
  const uint64_t b = cached_backlog();
  return !(o.compaction_backlog_slowdown_cfs != 0 && b >= o.compaction_backlog_slowdown_cfs) &&
         !(o.compaction_backlog_stop_cfs != 0 && b >= o.compaction_backlog_stop_cfs);
}

// ---------------------------------------------------------------------------------------------
// Single-key writes

DbStatus DbImpl::put(uint32_t cf, std::string_view key, std::string_view value) {
  db_log()->debug("[DB] put cf={} key_len={} value_len={}", cf, key.size(), value.size());
  // The fast path is open only while no writer waits in the queue, so queued writers are not
  // overtaken again and again.
  if (waiting_.load(std::memory_order_seq_cst) != 0 || !try_take_leader()) {
    WriteBatch b = single_entry_batch(key.size() + value.size());
    b.put(cf, key, value, 0);
    return queued_write(b);
  }
  DbStatus result = [&]() -> DbStatus {
    const uint64_t size = key.size() + value.size() + 13;
    auto snap = mem_->snapshot();
    auto it = snap->find(cf);
    if (it == snap->end()) return DbError::invalid_argument("unknown CF");
    if (!room_is_plain(cf, *it->second->active, size)) {
      snap.reset();
      CORVANE_DB_RETURN_IF_ERROR(make_room_for_write(cf, size));
    }
    CORVANE_DB_RETURN_IF_ERROR(manifest_check());
    uint64_t seq = allocate_sequences(1);
    if (wal_) {
      // The record is built in a buffer of this thread, not in a batch of its own.
      thread_local std::string record;
      encode_put_record(record, cf, key, value);
      DbStatus st = wal_append({LogRecord{seq, record}}, options_->write.sync);
      if (record.capacity() > (64 << 10)) std::string().swap(record);
      if (!st.ok()) return st;
    }
    auto st = mem_->insert_entry(cf, seq, key, value, 0, EntryKind::kPut);
    if (!st.ok()) return DbError::unknown_column_family(std::string(st.message()));
    raise_visible(seq);
    if (notifier_.subscriber_count() > 0) {
      auto notices = std::make_shared<std::vector<engine::WrittenKeyNotice>>();
      notices->push_back(engine::WrittenKeyNotice{std::string(key), cf, false});
      notifier_.send(std::move(notices));
    }
    return {};
  }();
  release_leader();
  return result;
}

DbStatus DbImpl::put_with_ttl(uint32_t cf, std::string_view key, std::string_view value, uint64_t expire_at) {
  db_log()->debug("[DB] put_with_ttl cf={} key_len={} value_len={} expire_at={}", cf, key.size(), value.size(),
                  expire_at);
  WriteBatch b = single_entry_batch(key.size() + value.size());
  b.put(cf, key, value, expire_at);
  return write(std::move(b));
}

DbStatus DbImpl::del(uint32_t cf, std::string_view key) {
  db_log()->debug("[DB] delete cf={} key_len={}", cf, key.size());
  WriteBatch b = single_entry_batch(key.size());
  b.del(cf, key);
  return write(std::move(b));
}

DbStatus DbImpl::merge(uint32_t cf, std::string_view key, std::string_view operand) {
  db_log()->debug("[DB] merge cf={} key_len={} value_len={}", cf, key.size(), operand.size());
  CORVANE_DB_ASSIGN_OR_RETURN(auto h, cf_handle(cf));
  if (!h->merge_operator()) return DbError::no_merge_operator(fmt::format("CF id {} does not have merge operator", cf));
  WriteBatch b = single_entry_batch(key.size() + operand.size());
  b.merge(cf, key, operand, 0);
  return write(std::move(b));
}

// ---------------------------------------------------------------------------------------------
// Group commit

DbStatus DbImpl::unknown_cf_check(const WriteBatch& batch) const {
  auto snap = mem_->snapshot();
  for (uint32_t id : batch.cf_ids())
    if (snap->find(id) == snap->end()) return DbError::invalid_argument(fmt::format("unknown CF {}", id));
  return {};
}

DbStatus DbImpl::write(WriteBatch batch) {
  if (batch.has_conditional()) return DbError::invalid_argument("conditional batch must use conditional_write");
  if (waiting_.load(std::memory_order_seq_cst) == 0 && try_take_leader()) {
    DbStatus st = solo_write(batch);
    release_leader();
    return st;
  }
  return queued_write(batch);
}

DbStatus DbImpl::solo_write(WriteBatch& batch) {
  if (batch.count() == 0) return {};
  // Every column family is checked before the log sees the batch.
  CORVANE_DB_RETURN_IF_ERROR(unknown_cf_check(batch));
  const auto& ids = batch.cf_ids();
  if (ids.size() == 1) {
    uint32_t id = ids[0];
    auto snap = mem_->snapshot();
    auto it = snap->find(id);
    if (it == snap->end()) return DbError::invalid_argument(fmt::format("unknown CF {}", id));
    if (!room_is_plain(id, *it->second->active, batch.approximate_size())) {
      snap.reset();
      CORVANE_DB_RETURN_IF_ERROR(make_room_for_write(id, batch.approximate_size()));
    }
    CORVANE_DB_RETURN_IF_ERROR(manifest_check());
    uint64_t first = allocate_sequences(batch.count());
    if (wal_) CORVANE_DB_RETURN_IF_ERROR(wal_append({LogRecord{first, batch.rep()}}, options_->write.sync));
    auto st = mem_->insert_batch_into_cf(id, first, batch);
    if (!st.ok()) return DbError::unknown_column_family(std::string(st.message()));
    raise_visible(first + batch.count() - 1);
  } else {
    CORVANE_DB_RETURN_IF_ERROR(make_room_for_batch(charge_map(batch)));
    CORVANE_DB_RETURN_IF_ERROR(manifest_check());
    uint64_t first = allocate_sequences(batch.count());
    if (wal_) CORVANE_DB_RETURN_IF_ERROR(wal_append({LogRecord{first, batch.rep()}}, options_->write.sync));
    auto st = mem_->insert_batch(first, batch);
    if (!st.ok()) return DbError::unknown_column_family(std::string(st.message()));
    raise_visible(first + batch.count() - 1);
  }
  engine::publish_written_keys(notifier_, batch.rep());
  return {};
}

void DbImpl::insert_member(GroupWriter& w) {
  if (w.apply->target != nullptr) {
    w.bytes = MemTableSet::insert_entries(*w.apply->target, w.first_seq, *w.batch).bytes;
    return;
  }
  auto st = mem_->insert_batch(w.first_seq, *w.batch);
  if (!st.ok()) {
    write_group_log()->error("[DB] write group: memtable apply failed ({})", std::string(st.message()));
    w.apply_failed = true;
  }
}

void DbImpl::help_apply(GroupApply& work) {
  for (;;) {
    const size_t i = work.cursor.fetch_add(1, std::memory_order_relaxed);
    if (i >= work.members.size()) return;
    GroupWriter* w = work.members[i];
    uint32_t expected = kApply;
    if (w->state.compare_exchange_strong(expected, kApplying, std::memory_order_acq_rel)) {
      insert_member(*w);
      w->state.store(kApplied, std::memory_order_release);
    }
  }
}

DbStatus DbImpl::queued_write(const WriteBatch& batch) {
  GroupWriter w(batch);
  {
    std::lock_guard lk(wq_mu_);
    wq_.push_back(&w);
    if (wq_.size() == 1) wq_head_.store(&w, std::memory_order_seq_cst);
    waiting_.fetch_add(1, std::memory_order_seq_cst);
  }
  // Something to do: the result is there, an insert is offered, or this writer heads the queue
  // and the leader flag is free.
  auto ready = [&] {
    uint32_t s = w.state.load(std::memory_order_seq_cst);
    if (s == kDone || s == kApply) return true;
    return s == kQueued && wq_head_.load(std::memory_order_seq_cst) == &w &&
           !leader_.load(std::memory_order_seq_cst);
  };
  for (;;) {
    uint32_t s = w.state.load(std::memory_order_acquire);
    if (s == kDone) return std::move(w.result);
    if (s == kApply) {
      if (w.state.compare_exchange_strong(s, kApplying, std::memory_order_acq_rel)) {
        insert_member(w);
        help_apply(*w.apply);
        w.state.store(kApplied, std::memory_order_release);
      }
      continue;
    }
    if (s == kQueued && wq_head_.load(std::memory_order_seq_cst) == &w && !leader_.load(std::memory_order_seq_cst)) {
      std::unique_lock lk(wq_mu_);
      // A writer whose group has completed is no longer queued; only a queued head may lead.
      if (w.state.load(std::memory_order_acquire) == kQueued && !wq_.empty() && wq_.front() == &w &&
          try_take_leader())
        return lead_group(w, lk);
      continue;
    }
    bool got = false;
    const auto spin_until = std::chrono::steady_clock::now() + kSpinTime;
    for (int i = 1; !(got = ready()); ++i) {
      _mm_pause();
      if (i % 32 == 0 && std::chrono::steady_clock::now() >= spin_until) break;
    }
    for (int i = 0; i < kYields && !got; ++i) {
      std::this_thread::yield();
      got = ready();
    }
    if (got) continue;
    // Sleep until a group ends; the bounded wait makes a missed wake-up cost one interval.
    const uint32_t gen = wake_word_.load(std::memory_order_seq_cst);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (!ready()) futex_wait(wake_word_, gen, kWaiterRecheck);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

// Removes a failed group from the queue and frees the leader flag.
void DbImpl::retire_group(size_t n) {
  std::lock_guard lk(wq_mu_);
  wq_.erase(wq_.begin(), wq_.begin() + static_cast<std::ptrdiff_t>(n));
  wq_head_.store(wq_.empty() ? nullptr : wq_.front(), std::memory_order_seq_cst);
  waiting_.fetch_sub(n, std::memory_order_seq_cst);
  drop_leader_flag();
}

void DbImpl::fail_write_group(const std::vector<GroupWriter*>& group, GroupWriter* self, const DbError& error) {
  const std::string text = error.to_string();
  retire_group(group.size());
  for (GroupWriter* w : group) {
    if (w == self) continue;
    if (!w->skipped) w->result = DbError::other(text);
    w->state.store(kDone, std::memory_order_seq_cst);
  }
  wake_sleepers();
}

std::vector<DbImpl::GroupWriter*> DbImpl::collect_group() const {
  std::vector<GroupWriter*> group;
  const size_t n = std::min(wq_.size(), kMaxGroup);
  group.reserve(n);
  for (size_t i = 0; i < n; ++i) group.push_back(wq_[i]);
  return group;
}

DbStatus DbImpl::lead_group(GroupWriter& self, std::unique_lock<SpinMutex>& lk) {
  std::vector<GroupWriter*> group = collect_group();
  lk.unlock();
  // A leader that finds writers queued behind its group leads their group too, a few times at
  // most: it is running already, while handing the lead over waits for the next writer to be
  // scheduled.
  DbStatus own;
  for (int round = 0; !group.empty(); ++round) {
    DbStatus st;
    group = run_group(group, round == 0 ? &self : nullptr, round + 1 < kMaxChainedGroups, st);
    if (round == 0) own = std::move(st);
  }
  return own;
}

std::vector<DbImpl::GroupWriter*> DbImpl::run_group(const std::vector<GroupWriter*>& group, GroupWriter* self,
                                                    bool may_chain, DbStatus& own) {
  write_group_log()->debug("[DB] write group: collected {} writers", group.size());
  // Refuse members naming unknown column families before the log step; gather the records and
  // the bytes each column family takes.
  std::vector<LogRecord> recs;
  recs.reserve(group.size());
  std::vector<std::pair<uint32_t, uint64_t>> cf_bytes;
  bool single_cf = true;
  uint64_t total_ops = 0;
  {
    auto snap = mem_->snapshot();
    for (GroupWriter* w : group) {
      const WriteBatch& b = *w->batch;
      for (uint32_t id : b.cf_ids()) {
        if (snap->find(id) == snap->end()) {
          w->skipped = true;
          w->result = DbError::invalid_argument(fmt::format("unknown CF {}", id));
          break;
        }
      }
      if (w->skipped || b.empty()) continue;
      total_ops += b.count();
      if (b.cf_ids().size() != 1) {
        single_cf = false;
        continue;
      }
      const uint32_t id = b.cf_ids()[0];
      auto it = std::find_if(cf_bytes.begin(), cf_bytes.end(), [&](const auto& e) { return e.first == id; });
      if (it == cf_bytes.end()) {
        cf_bytes.emplace_back(id, b.approximate_size());
      } else {
        it->second += b.approximate_size();
      }
    }
    // Room: when every member writes one column family, the quick test of a single writer
    // (plus the global memtable budget); the whole check otherwise or when the quick test fails.
    bool quick = single_cf;
    if (quick && options_->db_write_buffer_size != 0) {
      uint64_t total = 0;
      for (const auto& [id, rec] : *snap) {
        total += rec->active->approximate_memory_usage();
        for (const auto& m : rec->frozen) total += m->approximate_memory_usage();
        for (const auto& m : rec->picked) total += m->approximate_memory_usage();
      }
      quick = total < options_->db_write_buffer_size;
    }
    for (size_t i = 0; quick && i < cf_bytes.size(); ++i)
      quick = room_is_plain(cf_bytes[i].first, *snap->at(cf_bytes[i].first)->active, cf_bytes[i].second);
    snap.reset();
    if (!quick) {
      std::map<uint32_t, uint64_t> charges;
      for (GroupWriter* w : group) {
        if (w->skipped) continue;
        for (const auto& [id, c] : charge_map(*w->batch)) charges[id] += c;
      }
      if (auto st = make_room_for_batch(charges); !st.ok()) {
        write_group_log()->error("[DB] write group: make_room_for_write failed ({}); failing {} writers",
                                 st.error().to_string(), group.size());
        own = DbError::other(st.error().to_string());
        fail_write_group(group, self, st.error());
        return {};
      }
    }
  }
  if (auto st = manifest_check(); !st.ok() && total_ops > 0) {
    fail_write_group(group, self, st.error());
    own = std::move(st);
    return {};
  }
  // Sequences are given out before the log step: each record carries its batch's first one, so
  // that a replay puts every entry back under the sequence it was acknowledged with.
  const uint64_t base = total_ops > 0 ? allocate_sequences(total_ops) : vs_->allocated_sequence().load() + 1;
  {
    uint64_t next = base;
    for (GroupWriter* w : group) {
      if (w->skipped || w->batch->empty()) continue;
      w->first_seq = next;
      next += w->batch->count();
      recs.push_back(LogRecord{w->first_seq, w->batch->rep()});
    }
  }
  const bool synced = wal_ && !recs.empty() && options_->write.sync;
  const auto wal_start = std::chrono::steady_clock::now();
  if (wal_ && !recs.empty()) {
    if (auto st = wal_append(recs, options_->write.sync); !st.ok()) {
      write_group_log()->error("[DB] write group: WAL append_batch failed ({}); failing {} writers",
                               st.error().to_string(), group.size());
      own = DbError::io(st.error().detail(), st.error().os_errno());
      fail_write_group(group, self, st.error());
      return {};
    }
  }
  const auto wal_time = std::chrono::steady_clock::now() - wal_start;
  write_group_log()->debug("[DB] write group: base_seq={} total_ops={}", base, total_ops);

  // Offer each member its insert: members that are awake insert in parallel and help with the
  // rest; the leader inserts its own batch and then those nobody has taken (members asleep or
  // descheduled), so no member holds the group up.
  GroupApply work(group);
  std::shared_ptr<MemTable> target;
  engine::InsertGuard target_guard;
  if (single_cf && cf_bytes.size() == 1) {
    // Unknown only when the family was dropped since the check; each member then fails alone.
    if (auto entered = mem_->enter_active(cf_bytes[0].first); entered.ok()) {
      target = std::move(entered->first);
      target_guard = std::move(entered->second);
      work.target = target.get();
    }
  }
  for (GroupWriter* w : group) {
    if (w->skipped || w->batch->empty()) continue;
    w->apply = &work;
    if (w != self) w->state.store(kApply, std::memory_order_release);
  }
  if (self != nullptr && !self->skipped && !self->batch->empty()) insert_member(*self);
  help_apply(work);
  // Every insert is taken now; wait for those still running (a member taken by a helper that
  // has not started it yet is still offered).
  for (GroupWriter* w : group)
    for (uint32_t st = w->state.load(std::memory_order_acquire); st == kApply || st == kApplying;
         st = w->state.load(std::memory_order_acquire))
      _mm_pause();
  if (target) {
    uint64_t bytes = 0;
    for (GroupWriter* w : group) bytes += w->bytes;
    target->add_usage(bytes, total_ops);
    target_guard.release();
  }
  if (total_ops > 0) raise_visible(base + total_ops - 1);
  if (notifier_.subscriber_count() > 0) {
    for (GroupWriter* w : group)
      if (!w->skipped && !w->apply_failed) engine::publish_written_keys(notifier_, w->batch->rep());
  }
  if (self != nullptr) {
    if (self->skipped) {
      own = std::move(self->result);
    } else if (self->apply_failed) {
      own = DbError::other("write group: memtable apply failed");
    }
  }

  // Leave the queue; keep the leader flag for the writers queued behind when chaining.
  bool chain = false;
  size_t queued = 0;
  {
    std::lock_guard lk(wq_mu_);
    wq_.erase(wq_.begin(), wq_.begin() + static_cast<std::ptrdiff_t>(group.size()));
    wq_head_.store(wq_.empty() ? nullptr : wq_.front(), std::memory_order_seq_cst);
    waiting_.fetch_sub(group.size(), std::memory_order_seq_cst);
    queued = wq_.size();
    chain = may_chain && queued != 0;
    if (!chain) drop_leader_flag();
  }
  const size_t finished = group.size() - (self != nullptr ? 1 : 0);
  for (GroupWriter* w : group) {
    if (w == self) continue;
    if (!w->skipped && w->apply_failed) w->result = DbError::other("write group: follower memtable apply failed");
    w->state.store(kDone, std::memory_order_seq_cst);
  }
  wake_sleepers();
  if (!chain) return {};
  if (synced) {
    // The next group pays a sync of its own: give the writers just completed a moment to queue
    // their next writes so that the sync covers them too (without it, writers split into
    // cohorts that take turns and each sync serves only a part of them). The wait is a small
    // fraction of what the sync took, and ends as soon as they are back.
    const size_t want = std::min(kMaxGroup, queued + finished);
    const auto until = std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(
                                                               wal_time / kSyncGatherDivisor, kSyncGatherMax);
    for (int i = 0; waiting_.load(std::memory_order_seq_cst) < want; ++i) {
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
      if (i < 64) {
        _mm_pause();
      } else {
        std::this_thread::yield();
      }
    }
  }
  std::lock_guard lk(wq_mu_);
  return collect_group();
}

// ---------------------------------------------------------------------------------------------
// Conditional writes and batches without the log

DbResult<ConditionalOutcome> DbImpl::conditional_write(WriteBatch batch) {
  std::optional<std::pair<uint32_t, std::string>> target;
  for (const auto& e : batch.iter()) {
    if (e.op != BatchOp::COND_PUT && e.op != BatchOp::COND_DELETE) continue;
    if (target) return DbError::invalid_argument("conditional_write requires exactly one conditional entry");
    target.emplace(e.cf_id, std::string(e.key));
  }
  if (!target) return DbError::invalid_argument("conditional_write requires a conditional entry");
  CORVANE_DB_RETURN_IF_ERROR(batch.validate_for_apply());
  take_leader_spinning();
  auto result = [&]() -> DbResult<ConditionalOutcome> {
    CORVANE_DB_ASSIGN_OR_RETURN(auto state, current_state(target->first, target->second));
    CORVANE_DB_ASSIGN_OR_RETURN(auto stripped,
                                evaluate_condition(target->first, target->second, batch, state.first, state.second));
    CORVANE_DB_RETURN_IF_ERROR(unknown_cf_check(stripped));
    CORVANE_DB_RETURN_IF_ERROR(make_room_for_batch(charge_map(stripped)));
    CORVANE_DB_RETURN_IF_ERROR(manifest_check());
    // The stripped batch has one entry per logged entry, so the logged first sequence numbers
    // both alike. Room was made above: no memtable switch may fall between the two.
    const uint64_t first = allocate_sequences(stripped.count());
    if (wal_) CORVANE_DB_RETURN_IF_ERROR(wal_append({LogRecord{first, batch.rep()}}, options_->write.sync));
    CORVANE_DB_RETURN_IF_ERROR(apply_unconditional(stripped, true, std::nullopt, first));
    ConditionalOutcome out;
    out.prev_found = state.first.has_value();
    out.prev_value = std::move(state.first);
    out.sequence = first;
    return out;
  }();
  release_leader();
  return result;
}

DbResult<uint64_t> DbImpl::apply_unconditional(const WriteBatch& batch, bool whole_batch_room,
                                               std::optional<ShardNote> note, std::optional<uint64_t> first_seq) {
  const auto& ids = batch.cf_ids();
  if (batch.count() == 0) return first_seq.value_or(vs_->allocated_sequence().load() + 1);
  // With sequences given, the caller made room already.
  const bool make_room = !replaying_ && !first_seq;
  if (ids.size() == 1) {
    uint32_t id = ids[0];
    if (make_room) {
      auto snap = mem_->snapshot();
      auto it = snap->find(id);
      if (it != snap->end() &&
          it->second->active->approximate_memory_usage() + batch.approximate_size() >= options_->write_buffer_size) {
        snap.reset();
        CORVANE_DB_RETURN_IF_ERROR(switch_memtable_if_full(id));
      }
    }
    uint64_t first = first_seq ? *first_seq : allocate_sequences(batch.count());
    auto st = mem_->insert_batch_into_cf(id, first, batch, note);
    if (!st.ok()) return DbError::unknown_column_family(fmt::format("Unknown column family id: {}", id));
    raise_visible(first + batch.count() - 1);
    engine::publish_written_keys(notifier_, batch.rep());
    return first;
  }
  auto charges = charge_map(batch);
  if (make_room) {
    if (whole_batch_room) {
      CORVANE_DB_RETURN_IF_ERROR(make_room_for_batch(charges));
    } else {
      auto snap = mem_->snapshot();
      for (const auto& [id, c] : charges) {
        auto it = snap->find(id);
        if (it == snap->end()) continue;
        if (it->second->active->approximate_memory_usage() + c >= options_->write_buffer_size)
          CORVANE_DB_RETURN_IF_ERROR(switch_memtable_if_full(id));
      }
    }
  }
  {
    auto snap = mem_->snapshot();
    for (uint32_t id : ids)
      if (snap->find(id) == snap->end())
        return DbError::unknown_column_family(fmt::format("Unknown column family id: {}", id));
  }
  uint64_t first = first_seq ? *first_seq : allocate_sequences(batch.count());
  auto st = mem_->insert_batch(first, batch, note);
  if (!st.ok()) return DbError::unknown_column_family(std::string(st.message()));
  raise_visible(first + batch.count() - 1);
  engine::publish_written_keys(notifier_, batch.rep());
  return first;
}

DbResult<ApplyOutcome> DbImpl::apply_batch(WriteBatch batch, std::optional<ShardNote> note) {
  CORVANE_DB_RETURN_IF_ERROR(batch.validate_for_apply());
  if (batch.count() == 0) return ApplyOutcome{};
  // No WAL stands behind these writes: once the MANIFEST failed, a later flush could not record
  // them, so they are refused like every other write.
  CORVANE_DB_RETURN_IF_ERROR(manifest_check());
  if (batch.has_conditional()) {
    std::optional<std::pair<uint32_t, std::string>> target;
    for (const auto& e : batch.iter()) {
      if (e.op != BatchOp::COND_PUT && e.op != BatchOp::COND_DELETE) continue;
      if (target) return DbError::invalid_argument("conditional_write requires exactly one conditional entry");
      target.emplace(e.cf_id, std::string(e.key));
    }
    if (!target) return DbError::invalid_argument("conditional_write requires a conditional entry");
    // The check and the insert must not interleave with another conditional writer of this
    // database, or two appliers could both see the same state and both succeed.
    take_leader_spinning();
    struct Release {
      DbImpl* db;
      ~Release() { db->release_leader(); }
    } release{this};
    CORVANE_DB_ASSIGN_OR_RETURN(auto state, current_state(target->first, target->second));
    auto stripped = evaluate_condition(target->first, target->second, batch, state.first, state.second);
    if (!stripped.ok()) {
      if (stripped.error().kind() == engine::DbErrorKind::kConditionFailed) {
        ApplyOutcome o;
        o.kind = ApplyOutcome::Kind::ConditionFailed;
        o.prev_found = stripped.error().prev_found();
        o.prev_value = stripped.error().prev_value();
        o.prev_seq = stripped.error().prev_seq();
        return o;
      }
      return std::move(stripped).error();
    }
    CORVANE_DB_ASSIGN_OR_RETURN(uint64_t first, apply_unconditional(*stripped, false, note));
    ApplyOutcome o;
    o.kind = ApplyOutcome::Kind::ConditionHeld;
    o.prev_found = state.first.has_value();
    o.prev_value = std::move(state.first);
    o.sequence = first;
    return o;
  }
  if (batch.cf_ids().size() == 1) {
    auto snap = mem_->snapshot();
    if (snap->find(batch.cf_ids()[0]) == snap->end())
      return DbError::invalid_argument(fmt::format("unknown CF {}", batch.cf_ids()[0]));
  }
  CORVANE_DB_RETURN_IF_ERROR(apply_unconditional(batch, false, note));
  return ApplyOutcome{};
}

DbResult<ApplyOutcome> DbImpl::apply_batch_no_wal_at(WriteBatch batch, uint64_t index, std::optional<uint64_t> shard) {
  // Validate first: the bytes come from another node; nothing is marked or offloaded for a
  // batch that does not apply.
  CORVANE_DB_RETURN_IF_ERROR(batch.validate_for_apply());
  CORVANE_DB_RETURN_IF_ERROR(manifest_check());
  static const bool offload_enabled = [] {
    auto v = util::env_text("CORVANE_VECTOR_VLOG");
    if (!v) return true;
    std::string s = *v;
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !(s == "0" || s == "false" || s == "off");
  }();
  if (offload_enabled && offload_) {
    CORVANE_DB_ASSIGN_OR_RETURN(auto replaced, offload_(index, batch));
    if (replaced) batch = std::move(*replaced);
  }
  std::optional<ShardNote> note;
  if (shard) note = ShardNote{*shard, index};
  std::string rep(batch.rep());
  auto ids = batch.cf_ids();
  CORVANE_DB_ASSIGN_OR_RETURN(auto outcome, apply_batch(std::move(batch), note));
  // Value-log deletes are marked only once the batch is in.
  if (outcome.kind != ApplyOutcome::Kind::ConditionFailed && vlogs_) {
    for (const auto& e : engine::BatchEntries(rep)) {
      if (e.op != BatchOp::DELETE || e.key.empty() || !vs_->is_graph_cf(e.cf_id)) continue;
      std::string_view k = e.key;
      std::optional<uint32_t> partition;
      uint8_t kind;
      std::string_view rest;
      auto b0 = static_cast<uint8_t>(k[0]);
      if (b0 == 0xFE) {
        if (k.size() < 6) continue;
        partition = (uint32_t{static_cast<uint8_t>(k[1])} << 24) | (uint32_t{static_cast<uint8_t>(k[2])} << 16) |
                    (uint32_t{static_cast<uint8_t>(k[3])} << 8) | uint32_t{static_cast<uint8_t>(k[4])};
        kind = static_cast<uint8_t>(k[5]);
        rest = k.substr(6);
      } else if (b0 >= 1 && b0 <= 10) {
        kind = b0;
        rest = k.substr(1);
      } else {
        continue;
      }
      if (kind != 2 || rest.size() != 8) continue;
      uint64_t id = 0;
      for (char c : rest) id = (id << 8) | static_cast<uint8_t>(c);
      if (auto vlog = vlogs_->get(e.cf_id, partition)) vlog->note_deleted(id);
    }
  }
  if (outcome.kind != ApplyOutcome::Kind::ConditionFailed)
    for (uint32_t id : ids) mem_->note_cf_marker(id, index);
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// Write room

uint64_t DbImpl::wal_marker() const { return wal_ ? wal_->current_log_number() : 0; }

DbStatus DbImpl::switch_memtable(uint32_t cf) {
  uint64_t seq = allocate_sequences(1);
  raise_visible(seq);
  uint64_t marker = 0;
  if (wal_) {
    auto n = wal_->rotate();
    if (!n.ok()) return DbError::io(std::string(n.status().message()));
    marker = *n;
  }
  auto frozen = mem_->freeze_and_pick(cf, seq, marker);
  if (!frozen.ok()) return DbError::unknown_column_family(std::string(frozen.status().message()));
  std::lock_guard lk(flush_sched_mu_);
  std::vector<std::shared_ptr<MemTable>> jobs{*frozen};
  while (auto m = mem_->pick_flush_candidate(cf)) jobs.push_back(std::move(m));
  schedule_flush(cf, std::move(jobs));
  return {};
}

DbStatus DbImpl::switch_memtable_if_full(uint32_t id) {
  auto snap = mem_->snapshot();
  auto it = snap->find(id);
  if (it == snap->end()) return DbError::invalid_argument("unknown CF");
  if (it->second->active->approximate_memory_usage() >= options_->write_buffer_size) {
    snap.reset();
    return with_logged_writes_paused([&] { return switch_memtable(id); });
  }
  return {};
}

uint64_t DbImpl::backlogged_cfs() const {
  uint64_t trigger = std::max<uint64_t>(options_->level0_file_num_compaction_trigger, 1);
  uint64_t n = 0;
  for (uint32_t id : vs_->column_family_ids())
    if (uncompacted_l0_files(id) >= trigger) ++n;
  return n;
}

DbStatus DbImpl::make_room_for_write(uint32_t cf, uint64_t incoming) {
  const DbOptions& o = *options_;
  const auto grace = std::chrono::milliseconds(util::env_u64("CORVANE_GRAPH_CF_UNREGISTERED_STALL_GRACE_MS", 10000));
  std::optional<std::chrono::steady_clock::time_point> grace_start;
  auto& stall_micros = metrics::lsm_write_stall_micros_total().get();
  for (;;) {
    uint64_t l0 = uncompacted_l0_files(cf);
    metrics::lsm_l0_files().with({std::to_string(cf)}).set(static_cast<double>(l0));
    const uint64_t b = cached_backlog();
    auto blocked = [&](uint64_t l) {
      return (o.compaction_backlog_stop_cfs != 0 && b >= o.compaction_backlog_stop_cfs) ||
             l >= o.level0_stop_writes_trigger;
    };
    if (blocked(l0)) {
      bool orphan_graph = false;
      if (vs_->is_graph_cf(cf) && l0 >= o.level0_stop_writes_trigger) {
        std::lock_guard lk(graph_mu_);
        orphan_graph = graph_configs_.empty();
      }
      if (orphan_graph) {
        auto now = std::chrono::steady_clock::now();
        if (!grace_start) grace_start = now;
        if (now - *grace_start >= grace) {
          db_log()->error(
              "[DB] write to graph cf={} aborted: L0={} (>= stop={}) but no graph flush config is registered, so "
              "compaction can never drain it. This is an orphan recovered graph CF (its index has no metadata "
              "entry); failing fast after {}ms instead of hanging. Recreate the graph index (re-registers its flush "
              "config) or drop the orphan CF.",
              cf, l0, o.level0_stop_writes_trigger, grace.count());
          return DbError::invalid_argument(fmt::format(
              "graph cf {} is awaiting flush-config registration (orphan recovered graph CF, L0={} >= stop {}); write "
              "fails fast instead of hanging — recreate the graph index or drop the orphan CF",
              cf, l0, o.level0_stop_writes_trigger));
        }
      } else {
        grace_start.reset();
      }
      db_log()->warn("[DB] write stall (block): cf={} L0={} (per-cf stop={}), backlogged CFs={} (stop={})", cf, l0,
                     o.level0_stop_writes_trigger, b, o.compaction_backlog_stop_cfs);
      std::unique_lock lk(stall_mu_);
      if (blocked(uncompacted_l0_files(cf))) {
        auto t0 = std::chrono::steady_clock::now();
        stall_cv_.wait_for(lk, std::chrono::milliseconds(10));
        stall_micros.inc(static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
      }
      continue;
    }
    bool slow_l0 = l0 >= o.level0_slowdown_writes_trigger;
    bool slow_b = o.compaction_backlog_slowdown_cfs != 0 && b >= o.compaction_backlog_slowdown_cfs;
    if (slow_l0 || slow_b) {
      double s = slow_l0 ? static_cast<double>(l0 - o.level0_slowdown_writes_trigger) /
                               static_cast<double>(std::max<uint64_t>(
                                   o.level0_stop_writes_trigger > o.level0_slowdown_writes_trigger
                                       ? o.level0_stop_writes_trigger - o.level0_slowdown_writes_trigger
                                       : 0,
                                   1))
                         : 0.0;
      double r = 0.0;
      if (slow_b) {
        uint64_t d = o.compaction_backlog_stop_cfs > o.compaction_backlog_slowdown_cfs
                         ? o.compaction_backlog_stop_cfs - o.compaction_backlog_slowdown_cfs
                         : 1;
        r = static_cast<double>(b - o.compaction_backlog_slowdown_cfs) / static_cast<double>(std::max<uint64_t>(d, 1));
      }
      double f = std::min(1.0, std::max(s, r));
      auto delay = static_cast<uint64_t>(f * 950.0 + 50.0);
      db_log()->debug("[DB] write stall (throttle {}µs): cf={} L0={} backlogged CFs={}", delay, cf, l0, b);
      std::unique_lock lk(stall_mu_);
      auto t0 = std::chrono::steady_clock::now();
      stall_cv_.wait_for(lk, std::chrono::microseconds(delay));
      stall_micros.inc(static_cast<double>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
    }
    auto snap = mem_->snapshot();
    auto it = snap->find(cf);
    if (it == snap->end()) return DbError::invalid_argument("unknown CF");
    uint64_t usage = it->second->active->approximate_memory_usage();
    if (usage + incoming < o.write_buffer_size) return {};
    snap.reset();
    db_log()->debug("[DB] memtable cf={} full (usage={}+{}>={}), freezing active", cf, usage, incoming,
                    o.write_buffer_size);
    CORVANE_DB_RETURN_IF_ERROR(wait_for_memtable_room(cf));
    CORVANE_DB_RETURN_IF_ERROR(switch_memtable(cf));
    return {};
  }
}

// A column family holds at most max_write_buffer_number memtables (the active one and those
// frozen or being flushed; at least 2). Before a switch adds one, the writer waits while the
// frozen ones fill the rest, so that memtables do not pile up whenever flushes are slower than
// the writers. A failed flush leaves its memtable behind with nothing to retry it, so after a
// long time without any flush finishing the writer goes on rather than hang (and waits again
// at its next switch); the database shutting down ends the wait too.
DbStatus DbImpl::wait_for_memtable_room(uint32_t cf) {
  const uint64_t limit = std::max<uint64_t>(options_->max_write_buffer_number, 2) - 1;
  auto frozen_count = [&] {
    auto s = mem_->snapshot();
    auto i = s->find(cf);
    return i == s->end() ? uint64_t{0} : uint64_t{i->second->frozen.size() + i->second->picked.size()};
  };
  uint64_t frozen = frozen_count();
  if (frozen < limit) return {};
  db_log()->debug("[DB] cf={} has {} immutable memtables (max_write_buffer_number={}), stalling writes", cf, frozen,
                  options_->max_write_buffer_number);
  auto& stall_micros = metrics::lsm_write_stall_micros_total().get();
  constexpr auto kNoFlushProgress = std::chrono::seconds(10);
  const auto t0 = std::chrono::steady_clock::now();
  auto progress_at = t0;
  for (uint64_t n = frozen; n >= limit && !closed_.load() && bg_ && !bg_->is_shut_down(); n = frozen_count()) {
    auto now = std::chrono::steady_clock::now();
    if (n < frozen) {
      frozen = n;
      progress_at = now;
    } else if (now - progress_at >= kNoFlushProgress) {
      db_log()->warn("[DB] cf={} still has {} immutable memtables and no flush finished for {}s; writes go on", cf,
                     n, kNoFlushProgress.count());
      break;
    }
    std::unique_lock lk(stall_mu_);
    stall_cv_.wait_for(lk, std::chrono::milliseconds(1));
  }
  stall_micros.inc(static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
  return {};
}

DbStatus DbImpl::make_room_for_batch(const std::map<uint32_t, uint64_t>& charges) {
  const uint64_t budget = options_->db_write_buffer_size;
  if (budget != 0) {
    const uint64_t min_flush = util::env_u64("CORVANE_MIN_FLUSH_BYTES", 4194304);
    for (;;) {
      auto snap = mem_->snapshot();
      uint64_t total = 0;
      std::optional<std::pair<uint32_t, uint64_t>> largest;
      for (const auto& [id, rec] : *snap) {
        uint64_t a = rec->active->approximate_memory_usage();
        total += a;
        for (const auto& m : rec->frozen) total += m->approximate_memory_usage();
        for (const auto& m : rec->picked) total += m->approximate_memory_usage();
        if (!largest || a > largest->second) largest = {id, a};
      }
      if (total < budget || !largest || largest->second == 0) break;
      uint64_t ceiling = budget > UINT64_MAX - budget / 4 ? UINT64_MAX : budget + budget / 4;
      if (largest->second >= min_flush) {
        db_log()->warn("[DB] global memtable usage >= {} bytes, force-flushing cf={} (usage={})", budget,
                       largest->first, largest->second);
      } else if (total >= ceiling) {
        db_log()->warn("[DB] global memtable usage {} bytes past hard ceiling {}, force-flushing tiny cf={} (usage={})",
                       total, ceiling, largest->first, largest->second);
      } else {
        db_log()->debug("[DB] global pressure {} ≥ {} but largest cf={} usage={} < min_flush_bytes={}; deferring",
                        total, budget, largest->first, largest->second, min_flush);
        break;
      }
      CORVANE_DB_RETURN_IF_ERROR(switch_memtable(largest->first));
    }
  }
  for (const auto& [id, c] : charges) CORVANE_DB_RETURN_IF_ERROR(make_room_for_write(id, c));
  return {};
}

}  // namespace corvane::db
