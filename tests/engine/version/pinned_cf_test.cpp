#include "engine/version/pinned_cf.h"

#include <gtest/gtest.h>

#include "engine/log/log_reader.h"
#include "version_set_test_util.h"

namespace corvane::engine::version {
namespace {

using namespace testing;

size_t record_count(const std::string& path) {
  auto f = open_sequential_file(path);
  WalReader r(std::move(*f));
  size_t n = 0;
  while (true) {
    auto rec = r.read_record();
    if (!rec.ok() || !rec->has_value()) return n;
    ++n;
  }
}

TEST(PinnedCfTest, IdempotentCreationAndNameLookup) {
  DbDir db;
  auto vs = db.must_open();
  std::mutex mu;
  PublishedCfMap published;
  int created = 0;
  OnCfCreated hook = [&](const CfPtr&, uint64_t) { ++created; };

  size_t before = record_count(db.manifest());
  ASSERT_TRUE(create_column_family_with_id(*vs, mu, &published, 7, "a", nullptr, 1, hook).ok());
  ASSERT_TRUE(create_column_family_with_id(*vs, mu, &published, 7, "a", nullptr, 1, hook).ok());
  EXPECT_EQ(record_count(db.manifest()), before + 1);
  EXPECT_EQ(created, 1);

  auto clash = create_column_family_with_id(*vs, mu, &published, 7, "b", nullptr, 1, hook);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().kind(), DbErrorKind::kInvalidArgument);
  EXPECT_EQ(clash.error().detail(), "cannot create column family 'b' at id 7: that id already holds 'a'");

  auto moved = create_column_family_with_id_resolved(*vs, mu, &published, 9, "a", nullptr, 1, hook);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, 7u);
  EXPECT_FALSE(vs->try_column_family(9));

  EXPECT_EQ(cf_id_by_name(*vs, "cf_user"), 1u);
  EXPECT_FALSE(cf_id_by_name(*vs, "A"));
  EXPECT_FALSE(create_column_family_with_id(*vs, mu, &published, 11, "c", nullptr, 3, hook).ok());
}

}  // namespace
}  // namespace corvane::engine::version
