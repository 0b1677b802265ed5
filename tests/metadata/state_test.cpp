#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "metadata/invariants.h"
#include "metrics/families.h"
#include "metadata/types.h"
#include "fixtures.h"

namespace corvane::metadata {
namespace {

const std::string kSep = "\x1f";

ShardInfo shard(uint64_t id, std::string cf, std::string start, std::string end, std::vector<uint64_t> replicas = {1, 2, 3},
                uint64_t leader = 1) {
  return ShardInfo{id, std::move(cf), Bytes(start.begin(), start.end()), Bytes(end.begin(), end.end()), leader,
                   std::move(replicas), {}, ShardStatus::Normal, 0};
}

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<std::string> details(const std::vector<InvariantViolation>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(std::string(invariant_label(x.kind)) + ": " + x.detail);
  return out;
}

TEST(MetadataState, FreshStateHoldsTheBuiltInCatalogue) {
  MetadataState st = MetadataState::create();
  EXPECT_EQ(st.column_families.size(), 2u);
  EXPECT_EQ(st.column_families.at("cf_system").cf_type, 0);
  EXPECT_EQ(st.namespaces.size(), 1u);
  EXPECT_EQ(st.databases.size(), 1u);
  EXPECT_EQ(st.next_cf_id, 256u);
  EXPECT_EQ(st.next_shard_id, 1u);
}

TEST(MetadataState, ScopeFromName) {
  struct Case {
    std::string name, ns, db;
  } cases[] = {
      {"cf_user", "default", "default"},
      {"cf_agent_coord", "system", "default"},
      {"plain", "default", "default"},
      {"a" + kSep + "b", "default", "default"},
      {"g:a" + kSep + "b" + kSep + "c", "a", "b"},
      {"t:plain", "default", "default"},
      {"a" + kSep + "b" + kSep + "c" + kSep + "d", "a", "b"},
  };
  for (const auto& c : cases) {
    auto [ns, db] = cf_scope_from_name(c.name);
    EXPECT_EQ(ns, c.ns) << c.name;
    EXPECT_EQ(db, c.db) << c.name;
  }
}

// A cluster life-cycle driven by operations only.
TEST(MetadataState, ClusterLifeCycle) {
  MetadataState st = MetadataState::create();
  uint64_t ops = 0;
  auto apply = [&](MetadataOp o) {
    st.apply(std::move(o));
    ++ops;
  };
  for (uint64_t n = 1; n <= 3; ++n) apply(op::RegisterNode{NodeInfo{n, fmt::format("h{}:1", n), fmt::format("h{}:2", n)}});
  apply(op::CreateNamespace{"ns", testing::seq_uuid(1), {}});
  apply(op::CreateDatabase{"ns", "db", {}});
  const std::string items = "ns" + kSep + "db" + kSep + "items";
  const std::string graph_key = "ns" + kSep + "db" + kSep + "social";
  apply(op::CreateColumnFamily{"orders", 256, {}, 1});
  apply(op::CreateColumnFamily{"events", 257, {}, 1});
  apply(op::CreateColumnFamily{items, 258, {}, 1});
  apply(op::CreateShard{shard(1, "orders", "", "")});
  apply(op::CreateShard{shard(2, "events", "", "")});
  apply(op::CreateShard{shard(3, items, "", "")});
  apply(op::CreateShard{shard(4, "cf_user", "", "")});
  GraphIndexMeta gi;
  gi.index_name = graph_key;
  gi.node_ids = {1};
  apply(op::CreateGraph{"g:" + graph_key, 259, 2, shard(7, "g:" + graph_key, "", ""), gi});
  apply(op::CreateVectorIndex{VectorIndexMeta{"ns" + kSep + "db" + kSep + "vec", {1}}});
  EXPECT_EQ(st.registry_epoch, ops) << "one epoch per top-level operation, CreateGraph included";
  EXPECT_EQ(st.column_families.size(), 6u);
  EXPECT_EQ(st.column_families.at("g:" + graph_key).cf_type, 2);
  EXPECT_EQ(st.column_families.at(items).namespace_, "ns");

  apply(op::SplitShard{1, b("m"), 5});
  apply(op::SplitShard{5, b("t"), 6});
  EXPECT_EQ(st.shards.at(1).end_key, b("m"));
  EXPECT_EQ(st.shards.at(1).epoch, 1u);
  EXPECT_EQ(st.shards.at(5).start_key, b("m"));
  EXPECT_EQ(st.shards.at(6).start_key, b("t"));
  EXPECT_EQ(ShardRouter::shard_for_key(st, "orders", b("p"))->id, 5u);
  EXPECT_EQ(ShardRouter::shard_for_key(st, "orders", b("a"))->id, 1u);
  EXPECT_EQ(ShardRouter::shard_for_key(st, "orders", b("zz"))->id, 6u);
  EXPECT_FALSE(ShardRouter::shard_for_key(st, "nope", b("a")).has_value());

  apply(op::MergeShard{5, 6, 5});
  EXPECT_EQ(st.shards.at(5).end_key, Bytes{});
  EXPECT_EQ(st.shards.count(6), 0u);
  EXPECT_EQ(st.next_shard_id, 8u);
  EXPECT_TRUE(check_registry_invariants(st).empty()) << ::testing::PrintToString(details(check_registry_invariants(st)));

  apply(op::DropDatabase{"ns", "db"});
  EXPECT_EQ(st.column_families.count(items), 0u);
  EXPECT_EQ(st.column_families.count("g:" + graph_key), 0u);
  EXPECT_EQ(st.shards.count(3), 0u);
  EXPECT_EQ(st.shards.count(7), 0u);
  EXPECT_TRUE(st.graph_indexes.empty());
  EXPECT_TRUE(st.vector_indexes.empty());
  EXPECT_EQ(st.databases.count({"ns", "db"}), 0u);
  EXPECT_EQ(st.shards.size(), 4u);
  EXPECT_EQ(st.registry_epoch, ops) << "the cascade counts as one operation";
  EXPECT_TRUE(check_registry_invariants(st).empty()) << ::testing::PrintToString(details(check_registry_invariants(st)));

  auto& gauge = metrics::metadata_registry_invariant_violations();
  gauge.with({"inv1"}).set(7);
  gauge.with({"inv4"}).set(3);
  report_invariant_violations(check_registry_invariants(st), "metadata-startup", false);
  for (const char* l : {"inv1", "inv2", "inv3", "inv5", "inv6"}) EXPECT_EQ(gauge.with({l}).value(), 0) << l;
  EXPECT_EQ(gauge.with({"inv4"}).value(), 3) << "the start-up check leaves inv4 to the node-statistics path";
  report_physical_orphans(check_physical_cfs({"g:old"}, st), "node-stats");
  EXPECT_EQ(gauge.with({"inv4"}).value(), 1);
}

TEST(MetadataInvariants, GapsOverlapsAndRegistryDrift) {
  struct Case {
    std::vector<ShardInfo> shards;
    std::vector<std::string> expected;
  } cases[] = {
      {{shard(1, "c", "", "m"), shard(2, "c", "m", "")}, {}},
      {{shard(1, "c", "", "m"), shard(2, "c", "m", "p")},
       {"inv5: cf 'c' highest shard 2 ends at [112], not unbounded — keys above it route nowhere"}},
      {{shard(1, "c", "", "m"), shard(2, "c", "k", "")},
       {"inv5: cf 'c' shards 1 and 2 are not contiguous (prev end [109] vs next start [107]) — overlap"}},
      {{shard(1, "c", "", "k"), shard(2, "c", "m", "")},
       {"inv5: cf 'c' shards 1 and 2 are not contiguous (prev end [107] vs next start [109]) — gap"}},
      {{shard(1, "c", "a", "")}, {"inv5: cf 'c' lowest shard 1 starts at [97], not unbounded — keys below it route nowhere"}},
      {{shard(1, "ghost", "", "")}, {"inv3: shard 1 references unregistered cf 'ghost'"}},
  };
  for (auto& c : cases) {
    MetadataState st = MetadataState::create();
    st.column_families["c"] = CfMetadata{"c", 300, {}, 0, 1, "default", "default"};
    st.cf_id_to_name[300] = "c";
    for (auto& s : c.shards) st.shards[s.id] = s;
    EXPECT_EQ(details(check_registry_invariants(st)), c.expected);
  }
  // A duplicate-start pair sorts by id; the earlier one ends at [] so it overlaps.
  MetadataState st = MetadataState::create();
  st.column_families["c"] = CfMetadata{"c", 300, {}, 0, 1, "default", "default"};
  st.cf_id_to_name[300] = "c";
  st.shards[1] = shard(1, "c", "", "");
  st.shards[2] = shard(2, "c", "", "k");
  auto v = details(check_registry_invariants(st));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "inv5: cf 'c' shards 1 and 2 are not contiguous (prev end [] vs next start []) — overlap");

  MetadataState drift = MetadataState::create();
  drift.cf_id_to_name.erase(1);
  drift.cf_id_to_name[9] = "gone";
  GraphIndexMeta g;
  g.index_name = "social";
  drift.graph_indexes["social"] = g;
  EXPECT_EQ(details(check_registry_invariants(drift)),
            (std::vector<std::string>{"inv1: graph-index 'social' has no CF registry entry 'g:social'",
                                      "inv1: graph-index 'social' has no ShardMap shard for cf 'g:social'",
                                      "inv2: CF 'cf_user' (cf_id 1) missing from cf_id_to_name",
                                      "inv2: cf_id_to_name[9]='gone' but no such CF is registered"}));
  auto orphans = check_physical_cfs({"g:old", "plain", "t:cf_user", "g:"}, drift);
  ASSERT_EQ(orphans.size(), 3u);
  EXPECT_EQ(orphans[0].detail, "physical CF 'g:' has no CF registry entry (orphan; unroutable)");
}

TEST(MetadataApply, ReplicaEdits) {
  struct Case {
    std::vector<uint64_t> replicas, learners, next, want_replicas, want_learners;
    std::optional<std::pair<uint64_t, uint64_t>> lineage;
  } cases[] = {
      {{1, 2, 3}, {}, {2, 3, 4}, {2, 3, 4}, {4}, std::nullopt},
      {{1, 2, 3}, {}, {4, 5}, {4, 5}, {}, std::nullopt},
      {{1, 2, 3}, {2, 3}, {2, 3}, {2, 3}, {}, std::nullopt},
      {{1, 2}, {}, {2}, {2}, {}, std::make_pair(uint64_t{1}, uint64_t{2})},
      {{1}, {}, {2}, {2}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    MetadataState st = MetadataState::create();
    ShardInfo s = shard(1, "cf_user", "", "", c.replicas);
    s.learners = c.learners;
    st.apply(op::CreateShard{s});
    st.apply(op::UpdateShardReplicas{1, c.next});
    EXPECT_EQ(st.shards.at(1).replicas, c.want_replicas);
    EXPECT_EQ(st.shards.at(1).learners, c.want_learners);
    EXPECT_EQ(st.shards.at(1).epoch, 1u);
    if (c.lineage) {
      EXPECT_EQ(st.shard_lineage.at(1), *c.lineage);
    } else {
      EXPECT_EQ(st.shard_lineage.count(1), 0u);
    }
  }
  MetadataState st = MetadataState::create();
  st.apply(op::CreateShard{shard(1, "cf_user", "", "", {1, 2})});
  st.apply(op::DemoteShardReplicaToLearner{1, 1});
  EXPECT_EQ(st.shards.at(1).leader_node, 0u);
  st.apply(op::DemoteShardReplicaToLearner{1, 2});  // the last voter stays
  EXPECT_EQ(st.shards.at(1).learners, (std::vector<uint64_t>{1}));
  st.apply(op::PromoteShardLearner{1, 1});
  EXPECT_TRUE(st.shards.at(1).learners.empty());
  EXPECT_EQ(st.shards.at(1).epoch, 2u);
}

TEST(MetadataApply, ShardCreationSplitAndMergeRules) {
  MetadataState st = MetadataState::create();
  st.apply(op::CreateShard{shard(1, "a", "", "m")});
  st.apply(op::CreateShard{shard(2, "b", "", "m")});  // another cf: no overlap
  st.apply(op::CreateShard{shard(9, "a", "c", "d")});  // overlaps shard 1
  EXPECT_EQ(st.shards.count(9), 0u);
  EXPECT_EQ(st.next_shard_id, 10u);

  // A late repeat of a creation does not roll back a shard that has moved on.
  st.apply(op::UpdateShardLeader{1, 2, LeaderOrigin::Observation, 0});
  st.apply(op::CreateShard{shard(1, "a", "", "m")});
  EXPECT_EQ(st.shards.at(1).leader_node, 2u);
  EXPECT_EQ(st.shards.at(1).epoch, 1u);

  st.apply(op::SplitShard{1, b(""), 20});  // empty key in a shard with empty start
  st.apply(op::SplitShard{2, b("m"), 21});  // the end key is not inside
  EXPECT_EQ(st.shards.size(), 2u);
  EXPECT_EQ(st.next_shard_id, 22u);
  st.apply(op::SplitShard{1, b("f"), 2});  // id in use: next_shard_id stays
  EXPECT_EQ(st.next_shard_id, 22u);
  EXPECT_EQ(st.shards.size(), 2u);

  st.apply(op::SplitShard{1, b("f"), 30});
  st.apply(op::MergeShard{30, 1, 31});  // wrong order
  EXPECT_EQ(st.shards.count(31), 0u);
  st.apply(op::MergeShard{1, 30, 1});
  EXPECT_EQ(st.shards.at(1).end_key, b("m"));
  EXPECT_EQ(st.shards.at(1).epoch, 3u);
}

TEST(MetadataApply, CatalogueRules) {
  MetadataState st = MetadataState::create();
  st.apply(op::CreateDatabase{"default", "x", {}});
  st.apply(op::CreateDatabase{"nons", "x", {}});
  EXPECT_EQ(st.databases.count({"default", "x"}), 1u);
  EXPECT_EQ(st.databases.count({"nons", "x"}), 0u);

  st.apply(op::ReserveCfId{"x", 500});
  st.apply(op::CreateColumnFamily{"y", 500, {}, 1});
  EXPECT_EQ(st.column_families.count("y"), 0u);
  st.apply(op::CreateColumnFamily{"x", 500, {}, 1});
  EXPECT_EQ(st.reserved_cf_ids.count("x"), 0u);
  EXPECT_EQ(st.next_cf_id, 501u);

  auto dist = [](std::string name, uint32_t parts) {
    GraphIndexMeta g;
    g.index_name = std::move(name);
    g.distributed = true;
    g.partitions = parts;
    return g;
  };
  for (int i = 0; i < 3; ++i) st.apply(op::CreateGraphIndex{dist("d" + std::to_string(i), 20)});
  st.apply(op::CreateGraphIndex{dist("big", 5)});
  EXPECT_EQ(st.graph_indexes.count("big"), 0u);
  st.apply(op::CreateGraphIndex{dist("fits", 4)});
  EXPECT_EQ(st.graph_indexes.count("fits"), 1u);

  GraphIndexMeta a;
  a.index_name = "sa";
  a.cf_ids = {10};
  a.shared_sub = 2;
  GraphIndexMeta bb = a;
  bb.index_name = "sb";
  st.apply(op::CreateGraphIndex{a});
  st.apply(op::CreateGraphIndex{bb});
  EXPECT_EQ(st.graph_indexes.at("sb").shared_sub, 3u);

  // Grants: a revoked grant lets a new one in; revoking stamps only the active one.
  AgentTeamGrant g{"agent", "team", testing::seq_uuid(0), 1, testing::seq_uuid(1), std::nullopt};
  st.apply(op::GrantAgentTeam{g});
  st.apply(op::GrantAgentTeam{g});
  st.apply(op::RevokeAgentTeam{"agent", "team", testing::seq_uuid(0), 5});
  st.apply(op::GrantAgentTeam{g});
  st.apply(op::RevokeAgentTeam{"agent", "team", testing::seq_uuid(0), 9});
  const auto& list = st.agent_team_grants.at({testing::seq_uuid(0), "agent"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].revoked_at, 5u);
  EXPECT_EQ(list[1].revoked_at, 9u);

  st.apply(op::CreateBranch{BranchMeta{0, 0, 0, 0, BranchStatus::Active, "x", ""}});
  st.apply(op::CreateBranch{BranchMeta{10, 0, 0, 0, BranchStatus::Active, "y", ""}});
  st.apply(op::CreateBranch{BranchMeta{0, 0, 0, 0, BranchStatus::Active, "z", ""}});
  EXPECT_EQ(st.branches.at(1).label, "x");
  EXPECT_EQ(st.branches.at(11).label, "z");
}

TEST(MetadataApply, CreateGraphIsAtomic) {
  MetadataState st = MetadataState::create();
  st.apply(op::CreateColumnFamily{"other", 300, {}, 1});
  uint64_t epoch = st.registry_epoch;
  st.apply(op::CreateGraph{"g:x", 300, 2, shard(5, "g:x", "", ""), std::nullopt});
  EXPECT_EQ(st.column_families.count("g:x"), 0u);
  EXPECT_EQ(st.shards.count(5), 0u);
  EXPECT_EQ(st.next_shard_id, 1u);
  EXPECT_EQ(st.registry_epoch, epoch + 1);

  // A reserved id or an index over the partition budget refuses the whole operation too.
  st.apply(op::ReserveCfId{"held", 400});
  st.apply(op::CreateGraph{"g:y", 400, 2, shard(6, "g:y", "", ""), std::nullopt});
  EXPECT_EQ(st.column_families.count("g:y"), 0u);
  GraphIndexMeta huge;
  huge.index_name = "y";
  huge.distributed = true;
  huge.partitions = 65;
  st.apply(op::CreateGraph{"g:y", 401, 2, shard(6, "g:y", "", ""), huge});
  EXPECT_EQ(st.column_families.count("g:y"), 0u);
  EXPECT_EQ(st.shards.count(6), 0u);
  huge.partitions = 4;
  st.apply(op::CreateGraph{"g:y", 401, 2, shard(6, "g:y", "", ""), huge});
  EXPECT_EQ(st.graph_indexes.count("y"), 1u);
}

TEST(LeaderBalance, MovesLeadershipToVotersOnly) {
  MetadataState st = MetadataState::create();
  for (uint64_t n = 1; n <= 3; ++n) st.apply(op::RegisterNode{NodeInfo{n, "d", "r"}});
  for (uint64_t id = 1; id <= 4; ++id) st.apply(op::CreateShard{shard(id, "cf_user", std::string(1, 'a' + id), std::string(1, 'b' + id))});
  auto plan = plan_leader_balance(st, std::chrono::seconds(0), std::chrono::steady_clock::now(), {});
  ASSERT_EQ(plan.size(), 2u);
  auto d0 = std::get<op::UpdateShardLeader>(plan[0]);
  auto d1 = std::get<op::UpdateShardLeader>(plan[1]);
  EXPECT_EQ(std::make_pair(d0.shard_id, d0.leader), std::make_pair(uint64_t{1}, uint64_t{2}));
  EXPECT_EQ(std::make_pair(d1.shard_id, d1.leader), std::make_pair(uint64_t{2}, uint64_t{3}));
  EXPECT_EQ(d0.origin, LeaderOrigin::Directive);

  // Node 2 is only a learner of shard 1: shard 2 moves there instead.
  MetadataState lt = st;
  lt.shards.at(1).learners = {2};
  plan = plan_leader_balance(lt, std::chrono::seconds(0), std::chrono::steady_clock::now(), {});
  ASSERT_FALSE(plan.empty());
  for (const auto& o : plan) {
    auto d = std::get<op::UpdateShardLeader>(o);
    EXPECT_FALSE(d.shard_id == 1 && d.leader == 2);
  }
  EXPECT_EQ(std::get<op::UpdateShardLeader>(plan[0]).shard_id, 2u);

  // Spread of one: nothing to do; recently moved or excluded shards stay.
  MetadataState two = MetadataState::create();
  two.apply(op::RegisterNode{NodeInfo{1, "d", "r"}});
  two.apply(op::RegisterNode{NodeInfo{2, "d", "r"}});
  two.apply(op::CreateShard{shard(1, "cf_user", "a", "b", {1, 2})});
  two.apply(op::CreateShard{shard(2, "cf_user", "b", "c", {1, 2})});
  two.apply(op::CreateShard{shard(3, "cf_user", "c", "d", {1, 2}, 2)});
  EXPECT_TRUE(plan_leader_balance(two, std::chrono::seconds(60), std::chrono::steady_clock::now(), {}).empty());
  two.apply(op::CreateShard{shard(4, "cf_user", "d", "e", {1, 2})});
  auto p2 = plan_leader_balance(two, std::chrono::seconds(60), std::chrono::steady_clock::now(), {1});
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(std::get<op::UpdateShardLeader>(p2[0]).shard_id, 2u);
  two.apply(op::UpdateShardLeader{3, 1, LeaderOrigin::Observation, 0});
  two.apply(op::UpdateShardLeader{3, 2, LeaderOrigin::Observation, 0});  // just moved back
  EXPECT_EQ(plan_leader_balance(two, std::chrono::seconds(60), std::chrono::steady_clock::now(), {1, 2, 4}).size(), 0u);
}

TEST(MetadataState, AsOpsRebuildsTheShardMap) {
  MetadataState st = testing::reference_state();
  st.rebuild_range_index();
  MetadataState copy = MetadataState::create();
  for (auto& o : st.as_ops()) copy.apply(std::move(o));
  EXPECT_EQ(copy.shards, st.shards);
  EXPECT_EQ(copy.nodes, st.nodes);
  EXPECT_EQ(copy.vector_indexes, st.vector_indexes);
  EXPECT_EQ(copy.branches, st.branches);
  EXPECT_EQ(copy.watches, st.watches);
  EXPECT_EQ(copy.agent_team_grants, st.agent_team_grants);
}

TEST(MetadataQueries, LeaderHistoryAndTopUp) {
  LeaderChangeHistory h;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  record_leader_change(h, t0, 1, 2);
  record_leader_change(h, t0 + std::chrono::seconds(600), 2, 2);
  EXPECT_EQ(h.recent.size(), 2u);
  record_leader_change(h, t0 + std::chrono::seconds(600) + std::chrono::nanoseconds(1), 3, 2);
  EXPECT_EQ(h.recent.size(), 2u);
  EXPECT_EQ(h.last_change_at.count(1), 1u);
  EXPECT_TRUE(leader_change_is_quiet(h, 2, std::chrono::seconds(60), t0 + std::chrono::seconds(660)));
  EXPECT_FALSE(leader_change_is_quiet(h, 2, std::chrono::seconds(60), t0 + std::chrono::seconds(660) - std::chrono::nanoseconds(1)));

  std::unordered_map<uint64_t, ShardInfo> shards;
  shards[9] = shard(9, "c", "", "", {1});
  shards[4] = shard(4, "c", "", "", {1});
  shards[2] = shard(2, "c", "", "", {1, 2});
  shards[1] = shard(1, "c", "", "", {1});
  shards[1].status = ShardStatus::Splitting;
  auto pick = pick_replica_topup_shard(shards, 3, {1, 2});
  ASSERT_TRUE(pick.has_value());
  EXPECT_EQ(pick->picked_shard.id, 4u);
  EXPECT_EQ(pick->add_nodes, (std::vector<uint64_t>{2}));
  EXPECT_FALSE(pick_replica_topup_shard(shards, 0, {1, 2}).has_value());
}

TEST(MetadataQueries, NodeEndpointsAndLogText) {
  MetadataState st = MetadataState::create();
  st.apply(op::RegisterNode{NodeInfo{1, "h:1", "r"}});
  st.apply(op::RegisterNode{NodeInfo{2, "https://h:2", "r"}});
  auto ok = node_endpoints(st, {2, 1});
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(ok));
  EXPECT_EQ(std::get<0>(ok), (std::vector<std::string>{"https://h:2", "http://h:1"}));
  EXPECT_EQ(std::get<1>(node_endpoints(st, {1, 3})), "node 3 not registered");
  // Client-chosen names cannot forge extra log lines.
  EXPECT_EQ(log_escape("cf\n\x1f\\x"), "cf\\x0a\\x1f\\\\x");
}

}  // namespace
}  // namespace corvane::metadata
