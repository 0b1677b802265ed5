// Helpers of DbImpl: stored-value decoding, condition stripping, entry charges, orphan
// quarantine and table-hash verification.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "db/db_internal.h"
#include "engine/sst/table.h"
#include "util/env.h"
#include "util/logging.h"

namespace corvane::db {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& write_group_log() {
  static const auto l = util::logger("corvane::db::db_impl::write_group");
  return l;
}

uint64_t now_millis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::optional<std::string> decode_stored_value(uint8_t type, std::string_view stored) {
  if (type == 0) return std::string(stored);
  if (type == 3) {
    if (stored.size() < 8) return std::nullopt;
    uint64_t expire_at;
    std::memcpy(&expire_at, stored.data(), 8);
    if (expire_at != 0 && now_millis() >= expire_at) return std::nullopt;
    return std::string(stored.substr(8));
  }
  if (stored.size() >= 8) return std::string(stored.substr(8));
  return std::string(stored);
}

engine::WriteBatch strip_conditions(const engine::WriteBatch& batch) {
  engine::WriteBatch out;
  for (const auto& e : batch.iter()) {
    switch (e.op) {
      case engine::BatchOp::PUT:
      case engine::BatchOp::COND_PUT: out.put(e.cf_id, e.key, e.value, e.expire_at); break;
      case engine::BatchOp::DELETE:
      case engine::BatchOp::COND_DELETE: out.del(e.cf_id, e.key); break;
      case engine::BatchOp::MERGE: out.merge(e.cf_id, e.key, e.value, e.expire_at); break;
    }
  }
  return out;
}

uint64_t entry_charge(const engine::BatchEntry& e) {
  uint64_t cond = e.condition ? e.condition->payload_len() : 0;
  switch (e.op) {
    case engine::BatchOp::PUT:
    case engine::BatchOp::MERGE: return e.key.size() + e.value.size() + 13;
    case engine::BatchOp::DELETE: return e.key.size() + 5;
    case engine::BatchOp::COND_PUT: return cond + e.key.size() + e.value.size() + 18;
    case engine::BatchOp::COND_DELETE: return cond + e.key.size() + 10;
  }
  return 0;
}

std::map<uint32_t, uint64_t> charge_map(const engine::WriteBatch& batch) {
  std::map<uint32_t, uint64_t> m;
  for (const auto& e : batch.iter()) m[e.cf_id] += entry_charge(e);
  return m;
}

namespace {
uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::optional<uint64_t> table_number(const std::string& name) {
  for (std::string_view ext : {".sst", ".del", ".gsst"}) {
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
      return util::parse_u64(std::string_view(name).substr(0, name.size() - ext.size()));
  }
  return std::nullopt;
}

bool ends_with(const std::string& s, std::string_view suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}
}  // namespace

void expire_quarantine(const std::string& dir) {
  uint64_t retention = util::env_u64("CORVANE_QUARANTINE_RETAIN_SECS", 604800);
  uint64_t now = now_secs();
  uint64_t count = 0, bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    std::optional<uint64_t> t;
    auto us = name.find('_');
    if (us != std::string::npos && us > 0) t = util::parse_u64(std::string_view(name).substr(0, us));
    if (!t) {
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      t = static_cast<uint64_t>(st.st_mtime < 0 ? 0 : st.st_mtime);
    }
    uint64_t age = now > *t ? now - *t : 0;
    if (age < retention) continue;
    std::error_code ec2;
    uint64_t size = it->is_regular_file(ec2) ? it->file_size(ec2) : 0;
    if (fs::remove(it->path(), ec2)) {
      ++count;
      bytes += size;
    } else {
      db_log()->warn("[DB] failed to expire quarantined file {}: {}", it->path().string(), ec2.message());
    }
  }
  if (count > 0)
    db_log()->info("[DB] quarantine expiry: deleted {} file(s), {} bytes older than {}s", count, bytes, retention);
}

uint64_t DbImpl::quarantine_orphans() {
  const std::string& sst_dir = paths_.sst_dir;
  // Live numbers per folder ("" is sst_dir itself) and the protected set.
  std::unordered_map<std::string, std::unordered_set<uint64_t>> live;
  std::unordered_set<uint64_t> protect;
  for (const auto& cf : vs_->list_column_families()) {
    auto& set = live[cf->dir().value_or("")];
    auto v = cf->current();
    for (int level = 0; level < engine::version::kNumLevels; ++level)
      for (const auto& f : v->files(level)) {
        set.insert(f->file_number);
        protect.insert(f->file_number);
      }
    if (cf->delete_source_gen() != 0) set.insert(cf->delete_source_gen());
  }
  for (uint64_t n : vs_->live_file_numbers()) protect.insert(n);
  for (uint64_t n : checkpoint_pinned_files()) protect.insert(n);
  table_cache_->retain_live(protect);

  const std::string qdir = sst_dir + "/quarantine";
  std::error_code ec;
  fs::create_directories(qdir, ec);
  if (ec) {
    db_log()->warn("[DB] failed to create quarantine dir {}: {} — skipping orphan cleanup", qdir, ec.message());
    return 0;
  }
  uint64_t now = now_secs();
  uint64_t moved = 0, bytes = 0;
  auto judge = [&](const fs::directory_entry& entry, const std::string& folder) {
    auto name = entry.path().filename().string();
    std::error_code ec2;
    uint64_t size = entry.is_regular_file(ec2) ? entry.file_size(ec2) : 0;
    auto target = fs::path(qdir) / fmt::format("{}_{}", now, name);
    if (ends_with(name, ".sst.tmp") || ends_with(name, ".gsst.tmp")) {
      fs::rename(entry.path(), target, ec2);
      if (ec2) {
        db_log()->warn("[DB] failed to quarantine temp {}: {}", entry.path().string(), ec2.message());
      } else {
        ++moved;
        bytes += size;
        db_log()->info("[DB] quarantined stale compaction temp {} ({} bytes)", entry.path().string(), size);
      }
      return;
    }
    auto n = table_number(name);
    if (!n) return;
    auto it = live.find(folder);
    if ((it != live.end() && it->second.count(*n)) || protect.count(*n)) return;
    fs::rename(entry.path(), target, ec2);
    if (ec2) {
      db_log()->warn("[DB] failed to quarantine orphan SST {}: {}", entry.path().string(), ec2.message());
    } else {
      ++moved;
      bytes += size;
      db_log()->info("[DB] quarantined orphan SST {} -> {} ({} bytes)", entry.path().string(), target.string(), size);
    }
  };
  fs::directory_iterator it(sst_dir, ec);
  if (ec) {
    db_log()->warn("[DB] failed to read SST dir {}: {}", sst_dir, ec.message());
    return 0;
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  for (const auto& e : entries) {
    std::error_code ec2;
    auto name = e.path().filename().string();
    if (e.is_directory(ec2) && !e.is_symlink(ec2)) {
      if (name == "quarantine") continue;
      std::vector<fs::directory_entry> sub;
      for (fs::directory_iterator s(e.path(), ec2), end; !ec2 && s != end; s.increment(ec2)) sub.push_back(*s);
      for (const auto& se : sub) judge(se, name);
      continue;
    }
    judge(e, "");
  }
  if (moved > 0)
    db_log()->info(
        "[DB] orphan SST cleanup: quarantined {} files, freed {} bytes (per-folder reconciliation; in-place move to "
        "./sst/quarantine/)",
        moved, bytes);
  return moved;
}

DbResult<std::vector<uint64_t>> DbImpl::verify_table_hashes() {
  std::vector<uint64_t> corrupt;
  for (const auto& cf : vs_->list_column_families()) {
    auto v = cf->current();
    for (int level = 0; level < engine::version::kNumLevels; ++level) {
      for (const auto& f : v->files(level)) {
        if (closed_.load()) return corrupt;
        bool graph = f->file_type == engine::sst::FileType::GraphSst;
        auto path = engine::sst::table_file_path(paths_.sst_dir, f->file_number, graph, cf->dir());
        auto file = engine::sst::RandomAccessFile::open(path);
        if (!file.ok()) {
          db_log()->warn("[DB] sst-hash-verify: cannot open {}: {}", path, file.error().to_string());
          continue;
        }
        auto len = (*file)->size();
        if (!len.ok()) continue;
        auto outcome = engine::sst::verify_sst_file_hash(**file, *len);
        if (!outcome.ok()) {
          db_log()->warn("[DB] sst-hash-verify: read error in {}: {}", path, outcome.error().to_string());
          continue;
        }
        if (*outcome == engine::sst::FileHashOutcome::Corrupt) {
          db_log()->error("[DB] sst-hash-verify: file hash mismatch in {} (cf={} level={})", path, cf->id(), level);
          corrupt.push_back(f->file_number);
        }
      }
    }
  }
  db_log()->info("[DB] sst-hash-verify: checked live tables, {} corrupt", corrupt.size());
  return corrupt;
}

}  // namespace corvane::db
