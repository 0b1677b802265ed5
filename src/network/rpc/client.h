#pragma once
// Clients of the system's gRPC services on grpc::GenericStub: requests are encoded and replies
// decoded through the same front end as the servers (wire check with the exact decode texts),
// with deadlines, request metadata, cancellation and a 64 MiB receive limit. Channels are cached
// per address.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/channel_arguments.h>

#include "network/rpc/message_limits.h"
#include "runtime/task_runtime.h"
#include "util/status.h"

namespace corvane::rpc {

using runtime::Task;
using MessagePtr = std::unique_ptr<google::protobuf::Message>;

inline constexpr int kClientMaxReceiveMessageSize = 64 * 1024 * 1024;

struct CallOptions {
  std::optional<std::chrono::milliseconds> timeout;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// Channel arguments of every client: 64 MiB received (gRPC's client default is 4 MiB),
// unlimited sent, no compression.
grpc::ChannelArguments client_channel_arguments();

// One channel per address, shared by every client of that address.
class ChannelCache {
 public:
  static ChannelCache& global();
  // `address` is "host:port"; an "http://" prefix is dropped.
  std::shared_ptr<grpc::Channel> get(const std::string& address);
  void evict(const std::string& address);

 private:
  std::mutex mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<grpc::Channel>> channels_;
};

// Client side of a server stream.
class ServerStreamCall {
 public:
  struct State;
  explicit ServerStreamCall(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~ServerStreamCall();
  ServerStreamCall(ServerStreamCall&&) = default;
  // The next item; nullptr when the stream ended with OK; the call's status otherwise.
  Task<Result<MessagePtr>> next();
  void cancel();

 private:
  std::shared_ptr<State> st_;
};

// Client side of a client stream.
class ClientStreamCall {
 public:
  struct State;
  explicit ClientStreamCall(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~ClientStreamCall();
  ClientStreamCall(ClientStreamCall&&) = default;
  // False when the call already ended; finish() then gives its status.
  Task<bool> write(google::protobuf::Message& item);
  // Half-closes and returns the reply or the call's status.
  Task<Result<MessagePtr>> finish();
  void cancel();

 private:
  std::shared_ptr<State> st_;
};

class RpcClient {
 public:
  explicit RpcClient(std::shared_ptr<grpc::Channel> channel);
  static RpcClient for_address(const std::string& address) { return RpcClient(ChannelCache::global().get(address)); }

  // `path` is "/<service>/<method>". A cancelled caller cancels the call. These are lazy
  // coroutines: `request` must outlive the awaiting of the returned task (the typed call()
  // keeps its own copy).
  Task<Result<MessagePtr>> unary(std::string path, google::protobuf::Message& request,
                                 const google::protobuf::Descriptor* reply_type, CallOptions options = {});
  Task<Result<ServerStreamCall>> server_stream(std::string path, google::protobuf::Message& request,
                                               const google::protobuf::Descriptor* item_type,
                                               CallOptions options = {});
  Task<Result<ClientStreamCall>> client_stream(std::string path,
                                               const google::protobuf::Descriptor* reply_type,
                                               CallOptions options = {});

  template <typename Resp, typename Req>
  Task<Result<Resp>> call(std::string path, Req request, CallOptions options = {}) {
    Result<MessagePtr> r = co_await unary(path, request, Resp::descriptor(), options);
    if (!r.ok()) co_return r.status();
    co_return std::move(*static_cast<Resp*>(r->get()));
  }

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<grpc::GenericStub> stub_;
};

}  // namespace corvane::rpc
