// A server built from the RPC layer for outside clients: serves corvane.rpctest.Echo with the
// data services' limits (CORVANE_GRPC_MAX_MESSAGE_SIZE), corvane.rpctest.Side with the
// metadata service's limits and a shard-engine node's corvane.v1.Corvane table (Ping and Put
// bound, the rest as the table answers), prints "PORT <n>" and runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "corvane/v1/empty_replies.pb.h"
#include "corvane/v1/replies.pb.h"
#include "network/rpc/bindings.h"
#include "network/rpc/server.h"
#include "runtime/task_runtime.h"
#include "test_server/echo_service.h"

int main() {
  using namespace corvane;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  runtime::TaskRuntime rt(2);
  rt.start();
  {
    rpc::RpcServer server(rt);
    auto st = server.add_service(rpc::testing::make_echo_service(rpc::data_service_limits()));
    if (st.ok()) st = server.add_service(rpc::testing::make_side_service(rpc::tollwen_limits()));
    if (st.ok()) {
      auto corvane = rpc::make_data_node_corvane(rpc::HandlerSet::kB);
      st = corvane.status();
      if (st.ok()) {
        st = (*corvane)->bind_unary("Ping", [](rpc::CallContext&, rpc::MessagePtr) -> rpc::Task<Result<rpc::MessagePtr>> {
          auto reply = std::make_unique<v1::PingResponse>();
          reply->set_message("PONG");
          co_return rpc::MessagePtr(std::move(reply));
        });
      }
      if (st.ok()) {
        st = (*corvane)->bind_unary("Put", [](rpc::CallContext&, rpc::MessagePtr) -> rpc::Task<Result<rpc::MessagePtr>> {
          co_return rpc::MessagePtr(std::make_unique<v1::PutResponse>());
        });
      }
      if (st.ok()) st = server.add_service(*corvane);
    }
    if (st.ok()) st = server.start("127.0.0.1:0");
    if (!st.ok()) {
      std::fprintf(stderr, "start failed: %s\n", st.ToString().c_str());
      return 1;
    }
    std::printf("PORT %d\n", server.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.shutdown(std::chrono::milliseconds(200));
    spdlog::info("[rpc_test_server] clean shutdown started={} finished={}", server.calls_started(),
                 server.calls_finished());
  }
  rt.stop();
  return 0;
}
