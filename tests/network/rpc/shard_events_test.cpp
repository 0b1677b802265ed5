// The shard-event feed without a transport: a handler cancelled the way the server cancels it
// (a terminal cancellation of its task) while operations are committed must stop its feeding
// task and leave the broadcast. Runs under ThreadSanitizer too (no gRPC involved).
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "network/rpc/shard_events.h"

namespace corvane::rpc {
namespace {

using namespace std::chrono_literals;

class Op final : public ShardEventOp {
 public:
  Result<std::string> to_json() const override { return std::string("{}"); }
};

class Source final : public ShardEventSource {
 public:
  runtime::BroadcastReceiver<CommittedOp> subscribe(runtime::Executor) override { return tx.subscribe(); }
  std::pair<std::vector<std::shared_ptr<const ShardEventOp>>, std::uint64_t> snapshot() override {
    return {{std::make_shared<Op>()}, 1};
  }
  std::uint64_t applied_index() override { return 1; }
  runtime::BroadcastSender<CommittedOp> tx{16};
};

// Counts the items; each write gives the executor a turn first, as a transport write waits,
// so the cancellation may arrive while the handler waits for a write.
class CountingWriter final : public StreamWriter {
 public:
  Task<bool> write(google::protobuf::Message&) override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    ++written;
    co_return true;
  }
  std::atomic<int> written{0};
};

TEST(ShardEventFeedTest, CancelledHandlersStopTheirFeedingTasks) {
  runtime::TaskRuntime rt(4);
  rt.start();
  Source source;
  std::atomic<bool> done{false};
  std::thread committer([&] {
    auto op = std::make_shared<Op>();
    for (std::uint64_t i = 2; !done.load(); ++i) {
      source.tx.send(CommittedOp{i, op});
      std::this_thread::sleep_for(100us);
    }
  });
  const std::string path = "/corvane.v1.Tollwen/SubscribeShardEvents";
  for (int i = 0; i < 200; ++i) {
    runtime::Executor strand = rt.make_strand();
    CallContext ctx(nullptr, path, strand);
    CountingWriter writer;
    ShardEventStreamOptions options;
    options.heartbeat = 5ms;
    boost::asio::cancellation_signal cancel;
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    boost::asio::co_spawn(strand, serve_shard_events(ctx, source, writer, options),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr, Status) { ended.set_value(); }));
    // A handler that fell behind ends by itself (DATA_LOSS), which is another way out.
    while (writer.written.load() < 1 + i % 3 && end.wait_for(50us) != std::future_status::ready) {
    }
    std::promise<void> emitted;
    boost::asio::post(strand, [&] {
      cancel.emit(boost::asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().get();
    end.get();
  }
  bool drained = false;
  for (int i = 0; i < 300 && !drained; ++i) {
    drained = source.tx.receiver_count() == 0;
    if (!drained) std::this_thread::sleep_for(10ms);
  }
  done = true;
  committer.join();
  EXPECT_EQ(source.tx.receiver_count(), 0u);
  rt.stop();
}

}  // namespace
}  // namespace corvane::rpc
