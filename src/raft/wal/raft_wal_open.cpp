// Segment naming, segment scans, RaftWal::open and RaftWal::replay.
#include <algorithm>
#include <system_error>

#include "fmt/format.h"
#include "raft/wal/raft_wal.h"
#include "util/coding.h"
#include "util/env.h"

namespace corvane::raft::wal {

using engine::DbError;
using engine::DbResult;
using engine::DbStatus;
using engine::ReaderEnd;

namespace {

DbError io_error(const Status& st) { return DbError::io(std::string((st.message()))); }

// Lets the block log reader read through the file layer.
class FileSource final : public engine::SequentialFile {
 public:
  explicit FileSource(std::unique_ptr<io::File> f) : f_(std::move(f)) {}
  Result<size_t> read(char* buf, size_t n) override { return f_->read(buf, n); }

 private:
  std::unique_ptr<io::File> f_;
};


struct OpenedReader {
  std::unique_ptr<engine::WalReader> reader;
  uint64_t file_length = 0;
};

DbResult<std::optional<OpenedReader>> open_reader(io::FileSystem* fs, const std::string& path) {
  auto f = fs->open(path, io::OpenMode::kRead);
  if (!f.ok()) {
    if (absl::IsNotFound(f.status())) return std::optional<OpenedReader>();
    return io_error(f.status());
  }
  // A length that cannot be read is an error, never an empty segment.
  auto len = (*f)->size();
  if (!len.ok()) return io_error(len.status());
  OpenedReader r;
  r.file_length = *len;
  r.reader = std::make_unique<engine::WalReader>(std::make_unique<FileSource>(std::move(*f)));
  return std::optional<OpenedReader>(std::move(r));
}

DbError read_error(const Status& st) { return DbError::corruption(std::string((st.message()))); }

DbResult<std::vector<uint64_t>> list_segments(io::FileSystem* fs, const std::string& dir) {
  auto names = fs->list_dir(dir);
  if (!names.ok()) return DbError::io(fmt::format("list raft WAL directory: {}", std::string(names.status().message())));
  std::vector<uint64_t> numbers;
  for (const auto& name : *names) {
    if (!util::valid_utf8(name)) continue;
    if (auto n = parse_segment_file_name(name)) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

void merge_into(std::unordered_map<uint64_t, HardState>& dst, uint64_t shard, const HardState& hs) {
  auto [it, inserted] = dst.try_emplace(shard, hs);
  if (!inserted) it->second = merge_hard_state(it->second, hs);
}

uint64_t segment_bytes_from_env() {
  auto text = util::env_text("CORVANE_RAFT_WAL_SEGMENT_BYTES");
  if (!text) return kDefaultSegmentBytes;
  auto v = util::parse_u64(*text);
  if (!v || *v < kMinSegmentBytes) return kDefaultSegmentBytes;
  return *v;
}

uint64_t mib(uint64_t bytes) { return bytes / (1024 * 1024); }

}  // namespace

std::string segment_file_name(uint64_t number) { return fmt::format("{:06}.log", number); }

std::optional<uint64_t> parse_segment_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".log";
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  return util::parse_u64(name.substr(0, name.size() - kSuffix.size()));
}

DbResult<SegmentScan> scan_segment(io::FileSystem* fs, const std::string& path) {
  SegmentScan scan;
  auto opened = open_reader(fs, path);
  if (!opened.ok()) return std::move(opened).error();
  if (!opened->has_value()) return scan;
  engine::WalReader& reader = *(*opened)->reader;
  scan.exists = true;
  scan.file_length = (*opened)->file_length;
  std::set<uint64_t> gaps;
  while (true) {
    auto rec = reader.read_record();
    if (!rec.ok()) return read_error(rec.status());
    if (!rec->has_value()) break;
    const std::string& r = **rec;
    scan.any_record = true;
    if (r.size() < kRecordHeader) continue;
    const uint8_t tag = static_cast<uint8_t>(r[0]);
    const uint64_t shard = decode_fixed64(r.data() + 1);
    std::string_view body = std::string_view(r).substr(kRecordHeader);
    switch (tag) {
      case kTagHardState: {
        auto hs = decode_hard_state_record(body);
        if (hs.ok()) merge_into(scan.hard_states, shard, *hs);
        break;
      }
      case kTagTruncate: {
        if (r.size() < kTruncateRecordSize) break;
        uint64_t idx = decode_fixed64(r.data() + 9);
        uint64_t term = decode_fixed64(r.data() + 17);
        auto it = scan.maps.truncate_floor.find(shard);
        if (it == scan.maps.truncate_floor.end() || idx >= it->second) {
          scan.maps.truncate_floor[shard] = idx;
          scan.maps.truncate_term[shard] = term;
        }
        break;
      }
      case kTagEntriesLegacy:
      case kTagEntries:
      case kTagEntriesKind: {
        if (gaps.count(shard)) break;
        auto entries = decode_entries_record(body);
        if (!entries.ok() || entries->empty()) break;
        const LogEntry& first = entries->front();
        const LogEntry& last = entries->back();
        auto it = scan.maps.max_index.find(shard);
        if (it != scan.maps.max_index.end()) {
          if (first.index > it->second + 1) {
            gaps.insert(shard);
            break;
          }
          if (first.index <= it->second) {
            it->second = last.index;
            scan.maps.max_term[shard] = last.term;
            break;
          }
        }
        uint64_t cur = it == scan.maps.max_index.end() ? 0 : it->second;
        if (last.index >= cur) {
          scan.maps.max_index[shard] = last.index;
          scan.maps.max_term[shard] = last.term;
        }
        break;
      }
      default:
        break;
    }
  }
  scan.valid_length = reader.last_record_end();
  scan.end = reader.end_state();
  return scan;
}

DbResult<std::pair<uint64_t, bool>> segment_valid_prefix(io::FileSystem* fs, const std::string& path) {
  auto opened = open_reader(fs, path);
  if (!opened.ok()) return std::move(opened).error();
  if (!opened->has_value()) return std::pair<uint64_t, bool>(0, false);
  engine::WalReader& reader = *(*opened)->reader;
  while (true) {
    auto rec = reader.read_record();
    if (!rec.ok()) return read_error(rec.status());
    if (!rec->has_value()) break;
  }
  const bool damaged = reader.end_state() == ReaderEnd::kTornTail || reader.end_state() == ReaderEnd::kDamaged;
  return std::pair<uint64_t, bool>(reader.last_record_end(), damaged);
}

// ---- open ------------------------------------------------------------------------------------

DbResult<std::shared_ptr<RaftWal>> RaftWal::open(const std::string& dir, bool no_fsync, bool no_io_thread,
                                                 OpenOptions options) {
  io::FileSystem* fs = options.fs ? options.fs : io::posix_file_system();
  wal_log()->info("[raft-wal] opening WAL dir {} no_fsync={} no_io_thread={}", dir, no_fsync, no_io_thread);
  // Writing in line on the caller's thread never flushes to stable storage, so it is only
  // allowed when durability was given up explicitly.
  if (no_io_thread && !no_fsync && !options.owner_syncs) {
    return DbError::invalid_argument("raft WAL: no_io_thread requires no_fsync (in-line writes are never fsynced)");
  }
  if (auto info = fs->stat(dir); info.ok()) {
    if (!info->is_dir) {
      return DbError::other(fmt::format(
          "raft WAL path {} exists as a file; expected a directory (legacy single-file layout — clean it before "
          "upgrading)",
          dir));
    }
  } else if (!absl::IsNotFound(info.status())) {
    return io_error(info.status());
  }
  if (Status st = fs->create_dirs(dir); !st.ok()) return io_error(st);
  CORVANE_DB_ASSIGN_OR_RETURN(std::vector<uint64_t> numbers, list_segments(fs, dir));
  uint64_t active_number = 1;
  if (!numbers.empty() && numbers.back() != 0) active_number = numbers.back();
  std::vector<uint64_t> all;
  for (uint64_t n : numbers) {
    if (n < active_number) all.push_back(n);
  }
  all.push_back(active_number);

  CORVANE_DB_ASSIGN_OR_RETURN(std::unique_ptr<FloorManifest> manifest, FloorManifest::load(fs, dir));

  std::vector<SegmentScan> scans;
  std::vector<std::string> paths;
  for (uint64_t n : all) {
    paths.push_back(io::join_path(dir, segment_file_name(n)));
    CORVANE_DB_ASSIGN_OR_RETURN(SegmentScan scan, scan_segment(fs, paths.back()));
    scans.push_back(std::move(scan));
  }

  // Decide what a stop before the end of a segment means. Damage with intact records after it
  // is corruption. A torn record is the unwritten tail of a crash only when nothing after it,
  // in this segment or a later one, holds records; then it is cut off so that new appends do
  // not land behind it.
  for (size_t i = 0; i < scans.size(); ++i) {
    SegmentScan& s = scans[i];
    if (!s.exists) continue;
    const bool is_active = i + 1 == scans.size();
    if (s.end == ReaderEnd::kDamaged) {
      return DbError::corruption(fmt::format(
          "raft WAL segment {} is damaged at offset {}: intact records follow the damaged one", paths[i],
          s.valid_length));
    }
    bool later_records = false;
    for (size_t j = i + 1; j < scans.size(); ++j) later_records |= scans[j].any_record;
    const bool torn = s.end == ReaderEnd::kTornTail;
    // In the active segment any bytes past the last whole record are cut, zero padding
    // included: a record appended after a zero header would be skipped by every reader.
    const bool cut = is_active ? s.file_length > s.valid_length : torn;
    if (!cut) continue;
    if (later_records) {
      return DbError::corruption(fmt::format(
          "raft WAL segment {} is torn at offset {} but later segments hold records", paths[i], s.valid_length));
    }
    wal_log()->warn(
        "[raft-wal] {} segment {} has a torn tail: truncating {} -> {} bytes (dropping {} unrecoverable trailing "
        "bytes)",
        is_active ? "active" : "sealed", paths[i], s.file_length, s.valid_length, s.file_length - s.valid_length);
    auto f = fs->open(paths[i], io::OpenMode::kAppendExisting);
    if (!f.ok()) return io_error(f.status());
    if (Status st = (*f)->truncate(s.valid_length); !st.ok()) return io_error(st);
    if (Status st = (*f)->sync(); !st.ok()) return io_error(st);
    if (Status st = (*f)->close(); !st.ok()) return io_error(st);
    if (Status st = sync_wal_dir(fs, dir); !st.ok()) return io_error(st);
    s.file_length = s.valid_length;
  }

  if (options.owner_syncs && (!no_io_thread || no_fsync)) {
    return DbError::invalid_argument("raft WAL: owner_syncs needs no_io_thread with fsync on");
  }
  std::shared_ptr<RaftWal> wal(new RaftWal(fs, dir, no_fsync, no_io_thread, options.owner_syncs));
  wal->floors_ = std::move(manifest);
  std::unordered_map<uint64_t, uint64_t> effective;
  std::map<uint64_t, Floor> legacy;
  auto fold = [&](const SegmentScan& s) {
    for (const auto& [shard, hs] : s.hard_states) merge_into(wal->hard_states_, shard, hs);
    for (const auto& [shard, idx] : s.maps.truncate_floor) {
      uint64_t& e = effective[shard];
      e = std::max(e, idx);
      auto t = s.maps.truncate_term.find(shard);
      uint64_t term = t == s.maps.truncate_term.end() ? 0 : t->second;
      auto l = legacy.find(shard);
      if (l == legacy.end() || idx >= l->second.index) legacy[shard] = Floor{idx, term};
    }
  };
  for (size_t i = 0; i + 1 < scans.size(); ++i) {
    fold(scans[i]);
    wal->sealed_.push_back(SealedSegment{paths[i], all[i], scans[i].file_length, std::move(scans[i].maps)});
  }
  SegmentScan& act = scans.back();
  fold(act);
  const uint64_t active_length = act.file_length;
  wal->active_.number = active_number;
  wal->active_.path = paths.back();
  wal->active_.bytes = active_length;
  wal->active_.maps = std::move(act.maps);

  auto migrated = wal->floors_->record_floors(legacy);
  if (migrated.ok()) {
    if (*migrated > 0) {
      wal_log()->info("[raft-wal] migrated {} legacy in-log TRUNCATE floor(s) into {}", *migrated,
                      wal->floors_->path());
    }
  } else {
    wal_log()->warn(
        "[raft-wal] legacy floor migration into {} failed: {} — segments stay pinned by their in-log TRUNCATE "
        "records (safe fallback)",
        wal->floors_->path(), migrated.error().to_string());
  }
  for (const auto& [shard, f] : wal->floors_->snapshot()) {
    uint64_t& e = effective[shard];
    e = std::max(e, f.index);
  }
  wal->segment_bytes_ = segment_bytes_from_env();

  auto file = fs->open(wal->active_.path, io::OpenMode::kAppend);
  if (!file.ok()) return io_error(file.status());
  if (no_io_thread) {
    auto inl = fs->open(wal->active_.path, io::OpenMode::kAppend);
    if (inl.ok()) wal->inline_file_ = std::move(*inl);
  }
  // The active segment may just have been created; appends into it count only once its
  // directory entry is durable.
  if (Status st = sync_wal_dir(fs, dir); !st.ok()) return io_error(st);
  wal->active_file_ = std::move(*file);
  wal->file_length_ = active_length;
  for (const auto& [shard, idx] : effective) {
    wal->markers_.emplace(shard, std::make_shared<std::atomic<uint64_t>>(idx));
  }
  wal->reset_staging_locked(active_length % engine::kBlockSize);
  wal->synced_offset_.store(active_length);
  if (!no_io_thread) {
    RaftWal* raw = wal.get();
    try {
      wal->io_thread_ = std::thread([raw] { raw->run_io_thread(); });
    } catch (const std::system_error& e) {
      return DbError::other(fmt::format("failed to spawn thread: {}", e.what()));
    }
  }

  // Every known hard state goes into the active segment and is made durable before anything is
  // collected: a sealed segment may hold the only copy of a vote.
  uint64_t last_hs = 0;
  for (const auto& [shard, hs] : std::unordered_map<uint64_t, HardState>(wal->hard_states_)) {
    auto seq = wal->append_record(encode_hard_state_record(shard, hs));
    if (!seq.ok()) return std::move(seq).error();
    last_hs = *seq;
  }
  if (last_hs > 0) {
    wal->submit();
    CORVANE_DB_RETURN_IF_ERROR(wal->wait_durable(last_hs));
  }
  wal->gc_segments();
  return wal;
}

// ---- replay ------------------------------------------------------------------------------------

DbResult<ReplayMap> RaftWal::replay() {
  CORVANE_DB_ASSIGN_OR_RETURN(std::vector<uint64_t> numbers, list_segments(fs_, dir_));
  ReplayMap out;
  for (const auto& [shard, f] : floors_snapshot()) {
    if (f.index == 0) continue;
    ShardReplay& r = out[shard];
    if (f.index > r.floor_index) {
      r.floor_index = f.index;
      r.floor_term = f.term;
      r.commit_index = std::max(r.commit_index, f.index);
    }
  }

  // Reads every record of every segment. Damage with intact records after it is corruption:
  // replay never passes over records. A torn tail ends the reading of its segment: open has
  // already refused or cut torn tails with records after them, so what remains is a record
  // still being written by a concurrent writer (in the active segment, or in the segment that a
  // rotation is finishing).
  auto for_each_record = [&](auto&& fn) -> DbStatus {
    for (size_t i = 0; i < numbers.size(); ++i) {
      std::string path = io::join_path(dir_, segment_file_name(numbers[i]));
      auto opened = open_reader(fs_, path);
      if (!opened.ok()) return std::move(opened).error();
      if (!opened->has_value()) continue;
      engine::WalReader& reader = *(*opened)->reader;
      while (true) {
        auto rec = reader.read_record();
        if (!rec.ok()) return read_error(rec.status());
        if (!rec->has_value()) break;
        CORVANE_DB_RETURN_IF_ERROR(fn(**rec));
      }
      if (reader.end_state() == ReaderEnd::kDamaged) {
        return DbError::corruption(fmt::format("raft WAL segment {} is damaged at offset {}", path,
                                               reader.last_record_end()));
      }
    }
    return DbStatus();
  };

  // First pass: floors from truncate records, so that entries at or below them are dropped as
  // they are read.
  CORVANE_DB_RETURN_IF_ERROR(for_each_record([&](const std::string& r) -> DbStatus {
    if (r.size() <= 8 || static_cast<uint8_t>(r[0]) != kTagTruncate || r.size() < kTruncateRecordSize) {
      return DbStatus();
    }
    ShardReplay& s = out[decode_fixed64(r.data() + 1)];
    uint64_t idx = decode_fixed64(r.data() + 9);
    if (idx > s.floor_index) {
      s.floor_index = idx;
      s.floor_term = decode_fixed64(r.data() + 17);
      s.commit_index = std::max(s.commit_index, idx);
    }
    return DbStatus();
  }));

  uint64_t records = 0;
  CORVANE_DB_RETURN_IF_ERROR(for_each_record([&](const std::string& r) -> DbStatus {
    if (r.size() <= 8) return DbStatus();
    ++records;
    const uint8_t tag = static_cast<uint8_t>(r[0]);
    const uint64_t shard = decode_fixed64(r.data() + 1);
    ShardReplay& s = out[shard];
    std::string_view body = std::string_view(r).substr(kRecordHeader);
    switch (tag) {
      case kTagHardState: {
        auto hs = decode_hard_state_record(body);
        if (!hs.ok()) return std::move(hs).error();
        s.hard_state = merge_hard_state(s.hard_state, *hs);
        return DbStatus();
      }
      case kTagTruncate: {
        if (r.size() < kTruncateRecordSize) return DbError::corruption("truncate record too short");
        uint64_t f = decode_fixed64(r.data() + 9);
        if (f > s.floor_index) {
          uint64_t d = f - s.floor_index;
          size_t drop = d < s.entries.size() ? static_cast<size_t>(d) : s.entries.size();
          s.entries.erase(s.entries.begin(), s.entries.begin() + drop);
          s.entry_kinds.erase(s.entry_kinds.begin(), s.entry_kinds.begin() + drop);
          s.floor_index = f;
          s.floor_term = decode_fixed64(r.data() + 17);
          s.commit_index = std::max(s.commit_index, f);
        }
        return DbStatus();
      }
      case kTagCommit: {
        if (r.size() <= 16) return DbError::corruption("commit index record too short");
        s.commit_index = std::max(s.commit_index, decode_fixed64(r.data() + 9));
        return DbStatus();
      }
      case kTagEntriesLegacy:
      case kTagEntries:
      case kTagEntriesKind: {
        if (s.gap_after) return DbStatus();
        auto entries = decode_entries_record(body);
        if (!entries.ok()) return std::move(entries).error();
        for (LogEntry& e : *entries) {
          const uint64_t n = s.entries.size();
          const uint64_t i = e.index;
          if (i <= s.floor_index) continue;
          if (i > s.floor_index + n + 1) {
            // Keep the prefix and mark the shard: its log past the hole is unknown.
            wal_log()->error(
                "[raft-wal] index gap for shard {}: entry index {} but contiguous log ends at {}; truncating replay "
                "at gap (shard state is suspect)",
                shard, i, s.floor_index + n);
            s.gap_after = s.floor_index + n;
            break;
          }
          if (i <= s.floor_index + n) {
            size_t keep = static_cast<size_t>(i - s.floor_index - 1);
            s.entries.resize(keep);
            s.entry_kinds.resize(keep);
          }
          s.entry_kinds.push_back(entry_kind(e.payload));
          s.entries.push_back(std::move(e));
        }
        return DbStatus();
      }
      default:
        wal_log()->warn("[raft-wal] unknown record tag: 0x{:02x}", tag);
        return DbStatus();
    }
  }));

  uint64_t total = 0;
  std::vector<std::pair<uint64_t, uint64_t>> tails;
  for (auto& [shard, s] : out) {
    s.commit_index = std::max(s.floor_index, std::min<uint64_t>(s.commit_index, s.floor_index + s.entries.size()));
    uint64_t tail = 0;
    for (const auto& e : s.entries) tail += e.payload.size();
    total += tail;
    tails.emplace_back(tail, shard);
  }
  std::sort(tails.begin(), tails.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  uint64_t warn_bytes = 2147483648ull;
  if (auto text = util::env_text("CORVANE_WAL_REPLAY_WARN_BYTES")) {
    if (auto v = util::parse_u64(*text)) warn_bytes = *v;
  }
  if (total >= warn_bytes) {
    std::string top;
    for (size_t i = 0; i < tails.size() && i < 5; ++i) {
      if (i > 0) top += ", ";
      top += fmt::format("\"shard{}={}MiB\"", tails[i].second, mib(tails[i].first));
    }
    wal_log()->warn(
        "[raft-wal] replay materialized {}MiB of live tail across {} shard(s) (>= warn threshold {}MiB) — flushes "
        "lagged writes before the previous shutdown; top tails: [{}]. Expect matching RaftLog residency until the "
        "backpressure daemons flush+truncate.",
        mib(total), out.size(), mib(warn_bytes), top);
  }
  wal_log()->info("[raft-wal] replay complete: {} records across {} segment(s), {} shard(s), {}MiB live tail", records,
                  numbers.size(), out.size(), mib(total));
  return out;
}

}  // namespace corvane::raft::wal
