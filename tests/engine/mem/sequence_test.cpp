#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "engine/mem/memtable.h"
#include "engine/mem/sequence.h"
#include "support/test_size.h"
#include "util/coding.h"

namespace corvane::engine {
namespace {

TEST(SequencePublisher, PublishesInAllocationOrder) {
  SequencePublisher seq(100);
  SequenceTicket a = seq.allocate(3);
  SequenceTicket b = seq.allocate(2);
  EXPECT_EQ(a.first(), 101u);
  EXPECT_EQ(b.first(), 104u);
  EXPECT_EQ(seq.allocated(), 105u);
  // b finishes first but must not become visible before a.
  std::atomic<bool> b_done{false};
  std::thread t([&] {
    b.publish();
    b_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(b_done.load());
  EXPECT_EQ(seq.last_published(), 100u);
  a.publish();
  t.join();
  EXPECT_EQ(seq.last_published(), 105u);
}

TEST(SequencePublisher, DroppedTicketStillPublishes) {
  SequencePublisher seq(0);
  { SequenceTicket failed = seq.allocate(4); }  // a writer that failed after allocating
  SequenceTicket next = seq.allocate(1);
  next.publish();
  EXPECT_EQ(seq.last_published(), 5u);
}

// Writers insert batches of random size concurrently; a reader at the published sequence S
// must see exactly the entries numbered 1..S: never half a batch, never a hole.
TEST(SequencePublisher, ReadersSeeWholeBatchesOnly) {
  const int writers = 8;
  const int batches = testing::long_run() ? 20000 : 1500;
  MemTable m(1, 1);
  SequencePublisher seq(0);
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::thread reader([&] {
    while (!done.load()) {
      uint64_t s = seq.last_published();
      uint64_t visible = 0;
      for (const MemEntry* e = m.first_entry(); e != nullptr; e = e->next()) visible += e->sequence() <= s;
      if (visible != s) faults.fetch_add(1);
    }
  });
  std::vector<std::thread> ws;
  for (int w = 0; w < writers; ++w) {
    ws.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int b = 0; b < batches; ++b) {
        uint64_t n = 1 + rng() % 5;
        SequenceTicket t = seq.allocate(n);
        for (uint64_t i = 0; i < n; ++i) {
          std::string key;
          put_big_endian64(&key, (t.first() + i) * 0x9E3779B97F4A7C15ull);
          m.insert_block(t.first() + i, key, 0, "v", ValueType::Put);
          if (rng() % 8 == 0) std::this_thread::yield();
        }
        t.publish();
        if (seq.last_published() < t.last()) faults.fetch_add(1);  // own write visible on return
      }
    });
  }
  for (auto& w : ws) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(seq.last_published(), seq.allocated());
  EXPECT_EQ(m.num_entries(), seq.allocated());
}

}  // namespace
}  // namespace corvane::engine
