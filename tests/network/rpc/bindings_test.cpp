#include "network/rpc/bindings.h"

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "corvane/v1/empty_replies.pb.h"
#include "corvane/v1/kv.pb.h"
#include <absl/strings/match.h>
#include <fmt/format.h>
#include "corvane/v1/metadata.pb.h"
#include "corvane/v1/node.pb.h"
#include "network/rpc/client.h"
#include "run_task.h"
#include "network/rpc/shard_events.h"
#include "schema/method_list.h"
#include "support/test_size.h"

namespace corvane::rpc {
namespace {

namespace asio = boost::asio;
namespace pb = google::protobuf;
using namespace std::chrono_literals;

using testing::run;

TEST(BindingsTest, RefusalAndFamilyTablesCoverEveryPublicMethod) {
  std::map<HandlerFamily, int> a, b;
  for (const auto& m : schema::methods_of(schema::kCorvaneService)) {
    auto fa = handler_family(HandlerSet::kA, m.method);
    auto fb = handler_family(HandlerSet::kB, m.method);
    ASSERT_TRUE(fa && fb) << m.method;
    ++a[*fa];
    ++b[*fb];
  }
  EXPECT_EQ(a[HandlerFamily::kRefused], 35);
  EXPECT_EQ(a[HandlerFamily::kServiceCore], 2);
  EXPECT_EQ(a[HandlerFamily::kKvVector], 98);
  EXPECT_EQ(b[HandlerFamily::kRefused], 23);
  EXPECT_EQ(b[HandlerFamily::kShardEngine], 14);
  EXPECT_EQ(b[HandlerFamily::kServiceCore], 2);
  EXPECT_EQ(b[HandlerFamily::kAgentStateGraph], 32);
  EXPECT_EQ(b[HandlerFamily::kAgentTxnMemory], 64);
  EXPECT_FALSE(handler_family(HandlerSet::kA, "put").has_value());
}

TEST(BindingsTest, GatewayServesBothPublicServicesAndRefusesDataNodeInternals) {
  auto services = make_gateway_services();
  ASSERT_TRUE(services.ok()) << services.status();
  ASSERT_EQ(services->size(), 2u);
  EXPECT_EQ((*services)[0]->methods().size(), 135u);
  EXPECT_EQ((*services)[1]->methods().size(), 45u);
  EXPECT_EQ(gateway_refusal_text("GraphBatchRead"), "graph_batch_read is data-node internal only");
  EXPECT_FALSE(gateway_refusal_text("Put").has_value());
}

TEST(BindingsTest, RaftServiceCapsSnapshotStreamsInEveryClusterMode) {
  const std::size_t cap = snapshot_stream_total_limit(shard_snapshot_max_bytes());
  for (auto mode : {DataNodeMode::kCluster, DataNodeMode::kClusterWithMetadata, DataNodeMode::kShardEngine}) {
    auto services = make_data_node_services(mode);
    ASSERT_TRUE(services.ok()) << services.status();
    auto raft = find_service(mode == DataNodeMode::kShardEngine ? services->raft : services->main,
                             schema::kRaftService);
    ASSERT_NE(raft, nullptr);
    EXPECT_EQ(raft->client_stream_total_limit(), std::optional<std::size_t>(cap));
    // The public service has no client stream to cap.
    EXPECT_FALSE(find_service(services->main, schema::kCorvaneService)->client_stream_total_limit().has_value());
  }
}

class DataNodeServerTest : public ::testing::Test {
 protected:
  void start(DataNodeMode mode) {
    rt.start();
    auto services = make_data_node_services(mode);
    ASSERT_TRUE(services.ok()) << services.status();
    tables = services->main;
    if (auto corvane = find_service(tables, schema::kCorvaneService)) {
      ASSERT_TRUE(corvane
                      ->bind_unary("Put", [](CallContext&, MessagePtr) -> Task<Result<MessagePtr>> {
                        co_return MessagePtr(std::make_unique<v1::PutResponse>());
                      })
                      .ok());
    }
    server = std::make_unique<RpcServer>(rt);
    for (auto& t : tables) ASSERT_TRUE(server->add_service(t).ok());
    ASSERT_TRUE(server->start("127.0.0.1:0").ok());
    client = std::make_unique<RpcClient>(ChannelCache::global().get("127.0.0.1:" + std::to_string(server->port())));
  }
  void TearDown() override {
    if (server) server->shutdown(200ms);
    server.reset();
    rt.stop();
  }

  // Calls `service`/`method` with `request` (an empty request of the listed type by default).
  Status call(std::string_view service, std::string_view method, const pb::Message* request = nullptr) {
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    std::string req_type = "corvane.v1.PingRequest", reply_type = "corvane.v1.PingResponse";
    for (const auto& m : schema::methods_of(service)) {
      if (m.method == method) {
        req_type = std::string(m.request);
        reply_type = std::string(m.reply);
      }
    }
    MessagePtr req(pb::MessageFactory::generated_factory()->GetPrototype(pool->FindMessageTypeByName(req_type))->New());
    if (request) req->CopyFrom(*request);
    std::string path = fmt::format("/{}/{}", service, method);
    auto reply = pool->FindMessageTypeByName(reply_type);
    auto task = [](RpcClient* c, std::string p, MessagePtr r, const pb::Descriptor* d) -> Task<Status> {
      Result<MessagePtr> out = co_await c->unary(p, *r, d);
      co_return out.status();
    };
    return run(rt, task(client.get(), path, std::move(req), reply));
  }

  runtime::TaskRuntime rt{4};
  std::vector<std::shared_ptr<ServiceTable>> tables;
  std::unique_ptr<RpcServer> server;
  std::unique_ptr<RpcClient> client;
};

TEST_F(DataNodeServerTest, ShardEngineRefusalsAndForeignPaths) {
  start(DataNodeMode::kShardEngine);
  Status s = call(schema::kCorvaneService, "Embed");
  EXPECT_EQ(s.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(s.message(), "embed is gateway-only");
  s = call(schema::kCorvaneService, "GraphTemporalJoin");
  EXPECT_EQ(s.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(s.message(), "graph: temporal_join \xe2\x80\x94 use gateway");
  // Served in set b: the default answer until a handler is bound, with no text.
  s = call(schema::kCorvaneService, "AgentStateGet");
  EXPECT_EQ(s.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(s.message(), "");
  for (const auto& m : schema::methods_of(schema::kAgentStateService)) {
    s = call(schema::kAgentStateService, m.method);
    EXPECT_EQ(s.code(), absl::StatusCode::kUnimplemented) << m.method;
    EXPECT_EQ(s.message(), "") << m.method;
  }
  for (std::string_view foreign : {schema::kTollwenService, schema::kRaftService}) {
    s = call(foreign, "GetShards");
    EXPECT_EQ(s.code(), absl::StatusCode::kUnimplemented);
    EXPECT_EQ(s.message(), "");
  }
  EXPECT_EQ(call(schema::kCorvaneService, "Pin").code(), absl::StatusCode::kUnimplemented);
  EXPECT_TRUE(call(schema::kCorvaneService, "Put").ok());
}

TEST_F(DataNodeServerTest, StandaloneServesTemporalJoinAndRefusesAgentStateGet) {
  start(DataNodeMode::kStandalone);
  EXPECT_EQ(call(schema::kCorvaneService, "GraphTemporalJoin").message(), "");
  Status s = call(schema::kCorvaneService, "AgentStateGet");
  EXPECT_EQ(s.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(s.message(),
            "agent_state_get is a data-node (shard-engine) primitive; standalone mode serves agent reads through "
            "the agent RPCs directly");
  EXPECT_EQ(call(schema::kRaftService, "AppendEntries").message(), "");
}

TEST_F(DataNodeServerTest, HostingNodeLimitsTollwenTo4MiBAndCorvaneTo64MiB) {
  start(DataNodeMode::kClusterWithMetadata);
  v1::ReportNodeStatsRequest stats;
  for (int i = 0; i < 5 * 1024; ++i) stats.add_shard_stats()->set_shard_id(1000000000ull + i);
  while (stats.ByteSizeLong() < 5u * 1024 * 1024) {
    auto more = stats;
    stats.MergeFrom(more);
  }
  Status s = call(schema::kTollwenService, "ReportNodeStats", &stats);
  EXPECT_EQ(s.code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(s.message(), fmt::format("Error, decoded message length too large: found {} bytes, the limit is: "
                                     "4194304 bytes",
                                     stats.ByteSizeLong()));
  v1::PutRequest put;
  put.set_value(std::string(5 * 1024 * 1024, 'v'));
  EXPECT_TRUE(call(schema::kCorvaneService, "Put", &put).ok());
  // The three other services are on the same server, MetadataRaftService with only its three paths.
  EXPECT_EQ(call(schema::kMetadataRaftService, "TimeoutNow").code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(call(schema::kTollwenService, "GetShard").code(), absl::StatusCode::kUnimplemented);
}

// ---------------------------------------------------------------------------------------------
// SubscribeShardEvents

class JsonOp : public ShardEventOp {
 public:
  explicit JsonOp(std::string json, bool fails = false) : json_(std::move(json)), fails_(fails) {}
  Result<std::string> to_json() const override {
    if (fails_) return absl::InvalidArgumentError("unserialisable op");
    return json_;
  }

 private:
  std::string json_;
  bool fails_;
};

class FakeSource : public ShardEventSource {
 public:
  runtime::BroadcastReceiver<CommittedOp> subscribe(runtime::Executor ex) override { return tx.subscribe(ex); }
  std::pair<std::vector<std::shared_ptr<const ShardEventOp>>, std::uint64_t> snapshot() override {
    return {snapshot_ops, 7};
  }
  std::uint64_t applied_index() override { return applied.load(); }

  runtime::BroadcastSender<CommittedOp> tx{16};
  std::vector<std::shared_ptr<const ShardEventOp>> snapshot_ops;
  std::atomic<std::uint64_t> applied{7};
};

class ShardEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    auto table = make_service_table(schema::kTollwenService, tollwen_limits(), true);
    ASSERT_TRUE(table.ok());
    ASSERT_TRUE((*table)
                    ->bind_server_stream("SubscribeShardEvents",
                                         [this](CallContext& ctx, MessagePtr, StreamWriter& out) -> Task<Status> {
                                           ShardEventStreamOptions o;
                                           o.heartbeat = 200ms;
                                           co_return co_await serve_shard_events(ctx, source, out, o);
                                         })
                    .ok());
    server = std::make_unique<RpcServer>(rt);
    ASSERT_TRUE(server->add_service(*table).ok());
    ASSERT_TRUE(server->start("127.0.0.1:0").ok());
    client = std::make_unique<RpcClient>(ChannelCache::global().get("127.0.0.1:" + std::to_string(server->port())));
  }
  void TearDown() override {
    server->shutdown(200ms);
    server.reset();
    rt.stop();
  }

  Result<ServerStreamCall> subscribe() {
    auto task = [](RpcClient* c) -> Task<Result<ServerStreamCall>> {
      v1::SubscribeShardEventsRequest req;
      co_return co_await c->server_stream("/corvane.v1.Tollwen/SubscribeShardEvents", req,
                                          v1::ShardEventProto::descriptor());
    };
    return run(rt, task(client.get()));
  }
  Result<v1::ShardEventProto> next(ServerStreamCall& call) {
    auto task = [](ServerStreamCall* c) -> Task<Result<v1::ShardEventProto>> {
      Result<MessagePtr> m = co_await c->next();
      if (!m.ok()) co_return m.status();
      if (!*m) co_return absl::OutOfRangeError("end of stream");
      co_return *static_cast<v1::ShardEventProto*>(m->get());
    };
    return run(rt, task(&call));
  }

  runtime::TaskRuntime rt{4};
  FakeSource source;
  std::unique_ptr<RpcServer> server;
  std::unique_ptr<RpcClient> client;
};

TEST_F(ShardEventsTest, SnapshotThenImmediateHeartbeatThenLiveItems) {
  source.snapshot_ops = {std::make_shared<JsonOp>("{\"a\":1}"), std::make_shared<JsonOp>("{\"b\":2}")};
  auto call = subscribe();
  ASSERT_TRUE(call.ok());
  for (const char* want : {"{\"a\":1}", "{\"b\":2}"}) {
    auto e = next(*call);
    ASSERT_TRUE(e.ok()) << e.status();
    EXPECT_EQ(e->op_json(), want);
    EXPECT_TRUE(e->snapshot());
    EXPECT_EQ(e->seq(), 7u);
  }
  auto hb = next(*call);
  ASSERT_TRUE(hb.ok());
  EXPECT_EQ(hb->op_json(), "");
  EXPECT_FALSE(hb->snapshot());
  EXPECT_EQ(hb->seq(), 7u);
  source.tx.send(CommittedOp{8, std::make_shared<JsonOp>("{\"c\":3}")});
  auto live = next(*call);
  ASSERT_TRUE(live.ok());
  if (live->op_json().empty()) live = next(*call);  // a heartbeat may come first
  EXPECT_EQ(live->op_json(), "{\"c\":3}");
  EXPECT_EQ(live->seq(), 8u);
  source.applied = 8;
  for (int i = 0; i < 3; ++i) {
    auto beat = next(*call);
    ASSERT_TRUE(beat.ok());
    if (beat->op_json().empty()) {
      EXPECT_EQ(beat->seq(), 8u);
      break;
    }
  }
}

TEST_F(ShardEventsTest, StalledReaderEndsWithDataLoss) {
  auto call = subscribe();
  ASSERT_TRUE(call.ok());
  ASSERT_TRUE(next(*call).ok());  // the first heartbeat
  // The reader stalls while far more than the 64-item channel, the 16-slot broadcast ring and
  // the transport's buffers can hold is committed.
  std::string big(4096, 'x');
  for (std::uint64_t i = 0; i < 5000; ++i) {
    source.tx.send(CommittedOp{100 + i, std::make_shared<JsonOp>(big)});
    if (i % 100 == 0) std::this_thread::sleep_for(1ms);
  }
  Status end;
  for (int i = 0; i < 6000; ++i) {
    auto e = next(*call);
    if (!e.ok()) {
      end = e.status();
      break;
    }
  }
  EXPECT_EQ(end.code(), absl::StatusCode::kDataLoss);
  EXPECT_TRUE(absl::StartsWith(end.message(), "lagged ")) << end;
  EXPECT_TRUE(absl::EndsWith(end.message(), " events, please reconnect")) << end;
}

TEST_F(ShardEventsTest, UnserialisableOperationEndsTheStreamInsteadOfBeingSkipped) {
  source.snapshot_ops = {std::make_shared<JsonOp>("{}"), std::make_shared<JsonOp>("", true)};
  auto call = subscribe();
  ASSERT_TRUE(call.ok());
  ASSERT_TRUE(next(*call).ok());
  auto e = next(*call);
  EXPECT_EQ(e.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(e.status().message(), "subscribe_shard_events: snapshot serialise failed: unserialisable op");
}


// Resident set size of this process in bytes.
std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(ShardEventsTest, CancelledSubscribersLeaveNoFeedingTaskBehind) {
  // Committed operations keep flowing while subscribers come, read a little and cancel, so
  // each feeding task is cancelled in the middle of its work (waiting for an item, for room in
  // its channel or for the stream to take a write).
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto op = std::make_shared<JsonOp>("{\"k\":1}");
    for (std::uint64_t i = 100; !done.load(); ++i) {
      source.tx.send(CommittedOp{i, op});
      std::this_thread::sleep_for(200us);
    }
  });
  struct StopWriter {
    std::atomic<bool>& done;
    std::thread& writer;
    ~StopWriter() {
      done = true;
      writer.join();
    }
  } stop_writer{done, writer};
  const int cycles = ::corvane::testing::long_run() ? 5000 : 1000;
  std::size_t rss_early = 0;
  for (int i = 0; i < cycles; ++i) {
    auto call = subscribe();
    ASSERT_TRUE(call.ok()) << call.status();
    // A subscriber that falls behind is ended with DATA_LOSS: another way out of the handler,
    // which must leave nothing behind either.
    for (int k = 0; k < i % 3; ++k) {
      if (!next(*call).ok()) break;
    }
    call->cancel();
    if (i == cycles / 5) rss_early = rss_bytes();
  }
  bool drained = false;
  for (int i = 0; i < 500 && !drained; ++i) {
    drained = source.tx.receiver_count() == 0 && server->calls_started() == server->calls_finished();
    if (!drained) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(source.tx.receiver_count(), 0u);
  EXPECT_EQ(server->calls_started(), server->calls_finished());
  // Each leaked task held a receiver and a 64-item channel; a flat resident size shows no
  // other per-subscriber state stays behind. (ASan's quarantine keeps freed blocks resident.)
#if !defined(__SANITIZE_ADDRESS__) && !(defined(__has_feature) && __has_feature(address_sanitizer))
  const std::size_t rss_late = rss_bytes();
  EXPECT_LT(rss_late, rss_early + 16u * 1024 * 1024) << "early " << rss_early << " late " << rss_late;
#endif
}

}  // namespace
}  // namespace corvane::rpc
