#include "network/rpc/shard_events.h"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane/v1/node.pb.h"

namespace corvane::rpc {

namespace asio = boost::asio;
using corvane::v1::ShardEventProto;

namespace {

using Item = std::variant<ShardEventProto, Status>;

// Stops the producer. The signal is emitted only once the producer runs: Asio's co_spawn throws
// out of its start-up code when cancelled before the task's first step. A producer that has not
// started finds the channel closed at its first send and returns.
struct ProducerStop {
  asio::cancellation_signal signal;
  bool started = false;
};
using ItemChannel = runtime::Mpsc<Item>;

Task<bool> send(ItemChannel& ch, Item item) {
  auto [ec] = co_await ch.async_send(boost::system::error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

ShardEventProto event(std::string json, std::uint64_t seq, bool snapshot) {
  ShardEventProto e;
  e.set_op_json(std::move(json));
  e.set_seq(seq);
  e.set_snapshot(snapshot);
  return e;
}

Task<void> produce(std::shared_ptr<ItemChannel> ch, ShardEventSource& source,
                   std::shared_ptr<runtime::BroadcastReceiver<CommittedOp>> rx,
                   std::vector<std::shared_ptr<const ShardEventOp>> ops, std::uint64_t applied,
                   std::chrono::milliseconds heartbeat, std::shared_ptr<ProducerStop> stop) {
  using namespace asio::experimental::awaitable_operators;
  stop->started = true;
  for (const auto& op : ops) {
    Result<std::string> json = op->to_json();
    if (!json.ok()) {
      spdlog::error("subscribe_shard_events: snapshot serialise failed: {}", std::string(json.status().message()));
      co_await send(*ch, absl::InternalError(
                             fmt::format("subscribe_shard_events: snapshot serialise failed: {}", std::string(json.status().message()))));
      co_return;
    }
    bool ok = co_await send(*ch, event(std::move(*json), applied, true));
    if (!ok) co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() >= next_tick) {
      bool ok = co_await send(*ch, event({}, source.applied_index(), false));
      if (!ok) co_return;
      next_tick += heartbeat;
      continue;
    }
    timer.expires_at(next_tick);
    auto which = co_await (rx->recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 1) continue;  // heartbeat due
    runtime::BroadcastItem<CommittedOp> got = std::get<0>(std::move(which));
    switch (got.status) {
      case runtime::RecvStatus::kOk: {
        Result<std::string> json = got.value->op->to_json();
        if (!json.ok()) {
          spdlog::error("subscribe_shard_events: live op serialise failed: {}", std::string(json.status().message()));
          co_await send(*ch, absl::InternalError(
                                 fmt::format("subscribe_shard_events: live op serialise failed: {}", std::string(json.status().message()))));
          co_return;
        }
        bool ok = co_await send(*ch, event(std::move(*json), got.value->index, false));
        if (!ok) co_return;
        break;
      }
      case runtime::RecvStatus::kLagged:
        spdlog::warn("subscribe_shard_events: lagged {} events \u2014 closing stream", got.lagged);
        co_await send(*ch, absl::DataLossError(fmt::format("lagged {} events, please reconnect", got.lagged)));
        co_return;
      case runtime::RecvStatus::kClosed:
        ch->close();
        co_return;
      case runtime::RecvStatus::kCancelled:
        co_return;
    }
  }
}

}  // namespace

Task<Status> serve_shard_events(CallContext& ctx, ShardEventSource& source, StreamWriter& out,
                                ShardEventStreamOptions options) {
  auto rx = std::make_shared<runtime::BroadcastReceiver<CommittedOp>>(source.subscribe(ctx.executor()));
  auto [ops, applied] = source.snapshot();
  auto ch = std::make_shared<ItemChannel>(ctx.executor(), options.channel_items);
  // The producer holds the stop too: it may outlive this call's handler by one step.
  auto stop = std::make_shared<ProducerStop>();
  asio::co_spawn(ctx.executor(), produce(ch, source, rx, std::move(ops), applied, options.heartbeat, stop),
                 asio::bind_cancellation_slot(stop->signal.slot(), asio::detached));
  rx.reset();  // the producer owns the receiver from here on
  // Stops the producer on every way out of this handler, the cancelled call included: a
  // cancelled handler is ended by an exception at its next wait, past any code below the loop.
  // This runs on the call's strand, which is the producer's too.
  struct StopProducer {
    std::shared_ptr<ItemChannel> ch;
    std::shared_ptr<ProducerStop> stop;
    ~StopProducer() {
      ch->close();
      if (stop->started) stop->signal.emit(asio::cancellation_type::terminal);
    }
  } stop_producer{ch, stop};
  Status result;
  for (;;) {
    auto [ec, item] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the producer closed the stream
    if (auto* st = std::get_if<Status>(&item)) {
      result = *st;
      break;
    }
    bool ok = co_await out.write(std::get<ShardEventProto>(item));
    if (!ok) {
      result = absl::CancelledError("subscriber gone");
      break;
    }
  }
  co_return result;
}

}  // namespace corvane::rpc
