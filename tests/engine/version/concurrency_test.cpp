#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "version_set_test_util.h"

namespace corvane::engine::version {
namespace {

using namespace testing;

// Readers take versions and the published map without the main lock while installs, column-family
// changes and compaction registrations run.
TEST(VersionSetConcurrencyTest, ReadersSeeWholeVersionsDuringInstalls) {
  DbDir db;
  auto vs = db.must_open();
  ASSERT_TRUE(vs);
  PublishedCfMap published;
  publish_cf_map(&published, vs->cf_map());
  auto cf = vs->try_column_family(1);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};

  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = cf->current();
        // Every installed version holds a whole number of (add, add) pairs at level 1.
        size_t n = v->files(1).size();
        EXPECT_EQ(n % 2, 0u);
        for (const auto& f : v->files(1)) (void)f->being_compacted->load();
        auto map = published.load();
        EXPECT_TRUE(map->count(1));
        (void)vs->files_being_compacted(1);
        reads.fetch_add(1);
      }
    });
  }
  std::thread registrar([&] {
    while (!stop.load()) {
      auto v = cf->current();
      if (v->files(1).empty()) continue;
      CompactionPlan p;
      p.cf_id = 1;
      p.upper_level = 1;
      p.lower_level = 2;
      p.upper_inputs.push_back(v->files(1).front());
      if (vs->try_register_compaction(p)) vs->finish_compaction(p);
    }
  });

  for (uint64_t i = 0; i < 200; ++i) {
    VersionEdit e;
    e.cf_id = 1;
    std::string a = fmt::format("k{:06}a", i), b = fmt::format("k{:06}b", i);
    e.add_files.emplace_back(1, FileMetaData::make(2 * i + 10, 1, 1, make_internal_key(a, 1, ValueType::Put),
                                                   make_internal_key(a, 1, ValueType::Put)));
    e.add_files.emplace_back(1, FileMetaData::make(2 * i + 11, 1, 1, make_internal_key(b, 1, ValueType::Put),
                                                   make_internal_key(b, 1, ValueType::Put)));
    e.next_file_number = 2 * i + 12;
    ASSERT_TRUE(apply(*vs, std::move(e), /*sync=*/false).ok());
    if (i % 50 == 0) {
      auto extra = ColumnFamilyData::make(static_cast<uint32_t>(100 + i), CfType::User, "x", vs->table_cache());
      ASSERT_TRUE(vs->create_column_family(extra, &published).ok());
      ASSERT_TRUE(vs->drop_column_family(extra->id(), &published).ok());
    }
  }
  while (reads.load() < 100) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  registrar.join();
  EXPECT_EQ(cf->current()->files(1).size(), 400u);
  EXPECT_EQ(vs->next_file_number(), 410u);
  EXPECT_TRUE(vs->files_being_compacted(1).empty());
}

}  // namespace
}  // namespace corvane::engine::version
