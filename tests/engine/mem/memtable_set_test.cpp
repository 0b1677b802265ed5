#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/mem/memtable_set.h"
#include "engine/mem/sequence.h"
#include "metrics/families.h"
#include "support/test_size.h"
#include "util/coding.h"

namespace corvane::engine {
namespace {

using std::chrono::seconds;

std::shared_ptr<const CfMemTables> rec(const MemTableSet& s, uint32_t id) { return s.snapshot()->at(id); }

TEST(MemTableSet, FreezePickFinish) {
  const double freezes_before = metrics::memtable_freeze_total().get().value();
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
  EXPECT_EQ(metrics::memtable_freeze_total().get().value(), freezes_before + 2);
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

// Inserters (single entries and batches over two column families) race freezes and flushes.
// A flush walks its memtable only once no insert into it is in flight, so nothing is linked
// into a memtable after its flush has read it: every entry is either in a flushed walk or
// still in a live memtable, exactly once.
TEST(MemTableSet, FlushNeverLosesRacingInserts) {
  const int writers = 8;
  const int per_writer = testing::long_run() ? 50000 : 4000;
  MemTableSet set(1, {1, 2}, 0);
  SequencePublisher seq(0);
  std::atomic<int> writers_left{writers};
  std::atomic<uint64_t> flushed_entries{0};
  std::atomic<uint64_t> inserted{0};
  std::vector<std::pair<std::shared_ptr<MemTable>, uint64_t>> walked;

  std::thread flusher([&] {
    uint64_t marker = 1;
    for (uint32_t round = 0; writers_left.load() > 0; ++round) {
      const uint32_t cf = 1 + round % 2;
      auto m = set.freeze_and_pick(cf, seq.allocated() + 1, ++marker);
      ASSERT_TRUE(m.ok());
      uint64_t n = 0;
      for (const MemEntry* e = (*m)->first_entry(); e != nullptr; e = e->next()) ++n;
      flushed_entries += n;
      walked.emplace_back(*m, n);
      ASSERT_TRUE(set.finish_flush(cf, *m).ok());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> ws;
  for (int w = 0; w < writers; ++w) {
    ws.emplace_back([&, w] {
      for (int i = 0; i < per_writer; ++i) {
        std::string key;
        put_big_endian64(&key, uint64_t(w) << 32 | i);
        if (i % 2 == 0) {
          SequenceTicket t = seq.allocate(1);
          ASSERT_TRUE(set.insert_entry(1 + i % 4 / 2, t.first(), key, "v", 0, EntryKind::kPut).ok());
          inserted += 1;
        } else {
          WriteBatch b;
          b.put(1, key, "v");
          b.del(2, key);
          b.put(2, key + "x", "w");
          SequenceTicket t = seq.allocate(b.count());
          ASSERT_TRUE(set.insert_batch(t.first(), b, ShardNote{3, uint64_t(i)}).ok());
          inserted += b.count();
        }
      }
      writers_left.fetch_sub(1);
    });
  }
  for (auto& w : ws) w.join();
  flusher.join();
  for (const auto& [m, n] : walked) EXPECT_EQ(m->num_entries(), n) << "entry linked after its flush walk";
  auto snap = set.snapshot();
  uint64_t live = snap->at(1)->active->num_entries() + snap->at(2)->active->num_entries();
  EXPECT_EQ(flushed_entries.load() + live, inserted.load());
  EXPECT_GT(walked.size(), 2u);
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

namespace corvane::engine {
namespace {

std::vector<std::pair<uint64_t, ValueType>> seqs_of(const MemTable& m, std::string_view key) {
  std::vector<std::pair<uint64_t, ValueType>> out;
  for (const auto& [e, v] : m.versions(UINT64_MAX >> 8, key)) out.emplace_back(e->sequence(), e->type());
  return out;
}

TEST(MemTableSetBatch, SingleColumnFamilySequencesAndKinds) {
  MemTableSet set(1, {1}, 0);
  WriteBatch b;
  b.put(1, "a", "va");
  b.del(1, "b");
  b.merge(1, "c", "op");
  b.put(1, "d", "vd", 77);
  ASSERT_TRUE(set.insert_batch(100, b).ok());
  auto m = set.snapshot()->at(1)->active;
  EXPECT_EQ(seqs_of(*m, "a"), (std::vector<std::pair<uint64_t, ValueType>>{{100, ValueType::Put}}));
  EXPECT_EQ(seqs_of(*m, "b"), (std::vector<std::pair<uint64_t, ValueType>>{{101, ValueType::Delete}}));
  EXPECT_EQ(seqs_of(*m, "c"), (std::vector<std::pair<uint64_t, ValueType>>{{102, ValueType::Merge}}));
  EXPECT_EQ(seqs_of(*m, "d"), (std::vector<std::pair<uint64_t, ValueType>>{{103, ValueType::PutWithTTL}}));
  std::string merge, ttl;
  put_fixed64(&merge, 0);
  merge += "op";
  put_fixed64(&ttl, 77);
  ttl += "vd";
  EXPECT_EQ(m->get(200, "c"), merge);
  EXPECT_EQ(m->get(200, "d"), ttl);
  EXPECT_EQ(m->num_entries(), 4u);
  EXPECT_EQ(m->min_sequence(), 100u);
}

TEST(MemTableSetBatch, PutsOnlyBatchChargesEntryBlocks) {
  MemTableSet set(1, {1}, 0);
  WriteBatch b;
  for (int i = 0; i < 50; ++i) b.put(1, "key" + std::to_string(i), std::string(i, 'v'), i % 2 ? 5 : 0);
  ASSERT_TRUE(b.puts_only());
  ASSERT_TRUE(set.insert_batch_into_cf(1, 10, b).ok());
  auto m = set.snapshot()->at(1)->active;
  EXPECT_EQ(m->num_entries(), 50u);
  uint64_t n = 0, min_usage = 0;
  for (const MemEntry* e = m->first_entry(); e != nullptr; e = e->next(), ++n) {
    min_usage += ((e->user_key().size() + e->value().size() + 7) & ~7ull) + 64 + 8;
  }
  EXPECT_EQ(n, 50u);
  EXPECT_GE(m->approximate_memory_usage(), min_usage);
  EXPECT_LE(m->approximate_memory_usage(), min_usage + 50 * 8 * 11);
  EXPECT_EQ(m->get(100, "key3")->size(), 8u + 3);
  EXPECT_EQ(seqs_of(*m, "key49")[0].first, 59u);
}

TEST(MemTableSetBatch, MultiColumnFamily) {
  MemTableSet set(1, {1, 2}, 0);
  WriteBatch b;
  b.put(1, "x", "1");
  b.del(2, "y");
  b.merge(2, "z", "m");
  ASSERT_TRUE(set.insert_batch(100, b, ShardNote{7, 40}).ok());
  auto snap = set.snapshot();
  EXPECT_EQ(seqs_of(*snap->at(1)->active, "x")[0].first, 100u);
  EXPECT_EQ(seqs_of(*snap->at(2)->active, "y")[0].first, 101u);
  EXPECT_EQ(seqs_of(*snap->at(2)->active, "z")[0].first, 102u);
  EXPECT_EQ(snap->at(1)->active->shard_index_range(7), std::make_pair(uint64_t{40}, uint64_t{40}));
  EXPECT_EQ(snap->at(2)->active->shard_index_range(7), std::make_pair(uint64_t{40}, uint64_t{40}));
  // Shard 0 is not noted.
  WriteBatch c;
  c.put(1, "w", "1");
  ASSERT_TRUE(set.insert_batch(103, c, ShardNote{0, 41}).ok());
  EXPECT_FALSE(set.snapshot()->at(1)->active->shard_index_range(0).has_value());
}

TEST(MemTableSetBatch, UnknownColumnFamilyInsertsNothing) {
  MemTableSet set(1, {1}, 0);
  WriteBatch b;
  b.put(1, "x", "1");
  b.put(2, "y", "2");
  EXPECT_EQ(set.insert_batch(100, b).message(), "Unknown column family: Unknown column family id: 2");
  EXPECT_EQ(set.snapshot()->at(1)->active->num_entries(), 0u);
  WriteBatch one;
  one.put(9, "x", "1");
  EXPECT_EQ(set.insert_batch(100, one).message(), "Unknown column family: Unknown column family id: 9");
}

TEST(MemTableSetBatchDeathTest, ConditionalEntryAborts) {
  MemTableSet set(1, {1}, 0);
  WriteBatch b;
  b.cond_put(1, "x", "1", 0, WriteCondition::IfAbsent{});
  EXPECT_DEATH((void)set.insert_batch(100, b), "conditional entry reached memtable apply unresolved");
}

}  // namespace
}  // namespace corvane::engine

namespace corvane::engine {
namespace {

TEST(MemTableSetSettings, MaxAgeSeconds) {
  struct Case {
    std::optional<std::string> text;
    uint64_t want;
  } cases[] = {{std::nullopt, 900}, {"60", 60}, {"+60", 60}, {"0", 0}, {"-1", 900}, {"1m", 900}, {"", 900}};
  for (const auto& c : cases) EXPECT_EQ(parse_memtable_max_age(c.text), c.want) << c.text.value_or("<unset>");
}

}  // namespace
}  // namespace corvane::engine
