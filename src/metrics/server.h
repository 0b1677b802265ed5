#pragma once
// The "/metrics" endpoint: the registry's exposition text plus an extra text block, served
// over HTTP/1.1 on METRICS_ADDR (or the program's default address).
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane::metrics {

// Registers the families the endpoint shows from the start (RPC, rerank, Raft and the
// gateway's triple families).
void register_serving_families();
// Registers the gateway's triple and entity families and creates their fixed series.
void preregister_triple_metrics();
// Registers the storage-engine families at start-up.
void init_metrics();

// The response body: every family in the text format, then the extra text block. An
// encoding failure gives "# ERROR encoding metrics: <error>\n" instead.
std::string render_metrics();
// Replaces the text appended after the registry's output (the gateway's storage
// statistics); empty at start.
void set_extra_metrics_text(std::string text);

// The answer to one request: status, content type and body (empty for HEAD).
struct MetricsResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};
// GET and HEAD of "/metrics" answer 200 with the exposition text and
// "text/plain; charset=utf-8"; another path gives 404, another method 405.
MetricsResponse metrics_handler(std::string_view method, std::string_view target);

// The server task: registers the serving families, listens on METRICS_ADDR or
// `default_addr`, and serves until the process ends. A bind failure is logged and ends
// only this task. Spawn it on the task runtime.
boost::asio::awaitable<void> serve_metrics(std::string default_addr);

}  // namespace corvane::metrics
