// What the node publishes through the runtime's channels: the committed-entry
// broadcast, the leadership watch, and the apply retry of a failing state
// machine. The channels themselves are tested with the runtime.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "metrics/families.h"
#include "raft/runtime_names.h"
#include "raft/metrics.h"
#include "raft/node.h"
#include "raft/sim/sim.h"

namespace corvane::raft {
namespace {

class FlakySM final : public StateMachine {
 public:
  int failures_left = 2;
  std::vector<uint64_t> applied;
  void apply(uint64_t index, uint64_t, std::string, std::function<void(Result<ApplyOutcome>)> done) override {
    if (failures_left > 0) {
      --failures_left;
      done(absl::InternalError("disk hiccup"));
      return;
    }
    applied.push_back(index);
    done(ApplyOutcome("ok"));
  }
};

LazyTask<void> propose_into(RaftHandle h, std::shared_ptr<Env> env, std::string p, ProposeResult* out) {
  *out = co_await h.propose(std::move(p), std::move(env));
}

class NodeChannels : public ::testing::Test {
 protected:
  void SetUp() override { spdlog::set_level(spdlog::level::off); }
  void TearDown() override { spdlog::set_level(spdlog::level::info); }
};

TEST_F(NodeChannels, SingleNodePublishesLeadershipCommitsAndRetriesApply) {
  sim::Scheduler sched;
  auto env = std::make_shared<sim::SimEnv>(&sched, 1, 1);
  auto client = std::make_shared<sim::SimEnv>(&sched, 0, 2);
  auto sm = std::make_shared<FlakySM>();
  RaftConfig cfg;
  NodeDeps deps;
  deps.env = env;
  deps.state_machine = sm;
  deps.metrics = std::make_shared<InMemoryRaftMetrics>();
  deps.counters = std::make_shared<GroupCounters>();
  deps.tunables = Tunables{};
  auto started = start_raft_node_on_shared_wal(cfg, deps, nullptr, std::nullopt);
  auto sub = started.handle.subscribe_committed();
  env->post([&] { started.run.start(); });
  sched.run_until(sched.now() + Millis(10));
  EXPECT_EQ(started.handle.leadership()->borrow(), std::optional<uint64_t>(1));
  EXPECT_TRUE(started.handle.is_leader());

  ProposeResult r = absl::UnknownError("unanswered");
  spawn(*client, propose_into(started.handle, client, "payload", &r));
  sched.run_until(sched.now() + Millis(100));
  EXPECT_EQ(r.status().message(), "unanswered");  // first apply failed, retry after 200 ms
  sched.run_until(sched.now() + Millis(1000));    // second failure, retry after 400 ms
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(*r, "ok");
  EXPECT_EQ(sm->applied, std::vector<uint64_t>{2});  // index 1 is the election no-op
  auto item = sub.try_recv();
  ASSERT_TRUE(item.value);
  EXPECT_EQ(*item.value->data, "payload");
  EXPECT_EQ(item.value->index, 2u);

  started.handle.shutdown();
  sched.run_until(sched.now() + Millis(10));
  EXPECT_TRUE(started.run.done());
  EXPECT_TRUE(started.handle.leadership()->closed());
}

TEST_F(NodeChannels, AppendEntriesCounterCountsRpcs) {
  sim::SimOptions o;
  o.nodes = 3;
  o.process_metrics = true;
  sim::Cluster d(o);
  for (uint64_t id : d.ids()) d.start(id);
  std::optional<uint64_t> l;
  for (int i = 0; i < 500 && !(l = d.leader()); ++i) d.run_for(10);
  ASSERT_TRUE(l);
  // A heartbeat round sends one AppendEntries to each of the two followers.
  auto& family = metrics::raft_append_entries_sent_total();
  double before = family.with({std::to_string(*l)}).value();
  d.run_for(1000);  // five heartbeat rounds
  double sent = family.with({std::to_string(*l)}).value() - before;
  EXPECT_GE(sent, 8.0);
  EXPECT_LE(sent, 12.0);
}

}  // namespace
}  // namespace corvane::raft
