#include "runtime/channels.h"

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Runs a task on a 4-thread runtime and waits for its result.
template <typename T>
T run(TaskRuntime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

class ChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  TaskRuntime rt{4};
};

TEST_F(ChannelsTest, OneShotDeliversValueOrReportsDroppedSender) {
  auto [tx, rx] = make_oneshot<std::string>(rt.executor());
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    tx.send("hello");
  });
  auto got = run(rt, rx.receive());
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "hello");

  auto [tx2, rx2] = make_oneshot<int>(rt.executor());
  { auto drop = std::move(tx2); }
  EXPECT_FALSE(run(rt, rx2.receive()).has_value());
}

TEST_F(ChannelsTest, NotifyKeepsOnePermit) {
  Notify n(rt.executor());
  n.notify_one();
  n.notify_one();  // coalesces with the first
  EXPECT_TRUE(run(rt, n.notified()));
  // No permit left: the timer wins the race.
  auto ex = rt.executor();
  auto race = [&n, ex]() -> Task<int> {
    asio::steady_timer t(ex, 20ms);
    auto r = co_await (n.notified() || t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(run(rt, race()), 1);
}

TEST_F(ChannelsTest, WatchReceiverSeesNewestValueAndClose) {
  WatchSender<int> tx(0);
  auto rx = tx.subscribe(rt.executor());
  tx.send(1);
  tx.send(2);
  auto step = [&rx]() -> Task<int> {
    bool changed = co_await rx.changed();
    co_return changed ? rx.borrow_and_update() : -1;
  };
  EXPECT_EQ(run(rt, step()), 2);
  std::thread t([&tx] {
    std::this_thread::sleep_for(5ms);
    tx.close();
  });
  EXPECT_EQ(run(rt, step()), -1);
  t.join();
}

TEST_F(ChannelsTest, BroadcastReportsLagThenResumesAtOldestHeld) {
  BroadcastSender<int> tx(4);
  auto slow = tx.subscribe(rt.executor());
  auto fast = tx.subscribe(rt.executor());
  EXPECT_EQ(tx.send(0), 2u);
  EXPECT_EQ(run(rt, fast.recv()).value, std::optional<int>(0));
  for (int i = 1; i < 10; ++i) tx.send(i);

  auto first = run(rt, slow.recv());
  EXPECT_EQ(first.status, RecvStatus::kLagged);
  EXPECT_EQ(first.lagged, 6u);  // values 0..5 fell out of the 4-slot ring
  for (int want = 6; want < 10; ++want) {
    auto item = run(rt, slow.recv());
    ASSERT_EQ(item.status, RecvStatus::kOk);
    EXPECT_EQ(*item.value, want);
  }
}

TEST_F(ChannelsTest, BroadcastClosesWhenLastSenderGoes) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 8);
  auto rx = tx->subscribe(rt.executor());
  auto copy = std::make_unique<BroadcastSender<int>>(*tx);
  tx->send(7);
  tx.reset();
  EXPECT_EQ(*run(rt, rx.recv()).value, 7);
  std::thread t([&copy] {
    std::this_thread::sleep_for(5ms);
    copy.reset();
  });
  EXPECT_EQ(run(rt, rx.recv()).status, RecvStatus::kClosed);
  t.join();
}

TEST_F(ChannelsTest, ManyProducersOneConsumer) {
  Mpsc<int> ch(rt.executor(), 64);
  constexpr int kPerProducer = 500;
  auto produce = [&ch](int base) -> Task<void> {
    for (int i = 0; i < kPerProducer; ++i) co_await ch.async_send(boost::system::error_code{}, base + i, asio::use_awaitable);
  };
  for (int p = 0; p < 4; ++p) rt.spawn(produce(p * kPerProducer));
  auto consume = [&ch]() -> Task<long> {
    long sum = 0;
    for (int i = 0; i < 4 * kPerProducer; ++i) sum += co_await ch.async_receive(asio::use_awaitable);
    co_return sum;
  };
  long n = 4 * kPerProducer;
  EXPECT_EQ(run(rt, consume()), n * (n - 1) / 2);
}

}  // namespace
}  // namespace corvane::runtime
