#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "metadata/types.h"

namespace corvane::metadata::testing {

inline Uuid seq_uuid(uint8_t start) {
  Uuid u;
  for (int i = 0; i < 16; ++i) u[i] = static_cast<uint8_t>(start + i);
  return u;
}

// The state that tests/metadata/msgpack_forms.py writes in its several forms.
inline MetadataState reference_state() {
  MetadataState st;
  st.shards[7] = ShardInfo{7, "cf_user", {}, {'m'}, 1, {1, 2}, {2}, ShardStatus::Normal, 3};
  st.column_families["cf_user"] = CfMetadata{"cf_user", 1, {}, 0, 1, "default", "default"};
  st.cf_id_to_name[1] = "cf_user";
  st.nodes[1] = NodeInfo{1, "h1:1", "h1:2"};
  st.next_shard_id = 8;
  st.next_cf_id = 256;
  st.reserved_cf_ids["x"] = 300;
  st.shard_lineage[7] = {3, 1};
  st.registry_epoch = 42;
  st.namespaces["ns"] = NamespaceMeta{"ns", seq_uuid(0), {7}, 5};
  st.databases[{"ns", "db"}] = DatabaseMeta{"ns", "db", {2}, 6};
  st.vector_indexes["v"] =
      VectorIndexMeta{"v", {1}, VectorIndexType::IvfPq, 2, {1.0f, 0.5f}, {1}, 3, true, "m", "u"};
  GraphIndexMeta g;
  g.index_name = "g";
  g.node_ids = {1};
  g.index_type = GraphIndexType::DiskHnsw;
  g.dim = 4;
  g.m_max0 = 16;
  g.nprobe = 2;
  g.cf_ids = {44};
  g.metric = DistanceMetric::Cosine;
  g.default_decay_half_life_ms = 9;
  g.quantizer = "sq8";
  g.shared_sub = 1;
  st.graph_indexes["g"] = g;
  st.agent_team_grants[{seq_uuid(0), "a1"}] = {AgentTeamGrant{"a1", "t1", seq_uuid(0), 10, seq_uuid(16), std::nullopt}};
  st.branches[3] = BranchMeta{3, 0, 1, 2, BranchStatus::Merged, "lbl", "own"};
  st.next_branch_id = 4;
  st.watches[5] = WatchMeta{5, "a1", "k", 1, {0x00, 0xff}, {7}};
  st.next_watch_id = 6;
  return st;
}

inline std::string source_dir() {
  const char* s = std::getenv("CORVANE_SOURCE_DIR");
  return s ? s : ".";
}
inline std::string binary_dir() {
  const char* s = std::getenv("CORVANE_BINARY_DIR");
  return s ? s : ".";
}

inline std::filesystem::path temp_dir(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("corvane_md_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void spit(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Runs a shell command and returns its standard output; *rc gets the exit status.
inline std::string run(const std::string& cmd, int* rc) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) {
    *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace corvane::metadata::testing
