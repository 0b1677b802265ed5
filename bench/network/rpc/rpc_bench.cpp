// Ping through the RPC layer beside Ping through plain generated gRPC (same process, same
// client driver), and the cost of the wire check next to libprotobuf's Parse.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "corvane/v1/corvane_service.grpc.pb.h"
#include "corvane/v1/empty_replies.pb.h"
#include "corvane/v1/kv.pb.h"
#include "corvane/v1/kv_replies.pb.h"
#include "corvane/v1/node.pb.h"
#include "corvane/v1/vector.pb.h"
#include "network/rpc/bindings.h"
#include "network/rpc/client.h"
#include "network/rpc/codec.h"
#include "network/rpc/wire_validator.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Plain generated callback service answering Ping.
class PlainPing final : public v1::Corvane::CallbackService {
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx, const v1::PingRequest*, v1::PingResponse*) override {
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

struct Servers {
  Servers() {
    rt.start();
    auto table = rpc::make_service_table(schema::kCorvaneService, rpc::data_service_limits(), false);
    (void)(*table)->bind_unary("Ping", [](rpc::CallContext&, rpc::MessagePtr) -> rpc::Task<Result<rpc::MessagePtr>> {
      co_return rpc::MessagePtr(std::make_unique<v1::PingResponse>());
    });
    layer = std::make_unique<rpc::RpcServer>(rt);
    (void)layer->add_service(*table);
    (void)layer->start("127.0.0.1:0");
    auto inline_table = rpc::make_service_table(schema::kCorvaneService, rpc::data_service_limits(), false);
    (void)(*inline_table)->bind_unary_inline("Ping", [](rpc::CallContext&, rpc::MessagePtr) -> Result<rpc::MessagePtr> {
      return rpc::MessagePtr(std::make_unique<v1::PingResponse>());
    });
    layer_inline = std::make_unique<rpc::RpcServer>(rt);
    (void)layer_inline->add_service(*inline_table);
    (void)layer_inline->start("127.0.0.1:0");
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &plain_port);
    b.RegisterService(&plain_service);
    plain = b.BuildAndStart();
  }
  ~Servers() {
    layer->shutdown(std::chrono::milliseconds(100));
    layer_inline->shutdown(std::chrono::milliseconds(100));
    plain->Shutdown();
    layer.reset();
    layer_inline.reset();
    rt.stop();
  }
  runtime::TaskRuntime rt{4};
  std::unique_ptr<rpc::RpcServer> layer;         // Ping as a task on the runtime
  std::unique_ptr<rpc::RpcServer> layer_inline;  // Ping inline on the gRPC thread
  PlainPing plain_service;
  std::unique_ptr<grpc::Server> plain;
  int plain_port = 0;
};

Servers& servers() {
  static Servers* s = new Servers();
  return *s;
}

struct Run {
  double calls_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Keeps `concurrency` Ping calls in flight for `duration`; records each call's latency.
Run drive(int port, int concurrency, std::chrono::milliseconds duration) {
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                           rpc::client_channel_arguments());
  grpc::GenericStub stub(channel);
  const std::string path = "/corvane.v1.Corvane/Ping";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> lat;
  lat.reserve(1 << 20);
  std::atomic<int> active{0};
  auto deadline = Clock::now() + duration;
  struct Call {
    grpc::ClientContext ctx;
    grpc::ByteBuffer req, resp;
    Clock::time_point t0;
  };
  std::function<void()> start_one;
  start_one = [&] {
    auto* c = new Call();
    grpc::Slice empty("");
    c->req = grpc::ByteBuffer(&empty, 1);
    c->t0 = Clock::now();
    active.fetch_add(1);
    stub.UnaryCall(&c->ctx, path, grpc::StubOptions(), &c->req, &c->resp, [&, c](grpc::Status s) {
      double us = std::chrono::duration<double, std::micro>(Clock::now() - c->t0).count();
      delete c;
      bool again;
      {
        std::lock_guard lk(mu);
        if (s.ok()) lat.push_back(us);
        again = Clock::now() < deadline;
      }
      if (again) start_one();
      if (active.fetch_sub(1) == 1) {
        std::lock_guard lk(mu);
        cv.notify_all();
      }
    });
  };
  auto t0 = Clock::now();
  for (int i = 0; i < concurrency; ++i) start_one();
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return active.load() == 0; });
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(lat.begin(), lat.end());
  Run r;
  r.calls_per_s = lat.size() / secs;
  r.p50_us = lat.empty() ? 0 : lat[lat.size() / 2];
  r.p99_us = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Ping through the layer (a coroutine handler, and an inline one) beside plain generated gRPC.
// Same settings on every side: one process, loopback, insecure channel with the client channel
// arguments of the layer, gRPC's default server threads, an empty PingRequest answered with an
// empty PingResponse, `concurrency` calls kept in flight for 1 s per repetition. The layer's
// servers also have a 4-thread task runtime. Repetitions alternate plain, layer, inline; every
// row goes to stderr and the counters are medians.
void BM_PingVsPlainGrpc(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  const int repetitions = 5;
  Servers& sv = servers();
  struct Side {
    const char* name;
    int port;
    std::vector<double> rate, p50, p99;
  };
  Side sides[] = {{"plain", sv.plain_port, {}, {}, {}},
                  {"layer", sv.layer->port(), {}, {}, {}},
                  {"inline", sv.layer_inline->port(), {}, {}, {}}};
  for (auto& side : sides) drive(side.port, concurrency, std::chrono::milliseconds(200));  // warm-up
  for (auto _ : state) {
    for (int rep = 0; rep < repetitions; ++rep) {
      for (auto& side : sides) {
        Run r = drive(side.port, concurrency, std::chrono::milliseconds(1000));
        side.rate.push_back(r.calls_per_s);
        side.p50.push_back(r.p50_us);
        side.p99.push_back(r.p99_us);
        std::fprintf(stderr, "row concurrency=%d rep=%d side=%s calls_per_s=%.0f p50_us=%.1f p99_us=%.1f\n",
                     concurrency, rep, side.name, r.calls_per_s, r.p50_us, r.p99_us);
      }
    }
  }
  for (auto& side : sides) {
    state.counters[std::string(side.name) + "_calls_per_s"] = median(side.rate);
    state.counters[std::string(side.name) + "_p50_us"] = median(side.p50);
    state.counters[std::string(side.name) + "_p99_us"] = median(side.p99);
  }
  state.counters["layer_vs_plain_rate"] = median(sides[1].rate) / median(sides[0].rate);
  state.counters["layer_minus_plain_p50_us"] = median(sides[1].p50) - median(sides[0].p50);
}
BENCHMARK(BM_PingVsPlainGrpc)->Arg(1)->Arg(16)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// Wire check and Parse on field-heavy messages.

std::string put_bytes() {
  v1::PutRequest m;
  m.set_cf(3);
  m.set_key(std::string(32, 'k'));
  m.set_value(std::string(1024, 'v'));
  m.set_shard_id(12);
  m.set_shard_epoch(4);
  return m.SerializeAsString();
}

std::string batch_write_bytes() {
  v1::BatchWriteRequest m;
  for (int i = 0; i < 100; ++i) {
    auto* e = m.add_entries();
    e->set_cf(3);
    e->set_op(i % 3);
    e->set_key("user:" + std::to_string(i * 7919));
    e->set_value(std::string(100, 'v'));
    e->set_expire_at(1700000000000ull + i);
  }
  m.set_shard_id(12);
  return m.SerializeAsString();
}

std::string vector_batch_put_bytes() {
  v1::VectorBatchPutRequest m;
  m.set_index_name("docs");
  for (int i = 0; i < 50; ++i) {
    auto* v = m.add_vectors();
    v->set_vector_id(i + 1);
    for (int d = 0; d < 128; ++d) v->add_vector(0.01f * d);
    auto* a = v->add_attributes();
    a->set_key("tenant");
    a->mutable_value()->set_string_value("acme");
    auto* b = v->add_attributes();
    b->set_key("year");
    b->mutable_value()->set_int_value(2024);
  }
  return m.SerializeAsString();
}

std::string scan_reply_bytes() {
  v1::ScanResponse m;
  for (int i = 0; i < 100; ++i) {
    auto* e = m.add_entries();
    e->set_key("user:" + std::to_string(i));
    e->set_value(std::string(200, 'v'));
    e->set_seq(1000 + i);
  }
  m.set_next_cursor("user:100");
  m.set_has_more(true);
  return m.SerializeAsString();
}

template <typename M>
void BM_Parse(benchmark::State& state, std::string (*make)()) {
  std::string bytes = make();
  M m;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.ParseFromString(bytes));
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

template <typename M>
void BM_ValidateOnly(benchmark::State& state, std::string (*make)()) {
  std::string bytes = make();
  const auto* type = M::descriptor();  // the server and client know it per method
  for (auto _ : state) {
    benchmark::DoNotOptimize(rpc::validate_wire(type, bytes).ok());
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

template <typename M>
void BM_ValidateAndParse(benchmark::State& state, std::string (*make)()) {
  std::string bytes = make();
  M m;
  const auto* type = M::descriptor();
  for (auto _ : state) {
    benchmark::DoNotOptimize(rpc::decode_message(bytes, &m, type).ok());
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

template <typename M>
void register_decode(const char* name, std::string (*make)()) {
  benchmark::RegisterBenchmark((std::string("Parse/") + name).c_str(), BM_Parse<M>, make);
  benchmark::RegisterBenchmark((std::string("ValidateOnly/") + name).c_str(), BM_ValidateOnly<M>, make);
  benchmark::RegisterBenchmark((std::string("ValidateAndParse/") + name).c_str(), BM_ValidateAndParse<M>, make);
}

const bool registered = [] {
  register_decode<v1::PutRequest>("PutRequest", put_bytes);
  register_decode<v1::BatchWriteRequest>("BatchWriteRequest", batch_write_bytes);
  register_decode<v1::VectorBatchPutRequest>("VectorBatchPutRequest", vector_batch_put_bytes);
  register_decode<v1::ScanResponse>("ScanResponse", scan_reply_bytes);
  return true;
}();

}  // namespace
