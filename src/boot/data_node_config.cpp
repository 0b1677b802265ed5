#include "boot/data_node_config.h"

#include <filesystem>

#include <fmt/format.h>

#include "util/env.h"
#include "util/logging.h"

namespace corvane::boot {
namespace {

// A node id by the number rule (0 allowed): nothing when unset, not UTF-8 or malformed.
std::optional<uint64_t> env_node_id(const char* name) {
  const auto text = util::env_text(name);
  return text ? util::parse_u64(*text) : std::nullopt;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

Result<raft::RaftConfig> group_config(uint64_t node_id, const char* peers_var, const std::string& listen_addr,
                                      const std::string& data_dir, std::string_view wal_file) {
  const std::string peer_text =
      util::env_text(peers_var).value_or(fmt::format("{}@{}", node_id, listen_addr));
  CORVANE_ASSIGN_OR_RETURN(auto peers, raft::parse_peer_list(peer_text));
  raft::RaftConfig c = raft::RaftConfig::from_env_defaults();
  c.peers = std::move(peers);
  c.node_id = node_id;
  c.wal_path = join_path(data_dir, wal_file);
  c.reapply_from_snapshot = true;
  return c;
}

// Host part of "host:port", "[v6]:port" or "scheme://host:port".
std::string_view host_of(std::string_view addr) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (addr.substr(0, scheme.size()) == scheme) addr.remove_prefix(scheme.size());
  }
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    return close == std::string_view::npos ? addr : addr.substr(1, close - 1);
  }
  const size_t colon = addr.rfind(':');
  return colon == std::string_view::npos ? addr : addr.substr(0, colon);
}

bool is_unspecified(std::string_view host) { return host == "0.0.0.0" || host == "::" || host.empty(); }
bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.substr(0, 4) == "127.";
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view file) {
  return (std::filesystem::path(dir) / std::filesystem::path(file)).string();
}

Result<DataNodeConfig> DataNodeConfig::from_env(const std::vector<std::string>& args) {
  DataNodeConfig config;
  if (!args.empty()) {
    config.data_dir = args[0];
  } else if (auto dir = util::env_text("CORVANE_DATA_DIR")) {
    config.data_dir = *dir;
  } else {
    config.data_dir = fmt::format("{}/.corvane/data", util::env_text("HOME").value_or("/tmp"));
  }
  config.listen_addr = args.size() >= 2 ? args[1] : std::string(kDefaultListenAddr);

  if (auto meta_server = util::env_text("META_SERVER")) {
    ShardEngineSettings s;
    s.data_dir = config.data_dir;
    s.node_id = env_node_id("DATA_NODE_ID").value_or(1);
    if (auto data_addr = util::env_text("DATA_ADDR")) {
      s.data_addr = *data_addr;
      s.data_addr_set = true;
    } else {
      s.data_addr = replace_all(config.listen_addr, "0.0.0.0", "127.0.0.1");
    }
    if (auto raft_addr = util::env_text("RAFT_ADDR")) {
      s.raft_addr = *raft_addr;
      s.raft_addr_set = true;
    } else {
      s.raft_addr = std::string(kDefaultRaftAddr);
    }
    s.meta_server = *meta_server;
    config.mode = std::move(s);
    return config;
  }

  const auto raft_node_id = env_node_id("RAFT_NODE_ID");
  if (!raft_node_id) {
    config.mode = StandaloneMode{};
    return config;
  }
  ClusterSettings cluster;
  CORVANE_ASSIGN_OR_RETURN(cluster.raft, group_config(*raft_node_id, "RAFT_PEERS", config.listen_addr,
                                                      config.data_dir, "raft.wal"));
  cluster.raft.snapshot_threshold = util::env_u64("CORVANE_RAFT_SNAPSHOT_THRESHOLD", 2000);
  cluster.raft.snapshot_trailing = util::env_u64("CORVANE_RAFT_SNAPSHOT_TRAILING", 64);
  if (const auto meta_node_id = env_node_id("META_NODE_ID")) {
    CORVANE_ASSIGN_OR_RETURN(cluster.meta, group_config(*meta_node_id, "META_PEERS", config.listen_addr,
                                                        config.data_dir, "meta-raft.wal"));
  }
  config.mode = std::move(cluster);
  return config;
}

raft::RaftConfig standalone_raft_config(const DataNodeConfig& config) {
  raft::RaftConfig c = raft::RaftConfig::from_env_defaults();
  c.peers = {raft::PeerInfo{1, config.listen_addr}};
  c.node_id = 1;
  c.wal_path = join_path(config.data_dir, "raft.wal");
  c.snapshot_threshold = util::env_u64("CORVANE_RAFT_SNAPSHOT_THRESHOLD", 2000);
  c.snapshot_trailing = util::env_u64("CORVANE_RAFT_SNAPSHOT_TRAILING", 64);
  c.reapply_from_snapshot = true;
  return c;
}

uint16_t data_listen_port(std::string_view data_addr) {
  if (data_addr.substr(0, 7) == "http://") {
    data_addr.remove_prefix(7);
  } else if (data_addr.substr(0, 8) == "https://") {
    data_addr.remove_prefix(8);
  }
  const size_t colon = data_addr.rfind(':');
  if (colon == std::string_view::npos) return kDefaultDataPort;
  const std::string_view host = data_addr.substr(0, colon);
  // An unbracketed IPv6 address has no port part.
  if (host.find(':') != std::string_view::npos && !(host.size() >= 2 && host.front() == '[' && host.back() == ']')) {
    return kDefaultDataPort;
  }
  const std::string_view port_text = data_addr.substr(colon + 1);
  if (port_text.empty() || port_text.front() == '+') return kDefaultDataPort;
  const auto port = util::parse_u64(port_text);
  if (!port || *port > 65535) return kDefaultDataPort;
  return static_cast<uint16_t>(*port);
}

std::vector<std::string> address_warnings(const DataNodeConfig& config) {
  std::vector<std::string> out;
  if (const auto* s = std::get_if<ShardEngineSettings>(&config.mode)) {
    const std::string_view data_host = host_of(s->data_addr);
    if (!s->data_addr_set && (is_loopback(data_host) || is_unspecified(data_host))) {
      out.push_back(fmt::format(
          "DATA_ADDR is unset, so this node advertises data address {} which other nodes and gateways cannot "
          "dial; set DATA_ADDR to an address they can reach",
          s->data_addr));
    } else if (s->data_addr_set && is_unspecified(data_host)) {
      out.push_back(fmt::format("DATA_ADDR {} is not an address other nodes can dial", s->data_addr));
    }
    if (is_unspecified(host_of(s->raft_addr))) {
      out.push_back(fmt::format(
          "{} advertises Raft address {} which other nodes cannot dial; set RAFT_ADDR to a reachable address",
          s->raft_addr_set ? "RAFT_ADDR" : "RAFT_ADDR is unset, so this node", s->raft_addr));
    }
    return out;
  }
  if (const auto* c = std::get_if<ClusterSettings>(&config.mode)) {
    auto check = [&out](const raft::RaftConfig& group, std::string_view var) {
      if (group.peers.size() < 2) return;
      for (const auto& p : group.peers) {
        if (is_unspecified(host_of(p.addr))) {
          out.push_back(fmt::format("{} lists member {} at {}, which other members cannot dial", var, p.id, p.addr));
        }
      }
    };
    check(c->raft, "RAFT_PEERS");
    if (c->meta) check(*c->meta, "META_PEERS");
  }
  return out;
}

void log_address_warnings(const DataNodeConfig& config) {
  auto log = util::logger("corvane::boot::data_node");
  for (const auto& w : address_warnings(config)) log->warn("{}", w);
}

uint64_t parse_boot_open_concurrency(const std::optional<std::string>& value) {
  if (!value) return 8;
  return util::parse_u64(util::trim_space(*value)).value_or(8);
}

uint64_t boot_open_concurrency() {
  static const uint64_t value = parse_boot_open_concurrency(util::env_text("CORVANE_BOOT_OPEN_CONCURRENCY"));
  return value;
}

}  // namespace corvane::boot
