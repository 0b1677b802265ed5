#include <chrono>
#include <future>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "network/rpc/client.h"
#include "run_task.h"
#include "network/rpc/internal_token_check.h"
#include "network/rpc/server.h"
#include "rpc_test.pb.h"
#include "test_server/echo_service.h"

namespace corvane::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::rpctest::EchoReply;
using corvane::rpctest::EchoRequest;
using corvane::rpctest::Leaf;

using testing::run;

class ServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    server = std::make_unique<RpcServer>(rt, options());
    ASSERT_TRUE(server->add_service(testing::make_echo_service(MessageLimits{1 << 20, 1 << 20}, internal())).ok());
    ASSERT_TRUE(server->add_service(testing::make_side_service(tollwen_limits())).ok());
    ASSERT_TRUE(server->start("127.0.0.1:0").ok());
    client = std::make_unique<RpcClient>(ChannelCache::global().get("127.0.0.1:" + std::to_string(server->port())));
  }
  void TearDown() override {
    // The order that does not hang: server shutdown while the runtime runs, then the runtime.
    server->shutdown(200ms);
    server.reset();
    rt.stop();
  }
  virtual ServerOptions options() { return {}; }
  virtual bool internal() { return false; }

  Result<EchoReply> echo(EchoRequest req, CallOptions opts = {}) {
    return run(rt, client->call<EchoReply>("/corvane.rpctest.Echo/Unary", req, opts));
  }

  runtime::TaskRuntime rt{4};
  std::unique_ptr<RpcServer> server;
  std::unique_ptr<RpcClient> client;
};

TEST_F(ServerClientTest, UnaryRoundTripWithMetadataAndHandlerStatus) {
  EchoRequest req;
  req.set_text("hello");
  req.set_score(2.5);
  auto r = echo(req);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->text(), "hello");
  EXPECT_EQ(r->score(), 2.5);

  CallOptions with_header;
  with_header.metadata = {{"x-echo", "from header"}};
  EXPECT_EQ(echo(req, with_header)->text(), "from header");

  req.set_fail_code(static_cast<int>(absl::StatusCode::kFailedPrecondition));
  r = echo(req);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(r.status().message(), "echo failed");
}

TEST_F(ServerClientTest, ReplyThatDoesNotDecodeFailsTheCaller) {
  EchoRequest req;
  req.set_score(1.5);  // field 3, 64-bit; Leaf's field 3 is a varint
  auto r = run(rt, client->call<Leaf>("/corvane.rpctest.Echo/Unary", req));
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(r.status().message(),
            "failed to decode Protobuf message: Leaf.big: invalid wire type: SixtyFourBit (expected Varint)");
}

TEST_F(ServerClientTest, UnknownPathIsUnimplementedWithoutText) {
  EchoRequest req;
  auto r = run(rt, client->call<EchoReply>("/corvane.rpctest.Echo/unary", req));
  EXPECT_EQ(r.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(r.status().message(), "");
}

TEST_F(ServerClientTest, ServerStreamDeliversItemsThenStatus) {
  auto collect = [this](EchoRequest req) -> Task<std::pair<int, Status>> {
    auto call = co_await client->server_stream("/corvane.rpctest.Echo/ServerStream", req, EchoReply::descriptor());
    if (!call.ok()) co_return std::pair<int, Status>{0, call.status()};
    int n = 0;
    for (;;) {
      Result<MessagePtr> item = co_await call->next();
      if (!item.ok()) co_return std::pair<int, Status>{n, item.status()};
      if (!*item) co_return std::pair<int, Status>{n, Status()};
      EXPECT_EQ(static_cast<EchoReply*>(item->get())->index(), static_cast<uint32_t>(n));
      ++n;
    }
  };
  EchoRequest req;
  req.set_repeat(5);
  auto [n, st] = run(rt, collect(req));
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(st.ok()) << st;
  req.set_repeat(0);
  std::tie(n, st) = run(rt, collect(req));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(st.ok());
  req.set_repeat(2);
  req.set_fail_code(static_cast<int>(absl::StatusCode::kDataLoss));
  std::tie(n, st) = run(rt, collect(req));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(st.code(), absl::StatusCode::kDataLoss);
}

TEST_F(ServerClientTest, ClientStreamJoinsMessages) {
  auto send = [this]() -> Task<Result<MessagePtr>> {
    auto call = co_await client->client_stream("/corvane.rpctest.Echo/ClientStream", EchoReply::descriptor());
    if (!call.ok()) co_return call.status();
    for (const char* t : {"a", "b", "c"}) {
      EchoRequest m;
      m.set_text(t);
      bool ok = co_await call->write(m);
      EXPECT_TRUE(ok);
    }
    co_return co_await call->finish();
  };
  auto r = run(rt, send());
  ASSERT_TRUE(r.ok()) << r.status();
  auto* reply = static_cast<EchoReply*>(r->get());
  EXPECT_EQ(reply->text(), "abc");
  EXPECT_EQ(reply->index(), 3u);
}

TEST_F(ServerClientTest, DeadlineAndCallerCancellationStopTheServerHandler) {
  EchoRequest slow;
  slow.set_delay_ms(3000);
  CallOptions opts;
  opts.timeout = 100ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = echo(slow, opts);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded);

  // A caller that gives up (the timer wins) cancels its call.
  auto race = [this, slow]() -> Task<int> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    auto which = co_await (client->call<EchoReply>("/corvane.rpctest.Echo/Unary", slow) ||
                           t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(which.index());
  };
  EXPECT_EQ(run(rt, race()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Both server handlers end long before their 3 s wait.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (server->calls_finished() < server->calls_started() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server->calls_finished(), server->calls_started());
}

TEST_F(ServerClientTest, ShutdownCancelsInFlightCallsAfterGrace) {
  EchoRequest slow;
  slow.set_delay_ms(5000);
  std::promise<Result<EchoReply>> p;
  auto f = p.get_future();
  asio::co_spawn(rt.make_strand(), client->call<EchoReply>("/corvane.rpctest.Echo/Unary", slow),
                 [&p](std::exception_ptr, Result<EchoReply> r) { p.set_value(std::move(r)); });
  while (server->calls_started() == 0) std::this_thread::sleep_for(5ms);
  auto t0 = std::chrono::steady_clock::now();
  server->shutdown(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto r = f.get();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(server->calls_finished(), server->calls_started());
}

TEST_F(ServerClientTest, ClientStreamTotalIsCappedWhenConfigured) {
  // Built on a server of its own: limits are fixed before a server starts.
  runtime::TaskRuntime rt2{2};
  rt2.start();
  auto table = testing::make_echo_service(MessageLimits{1 << 20, 1 << 20});
  table->set_client_stream_total_limit(10);
  auto srv = std::make_unique<RpcServer>(rt2);
  ASSERT_TRUE(srv->add_service(table).ok());
  ASSERT_TRUE(srv->start("127.0.0.1:0").ok());
  RpcClient c(ChannelCache::global().get("127.0.0.1:" + std::to_string(srv->port())));
  auto send = [&c](int n) -> Task<Result<MessagePtr>> {
    auto call = co_await c.client_stream("/corvane.rpctest.Echo/ClientStream", EchoReply::descriptor());
    if (!call.ok()) co_return call.status();
    for (int i = 0; i < n; ++i) {
      EchoRequest m;
      m.set_text("abc");  // 5 bytes each
      bool ok = co_await call->write(m);
      if (!ok) break;
    }
    co_return co_await call->finish();
  };
  EXPECT_TRUE(run(rt2, send(2)).ok());
  auto r = run(rt2, send(3));
  EXPECT_EQ(r.status().code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(r.status().message(), "client stream too large: more than 10 bytes in total");
  srv->shutdown(100ms);
  srv.reset();
  rt2.stop();
}

TEST(ServerFailureTest, ThrowingOrMistypedHandlersFinishWithInternal) {
  runtime::TaskRuntime rt{2};
  rt.start();
  auto table = std::make_shared<ServiceTable>("corvane.rpctest.Side", MessageLimits{});
  ASSERT_TRUE(table
                  ->add_unary("Unary", EchoRequest::descriptor(), EchoReply::descriptor(),
                              [](CallContext&, MessagePtr m) -> Task<Result<MessagePtr>> {
                                if (static_cast<EchoRequest*>(m.get())->text() == "throw") {
                                  throw std::runtime_error("boom");
                                }
                                co_return MessagePtr(std::make_unique<EchoRequest>());  // wrong reply type
                              })
                  .ok());
  auto srv = std::make_unique<RpcServer>(rt);
  ASSERT_TRUE(srv->add_service(table).ok());
  ASSERT_TRUE(srv->start("127.0.0.1:0").ok());
  RpcClient c(ChannelCache::global().get("127.0.0.1:" + std::to_string(srv->port())));
  EchoRequest req;
  req.set_text("throw");
  auto r = run(rt, c.call<EchoReply>("/corvane.rpctest.Side/Unary", req));
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(r.status().message(), "handler failed");
  req.set_text("mistyped");
  r = run(rt, c.call<EchoReply>("/corvane.rpctest.Side/Unary", req));
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(srv->calls_finished(), srv->calls_started());
  srv->shutdown(100ms);
  srv.reset();
  rt.stop();
}

TEST(ServerInlineTest, InlineHandlersGetTheSameFrontAndBackEnd) {
  runtime::TaskRuntime rt{2};
  rt.start();
  auto table = std::make_shared<ServiceTable>("corvane.rpctest.Side", MessageLimits{64, 1 << 20}, /*internal=*/true);
  ASSERT_TRUE(table->add_unary("Unary", EchoRequest::descriptor(), EchoReply::descriptor(), nullptr).ok());
  ASSERT_TRUE(table
                  ->bind_unary_inline("Unary",
                                      [](CallContext&, MessagePtr m) -> Result<MessagePtr> {
                                        const auto& req = *static_cast<EchoRequest*>(m.get());
                                        if (req.text() == "throw") throw std::runtime_error("boom");
                                        if (req.text() == "fail") return absl::NotFoundError("no such thing");
                                        auto reply = std::make_unique<EchoReply>();
                                        reply->set_text(req.text());
                                        return MessagePtr(std::move(reply));
                                      })
                  .ok());
  ServerOptions opts;
  opts.internal_token_check = [](const CallContext& ctx) -> Status {
    if (ctx.header(kInternalTokenHeader) == "good") return Status();
    return absl::UnauthenticatedError("missing or invalid internal token");
  };
  auto srv = std::make_unique<RpcServer>(rt, opts);
  ASSERT_TRUE(srv->add_service(table).ok());
  ASSERT_TRUE(srv->start("127.0.0.1:0").ok());
  RpcClient c(ChannelCache::global().get("127.0.0.1:" + std::to_string(srv->port())));
  CallOptions good;
  good.metadata = {{"x-corvane-internal-token", "good"}};
  auto call = [&](std::string text, CallOptions o) {
    EchoRequest req;
    req.set_text(std::move(text));
    return run(rt, c.call<EchoReply>("/corvane.rpctest.Side/Unary", req, o));
  };
  struct Case {
    std::string text;
    bool token;
    absl::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"hi", true, absl::StatusCode::kOk, ""},
      {"hi", false, absl::StatusCode::kUnauthenticated, "missing or invalid internal token"},
      {"fail", true, absl::StatusCode::kNotFound, "no such thing"},
      {"throw", true, absl::StatusCode::kInternal, "handler failed"},
      {std::string(70, 'x'), true, absl::StatusCode::kOutOfRange,
       "Error, decoded message length too large: found 72 bytes, the limit is: 64 bytes"},
      {"a\xff", true, absl::StatusCode::kInternal,
       "failed to decode Protobuf message: EchoRequest.text: invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& k : cases) {
    auto r = call(k.text, k.token ? good : CallOptions{});
    EXPECT_EQ(r.status().code(), k.code) << k.text;
    if (r.ok()) {
      EXPECT_EQ(r->text(), k.text);
    } else {
      EXPECT_EQ(r.status().message(), k.message);
    }
  }
  EXPECT_EQ(srv->calls_finished(), srv->calls_started());
  srv->shutdown(100ms);
  srv.reset();
  rt.stop();
}

class InternalTokenTest : public ServerClientTest {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    o.internal_token_check = [](const CallContext& ctx) -> Status {
      auto token = ctx.header(kInternalTokenHeader);
      if (token && *token == "good") return Status();
      return absl::UnauthenticatedError("missing or invalid internal token");
    };
    return o;
  }
  bool internal() override { return true; }
};

TEST_F(InternalTokenTest, InternalServicesCheckTheTokenOthersDoNot) {
  EchoRequest req;
  req.set_text("x");
  EXPECT_EQ(echo(req).status().code(), absl::StatusCode::kUnauthenticated);
  CallOptions bad;
  bad.metadata = {{"x-corvane-internal-token", "bad"}};
  EXPECT_EQ(echo(req, bad).status().code(), absl::StatusCode::kUnauthenticated);
  CallOptions good;
  good.metadata = {{"x-corvane-internal-token", "good"}};
  EXPECT_TRUE(echo(req, good).ok());
  auto side = run(rt, client->call<EchoReply>("/corvane.rpctest.Side/Unary", req));
  EXPECT_TRUE(side.ok()) << side.status();
}

const auth::InternalTokenKeys& test_keys() {
  static const auth::InternalTokenKeys k = *auth::InternalTokenKeys::from_secret("a-test-secret-of-at-least-32-bytes!!");
  return k;
}

class SignedTokenTest : public ServerClientTest {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    o.internal_token_check = make_internal_token_check(test_keys());
    return o;
  }
  bool internal() override { return true; }
};

TEST_F(SignedTokenTest, OnlyAValidSignedTokenPasses) {
  auth::InternalClaims claims;
  claims.jti = "j1";
  claims.iss = "gateway";
  claims.sub = "svc";
  claims.iat = static_cast<uint64_t>(std::time(nullptr));
  claims.exp = claims.iat + 120;
  claims.tid = "123e4567-e89b-12d3-a456-426614174000";
  claims.uid = "123e4567-e89b-12d3-a456-426614174001";
  std::string token = auth::encode_internal_token(test_keys(), claims);
  EchoRequest req;
  CallOptions good;
  good.metadata = {{"x-corvane-internal-token", token}};
  EXPECT_TRUE(echo(req, good).ok());
  CallOptions forged;
  forged.metadata = {{"x-corvane-internal-token", token.substr(0, token.size() - 2) + "xx"}};
  auto r = echo(req, forged);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kUnauthenticated);
  EXPECT_EQ(r.status().message(), "invalid internal token");
  EXPECT_EQ(echo(req).status().message(), "missing internal token");
}

TEST(RpcHelpersTest, CredentialHeadersAreRedactedInLogs) {
  std::string a = "authorization", av = "Bearer secret-token", t = "x-corvane-internal-token", tv = "tok",
              n = "x-corvane-namespace", nv = "ns1";
  std::multimap<grpc::string_ref, grpc::string_ref> md{{a, av}, {t, tv}, {n, nv}};
  std::string line = metadata_for_log(md);
  EXPECT_EQ(line.find("secret-token"), std::string::npos);
  EXPECT_EQ(line.find("tok,"), std::string::npos);
  EXPECT_NE(line.find("x-corvane-namespace=ns1"), std::string::npos);
  EXPECT_NE(line.find("authorization=<redacted>"), std::string::npos);
}

TEST(RpcHelpersTest, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1:9379", "127.1.2.3:1", "localhost:80", "[::1]:8379"}) EXPECT_TRUE(is_loopback_address(a)) << a;
  for (const char* a : {"0.0.0.0:9379", "10.0.0.1:1", "[::]:8379", "example.org:1"}) EXPECT_FALSE(is_loopback_address(a)) << a;
}

TEST(RpcHelpersTest, ChannelsAreCachedPerAddress) {
  auto a = ChannelCache::global().get("127.0.0.1:1");
  EXPECT_EQ(a, ChannelCache::global().get("http://127.0.0.1:1"));
  EXPECT_NE(a, ChannelCache::global().get("127.0.0.1:2"));
}

}  // namespace
}  // namespace corvane::rpc
