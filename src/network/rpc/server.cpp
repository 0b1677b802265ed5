#include "network/rpc/server.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <exception>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/ascii.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/server_builder.h>
#include <spdlog/spdlog.h>

#include "network/rpc/codec.h"

namespace corvane::rpc {

namespace asio = boost::asio;
namespace pb = google::protobuf;

grpc::Status to_grpc(const Status& s) {
  if (s.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(s.code()), std::string(s.message()));
}

Status from_grpc(const grpc::Status& s) {
  if (s.ok()) return Status();
  return Status(static_cast<absl::StatusCode>(s.error_code()), s.error_message());
}

std::optional<std::string_view> CallContext::header(std::string_view name) const {
  const auto& md = ctx_->client_metadata();
  auto it = md.find(grpc::string_ref(name.data(), name.size()));
  if (it == md.end()) return std::nullopt;
  return std::string_view(it->second.data(), it->second.size());
}

std::string metadata_for_log(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  std::string out;
  for (const auto& [k, v] : md) {
    std::string_view key(k.data(), k.size());
    if (!out.empty()) out += ", ";
    out.append(key);
    out += '=';
    std::string lower(key);
    for (char& ch : lower) ch = absl::ascii_tolower(static_cast<unsigned char>(ch));
    if (lower == kAuthorizationHeader || lower == kInternalTokenHeader) {
      out += "<redacted>";
    } else {
      out.append(v.data(), v.size());
    }
  }
  return out;
}

bool is_loopback_address(std::string_view address) {
  std::string_view host = address;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? host.size() - 1 : close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  if (host == "localhost" || host == "::1") return true;
  return host.substr(0, 4) == "127.";
}

// ---------------------------------------------------------------------------------------------
// ServiceTable

Result<std::shared_ptr<ServiceTable>> ServiceTable::from_methods(std::span<const schema::MethodInfo> methods,
                                                                 std::string_view service, MessageLimits limits,
                                                                 bool internal) {
  auto table = std::make_shared<ServiceTable>(std::string(service), limits, internal);
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const auto& m : methods) {
    if (m.service != service) continue;
    const pb::Descriptor* req = pool->FindMessageTypeByName(std::string(m.request));
    const pb::Descriptor* rep = pool->FindMessageTypeByName(std::string(m.reply));
    if (!req || !rep) {
      return absl::NotFoundError(fmt::format("method table of {}: message type of {} not linked in ({} / {})",
                                             service, m.method, m.request, m.reply));
    }
    MethodEntry* e = table->upsert(m.method);
    e->kind = m.kind;
    e->request = req;
    e->reply = rep;
  }
  return table;
}

MethodEntry* ServiceTable::find(std::string_view method) {
  for (auto& m : methods_) {
    if (m->name == method) return m.get();
  }
  return nullptr;
}

MethodEntry* ServiceTable::upsert(std::string_view method) {
  if (MethodEntry* e = find(method)) return e;
  methods_.push_back(std::make_unique<MethodEntry>());
  methods_.back()->name = std::string(method);
  return methods_.back().get();
}

Status ServiceTable::add_unary(std::string_view method, const pb::Descriptor* request, const pb::Descriptor* reply,
                               UnaryHandler fn) {
  MethodEntry* e = upsert(method);
  *e = MethodEntry{std::string(method), schema::CallKind::kUnary, request, reply, std::move(fn), {}, {}};
  return Status();
}

Status ServiceTable::add_server_stream(std::string_view method, const pb::Descriptor* request,
                                       const pb::Descriptor* item, ServerStreamHandler fn) {
  MethodEntry* e = upsert(method);
  *e = MethodEntry{std::string(method), schema::CallKind::kServerStreaming, request, item, {}, std::move(fn), {}};
  return Status();
}

Status ServiceTable::add_client_stream(std::string_view method, const pb::Descriptor* item,
                                       const pb::Descriptor* reply, ClientStreamHandler fn) {
  MethodEntry* e = upsert(method);
  *e = MethodEntry{std::string(method), schema::CallKind::kClientStreaming, item, reply, {}, {}, std::move(fn)};
  return Status();
}

Status ServiceTable::bind_unary(std::string_view method, UnaryHandler fn) {
  MethodEntry* e = find(method);
  if (!e || e->kind != schema::CallKind::kUnary) {
    return absl::InvalidArgumentError(fmt::format("{} has no unary method {}", service_, method));
  }
  e->unary = std::move(fn);
  e->inline_unary = nullptr;
  return Status();
}

Status ServiceTable::bind_unary_inline(std::string_view method, InlineUnaryHandler fn) {
  MethodEntry* e = find(method);
  if (!e || e->kind != schema::CallKind::kUnary) {
    return absl::InvalidArgumentError(fmt::format("{} has no unary method {}", service_, method));
  }
  e->inline_unary = std::move(fn);
  e->unary = nullptr;
  return Status();
}

Status ServiceTable::bind_server_stream(std::string_view method, ServerStreamHandler fn) {
  MethodEntry* e = find(method);
  if (!e || e->kind != schema::CallKind::kServerStreaming) {
    return absl::InvalidArgumentError(fmt::format("{} has no server-streaming method {}", service_, method));
  }
  e->server_stream = std::move(fn);
  return Status();
}

Status ServiceTable::bind_client_stream(std::string_view method, ClientStreamHandler fn) {
  MethodEntry* e = find(method);
  if (!e || e->kind != schema::CallKind::kClientStreaming) {
    return absl::InvalidArgumentError(fmt::format("{} has no client-streaming method {}", service_, method));
  }
  e->client_stream = std::move(fn);
  return Status();
}

// ---------------------------------------------------------------------------------------------
// Calls

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Waits for gRPC to complete a started read or write. Deliberately not cancellable: gRPC
// completes every started operation (with ok=false after a cancel), and the buffer it uses
// must stay untouched until then.
Task<bool> wait_done(DoneChannel& ch) {
  auto [ec, ok] = co_await ch.async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  co_return !ec && ok;
}

const pb::Message* prototype(const pb::Descriptor* d) { return message_prototype(d); }

// What a handler's exception says, for the log.
std::string exception_text(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

// Runs a handler that may run inline; an exception it throws becomes INTERNAL "handler failed".
template <class Ctx>
Result<MessagePtr> run_inline_handler(const MethodEntry& method, Ctx& ctx, MessagePtr req) {
  try {
    return method.inline_unary(ctx, std::move(req));
  } catch (const std::exception& ex) {
    spdlog::error("[RpcServer] handler of {} failed: {}", ctx.path(), ex.what());
  } catch (...) {
    spdlog::error("[RpcServer] handler of {} failed: unknown exception", ctx.path());
  }
  return absl::InternalError("handler failed");
}

// An unknown path: grpc-status 12, no message, request body not read.
class UnknownPathCall final : public grpc::ServerGenericBidiReactor {
 public:
  UnknownPathCall() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

}  // namespace

class ServerCall final : public grpc::ServerGenericBidiReactor {
 public:
  struct State {
    State(Executor strand_in, grpc::GenericCallbackServerContext* gctx)
        : strand(strand_in), ctx(gctx, gctx->method(), strand_in) {}
    Executor strand;
    // Only streams wait for single reads and writes; a unary call needs neither channel.
    std::optional<DoneChannel> read_ch;
    std::optional<DoneChannel> write_ch;
    asio::cancellation_signal cancel;
    CallContext ctx;
    grpc::ByteBuffer in;
    grpc::ByteBuffer out;
    bool first_read_ok = false;
    bool finished = false;
    // Set by the task's first step. A cancellation is signalled only after it: Asio's co_spawn
    // throws out of its own start-up code (ending the process) when cancelled before the task
    // ran; before that the task sees the cancelled flag instead.
    bool started = false;
  };

  ServerCall(RpcServer* server, grpc::GenericCallbackServerContext* gctx, const ServiceTable* svc,
             const MethodEntry* method)
      : server_(server),
        // An inline call never runs on the runtime, so it needs no strand of its own (making one
        // takes the strand service's lock, twice per call).
        st_(std::make_shared<State>(method->inline_unary ? server->rt_.executor() : server->rt_.make_start_here_strand(),
                                    gctx)),
        svc_(svc),
        method_(method) {
    server_->started_.fetch_add(1, std::memory_order_relaxed);
    if (method->kind == schema::CallKind::kServerStreaming) st_->write_ch.emplace(st_->strand, 1);
    if (method->kind == schema::CallKind::kClientStreaming) st_->read_ch.emplace(st_->strand, 1);
    if (single_request()) {
      // The request is read before any task starts: the task then begins with it in hand,
      // which saves one hand-over between gRPC's threads and the runtime's.
      StartRead(&st_->in);
    } else {
      spawn();
    }
  }

  void spawn() {
    auto st = st_;
    asio::co_spawn(st->strand, drive(), asio::bind_cancellation_slot(st->cancel.slot(), [this, st](std::exception_ptr e) {
                     if (st->finished) return;
                     if (st->ctx.cancelled()) {
                       finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
                       return;
                     }
                     spdlog::error("[RpcServer] handler of {} failed: {}", st->ctx.path(), exception_text(e));
                     finish(grpc::Status(grpc::StatusCode::INTERNAL, "handler failed"));
                   }));
  }

  bool single_request() const {
    return method_->kind == schema::CallKind::kUnary || method_->kind == schema::CallKind::kServerStreaming;
  }

  void OnReadDone(bool ok) override {
    if (single_request()) {
      st_->first_read_ok = ok;
      if (method_->inline_unary) {
        run_inline();
        return;
      }
      // The task starts here, on the gRPC thread that holds the request, inside the call's
      // strand; it moves to the runtime's threads only when it first waits. A handler that
      // never waits (Ping, answers from memory) thus answers without any hand-over.
      runtime::StartHereScope here;
      spawn();
      return;
    }
    st_->read_ch->try_send(boost::system::error_code{}, ok);
  }
  void OnWriteDone(bool ok) override {
    if (st_->write_ch) st_->write_ch->try_send(boost::system::error_code{}, ok);
  }
  void OnCancel() override {
    auto st = st_;
    st->ctx.cancelled_.store(true, std::memory_order_release);
    asio::post(st->strand, [st] {
      if (st->started) st->cancel.emit(asio::cancellation_type::terminal);
    });
  }
  void OnDone() override { delete this; }

 private:
  class Writer final : public StreamWriter {
   public:
    Writer(ServerCall* call, std::optional<std::size_t> limit) : call_(call), limit_(limit) {}
    Task<bool> write(pb::Message& item) override {
      if (!error.ok() || call_->st_->ctx.cancelled()) co_return false;
      auto buf = encode_buffer(&item, limit_);
      if (!buf.ok()) {
        error = buf.status();
        co_return false;
      }
      auto st = call_->st_;
      st->out = std::move(*buf);
      call_->StartWrite(&st->out);
      bool ok = co_await wait_done(*st->write_ch);
      co_return ok;
    }
    Status error;

   private:
    ServerCall* call_;
    std::optional<std::size_t> limit_;
  };

  class Reader final : public StreamReader {
   public:
    Reader(ServerCall* call, const pb::Descriptor* type, std::optional<std::size_t> limit,
           std::optional<std::size_t> total_limit)
        : call_(call), type_(type), limit_(limit), total_limit_(total_limit) {}
    Task<Result<MessagePtr>> read() override {
      if (!error.ok()) co_return error;
      if (ended_) co_return MessagePtr();
      auto st = call_->st_;
      call_->StartRead(&st->in);
      bool ok = co_await wait_done(*st->read_ch);
      if (!ok) {
        ended_ = true;
        if (st->ctx.cancelled()) {
          error = absl::CancelledError("call cancelled");
          co_return error;
        }
        co_return MessagePtr();
      }
      total_ += st->in.Length();
      if (total_limit_ && total_ > *total_limit_) {
        error = absl::OutOfRangeError(
            fmt::format("client stream too large: more than {} bytes in total", *total_limit_));
        co_return error;
      }
      MessagePtr m(prototype(type_)->New());
      Status s = decode_buffer(st->in, m.get(), limit_, type_);
      st->in.Clear();
      if (!s.ok()) {
        error = s;
        co_return s;
      }
      co_return m;
    }
    Status error;

   private:
    ServerCall* call_;
    const pb::Descriptor* type_;
    std::optional<std::size_t> limit_;
    std::optional<std::size_t> total_limit_;
    std::size_t total_ = 0;
    bool ended_ = false;
  };

  void finish(const grpc::Status& s) {
    st_->finished = true;
    server_->finished_.fetch_add(1, std::memory_order_relaxed);
    Finish(s);  // `this` may be gone from here on
  }

  void finish_with_reply() {
    st_->finished = true;
    server_->finished_.fetch_add(1, std::memory_order_relaxed);
    StartWriteAndFinish(&st_->out, grpc::WriteOptions(), grpc::Status::OK);
  }

  // Decodes the single request of a unary or server-streaming call, read before the task began.
  Result<MessagePtr> read_single() {
    auto& st = st_;
    if (!st->first_read_ok) {
      if (st->ctx.cancelled()) return absl::CancelledError("call cancelled");
      return absl::InternalError("missing request message");
    }
    MessagePtr req(prototype(method_->request)->New());
    Status s = decode_buffer(st->in, req.get(), svc_->limits().max_decode, method_->request);
    st->in.Clear();
    if (!s.ok()) return s;
    return req;
  }

  // A unary call whose handler may run inline: the whole call on this gRPC thread.
  void run_inline() {
    auto st = st_;
    if (st->ctx.cancelled()) {
      finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
      return;
    }
    if (svc_->internal() && server_->options_.internal_token_check) {
      Status s = server_->options_.internal_token_check(st->ctx);
      if (!s.ok()) {
        finish(to_grpc(s));
        return;
      }
    }
    Result<MessagePtr> req = read_single();
    if (!req.ok()) {
      finish(to_grpc(req.status()));
      return;
    }
    reply_and_finish(run_inline_handler(*method_, st->ctx, std::move(*req)));
  }

  Task<void> drive() {
    auto st = st_;  // the state outlives the reactor
    st->started = true;
    if (st->ctx.cancelled()) {
      finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
      co_return;
    }
    const MethodEntry& m = *method_;
    if (svc_->internal() && server_->options_.internal_token_check) {
      Status s = server_->options_.internal_token_check(st->ctx);
      if (!s.ok()) {
        finish(to_grpc(s));
        co_return;
      }
    }
    switch (m.kind) {
      case schema::CallKind::kUnary: {
        Result<MessagePtr> req = read_single();
        if (!req.ok()) {
          finish(to_grpc(req.status()));
          co_return;
        }
        if (!m.unary) {
          finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
          co_return;
        }
        Result<MessagePtr> reply = co_await m.unary(st->ctx, std::move(*req));
        reply_and_finish(std::move(reply));
        co_return;
      }
      case schema::CallKind::kServerStreaming: {
        Result<MessagePtr> req = read_single();
        if (!req.ok()) {
          finish(to_grpc(req.status()));
          co_return;
        }
        if (!m.server_stream) {
          finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
          co_return;
        }
        Writer writer(this, svc_->limits().max_encode);
        Status s = co_await m.server_stream(st->ctx, std::move(*req), writer);
        if (!writer.error.ok()) s = writer.error;
        if (st->ctx.cancelled() && s.ok()) s = absl::CancelledError("call cancelled");
        finish(to_grpc(s));
        co_return;
      }
      case schema::CallKind::kClientStreaming: {
        if (!m.client_stream) {
          finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
          co_return;
        }
        Reader reader(this, m.request, svc_->limits().max_decode, svc_->client_stream_total_limit());
        Result<MessagePtr> reply = co_await m.client_stream(st->ctx, reader);
        if (!reader.error.ok()) reply = reader.error;
        reply_and_finish(std::move(reply));
        co_return;
      }
      case schema::CallKind::kBidiStreaming:
        finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
        co_return;
    }
  }

  void reply_and_finish(Result<MessagePtr> reply) {
    if (!reply.ok()) {
      finish(to_grpc(reply.status()));
      return;
    }
    if (!*reply || (*reply)->GetDescriptor() != method_->reply) {
      spdlog::error("[RpcServer] handler of {} answered with the wrong message type", st_->ctx.path());
      finish(grpc::Status(grpc::StatusCode::INTERNAL, "handler answered with the wrong message type"));
      return;
    }
    auto buf = encode_buffer(reply->get(), svc_->limits().max_encode);
    if (!buf.ok()) {
      finish(to_grpc(buf.status()));
      return;
    }
    st_->out = std::move(*buf);
    finish_with_reply();
  }

  RpcServer* server_;
  std::shared_ptr<State> st_;
  const ServiceTable* svc_;
  const MethodEntry* method_;
};

// A unary call: gRPC has read the request before the handler starts. The handler's task starts
// on the gRPC thread that runs this constructor, inside the call's strand (see StartHereScope);
// a handler that never waits answers before the constructor returns.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  struct State {
    State(Executor strand_in, grpc::CallbackServerContext* gctx, const std::string& path)
        : strand(strand_in), ctx(gctx, path, strand_in) {}
    Executor strand;
    asio::cancellation_signal cancel;
    CallContext ctx;
    bool finished = false;
    // Set by the task's first step; a cancellation is signalled only after it (see ServerCall).
    bool started = false;
  };

  UnaryCall(RpcServer* server, grpc::CallbackServerContext* gctx, const std::string& path, const ServiceTable* svc,
            const MethodEntry* method, const grpc::ByteBuffer* request, grpc::ByteBuffer* reply)
      : server_(server),
        st_(std::make_shared<State>(method->inline_unary ? server->rt_.executor() : server->rt_.make_start_here_strand(),
                                    gctx, path)),
        svc_(svc),
        method_(method),
        request_(request),
        reply_(reply) {
    server_->started_.fetch_add(1, std::memory_order_relaxed);
    if (method->inline_unary) {
      run_inline();
      return;
    }
    runtime::StartHereScope here;
    spawn();
  }

  void OnCancel() override {
    auto st = st_;
    st->ctx.cancelled_.store(true, std::memory_order_release);
    asio::post(st->strand, [st] {
      if (st->started) st->cancel.emit(asio::cancellation_type::terminal);
    });
  }
  void OnDone() override { delete this; }

 private:
  void spawn() {
    auto st = st_;
    asio::co_spawn(st->strand, drive(), asio::bind_cancellation_slot(st->cancel.slot(), [this, st](std::exception_ptr e) {
                     if (st->finished) return;
                     if (st->ctx.cancelled()) {
                       finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
                       return;
                     }
                     spdlog::error("[RpcServer] handler of {} failed: {}", st->ctx.path(), exception_text(e));
                     finish(grpc::Status(grpc::StatusCode::INTERNAL, "handler failed"));
                   }));
  }

  // The checks every unary call passes before its handler; the decoded request, or the status
  // that ends the call.
  Result<MessagePtr> admit() {
    if (st_->ctx.cancelled()) return absl::CancelledError("call cancelled");
    if (svc_->internal() && server_->options_.internal_token_check) {
      CORVANE_RETURN_IF_ERROR(server_->options_.internal_token_check(st_->ctx));
    }
    MessagePtr req(prototype(method_->request)->New());
    CORVANE_RETURN_IF_ERROR(decode_buffer(*request_, req.get(), svc_->limits().max_decode, method_->request));
    return req;
  }

  void run_inline() {
    Result<MessagePtr> req = admit();
    if (!req.ok()) {
      finish(to_grpc(req.status()));
      return;
    }
    reply_and_finish(run_inline_handler(*method_, st_->ctx, std::move(*req)));
  }

  Task<void> drive() {
    auto st = st_;  // the state outlives the reactor
    st->started = true;
    Result<MessagePtr> req = admit();
    if (!req.ok()) {
      finish(to_grpc(req.status()));
      co_return;
    }
    if (!method_->unary) {
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      co_return;
    }
    Result<MessagePtr> reply = co_await method_->unary(st->ctx, std::move(*req));
    reply_and_finish(std::move(reply));
  }

  void reply_and_finish(Result<MessagePtr> reply) {
    if (!reply.ok()) {
      finish(to_grpc(reply.status()));
      return;
    }
    if (!*reply || (*reply)->GetDescriptor() != method_->reply) {
      spdlog::error("[RpcServer] handler of {} answered with the wrong message type", st_->ctx.path());
      finish(grpc::Status(grpc::StatusCode::INTERNAL, "handler answered with the wrong message type"));
      return;
    }
    auto buf = encode_buffer(reply->get(), svc_->limits().max_encode);
    if (!buf.ok()) {
      finish(to_grpc(buf.status()));
      return;
    }
    *reply_ = std::move(*buf);
    finish(grpc::Status::OK);
  }

  void finish(const grpc::Status& s) {
    st_->finished = true;
    server_->finished_.fetch_add(1, std::memory_order_relaxed);
    Finish(s);  // `this` may be gone from here on
  }

  RpcServer* server_;
  std::shared_ptr<State> st_;
  const ServiceTable* svc_;
  const MethodEntry* method_;
  const grpc::ByteBuffer* request_;
  grpc::ByteBuffer* reply_;
};

// The unary methods of every added service, registered with gRPC by path.
class RpcServer::UnaryService final : public grpc::Service {
 public:
  explicit UnaryService(RpcServer* server) : server_(server) {}

  void add(const std::string& path, const ServiceTable* svc, const MethodEntry* method) {
    const std::string& stored = paths_.emplace_back(path);
    AddMethod(new grpc::internal::RpcServiceMethod(stored.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    RpcServer* server = server_;
    MarkMethodRawCallback(
        count_++, new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                      [server, svc, method, &stored](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* req,
                                                     grpc::ByteBuffer* resp) -> grpc::ServerUnaryReactor* {
                        return new UnaryCall(server, ctx, stored, svc, method, req, resp);
                      }));
  }
  bool empty() const { return count_ == 0; }

 private:
  RpcServer* server_;
  std::deque<std::string> paths_;  // stable: gRPC keeps the names' pointers
  int count_ = 0;
};

class RpcServer::Dispatcher final : public grpc::CallbackGenericService {
 public:
  explicit Dispatcher(RpcServer* server) : server_(server) {}

  Status add(const ServiceTable* svc, UnaryService* unary) {
    for (const auto& m : svc->methods()) {
      std::string path = fmt::format("/{}/{}", svc->service(), m->name);
      if (!routes_.emplace(path, Route{svc, m.get()}).second) {
        return absl::AlreadyExistsError(fmt::format("method path {} added twice", path));
      }
      if (m->kind == schema::CallKind::kUnary) unary->add(path, svc, m.get());
    }
    return Status();
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    auto it = routes_.find(ctx->method());
    if (it == routes_.end()) return new UnknownPathCall();
    return new ServerCall(server_, ctx, it->second.svc, it->second.method);
  }

 private:
  struct Route {
    const ServiceTable* svc;
    const MethodEntry* method;
  };
  RpcServer* server_;
  absl::flat_hash_map<std::string, Route> routes_;
};

RpcServer::RpcServer(runtime::TaskRuntime& rt, ServerOptions options)
    : rt_(rt),
      options_(std::move(options)),
      dispatcher_(std::make_unique<Dispatcher>(this)),
      unary_service_(std::make_unique<UnaryService>(this)) {
  route_protobuf_logs();
}

RpcServer::~RpcServer() { shutdown(); }

Status RpcServer::add_service(std::shared_ptr<ServiceTable> table) {
  if (server_) return absl::FailedPreconditionError("services are added before the server starts");
  CORVANE_RETURN_IF_ERROR(dispatcher_->add(table.get(), unary_service_.get()));
  services_.push_back(std::move(table));
  return Status();
}

Status RpcServer::start(const std::string& address) {
  if (server_) return absl::FailedPreconditionError("server already started");
  // gRPC's own receive limit sits above every service limit, so the per-service check decides
  // and answers with its own text.
  std::size_t largest = kGrpcDefaultReceiveLimit;
  for (const auto& s : services_) {
    if (s->limits().max_decode) largest = std::max(largest, *s->limits().max_decode);
  }
  std::size_t core = std::min<std::size_t>(INT_MAX, largest * 2 + 1024 * 1024);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  if (!unary_service_->empty()) builder.RegisterService(unary_service_.get());
  builder.RegisterCallbackGenericService(dispatcher_.get());
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetMaxReceiveMessageSize(static_cast<int>(core));
  builder.SetMaxSendMessageSize(-1);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    return absl::UnavailableError(fmt::format("failed to bind gRPC server on {}", address));
  }
  if (!options_.internal_token_check && !is_loopback_address(address)) {
    for (const auto& s : services_) {
      if (s->internal()) {
        spdlog::warn("[RpcServer] {} on {} accepts calls without an internal token: CORVANE_INTERNAL_SECRET is not set",
                     s->service(), address);
      }
    }
  }
  stopped_ = false;
  return Status();
}

void RpcServer::shutdown(std::chrono::milliseconds grace) {
  if (!server_ || stopped_) return;
  stopped_ = true;
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
}

}  // namespace corvane::rpc
