#pragma once
// The shape of the SubscribeShardEvents stream of corvane.v1.Tollwen: one snapshot item per
// operation of the current metadata state, a heartbeat at once and then every 15 s, every
// committed operation as a live item, and DATA_LOSS "lagged {} events, please reconnect" when
// the subscriber fell so far behind that the broadcast dropped operations for it. Each
// subscriber has its own producer task and its own 64-item channel.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/rpc/server.h"
#include "runtime/channels.h"

namespace corvane::rpc {

// One metadata operation as the stream carries it.
class ShardEventOp {
 public:
  virtual ~ShardEventOp() = default;
  virtual Result<std::string> to_json() const = 0;
};

struct CommittedOp {
  std::uint64_t index = 0;
  std::shared_ptr<const ShardEventOp> op;
};

class ShardEventSource {
 public:
  virtual ~ShardEventSource() = default;
  // Subscribes to the committed operations; called before snapshot() so nothing falls between.
  virtual runtime::BroadcastReceiver<CommittedOp> subscribe(runtime::Executor ex) = 0;
  // The current state as operations, with the applied index at which it was taken.
  virtual std::pair<std::vector<std::shared_ptr<const ShardEventOp>>, std::uint64_t> snapshot() = 0;
  // The applied index now, for heartbeats.
  virtual std::uint64_t applied_index() = 0;
};

struct ShardEventStreamOptions {
  std::chrono::milliseconds heartbeat{15000};
  std::size_t channel_items = 64;
};

// Serves one SubscribeShardEvents call: writes corvane.v1.ShardEventProto items to `out`.
// An operation that fails to serialise ends the stream with INTERNAL (the subscriber then
// resubscribes and gets a fresh snapshot) instead of being skipped, which would leave the
// subscriber's copy of the state silently different.
Task<Status> serve_shard_events(CallContext& ctx, ShardEventSource& source, StreamWriter& out,
                                ShardEventStreamOptions options = {});

}  // namespace corvane::rpc
