#include "raft/raft_config.h"

#include <fmt/format.h>

#include "util/env.h"

namespace corvane::raft {

std::string debug_string(const PeerInfo& peer) {
  std::string addr;
  for (char c : peer.addr) {
    if (c == '"' || c == '\\') addr.push_back('\\');
    addr.push_back(c);
  }
  return fmt::format("PeerInfo {{ id: {}, addr: \"{}\" }}", peer.id, addr);
}

std::string debug_string(const std::vector<PeerInfo>& peers) {
  std::string out = "[";
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(peers[i]);
  }
  out += "]";
  return out;
}

RaftConfig RaftConfig::from_env_defaults() {
  RaftConfig c;
  c.election_timeout_min_ms = util::env_u64("CORVANE_ELECTION_TIMEOUT_MIN_MS", 1000);
  c.election_timeout_max_ms = util::env_u64("CORVANE_ELECTION_TIMEOUT_MAX_MS", 2000);
  c.heartbeat_interval_ms = util::env_u64("CORVANE_HEARTBEAT_INTERVAL_MS", 200);
  return c;
}

Result<std::vector<PeerInfo>> parse_peer_list(std::string_view text) {
  std::vector<PeerInfo> peers;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view entry = util::trim_space(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;
    const size_t at = entry.find('@');
    if (at == std::string_view::npos) {
      return absl::InvalidArgumentError(fmt::format("missing address in '{}'", entry));
    }
    const auto id = util::parse_u64(entry.substr(0, at));
    if (!id) return absl::InvalidArgumentError(fmt::format("invalid peer id in '{}'", entry));
    peers.push_back(PeerInfo{*id, std::string(entry.substr(at + 1))});
  }
  return peers;
}

}  // namespace corvane::raft
