#include "metadata/json_codec.h"

#include <fmt/format.h>

#include <cmath>
#include <functional>

#include "metadata/text.h"

namespace corvane::metadata {

namespace {

// ============================================================================ writing

struct Writer {
  std::string& out;
  std::string fault;  // first reason the value cannot be written faithfully

  void str(std::string_view s, std::string_view what) {
    if (fault.empty() && text::check_utf8(s)) fault = fmt::format("{} is not valid UTF-8", what);
    out.push_back('"');
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
    out.push_back('"');
  }
  void u64(uint64_t v) { out += fmt::format_int(v).str(); }
  void boolean(bool b) { out += b ? "true" : "false"; }
  void key(std::string_view k, bool first) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out += k;
    out += "\":";
  }
  template <typename T>
  void uints(const std::vector<T>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      u64(v[i]);
    }
    out.push_back(']');
  }
  void floats(const std::vector<float>& v, std::string_view what) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      if (!std::isfinite(v[i])) {
        if (fault.empty()) fault = fmt::format("{} holds a non-finite value at position {}", what, i);
        out += "null";
      } else {
        out += text::float_json32(v[i]);
      }
    }
    out.push_back(']');
  }
  void uuid(const Uuid& u) {
    out.push_back('"');
    out += text::uuid_to_string(u);
    out.push_back('"');
  }
  template <typename E>
  void name(E e, const std::vector<std::string_view>& names) {
    out.push_back('"');
    out += names[static_cast<size_t>(e)];
    out.push_back('"');
  }

  void shard(const ShardInfo& s) {
    out.push_back('{');
    key("id", true), u64(s.id);
    key("cf", false), str(s.cf, "cf");
    key("start_key", false), uints(s.start_key);
    key("end_key", false), uints(s.end_key);
    key("leader_node", false), u64(s.leader_node);
    key("replicas", false), uints(s.replicas);
    key("learners", false), uints(s.learners);
    key("status", false), name(s.status, kShardStatusNames);
    key("epoch", false), u64(s.epoch);
    out.push_back('}');
  }
  void node(const NodeInfo& n) {
    out.push_back('{');
    key("node_id", true), u64(n.node_id);
    key("data_addr", false), str(n.data_addr, "data_addr");
    key("raft_addr", false), str(n.raft_addr, "raft_addr");
    out.push_back('}');
  }
  void vindex(const VectorIndexMeta& m) {
    out.push_back('{');
    key("index_name", true), str(m.index_name, "index_name");
    key("node_ids", false), uints(m.node_ids);
    key("index_type", false), name(m.index_type, kVectorIndexTypeNames);
    key("dim", false), u64(m.dim);
    key("coarse_centroids", false), floats(m.coarse_centroids, "coarse_centroids");
    key("centroid_node_assignments", false), uints(m.centroid_node_assignments);
    key("nprobe_coarse", false), u64(m.nprobe_coarse);
    key("pre_centroid_vectors_unmigrated", false), boolean(m.pre_centroid_vectors_unmigrated);
    key("model_tag", false), str(m.model_tag, "model_tag");
    key("unified_graph", false), str(m.unified_graph, "unified_graph");
    out.push_back('}');
  }
  void gindex(const GraphIndexMeta& m) {
    out.push_back('{');
    key("index_name", true), str(m.index_name, "index_name");
    key("node_ids", false), uints(m.node_ids);
    key("index_type", false), name(m.index_type, kGraphIndexTypeNames);
    key("dim", false), u64(m.dim);
    key("m_max0", false), u64(m.m_max0);
    key("coarse_centroids", false), floats(m.coarse_centroids, "coarse_centroids");
    key("centroid_to_node", false), uints(m.centroid_to_node);
    key("nprobe", false), u64(m.nprobe);
    key("partitions", false), u64(m.partitions);
    key("distributed", false), boolean(m.distributed);
    key("cf_ids", false), uints(m.cf_ids);
    key("metric", false);
    if (m.metric) {
      name(*m.metric, kDistanceMetricNames);
    } else {
      out += "null";
    }
    key("model_tag", false), str(m.model_tag, "model_tag");
    key("default_decay_half_life_ms", false), u64(m.default_decay_half_life_ms);
    key("quantizer", false), str(m.quantizer, "quantizer");
    key("shared_sub", false);
    if (m.shared_sub) {
      u64(*m.shared_sub);
    } else {
      out += "null";
    }
    out.push_back('}');
  }
  void grant(const AgentTeamGrant& g) {
    out.push_back('{');
    key("agent_id", true), str(g.agent_id, "agent_id");
    key("team_id", false), str(g.team_id, "team_id");
    key("tenant_id", false), uuid(g.tenant_id);
    key("granted_at", false), u64(g.granted_at);
    key("granted_by", false), uuid(g.granted_by);
    key("revoked_at", false);
    if (g.revoked_at) {
      u64(*g.revoked_at);
    } else {
      out += "null";
    }
    out.push_back('}');
  }
  void branch(const BranchMeta& b) {
    out.push_back('{');
    key("id", true), u64(b.id);
    key("parent_id", false), u64(b.parent_id);
    key("parent_snapshot_seq", false), u64(b.parent_snapshot_seq);
    key("created_at", false), u64(b.created_at);
    key("status", false), name(b.status, kBranchStatusNames);
    key("label", false), str(b.label, "label");
    key("owner", false), str(b.owner, "owner");
    out.push_back('}');
  }
  void watch(const WatchMeta& w) {
    out.push_back('{');
    key("watch_id", true), u64(w.watch_id);
    key("agent_id", false), str(w.agent_id, "agent_id");
    key("kind", false), str(w.kind, "kind");
    key("cf", false), u64(w.cf);
    key("target", false), uints(w.target);
    key("target_shards", false), uints(w.target_shards);
    out.push_back('}');
  }

  void op(const MetadataOp& o) {
    out += "{\"";
    out += kMetadataOpNames[o.index()];
    out += "\":";
    std::visit(
        [this](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, op::CreateShard>) {
            shard(v.shard);
          } else if constexpr (std::is_same_v<T, op::DeleteShard>) {
            u64(v.shard_id);
          } else if constexpr (std::is_same_v<T, op::UpdateShardLeader>) {
            out.push_back('{');
            key("shard_id", true), u64(v.shard_id);
            key("leader", false), u64(v.leader);
            key("origin", false), name(v.origin, kLeaderOriginNames);
            key("proposed_at_ms", false), u64(v.proposed_at_ms);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::UpdateShardReplicas>) {
            out.push_back('{');
            key("shard_id", true), u64(v.shard_id);
            key("replicas", false), uints(v.replicas);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::DemoteShardReplicaToLearner> ||
                               std::is_same_v<T, op::PromoteShardLearner>) {
            out.push_back('{');
            key("shard_id", true), u64(v.shard_id);
            key("node_id", false), u64(v.node_id);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::UpdateShardStatus>) {
            out.push_back('{');
            key("shard_id", true), u64(v.shard_id);
            key("status", false), name(v.status, kShardStatusNames);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::BatchUpdateShardStatus>) {
            out += "{\"updates\":[";
            for (size_t i = 0; i < v.updates.size(); ++i) {
              if (i) out.push_back(',');
              out.push_back('[');
              u64(v.updates[i].first);
              out.push_back(',');
              name(v.updates[i].second, kShardStatusNames);
              out.push_back(']');
            }
            out += "]}";
          } else if constexpr (std::is_same_v<T, op::SplitShard>) {
            out.push_back('{');
            key("shard_id", true), u64(v.shard_id);
            key("split_key", false), uints(v.split_key);
            key("new_shard_id", false), u64(v.new_shard_id);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::MergeShard>) {
            out.push_back('{');
            key("left_id", true), u64(v.left_id);
            key("right_id", false), u64(v.right_id);
            key("new_shard_id", false), u64(v.new_shard_id);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::RegisterNode>) {
            node(v.node);
          } else if constexpr (std::is_same_v<T, op::UnregisterNode>) {
            out.push_back('{');
            key("node_id", true), u64(v.node_id);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::CreateNamespace>) {
            out.push_back('{');
            key("name", true), str(v.name, "name");
            key("tenant_id", false), uuid(v.tenant_id);
            key("options", false);
            out += "{\"max_databases\":";
            u64(v.options.max_databases);
            out += "}}";
          } else if constexpr (std::is_same_v<T, op::DropNamespace> || std::is_same_v<T, op::DropColumnFamily>) {
            out.push_back('{');
            key("name", true), str(v.name, "name");
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::CreateDatabase>) {
            out.push_back('{');
            key("namespace", true), str(v.namespace_, "namespace");
            key("name", false), str(v.name, "name");
            key("options", false);
            out += "{\"max_vector_indexes\":";
            u64(v.options.max_vector_indexes);
            out += "}}";
          } else if constexpr (std::is_same_v<T, op::DropDatabase>) {
            out.push_back('{');
            key("namespace", true), str(v.namespace_, "namespace");
            key("name", false), str(v.name, "name");
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::CreateColumnFamily>) {
            out.push_back('{');
            key("name", true), str(v.name, "name");
            key("cf_id", false), u64(v.cf_id);
            key("options", false), out += "{}";
            key("cf_type", false), u64(v.cf_type);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::ReserveCfId>) {
            out.push_back('{');
            key("name", true), str(v.name, "name");
            key("cf_id", false), u64(v.cf_id);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::CreateVectorIndex> || std::is_same_v<T, op::UpdateVectorIndex>) {
            vindex(v.meta);
          } else if constexpr (std::is_same_v<T, op::DropVectorIndex> || std::is_same_v<T, op::DropGraphIndex>) {
            out.push_back('{');
            key("index_name", true), str(v.index_name, "index_name");
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::CreateGraphIndex> || std::is_same_v<T, op::UpdateGraphIndex>) {
            gindex(v.meta);
          } else if constexpr (std::is_same_v<T, op::CreateGraph>) {
            out.push_back('{');
            key("cf_name", true), str(v.cf_name, "cf_name");
            key("cf_id", false), u64(v.cf_id);
            key("cf_type", false), u64(v.cf_type);
            key("shard", false), shard(v.shard);
            key("graph_index", false);
            if (v.graph_index) {
              gindex(*v.graph_index);
            } else {
              out += "null";
            }
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::GrantAgentTeam>) {
            out.push_back('{');
            key("grant", true), grant(v.grant);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::RevokeAgentTeam>) {
            out.push_back('{');
            key("agent_id", true), str(v.agent_id, "agent_id");
            key("team_id", false), str(v.team_id, "team_id");
            key("tenant_id", false), uuid(v.tenant_id);
            key("revoked_at", false), u64(v.revoked_at);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::CreateBranch>) {
            branch(v.branch);
          } else if constexpr (std::is_same_v<T, op::UpdateBranchStatus>) {
            out.push_back('{');
            key("branch_id", true), u64(v.branch_id);
            key("status", false), name(v.status, kBranchStatusNames);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::DeleteBranch>) {
            out.push_back('{');
            key("branch_id", true), u64(v.branch_id);
            out.push_back('}');
          } else if constexpr (std::is_same_v<T, op::RegisterWatch>) {
            watch(v.watch);
          } else if constexpr (std::is_same_v<T, op::UnregisterWatch>) {
            out.push_back('{');
            key("watch_id", true), u64(v.watch_id);
            out.push_back('}');
          }
        },
        o);
    out.push_back('}');
  }
};

// ============================================================================ reading

struct JErr {
  std::string msg;
  size_t line = 0;
  size_t col = 0;
  std::string render() const {
    if (line == 0) return msg;
    return fmt::format("{} at line {} column {}", msg, line, col);
  }
};

enum class NumKind { U64, I64, F64 };
struct Num {
  NumKind kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

std::string unexpected_num(const Num& n) {
  switch (n.kind) {
    case NumKind::U64: return fmt::format("integer `{}`", n.u);
    case NumKind::I64: return fmt::format("integer `{}`", n.i);
    default: return fmt::format("floating point `{}`", text::float_json(n.f));
  }
}

JErr custom(std::string msg) { return JErr{std::move(msg)}; }
JErr invalid_type(const std::string& unexp, std::string_view exp) {
  return custom(fmt::format("invalid type: {}, expected {}", unexp, exp));
}
JErr invalid_value(const std::string& unexp, std::string_view exp) {
  return custom(fmt::format("invalid value: {}, expected {}", unexp, exp));
}
JErr invalid_length(size_t n, std::string_view exp) { return custom(fmt::format("invalid length {}, expected {}", n, exp)); }

std::string one_of(const std::vector<std::string_view>& names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string s = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

const double kPow10[] = {
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,
    1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31,
    1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,
    1e48,  1e49,  1e50,  1e51,  1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,  1e60,  1e61,  1e62,  1e63,
    1e64,  1e65,  1e66,  1e67,  1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,  1e75,  1e76,  1e77,  1e78,  1e79,
    1e80,  1e81,  1e82,  1e83,  1e84,  1e85,  1e86,  1e87,  1e88,  1e89,  1e90,  1e91,  1e92,  1e93,  1e94,  1e95,
    1e96,  1e97,  1e98,  1e99,  1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111,
    1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127,
    1e128, 1e129, 1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143,
    1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175,
    1e176, 1e177, 1e178, 1e179, 1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191,
    1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223,
    1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255,
    1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271,
    1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287,
    1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299, 1e300, 1e301, 1e302, 1e303,
    1e304, 1e305, 1e306, 1e307, 1e308};

bool hexdig(uint8_t c, int* v) {
  if (c >= '0' && c <= '9') return *v = c - '0', true;
  if (c >= 'a' && c <= 'f') return *v = c - 'a' + 10, true;
  if (c >= 'A' && c <= 'F') return *v = c - 'A' + 10, true;
  return false;
}

void push_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// A field of a record or struct variant.
struct Field {
  std::string_view name;
  bool default_in_map;  // absent key: keep the preset value
  bool default_in_seq;  // array ends early: keep the preset value
  std::function<void()> read;
};

class De {
 public:
  explicit De(std::string_view s) : s_(reinterpret_cast<const uint8_t*>(s.data())), n_(s.size()) {}

  // ---- positions and errors
  std::pair<size_t, size_t> pos_of(size_t idx) const {
    size_t line = 1, start = 0;
    for (size_t k = 0; k < idx; ++k)
      if (s_[k] == '\n') ++line, start = k + 1;
    return {line, idx - start};
  }
  JErr at(size_t idx, std::string msg) const {
    auto [l, c] = pos_of(idx);
    return JErr{std::move(msg), l, c};
  }
  JErr error(std::string msg) const { return at(i_, std::move(msg)); }
  JErr peek_error(std::string msg) const { return at(std::min(n_, i_ + 1), std::move(msg)); }
  void fix(JErr& e) const {
    if (e.line == 0) {
      auto [l, c] = pos_of(i_);
      e.line = l;
      e.col = c;
    }
  }

  int peek() const { return i_ < n_ ? s_[i_] : -1; }
  int peek_or_null() const { return i_ < n_ ? s_[i_] : 0; }
  void eat() { ++i_; }
  int next() { return i_ < n_ ? s_[i_++] : -1; }
  int ws() {
    while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    return peek();
  }

  void end() {
    if (ws() >= 0) throw peek_error("trailing characters");
  }

  struct Depth {
    De& d;
    explicit Depth(De& de) : d(de) {
      if (--d.depth_ == 0) throw d.peek_error("recursion limit exceeded");
    }
    ~Depth() { ++d.depth_; }
  };

  // ---- primitives
  // Consumes a `null` at the read position; false (nothing consumed) for any other value.
  bool null_value() {
    if (ws() != 'n') return false;
    eat();
    parse_ident("ull");
    return true;
  }

  void parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      int c = next();
      if (c < 0) throw error("EOF while parsing a value");
      if (c != *p) throw error("expected ident");
    }
  }

  double f64_from_parts(bool positive, uint64_t significand, int exponent) {
    double f = static_cast<double>(significand);
    for (;;) {
      unsigned idx = exponent < 0 ? static_cast<unsigned>(-static_cast<int64_t>(exponent)) : exponent;
      if (idx <= 308) {
        if (exponent >= 0) {
          f *= kPow10[idx];
          if (std::isinf(f)) throw error("number out of range");
        } else {
          f /= kPow10[idx];
        }
        break;
      }
      if (f == 0.0) break;
      if (exponent >= 0) throw error("number out of range");
      f /= 1e308;
      exponent += 308;
    }
    return positive ? f : -f;
  }

  double parse_exponent(bool positive, uint64_t significand, int starting) {
    eat();
    bool positive_exp = true;
    int c = peek_or_null();
    if (c == '+') {
      eat();
    } else if (c == '-') {
      eat();
      positive_exp = false;
    }
    int nx = next();
    if (nx < 0) throw error("EOF while parsing a value");
    if (nx < '0' || nx > '9') throw error("invalid number");
    int32_t exp = nx - '0';
    for (;;) {
      int d = peek_or_null();
      if (d < '0' || d > '9') break;
      eat();
      int digit = d - '0';
      if (exp > (INT32_MAX - digit) / 10) {
        // Exponent overflow: infinity is an error, zero stays zero.
        if (significand != 0 && positive_exp) throw error("number out of range");
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        return positive ? 0.0 : -0.0;
      }
      exp = exp * 10 + digit;
    }
    int64_t fe = positive_exp ? int64_t(starting) + exp : int64_t(starting) - exp;
    fe = std::clamp<int64_t>(fe, INT32_MIN, INT32_MAX);
    return f64_from_parts(positive, significand, static_cast<int>(fe));
  }

  double parse_decimal(bool positive, uint64_t significand, int before) {
    eat();
    int after = 0;
    for (;;) {
      int c = peek_or_null();
      if (c < '0' || c > '9') break;
      uint64_t digit = c - '0';
      if (significand > (UINT64_MAX - digit) / 10) {
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        int e = before + after;
        int p = peek_or_null();
        if (p == 'e' || p == 'E') return parse_exponent(positive, significand, e);
        return f64_from_parts(positive, significand, e);
      }
      eat();
      significand = significand * 10 + digit;
      after -= 1;
    }
    if (after == 0) {
      if (peek() >= 0) throw peek_error("invalid number");
      throw peek_error("EOF while parsing a value");
    }
    int fe = before + after;
    int p = peek_or_null();
    if (p == 'e' || p == 'E') return parse_exponent(positive, significand, fe);
    return f64_from_parts(positive, significand, fe);
  }

  double parse_long_integer(bool positive, uint64_t significand) {
    int exponent = 0;
    for (;;) {
      int c = peek_or_null();
      if (c >= '0' && c <= '9') {
        eat();
        exponent += 1;
      } else if (c == '.') {
        return parse_decimal(positive, significand, exponent);
      } else if (c == 'e' || c == 'E') {
        return parse_exponent(positive, significand, exponent);
      } else {
        return f64_from_parts(positive, significand, exponent);
      }
    }
  }

  Num parse_number(bool positive, uint64_t significand) {
    int c = peek_or_null();
    if (c == '.') return Num{NumKind::F64, 0, 0, parse_decimal(positive, significand, 0)};
    if (c == 'e' || c == 'E') return Num{NumKind::F64, 0, 0, parse_exponent(positive, significand, 0)};
    if (positive) return Num{NumKind::U64, significand};
    int64_t neg = static_cast<int64_t>(0 - significand);
    if (neg >= 0) return Num{NumKind::F64, 0, 0, -static_cast<double>(significand)};
    return Num{NumKind::I64, 0, neg};
  }

  Num parse_integer(bool positive) {
    int c = next();
    if (c < 0) throw error("EOF while parsing a value");
    if (c == '0') {
      int p = peek_or_null();
      if (p >= '0' && p <= '9') throw peek_error("invalid number");
      return parse_number(positive, 0);
    }
    if (c >= '1' && c <= '9') {
      uint64_t sig = c - '0';
      for (;;) {
        int d = peek_or_null();
        if (d < '0' || d > '9') return parse_number(positive, sig);
        uint64_t digit = d - '0';
        if (sig > (UINT64_MAX - digit) / 10) return Num{NumKind::F64, 0, 0, parse_long_integer(positive, sig)};
        eat();
        sig = sig * 10 + digit;
      }
    }
    throw error("invalid number");
  }

  uint16_t hex_escape() {
    if (n_ - i_ < 4) {
      i_ = n_;
      throw error("EOF while parsing a string");
    }
    uint16_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h;
      if (!hexdig(s_[i_], &h)) {
        ++i_;
        throw error("invalid escape");
      }
      ++i_;
      v = static_cast<uint16_t>(v * 16 + h);
    }
    return v;
  }

  // After the opening quote.
  std::string parse_str() {
    std::string out;
    for (;;) {
      size_t start = i_;
      while (i_ < n_ && s_[i_] != '"' && s_[i_] != '\\' && s_[i_] >= 0x20) ++i_;
      out.append(reinterpret_cast<const char*>(s_ + start), i_ - start);
      if (i_ == n_) throw error("EOF while parsing a string");
      uint8_t c = s_[i_];
      if (c == '"') {
        ++i_;
        if (text::check_utf8(out)) throw error("invalid unicode code point");
        return out;
      }
      if (c == '\\') {
        ++i_;
        int e = next();
        if (e < 0) throw error("EOF while parsing a string");
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            uint16_t u = hex_escape();
            if (u >= 0xdc00 && u <= 0xdfff) throw error("lone leading surrogate in hex escape");
            if (u < 0xd800 || u > 0xdbff) {
              push_utf8(u, out);
              break;
            }
            if (peek() < 0) throw error("EOF while parsing a string");
            if (peek() != '\\') {
              eat();
              throw error("unexpected end of hex escape");
            }
            eat();
            if (peek() < 0) throw error("EOF while parsing a string");
            if (peek() != 'u') {
              eat();
              throw error("unexpected end of hex escape");
            }
            eat();
            uint16_t u2 = hex_escape();
            if (u2 < 0xdc00 || u2 > 0xdfff) throw error("lone leading surrogate in hex escape");
            uint32_t cp = ((uint32_t(u - 0xd800) << 10) | uint32_t(u2 - 0xdc00)) + 0x10000;
            push_utf8(cp, out);
            break;
          }
          default:
            throw error("invalid escape");
        }
        continue;
      }
      ++i_;
      throw error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  void ignore_str() {
    for (;;) {
      while (i_ < n_ && s_[i_] != '"' && s_[i_] != '\\' && s_[i_] >= 0x20) ++i_;
      if (i_ == n_) throw error("EOF while parsing a string");
      uint8_t c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        ++i_;
        int e = next();
        if (e < 0) throw error("EOF while parsing a string");
        switch (e) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
          case 'u': hex_escape(); break;
          default: throw error("invalid escape");
        }
        continue;
      }
      ++i_;
      throw error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  void ignore_exponent() {
    eat();
    int c = peek_or_null();
    if (c == '+' || c == '-') eat();
    int d = i_ < n_ ? s_[i_++] : 0;
    if (d < '0' || d > '9') throw error("invalid number");
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
  }
  void ignore_decimal() {
    eat();
    bool any = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat(), any = true;
    if (!any) throw peek_error("invalid number");
    int c = peek_or_null();
    if (c == 'e' || c == 'E') ignore_exponent();
  }
  void ignore_integer() {
    int c = i_ < n_ ? s_[i_++] : 0;
    if (c == '0') {
      int p = peek_or_null();
      if (p >= '0' && p <= '9') throw peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    } else {
      throw error("invalid number");
    }
    int p = peek_or_null();
    if (p == '.') {
      ignore_decimal();
    } else if (p == 'e' || p == 'E') {
      ignore_exponent();
    }
  }

  // Skips one value of any kind, with no nesting limit.
  void ignore_value() {
    std::string stack;
    int enclosing = 0;
    for (;;) {
      int p = ws();
      if (p < 0) throw peek_error("EOF while parsing a value");
      int frame = 0;
      switch (p) {
        case 'n': eat(); parse_ident("ull"); break;
        case 't': eat(); parse_ident("rue"); break;
        case 'f': eat(); parse_ident("alse"); break;
        case '-': eat(); ignore_integer(); break;
        case '"': eat(); ignore_str(); break;
        case '[':
        case '{':
          if (enclosing) stack.push_back(static_cast<char>(enclosing)), enclosing = 0;
          eat();
          frame = p;
          break;
        default:
          if (p >= '0' && p <= '9') {
            ignore_integer();
            break;
          }
          throw peek_error("expected value");
      }
      bool accept_comma;
      int fr;
      if (frame) {
        accept_comma = false;
        fr = frame;
      } else if (enclosing) {
        accept_comma = true;
        fr = enclosing;
        enclosing = 0;
      } else if (!stack.empty()) {
        accept_comma = true;
        fr = stack.back();
        stack.pop_back();
      } else {
        return;
      }
      for (;;) {
        int q = ws();
        if (q == ',' && accept_comma) {
          eat();
          break;
        } else if ((q == ']' && fr == '[') || (q == '}' && fr == '{')) {
          // closes the frame
        } else if (q >= 0) {
          if (accept_comma) throw peek_error(fr == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
          break;
        } else {
          throw peek_error(fr == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        }
        eat();
        if (stack.empty()) return;
        fr = stack.back();
        stack.pop_back();
        accept_comma = true;
      }
      if (fr == '{') {
        int q = ws();
        if (q == '"') {
          eat();
        } else if (q >= 0) {
          throw peek_error("key must be a string");
        } else {
          throw peek_error("EOF while parsing an object");
        }
        ignore_str();
        q = ws();
        if (q == ':') {
          eat();
        } else if (q >= 0) {
          throw peek_error("expected `:`");
        } else {
          throw peek_error("EOF while parsing an object");
        }
      }
      stack.push_back(static_cast<char>(fr));
    }
  }

  // Describes the value at the read position for an "invalid type" message (consuming scalars).
  JErr peek_invalid_type(std::string_view exp) {
    int p = peek();
    JErr e;
    if (p == 'n') {
      eat();
      parse_ident("ull");
      e = invalid_type("null", exp);
    } else if (p == 't') {
      eat();
      parse_ident("rue");
      e = invalid_type("boolean `true`", exp);
    } else if (p == 'f') {
      eat();
      parse_ident("alse");
      e = invalid_type("boolean `false`", exp);
    } else if (p == '-') {
      eat();
      e = invalid_type(unexpected_num(parse_integer(false)), exp);
    } else if (p >= '0' && p <= '9') {
      e = invalid_type(unexpected_num(parse_integer(true)), exp);
    } else if (p == '"') {
      eat();
      e = invalid_type("string " + text::debug_quote(parse_str()), exp);
    } else if (p == '[') {
      e = invalid_type("sequence", exp);
    } else if (p == '{') {
      e = invalid_type("map", exp);
    } else {
      throw peek_error("expected value");
    }
    fix(e);
    return e;
  }

  template <typename F>
  auto fixing(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (JErr& e) {
      fix(e);
      throw;
    }
  }

  // ---- typed reads
  uint64_t read_uint(uint64_t max, std::string_view width) {
    int p = ws();
    if (p < 0) throw peek_error("EOF while parsing a value");
    return fixing([&]() -> uint64_t {
      Num num;
      if (p == '-') {
        eat();
        num = parse_integer(false);
      } else if (p >= '0' && p <= '9') {
        num = parse_integer(true);
      } else {
        throw peek_invalid_type(width);
      }
      if (num.kind == NumKind::U64) {
        if (num.u > max) throw invalid_value(fmt::format("integer `{}`", num.u), width);
        return num.u;
      }
      if (num.kind == NumKind::I64) {
        if (num.i < 0 || static_cast<uint64_t>(num.i) > max)
          throw invalid_value(fmt::format("integer `{}`", num.i), width);
        return static_cast<uint64_t>(num.i);
      }
      throw invalid_type(unexpected_num(num), width);
    });
  }
  uint64_t u64() { return read_uint(UINT64_MAX, "u64"); }
  uint32_t u32() { return static_cast<uint32_t>(read_uint(UINT32_MAX, "u32")); }
  uint16_t u16() { return static_cast<uint16_t>(read_uint(UINT16_MAX, "u16")); }
  uint8_t u8() { return static_cast<uint8_t>(read_uint(UINT8_MAX, "u8")); }

  float f32() {
    int p = ws();
    if (p < 0) throw peek_error("EOF while parsing a value");
    return fixing([&]() -> float {
      Num num;
      if (p == '-') {
        eat();
        num = parse_integer(false);
      } else if (p >= '0' && p <= '9') {
        num = parse_integer(true);
      } else {
        throw peek_invalid_type("f32");
      }
      if (num.kind == NumKind::U64) return static_cast<float>(num.u);
      if (num.kind == NumKind::I64) return static_cast<float>(num.i);
      return static_cast<float>(num.f);
    });
  }

  bool boolean() {
    int p = ws();
    if (p < 0) throw peek_error("EOF while parsing a value");
    return fixing([&]() -> bool {
      if (p == 't') {
        eat();
        parse_ident("rue");
        return true;
      }
      if (p == 'f') {
        eat();
        parse_ident("alse");
        return false;
      }
      throw peek_invalid_type("a boolean");
    });
  }

  // deserialize_str with a visitor of the given expectation.
  std::string str_with(std::string_view exp) {
    int p = ws();
    if (p < 0) throw peek_error("EOF while parsing a value");
    return fixing([&]() -> std::string {
      if (p == '"') {
        eat();
        return parse_str();
      }
      throw peek_invalid_type(exp);
    });
  }
  std::string string() { return str_with("a string"); }

  Uuid uuid() {
    int p = ws();
    if (p < 0) throw peek_error("EOF while parsing a value");
    return fixing([&]() -> Uuid {
      if (p != '"') throw peek_invalid_type("a formatted UUID string");
      eat();
      std::string s = parse_str();
      Uuid u{};
      std::string reason;
      if (!text::uuid_parse(s, &u, &reason)) throw custom("UUID parsing failed: " + reason);
      return u;
    });
  }

  void end_seq() {
    int p = ws();
    if (p == ']') {
      eat();
      return;
    }
    if (p == ',') {
      eat();
      if (ws() == ']') throw peek_error("trailing comma");
      throw peek_error("trailing characters");
    }
    if (p >= 0) throw peek_error("trailing characters");
    throw peek_error("EOF while parsing a list");
  }
  void end_map() {
    int p = ws();
    if (p == '}') {
      eat();
      return;
    }
    if (p == ',') throw peek_error("trailing comma");
    if (p >= 0) throw peek_error("trailing characters");
    throw peek_error("EOF while parsing an object");
  }

  // SeqAccess: true when an element follows (positioned at it).
  bool next_element(bool& first) {
    int p = ws();
    if (p == ']') return false;
    if (p == ',' && !first) {
      eat();
      p = ws();
    } else if (p >= 0) {
      if (first) {
        first = false;
      } else {
        throw peek_error("expected `,` or `]`");
      }
    } else {
      throw peek_error("EOF while parsing a list");
    }
    if (p == ']') throw peek_error("trailing comma");
    if (p < 0) throw peek_error("EOF while parsing a value");
    return true;
  }

  // MapAccess: the next key, or nullopt at '}'.
  std::optional<std::string> next_key(bool& first) {
    int p = ws();
    if (p == '}') return std::nullopt;
    if (p == ',' && !first) {
      eat();
      p = ws();
    } else if (p >= 0) {
      if (first) {
        first = false;
      } else {
        throw peek_error("expected `,` or `}`");
      }
    } else {
      throw peek_error("EOF while parsing an object");
    }
    if (p == '"') {
      eat();
      return parse_str();
    }
    if (p == '}') throw peek_error("trailing comma");
    if (p < 0) throw peek_error("EOF while parsing a value");
    throw peek_error("key must be a string");
  }
  void colon() {
    int p = ws();
    if (p == ':') {
      eat();
      return;
    }
    if (p >= 0) throw peek_error("expected `:`");
    throw peek_error("EOF while parsing an object");
  }

  // Runs body over an array, then closes it the way the reader always does, even on error.
  template <typename F>
  void in_seq(F&& body) {
    std::optional<JErr> err;
    {
      Depth guard(*this);
      eat();
      try {
        body();
      } catch (JErr& e) {
        err = std::move(e);
      }
    }
    if (err) {
      try {
        end_seq();
      } catch (JErr&) {
      }
      throw *err;
    }
    end_seq();
  }
  template <typename F>
  void in_map(F&& body) {
    std::optional<JErr> err;
    {
      Depth guard(*this);
      eat();
      try {
        body();
      } catch (JErr& e) {
        err = std::move(e);
      }
    }
    if (err) {
      try {
        end_map();
      } catch (JErr&) {
      }
      throw *err;
    }
    end_map();
  }

  template <typename T, typename F>
  std::vector<T> seq(F&& elem) {
    int p = ws();
    if (p < 0) throw peek_error("EOF while parsing a value");
    std::vector<T> out;
    fixing([&] {
      if (p != '[') throw peek_invalid_type("a sequence");
      in_seq([&] {
        bool first = true;
        while (next_element(first)) out.push_back(elem());
      });
    });
    return out;
  }

  void read_struct(std::string_view expecting, std::string_view len_text, std::vector<Field>& fields) {
    int p = ws();
    if (p < 0) throw peek_error("EOF while parsing a value");
    fixing([&] {
      if (p == '[') {
        in_seq([&] {
          bool first = true;
          for (size_t k = 0; k < fields.size(); ++k) {
            if (next_element(first)) {
              fields[k].read();
            } else if (!fields[k].default_in_seq) {
              throw invalid_length(k, len_text);
            }
          }
        });
      } else if (p == '{') {
        in_map([&] {
          std::vector<bool> seen(fields.size(), false);
          bool first = true;
          while (auto k = next_key(first)) {
            size_t idx = fields.size();
            for (size_t f = 0; f < fields.size(); ++f)
              if (fields[f].name == *k) idx = f;
            if (idx == fields.size()) {
              colon();
              ignore_value();
              continue;
            }
            if (seen[idx]) throw custom(fmt::format("duplicate field `{}`", fields[idx].name));
            colon();
            fields[idx].read();
            seen[idx] = true;
          }
          for (size_t f = 0; f < fields.size(); ++f)
            if (!seen[f] && !fields[f].default_in_map) throw custom(fmt::format("missing field `{}`", fields[f].name));
        });
      } else {
        throw peek_invalid_type(expecting);
      }
    });
  }

  // A variant identifier (deserialize_str) resolved against names.
  size_t identifier(const std::vector<std::string_view>& names) {
    int p = ws();
    if (p < 0) throw peek_error("EOF while parsing a value");
    return fixing([&]() -> size_t {
      if (p != '"') throw peek_invalid_type("variant identifier");
      eat();
      std::string s = parse_str();
      for (size_t k = 0; k < names.size(); ++k)
        if (names[k] == s) return k;
      throw custom(fmt::format("unknown variant `{}`, expected {}", s, one_of(names)));
    });
  }

  // A unit-only enumeration: "Name" or {"Name":null}.
  size_t unit_enum(const std::vector<std::string_view>& names) {
    int p = ws();
    if (p == '{') {
      size_t v;
      {
        Depth guard(*this);
        eat();
        v = identifier(names);
        colon();
        int q = ws();
        if (q < 0) throw peek_error("EOF while parsing a value");
        fixing([&] {
          if (q == 'n') {
            eat();
            parse_ident("ull");
          } else {
            throw peek_invalid_type("unit");
          }
        });
      }
      int q = ws();
      if (q == '}') {
        eat();
        return v;
      }
      if (q >= 0) throw error("expected value");
      throw error("EOF while parsing an object");
    }
    if (p == '"') return identifier(names);
    if (p >= 0) throw peek_error("expected value");
    throw peek_error("EOF while parsing a value");
  }

  Bytes bytes() { return seq<uint8_t>([&] { return u8(); }); }
  std::vector<uint64_t> u64s() { return seq<uint64_t>([&] { return u64(); }); }
  std::vector<uint32_t> u32s() { return seq<uint32_t>([&] { return u32(); }); }
  std::vector<float> f32s() { return seq<float>([&] { return f32(); }); }

  const uint8_t* s_;
  size_t n_;
  size_t i_ = 0;
  int depth_ = 128;
};

// ---- records

template <typename E>
Field enum_field(De& d, std::string_view name, E* dst, const std::vector<std::string_view>& names, bool dflt) {
  return Field{name, dflt, dflt, [&d, dst, &names] { *dst = static_cast<E>(d.unit_enum(names)); }};
}

ShardInfo read_shard(De& d) {
  ShardInfo s;
  std::vector<Field> f = {
      {"id", false, false, [&] { s.id = d.u64(); }},
      {"cf", false, false, [&] { s.cf = d.string(); }},
      {"start_key", false, false, [&] { s.start_key = d.bytes(); }},
      {"end_key", false, false, [&] { s.end_key = d.bytes(); }},
      {"leader_node", false, false, [&] { s.leader_node = d.u64(); }},
      {"replicas", false, false, [&] { s.replicas = d.u64s(); }},
      {"learners", true, true, [&] { s.learners = d.u64s(); }},
      enum_field(d, "status", &s.status, kShardStatusNames, false),
      {"epoch", false, false, [&] { s.epoch = d.u64(); }},
  };
  d.read_struct("struct ShardInfo", "struct ShardInfo with 9 elements", f);
  return s;
}

NodeInfo read_node(De& d) {
  NodeInfo n;
  std::vector<Field> f = {
      {"node_id", false, false, [&] { n.node_id = d.u64(); }},
      {"data_addr", false, false, [&] { n.data_addr = d.string(); }},
      {"raft_addr", false, false, [&] { n.raft_addr = d.string(); }},
  };
  d.read_struct("struct NodeInfo", "struct NodeInfo with 3 elements", f);
  return n;
}

VectorIndexMeta read_vindex(De& d) {
  VectorIndexMeta m;
  std::vector<Field> f = {
      {"index_name", false, false, [&] { m.index_name = d.string(); }},
      {"node_ids", false, false, [&] { m.node_ids = d.u64s(); }},
      enum_field(d, "index_type", &m.index_type, kVectorIndexTypeNames, true),
      {"dim", true, true, [&] { m.dim = d.u32(); }},
      {"coarse_centroids", true, true, [&] { m.coarse_centroids = d.f32s(); }},
      {"centroid_node_assignments", true, true, [&] { m.centroid_node_assignments = d.u64s(); }},
      {"nprobe_coarse", true, true, [&] { m.nprobe_coarse = d.u32(); }},
      {"pre_centroid_vectors_unmigrated", true, true, [&] { m.pre_centroid_vectors_unmigrated = d.boolean(); }},
      {"model_tag", true, true, [&] { m.model_tag = d.string(); }},
      {"unified_graph", true, true, [&] { m.unified_graph = d.string(); }},
  };
  d.read_struct("struct VectorIndexMeta", "struct VectorIndexMeta with 10 elements", f);
  return m;
}

GraphIndexMeta read_gindex(De& d) {
  GraphIndexMeta m;
  std::vector<Field> f = {
      {"index_name", false, false, [&] { m.index_name = d.string(); }},
      {"node_ids", false, false, [&] { m.node_ids = d.u64s(); }},
      enum_field(d, "index_type", &m.index_type, kGraphIndexTypeNames, true),
      {"dim", true, true, [&] { m.dim = d.u32(); }},
      {"m_max0", true, true, [&] { m.m_max0 = d.u16(); }},
      {"coarse_centroids", true, true, [&] { m.coarse_centroids = d.f32s(); }},
      {"centroid_to_node", true, true, [&] { m.centroid_to_node = d.u64s(); }},
      {"nprobe", true, true, [&] { m.nprobe = d.u32(); }},
      {"partitions", true, true, [&] { m.partitions = d.u32(); }},
      {"distributed", true, true, [&] { m.distributed = d.boolean(); }},
      {"cf_ids", true, true, [&] { m.cf_ids = d.u32s(); }},
      {"metric", true, true,
       [&] {
         if (d.null_value()) {
           m.metric.reset();
         } else {
           m.metric = static_cast<DistanceMetric>(d.unit_enum(kDistanceMetricNames));
         }
       }},
      {"model_tag", true, true, [&] { m.model_tag = d.string(); }},
      {"default_decay_half_life_ms", true, true, [&] { m.default_decay_half_life_ms = d.u64(); }},
      {"quantizer", true, true, [&] { m.quantizer = d.string(); }},
      {"shared_sub", true, true,
       [&] {
         if (d.null_value()) {
           m.shared_sub.reset();
         } else {
           m.shared_sub = d.u32();
         }
       }},
  };
  d.read_struct("struct GraphIndexMeta", "struct GraphIndexMeta with 16 elements", f);
  return m;
}

AgentTeamGrant read_grant(De& d) {
  AgentTeamGrant g;
  std::vector<Field> f = {
      {"agent_id", false, false, [&] { g.agent_id = d.string(); }},
      {"team_id", false, false, [&] { g.team_id = d.string(); }},
      {"tenant_id", false, false, [&] { g.tenant_id = d.uuid(); }},
      {"granted_at", false, false, [&] { g.granted_at = d.u64(); }},
      {"granted_by", false, false, [&] { g.granted_by = d.uuid(); }},
      {"revoked_at", true, true,
       [&] {
         if (d.null_value()) {
           g.revoked_at.reset();
         } else {
           g.revoked_at = d.u64();
         }
       }},
  };
  d.read_struct("struct AgentTeamGrant", "struct AgentTeamGrant with 6 elements", f);
  return g;
}

BranchMeta read_branch(De& d) {
  BranchMeta b;
  std::vector<Field> f = {
      {"id", false, false, [&] { b.id = d.u64(); }},
      {"parent_id", false, false, [&] { b.parent_id = d.u64(); }},
      {"parent_snapshot_seq", false, false, [&] { b.parent_snapshot_seq = d.u64(); }},
      {"created_at", false, false, [&] { b.created_at = d.u64(); }},
      enum_field(d, "status", &b.status, kBranchStatusNames, false),
      {"label", false, false, [&] { b.label = d.string(); }},
      {"owner", true, true, [&] { b.owner = d.string(); }},
  };
  d.read_struct("struct BranchMeta", "struct BranchMeta with 7 elements", f);
  return b;
}

WatchMeta read_watch(De& d) {
  WatchMeta w;
  std::vector<Field> f = {
      {"watch_id", false, false, [&] { w.watch_id = d.u64(); }},
      {"agent_id", false, false, [&] { w.agent_id = d.string(); }},
      {"kind", false, false, [&] { w.kind = d.string(); }},
      {"cf", false, false, [&] { w.cf = d.u32(); }},
      {"target", false, false, [&] { w.target = d.bytes(); }},
      {"target_shards", false, false, [&] { w.target_shards = d.u64s(); }},
  };
  d.read_struct("struct WatchMeta", "struct WatchMeta with 6 elements", f);
  return w;
}

NamespaceOptions read_ns_options(De& d) {
  NamespaceOptions o;
  std::vector<Field> f = {{"max_databases", true, true, [&] { o.max_databases = d.u32(); }}};
  d.read_struct("struct NamespaceOptions", "struct NamespaceOptions with 1 element", f);
  return o;
}
DatabaseOptions read_db_options(De& d) {
  DatabaseOptions o;
  std::vector<Field> f = {{"max_vector_indexes", true, true, [&] { o.max_vector_indexes = d.u32(); }}};
  d.read_struct("struct DatabaseOptions", "struct DatabaseOptions with 1 element", f);
  return o;
}
CfOptions read_cf_options(De& d) {
  std::vector<Field> f;
  d.read_struct("struct CfOptions", "struct CfOptions with 0 elements", f);
  return CfOptions{};
}

std::pair<uint64_t, ShardStatus> read_status_pair(De& d) {
  std::pair<uint64_t, ShardStatus> out{};
  int p = d.ws();
  if (p < 0) throw d.peek_error("EOF while parsing a value");
  d.fixing([&] {
    if (p != '[') throw d.peek_invalid_type("a tuple of size 2");
    d.in_seq([&] {
      bool first = true;
      if (!d.next_element(first)) throw invalid_length(0, "a tuple of size 2");
      out.first = d.u64();
      if (!d.next_element(first)) throw invalid_length(1, "a tuple of size 2");
      out.second = static_cast<ShardStatus>(d.unit_enum(kShardStatusNames));
    });
  });
  return out;
}

std::string variant_text(size_t idx) { return fmt::format("struct variant MetadataOp::{}", kMetadataOpNames[idx]); }
std::string variant_len_text(size_t idx, size_t n) {
  return fmt::format("struct variant MetadataOp::{} with {} element{}", kMetadataOpNames[idx], n, n == 1 ? "" : "s");
}

template <typename T>
T struct_variant(De& d, std::vector<Field>& f, T& v) {
  constexpr size_t idx = MetadataOp(std::in_place_type<T>).index();
  d.read_struct(variant_text(idx), variant_len_text(idx, f.size()), f);
  return v;
}

bool is_newtype(size_t idx) {
  switch (idx) {
    case 0: case 1: case 10: case 19: case 20: case 22: case 24: case 28: case 31: return true;
    default: return false;
  }
}

MetadataOp read_content(De& d, size_t idx) {
  switch (idx) {
    case 0: return op::CreateShard{read_shard(d)};
    case 1: return op::DeleteShard{d.u64()};
    case 2: {
      op::UpdateShardLeader v;
      std::vector<Field> f = {
          {"shard_id", false, false, [&] { v.shard_id = d.u64(); }},
          {"leader", false, false, [&] { v.leader = d.u64(); }},
          enum_field(d, "origin", &v.origin, kLeaderOriginNames, true),
          {"proposed_at_ms", true, true, [&] { v.proposed_at_ms = d.u64(); }},
      };
      return struct_variant(d, f, v);
    }
    case 3: {
      op::UpdateShardReplicas v;
      std::vector<Field> f = {{"shard_id", false, false, [&] { v.shard_id = d.u64(); }},
                              {"replicas", false, false, [&] { v.replicas = d.u64s(); }}};
      return struct_variant(d, f, v);
    }
    case 4: {
      op::DemoteShardReplicaToLearner v;
      std::vector<Field> f = {{"shard_id", false, false, [&] { v.shard_id = d.u64(); }},
                              {"node_id", false, false, [&] { v.node_id = d.u64(); }}};
      return struct_variant(d, f, v);
    }
    case 5: {
      op::PromoteShardLearner v;
      std::vector<Field> f = {{"shard_id", false, false, [&] { v.shard_id = d.u64(); }},
                              {"node_id", false, false, [&] { v.node_id = d.u64(); }}};
      return struct_variant(d, f, v);
    }
    case 6: {
      op::UpdateShardStatus v;
      std::vector<Field> f = {{"shard_id", false, false, [&] { v.shard_id = d.u64(); }},
                              enum_field(d, "status", &v.status, kShardStatusNames, false)};
      return struct_variant(d, f, v);
    }
    case 7: {
      op::BatchUpdateShardStatus v;
      std::vector<Field> f = {{"updates", false, false, [&] {
                                 v.updates = d.seq<std::pair<uint64_t, ShardStatus>>([&] { return read_status_pair(d); });
                               }}};
      return struct_variant(d, f, v);
    }
    case 8: {
      op::SplitShard v;
      std::vector<Field> f = {{"shard_id", false, false, [&] { v.shard_id = d.u64(); }},
                              {"split_key", false, false, [&] { v.split_key = d.bytes(); }},
                              {"new_shard_id", false, false, [&] { v.new_shard_id = d.u64(); }}};
      return struct_variant(d, f, v);
    }
    case 9: {
      op::MergeShard v;
      std::vector<Field> f = {{"left_id", false, false, [&] { v.left_id = d.u64(); }},
                              {"right_id", false, false, [&] { v.right_id = d.u64(); }},
                              {"new_shard_id", false, false, [&] { v.new_shard_id = d.u64(); }}};
      return struct_variant(d, f, v);
    }
    case 10: return op::RegisterNode{read_node(d)};
    case 11: {
      op::UnregisterNode v;
      std::vector<Field> f = {{"node_id", false, false, [&] { v.node_id = d.u64(); }}};
      return struct_variant(d, f, v);
    }
    case 12: {
      op::CreateNamespace v;
      std::vector<Field> f = {{"name", false, false, [&] { v.name = d.string(); }},
                              {"tenant_id", false, false, [&] { v.tenant_id = d.uuid(); }},
                              {"options", true, true, [&] { v.options = read_ns_options(d); }}};
      return struct_variant(d, f, v);
    }
    case 13: {
      op::DropNamespace v;
      std::vector<Field> f = {{"name", false, false, [&] { v.name = d.string(); }}};
      return struct_variant(d, f, v);
    }
    case 14: {
      op::CreateDatabase v;
      std::vector<Field> f = {{"namespace", false, false, [&] { v.namespace_ = d.string(); }},
                              {"name", false, false, [&] { v.name = d.string(); }},
                              {"options", true, true, [&] { v.options = read_db_options(d); }}};
      return struct_variant(d, f, v);
    }
    case 15: {
      op::DropDatabase v;
      std::vector<Field> f = {{"namespace", false, false, [&] { v.namespace_ = d.string(); }},
                              {"name", false, false, [&] { v.name = d.string(); }}};
      return struct_variant(d, f, v);
    }
    case 16: {
      op::CreateColumnFamily v;
      std::vector<Field> f = {{"name", false, false, [&] { v.name = d.string(); }},
                              {"cf_id", false, false, [&] { v.cf_id = d.u32(); }},
                              {"options", false, false, [&] { v.options = read_cf_options(d); }},
                              {"cf_type", true, true, [&] { v.cf_type = d.u8(); }}};
      return struct_variant(d, f, v);
    }
    case 17: {
      op::ReserveCfId v;
      std::vector<Field> f = {{"name", false, false, [&] { v.name = d.string(); }},
                              {"cf_id", false, false, [&] { v.cf_id = d.u32(); }}};
      return struct_variant(d, f, v);
    }
    case 18: {
      op::DropColumnFamily v;
      std::vector<Field> f = {{"name", false, false, [&] { v.name = d.string(); }}};
      return struct_variant(d, f, v);
    }
    case 19: return op::CreateVectorIndex{read_vindex(d)};
    case 20: return op::UpdateVectorIndex{read_vindex(d)};
    case 21: {
      op::DropVectorIndex v;
      std::vector<Field> f = {{"index_name", false, false, [&] { v.index_name = d.string(); }}};
      return struct_variant(d, f, v);
    }
    case 22: return op::CreateGraphIndex{read_gindex(d)};
    case 23: {
      op::CreateGraph v;
      std::vector<Field> f = {{"cf_name", false, false, [&] { v.cf_name = d.string(); }},
                              {"cf_id", false, false, [&] { v.cf_id = d.u32(); }},
                              {"cf_type", false, false, [&] { v.cf_type = d.u8(); }},
                              {"shard", false, false, [&] { v.shard = read_shard(d); }},
                              {"graph_index", true, false, [&] {
                                 if (d.null_value()) {
                                   v.graph_index.reset();
                                 } else {
                                   v.graph_index = read_gindex(d);
                                 }
                               }}};
      return struct_variant(d, f, v);
    }
    case 24: return op::UpdateGraphIndex{read_gindex(d)};
    case 25: {
      op::DropGraphIndex v;
      std::vector<Field> f = {{"index_name", false, false, [&] { v.index_name = d.string(); }}};
      return struct_variant(d, f, v);
    }
    case 26: {
      op::GrantAgentTeam v;
      std::vector<Field> f = {{"grant", false, false, [&] { v.grant = read_grant(d); }}};
      return struct_variant(d, f, v);
    }
    case 27: {
      op::RevokeAgentTeam v;
      std::vector<Field> f = {{"agent_id", false, false, [&] { v.agent_id = d.string(); }},
                              {"team_id", false, false, [&] { v.team_id = d.string(); }},
                              {"tenant_id", false, false, [&] { v.tenant_id = d.uuid(); }},
                              {"revoked_at", false, false, [&] { v.revoked_at = d.u64(); }}};
      return struct_variant(d, f, v);
    }
    case 28: return op::CreateBranch{read_branch(d)};
    case 29: {
      op::UpdateBranchStatus v;
      std::vector<Field> f = {{"branch_id", false, false, [&] { v.branch_id = d.u64(); }},
                              enum_field(d, "status", &v.status, kBranchStatusNames, false)};
      return struct_variant(d, f, v);
    }
    case 30: {
      op::DeleteBranch v;
      std::vector<Field> f = {{"branch_id", false, false, [&] { v.branch_id = d.u64(); }}};
      return struct_variant(d, f, v);
    }
    case 31: return op::RegisterWatch{read_watch(d)};
    default: {
      op::UnregisterWatch v;
      std::vector<Field> f = {{"watch_id", false, false, [&] { v.watch_id = d.u64(); }}};
      return struct_variant(d, f, v);
    }
  }
}

MetadataOp read_op(De& d) {
  int p = d.ws();
  if (p == '{') {
    std::optional<MetadataOp> result;
    {
      De::Depth guard(d);
      d.eat();
      size_t idx = d.identifier(kMetadataOpNames);
      d.colon();
      result = read_content(d, idx);
    }
    int q = d.ws();
    if (q == '}') {
      d.eat();
      return std::move(*result);
    }
    if (q >= 0) throw d.error("expected value");
    throw d.error("EOF while parsing an object");
  }
  if (p == '"') {
    size_t idx = d.identifier(kMetadataOpNames);
    throw custom(fmt::format("invalid type: unit variant, expected {}", is_newtype(idx) ? "newtype variant" : "struct variant"));
  }
  if (p >= 0) throw d.peek_error("expected value");
  throw d.peek_error("EOF while parsing a value");
}

}  // namespace

Result<std::string> encode_metadata_op_json(const MetadataOp& o) {
  std::string out;
  Writer w{out, {}};
  w.op(o);
  if (!w.fault.empty())
    return absl::InvalidArgumentError(
        fmt::format("metadata operation {} cannot be encoded: {}", kMetadataOpNames[o.index()], w.fault));
  return out;
}

Result<MetadataOp> decode_metadata_op_json(std::string_view textv) {
  De d(textv);
  try {
    MetadataOp o = read_op(d);
    d.end();
    return o;
  } catch (JErr& e) {
    return absl::InvalidArgumentError(e.render());
  }
}

void encode_branch_meta(const BranchMeta& b, std::string& out) {
  Writer w{out, {}};
  w.branch(b);
}

}  // namespace corvane::metadata
