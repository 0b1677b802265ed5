#include "test_server/echo_service.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "rpc_test.pb.h"

namespace corvane::rpc::testing {

namespace asio = boost::asio;
using corvane::rpctest::EchoReply;
using corvane::rpctest::EchoRequest;

namespace {

Task<void> sleep_ms(const Executor& ex, int ms) {
  if (ms <= 0) co_return;
  asio::steady_timer t(ex, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

std::shared_ptr<ServiceTable> make_echo_service(MessageLimits limits, bool internal) {
  auto t = std::make_shared<ServiceTable>("corvane.rpctest.Echo", limits, internal);
  (void)t->unary<EchoRequest, EchoReply>("Unary", [](CallContext& ctx, EchoRequest req) -> Task<Result<EchoReply>> {
    co_await sleep_ms(ctx.executor(), req.delay_ms());
    if (req.fail_code() != 0) {
      co_return Status(static_cast<absl::StatusCode>(req.fail_code()), "echo failed");
    }
    EchoReply r;
    r.set_text(req.text());
    r.set_score(req.score());
    r.set_pad(req.pad());
    if (auto v = ctx.header("x-echo")) r.set_text(std::string(*v));
    co_return r;
  });
  (void)t->server_stream<EchoRequest, EchoReply>(
      "ServerStream", [](CallContext& ctx, EchoRequest req, TypedWriter<EchoReply>& out) -> Task<Status> {
        for (uint32_t i = 0; i < req.repeat(); ++i) {
          if (i > 0) co_await sleep_ms(ctx.executor(), req.delay_ms());
          EchoReply r;
          r.set_text(req.text());
          r.set_index(i);
          r.set_pad(req.pad());
          bool ok = co_await out.write(r);
          if (!ok) co_return absl::CancelledError("stream closed");
        }
        if (req.fail_code() != 0) co_return Status(static_cast<absl::StatusCode>(req.fail_code()), "stream failed");
        co_return Status();
      });
  (void)t->add_client_stream(
      "ClientStream", EchoRequest::descriptor(), EchoReply::descriptor(),
      [](CallContext& ctx, StreamReader& in) -> Task<Result<MessagePtr>> {
        auto reply = std::make_unique<EchoReply>();
        for (;;) {
          Result<MessagePtr> m = co_await in.read();
          if (!m.ok()) co_return m.status();
          if (!*m) break;
          auto* req = static_cast<EchoRequest*>(m->get());
          reply->mutable_text()->append(req->text());
          reply->set_index(reply->index() + 1);
        }
        co_return MessagePtr(std::move(reply));
      });
  return t;
}

std::shared_ptr<ServiceTable> make_side_service(MessageLimits limits, bool internal) {
  auto t = std::make_shared<ServiceTable>("corvane.rpctest.Side", limits, internal);
  (void)t->unary<EchoRequest, EchoReply>("Unary", [](CallContext&, EchoRequest req) -> Task<Result<EchoReply>> {
    EchoReply r;
    r.set_text(req.text());
    co_return r;
  });
  return t;
}

}  // namespace corvane::rpc::testing
