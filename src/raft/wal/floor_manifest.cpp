#include "raft/wal/floor_manifest.h"

#include <vector>

#include "absl/strings/match.h"
#include "fmt/format.h"
#include "util/coding.h"
#include "util/crc32c.h"
#include "util/logging.h"

namespace corvane::raft::wal {

using engine::DbError;
using engine::DbResult;
using engine::DbStatus;

namespace {

DbError io_error(const Status& st) { return DbError::io(std::string((st.message()))); }

}  // namespace

const std::shared_ptr<spdlog::logger>& wal_log() {
  static const std::shared_ptr<spdlog::logger> log = util::logger("corvane::raft::wal");
  return log;
}

Status sync_wal_dir(io::FileSystem* fs, const std::string& dir) {
  Status st = fs->sync_dir(dir);
  if (!st.ok()) {
    if (absl::StrContains(std::string(st.message()), "open directory")) {
      wal_log()->warn("[raft-wal] couldn't open wal_dir {} to fsync after segment create: {}", dir, std::string(st.message()));
    } else {
      wal_log()->warn("[raft-wal] couldn't fsync wal_dir {} after segment create: {}", dir, std::string(st.message()));
    }
  }
  return st;
}

std::string encode_floor_record(uint64_t shard_id, uint64_t index, uint64_t term) {
  std::string rec;
  rec.reserve(kFloorRecordSize);
  put_fixed64(&rec, shard_id);
  put_fixed64(&rec, index);
  put_fixed64(&rec, term);
  put_fixed32(&rec, crc32c::value(rec.data(), 24));
  return rec;
}

FloorManifest::FloorManifest(io::FileSystem* fs, std::string dir)
    : fs_(fs),
      dir_(std::move(dir)),
      floors_path_(io::join_path(dir_, kFloorsName)),
      tmp_path_(io::join_path(dir_, kFloorsTmpName)) {}

DbResult<std::unique_ptr<FloorManifest>> FloorManifest::load(io::FileSystem* fs, const std::string& dir) {
  std::unique_ptr<FloorManifest> m(new FloorManifest(fs, dir));
  std::string data;
  {
    auto file = fs->open(m->floors_path_, io::OpenMode::kRead);
    if (!file.ok()) {
      if (absl::IsNotFound(file.status())) return m;
      wal_log()->error("[raft-wal] failed to read {}: {}", kFloorsName, std::string(file.status().message()));
      return io_error(file.status());
    }
    char buf[64 * 1024];
    while (true) {
      auto n = (*file)->read(buf, sizeof(buf));
      if (!n.ok()) {
        wal_log()->error("[raft-wal] failed to read {}: {}", kFloorsName, std::string(n.status().message()));
        return io_error(n.status());
      }
      if (*n == 0) break;
      data.append(buf, *n);
    }
  }
  // Records have a fixed size, so a record with a bad checksum is skipped and the ones after it
  // still count; only a trailing partial record is a torn tail.
  size_t valid = data.size() - data.size() % kFloorRecordSize;
  size_t skipped = 0;
  for (size_t off = 0; off < valid; off += kFloorRecordSize) {
    const char* p = data.data() + off;
    if (crc32c::value(p, 24) != decode_fixed32(p + 24)) {
      ++skipped;
      continue;
    }
    m->merge_locked(decode_fixed64(p), Floor{decode_fixed64(p + 8), decode_fixed64(p + 16)});
  }
  if (skipped > 0) {
    wal_log()->warn("[raft-wal] {} holds {} record(s) with a bad checksum; skipped them", kFloorsName, skipped);
  }
  if (valid < data.size()) {
    wal_log()->warn("[raft-wal] {} has a torn tail: truncating {} -> {} bytes", kFloorsName, data.size(), valid);
    Status st;
    auto f = fs->open(m->floors_path_, io::OpenMode::kAppendExisting);
    if (!f.ok()) {
      st = f.status();
    } else {
      st = (*f)->truncate(valid);
      if (st.ok()) st = (*f)->sync();
    }
    // When the cut fails, the next append cuts again before writing.
    if (!st.ok()) m->tail_dirty_ = true;
  }
  m->size_ = valid;
  return m;
}

void FloorManifest::merge_locked(uint64_t shard_id, Floor f) {
  auto it = floors_.find(shard_id);
  if (it == floors_.end()) {
    floors_.emplace(shard_id, f);
  } else if (f.index >= it->second.index) {
    it->second = f;
  }
}

DbStatus FloorManifest::append_locked(const std::string& bytes, size_t records) {
  if (!append_file_) {
    auto f = fs_->open(floors_path_, io::OpenMode::kAppend);
    if (!f.ok()) return io_error(f.status());
    append_file_ = std::move(*f);
    dir_dirty_ = true;
  }
  if (dir_dirty_) {
    Status st = sync_wal_dir(fs_, dir_);
    if (!st.ok()) return io_error(st);
    dir_dirty_ = false;
  }
  if (tail_dirty_) {
    Status st = append_file_->truncate(size_);
    if (st.ok()) st = append_file_->sync();
    if (!st.ok()) return io_error(st);
    tail_dirty_ = false;
  }
  Status st;
  for (size_t i = 0; i < records && st.ok(); ++i) {
    st = append_file_->write(std::string_view(bytes).substr(i * kFloorRecordSize, kFloorRecordSize));
  }
  if (st.ok()) st = append_file_->sync();
  if (!st.ok()) {
    // Cut what may have reached the file so that the next append does not land behind it.
    tail_dirty_ = true;
    Status cut = append_file_->truncate(size_);
    if (cut.ok()) cut = append_file_->sync();
    if (cut.ok()) tail_dirty_ = false;
    return io_error(st);
  }
  return DbStatus();
}

DbResult<size_t> FloorManifest::record_floors(const std::map<uint64_t, Floor>& candidates) {
  std::lock_guard lock(mu_);
  std::string bytes;
  std::vector<std::pair<uint64_t, Floor>> chosen;
  for (const auto& [shard, f] : candidates) {
    auto it = floors_.find(shard);
    if (it != floors_.end() && f.index <= it->second.index) continue;
    bytes += encode_floor_record(shard, f.index, f.term);
    chosen.emplace_back(shard, f);
  }
  if (chosen.empty()) return size_t{0};
  DbStatus st = append_locked(bytes, chosen.size());
  if (!st.ok()) return std::move(st).error();
  for (const auto& [shard, f] : chosen) merge_locked(shard, f);
  size_ += kFloorRecordSize * chosen.size();
  if (size_ > kFloorCompactBytes) compact_locked();
  return chosen.size();
}

DbResult<bool> FloorManifest::record_floor(uint64_t shard_id, uint64_t index, uint64_t term) {
  std::lock_guard lock(mu_);
  auto it = floors_.find(shard_id);
  if (it != floors_.end() && it->second.index >= index) return false;
  DbStatus st = append_locked(encode_floor_record(shard_id, index, term), 1);
  if (!st.ok()) return std::move(st).error();
  merge_locked(shard_id, Floor{index, term});
  size_ += kFloorRecordSize;
  if (size_ > kFloorCompactBytes) compact_locked();
  return true;
}

void FloorManifest::compact_locked() {
  std::string bytes;
  bytes.reserve(floors_.size() * kFloorRecordSize);
  for (const auto& [shard, f] : floors_) bytes += encode_floor_record(shard, f.index, f.term);
  Status st;
  {
    auto tmp = fs_->open(tmp_path_, io::OpenMode::kWriteTruncate);
    if (!tmp.ok()) {
      st = tmp.status();
    } else {
      st = (*tmp)->write(bytes);
      if (st.ok()) st = (*tmp)->sync();
      Status closed = (*tmp)->close();
      if (st.ok()) st = closed;
    }
  }
  if (st.ok()) st = fs_->rename(tmp_path_, floors_path_);
  if (!st.ok()) {
    wal_log()->warn("[raft-wal] {} compaction failed (keeping append log): {}", kFloorsName, std::string(st.message()));
    return;
  }
  // The rename only counts once the directory is flushed; until then every append retries it.
  dir_dirty_ = !sync_wal_dir(fs_, dir_).ok();
  append_file_.reset();
  auto reopened = fs_->open(floors_path_, io::OpenMode::kAppendExisting);
  if (reopened.ok()) append_file_ = std::move(*reopened);
  tail_dirty_ = false;
  size_ = bytes.size();
  wal_log()->info("[raft-wal] compacted {} to {} floor record(s)", kFloorsName, floors_.size());
}

FloorMap FloorManifest::snapshot() const {
  std::lock_guard lock(mu_);
  return floors_;
}

uint64_t FloorManifest::floor_index(uint64_t shard_id) const {
  std::lock_guard lock(mu_);
  auto it = floors_.find(shard_id);
  return it == floors_.end() ? 0 : it->second.index;
}

uint64_t FloorManifest::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace corvane::raft::wal
