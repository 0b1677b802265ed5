#include "network/rpc/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <grpc/compression.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "network/rpc/codec.h"
#include "runtime/channels.h"

namespace corvane::rpc {

namespace asio = boost::asio;
namespace pb = google::protobuf;

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

Task<bool> wait_uncancellable(DoneChannel& ch) {
  auto [ec, ok] = co_await ch.async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  co_return !ec && ok;
}

Status status_of(const grpc::Status& s) {
  if (s.ok()) return Status();
  return Status(static_cast<absl::StatusCode>(s.error_code()), s.error_message());
}

void apply_options(grpc::ClientContext& ctx, const CallOptions& options) {
  if (options.timeout) ctx.set_deadline(std::chrono::system_clock::now() + *options.timeout);
  for (const auto& [k, v] : options.metadata) ctx.AddMetadata(k, v);
}

const pb::Message* prototype(const pb::Descriptor* d) {
  return pb::MessageFactory::generated_factory()->GetPrototype(d);
}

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
  State(runtime::Executor ex, const pb::Descriptor* t) : type(t), read_ch(ex, 1), write_ch(ex, 1), done_ch(ex, 1) {}

  void OnReadDone(bool ok) override { read_ch.try_send(boost::system::error_code{}, ok); }
  void OnWriteDone(bool ok) override { write_ch.try_send(boost::system::error_code{}, ok); }
  void OnDone(const grpc::Status& s) override {
    auto self = std::move(keep);  // may free this when the owner is already gone
    {
      std::lock_guard lk(mu);
      status = s;
      done = true;
    }
    done_ch.try_send(boost::system::error_code{}, true);
  }

  bool is_done() {
    std::lock_guard lk(mu);
    return done;
  }

  Task<Status> final_status() {
    co_await wait_uncancellable(done_ch);
    std::lock_guard lk(mu);
    co_return status_of(status);
  }

  // Reads one message of `type`: the message, nullptr at the clean end, or the failure.
  Task<Result<MessagePtr>> read_one() {
    if (broken) co_return absl::FailedPreconditionError("stream already failed");
    StartRead(&in);
    auto [ec, ok] = co_await read_ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      broken = true;
      ctx.TryCancel();
      co_return absl::CancelledError("call cancelled");
    }
    if (ok) {
      MessagePtr m(prototype(type)->New());
      Status s = decode_buffer(in, m.get(), std::nullopt);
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
  DoneChannel read_ch;
  DoneChannel write_ch;
  DoneChannel done_ch;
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
  bool ok = co_await wait_uncancellable(st_->write_ch);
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
  runtime::OneShotSender<grpc::Status> done;
};
}  // namespace

Task<Result<MessagePtr>> RpcClient::unary(std::string path, google::protobuf::Message& request,
                                          const google::protobuf::Descriptor* reply_type,
                                          CallOptions options) {
  auto buf = encode_buffer(&request, std::nullopt);
  if (!buf.ok()) co_return buf.status();
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<UnaryState>();
  auto [tx, rx] = runtime::make_oneshot<grpc::Status>(ex);
  st->done = std::move(tx);
  st->request = std::move(*buf);
  apply_options(st->ctx, options);
  stub_->UnaryCall(&st->ctx, path, grpc::StubOptions(), &st->request, &st->reply,
                   [st](grpc::Status s) { st->done.send(std::move(s)); });
  std::optional<grpc::Status> s = co_await rx.receive();
  if (!s) {
    st->ctx.TryCancel();
    co_return absl::CancelledError("call cancelled");
  }
  if (!s->ok()) co_return status_of(*s);
  MessagePtr reply(prototype(reply_type)->New());
  Status d = decode_buffer(st->reply, reply.get(), std::nullopt);
  if (!d.ok()) co_return d;
  co_return reply;
}

Task<Result<ServerStreamCall>> RpcClient::server_stream(std::string path, google::protobuf::Message& request,
                                                        const google::protobuf::Descriptor* item_type,
                                                        CallOptions options) {
  auto buf = encode_buffer(&request, std::nullopt);
  if (!buf.ok()) co_return buf.status();
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<ServerStreamCall::State>(ex, item_type);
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
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<ClientStreamCall::State>(ex, reply_type);
  apply_options(st->ctx, options);
  stub_->PrepareBidiStreamingCall(&st->ctx, path, grpc::StubOptions(), st.get());
  st->keep = st;
  st->AddHold();
  st->StartCall();
  co_return ClientStreamCall(std::move(st));
}

}  // namespace corvane::rpc
