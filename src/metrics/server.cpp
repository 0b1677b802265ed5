#include "metrics/server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "metrics/families.h"
#include "util/env.h"
#include "util/logging.h"

namespace corvane::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kContentType = "text/plain; charset=utf-8";
constexpr std::chrono::milliseconds kAcceptBackoffMin{10};
constexpr std::chrono::milliseconds kAcceptBackoffMax{500};

struct ExtraText {
  std::shared_mutex mu;
  std::string text;
};
ExtraText& extra() {
  static ExtraText* e = new ExtraText();
  return *e;
}

std::shared_ptr<spdlog::logger> log() { return util::logger("corvane::metrics"); }

// Splits "host:port" / "[v6]:port"; false when there is no port.
bool split_host_port(std::string_view addr, std::string* host, std::string* port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return !port->empty();
}

// Binds to the first resolved address that accepts the bind.
asio::awaitable<tcp::acceptor> bind_listener(const std::string& addr, beast::error_code& ec) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  std::string host, port;
  if (!split_host_port(addr, &host, &port)) {
    ec = asio::error::invalid_argument;
    co_return acceptor;
  }
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    ec = rec;
    co_return acceptor;
  }
  ec = asio::error::host_not_found;
  for (const auto& entry : results) {
    beast::error_code e;
    tcp::acceptor a(ex);
    a.open(entry.endpoint().protocol(), e);
    if (!e) a.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) a.bind(entry.endpoint(), e);
    if (!e) a.listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      ec = {};
      co_return a;
    }
    ec = e;
  }
  co_return acceptor;
}

// The text of an accept error. Errors of the operating system are described by the C library
// (their category's virtual message() trips UBSan's type check on this platform).
std::string describe(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return std::strerror(ec.value());
  return ec.message();
}

asio::awaitable<void> session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(std::chrono::seconds(30));
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    const MetricsResponse r = metrics_handler(std::string_view(req.method_string().data(), req.method_string().size()),
                                              std::string_view(req.target().data(), req.target().size()));
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.set(http::field::content_type, r.content_type);
    res.keep_alive(req.keep_alive());
    const bool head = req.method() == http::verb::head;
    if (head) {
      // A HEAD answer carries the length the GET body would have.
      res.content_length(render_metrics().size());
    } else {
      res.body() = r.body;
      res.prepare_payload();
    }
    auto [wec, m] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

void preregister_triple_metrics() {
  triple_rows_staged().with({"triple_put"});
  triple_dict_total().with({"hit"}).inc(0);
  triple_dict_total().with({"miss"}).inc(0);
  triple_literal_dict_total().with({"hit"}).inc(0);
  triple_literal_dict_total().with({"miss"}).inc(0);
  gtriple_batch_rows().with({"convergence"});
  triple_meta_alloc_reservations_total();
  triple_meta_alloc_retries_total();
  triple_dup_literal_candidates_total();
  triple_compaction_dropped_versions_total();
  entity_id_collision_folds_skipped_total();
  triple_logical_writes_total();
}

void register_serving_families() {
  rpc_requests_total();
  rpc_errors_total();
  rpc_duration_seconds();
  rerank_requests_total();
  rerank_downgrades_total();
  rerank_duration_seconds();
  preregister_triple_metrics();
  raft_elections_total();
  raft_snapshot_shrink_refused_total();
  raft_unattributed_buffered_bytes_total();
  raft_proposals_total();
  raft_append_entries_sent_total();
  raft_leader_changes_total();
  raft_current_term();
  raft_is_leader();
  raft_commit_index();
  raft_last_applied();
}

void init_metrics() {
  block_cache_hits_total();
  block_cache_misses_total();
  block_cache_evictions_total();
  memtable_freeze_total();
  memtable_flush_total();
  wal_bytes_written_total();
  lsm_l0_files();
  lsm_write_stall_micros_total();
  lsm_compactor_active_threads();
  lsm_flush_queue_depth();
  graph_compaction_frozen_l0_escalations();
}

std::string render_metrics() {
  std::string out;
  try {
    out = global_registry().render();
  } catch (const std::exception& e) {
    out = fmt::format("# ERROR encoding metrics: {}\n", e.what());
  }
  std::shared_lock lock(extra().mu);
  out += extra().text;
  return out;
}

void set_extra_metrics_text(std::string text) {
  std::unique_lock lock(extra().mu);
  extra().text = std::move(text);
}

MetricsResponse metrics_handler(std::string_view method, std::string_view target) {
  target = target.substr(0, target.find('?'));  // the query string is not part of the path
  if (target != "/metrics") return {404, "text/plain; charset=utf-8", "Not Found"};
  if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "Method Not Allowed"};
  MetricsResponse r;
  r.content_type = std::string(kContentType);
  if (method == "GET") r.body = render_metrics();
  return r;
}

asio::awaitable<void> serve_metrics(std::string default_addr) {
  register_serving_families();
  const std::string addr = util::env_text("METRICS_ADDR").value_or(std::move(default_addr));
  log()->info("Prometheus metrics server listening on http://{}/metrics", addr);
  beast::error_code ec;
  tcp::acceptor acceptor = co_await bind_listener(addr, ec);
  if (ec) {
    log()->error(
        "Failed to bind metrics server on {}: {} — Prometheus /metrics endpoint will not be available. Set "
        "METRICS_ADDR to an unused address to fix this.",
        addr, ec.message());
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // An accept error (out of descriptors, out of memory) is a passing state: the endpoint logs
  // the first error of a burst, waits a little longer after each further one, and serves again
  // once connections can be taken.
  asio::steady_timer backoff(ex);
  std::chrono::milliseconds delay = kAcceptBackoffMin;
  std::uint64_t failures = 0;
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec == asio::error::operation_aborted) co_return;
    if (aec == asio::error::connection_aborted) continue;  // the client gave up; keep serving
    if (aec) {
      if (failures++ == 0) log()->error("Metrics server accept failed: {}; retrying", describe(aec));
      backoff.expires_after(delay);
      auto [tec] = co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      if (tec == asio::error::operation_aborted) co_return;
      delay = std::min(delay * 2, kAcceptBackoffMax);
      continue;
    }
    if (failures != 0) {
      log()->info("Metrics server accepting again after {} failed accept(s)", failures);
      failures = 0;
      delay = kAcceptBackoffMin;
    }
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

}  // namespace corvane::metrics
