#pragma once
// Configuration of the data node: data directory and listen address from the command
// line, start mode and Raft groups from the environment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "raft/raft_config.h"
#include "util/status.h"

namespace corvane::boot {

inline constexpr std::string_view kDefaultListenAddr = "0.0.0.0:7379";
inline constexpr std::string_view kDefaultRaftAddr = "0.0.0.0:7380";
inline constexpr uint16_t kDefaultDataPort = 7379;

// Standalone: a one-member Raft group over "raft.wal".
struct StandaloneMode {};

// Cluster: a data group from RAFT_NODE_ID/RAFT_PEERS, optionally hosting the embedded
// metadata group (META_NODE_ID/META_PEERS, WAL "meta-raft.wal").
struct ClusterSettings {
  raft::RaftConfig raft;
  std::optional<raft::RaftConfig> meta;
};

// Shard engine: selected by META_SERVER.
struct ShardEngineSettings {
  std::string data_dir;
  std::string data_addr;    // advertised data-plane address; may carry http:// or https://
  std::string raft_addr;    // bound exactly as given and advertised
  std::string meta_server;  // exactly as set, empty text included
  uint64_t node_id = 1;
  // Whether DATA_ADDR / RAFT_ADDR were set, or the defaults are in use.
  bool data_addr_set = false;
  bool raft_addr_set = false;
};

using StartMode = std::variant<StandaloneMode, ClusterSettings, ShardEngineSettings>;

struct DataNodeConfig {
  std::string data_dir;
  std::string listen_addr;
  StartMode mode;

  // `args` are the command-line arguments after the program name: the data directory and
  // the listen address, both optional. Fails only on a malformed RAFT_PEERS / META_PEERS.
  static Result<DataNodeConfig> from_env(const std::vector<std::string>& args);
};

// The standalone group: the defaults with one member (node 1 at listen_addr), WAL
// "raft.wal" in the data directory, the snapshot settings of the data group.
raft::RaftConfig standalone_raft_config(const DataNodeConfig& config);

// "<data_dir>/<file>" by the platform's path rules.
std::string join_path(std::string_view dir, std::string_view file);

// The port the data server listens on: the advertised DATA_ADDR without an "http://" or
// "https://" prefix; the port after its last ':' (so "node1:9000" gives 9000 and
// "[::1]:9000" gives 9000). Without a usable port, 7379.
uint16_t data_listen_port(std::string_view data_addr);

// Warnings for multi-node setups whose advertised addresses peers cannot dial (a data
// address on the loopback or unspecified address because DATA_ADDR is unset, a Raft
// address on 0.0.0.0, group members at 0.0.0.0). Logged at start by log_address_warnings.
std::vector<std::string> address_warnings(const DataNodeConfig& config);
void log_address_warnings(const DataNodeConfig& config);

// CORVANE_BOOT_OPEN_CONCURRENCY, read once: surrounding white space trimmed, then the
// number rule; 0 is kept (no limit); unset or malformed gives 8.
uint64_t boot_open_concurrency();
uint64_t parse_boot_open_concurrency(const std::optional<std::string>& value);

}  // namespace corvane::boot
