// A tiny process that serves "/metrics" (METRICS_ADDR) until it is killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "metrics/families.h"
#include "metrics/server.h"
#include "util/logging.h"

int main() {
  corvane::util::init_logging("metrics_probe");
  corvane::metrics::init_metrics();
  corvane::metrics::rpc_requests_total().with({"put"}).inc(3);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, corvane::metrics::serve_metrics("127.0.0.1:9092"), boost::asio::detached);
  // Keeps running after the server task ends (as a data node keeps serving its RPCs).
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { io.stop(); });
  corvane::util::logger("corvane::metrics_probe")->info("probe running");
  io.run();
  return 0;
}
