#pragma once
// A small compaction for tests: merges every level-0 table of a column family into one level-1
// table (keeping every version) and wakes stalled writers.
#include <algorithm>
#include <vector>

#include "db/db_impl.h"
#include "engine/log/file.h"
#include "engine/mem/internal_key.h"
#include "engine/sst/iterator/two_level_iterator.h"
#include "engine/sst/table_builder.h"

namespace corvane::db::testing {

inline void compact_level0(DbImpl& db, uint32_t cf) {
  auto v = db.current_version(cf);
  if (!v || v->files(0).empty()) return;
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::pair<uint8_t, uint64_t>> dels;
  for (const auto& f : v->files(0)) {
    auto t = db.version_set()->table_cache()->find_table(*f, v->cf_dir());
    ASSERT_TRUE(t.ok());
    engine::sst::TwoLevelIterator it(*t);
    for (it.seek_to_first(); it.valid(); it.next()) entries.emplace_back(std::string(it.key()), std::string(it.value()));
    dels.emplace_back(0, f->file_number);
  }
  for (const auto& f : v->files(1)) {
    auto t = db.version_set()->table_cache()->find_table(*f, v->cf_dir());
    ASSERT_TRUE(t.ok());
    engine::sst::TwoLevelIterator it(*t);
    for (it.seek_to_first(); it.valid(); it.next()) entries.emplace_back(std::string(it.key()), std::string(it.value()));
    dels.emplace_back(1, f->file_number);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return engine::compare_internal_keys(a.first, b.first) < 0; });
  uint64_t number = db.version_set()->new_file_number();
  std::string path = engine::sst::table_file_path_in(db.paths().sst_dir, number, false, v->cf_dir());
  auto file = engine::open_writable_file(path + ".tmp");
  ASSERT_TRUE(file.ok());
  engine::sst::TableBuilder b(number, std::move(*file), 16384, 16, nullptr, engine::sst::CompressionType::NoCompression);
  for (const auto& [k, val] : entries) ASSERT_TRUE(b.add(k, val).ok());
  auto fin = std::move(b).finish();
  ASSERT_TRUE(fin.ok());
  ASSERT_TRUE(engine::sst::atomic_write::commit(*fin->second, path + ".tmp", path).ok());
  engine::version::VersionEdit e;
  e.cf_id = cf;
  e.cf_type = db.version_set()->column_family(cf).value()->type();
  e.add_files.emplace_back(1, fin->first);
  e.del_files = dels;
  std::vector<engine::version::VersionEdit> edits;
  edits.push_back(std::move(e));
  ASSERT_TRUE(db.version_set()->log_and_apply(std::move(edits), true).ok());
  db.notify_compaction_applied();
}

}  // namespace corvane::db::testing
