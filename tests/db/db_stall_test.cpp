// Writers wait while a column family holds its limit of immutable memtables, and go on once the
// flushes catch up, or when no flush has finished for a long time.
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../engine/version/version_set_test_util.h"
#include "db/db_impl.h"
#include "db_test_util.h"
#include "metrics/families.h"

namespace corvane::db {
namespace {

using testing::get_or_die;
using testing::must_open;
using engine::version::testing::LogCapture;
using testing::SteadyWriter;
using testing::TempDir;

constexpr uint32_t kUser = engine::version::kUserCfId;

// Waits until the writer stops making progress for a while; false when it still moves at the deadline.
bool wait_for_standstill(const SteadyWriter& writer) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  uint64_t last = writer.written();
  int still = 0;
  while (std::chrono::steady_clock::now() < deadline && still < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t now = writer.written();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return still >= 3;
}

TEST(DbStall, WritersWaitWhileImmutableMemtablesAwaitFlush) {
  TempDir dir;
  DbOptions o;
  o.write_buffer_size = 8192;
  auto db = must_open(dir.path(), o);
  ASSERT_TRUE(db);
  // Hold the column family's flushes: its later flush jobs queue behind this one.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  ASSERT_TRUE(db->background().schedule_flush(kUser, [released, &holding] {
    holding.set_value();
    released.wait();
  }));
  holding.get_future().wait();

  const double stall_before = metrics::lsm_write_stall_micros_total().get().value();
  LogCapture logs("corvane::db::db_impl");
  SteadyWriter writer(*db, kUser);
  bool stood_still = wait_for_standstill(writer);
  uint64_t at_stall = writer.written();
  // Flushes that never finish do not hold the writer for ever: after ten seconds without one it
  // goes on with another memtable.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stood_still && writer.written() == at_stall && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint64_t after_wait = writer.written();
  const size_t l0_while_held = db->current_version(kUser)->files(0).size();
  release.set_value();
  if (!stood_still) {
    writer.stop();
    FAIL() << "writes never waited for the flushes; written " << at_stall;
  }
  EXPECT_GT(after_wait, at_stall);
  EXPECT_TRUE(logs.contains("immutable memtables and no flush finished for 10s; writes go on"));
  EXPECT_EQ(l0_while_held, 0u);
  // The flushes run: writes go on.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (writer.written() < after_wait + 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  writer.stop();
  EXPECT_GE(writer.written(), after_wait + 200);
  EXPECT_GT(metrics::lsm_write_stall_micros_total().get().value(), stall_before);
  EXPECT_GT(db->current_version(kUser)->files(0).size(), 0u);
  EXPECT_EQ(get_or_die(*db, kUser, "k00000000"), std::string(200, 'v'));
  EXPECT_EQ(get_or_die(*db, kUser, SteadyWriter::key(writer.written() - 1)), std::string(200, 'v'));
  db->close();
}

// While flushes are held, a column family never holds more than max_write_buffer_number
// memtables (active included): the writer stops with exactly that many.
TEST(DbStall, MemtableCountFollowsMaxWriteBufferNumber) {
  for (uint64_t max : {uint64_t{0}, uint64_t{2}, uint64_t{5}}) {
    SCOPED_TRACE(max == 0 ? std::string("default") : "max_write_buffer_number " + std::to_string(max));
    TempDir dir;
    DbOptions o;
    o.write_buffer_size = 8192;
    if (max != 0) o.max_write_buffer_number = max;
    const uint64_t expected = max == 0 ? 2 : max;
    auto db = must_open(dir.path(), o);
    ASSERT_TRUE(db);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    ASSERT_TRUE(db->background().schedule_flush(kUser, [released, &holding] {
      holding.set_value();
      released.wait();
    }));
    holding.get_future().wait();
    SteadyWriter writer(*db, kUser);
    const bool stood_still = wait_for_standstill(writer);
    auto snap = db->memtables().snapshot();
    const auto& rec = *snap->at(kUser);
    const uint64_t held = 1 + rec.frozen.size() + rec.picked.size();
    snap.reset();
    release.set_value();
    writer.stop();
    EXPECT_TRUE(stood_still);
    EXPECT_EQ(held, expected);
    db->close();
  }
}

}  // namespace
}  // namespace corvane::db
