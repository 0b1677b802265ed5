#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "metrics/families.h"
#include "metrics/server.h"

namespace corvane::metrics {
namespace {

bool has(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

TEST(Registry, RendersTextFormat) {
  Registry r;
  auto c = std::make_shared<CounterFamily>("t_requests_total", "Requests\nby \\ method", MetricKind::kCounter,
                                           std::vector<std::string>{"method"});
  auto g = std::make_shared<GaugeFamily>("t_depth", "Depth", MetricKind::kGauge, std::vector<std::string>{});
  auto h = std::make_shared<HistogramFamily>("t_seconds", "Latency", MetricKind::kHistogram,
                                             std::vector<std::string>{"method"}, std::vector<double>{0.1, 1});
  auto empty = std::make_shared<CounterFamily>("t_unused_total", "Unused", MetricKind::kCounter,
                                               std::vector<std::string>{"x"});
  for (auto f : std::vector<std::shared_ptr<FamilyBase>>{c, g, h, empty}) ASSERT_TRUE(r.add(f).ok());
  EXPECT_FALSE(r.add(std::make_shared<GaugeFamily>("t_depth", "Other", MetricKind::kGauge,
                                                   std::vector<std::string>{}))
                   .ok());

  c->with({"get"}).inc(2);
  c->with({"a\"b"}).inc();
  c->with({"get"}).inc(-5);  // counters never go down
  g->get().set(-1.5);
  h->with({"put"}).observe(0.1);  // on the bound: counts in that bucket
  h->with({"put"}).observe(0.5);
  h->with({"put"}).observe(7);

  EXPECT_EQ(r.render(),
            "# HELP t_depth Depth\n"
            "# TYPE t_depth gauge\n"
            "t_depth -1.5\n"
            "# HELP t_requests_total Requests\\nby \\\\ method\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{method=\"a\\\"b\"} 1\n"
            "t_requests_total{method=\"get\"} 2\n"
            "# HELP t_seconds Latency\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{method=\"put\",le=\"0.1\"} 1\n"
            "t_seconds_bucket{method=\"put\",le=\"1\"} 2\n"
            "t_seconds_bucket{method=\"put\",le=\"+Inf\"} 3\n"
            "t_seconds_sum{method=\"put\"} 7.6\n"
            "t_seconds_count{method=\"put\"} 3\n");
}

TEST(Registry, ConcurrentUpdatesAreNotLost) {
  CounterFamily f("t_c", "c", MetricKind::kCounter, {"k"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 10000; ++i) f.with({t % 2 ? "odd" : "even"}).inc();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.with({"odd"}).value() + f.with({"even"}).value(), 80000);
}

TEST(MetricsEndpoint, FreshScrapeShowsPreregisteredFamilies) {
  register_serving_families();
  init_metrics();
  const std::string text = render_metrics();
  EXPECT_TRUE(has(text, "# HELP corvane_memtable_freeze_total Total number of memtable freeze operations "
                        "(active \xe2\x86\x92 immutable)\n# TYPE corvane_memtable_freeze_total counter\n"
                        "corvane_memtable_freeze_total 0\n"));
  EXPECT_TRUE(has(text, "corvane_triple_dict_total{outcome=\"hit\"} 0\n"));
  EXPECT_TRUE(has(text, "corvane_triple_dict_total{outcome=\"miss\"} 0\n"));
  EXPECT_TRUE(has(text, "corvane_triple_rows_staged_bucket{kind=\"triple_put\",le=\"32\"} 0\n"));
  EXPECT_TRUE(has(text, "corvane_gtriple_batch_rows_count{kind=\"convergence\"} 0\n"));
  EXPECT_TRUE(has(text, "corvane_lsm_write_stall_micros_total 0\n"));
  EXPECT_TRUE(has(text, "corvane_triple_logical_writes_total 0\n"));
  // Labelled families without series, and families registered on first update, are absent.
  for (const char* absent : {"corvane_rpc_requests_total", "corvane_raft_is_leader", "corvane_lsm_l0_files",
                             "corvane_cross_shard_stale_locks", "corvane_sst_readahead_window_reads_total",
                             "corvane_metadata_registry_invariant_violations"}) {
    EXPECT_FALSE(has(text, absent)) << absent;
  }

  rpc_duration_seconds().with({"get"}).observe(0.002);
  set_extra_metrics_text("corvane_extra 1\n");
  const std::string after = render_metrics();
  EXPECT_TRUE(has(after, "corvane_rpc_duration_seconds_bucket{method=\"get\",le=\"0.005\"} 1\n"));
  EXPECT_TRUE(has(after, "corvane_rpc_duration_seconds_bucket{method=\"get\",le=\"0.001\"} 0\n"));
  EXPECT_EQ(after.substr(after.size() - 16), "corvane_extra 1\n");
  set_extra_metrics_text("");
}

TEST(MetricsEndpoint, HandlerRoutes) {
  auto ok = metrics_handler("GET", "/metrics");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(metrics_handler("HEAD", "/metrics").status, 200);
  EXPECT_TRUE(metrics_handler("HEAD", "/metrics").body.empty());
  EXPECT_EQ(metrics_handler("POST", "/metrics").status, 405);
  EXPECT_EQ(metrics_handler("GET", "/other").status, 404);
  EXPECT_EQ(metrics_handler("GET", "/metrics?x=1").status, 200);
}

TEST(MetricsRegistryDeathTest, DuplicateRegistrationAborts) {
  memtable_flush_total();
  EXPECT_DEATH(register_counter("corvane_memtable_flush_total", "again"),
               "failed to register corvane_memtable_flush_total");
}

}  // namespace
}  // namespace corvane::metrics
