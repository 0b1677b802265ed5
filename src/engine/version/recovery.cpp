// Opening the version set: CURRENT, a fresh MANIFEST, MANIFEST replay, the check of the table
// files against the disk, delete sources.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <filesystem>

#include <fmt/format.h>

#include "engine/log/log_reader.h"
#include "engine/sst/table_cache.h"
#include "engine/version/version_set.h"
#include "util/env.h"
#include "util/logging.h"

namespace corvane::engine::version {

namespace fs = std::filesystem;

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = util::logger("corvane::engine::version::recovery");
  return l;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string_view file_type_name(FileType t) { return t == FileType::GraphSst ? "GraphSst" : "Sst"; }

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Table files (".sst", ".gsst") directly in the table directory and in its "cf-" directories.
// An absent table directory holds none; a listing that fails is an error, never "none".
DbResult<size_t> count_table_files(const std::string& sst_dir) {
  size_t n = 0;
  auto is_table = [](const fs::path& p) { return p.extension() == ".sst" || p.extension() == ".gsst"; };
  auto listing_error = [](const std::error_code& ec, const fs::path& dir) {
    return DbError::io(ec, fmt::format("list table directory {}", dir.string()));
  };
  std::error_code ec;
  fs::directory_iterator it(sst_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return size_t{0};
    return listing_error(ec, sst_dir);
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_regular_file(ec2) && is_table(it->path())) {
      ++n;
    } else if (it->is_directory(ec2) && it->path().filename().string().rfind("cf-", 0) == 0) {
      fs::directory_iterator sub(it->path(), ec2);
      for (fs::directory_iterator send; !ec2 && sub != send; sub.increment(ec2)) {
        std::error_code ec3;
        if (sub->is_regular_file(ec3) && is_table(sub->path())) ++n;
      }
      if (ec2) return listing_error(ec2, it->path());
    }
  }
  if (ec) return listing_error(ec, sst_dir);
  return n;
}

DbResult<std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DbError::io_errno(errno, fmt::format("open {}", path));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return DbError::io_errno(err, fmt::format("read {}", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

CfPtr make_cf(uint32_t id, CfType type, std::string name, const std::shared_ptr<sst::TableCache>& tc,
              const MergeOperatorMap& ops) {
  auto it = ops.find(name);
  return ColumnFamilyData::make(id, type, std::move(name), tc, it == ops.end() ? nullptr : it->second);
}

bool valid_manifest_name(std::string_view name) {
  constexpr std::string_view kPrefix = "MANIFEST-";
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text with bytes outside printable ASCII shown as '?', cut to 200 bytes, for messages.
std::string printable(std::string_view s) {
  std::string out(s.substr(0, 200));
  for (char& c : out)
    if (c < 0x20 || c > 0x7e) c = '?';
  return out;
}

VersionEdit add_edit(uint32_t id, CfType type, std::string name) {
  VersionEdit e;
  e.cf_id = id;
  e.cf_type = type;
  e.is_cf_add = true;
  e.cf_name = std::move(name);
  return e;
}
}  // namespace

DbStatus replay_manifest(const std::string& path, RecoveryState& state, std::optional<uint64_t>* torn_tail_end) {
  auto file = open_sequential_file(path);
  if (!file.ok()) return io_error_from(file.status());
  WalReader reader(std::move(*file));
  for (;;) {
    const uint64_t record_start = reader.last_record_end();
    auto rec = reader.read_record();
    if (!rec.ok())
      return DbError::corruption(fmt::format("MANIFEST {}: {} after offset {}", path, std::string(rec.status().message()),
                                             record_start));
    if (!rec->has_value()) break;
    CORVANE_DB_ASSIGN_OR_RETURN(VersionEdit e, VersionEdit::decode(**rec));
    ++state.records;
    auto& cfs = state.column_families;
    if (e.is_cf_add && !cfs.count(e.cf_id)) {
      // An add written without a name carries an empty one.
      std::string name = e.cf_name && !e.cf_name->empty() ? *e.cf_name : fmt::format("cf_{}", e.cf_id);
      auto cf = make_cf(e.cf_id, e.cf_type, std::move(name), state.table_cache, state.merge_operators);
      if (e.cf_dir) cf->set_dir(*e.cf_dir);
      cfs.emplace(e.cf_id, std::move(cf));
    }
    if (e.is_cf_drop) cfs.erase(e.cf_id);
    auto it = cfs.find(e.cf_id);
    if (it != cfs.end()) {
      if (e.delete_source_gen) it->second->raise_delete_source_gen(*e.delete_source_gen);
      if (e.flushed_sequence) it->second->raise_flushed_sequence(*e.flushed_sequence);
      for (const auto& [shard, index] : e.flush_evidence) it->second->merge_flush_evidence(shard, index);
    }
    if (const auto& cp = e.op_digest_checkpoint) {
      auto d = state.digest_checkpoints.find(cp->shard_id);
      if (d == state.digest_checkpoints.end() || d->second.covers <= cp->covers)
        state.digest_checkpoints[cp->shard_id] = DigestCheckpoint{cp->anchor, cp->covers, cp->digest};
    }
    if (e.has_file_changes()) {
      if (it == cfs.end()) {
        // Written by a flush or compaction that finished after its family was dropped; the files
        // are orphans and the orphan sweep reclaims them.
        log()->warn("[MANIFEST] ignoring {} added and {} deleted file(s) for unknown column family {} in {}",
                    e.add_files.size(), e.del_files.size(), e.cf_id, path);
      } else {
        it->second->install(Version::apply_edit(*it->second->current(), e));
      }
    }
    if (e.last_sequence && *e.last_sequence > state.last_sequence) state.last_sequence = *e.last_sequence;
    if (e.next_file_number && *e.next_file_number > state.next_file_number)
      state.next_file_number = *e.next_file_number;
    if (e.min_log_number && *e.min_log_number > state.min_log_number) state.min_log_number = *e.min_log_number;
  }
  switch (reader.end_state()) {
    case ReaderEnd::kDamaged:
      return DbError::corruption(fmt::format("MANIFEST replay halted at corrupt or truncated record: {} at offset {}",
                                             path, reader.stop_offset()));
    case ReaderEnd::kTornTail:
      // Only a record that the end of the file cut short was never completed; one whose bytes
      // are all there but do not check out is damage, and cutting it would drop a committed
      // edit. Nor is a cut at offset 0 a torn tail: the file's first records are synced when
      // it is created.
      if (!reader.cut_by_end_of_file())
        return DbError::corruption(fmt::format(
            "MANIFEST replay halted at corrupt or truncated record: {} at offset {} (damaged record of full length)",
            path, reader.stop_offset()));
      if (reader.last_record_end() == 0)
        return DbError::corruption(fmt::format(
            "MANIFEST replay halted at corrupt or truncated record: {} at offset 0 (no complete record)", path));
      log()->warn("[MANIFEST] tolerating torn trailing record at EOF: {}", path);
      if (torn_tail_end) *torn_tail_end = reader.last_record_end();
      break;
    default:
      break;
  }
  return {};
}

DbResult<std::shared_ptr<VersionSet>> VersionSet::recover(const VersionSetPaths& paths,
                                                          std::shared_ptr<sst::TableCache> table_cache,
                                                          const MergeOperatorMap& merge_operators) {
  for (int attempt = 0;; ++attempt) {
    log()->info("[VersionSet] loading from db_path={}", paths.root);
    std::string current;
    if (auto r = read_current(paths.root); r.ok()) current = trim(*r);
    std::string manifest_path = (fs::path(paths.manifest_dir) / kManifestFileName).string();
    // CURRENT names a file of the MANIFEST directory and nothing else: "MANIFEST-" and digits.
    if (!current.empty() && !valid_manifest_name(current))
      return DbError::corruption(fmt::format("CURRENT in {} does not name a MANIFEST file: \"{}\"", paths.root,
                                             printable(current)));

    if (current.empty()) {
      if (file_exists(manifest_path) && attempt == 0) {
        log()->warn("[VersionSet] CURRENT missing but {} exists — recovering lost CURRENT pointer", manifest_path);
        CORVANE_DB_RETURN_IF_ERROR(write_current(paths.root, kManifestFileName));
        continue;
      }
      if (file_exists(manifest_path)) return DbError::io(fmt::format("CURRENT in {} still unreadable after rewrite", paths.root));
      // A fresh database must not be initialised over table files of an unknown history.
      CORVANE_DB_ASSIGN_OR_RETURN(size_t n, count_table_files(paths.sst_dir));
      if (n > 0)
        return DbError::corruption(fmt::format(
            "refusing to initialise a fresh database in {}: no MANIFEST but {} table files present in {}", paths.root,
            n, paths.sst_dir));
      log()->info("[VersionSet] no manifest found, initializing fresh database");
      {
        std::error_code ec;
        fs::create_directories(paths.root, ec);
        if (ec) return DbError::io(ec, fmt::format("create directory {}", paths.root));
      }
      CORVANE_DB_ASSIGN_OR_RETURN(auto writer, ManifestWriter::create(manifest_path));
      CORVANE_DB_RETURN_IF_ERROR(write_current(paths.root, kManifestFileName));
      std::shared_ptr<VersionSet> vs(new VersionSet(paths, table_cache));
      vs->cfs_[kSystemCfId] = make_cf(kSystemCfId, CfType::System, kSystemCfName, table_cache, merge_operators);
      vs->cfs_[kUserCfId] = make_cf(kUserCfId, CfType::User, kUserCfName, table_cache, merge_operators);
      CORVANE_DB_RETURN_IF_ERROR(writer->write_edit(add_edit(kSystemCfId, CfType::System, kSystemCfName)));
      CORVANE_DB_RETURN_IF_ERROR(writer->write_edit(add_edit(kUserCfId, CfType::User, kUserCfName)));
      CORVANE_DB_RETURN_IF_ERROR(writer->sync());
      vs->manifest_ = std::move(writer);
      vs->next_cf_id_ = 2;
      vs->next_local_cf_id_ = 2;
      return vs;
    }

    // Replay.
    log()->info("[VersionSet] replaying manifest '{}'", current);
    std::string path = (fs::path(paths.manifest_dir) / current).string();
    RecoveryState state;
    state.merge_operators = merge_operators;
    state.table_cache = table_cache;
    std::optional<uint64_t> torn_end;
    CORVANE_DB_RETURN_IF_ERROR(replay_manifest(path, state, &torn_end));
    if (state.records == 0) {
      // Every MANIFEST starts with synced records; one that replays to nothing lost them. With
      // table files present, opening it as empty would orphan (and quarantine) all of them.
      CORVANE_DB_ASSIGN_OR_RETURN(size_t n, count_table_files(paths.sst_dir));
      if (n > 0)
        return DbError::corruption(fmt::format(
            "MANIFEST {} holds no readable record from offset 0 while {} table files exist in {}", path, n,
            paths.sst_dir));
    }
    if (torn_end) CORVANE_DB_RETURN_IF_ERROR(truncate_torn_tail(path, *torn_end));

    log()->info("[VersionSet] manifest replay complete: {} CFs last_seq={} next_file={}",
                state.column_families.size(), state.last_sequence, state.next_file_number);
    uint64_t total_files = 0, total_keys = 0, total_bytes = 0;
    for (const auto& [id, cf] : state.column_families) {
      auto v = cf->current();
      for (int level = 0; level < kNumLevels; ++level) {
        const auto& files = v->files(level);
        if (files.empty()) continue;
        uint64_t keys = 0, bytes = 0;
        for (const auto& f : files) {
          keys += f->num_entries;
          bytes += f->file_size;
        }
        log()->info("[Recovery] CF {} L{}: {} SSTs, {} keys, {:.2f} MB", cf->name(), level, files.size(), keys,
                    static_cast<double>(bytes) / 1048576.0);
        total_files += files.size();
        total_keys += keys;
        total_bytes += bytes;
      }
    }
    log()->info("[Recovery] total: {} SST files, {} keys, {:.2f} MB", total_files, total_keys,
                static_cast<double>(total_bytes) / 1048576.0);

    // Disk check.
    const bool accept_missing = util::env_enabled(kAcceptMissingSstEnv);
    bool inconsistent = false;
    std::vector<std::string> missing_names;
    std::vector<VersionEdit> reconciliation;
    for (const auto& [id, cf] : state.column_families) {
      auto v = cf->current();
      std::vector<std::pair<int, uint64_t>> missing;
      std::unordered_map<uint64_t, FileType> corrected;
      for (int level = 0; level < kNumLevels; ++level) {
        for (const auto& f : v->files(level)) {
          bool graph = f->file_type == FileType::GraphSst;
          std::string p = sst::table_file_path(paths.sst_dir, f->file_number, graph, cf->dir());
          if (file_exists(p)) continue;
          std::string other = sst::table_file_path(paths.sst_dir, f->file_number, !graph, cf->dir());
          FileType other_type = graph ? FileType::Sst : FileType::GraphSst;
          if (file_exists(other)) {
            log()->warn("[VersionSet] MANIFEST tagged {:06} as {} but {} is on disk — self-healing file_type",
                        f->file_number, file_type_name(f->file_type), file_type_name(other_type));
            corrected[f->file_number] = other_type;
            continue;
          }
          log()->warn("[VersionSet] {} {:06} referenced in MANIFEST but missing on disk{}", file_type_name(f->file_type),
                      f->file_number, accept_missing ? " — removing from version" : "");
          missing.emplace_back(level, f->file_number);
          missing_names.push_back(fmt::format("{} (cf {} L{})", p, cf->name(), level));
          inconsistent = true;
        }
      }
      if (missing.empty() && corrected.empty()) continue;
      std::array<std::vector<FilePtr>, kNumLevels> levels;
      VersionEdit e;
      e.cf_id = id;
      e.cf_type = cf->type();
      for (int level = 0; level < kNumLevels; ++level) {
        for (const auto& f : v->files(level)) {
          if (std::find(missing.begin(), missing.end(), std::make_pair(level, f->file_number)) != missing.end())
            continue;
          auto c = corrected.find(f->file_number);
          if (c == corrected.end()) {
            levels[level].push_back(f);
            continue;
          }
          FileMetaData copy = *f;  // shares the being_compacted flag
          copy.file_type = c->second;
          e.del_files.emplace_back(static_cast<uint8_t>(level), f->file_number);
          e.add_files.emplace_back(static_cast<uint8_t>(level), copy);
          levels[level].push_back(std::make_shared<const FileMetaData>(std::move(copy)));
        }
      }
      for (const auto& [level, number] : missing) e.del_files.emplace_back(static_cast<uint8_t>(level), number);
      cf->install(Version::from_levels(std::move(levels), cf->dir(), table_cache));
      reconciliation.push_back(std::move(e));
    }
    if (!missing_names.empty() && !accept_missing) {
      std::string list;
      for (const auto& n : missing_names) list += (list.empty() ? "" : ", ") + n;
      return DbError::corruption(fmt::format(
          "MANIFEST {} names {} table file(s) missing on disk: {} (set {}=1 to drop them and open anyway)", path,
          missing_names.size(), list, kAcceptMissingSstEnv));
    }
    if (inconsistent)
      log()->error(
          "[VersionSet] MANIFEST is INCONSISTENT with on-disk SSTs after recovery. Orphan SST cleanup will be "
          "SKIPPED to avoid further data loss. Investigate before continuing (check for partial compaction outputs, "
          "mid-crash rename, or external file deletion).");

    // Delete sources: loaded before anything is written, so that a failure leaves the MANIFEST as it was.
    for (const auto& [id, cf] : state.column_families) {
      uint64_t gen = cf->delete_source_gen();
      if (gen == 0) continue;
      std::string p = locate_delete_source_file(paths.sst_dir, gen, cf->dir());
      std::optional<std::string> problem;
      std::optional<DeleteSource> loaded;
      if (auto bytes = read_whole_file(p); !bytes.ok()) {
        problem = fmt::format("delete source {} unreadable ({})", p, bytes.error().to_string());
      } else if (auto ds = DeleteSource::decode(*bytes); !ds.ok()) {
        problem = fmt::format("delete source {} is corrupt ({})", p, ds.error().to_string());
      } else {
        loaded = std::move(*ds);
      }
      if (problem) {
        if (!accept_missing)
          return DbError::corruption(fmt::format("{} for column family {} (set {}=1 to open with an empty set)",
                                                 *problem, cf->name(), kAcceptMissingSstEnv));
        log()->error("[VersionSet] {}; treating as empty", *problem);
        continue;
      }
      log()->info("[VersionSet] loaded delete source cf={} gen={:06} deleted={}", id, gen, loaded->size());
      std::lock_guard lk(cf->delete_source_mutex());
      cf->delete_source() = std::move(*loaded);
      cf->delete_source().set_graph_cf(cf->type() == CfType::Graph);
    }

    std::vector<VersionEdit> default_adds;
    if (!state.column_families.count(kSystemCfId)) {
      log()->info("[VersionSet] system CF not found after replay, creating it");
      state.column_families[kSystemCfId] =
          make_cf(kSystemCfId, CfType::System, kSystemCfName, table_cache, merge_operators);
      default_adds.push_back(add_edit(kSystemCfId, CfType::System, kSystemCfName));
    }
    if (!state.column_families.count(kUserCfId)) {
      log()->info("[VersionSet] user CF not found after replay, creating it");
      state.column_families[kUserCfId] = make_cf(kUserCfId, CfType::User, kUserCfName, table_cache, merge_operators);
      default_adds.push_back(add_edit(kUserCfId, CfType::User, kUserCfName));
    }

    CORVANE_DB_ASSIGN_OR_RETURN(auto writer, ManifestWriter::open_existing(path));
    std::shared_ptr<VersionSet> vs(new VersionSet(paths, table_cache));
    vs->manifest_ = std::move(writer);
    vs->next_file_number_ = state.next_file_number;
    vs->last_sequence_ = state.last_sequence;
    vs->allocated_sequence_ = state.last_sequence;
    vs->visible_sequence_ = state.last_sequence;
    vs->min_log_number_ = state.min_log_number;
    vs->digest_checkpoints_ = std::move(state.digest_checkpoints);
    uint32_t max_id = 0;
    for (const auto& [id, cf] : state.column_families) max_id = std::max(max_id, id);
    vs->next_cf_id_ = std::min<uint64_t>(uint64_t{max_id} + 1, std::numeric_limits<uint32_t>::max());
    vs->next_local_cf_id_ = next_local_cf_id(state.column_families);
    vs->cfs_ = std::move(state.column_families);
    vs->recovery_inconsistent_ = inconsistent;

    // Default families created here are recorded, so that later file edits for them replay.
    if (!default_adds.empty()) {
      std::lock_guard lk(vs->mu_);
      for (const auto& e : default_adds) CORVANE_DB_RETURN_IF_ERROR(vs->write_cf_edit(e));
    }

    if (!reconciliation.empty()) {
      size_t n = reconciliation.size();
      auto st = vs->log_and_apply(std::move(reconciliation), /*sync=*/false);
      if (st.ok()) {
        log()->info("[VersionSet] persisted {} recovery reconciliation edit(s) to MANIFEST", n);
        if (vs->recovery_inconsistent_.exchange(false))
          log()->warn(
              "[VersionSet] dangling MANIFEST references reconciled and persisted; clearing recovery-inconsistent "
              "flag — orphan SST reclamation re-enabled");
      } else {
        log()->warn(
            "[VersionSet] failed to persist {} recovery reconciliation edit(s): {} — corrections are still applied "
            "in-memory; next restart will reconcile again",
            n, st.error().to_string());
      }
    }
    return vs;
  }
}

}  // namespace corvane::engine::version
