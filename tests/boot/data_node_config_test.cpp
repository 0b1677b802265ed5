#include "boot/data_node_config.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace corvane::boot {
namespace {

using corvane::testing::ScopedEnv;
using raft::PeerInfo;

class DataNodeConfigTest : public ::testing::Test {
 protected:
  DataNodeConfigTest() {
    for (const char* v : {"CORVANE_DATA_DIR", "HOME", "META_SERVER", "RAFT_NODE_ID", "RAFT_PEERS", "META_NODE_ID",
                          "META_PEERS", "DATA_NODE_ID", "DATA_ADDR", "RAFT_ADDR", "CORVANE_RAFT_SNAPSHOT_THRESHOLD",
                          "CORVANE_RAFT_SNAPSHOT_TRAILING"}) {
      env_.set(v, std::nullopt);
    }
    env_.set("HOME", "/home/op");
  }
  static DataNodeConfig load(const std::vector<std::string>& args = {}) {
    auto c = DataNodeConfig::from_env(args);
    EXPECT_TRUE(c.ok()) << c.status();
    return *std::move(c);
  }
  ScopedEnv env_;
};

TEST_F(DataNodeConfigTest, DefaultsAreStandalone) {
  DataNodeConfig c = load();
  EXPECT_EQ(c.data_dir, "/home/op/.corvane/data");
  EXPECT_EQ(c.listen_addr, "0.0.0.0:7379");
  EXPECT_TRUE(std::holds_alternative<StandaloneMode>(c.mode));
  {
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(load().data_dir, "/tmp/.corvane/data");
  }
  env_.set("CORVANE_DATA_DIR", "/srv/d");
  EXPECT_EQ(load().data_dir, "/srv/d");
  c = load({"", "10.0.0.5:7000", "ignored"});
  EXPECT_EQ(c.data_dir, "");  // an empty first argument still wins
  EXPECT_EQ(c.listen_addr, "10.0.0.5:7000");

  raft::RaftConfig s = standalone_raft_config(load({"/d", "10.0.0.5:7000"}));
  EXPECT_EQ(s.peers, (std::vector<PeerInfo>{{1, "10.0.0.5:7000"}}));
  EXPECT_EQ(*s.wal_path, "/d/raft.wal");
  EXPECT_TRUE(s.reapply_from_snapshot);
}

TEST_F(DataNodeConfigTest, ClusterModeFromRaftNodeId) {
  env_.set("RAFT_NODE_ID", "3");
  DataNodeConfig c = load({"/data"});
  const auto& cl = std::get<ClusterSettings>(c.mode);
  EXPECT_EQ(cl.raft.node_id, 3u);
  EXPECT_EQ(cl.raft.peers, (std::vector<PeerInfo>{{3, "0.0.0.0:7379"}}));
  EXPECT_EQ(*cl.raft.wal_path, "/data/raft.wal");
  EXPECT_EQ(cl.raft.snapshot_threshold, 2000u);
  EXPECT_EQ(cl.raft.snapshot_trailing, 64u);
  EXPECT_TRUE(cl.raft.reapply_from_snapshot);
  EXPECT_FALSE(cl.meta.has_value());

  env_.set("META_NODE_ID", "+7").set("META_PEERS", "7@m1:1, 8@m2:1").set("RAFT_PEERS", "\xff");
  c = load({"/data"});
  const auto& cl2 = std::get<ClusterSettings>(c.mode);
  EXPECT_EQ(cl2.raft.peers, (std::vector<PeerInfo>{{3, "0.0.0.0:7379"}}));  // non-UTF-8 counts as unset
  ASSERT_TRUE(cl2.meta.has_value());
  EXPECT_EQ(cl2.meta->node_id, 7u);
  EXPECT_EQ(cl2.meta->peers, (std::vector<PeerInfo>{{7, "m1:1"}, {8, "m2:1"}}));
  EXPECT_EQ(*cl2.meta->wal_path, "/data/meta-raft.wal");
  EXPECT_EQ(cl2.meta->snapshot_threshold, 10000u);
  EXPECT_EQ(cl2.meta->snapshot_trailing, 100u);

  env_.set("META_PEERS", "7@m1:1,x@m2");
  EXPECT_EQ(DataNodeConfig::from_env({}).status().message(), "invalid peer id in 'x@m2'");
  env_.set("META_PEERS", std::nullopt).set("RAFT_PEERS", "3@a:1,4");
  EXPECT_EQ(DataNodeConfig::from_env({}).status().message(), "missing address in '4'");
}

TEST_F(DataNodeConfigTest, MalformedRaftNodeIdGivesStandalone) {
  for (const char* v : {" 3", "3 ", "-3", "+", ""}) {
    env_.set("RAFT_NODE_ID", v);
    EXPECT_TRUE(std::holds_alternative<StandaloneMode>(load().mode)) << "'" << v << "'";
  }
  env_.set("RAFT_NODE_ID", "+3");
  EXPECT_TRUE(std::holds_alternative<ClusterSettings>(load().mode));
}

TEST_F(DataNodeConfigTest, ShardEngineMode) {
  env_.set("META_SERVER", "").set("RAFT_NODE_ID", "2");
  DataNodeConfig c = load();
  const auto& s = std::get<ShardEngineSettings>(c.mode);
  EXPECT_EQ(s.meta_server, "");
  EXPECT_EQ(s.node_id, 1u);
  EXPECT_EQ(s.data_addr, "127.0.0.1:7379");
  EXPECT_EQ(s.raft_addr, "0.0.0.0:7380");
  EXPECT_EQ(s.data_dir, c.data_dir);
  EXPECT_EQ(address_warnings(c).size(), 2u);  // neither default can be dialled by peers

  env_.set("DATA_NODE_ID", "0");
  EXPECT_EQ(std::get<ShardEngineSettings>(load().mode).node_id, 0u);
  env_.set("DATA_NODE_ID", "node");
  EXPECT_EQ(std::get<ShardEngineSettings>(load().mode).node_id, 1u);

  c = load({"/d", "10.1.1.1:7000"});
  EXPECT_EQ(std::get<ShardEngineSettings>(c.mode).data_addr, "10.1.1.1:7000");

  env_.set("DATA_ADDR", "node1:9000").set("RAFT_ADDR", "10.0.0.2:7380");
  c = load();
  EXPECT_EQ(std::get<ShardEngineSettings>(c.mode).data_addr, "node1:9000");
  EXPECT_TRUE(address_warnings(c).empty());
}

TEST(DataListenPort, AdvertisedPortIsListenedOn) {
  struct Case {
    const char* addr;
    uint16_t port;
  };
  const Case cases[] = {
      {"10.0.0.1:9000", 9000},      {"http://10.0.0.1:9000", 9000}, {"https://10.0.0.1:9001", 9001},
      {"node1:9000", 9000},         {"http://node1:9000", 9000},    {"[::1]:9002", 9002},
      {"HTTP://10.0.0.1:9000", 7379}, {"node1", 7379},             {"node1:", 7379},
      {"node1:70000", 7379},        {"node1:+80", 7379},            {"::1", 7379},
  };
  for (const auto& c : cases) EXPECT_EQ(data_listen_port(c.addr), c.port) << c.addr;
}

TEST(AddressWarnings, ClusterMembersAtUnspecifiedAddress) {
  DataNodeConfig c;
  ClusterSettings cl;
  cl.raft.peers = {{1, "0.0.0.0:7379"}, {2, "10.0.0.2:7379"}};
  c.mode = cl;
  ASSERT_EQ(address_warnings(c).size(), 1u);
  EXPECT_NE(address_warnings(c)[0].find("member 1 at 0.0.0.0:7379"), std::string::npos);
  std::get<ClusterSettings>(c.mode).raft.peers.resize(1);  // one member: nobody dials it
  EXPECT_TRUE(address_warnings(c).empty());
}

TEST(BootOpenConcurrency, Parsing) {
  EXPECT_EQ(parse_boot_open_concurrency(" 12 "), 12u);
  EXPECT_EQ(parse_boot_open_concurrency("0"), 0u);
  EXPECT_EQ(parse_boot_open_concurrency("many"), 8u);
  EXPECT_EQ(parse_boot_open_concurrency(std::nullopt), 8u);
}

TEST(ParsePeerList, EntriesAndErrors) {
  auto peers = raft::parse_peer_list(" 1@a:1 ,, 2@ ,3@h@x:9,\t+4@b:2 ");
  ASSERT_TRUE(peers.ok()) << peers.status();
  EXPECT_EQ(*peers, (std::vector<PeerInfo>{{1, "a:1"}, {2, ""}, {3, "h@x:9"}, {4, "b:2"}}));
  EXPECT_TRUE(raft::parse_peer_list("").value().empty());
  struct Case {
    const char* text;
    const char* message;
  };
  const Case errors[] = {
      {"1@a, node2 ", "missing address in 'node2'"},
      {"x@a", "invalid peer id in 'x@a'"},
      {" 1 @a", "invalid peer id in '1 @a'"},
      {"-1@a", "invalid peer id in '-1@a'"},
      {"@a", "invalid peer id in '@a'"},
  };
  for (const auto& c : errors) {
    auto r = raft::parse_peer_list(c.text);
    EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument) << c.text;
    EXPECT_EQ(r.status().message(), c.message);
  }
}

TEST(RaftConfig, DefaultsReadTimingFromEnvironment) {
  ScopedEnv env("CORVANE_ELECTION_TIMEOUT_MIN_MS", "300");
  env.set("CORVANE_ELECTION_TIMEOUT_MAX_MS", "0");
  env.set("CORVANE_HEARTBEAT_INTERVAL_MS", "fast");
  const raft::RaftConfig c = raft::RaftConfig::from_env_defaults();
  EXPECT_EQ(c.election_timeout_min_ms, 300u);
  EXPECT_EQ(c.election_timeout_max_ms, 2000u);
  EXPECT_EQ(c.heartbeat_interval_ms, 200u);
  EXPECT_EQ(c.peers, (std::vector<PeerInfo>{{1, "127.0.0.1:7379"}}));
  EXPECT_EQ(c.snapshot_threshold, 10000u);
  EXPECT_EQ(c.snapshot_trailing, 100u);
  EXPECT_EQ(c.max_log_bytes, 536870912u);
  EXPECT_EQ(c.suspect_holdoff_ms, 120000u);
  EXPECT_TRUE(c.pre_vote_enabled);
  EXPECT_FALSE(c.reapply_from_snapshot);
  EXPECT_FALSE(c.wal_path.has_value());
  EXPECT_EQ(raft::debug_string(std::vector<PeerInfo>{{1, "a:1"}, {2, "b"}}),
            "[PeerInfo { id: 1, addr: \"a:1\" }, PeerInfo { id: 2, addr: \"b\" }]");
}

}  // namespace
}  // namespace corvane::boot
