#pragma once
// A version set in a scratch directory with helpers to lay out table files on levels, read the
// tables back, and fold a key's entries the way a reader at a snapshot sees them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "../version/version_set_test_util.h"
#include "engine/compaction/apply.h"
#include "engine/compaction/executor.h"
#include "engine/sst/iterator/two_level_iterator.h"
#include "engine/sst/value_meta.h"
#include "test_util.h"

namespace corvane::engine::compaction::testing {

struct Entry {
  std::string key;
  uint64_t seq;
  ValueType type;
  std::string value;  // as stored (merge values carry the 8-byte expiry prefix)
};

inline std::string merge_value(int64_t delta) { return std::string(8, '\0') + std::to_string(delta); }

// What a reader at `snapshot` sees for `key`; none when absent.
inline std::optional<std::string> visible(const std::vector<Entry>& entries, const std::string& key, uint64_t snapshot,
                                          const MergeOperator& merge) {
  std::vector<const Entry*> es;
  for (const auto& e : entries)
    if (e.key == key && e.seq <= snapshot) es.push_back(&e);
  std::sort(es.begin(), es.end(), [](const Entry* a, const Entry* b) { return a->seq > b->seq; });
  std::vector<std::string> ops;
  for (const Entry* e : es) {
    if (e->type == ValueType::Merge) {
      ops.push_back(std::string(sst::split_value_meta(e->type, e->value).second));
      continue;
    }
    std::optional<std::string> base;
    if (e->type == ValueType::Put) base = e->value;
    if (e->type == ValueType::PutWithTTL) {
      auto [exp, payload] = sst::split_value_meta(e->type, e->value);
      if (!sst::is_expired(exp, sst::now_millis())) base = std::string(payload);
    }
    std::vector<std::string_view> v(ops.begin(), ops.end());
    if (ops.empty()) return base;
    return merge.full_merge(key, base ? std::optional<std::string_view>(*base) : std::nullopt, v);
  }
  if (ops.empty()) return std::nullopt;
  std::vector<std::string_view> v(ops.begin(), ops.end());
  return merge.full_merge(key, std::nullopt, v);
}

class CompactionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    merge_ = std::make_shared<AddOperator>();
    auto r = dir_.open({{"cf_user", merge_}});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    vs_ = *r;
    cf_ = vs_->try_column_family(version::kUserCfId);
    ASSERT_TRUE(cf_);
  }

  const std::string& sst_dir() const { return dir_.paths().sst_dir; }

  ExecutorOptions options(uint64_t subcompactions = 1, uint64_t target = 64 << 10) {
    ExecutorOptions o;
    o.sst_dir = sst_dir();
    o.system_table.filter_policy = sst::default_filter_policy();
    o.other_table = o.system_table;
    o.target_file_size = target;
    o.max_subcompactions = subcompactions;
    return o;
  }

  std::shared_ptr<CompactionExecutor> executor(ExecutorOptions o, std::vector<uint64_t> snapshots = {}) {
    return std::make_shared<CompactionExecutor>(cf_, vs_, [snapshots] { return snapshots; }, std::move(o));
  }

  // Writes the entries (sorted here) as one table on `level`.
  FilePtr add_table(int level, std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return entry_order(a.key, a.seq, static_cast<uint8_t>(a.type), b.key, b.seq, static_cast<uint8_t>(b.type)) < 0;
    });
    sst::testing::Entries kv;
    for (const auto& e : entries) kv.emplace_back(make_internal_key(e.key, e.seq, e.type), e.value);
    uint64_t number = vs_->new_file_number();
    auto meta = sst::testing::build_table(sst::table_file_path_in(sst_dir(), number, false, std::nullopt), number, kv);
    version::VersionEdit e;
    e.cf_id = cf_->id();
    e.cf_type = cf_->type();
    e.add_files.emplace_back(static_cast<uint8_t>(level), meta);
    e.next_file_number = vs_->next_file_number();
    auto st = vs_->log_and_apply({std::move(e)}, true);
    EXPECT_TRUE(st.ok());
    for (const auto& f : cf_->current()->files(level))
      if (f->file_number == number) return f;
    return nullptr;
  }

  std::vector<Entry> read_file(const FilePtr& f) {
    std::vector<Entry> out;
    auto t = cf_->table_cache()->find_table(*f, std::nullopt);
    EXPECT_TRUE(t.ok());
    if (!t.ok()) return out;
    sst::TwoLevelIterator it(*t);
    for (it.seek_to_first(); it.valid(); it.next()) {
      auto p = parse_internal_key(it.key());
      EXPECT_TRUE(p.ok());
      out.push_back(Entry{std::string(p->user_key), p->sequence, p->type, std::string(it.value())});
    }
    return out;
  }

  std::vector<Entry> read_version() {
    std::vector<Entry> out;
    for (const auto& level : cf_->current()->levels())
      for (const auto& f : level) {
        auto es = read_file(f);
        out.insert(out.end(), es.begin(), es.end());
      }
    return out;
  }

  ApplyContext apply_context() { return ApplyContext{vs_, sst_dir(), &pending_, nullptr}; }

  std::vector<std::string> files_in_sst_dir() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(sst_dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  version::testing::DbDir dir_;
  std::shared_ptr<AddOperator> merge_;
  std::shared_ptr<version::VersionSet> vs_;
  version::CfPtr cf_;
  PendingUnlink pending_{std::chrono::nanoseconds(0)};
};

}  // namespace corvane::engine::compaction::testing
