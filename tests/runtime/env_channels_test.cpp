// The channels as coroutines driven by an Env see them (the Raft core, the simulator): waits
// resume through the Env's post, never inline; plus the Env on the Asio runtime.
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "runtime/asio_env.h"
#include "runtime/channels.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

// Runs posted work only when asked, on the test's thread.
class ManualEnv final : public Env {
 public:
  Instant now() const override { return now_; }
  int64_t wall_unix_ms() const override { return 0; }
  uint64_t random_u64() override { return 4; }
  void post(std::function<void()> fn) override { ready_.push_back(std::move(fn)); }
  uint64_t schedule_at(Instant when, std::function<void()> fn) override {
    timers_.emplace(++ids_, std::make_pair(when, std::move(fn)));
    return ids_;
  }
  void cancel_timer(uint64_t id) override { timers_.erase(id); }
  // Runs what is ready; returns how many items ran.
  int run() {
    int n = 0;
    while (!ready_.empty()) {
      auto fn = std::move(ready_.front());
      ready_.pop_front();
      fn();
      ++n;
    }
    return n;
  }
  std::size_t pending() const { return ready_.size(); }

 private:
  Instant now_{};
  std::deque<std::function<void()>> ready_;
  std::map<uint64_t, std::pair<Instant, std::function<void()>>> timers_;
  uint64_t ids_ = 0;
};

LazyTask<void> await_answer(OneShotReceiver<int>* rx, std::shared_ptr<Env> env, std::optional<int>* out) {
  *out = co_await rx->recv(std::move(env));
}

TEST(EnvChannelsTest, OneShotAnswerDroppedSenderAndGoneReceiver) {
  auto env = std::make_shared<ManualEnv>();
  struct Case {
    const char* what;
    bool send;
    std::optional<int> want;
  };
  for (const Case c : {Case{"answered", true, 5}, Case{"sender dropped", false, std::nullopt}}) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = make_oneshot<int>();
    std::optional<int> got = -1;
    auto task = await_answer(&rx, env, &got);
    task.start();  // suspends: nothing sent yet
    EXPECT_EQ(got, -1);
    if (c.send) {
      EXPECT_TRUE(tx.send(5));
    } else {
      auto gone = std::move(tx);
    }
    EXPECT_EQ(got, -1) << "a sender never resumes the receiver on its own stack";
    EXPECT_EQ(env->run(), 1);
    EXPECT_EQ(got, c.want);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.receiver_alive());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(rx.closed());
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(rx.try_take(), 3);
    EXPECT_TRUE(rx.closed());
  }
  {
    // A receiver torn down while suspended: the late answer's resumption is dropped.
    auto [tx, rx] = make_oneshot<int>();
    auto holder = std::make_unique<OneShotReceiver<int>>(std::move(rx));
    std::optional<int> got = -1;
    auto task = std::make_unique<LazyTask<void>>(await_answer(holder.get(), env, &got));
    task->start();
    holder.reset();
    task.reset();
    EXPECT_FALSE(tx.send(9));
    env->run();
    EXPECT_EQ(got, -1);
  }
}

LazyTask<void> loop_waits(Notify* n, int* wakes, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await n->wait();
    ++*wakes;
  }
}

TEST(EnvChannelsTest, NotifyFoldsNotifiesIntoOneWakeAndResumesThroughTheEnv) {
  auto env = std::make_shared<ManualEnv>();
  Notify n(env);
  int wakes = 0;
  n.notify_one();  // before the wait: the wait passes at once
  auto task = loop_waits(&n, &wakes, 3);
  task.start();
  EXPECT_EQ(wakes, 1);
  n.notify_one();
  n.notify_one();
  n.notify_one();  // three notifies while one resumption is pending
  EXPECT_EQ(wakes, 1);
  env->run();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(env->pending(), 0u);  // folded into that one wake
  n.abandon();
  n.notify_one();
  env->run();
  EXPECT_EQ(wakes, 2);
}

TEST(EnvChannelsTest, MailboxNotifiesItsLoopAndDropsQueuedOnClose) {
  auto waker = std::make_shared<Notify>();
  Mailbox<OneShotSender<int>> box(waker);
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(box.push(std::move(tx)));
  EXPECT_EQ(box.size(), 1u);
  box.close();
  EXPECT_TRUE(rx.closed()) << "a queued reply sender is dropped, so its caller sees no answer";
  auto [tx2, rx2] = make_oneshot<int>();
  EXPECT_FALSE(box.push(std::move(tx2)));
  EXPECT_TRUE(box.closed());
}

TEST(EnvChannelsTest, BroadcastPollingTellsALaggingReceiverWhatItLost) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(0), 0u);  // nobody subscribed: nobody will read it
  auto r = tx.subscribe();
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(tx.send(i), 1u);
  auto first = r.try_recv();
  EXPECT_EQ(first.lagged, 2u);
  EXPECT_EQ(first.value, 3);
  EXPECT_EQ(r.try_recv().value, 4);
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    auto moved = std::move(r);
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(EnvChannelsTest, WatchWorksAsAPolledCell) {
  WatchSender<std::optional<uint64_t>> cell(std::nullopt);
  EXPECT_EQ(cell.version(), 0u);
  cell.send(3);
  EXPECT_EQ(cell.borrow(), 3u);
  EXPECT_EQ(cell.version(), 1u);
  auto rx = cell.subscribe();
  EXPECT_FALSE(rx.closed());
  cell.close();
  EXPECT_TRUE(rx.closed());
  EXPECT_TRUE(cell.closed());
}

LazyTask<void> sleep_then(Env* env, Duration d, std::promise<std::thread::id>* done) {
  co_await sleep_for(*env, d);
  done->set_value(std::this_thread::get_id());
}

TEST(EnvChannelsTest, AsioEnvRunsWorkTimersAndCancelsOnTheRuntime) {
  TaskRuntime rt(2);
  rt.start();
  auto env = AsioEnv::make(rt.make_strand(), 1);
  std::promise<std::thread::id> slept;
  spawn(*env, sleep_then(env.get(), 5ms, &slept));
  EXPECT_NE(slept.get_future().get(), std::this_thread::get_id());

  std::atomic<int> fired{0};
  const uint64_t keep = env->schedule_at(env->now() + 1ms, [&] { fired += 1; });
  const uint64_t drop = env->schedule_at(env->now() + 20ms, [&] { fired += 100; });
  EXPECT_NE(keep, drop);
  env->cancel_timer(drop);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fired.load(), 1);
  rt.stop();
}

}  // namespace
}  // namespace corvane::runtime
