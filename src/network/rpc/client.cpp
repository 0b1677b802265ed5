#include "network/rpc/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <grpc/compression.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "network/rpc/codec.h"

namespace corvane::rpc {

namespace asio = boost::asio;
namespace pb = google::protobuf;

namespace {

// A one-slot signal from gRPC's threads to one waiting coroutine. It holds nothing bound to
// the runtime (no channel, timer or strand), so the call state that owns it may be released on
// any thread at any time, also after the runtime is gone; a waiter is resumed through a post to
// its own executor. A cancelled waiter runs `on_cancel` (which asks gRPC to cancel the call)
// and keeps waiting for gRPC's answer, which then comes promptly.
class GrpcSignal {
 public:
  void set(bool ok) {
    std::unique_lock lk(mu_);
    if (waiter_) {
      auto fire = std::move(waiter_);
      waiter_ = nullptr;
      lk.unlock();
      fire(ok);
      return;
    }
    value_ = ok;
  }

  Task<bool> wait(std::function<void()> on_cancel = {}) {
    bool ok = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this, on_cancel = std::move(on_cancel)](auto handler) mutable {
          using Handler = decltype(handler);
          auto hp = std::make_shared<Handler>(std::move(handler));
          auto ex = asio::get_associated_executor(*hp);
          std::function<void(bool)> fire = [hp, ex](bool ok) {
            asio::post(ex, [hp, ok]() {
              asio::get_associated_cancellation_slot(*hp).clear();
              std::move (*hp)(ok);
            });
          };
          std::unique_lock lk(mu_);
          if (value_) {
            bool v = *value_;
            value_.reset();
            lk.unlock();
            fire(v);
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(*hp);
          if (on_cancel && slot.is_connected()) {
            slot.assign([on_cancel](asio::cancellation_type) { on_cancel(); });
          }
          waiter_ = std::move(fire);
        },
        asio::use_awaitable);
    co_return ok;
  }

 private:
  std::mutex mu_;
  std::optional<bool> value_;
  std::function<void(bool)> waiter_;
};

Status status_of(const grpc::Status& s) {
  if (s.ok()) return Status();
  return Status(static_cast<absl::StatusCode>(s.error_code()), s.error_message());
}

void apply_options(grpc::ClientContext& ctx, const CallOptions& options) {
  if (options.timeout) ctx.set_deadline(std::chrono::system_clock::now() + *options.timeout);
  for (const auto& [k, v] : options.metadata) ctx.AddMetadata(k, v);
}

const pb::Message* prototype(const pb::Descriptor* d) { return message_prototype(d); }

}  // namespace

grpc::ChannelArguments client_channel_arguments() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kClientMaxReceiveMessageSize);
  args.SetMaxSendMessageSize(-1);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  // Only identity: compressed replies are neither asked for nor accepted.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  return args;
}

ChannelCache& ChannelCache::global() {
  static ChannelCache* cache = new ChannelCache();
  return *cache;
}

std::shared_ptr<grpc::Channel> ChannelCache::get(const std::string& address) {
  std::string target = address;
  if (target.rfind("http://", 0) == 0) target = target.substr(7);
  std::lock_guard lk(mu_);
  auto it = channels_.find(target);
  if (it != channels_.end()) return it->second;
  auto ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), client_channel_arguments());
  channels_.emplace(target, ch);
  return ch;
}

void ChannelCache::evict(const std::string& address) {
  std::string target = address;
  if (target.rfind("http://", 0) == 0) target = target.substr(7);
  std::lock_guard lk(mu_);
  channels_.erase(target);
}

// ---------------------------------------------------------------------------------------------
// Streams: one bidi reactor per call, kept alive by itself until gRPC is done with it.

struct ServerStreamCall::State : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  explicit State(const pb::Descriptor* t) : type(t) {}

  void OnReadDone(bool ok) override { read_sig.set(ok); }
  void OnWriteDone(bool ok) override { write_sig.set(ok); }
  void OnDone(const grpc::Status& s) override {
    auto self = std::move(keep);  // may free this when the owner is already gone
    {
      std::lock_guard lk(mu);
      status = s;
      done = true;
    }
    done_sig.set(true);
  }

  bool is_done() {
    std::lock_guard lk(mu);
    return done;
  }

  Task<Status> final_status() {
    co_await done_sig.wait();
    std::lock_guard lk(mu);
    co_return status_of(status);
  }

  // Reads one message of `type`: the message, nullptr at the clean end, or the failure.
  Task<Result<MessagePtr>> read_one() {
    if (broken) co_return absl::FailedPreconditionError("stream already failed");
    StartRead(&in);
    bool ok = co_await read_sig.wait([this] { ctx.TryCancel(); });
    if (ok) {
      MessagePtr m(prototype(type)->New());
      Status s = decode_buffer(in, m.get(), std::nullopt, type);
      in.Clear();
      if (!s.ok()) {
        broken = true;
        ctx.TryCancel();
        co_return s;
      }
      co_return m;
    }
    broken = true;
    release_hold();
    Status s = co_await final_status();
    if (!s.ok()) co_return s;
    co_return MessagePtr();
  }

  // The hold keeps gRPC from finishing the call while we may still start a read or write from
  // outside its callbacks; it is released once nothing more will be started.
  void release_hold() {
    if (hold_released) return;
    hold_released = true;
    RemoveHold();
  }

  grpc::ClientContext ctx;
  const pb::Descriptor* type;
  grpc::ByteBuffer out;
  grpc::ByteBuffer in;
  GrpcSignal read_sig;
  GrpcSignal write_sig;
  GrpcSignal done_sig;
  std::mutex mu;
  grpc::Status status;
  bool done = false;
  bool broken = false;
  bool hold_released = false;
  std::shared_ptr<State> keep;
};

struct ClientStreamCall::State : ServerStreamCall::State {
  using ServerStreamCall::State::State;
  bool half_closed = false;
};

ServerStreamCall::~ServerStreamCall() { cancel(); }

void ServerStreamCall::cancel() {
  if (!st_) return;
  if (!st_->is_done()) st_->ctx.TryCancel();
  st_->release_hold();
}

Task<Result<MessagePtr>> ServerStreamCall::next() { return st_->read_one(); }

ClientStreamCall::~ClientStreamCall() { cancel(); }

void ClientStreamCall::cancel() {
  if (!st_) return;
  if (!st_->is_done()) st_->ctx.TryCancel();
  st_->release_hold();
}

Task<bool> ClientStreamCall::write(google::protobuf::Message& item) {
  if (st_->half_closed || st_->broken || st_->is_done()) co_return false;
  auto buf = encode_buffer(&item, std::nullopt);
  if (!buf.ok()) co_return false;
  st_->out = std::move(*buf);
  st_->StartWrite(&st_->out);
  bool ok = co_await st_->write_sig.wait();
  if (!ok) st_->broken = true;
  co_return ok;
}

Task<Result<MessagePtr>> ClientStreamCall::finish() {
  if (!st_->half_closed) {
    st_->half_closed = true;
    st_->StartWritesDone();
  }
  Result<MessagePtr> reply = co_await st_->read_one();
  st_->release_hold();
  if (!reply.ok()) co_return reply;
  Status s = co_await st_->final_status();
  if (!s.ok()) co_return s;
  if (!*reply) co_return absl::InternalError("missing reply message");
  co_return reply;
}

// ---------------------------------------------------------------------------------------------

RpcClient::RpcClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(std::make_shared<grpc::GenericStub>(channel_)) {
  route_protobuf_logs();
}

namespace {
struct UnaryState {
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer reply;
  grpc::Status status;
  GrpcSignal done;
};
}  // namespace

Task<Result<MessagePtr>> RpcClient::unary(std::string path, google::protobuf::Message& request,
                                          const google::protobuf::Descriptor* reply_type,
                                          CallOptions options) {
  auto buf = encode_buffer(&request, std::nullopt);
  if (!buf.ok()) co_return buf.status();
  auto st = std::make_shared<UnaryState>();
  st->request = std::move(*buf);
  apply_options(st->ctx, options);
  stub_->UnaryCall(&st->ctx, path, grpc::StubOptions(), &st->request, &st->reply, [st](grpc::Status s) {
    st->status = std::move(s);
    st->done.set(true);
  });
  co_await st->done.wait([st] { st->ctx.TryCancel(); });
  if (!st->status.ok()) co_return status_of(st->status);
  MessagePtr reply(prototype(reply_type)->New());
  Status d = decode_buffer(st->reply, reply.get(), std::nullopt, reply_type);
  if (!d.ok()) co_return d;
  co_return reply;
}

Task<Result<ServerStreamCall>> RpcClient::server_stream(std::string path, google::protobuf::Message& request,
                                                        const google::protobuf::Descriptor* item_type,
                                                        CallOptions options) {
  auto buf = encode_buffer(&request, std::nullopt);
  if (!buf.ok()) co_return buf.status();
  auto st = std::make_shared<ServerStreamCall::State>(item_type);
  apply_options(st->ctx, options);
  st->out = std::move(*buf);
  stub_->PrepareBidiStreamingCall(&st->ctx, path, grpc::StubOptions(), st.get());
  st->keep = st;
  st->AddHold();
  st->StartWriteLast(&st->out, grpc::WriteOptions());
  st->StartCall();
  co_return ServerStreamCall(std::move(st));
}

Task<Result<ClientStreamCall>> RpcClient::client_stream(std::string path,
                                                        const google::protobuf::Descriptor* reply_type,
                                                        CallOptions options) {
  auto st = std::make_shared<ClientStreamCall::State>(reply_type);
  apply_options(st->ctx, options);
  stub_->PrepareBidiStreamingCall(&st->ctx, path, grpc::StubOptions(), st.get());
  st->keep = st;
  st->AddHold();
  st->StartCall();
  co_return ClientStreamCall(std::move(st));
}

}  // namespace corvane::rpc
