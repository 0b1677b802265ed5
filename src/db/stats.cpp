// Storage statistics per column family.
#include <filesystem>

#include "db/db_impl.h"
#include "util/env.h"

namespace corvane::db {

namespace fs = std::filesystem;

std::vector<CfStats> DbImpl::collect_cf_stats() {
  std::vector<CfStats> out;
  auto cfs = cf_slot_.load();
  auto snap = mem_->snapshot();
  if (!cfs) return out;
  std::lock_guard lk(stats_mu_);
  for (auto it = file_counts_.begin(); it != file_counts_.end();)
    it = cfs->count(it->first) ? std::next(it) : file_counts_.erase(it);
  for (const auto& [id, cf] : *cfs) {
    CfStats s;
    s.cf_name = cf->name();
    s.cf_id = id;
    s.cf_type = static_cast<uint8_t>(cf->type());
    if (auto m = snap->find(id); m != snap->end()) {
      auto add = [&](const std::shared_ptr<MemTable>& t) {
        s.memtable_memory_bytes += t->approximate_memory_usage();
        s.memtable_entry_count += t->num_entries();
      };
      add(m->second->active);
      for (const auto& t : m->second->frozen) add(t);
      for (const auto& t : m->second->picked) add(t);
    }
    auto& fc = file_counts_[id];
    if (fc.version_counter != cf->version_counter() || cf->version_counter() == 0) {
      fc = FileCounts{cf->version_counter()};
      auto v = cf->current();
      for (int level = 0; level < engine::version::kNumLevels; ++level)
        for (const auto& f : v->files(level)) {
          if (f->file_type == engine::sst::FileType::GraphSst) {
            ++fc.gsst_files;
            fc.gsst_bytes += f->file_size;
          } else {
            ++fc.sst_files;
            fc.sst_bytes += f->file_size;
          }
          fc.entries += f->num_entries;
        }
    }
    s.sst_file_count = fc.sst_files;
    s.sst_total_bytes = fc.sst_bytes;
    s.sst_entry_count = fc.entries;
    s.gsst_file_count = fc.gsst_files;
    s.gsst_total_bytes = fc.gsst_bytes;
    fs::path dir = fs::path(paths_.sst_dir);
    if (cf->dir()) dir /= *cf->dir();
    std::error_code ec;
    for (fs::directory_iterator p(dir / "vlog", ec), end; !ec && p != end; p.increment(ec)) {
      if (!util::parse_u64(p->path().filename().string())) continue;
      std::error_code ec2;
      for (fs::directory_iterator f(p->path(), ec2), fend; !ec2 && f != fend; f.increment(ec2)) {
        std::error_code ec3;
        auto st = f->symlink_status(ec3);
        if (ec3 || st.type() == fs::file_type::directory || st.type() == fs::file_type::symlink) continue;
        ++s.vlog_file_count;
        s.vlog_total_bytes += f->file_size(ec3);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

DbImpl::TableWriteStats DbImpl::table_write_stats() const {
  TableWriteStats s;
  s.flush_bytes = flush_bytes_written_.load(std::memory_order_relaxed);
  s.flushes = flushes_written_.load(std::memory_order_relaxed);
  s.compaction_bytes = compaction_bytes_written_.load(std::memory_order_relaxed);
  s.compactions = compactions_written_.load(std::memory_order_relaxed);
  return s;
}

void DbImpl::note_flush_written(uint64_t bytes) {
  flush_bytes_written_.fetch_add(bytes, std::memory_order_relaxed);
  flushes_written_.fetch_add(1, std::memory_order_relaxed);
}

void DbImpl::note_compaction_written(uint64_t bytes) {
  compaction_bytes_written_.fetch_add(bytes, std::memory_order_relaxed);
  compactions_written_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace corvane::db
