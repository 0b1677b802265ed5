#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <string>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "engine/mem/memtable_set.h"
#include "fmt/format.h"
#include "support/test_size.h"

namespace corvane::engine {
namespace {

constexpr uint32_t kCf = 1;

std::string key_of(uint64_t i) { return fmt::format("k{:012}", i); }

bool holds(const MemTable& m, std::string_view key) {
  const MemEntry* n = m.seek_user_key(key);
  return n != nullptr && n->user_key() == key;
}

// Whether any memtable of the family in map holds key.
bool found(const CfMemTableMap& map, std::string_view key) {
  auto it = map.find(kCf);
  if (it == map.end()) return false;
  const CfMemTables& rec = *it->second;
  if (holds(*rec.active, key)) return true;
  for (const auto& m : rec.frozen)
    if (holds(*m, key)) return true;
  for (const auto& m : rec.picked)
    if (holds(*m, key)) return true;
  return false;
}

// Retires the active memtable of kCf: frozen, picked and flushed, so the set keeps no reference.
void retire_active(MemTableSet& set, uint64_t next_sequence) {
  ASSERT_TRUE(set.freeze(kCf, next_sequence, 0).ok());
  auto m = set.pick_flush_candidate(kCf);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(set.finish_flush(kCf, m).ok());
}

std::weak_ptr<MemTable> active_of(const MemTableSet& set) { return set.snapshot()->at(kCf)->active; }

TEST(ReadSnapshot, SameMapUntilPublishAndThenTheNewOne) {
  MemTableSet set(1, {kCf}, 0);
  ASSERT_TRUE(set.insert_entry(kCf, 1, "a", "1", 0, EntryKind::kPut).ok());
  const CfMemTableMap* first = nullptr;
  {
    auto snap = set.read_snapshot();
    first = &*snap;
    EXPECT_EQ(first, set.snapshot().get());
    EXPECT_TRUE(found(*snap, "a"));
    // A nested lookup on the same thread gets a map of its own, equal to the published one.
    auto inner = set.read_snapshot();
    EXPECT_EQ(&*inner, set.snapshot().get());
  }
  EXPECT_EQ(&*set.read_snapshot(), first);

  // After a freeze the cached map is stale: the write into the new active memtable is seen.
  ASSERT_TRUE(set.freeze(kCf, 2, 0).ok());
  ASSERT_TRUE(set.insert_entry(kCf, 2, "b", "2", 0, EntryKind::kPut).ok());
  auto snap = set.read_snapshot();
  EXPECT_EQ(&*snap, set.snapshot().get());
  EXPECT_TRUE(found(*snap, "a"));
  EXPECT_TRUE(found(*snap, "b"));
}

// A thread that read once and then idles must not keep a retired memtable alive; one reading
// across the publish keeps it until its lookup ends.
TEST(ReadSnapshot, PublishReleasesWhatIdleThreadsHeld) {
  MemTableSet set(1, {kCf}, 0);
  ASSERT_TRUE(set.insert_entry(kCf, 1, "a", "1", 0, EntryKind::kPut).ok());
  std::weak_ptr<MemTable> retired = active_of(set);

  std::promise<void> read_done, may_exit;
  std::thread idle([&] {
    { EXPECT_TRUE(found(*set.read_snapshot(), "a")); }
    read_done.set_value();
    may_exit.get_future().wait();
  });
  read_done.get_future().wait();
  retire_active(set, 2);
  EXPECT_TRUE(retired.expired());

  // Reading while the publish happens: kept for the lookup, released when it ends.
  retired = active_of(set);
  std::promise<void> holding, published;
  std::thread busy([&] {
    {
      auto snap = set.read_snapshot();
      holding.set_value();
      published.get_future().wait();
      EXPECT_EQ(&*snap->at(kCf)->active, retired.lock().get());
    }
    EXPECT_TRUE(retired.expired());
  });
  holding.get_future().wait();
  retire_active(set, 3);
  EXPECT_FALSE(retired.expired());
  published.set_value();
  busy.join();
  may_exit.set_value();
  idle.join();
}

TEST(ReadSnapshot, SetAndThreadsEndInEitherOrder) {
  // The set goes first: its destruction releases what the thread held; the thread then reads
  // another set and exits cleanly.
  {
    auto set = std::make_unique<MemTableSet>(1, std::vector<uint32_t>{kCf}, 0);
    std::weak_ptr<MemTable> active = active_of(*set);
    std::promise<void> read_done, set_gone;
    std::thread t([&] {
      { auto snap = set->read_snapshot(); }
      read_done.set_value();
      set_gone.get_future().wait();
      MemTableSet other(1, {kCf}, 0);
      ASSERT_TRUE(other.insert_entry(kCf, 1, "x", "1", 0, EntryKind::kPut).ok());
      EXPECT_TRUE(found(*other.read_snapshot(), "x"));
    });
    read_done.get_future().wait();
    set.reset();
    EXPECT_TRUE(active.expired());
    set_gone.set_value();
    t.join();
  }
  // The threads go first: their exit releases what they held, and the set goes on serving.
  {
    MemTableSet set(1, {kCf}, 0);
    ASSERT_TRUE(set.insert_entry(kCf, 1, "a", "1", 0, EntryKind::kPut).ok());
    std::weak_ptr<MemTable> retired = active_of(set);
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back([&] { EXPECT_TRUE(found(*set.read_snapshot(), "a")); });
    for (auto& t : readers) t.join();
    retire_active(set, 2);
    EXPECT_TRUE(retired.expired());
    ASSERT_TRUE(set.insert_entry(kCf, 2, "b", "2", 0, EntryKind::kPut).ok());
    EXPECT_TRUE(found(*set.read_snapshot(), "b"));
  }
}

// Readers on many threads while a writer inserts and another thread freezes and flushes as fast
// as it can: every key acknowledged before a lookup began is found, unless its memtable was
// flushed away by then.
TEST(ReadSnapshot, ReadersSeeEveryAcknowledgedWrite) {
  const uint64_t total = testing::long_run() ? 400000 : 40000;
  constexpr int kReaders = 8;
  MemTableSet set(1, {kCf}, 0);
  std::atomic<uint64_t> acked{0};         // keys 1..acked are inserted
  std::atomic<uint64_t> flushed_upto{0};  // keys 1..flushed_upto may be gone from the memtables
  std::atomic<bool> done{false};
  std::atomic<uint64_t> checks{0};

  std::thread writer([&] {
    for (uint64_t i = 1; i <= total; ++i) {
      ASSERT_TRUE(set.insert_entry(kCf, i, key_of(i), "v", 0, EntryKind::kPut).ok());
      acked.store(i, std::memory_order_release);
    }
    done.store(true);
  });
  std::thread publisher([&] {
    uint64_t round = 0;
    while (!done.load()) {
      // Inserts carry their own sequences; the one given to the new memtable does not matter here.
      ASSERT_TRUE(set.freeze(kCf, 1, 0).ok());
      if (++round % 4 != 0) continue;
      auto m = set.pick_flush_candidate(kCf);
      ASSERT_NE(m, nullptr);
      // Keys go in ascending order, so the oldest memtable holds the smallest ones.
      if (m->num_entries() > 0) {
        const uint64_t last = std::stoull(m->largest_user_key().substr(1));
        flushed_upto.store(std::max(flushed_upto.load(), last), std::memory_order_release);
      }
      ASSERT_TRUE(set.finish_flush(kCf, m).ok());
    }
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(r);
      while (!done.load()) {
        const uint64_t top = acked.load(std::memory_order_acquire);
        if (top == 0) continue;
        const uint64_t k = (rng() % 2 == 0) ? top : 1 + rng() % top;
        bool hit = false;
        if (r == 0 && rng() % 4 == 0) {
          // The in-use path: a lookup nested in another one.
          auto outer = set.read_snapshot();
          hit = found(*set.read_snapshot(), key_of(k));
        } else {
          hit = found(*set.read_snapshot(), key_of(k));
        }
        if (!hit && k > flushed_upto.load(std::memory_order_acquire)) {
          ADD_FAILURE() << "acknowledged key " << k << " missing (acked " << top << ")";
          return;
        }
        checks.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  writer.join();
  publisher.join();
  for (auto& t : readers) t.join();
  EXPECT_GT(checks.load(), 0u);
}

}  // namespace
}  // namespace corvane::engine
