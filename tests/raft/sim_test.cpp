// Simulation of Raft groups under faults: safety invariants, linearizability
// of client histories, and proof that the checks catch a broken node.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "raft/sim/sim.h"
#include "support/test_size.h"

namespace corvane::raft::sim {
namespace {

// CORVANE_RAFT_SIM_SEEDS overrides; CORVANE_TEST_SIZE=long runs 2000 seeds.
uint64_t seed_count() {
  if (const char* v = std::getenv("CORVANE_RAFT_SIM_SEEDS")) return std::strtoull(v, nullptr, 10);
  if (corvane::testing::long_run()) return 2000;
  return 100;
}
// CORVANE_RAFT_SIM_FIRST_SEED starts the run elsewhere than at seed 1 (to split a long run).
uint64_t first_seed() {
  if (const char* v = std::getenv("CORVANE_RAFT_SIM_FIRST_SEED")) return std::strtoull(v, nullptr, 10);
  return 1;
}

// Every seed must commit at least this many client operations in its 28 s of
// simulated time (20 s of faults, then 8 s quiet).
constexpr uint64_t kMinCommittedOps = 200;

class SimSeeds : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { spdlog::set_level(spdlog::level::off); }
  void TearDown() override { spdlog::set_level(spdlog::level::info); }
};

TEST_P(SimSeeds, NoSafetyOrLinearizabilityViolations) {
  const int nodes = GetParam();
  uint64_t total_ok = 0;
  uint64_t slow = 0;
  for (uint64_t seed = first_seed(); seed < first_seed() + seed_count(); ++seed) {
    SimOptions o;
    o.seed = seed;
    o.nodes = nodes;
    o.faults.fsync_failure = 0.01;
    SimReport r = run_simulation(o);
    ASSERT_TRUE(r.violations.empty()) << "seed " << seed << ": " << r.violations.front();
    ASSERT_TRUE(r.linearizability.ok) << "seed " << seed << ": " << r.linearizability.detail;
    // Progress is checked after the whole run, so that a long run reports every slow seed
    // besides proving safety on all of them.
    EXPECT_GE(r.ops_ok, kMinCommittedOps) << "seed " << seed << " committed too few operations";
    if (r.ops_ok < kMinCommittedOps) ++slow;
    total_ok += r.ops_ok;
  }
  RecordProperty("committed_ops", std::to_string(total_ok));
  std::printf("%d nodes: seeds %llu..%llu without safety or linearizability violations, %llu client operations "
              "committed, %llu seeds below %llu operations\n",
              nodes, static_cast<unsigned long long>(first_seed()),
              static_cast<unsigned long long>(first_seed() + seed_count() - 1), static_cast<unsigned long long>(total_ok),
              static_cast<unsigned long long>(slow), static_cast<unsigned long long>(kMinCommittedOps));
}

INSTANTIATE_TEST_SUITE_P(Groups, SimSeeds, ::testing::Values(3, 5),
                         [](const auto& info) { return std::to_string(info.param) + "_nodes"; });

TEST(Sim, SameSeedReplaysBitIdentically) {
  spdlog::set_level(spdlog::level::off);
  SimOptions o;
  o.seed = 42;
  SimReport a = run_simulation(o);
  SimReport b = run_simulation(o);
  EXPECT_EQ(a.trace_digest, b.trace_digest);
  EXPECT_EQ(a.events, b.events);
  EXPECT_EQ(a.ops_ok, b.ops_ok);
  o.seed = 43;
  EXPECT_NE(run_simulation(o).trace_digest, a.trace_digest);
  spdlog::set_level(spdlog::level::info);
}

// A node that may vote twice in a term breaks election safety; the checks
// must notice within a handful of seeds.
TEST(Sim, DoubleVotingNodeIsCaught) {
  spdlog::set_level(spdlog::level::off);
  int caught = 0;
  for (uint64_t seed = 1; seed <= 20 && caught == 0; ++seed) {
    SimOptions o;
    o.seed = seed;
    o.nodes = 5;
    o.allow_double_vote = true;
    o.pre_vote = false;
    SimReport r = run_simulation(o);
    if (!r.violations.empty() || !r.linearizability.ok) ++caught;
  }
  EXPECT_GT(caught, 0);
  spdlog::set_level(spdlog::level::info);
}

// Each known-broken node variant must be caught (an invariant violation or a history that is
// not linearizable) within 200 seeds of the fault schedule the seed test runs.
TEST(Sim, BrokenVariantsAreCaught) {
  spdlog::set_level(spdlog::level::off);
  struct Variant {
    const char* name;
    std::function<void(SimOptions&)> set;
  };
  const Variant variants[] = {
      {"follower writes entries it already holds to the WAL again",
       [](SimOptions& o) { o.repersist_held_entries = true; }},
      {"entries acknowledged before they are durable", [](SimOptions& o) { o.ack_before_durable = true; }},
      {"votes granted without the log check", [](SimOptions& o) { o.skip_vote_log_check = true; }},
  };
  for (const auto& v : variants) {
    uint64_t caught_at = 0;
    for (uint64_t seed = 1; seed <= 200 && caught_at == 0; ++seed) {
      SimOptions o;
      o.seed = seed;
      o.nodes = 3;
      o.faults.fsync_failure = 0.01;
      v.set(o);
      SimReport r = run_simulation(o);
      if (!r.violations.empty() || !r.linearizability.ok) caught_at = seed;
    }
    EXPECT_NE(caught_at, 0u) << v.name << ": not caught within 200 seeds";
    RecordProperty(v.name, std::to_string(caught_at));
    std::printf("%s: caught at seed %llu\n", v.name, static_cast<unsigned long long>(caught_at));
  }
  spdlog::set_level(spdlog::level::info);
}

}  // namespace
}  // namespace corvane::raft::sim
