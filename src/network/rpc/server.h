#pragma once
// One gRPC server per program (or per listening address) that serves any number of services:
// unary methods are registered with gRPC by their exact paths (gRPC reads the request before the
// handler starts, as for generated services), streaming methods and unknown paths go through a
// single CallbackGenericService that matches the exact path against the method tables. Requests
// are decoded through the system's own front end (size limit, wire check, libprotobuf) and
// handed to coroutine handlers on the task runtime. The handler of
// a unary or server-streaming call starts on the gRPC thread that received its request, inside
// the call's strand, and moves to the runtime's threads when it first waits: a handler that
// answers without waiting costs no hand-over between threads. An unknown path is answered at
// once with grpc-status 12 and no message. No compression is offered or accepted.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include "network/rpc/message_limits.h"
#include "runtime/task_runtime.h"
#include "schema/method_list.h"
#include "util/status.h"

namespace corvane::rpc {

using runtime::Executor;
using runtime::Task;
using MessagePtr = std::unique_ptr<google::protobuf::Message>;

inline constexpr std::string_view kInternalTokenHeader = "x-corvane-internal-token";
inline constexpr std::string_view kAuthorizationHeader = "authorization";

grpc::Status to_grpc(const Status& s);
Status from_grpc(const grpc::Status& s);

// What a handler sees of its call. Lives as long as the call.
class CallContext {
 public:
  // `path` outlives the call.
  CallContext(grpc::CallbackServerContext* ctx, const std::string& path, Executor strand)
      : ctx_(ctx), path_(&path), strand_(std::move(strand)) {}

  // The first value of a request header (names are lower case), if present.
  std::optional<std::string_view> header(std::string_view name) const;
  const std::multimap<grpc::string_ref, grpc::string_ref>& client_metadata() const {
    return ctx_->client_metadata();
  }
  // "/<service>/<method>".
  const std::string& path() const { return *path_; }
  std::chrono::system_clock::time_point deadline() const { return ctx_->deadline(); }
  std::string peer() const { return ctx_->peer(); }
  // Set once the client cancelled, the deadline passed or the server shuts down. Waits of the
  // handler on timers and channels are cancelled at the same moment.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // The call's strand: everything of this call runs on it.
  const Executor& executor() const { return strand_; }

  // Response metadata; initial metadata must be added before the first reply or item.
  void add_initial_metadata(const std::string& key, const std::string& value) {
    ctx_->AddInitialMetadata(key, value);
  }
  void add_trailing_metadata(const std::string& key, const std::string& value) {
    ctx_->AddTrailingMetadata(key, value);
  }
  grpc::CallbackServerContext* grpc_context() const { return ctx_; }

 private:
  friend class ServerCall;
  friend class UnaryCall;
  grpc::CallbackServerContext* ctx_;
  const std::string* path_;
  Executor strand_;
  std::atomic<bool> cancelled_{false};
};

// Writes the items of a server stream, one pending write at a time.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // False when the item could not be sent (client gone, call cancelled, item over the size
  // limit); the handler should stop and return.
  virtual Task<bool> write(google::protobuf::Message& item) = 0;
};

// Reads the messages of a client stream.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // The next message, nullptr at the end of the stream, or the decode / size failure (which
  // also becomes the call's status).
  virtual Task<Result<MessagePtr>> read() = 0;
};

using UnaryHandler = std::function<Task<Result<MessagePtr>>(CallContext&, MessagePtr)>;
using ServerStreamHandler = std::function<Task<Status>(CallContext&, MessagePtr, StreamWriter&)>;
// A unary handler that runs to completion on the gRPC thread that received the request, with
// no hand-over to the task runtime. Only for short handlers that never block or wait (Ping,
// answers from memory): a blocking one stalls gRPC's own threads. Its CallContext::executor()
// is the runtime's executor, not a strand.
using InlineUnaryHandler = std::function<Result<MessagePtr>(CallContext&, MessagePtr)>;
using ClientStreamHandler = std::function<Task<Result<MessagePtr>>(CallContext&, StreamReader&)>;

struct MethodEntry {
  std::string name;
  schema::CallKind kind = schema::CallKind::kUnary;
  const google::protobuf::Descriptor* request = nullptr;
  const google::protobuf::Descriptor* reply = nullptr;
  UnaryHandler unary;
  ServerStreamHandler server_stream;
  ClientStreamHandler client_stream;
  // Set instead of `unary` for a handler that may run inline.
  InlineUnaryHandler inline_unary;
};

// The method table of one service with its size limits.
class ServiceTable {
 public:
  ServiceTable(std::string service, MessageLimits limits, bool internal = false)
      : service_(std::move(service)), limits_(limits), internal_(internal) {}

  // A table holding every method of `methods` that belongs to `service`, each answering
  // UNIMPLEMENTED with an empty text until bound. Fails when a message type is not linked in.
  static Result<std::shared_ptr<ServiceTable>> from_methods(std::span<const schema::MethodInfo> methods,
                                                            std::string_view service, MessageLimits limits,
                                                            bool internal = false);

  // Adds or replaces a method.
  Status add_unary(std::string_view method, const google::protobuf::Descriptor* request,
                   const google::protobuf::Descriptor* reply, UnaryHandler fn);
  Status add_server_stream(std::string_view method, const google::protobuf::Descriptor* request,
                           const google::protobuf::Descriptor* item, ServerStreamHandler fn);
  Status add_client_stream(std::string_view method, const google::protobuf::Descriptor* item,
                           const google::protobuf::Descriptor* reply, ClientStreamHandler fn);
  // Rebinds the handler of a method already in the table (kinds must agree).
  Status bind_unary(std::string_view method, UnaryHandler fn);
  // Binds a handler that runs inline on the gRPC thread (see InlineUnaryHandler).
  Status bind_unary_inline(std::string_view method, InlineUnaryHandler fn);
  Status bind_server_stream(std::string_view method, ServerStreamHandler fn);
  Status bind_client_stream(std::string_view method, ClientStreamHandler fn);

  // Typed forms: fn(CallContext&, Req) -> Task<Result<Resp>>.
  template <typename Req, typename Resp, typename F>
  Status unary(std::string_view method, F fn) {
    return add_unary(method, Req::descriptor(), Resp::descriptor(),
                     [fn = std::move(fn)](CallContext& ctx, MessagePtr m) -> Task<Result<MessagePtr>> {
                       Result<Resp> r = co_await fn(ctx, std::move(*static_cast<Req*>(m.get())));
                       if (!r.ok()) co_return r.status();
                       co_return MessagePtr(std::make_unique<Resp>(std::move(*r)));
                     });
  }
  // fn(CallContext&, Req, TypedWriter<Item>&) -> Task<Status>.
  template <typename Req, typename Item, typename F>
  Status server_stream(std::string_view method, F fn);

  // Caps the total size of the messages one client stream of this service may carry (a stream
  // whose handler keeps what it reads, such as a whole snapshot, cannot grow without bound);
  // beyond it the call fails with OUT_OF_RANGE. Unlimited by default.
  void set_client_stream_total_limit(std::optional<std::size_t> bytes) { client_stream_total_limit_ = bytes; }
  std::optional<std::size_t> client_stream_total_limit() const { return client_stream_total_limit_; }

  const std::string& service() const { return service_; }
  const MessageLimits& limits() const { return limits_; }
  bool internal() const { return internal_; }
  const std::vector<std::unique_ptr<MethodEntry>>& methods() const { return methods_; }

 private:
  MethodEntry* find(std::string_view method);
  MethodEntry* upsert(std::string_view method);

  std::string service_;
  MessageLimits limits_;
  bool internal_;
  std::optional<std::size_t> client_stream_total_limit_;
  std::vector<std::unique_ptr<MethodEntry>> methods_;
};

template <typename Item>
class TypedWriter {
 public:
  explicit TypedWriter(StreamWriter& w) : w_(w) {}
  Task<bool> write(Item& item) { return w_.write(item); }

 private:
  StreamWriter& w_;
};

template <typename Req, typename Item, typename F>
Status ServiceTable::server_stream(std::string_view method, F fn) {
  return add_server_stream(method, Req::descriptor(), Item::descriptor(),
                           [fn = std::move(fn)](CallContext& ctx, MessagePtr m, StreamWriter& w) -> Task<Status> {
                             TypedWriter<Item> typed(w);
                             Status s = co_await fn(ctx, std::move(*static_cast<Req*>(m.get())), typed);
                             co_return s;
                           });
}

// Checks the internal service token of a call to an internal service.
using InternalTokenCheck = std::function<Status(const CallContext&)>;

struct ServerOptions {
  // Run before every call of an internal service when set (the program sets it when
  // CORVANE_INTERNAL_SECRET is configured).
  InternalTokenCheck internal_token_check;
  // Worker threads of gRPC's callback machinery are gRPC's own; nothing to set here.
};

class RpcServer {
 public:
  RpcServer(runtime::TaskRuntime& rt, ServerOptions options = {});
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Services are added before start(); their paths must not collide.
  Status add_service(std::shared_ptr<ServiceTable> table);
  // Binds `address` ("host:port", port 0 picks one) and starts serving.
  Status start(const std::string& address);
  int port() const { return port_; }
  // Stops accepting, cancels calls still running after `grace`, and waits for them. Call it
  // while the task runtime still runs; destroy the server before the runtime.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // Statistics, for tests and metrics.
  std::uint64_t calls_started() const { return started_.load(); }
  std::uint64_t calls_finished() const { return finished_.load(); }

 private:
  class Dispatcher;
  class UnaryService;
  friend class ServerCall;
  friend class UnaryCall;

  runtime::TaskRuntime& rt_;
  ServerOptions options_;
  std::vector<std::shared_ptr<ServiceTable>> services_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<UnaryService> unary_service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool stopped_ = false;
  std::atomic<std::uint64_t> started_{0};
  std::atomic<std::uint64_t> finished_{0};
};

// Request metadata as one log-safe line; values of credentials headers are replaced.
std::string metadata_for_log(const std::multimap<grpc::string_ref, grpc::string_ref>& md);

// True for 127.0.0.0/8, ::1 and localhost.
bool is_loopback_address(std::string_view address);

}  // namespace corvane::rpc
