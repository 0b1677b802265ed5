// Checkpoints: a self-contained copy of the database taken while it stays open.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "io/file_system.h"
#include "db/db_internal.h"
#include "engine/version/checkpoint_meta.h"
#include "engine/version/delete_source.h"
#include "engine/version/manifest.h"
#include "util/logging.h"

namespace corvane::db {

namespace fs = std::filesystem;
using engine::version::CfType;
using engine::version::CheckpointFileEntry;
using engine::version::CheckpointMeta;
using engine::version::VersionEdit;

namespace {

const std::shared_ptr<spdlog::logger>& cp_log() {
  static const auto l = util::logger("corvane::db::db_impl::checkpoint");
  return l;
}

DbStatus fsync_path(const std::string& path, bool directory) {
  if (directory) {
    if (Status st = io::sync_dir(path); !st.ok()) return DbError::io(std::string(st.message()));
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DbError::io_errno(errno, fmt::format("open {}", path));
  Status st = io::sync_all(fd, path);
  ::close(fd);
  if (!st.ok()) return DbError::io(std::string(st.message()));
  return {};
}

// Copies one file and makes the copy durable; returns the source length.
DbResult<uint64_t> capture_file(const std::string& src, const std::string& dst) {
  std::error_code ec;
  uint64_t size = fs::file_size(src, ec);
  if (ec) return DbError::io(ec, fmt::format("stat {}", src));
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
  if (ec) return DbError::io(ec, fmt::format("copy {} to {}", src, dst));
  CORVANE_DB_RETURN_IF_ERROR(fsync_path(dst, false));
  return size;
}

// Whether `inner` is `outer` or lies inside it (after resolving what exists of both).
bool is_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  auto a = fs::weakly_canonical(fs::absolute(inner, ec), ec);
  auto b = fs::weakly_canonical(fs::absolute(outer, ec), ec);
  auto ai = a.begin(), bi = b.begin();
  for (; bi != b.end(); ++ai, ++bi) {
    if (bi->empty()) continue;  // trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

uint64_t unix_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

std::set<uint64_t> DbImpl::checkpoint_pinned_files() const {
  std::lock_guard lk(pins_mu_);
  std::set<uint64_t> out;
  for (const auto& p : pins_) out.insert(p->numbers.begin(), p->numbers.end());
  return out;
}

DbResult<CheckpointInfo> DbImpl::create_checkpoint(const std::string& dir, const CheckpointOptions& options) {
  // The target must be new (or an empty directory) and outside the live database.
  {
    std::error_code ec;
    if (fs::exists(dir, ec) && !(fs::is_directory(dir, ec) && fs::is_empty(dir, ec)))
      return DbError::invalid_argument(fmt::format("checkpoint directory {} exists and is not empty", dir));
    if (is_within(dir, paths_.root))
      return DbError::invalid_argument(
          fmt::format("checkpoint directory {} is the database root {} or lies inside it", dir, paths_.root));
  }
  std::set<uint64_t> parent_numbers;
  if (options.incremental) {
    if (!options.parent_dir) return DbError::invalid_argument("incremental checkpoint requires parent_dir");
    auto meta = engine::version::load_checkpoint_meta(*options.parent_dir);
    if (!meta.ok())
      return DbError::invalid_argument(fmt::format("incremental parent {} is not a committed checkpoint: {}",
                                                   *options.parent_dir, meta.error().to_string()));
    for (const auto& f : meta->files) parent_numbers.insert(f.file_number);
  }
  if (options.flush_first) {
    for (uint32_t id : vs_->column_family_ids()) {
      auto st = flush(id);
      if (!st.ok()) cp_log()->warn("[Checkpoint] flush of cf={} before capture failed: {}", id, st.error().to_string());
    }
  }
  auto state = vs_->checkpoint_state();
  auto pin = std::make_shared<CheckpointPin>();
  for (const auto& cf : state.column_families)
    for (const auto& [level, f] : cf.files) {
      pin->numbers.insert(f->file_number);
      pin->files.push_back(f);
    }
  {
    std::lock_guard lk(pins_mu_);
    pins_.push_back(pin);
  }
  struct Unpin {
    DbImpl* db;
    std::shared_ptr<CheckpointPin> pin;
    ~Unpin() {
      std::lock_guard lk(db->pins_mu_);
      db->pins_.erase(std::remove(db->pins_.begin(), db->pins_.end(), pin), db->pins_.end());
    }
  } unpin{this, pin};

  const std::string sst = dir + "/sst", wal = dir + "/wal", manifest = dir + "/manifest";
  for (const auto& d : {sst, wal, manifest}) {
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) return DbError::io(ec, fmt::format("create directory {}", d));
  }

  CheckpointInfo info;
  info.path = dir;
  info.last_sequence = state.last_sequence;
  std::set<uint64_t> handled;
  std::vector<CheckpointFileEntry> files;
  for (const auto& cf : state.column_families) {
    std::optional<std::string> cf_dir;
    if (cf.type == CfType::Graph) cf_dir = engine::version::graph_cf_dir_name(cf.id);
    for (const auto& [level, f] : cf.files) {
      if (!handled.insert(f->file_number).second) continue;
      bool graph = f->file_type == engine::sst::FileType::GraphSst;
      auto ext = graph ? engine::version::CheckpointFileExt::Gsst : engine::version::CheckpointFileExt::Sst;
      if (options.incremental && parent_numbers.count(f->file_number)) {
        files.push_back({f->file_number, ext, f->file_size, engine::version::CheckpointFileSource::Parent});
        continue;
      }
      auto src = engine::sst::table_file_path(paths_.sst_dir, f->file_number, graph, cf_dir);
      auto dst = sst + "/" + engine::sst::table_file_name(f->file_number, graph);
      auto size = capture_file(src, dst);
      if (!size.ok())
        return DbError::io(fmt::format("checkpoint failed to capture {} -> {}: {}", src, dst, size.error().to_string()),
                           size.error().os_errno());
      files.push_back({f->file_number, ext, *size, engine::version::CheckpointFileSource::Self});
      info.bytes_copied += *size;
    }
  }
  // The current delete source of every graph column family travels with its tables.
  std::map<uint32_t, uint64_t> delete_gens;
  for (const auto& cf : state.column_families) {
    if (cf.type != CfType::Graph) continue;
    auto rec = vs_->try_column_family(cf.id);
    if (!rec || rec->delete_source_gen() == 0) continue;
    uint64_t gen = rec->delete_source_gen();
    auto src = engine::version::locate_delete_source_file(paths_.sst_dir, gen, rec->dir());
    auto dst = sst + "/" + engine::version::delete_source_file_name(gen);
    auto size = capture_file(src, dst);
    if (!size.ok())
      return DbError::io(fmt::format("checkpoint failed to capture {} -> {}: {}", src, dst, size.error().to_string()),
                         size.error().os_errno());
    delete_gens[cf.id] = gen;
  }

  uint64_t wal_tail = 0;
  if (wal_) {
    wal_tail = wal_->current_log_number();
    auto src = paths_.wal_dir + "/" + engine::wal_file_name(wal_tail);
    std::error_code ec;
    if (fs::exists(src, ec)) {
      (void)wal_->current_writer()->flush();
      auto dst = fmt::format("{}/{:06}.log", wal, wal_tail);
      auto size = capture_file(src, dst);
      if (!size.ok()) return std::move(size).error();
    }
  }

  {
    CORVANE_DB_ASSIGN_OR_RETURN(auto writer,
                                engine::version::ManifestWriter::create(manifest + "/" + engine::version::kManifestFileName));
    std::vector<VersionEdit> edits;
    for (const auto& cf : state.column_families) {
      VersionEdit e;
      e.cf_id = cf.id;
      e.cf_type = cf.type;
      e.is_cf_add = true;
      e.cf_name = cf.name;
      edits.push_back(std::move(e));
    }
    for (const auto& cf : state.column_families) {
      VersionEdit e;
      e.cf_id = cf.id;
      e.cf_type = cf.type;
      for (const auto& [level, f] : cf.files) {
        engine::sst::FileMetaData copy = *f;
        copy.being_compacted = std::make_shared<std::atomic<bool>>(false);
        e.add_files.emplace_back(static_cast<uint8_t>(level), std::move(copy));
      }
      if (auto it = delete_gens.find(cf.id); it != delete_gens.end()) e.delete_source_gen = it->second;
      if (cf.flushed_sequence != 0) e.flushed_sequence = cf.flushed_sequence;
      if (!e.add_files.empty() || e.delete_source_gen || e.flushed_sequence) edits.push_back(std::move(e));
    }
    VersionEdit last;
    last.cf_id = 0;
    last.cf_type = CfType::User;
    last.next_file_number = state.next_file_number;
    last.last_sequence = state.last_sequence;
    last.min_log_number = state.min_log_number;
    edits.push_back(std::move(last));
    for (const auto& e : edits) CORVANE_DB_RETURN_IF_ERROR(writer->write_edit(e));
    CORVANE_DB_RETURN_IF_ERROR(writer->sync());
  }
  CORVANE_DB_RETURN_IF_ERROR(engine::version::write_current(dir, engine::version::kManifestFileName));
  for (const auto& d : {sst, wal, manifest}) CORVANE_DB_RETURN_IF_ERROR(fsync_path(d, true));

  CheckpointMeta meta;
  meta.kind = options.incremental ? engine::version::CheckpointKind::Incremental : engine::version::CheckpointKind::Full;
  meta.created_unix_ms = unix_millis();
  meta.parent_checkpoint_id = options.parent_dir;
  meta.last_sequence = state.last_sequence;
  meta.next_file_number = state.next_file_number;
  meta.min_log_number = state.min_log_number;
  meta.wal_tail_log_number = wal_tail;
  meta.files = files;
  meta.cf_count = state.column_families.size();
  info.file_count = files.size();
  {
    const std::string path = dir + "/" + engine::version::kCheckpointMetaFileName;
    std::string text = meta.to_json();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return DbError::io_errno(errno, fmt::format("create {}", path));
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return DbError::io_errno(err, fmt::format("write {}", path));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (Status st = io::sync_all(fd, path); !st.ok()) {
      ::close(fd);
      return DbError::io(std::string(st.message()));
    }
    ::close(fd);
  }
  CORVANE_DB_RETURN_IF_ERROR(fsync_path(dir, true));
  cp_log()->info("[Checkpoint] wrote {} ({} files, {} bytes copied, last_sequence={})", dir, info.file_count,
                 info.bytes_copied, info.last_sequence);
  return info;
}

}  // namespace corvane::db
