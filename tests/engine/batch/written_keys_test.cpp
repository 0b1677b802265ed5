#include "engine/batch/written_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/batch/write_batch.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;

NoticeList list_of(std::string key) {
  return std::make_shared<const std::vector<WrittenKeyNotice>>(
      std::vector<WrittenKeyNotice>{{std::move(key), 1, false}});
}

TEST(WrittenKeysTest, OneNoticePerEntryInOrder) {
  WriteBatch b;
  b.put(1, "a", "1");
  b.del(2, "b");
  b.merge(3, "c", "x");
  b.cond_put(1, "d", "v", 0, WriteCondition::IfAbsent{});
  b.cond_delete(1, "e", WriteCondition::IfPresent{});
  WriteNotifier notifier;
  auto sub = notifier.subscribe();
  publish_written_keys(notifier, b.rep());
  NoticeRecv r = sub->try_recv();
  ASSERT_EQ(r.kind, NoticeRecv::Kind::kList);
  const std::vector<WrittenKeyNotice> want = {
      {"a", 1, false}, {"b", 2, true}, {"c", 3, false}, {"d", 1, false}, {"e", 1, true}};
  EXPECT_EQ(*r.list, want);
  EXPECT_EQ(sub->try_recv().kind, NoticeRecv::Kind::kEmpty);
}

TEST(WrittenKeysTest, EmptyBatchAndNoSubscribersSendNothing) {
  WriteNotifier notifier;
  EXPECT_EQ(notifier.send(list_of("dropped")), 0u);  // nobody subscribed yet
  auto sub = notifier.subscribe();
  publish_written_keys(notifier, WriteBatch().rep());
  EXPECT_EQ(sub->try_recv().kind, NoticeRecv::Kind::kEmpty);
  sub.reset();
  EXPECT_EQ(notifier.subscriber_count(), 0u);
}

TEST(WrittenKeysTest, SlowSubscriberLagsInsteadOfBlocking) {
  WriteNotifier notifier(4);
  auto slow = notifier.subscribe();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(notifier.send(list_of(std::to_string(i))), 1u);
  NoticeRecv r = slow->try_recv();
  ASSERT_EQ(r.kind, NoticeRecv::Kind::kLagged);
  EXPECT_EQ(r.missed, 6u);
  for (int i = 6; i < 10; ++i) {
    r = slow->try_recv();
    ASSERT_EQ(r.kind, NoticeRecv::Kind::kList);
    EXPECT_EQ((*r.list)[0].key, std::to_string(i));
  }
  EXPECT_EQ(slow->try_recv().kind, NoticeRecv::Kind::kEmpty);
}

TEST(WrittenKeysTest, SubscriberSeesOnlyLaterListsAndClose) {
  auto notifier = std::make_unique<WriteNotifier>();
  auto early = notifier->subscribe();
  notifier->send(list_of("before"));
  auto late = notifier->subscribe();
  notifier->send(list_of("after"));
  EXPECT_EQ((*late->try_recv().list)[0].key, "after");
  notifier.reset();
  EXPECT_EQ(late->try_recv().kind, NoticeRecv::Kind::kClosed);
  // What was sent before the close is still delivered.
  EXPECT_EQ((*early->try_recv().list)[0].key, "before");
  EXPECT_EQ((*early->try_recv().list)[0].key, "after");
  EXPECT_EQ(early->recv_for(10s).kind, NoticeRecv::Kind::kClosed);
}

TEST(WrittenKeysTest, ConcurrentWritersAndReader) {
  WriteNotifier notifier(1 << 16);
  auto sub = notifier.subscribe();
  constexpr int kWriters = 4, kPerWriter = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        WriteBatch b;
        b.put(static_cast<uint32_t>(w), std::to_string(i), "v");
        publish_written_keys(notifier, b.rep());
      }
    });
  }
  std::vector<int> next(kWriters, 0);
  int received = 0;
  while (received < kWriters * kPerWriter) {
    NoticeRecv r = sub->recv_for(10s);
    ASSERT_EQ(r.kind, NoticeRecv::Kind::kList);
    const auto& n = (*r.list)[0];
    // Each writer's lists arrive in the order it sent them.
    EXPECT_EQ(n.key, std::to_string(next[n.cf_id]++));
    ++received;
  }
  for (auto& t : writers) t.join();
}

}  // namespace
}  // namespace corvane::engine
