#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/mem/memtable_set.h"
#include "engine/mem/sequence.h"
#include "test_size.h"
#include "util/coding.h"

namespace corvane::engine {
namespace {

using std::chrono::seconds;

std::shared_ptr<const CfMemTables> rec(const MemTableSet& s, uint32_t id) { return s.snapshot()->at(id); }

TEST(MemTableSet, FreezePickFinish) {
  MemTableSet set(10, {1, 2}, 3);
  EXPECT_EQ(set.min_log_marker(), 0u);  // nothing holds data
  auto bad = set.freeze(9, 11, 4);
  EXPECT_EQ(bad.status().message(), "Unknown column family: Unknown column family id: 9");
  EXPECT_EQ(set.snapshot()->size(), 2u);

  ASSERT_TRUE(set.insert_entry(1, 10, "a", "1", 0, EntryKind::kPut).ok());
  EXPECT_EQ(set.min_log_marker(), 3u);
  auto first = set.freeze(1, 11, 4);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE((*first)->is_immutable());
  auto second = set.freeze(1, 12, 5);
  ASSERT_TRUE(second.ok());
  auto r = rec(set, 1);
  ASSERT_EQ(r->frozen.size(), 2u);
  EXPECT_EQ(r->frozen.front(), *first);
  EXPECT_EQ(r->active->log_marker(), 5u);
  EXPECT_EQ(set.freeze_total(), 2u);
  // Frozen memtables count even when empty.
  EXPECT_EQ(set.min_log_marker(), 3u);

  EXPECT_EQ(set.pick_flush_candidate(1), *first);
  EXPECT_EQ(set.pick_flush_candidate(1), *second);
  EXPECT_EQ(set.pick_flush_candidate(1), nullptr);
  EXPECT_EQ(set.pick_flush_candidate(7), nullptr);
  EXPECT_EQ(rec(set, 1)->picked.size(), 2u);
  EXPECT_EQ(set.min_log_marker_excluding({*first}), 4u);

  ASSERT_TRUE(set.finish_flush(1, *first).ok());
  r = rec(set, 1);
  EXPECT_EQ(r->picked.size(), 1u);
  EXPECT_EQ(set.min_log_marker(), 4u);
  EXPECT_EQ(set.finish_flush(8, *first).message(), "Unknown column family: Unknown CF id: 8");
  EXPECT_EQ(set.flush_total(), 1u);

  // freeze_and_pick leaves the queue alone.
  ASSERT_TRUE(set.freeze(2, 13, 6).ok());
  auto picked = set.freeze_and_pick(2, 14, 7);
  ASSERT_TRUE(picked.ok());
  r = rec(set, 2);
  EXPECT_EQ(r->frozen.size(), 1u);
  ASSERT_EQ(r->picked.size(), 1u);
  EXPECT_EQ(r->picked[0], *picked);
}

TEST(MemTableSet, MarkersForNewMemtables) {
  MemTableSet set(1, {1}, 0);
  EXPECT_FALSE(set.cf_marker(1).has_value());
  EXPECT_EQ(set.marker_for_new_memtable(1, 5), 5u);
  set.note_cf_marker(1, 42);
  set.note_cf_marker(1, 30);
  EXPECT_EQ(set.cf_marker(1), 42u);
  EXPECT_EQ(set.marker_for_new_memtable(1, 5), 42u);
  auto old = set.freeze(1, 2, 5);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(rec(set, 1)->active->log_marker(), 42u);
  set.add_cf(3, 1);
  EXPECT_EQ(rec(set, 3)->active->log_marker(), 0u);
  set.remove_cf(3);
  set.remove_cf(3);
  EXPECT_EQ(set.snapshot()->count(3), 0u);
}

TEST(MemTableSet, DueForFlush) {
  MemTableSet set(1, {1, 2}, 0);
  auto t0 = MemTableSet::Clock::now();
  EXPECT_TRUE(set.cfs_due_for_flush({1, 2}, 1 << 20, seconds(10), t0).empty());
  ASSERT_TRUE(set.insert_entry(1, 1, "k", "v", 0, EntryKind::kPut).ok());
  EXPECT_TRUE(set.cfs_due_for_flush({1, 2}, 1 << 20, seconds(10), t0).empty());  // records t0
  EXPECT_TRUE(set.cfs_due_for_flush({1, 2}, 1 << 20, seconds(10), t0 + seconds(9)).empty());
  EXPECT_EQ(set.cfs_due_for_flush({1, 2}, 1 << 20, seconds(10), t0 + seconds(10)), std::vector<uint32_t>{1});
  // Large enough is due at once.
  EXPECT_EQ(set.cfs_due_for_flush({1}, 1, seconds(10), t0), std::vector<uint32_t>{1});
  // An id whose memtable became empty loses its time.
  ASSERT_TRUE(set.freeze(1, 2, 0).ok());
  EXPECT_TRUE(set.cfs_due_for_flush({1}, 1 << 20, seconds(10), t0 + seconds(20)).empty());
  ASSERT_TRUE(set.insert_entry(1, 3, "k", "v", 0, EntryKind::kPut).ok());
  EXPECT_TRUE(set.cfs_due_for_flush({1}, 1 << 20, seconds(10), t0 + seconds(25)).empty());
  EXPECT_EQ(set.cfs_due_for_flush({1}, 1 << 20, seconds(10), t0 + seconds(35)), std::vector<uint32_t>{1});
}

TEST(MemTableSet, InsertEntryKinds) {
  MemTableSet set(1, {1}, 0);
  ASSERT_TRUE(set.insert_entry(1, 1, "p", "v", 0, EntryKind::kPut).ok());
  ASSERT_TRUE(set.insert_entry(1, 2, "t", "v", 99, EntryKind::kPut).ok());
  ASSERT_TRUE(set.insert_entry(1, 3, "m", "op", 0, EntryKind::kMerge).ok());
  ASSERT_TRUE(set.insert_entry(1, 4, "p", "ignored", 0, EntryKind::kDelete).ok());
  EXPECT_EQ(set.insert_entry(5, 5, "x", "v", 0, EntryKind::kPut).message(),
            "Unknown column family: Unknown column family id: 5");
  auto m = rec(set, 1)->active;
  std::string ttl, merge;
  put_fixed64(&ttl, 99);
  ttl += "v";
  put_fixed64(&merge, 0);
  merge += "op";
  EXPECT_EQ(m->get(10, "t"), ttl);
  EXPECT_EQ(m->seek_user_key("t")->type(), ValueType::PutWithTTL);
  EXPECT_EQ(m->get(10, "m"), merge);
  EXPECT_FALSE(m->get(10, "p").has_value());
  EXPECT_EQ(m->get(3, "p"), "v");
}

// Inserters race freezes and flushes. A flush walks its memtable only once no insert into it is
// in flight, so nothing is linked into a memtable after its flush has read it: every entry is
// either in a flushed walk or still in a live memtable, and exactly once.
TEST(MemTableSet, FlushNeverLosesRacingInserts) {
  const int writers = 8;
  const int per_writer = testing::long_run() ? 50000 : 4000;
  MemTableSet set(1, {1}, 0);
  SequencePublisher seq(0);
  std::atomic<int> writers_left{writers};
  std::atomic<uint64_t> flushed_entries{0};
  std::atomic<int> late_links{0};
  std::vector<std::pair<std::shared_ptr<MemTable>, uint64_t>> walked;

  std::thread flusher([&] {
    uint64_t marker = 1;
    while (writers_left.load() > 0) {
      auto m = set.freeze_and_pick(1, seq.allocated() + 1, ++marker);
      ASSERT_TRUE(m.ok());
      uint64_t n = 0;
      for (const MemEntry* e = (*m)->first_entry(); e != nullptr; e = e->next()) ++n;
      if (n != (*m)->num_entries()) late_links.fetch_add(1);
      flushed_entries += n;
      walked.emplace_back(*m, n);
      ASSERT_TRUE(set.finish_flush(1, *m).ok());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> ws;
  for (int w = 0; w < writers; ++w) {
    ws.emplace_back([&, w] {
      for (int i = 0; i < per_writer; ++i) {
        SequenceTicket t = seq.allocate(1);
        std::string key;
        put_big_endian64(&key, uint64_t(w) << 32 | i);
        ASSERT_TRUE(set.insert_entry(1, t.first(), key, "v", 0, EntryKind::kPut).ok());
        t.publish();
      }
      writers_left.fetch_sub(1);
    });
  }
  for (auto& w : ws) w.join();
  flusher.join();
  EXPECT_EQ(late_links.load(), 0);
  for (const auto& [m, n] : walked) EXPECT_EQ(m->num_entries(), n) << "entry linked after its flush walk";
  uint64_t live = rec(set, 1)->active->num_entries();
  EXPECT_EQ(flushed_entries.load() + live, uint64_t(writers) * per_writer);
  EXPECT_GT(walked.size(), 1u);
}

TEST(MemTableSet, InsertAfterFreezeGoesToNewActive) {
  MemTableSet set(1, {1}, 0);
  auto m = rec(set, 1)->active;
  auto entered = set.enter_active(1);
  ASSERT_TRUE(entered.ok());
  EXPECT_EQ(entered->first, m);
  EXPECT_EQ(m->inflight_inserters(), 1);
  // A flush of m has to wait for the entered inserter.
  std::atomic<bool> picked{false};
  std::thread t([&] {
    auto p = set.freeze_and_pick(1, 100, 0);
    picked = p.ok();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(picked.load());
  entered->first->insert_block(50, "k", 0, "v", ValueType::Put);
  entered->second.release();
  t.join();
  EXPECT_TRUE(picked.load());
  EXPECT_EQ(m->num_entries(), 1u);
  // An inserter arriving after the freeze lands in the new active memtable, and its entry is
  // readable there even though its sequence is below that memtable's first sequence.
  ASSERT_TRUE(set.insert_entry(1, 60, "j", "w", 0, EntryKind::kPut).ok());
  auto active = rec(set, 1)->active;
  EXPECT_NE(active, m);
  EXPECT_EQ(active->first_sequence(), 100u);
  EXPECT_EQ(active->get(70, "j"), "w");
}

}  // namespace
}  // namespace corvane::engine
