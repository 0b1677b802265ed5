#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <functional>
#include <span>

#include "metadata/snapshot_codec.h"
#include "metadata/text.h"

namespace corvane::metadata {

// ============================================================================ writer
namespace mp {

namespace {
void be(std::string& out, uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}
void nil(std::string& out) { out.push_back(static_cast<char>(0xc0)); }
void boolean(std::string& out, bool b) { out.push_back(static_cast<char>(b ? 0xc3 : 0xc2)); }
void f32(std::string& out, float f) {
  out.push_back(static_cast<char>(0xca));
  be(out, std::bit_cast<uint32_t>(f), 4);
}
template <typename T>
void uints(std::string& out, const std::vector<T>& v) {
  write_array_len(out, static_cast<uint32_t>(v.size()));
  for (T x : v) write_uint(out, x);
}
void floats(std::string& out, const std::vector<float>& v) {
  write_array_len(out, static_cast<uint32_t>(v.size()));
  for (float x : v) f32(out, x);
}
template <typename E>
void name(std::string& out, E e, const std::vector<std::string_view>& names) {
  write_str(out, names[static_cast<size_t>(e)]);
}
}  // namespace

void write_uint(std::string& out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<char>(v));
  } else if (v < 256) {
    out.push_back(static_cast<char>(0xcc));
    be(out, v, 1);
  } else if (v <= 0xffff) {
    out.push_back(static_cast<char>(0xcd));
    be(out, v, 2);
  } else if (v <= 0xffffffffULL) {
    out.push_back(static_cast<char>(0xce));
    be(out, v, 4);
  } else {
    out.push_back(static_cast<char>(0xcf));
    be(out, v, 8);
  }
}

void write_str(std::string& out, std::string_view s) {
  size_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<char>(0xa0 + n));
  } else if (n < 256) {
    out.push_back(static_cast<char>(0xd9));
    be(out, n, 1);
  } else if (n < 65536) {
    out.push_back(static_cast<char>(0xda));
    be(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdb));
    be(out, n, 4);
  }
  out.append(s);
}

void write_array_len(std::string& out, uint32_t n) {
  if (n < 16) {
    out.push_back(static_cast<char>(0x90 + n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(0xdc));
    be(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdd));
    be(out, n, 4);
  }
}

void write_map_len(std::string& out, uint32_t n) {
  if (n < 16) {
    out.push_back(static_cast<char>(0x80 + n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(0xde));
    be(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdf));
    be(out, n, 4);
  }
}

void write_byte_seq(std::string& out, const Bytes& b) { uints(out, b); }

void write_uuid(std::string& out, const Uuid& u) {
  out.push_back(static_cast<char>(0xc4));
  out.push_back(0x10);
  out.append(reinterpret_cast<const char*>(u.data()), 16);
}

void write_shard_info(std::string& out, const ShardInfo& s) {
  write_map_len(out, 9);
  write_str(out, "id"), write_uint(out, s.id);
  write_str(out, "cf"), write_str(out, s.cf);
  write_str(out, "start_key"), write_byte_seq(out, s.start_key);
  write_str(out, "end_key"), write_byte_seq(out, s.end_key);
  write_str(out, "leader_node"), write_uint(out, s.leader_node);
  write_str(out, "replicas"), uints(out, s.replicas);
  write_str(out, "learners"), uints(out, s.learners);
  write_str(out, "status"), name(out, s.status, kShardStatusNames);
  write_str(out, "epoch"), write_uint(out, s.epoch);
}

void write_node_info(std::string& out, const NodeInfo& n) {
  write_map_len(out, 3);
  write_str(out, "node_id"), write_uint(out, n.node_id);
  write_str(out, "data_addr"), write_str(out, n.data_addr);
  write_str(out, "raft_addr"), write_str(out, n.raft_addr);
}

void write_cf_metadata(std::string& out, const CfMetadata& c) {
  write_map_len(out, 7);
  write_str(out, "name"), write_str(out, c.name);
  write_str(out, "cf_id"), write_uint(out, c.cf_id);
  write_str(out, "options"), write_map_len(out, 0);
  write_str(out, "created_at"), write_uint(out, c.created_at);
  write_str(out, "cf_type"), write_uint(out, c.cf_type);
  write_str(out, "namespace"), write_str(out, c.namespace_);
  write_str(out, "database"), write_str(out, c.database);
}

void write_namespace_meta(std::string& out, const NamespaceMeta& n) {
  write_map_len(out, 4);
  write_str(out, "name"), write_str(out, n.name);
  write_str(out, "tenant_id"), write_uuid(out, n.tenant_id);
  write_str(out, "options"), write_map_len(out, 1), write_str(out, "max_databases"),
      write_uint(out, n.options.max_databases);
  write_str(out, "created_at"), write_uint(out, n.created_at);
}

void write_database_meta(std::string& out, const DatabaseMeta& d) {
  write_map_len(out, 4);
  write_str(out, "namespace"), write_str(out, d.namespace_);
  write_str(out, "name"), write_str(out, d.name);
  write_str(out, "options"), write_map_len(out, 1), write_str(out, "max_vector_indexes"),
      write_uint(out, d.options.max_vector_indexes);
  write_str(out, "created_at"), write_uint(out, d.created_at);
}

void write_vector_index_meta(std::string& out, const VectorIndexMeta& m) {
  write_map_len(out, 10);
  write_str(out, "index_name"), write_str(out, m.index_name);
  write_str(out, "node_ids"), uints(out, m.node_ids);
  write_str(out, "index_type"), name(out, m.index_type, kVectorIndexTypeNames);
  write_str(out, "dim"), write_uint(out, m.dim);
  write_str(out, "coarse_centroids"), floats(out, m.coarse_centroids);
  write_str(out, "centroid_node_assignments"), uints(out, m.centroid_node_assignments);
  write_str(out, "nprobe_coarse"), write_uint(out, m.nprobe_coarse);
  write_str(out, "pre_centroid_vectors_unmigrated"), boolean(out, m.pre_centroid_vectors_unmigrated);
  write_str(out, "model_tag"), write_str(out, m.model_tag);
  write_str(out, "unified_graph"), write_str(out, m.unified_graph);
}

void write_graph_index_meta(std::string& out, const GraphIndexMeta& m) {
  write_map_len(out, 16);
  write_str(out, "index_name"), write_str(out, m.index_name);
  write_str(out, "node_ids"), uints(out, m.node_ids);
  write_str(out, "index_type"), name(out, m.index_type, kGraphIndexTypeNames);
  write_str(out, "dim"), write_uint(out, m.dim);
  write_str(out, "m_max0"), write_uint(out, m.m_max0);
  write_str(out, "coarse_centroids"), floats(out, m.coarse_centroids);
  write_str(out, "centroid_to_node"), uints(out, m.centroid_to_node);
  write_str(out, "nprobe"), write_uint(out, m.nprobe);
  write_str(out, "partitions"), write_uint(out, m.partitions);
  write_str(out, "distributed"), boolean(out, m.distributed);
  write_str(out, "cf_ids"), uints(out, m.cf_ids);
  write_str(out, "metric");
  if (m.metric) {
    name(out, *m.metric, kDistanceMetricNames);
  } else {
    nil(out);
  }
  write_str(out, "model_tag"), write_str(out, m.model_tag);
  write_str(out, "default_decay_half_life_ms"), write_uint(out, m.default_decay_half_life_ms);
  write_str(out, "quantizer"), write_str(out, m.quantizer);
  write_str(out, "shared_sub");
  if (m.shared_sub) {
    write_uint(out, *m.shared_sub);
  } else {
    nil(out);
  }
}

void write_agent_team_grant(std::string& out, const AgentTeamGrant& g) {
  write_map_len(out, 6);
  write_str(out, "agent_id"), write_str(out, g.agent_id);
  write_str(out, "team_id"), write_str(out, g.team_id);
  write_str(out, "tenant_id"), write_uuid(out, g.tenant_id);
  write_str(out, "granted_at"), write_uint(out, g.granted_at);
  write_str(out, "granted_by"), write_uuid(out, g.granted_by);
  write_str(out, "revoked_at");
  if (g.revoked_at) {
    write_uint(out, *g.revoked_at);
  } else {
    nil(out);
  }
}

void write_branch_meta(std::string& out, const BranchMeta& b) {
  write_map_len(out, 7);
  write_str(out, "id"), write_uint(out, b.id);
  write_str(out, "parent_id"), write_uint(out, b.parent_id);
  write_str(out, "parent_snapshot_seq"), write_uint(out, b.parent_snapshot_seq);
  write_str(out, "created_at"), write_uint(out, b.created_at);
  write_str(out, "status"), name(out, b.status, kBranchStatusNames);
  write_str(out, "label"), write_str(out, b.label);
  write_str(out, "owner"), write_str(out, b.owner);
}

void write_watch_meta(std::string& out, const WatchMeta& w) {
  write_map_len(out, 6);
  write_str(out, "watch_id"), write_uint(out, w.watch_id);
  write_str(out, "agent_id"), write_str(out, w.agent_id);
  write_str(out, "kind"), write_str(out, w.kind);
  write_str(out, "cf"), write_uint(out, w.cf);
  write_str(out, "target"), write_byte_seq(out, w.target);
  write_str(out, "target_shards"), uints(out, w.target_shards);
}

}  // namespace mp

std::string encode_metadata_state_msgpack(const MetadataState& st) {
  using namespace mp;
  std::string out;
  auto map = [&](const auto& m, auto&& kw, auto&& vw) {
    write_map_len(out, static_cast<uint32_t>(m.size()));
    for (const auto& [k, v] : m) {
      kw(k);
      vw(v);
    }
  };
  auto ukey = [&](uint64_t k) { write_uint(out, k); };
  auto skey = [&](const std::string& k) { write_str(out, k); };
  write_map_len(out, 18);
  write_str(out, "shards");
  map(st.shards, ukey, [&](const ShardInfo& v) { write_shard_info(out, v); });
  write_str(out, "column_families");
  map(st.column_families, skey, [&](const CfMetadata& v) { write_cf_metadata(out, v); });
  write_str(out, "cf_id_to_name");
  map(st.cf_id_to_name, ukey, [&](const std::string& v) { write_str(out, v); });
  write_str(out, "nodes");
  map(st.nodes, ukey, [&](const NodeInfo& v) { write_node_info(out, v); });
  write_str(out, "next_shard_id"), write_uint(out, st.next_shard_id);
  write_str(out, "next_cf_id"), write_uint(out, st.next_cf_id);
  write_str(out, "reserved_cf_ids");
  map(st.reserved_cf_ids, skey, [&](uint32_t v) { write_uint(out, v); });
  write_str(out, "shard_lineage");
  map(st.shard_lineage, ukey, [&](const std::pair<uint64_t, uint64_t>& v) {
    write_array_len(out, 2);
    write_uint(out, v.first);
    write_uint(out, v.second);
  });
  write_str(out, "registry_epoch"), write_uint(out, st.registry_epoch);
  write_str(out, "namespaces");
  map(st.namespaces, skey, [&](const NamespaceMeta& v) { write_namespace_meta(out, v); });
  write_str(out, "databases");
  map(
      st.databases,
      [&](const DbKey& k) {
        write_array_len(out, 2);
        write_str(out, k.first);
        write_str(out, k.second);
      },
      [&](const DatabaseMeta& v) { write_database_meta(out, v); });
  write_str(out, "vector_indexes");
  map(st.vector_indexes, skey, [&](const VectorIndexMeta& v) { write_vector_index_meta(out, v); });
  write_str(out, "graph_indexes");
  map(st.graph_indexes, skey, [&](const GraphIndexMeta& v) { write_graph_index_meta(out, v); });
  write_str(out, "agent_team_grants");
  map(
      st.agent_team_grants,
      [&](const GrantKey& k) {
        write_array_len(out, 2);
        write_uuid(out, k.first);
        write_str(out, k.second);
      },
      [&](const std::vector<AgentTeamGrant>& v) {
        write_array_len(out, static_cast<uint32_t>(v.size()));
        for (const auto& g : v) write_agent_team_grant(out, g);
      });
  write_str(out, "branches");
  map(st.branches, ukey, [&](const BranchMeta& v) { write_branch_meta(out, v); });
  write_str(out, "next_branch_id"), write_uint(out, st.next_branch_id);
  write_str(out, "watches");
  map(st.watches, ukey, [&](const WatchMeta& v) { write_watch_meta(out, v); });
  write_str(out, "next_watch_id"), write_uint(out, st.next_watch_id);
  return out;
}

// ============================================================================ reader
namespace {

struct MErr {
  std::string msg;
};

[[noreturn]] void fail(std::string msg) { throw MErr{std::move(msg)}; }

std::string marker_name(uint8_t m) {
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
  if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
  if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<int8_t>(m));
  static const char* names[] = {"Null",  "Reserved", "False",    "True",     "Bin8",    "Bin16",   "Bin32",
                                "Ext8",  "Ext16",    "Ext32",    "F32",      "F64",     "U8",      "U16",
                                "U32",   "U64",      "I8",       "I16",      "I32",     "I64",     "FixExt1",
                                "FixExt2", "FixExt4", "FixExt8", "FixExt16", "Str8",    "Str16",   "Str32",
                                "Array16", "Array32", "Map16",   "Map32"};
  return names[m - 0xc0];
}

enum class Kind { Nil, Bool, UInt, SInt, Float, Str, Bin, Array, Map, Ext };

struct Head {
  Kind kind;
  uint8_t marker = 0;
  bool b = false;
  uint64_t u = 0;
  int64_t s = 0;
  double f = 0;
  std::string_view data;  // str / bin payload
  uint32_t count = 0;     // array / map
  bool utf8 = true;       // str payload is UTF-8
};

std::string unexpected(const Head& h) {
  switch (h.kind) {
    case Kind::Nil: return "unit value";
    case Kind::Bool: return fmt::format("boolean `{}`", h.b ? "true" : "false");
    case Kind::UInt: return fmt::format("integer `{}`", h.u);
    case Kind::SInt: return fmt::format("integer `{}`", h.s);
    case Kind::Float: return fmt::format("floating point `{}`", text::float_plain(h.f));
    case Kind::Str: return "string " + text::debug_quote(h.data);
    case Kind::Bin: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    default: return "newtype struct";
  }
}

[[noreturn]] void invalid_type(const std::string& unexp, std::string_view exp) {
  fail(fmt::format("invalid type: {}, expected {}", unexp, exp));
}
[[noreturn]] void invalid_value(const std::string& unexp, std::string_view exp) {
  fail(fmt::format("invalid value: {}, expected {}", unexp, exp));
}
[[noreturn]] void invalid_length(size_t n, std::string_view exp) {
  fail(fmt::format("invalid length {}, expected {}", n, exp));
}
[[noreturn]] void length_mismatch(size_t n) { fail(fmt::format("array had incorrect length, expected {}", n)); }
[[noreturn]] void utf8_error(std::string_view data) {
  fail("string found to be invalid utf8: " + text::check_utf8(data)->describe());
}

std::string one_of(const std::vector<std::string_view>& names) {
  std::string s = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

class Rd {
 public:
  explicit Rd(std::string_view p) : p_(reinterpret_cast<const uint8_t*>(p.data())), n_(p.size()) {}

  uint8_t take_marker() {
    if (look_) {
      uint8_t m = *look_;
      look_.reset();
      return m;
    }
    if (i_ >= n_) fail("IO error while reading marker: failed to fill whole buffer");
    return p_[i_++];
  }
  void put_back(uint8_t m) { look_ = m; }

  uint64_t be(int bytes) {
    if (n_ - i_ < static_cast<size_t>(bytes)) fail("IO error while reading data: failed to fill whole buffer");
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = (v << 8) | p_[i_++];
    return v;
  }
  std::string_view payload(uint64_t len) {
    if (n_ - i_ < len) fail("IO error while reading data: unexpected end of file");
    std::string_view v(reinterpret_cast<const char*>(p_ + i_), len);
    i_ += len;
    return v;
  }

  void enter() {
    if (depth_ == 1) fail("depth limit exceeded");
    --depth_;
  }
  void leave() { ++depth_; }

  // Number payload for a marker known to be nil/bool/int/float; false when it is not one.
  bool number(uint8_t m, Head& h) {
    if (m <= 0x7f) {
      h.kind = Kind::UInt, h.u = m;
    } else if (m >= 0xe0) {
      h.kind = Kind::SInt, h.s = static_cast<int8_t>(m);
    } else if (m == 0xc0) {
      h.kind = Kind::Nil;
    } else if (m == 0xc2 || m == 0xc3) {
      h.kind = Kind::Bool, h.b = m == 0xc3;
    } else if (m >= 0xcc && m <= 0xcf) {
      h.kind = Kind::UInt, h.u = be(1 << (m - 0xcc));
    } else if (m >= 0xd0 && m <= 0xd3) {
      int bytes = 1 << (m - 0xd0);
      uint64_t raw = be(bytes);
      int64_t v;
      switch (bytes) {
        case 1: v = static_cast<int8_t>(raw); break;
        case 2: v = static_cast<int16_t>(raw); break;
        case 4: v = static_cast<int32_t>(raw); break;
        default: v = static_cast<int64_t>(raw);
      }
      h.kind = Kind::SInt, h.s = v;
    } else if (m == 0xca) {
      h.kind = Kind::Float, h.f = std::bit_cast<float>(static_cast<uint32_t>(be(4)));
    } else if (m == 0xcb) {
      h.kind = Kind::Float, h.f = std::bit_cast<double>(be(8));
    } else {
      return false;
    }
    h.marker = m;
    return true;
  }

  // Takes the next value's marker and header (str/bin payload included).
  Head head() {
    uint8_t m = take_marker();
    Head h;
    h.marker = m;
    if (number(m, h)) return h;
    if (m == 0xc1) fail("wrong msgpack marker Reserved");
    if ((m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb)) {
      uint64_t len = m <= 0xbf ? (m & 0x1f) : be(1 << (m - 0xd9));
      h.kind = Kind::Str;
      h.data = payload(len);
      h.utf8 = !text::check_utf8(h.data);
      return h;
    }
    if (m >= 0xc4 && m <= 0xc6) {
      h.kind = Kind::Bin;
      h.data = payload(be(1 << (m - 0xc4)));
      return h;
    }
    if ((m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd) {
      h.kind = Kind::Array;
      h.count = m <= 0x9f ? (m & 0x0f) : static_cast<uint32_t>(be(m == 0xdc ? 2 : 4));
      return h;
    }
    if ((m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf) {
      h.kind = Kind::Map;
      h.count = m <= 0x8f ? (m & 0x0f) : static_cast<uint32_t>(be(m == 0xde ? 2 : 4));
      return h;
    }
    // ext: the data length only.
    h.kind = Kind::Ext;
    if (m >= 0xc7 && m <= 0xc9) be(1 << (m - 0xc7));
    return h;
  }

  // A refusal of the generic read: containers take a level first, non-UTF-8 text is a UTF-8 error.
  [[noreturn]] void refuse(const Head& h, std::string_view exp) {
    if (h.kind == Kind::Array || h.kind == Kind::Map || h.kind == Kind::Ext) enter();
    if (h.kind == Kind::Str && !h.utf8) utf8_error(h.data);
    invalid_type(unexpected(h), exp);
  }

  uint64_t read_uint_marker(uint64_t max, std::string_view width) {
    uint8_t m = take_marker();
    Head h;
    if (!number(m, h)) fail("wrong msgpack marker " + marker_name(m));
    if (h.kind == Kind::UInt) {
      if (h.u > max) invalid_value(fmt::format("integer `{}`", h.u), width);
      return h.u;
    }
    if (h.kind == Kind::SInt) {
      if (h.s < 0 || static_cast<uint64_t>(h.s) > max) invalid_value(fmt::format("integer `{}`", h.s), width);
      return static_cast<uint64_t>(h.s);
    }
    invalid_type(unexpected(h), width);
  }

  void skip() {
    uint8_t m = take_marker();
    Head h;
    if (number(m, h)) return;
    if (m == 0xc1) fail("wrong msgpack marker Reserved");
    if ((m >= 0xa0 && m <= 0xbf)) {
      payload(m & 0x1f);
      return;
    }
    if ((m >= 0xd9 && m <= 0xdb)) {
      payload(be(1 << (m - 0xd9)));
      return;
    }
    if (m >= 0xc4 && m <= 0xc6) {
      payload(be(1 << (m - 0xc4)));
      return;
    }
    if ((m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd) {
      uint32_t c = m <= 0x9f ? (m & 0x0f) : static_cast<uint32_t>(be(m == 0xdc ? 2 : 4));
      enter();
      for (uint32_t k = 0; k < c; ++k) skip();
      leave();
      return;
    }
    if ((m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf) {
      uint32_t c = m <= 0x8f ? (m & 0x0f) : static_cast<uint32_t>(be(m == 0xde ? 2 : 4));
      enter();
      for (uint32_t k = 0; k < c; ++k) {
        skip();
        skip();
      }
      leave();
      return;
    }
    uint64_t len;
    if (m >= 0xd4 && m <= 0xd8) {
      len = uint64_t(1) << (m - 0xd4);
    } else {
      len = be(1 << (m - 0xc7));
    }
    enter();
    be(1);  // type byte
    payload(len);
    leave();
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
  std::optional<uint8_t> look_;
  uint16_t depth_ = 1024;
};

// A value source: the stream, or one byte of a bin read as a sequence of small integers.
struct Src {
  Rd& r;
  const uint8_t* byte = nullptr;
};

uint64_t read_uint(Src s, uint64_t max, std::string_view width) {
  if (s.byte) {
    if (*s.byte > max) invalid_value(fmt::format("integer `{}`", *s.byte), width);
    return *s.byte;
  }
  return s.r.read_uint_marker(max, width);
}
uint64_t u64(Src s) { return read_uint(s, UINT64_MAX, "u64"); }
uint32_t u32(Src s) { return static_cast<uint32_t>(read_uint(s, UINT32_MAX, "u32")); }
uint16_t u16(Src s) { return static_cast<uint16_t>(read_uint(s, UINT16_MAX, "u16")); }
uint8_t u8(Src s) { return static_cast<uint8_t>(read_uint(s, UINT8_MAX, "u8")); }

float f32(Src s) {
  if (s.byte) return static_cast<float>(*s.byte);
  uint8_t m = s.r.take_marker();
  Head h;
  if (!s.r.number(m, h)) fail("wrong msgpack marker " + marker_name(m));
  switch (h.kind) {
    case Kind::UInt: return static_cast<float>(h.u);
    case Kind::SInt: return static_cast<float>(h.s);
    case Kind::Float: return static_cast<float>(h.f);
    default: invalid_type(unexpected(h), "f32");
  }
}

bool boolean(Src s) {
  if (s.byte) invalid_type(fmt::format("integer `{}`", *s.byte), "a boolean");
  uint8_t m = s.r.take_marker();
  Head h;
  if (!s.r.number(m, h)) fail("wrong msgpack marker " + marker_name(m));
  if (h.kind == Kind::Bool) return h.b;
  invalid_type(unexpected(h), "a boolean");
}

std::string string(Src s) {
  if (s.byte) invalid_type(fmt::format("integer `{}`", *s.byte), "a string");
  Head h = s.r.head();
  if (h.kind == Kind::Str) {
    if (!h.utf8) utf8_error(h.data);
    return std::string(h.data);
  }
  if (h.kind == Kind::Bin) {
    if (text::check_utf8(h.data)) invalid_value("byte array", "a string");
    return std::string(h.data);
  }
  s.r.refuse(h, "a string");
}

Uuid uuid(Src s) {
  if (s.byte) invalid_type(fmt::format("integer `{}`", *s.byte), "a formatted UUID string");
  Head h = s.r.head();
  Uuid u{};
  if (h.kind == Kind::Bin) {
    if (h.data.size() != 16)
      fail(fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", h.data.size()));
    std::memcpy(u.data(), h.data.data(), 16);
    return u;
  }
  if (h.kind == Kind::Str && !h.utf8) {
    if (h.data.size() != 16) utf8_error(h.data);
    std::memcpy(u.data(), h.data.data(), 16);
    return u;
  }
  s.r.refuse(h, "a 16 byte array");
}

// Lists: arrays element by element, bins byte by byte.
template <typename T, typename F>
std::vector<T> list(Src s, size_t cap, F&& elem) {
  if (s.byte) invalid_type(fmt::format("integer `{}`", *s.byte), "a sequence");
  Head h = s.r.head();
  std::vector<T> out;
  if (h.kind == Kind::Array) {
    s.r.enter();
    out.reserve(std::min<size_t>(h.count, cap));
    for (uint32_t k = 0; k < h.count; ++k) out.push_back(elem(Src{s.r}));
    s.r.leave();
    return out;
  }
  if (h.kind == Kind::Bin) {
    out.reserve(std::min<size_t>(h.data.size(), cap));
    for (size_t k = 0; k < h.data.size(); ++k) {
      uint8_t b = static_cast<uint8_t>(h.data[k]);
      out.push_back(elem(Src{s.r, &b}));
    }
    return out;
  }
  s.r.refuse(h, "a sequence");
}

std::vector<uint64_t> u64s(Src s) { return list<uint64_t>(s, 131072, [](Src e) { return u64(e); }); }
std::vector<uint32_t> u32s(Src s) { return list<uint32_t>(s, 262144, [](Src e) { return u32(e); }); }
std::vector<float> f32s(Src s) { return list<float>(s, 262144, [](Src e) { return f32(e); }); }
Bytes bytes(Src s) { return list<uint8_t>(s, 1048576, [](Src e) { return u8(e); }); }

// Variant identifier of a unit enumeration.
size_t variant_id(Src s, const std::vector<std::string_view>& names) {
  if (s.byte) {
    if (*s.byte < names.size()) return *s.byte;
    invalid_value(fmt::format("integer `{}`", *s.byte), fmt::format("variant index 0 <= i < {}", names.size()));
  }
  Head h = s.r.head();
  switch (h.kind) {
    case Kind::Str:
    case Kind::Bin: {
      if (h.kind == Kind::Str && !h.utf8) utf8_error(h.data);
      for (size_t k = 0; k < names.size(); ++k)
        if (names[k] == h.data) return k;
      fail(fmt::format("unknown variant `{}`, expected {}", text::utf8_lossy(h.data), one_of(names)));
    }
    case Kind::UInt:
      if (h.u < names.size()) return h.u;
      invalid_value(fmt::format("integer `{}`", h.u), fmt::format("variant index 0 <= i < {}", names.size()));
    default:
      s.r.refuse(h, "variant identifier");
  }
}

// An enumeration value: the identifier itself or a one-entry map {identifier: nil}.
size_t enum_value(Src s, const std::vector<std::string_view>& names, std::string_view enum_text) {
  if (s.byte) invalid_type(fmt::format("integer `{}`", *s.byte), enum_text);
  uint8_t m = s.r.take_marker();
  if ((m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf) {
    uint32_t c = m <= 0x8f ? (m & 0x0f) : static_cast<uint32_t>(s.r.be(m == 0xde ? 2 : 4));
    if (c != 1) length_mismatch(c);
    size_t v = variant_id(Src{s.r}, names);
    uint8_t val = s.r.take_marker();
    if (val != 0xc0) fail("wrong msgpack marker " + marker_name(val));
    return v;
  }
  s.r.put_back(m);
  return variant_id(Src{s.r}, names);
}

// Records: the common decoding rules over a field table.
template <typename T>
struct MField {
  std::string_view name;
  bool has_default;
  void (*read)(Src, T&);
};

template <typename T>
std::optional<size_t> field_id(Rd& r, std::span<const MField<T>> f) {
  Head h = r.head();
  switch (h.kind) {
    case Kind::Str:
    case Kind::Bin:
      for (size_t k = 0; k < f.size(); ++k)
        if (f[k].name == h.data) return k;
      return std::nullopt;
    case Kind::UInt:
      if (h.u < f.size()) return static_cast<size_t>(h.u);
      return std::nullopt;
    default:
      if (h.kind == Kind::Array || h.kind == Kind::Map || h.kind == Kind::Ext) r.enter();
      invalid_type(unexpected(h), "field identifier");
  }
}

template <typename T>
void record(Src s, std::string_view rec, std::span<const MField<T>> f, T& v) {
  if (s.byte) invalid_type(fmt::format("integer `{}`", *s.byte), fmt::format("struct {}", rec));
  Rd& r = s.r;
  Head h = r.head();
  auto tuple = [&](size_t avail, auto&& next) {
    for (size_t k = 0; k < f.size(); ++k) {
      if (k < avail) {
        next(k);
      } else if (!f[k].has_default) {
        invalid_length(k, fmt::format("struct {} with {} elements", rec, f.size()));
      }
    }
  };
  if (h.kind == Kind::Map) {
    r.enter();
    uint32_t seen = 0;  // records have at most 16 fields
    for (uint32_t k = 0; k < h.count; ++k) {
      auto id = field_id<T>(r, f);
      if (!id) {
        r.skip();
        continue;
      }
      if (seen & (1u << *id)) fail(fmt::format("duplicate field `{}`", f[*id].name));
      seen |= 1u << *id;
      f[*id].read(Src{r}, v);
    }
    for (size_t k = 0; k < f.size(); ++k)
      if (!(seen & (1u << k)) && !f[k].has_default) fail(fmt::format("missing field `{}`", f[k].name));
    r.leave();
    return;
  }
  if (h.kind == Kind::Array) {
    r.enter();
    tuple(h.count, [&](size_t k) { f[k].read(Src{r}, v); });
    if (h.count > f.size()) length_mismatch(f.size());
    r.leave();
    return;
  }
  if (h.kind == Kind::Bin) {
    tuple(h.data.size(), [&](size_t k) {
      uint8_t b = static_cast<uint8_t>(h.data[k]);
      f[k].read(Src{r, &b}, v);
    });
    return;
  }
  r.refuse(h, fmt::format("struct {}", rec));
}

template <typename T>
void opt(Src s, std::optional<T>& dst, const std::function<T(Src)>& inner) {
  if (!s.byte) {
    uint8_t m = s.r.take_marker();
    if (m == 0xc0) {
      dst.reset();
      return;
    }
    s.r.put_back(m);
  }
  dst = inner(s);
}

ShardInfo shard_info(Src s) {
  static const MField<ShardInfo> f[] = {
      {"id", false, [](Src e, ShardInfo& v) { v.id = u64(e); }},
      {"cf", false, [](Src e, ShardInfo& v) { v.cf = string(e); }},
      {"start_key", false, [](Src e, ShardInfo& v) { v.start_key = bytes(e); }},
      {"end_key", false, [](Src e, ShardInfo& v) { v.end_key = bytes(e); }},
      {"leader_node", false, [](Src e, ShardInfo& v) { v.leader_node = u64(e); }},
      {"replicas", false, [](Src e, ShardInfo& v) { v.replicas = u64s(e); }},
      {"learners", true, [](Src e, ShardInfo& v) { v.learners = u64s(e); }},
      {"status", false,
       [](Src e, ShardInfo& v) { v.status = static_cast<ShardStatus>(enum_value(e, kShardStatusNames, "enum ShardStatus")); }},
      {"epoch", false, [](Src e, ShardInfo& v) { v.epoch = u64(e); }},
  };
  ShardInfo v;
  record<ShardInfo>(s, "ShardInfo", f, v);
  return v;
}

NodeInfo node_info(Src s) {
  static const MField<NodeInfo> f[] = {
      {"node_id", false, [](Src e, NodeInfo& v) { v.node_id = u64(e); }},
      {"data_addr", false, [](Src e, NodeInfo& v) { v.data_addr = string(e); }},
      {"raft_addr", false, [](Src e, NodeInfo& v) { v.raft_addr = string(e); }},
  };
  NodeInfo v;
  record<NodeInfo>(s, "NodeInfo", f, v);
  return v;
}

CfOptions cf_options(Src s) {
  CfOptions v;
  record<CfOptions>(s, "CfOptions", {}, v);
  return v;
}

CfMetadata cf_metadata(Src s) {
  static const MField<CfMetadata> f[] = {
      {"name", false, [](Src e, CfMetadata& v) { v.name = string(e); }},
      {"cf_id", false, [](Src e, CfMetadata& v) { v.cf_id = u32(e); }},
      {"options", false, [](Src e, CfMetadata& v) { v.options = cf_options(e); }},
      {"created_at", false, [](Src e, CfMetadata& v) { v.created_at = u64(e); }},
      {"cf_type", true, [](Src e, CfMetadata& v) { v.cf_type = u8(e); }},
      {"namespace", true, [](Src e, CfMetadata& v) { v.namespace_ = string(e); }},
      {"database", true, [](Src e, CfMetadata& v) { v.database = string(e); }},
  };
  CfMetadata v;
  v.cf_type = 1;
  record<CfMetadata>(s, "CfMetadata", f, v);
  return v;
}

NamespaceOptions ns_options(Src s) {
  static const MField<NamespaceOptions> f[] = {{"max_databases", true, [](Src e, NamespaceOptions& v) { v.max_databases = u32(e); }}};
  NamespaceOptions v;
  record<NamespaceOptions>(s, "NamespaceOptions", f, v);
  return v;
}
DatabaseOptions db_options(Src s) {
  static const MField<DatabaseOptions> f[] = {{"max_vector_indexes", true, [](Src e, DatabaseOptions& v) { v.max_vector_indexes = u32(e); }}};
  DatabaseOptions v;
  record<DatabaseOptions>(s, "DatabaseOptions", f, v);
  return v;
}

NamespaceMeta namespace_meta(Src s) {
  static const MField<NamespaceMeta> f[] = {
      {"name", false, [](Src e, NamespaceMeta& v) { v.name = string(e); }},
      {"tenant_id", false, [](Src e, NamespaceMeta& v) { v.tenant_id = uuid(e); }},
      {"options", true, [](Src e, NamespaceMeta& v) { v.options = ns_options(e); }},
      {"created_at", false, [](Src e, NamespaceMeta& v) { v.created_at = u64(e); }},
  };
  NamespaceMeta v;
  record<NamespaceMeta>(s, "NamespaceMeta", f, v);
  return v;
}

DatabaseMeta database_meta(Src s) {
  static const MField<DatabaseMeta> f[] = {
      {"namespace", false, [](Src e, DatabaseMeta& v) { v.namespace_ = string(e); }},
      {"name", false, [](Src e, DatabaseMeta& v) { v.name = string(e); }},
      {"options", true, [](Src e, DatabaseMeta& v) { v.options = db_options(e); }},
      {"created_at", false, [](Src e, DatabaseMeta& v) { v.created_at = u64(e); }},
  };
  DatabaseMeta v;
  record<DatabaseMeta>(s, "DatabaseMeta", f, v);
  return v;
}

VectorIndexMeta vector_index_meta(Src s) {
  static const MField<VectorIndexMeta> f[] = {
      {"index_name", false, [](Src e, VectorIndexMeta& v) { v.index_name = string(e); }},
      {"node_ids", false, [](Src e, VectorIndexMeta& v) { v.node_ids = u64s(e); }},
      {"index_type", true,
       [](Src e, VectorIndexMeta& v) {
         v.index_type = static_cast<VectorIndexType>(enum_value(e, kVectorIndexTypeNames, "enum VectorIndexType"));
       }},
      {"dim", true, [](Src e, VectorIndexMeta& v) { v.dim = u32(e); }},
      {"coarse_centroids", true, [](Src e, VectorIndexMeta& v) { v.coarse_centroids = f32s(e); }},
      {"centroid_node_assignments", true, [](Src e, VectorIndexMeta& v) { v.centroid_node_assignments = u64s(e); }},
      {"nprobe_coarse", true, [](Src e, VectorIndexMeta& v) { v.nprobe_coarse = u32(e); }},
      {"pre_centroid_vectors_unmigrated", true, [](Src e, VectorIndexMeta& v) { v.pre_centroid_vectors_unmigrated = boolean(e); }},
      {"model_tag", true, [](Src e, VectorIndexMeta& v) { v.model_tag = string(e); }},
      {"unified_graph", true, [](Src e, VectorIndexMeta& v) { v.unified_graph = string(e); }},
  };
  VectorIndexMeta v;
  record<VectorIndexMeta>(s, "VectorIndexMeta", f, v);
  return v;
}

GraphIndexMeta graph_index_meta(Src s) {
  static const MField<GraphIndexMeta> f[] = {
      {"index_name", false, [](Src e, GraphIndexMeta& v) { v.index_name = string(e); }},
      {"node_ids", false, [](Src e, GraphIndexMeta& v) { v.node_ids = u64s(e); }},
      {"index_type", true,
       [](Src e, GraphIndexMeta& v) {
         v.index_type = static_cast<GraphIndexType>(enum_value(e, kGraphIndexTypeNames, "enum GraphIndexType"));
       }},
      {"dim", true, [](Src e, GraphIndexMeta& v) { v.dim = u32(e); }},
      {"m_max0", true, [](Src e, GraphIndexMeta& v) { v.m_max0 = u16(e); }},
      {"coarse_centroids", true, [](Src e, GraphIndexMeta& v) { v.coarse_centroids = f32s(e); }},
      {"centroid_to_node", true, [](Src e, GraphIndexMeta& v) { v.centroid_to_node = u64s(e); }},
      {"nprobe", true, [](Src e, GraphIndexMeta& v) { v.nprobe = u32(e); }},
      {"partitions", true, [](Src e, GraphIndexMeta& v) { v.partitions = u32(e); }},
      {"distributed", true, [](Src e, GraphIndexMeta& v) { v.distributed = boolean(e); }},
      {"cf_ids", true, [](Src e, GraphIndexMeta& v) { v.cf_ids = u32s(e); }},
      {"metric", true,
       [](Src e, GraphIndexMeta& v) {
         opt<DistanceMetric>(e, v.metric, [](Src x) {
           return static_cast<DistanceMetric>(enum_value(x, kDistanceMetricNames, "enum DistanceMetric"));
         });
       }},
      {"model_tag", true, [](Src e, GraphIndexMeta& v) { v.model_tag = string(e); }},
      {"default_decay_half_life_ms", true, [](Src e, GraphIndexMeta& v) { v.default_decay_half_life_ms = u64(e); }},
      {"quantizer", true, [](Src e, GraphIndexMeta& v) { v.quantizer = string(e); }},
      {"shared_sub", true, [](Src e, GraphIndexMeta& v) { opt<uint32_t>(e, v.shared_sub, [](Src x) { return u32(x); }); }},
  };
  GraphIndexMeta v;
  record<GraphIndexMeta>(s, "GraphIndexMeta", f, v);
  return v;
}

AgentTeamGrant agent_team_grant(Src s) {
  static const MField<AgentTeamGrant> f[] = {
      {"agent_id", false, [](Src e, AgentTeamGrant& v) { v.agent_id = string(e); }},
      {"team_id", false, [](Src e, AgentTeamGrant& v) { v.team_id = string(e); }},
      {"tenant_id", false, [](Src e, AgentTeamGrant& v) { v.tenant_id = uuid(e); }},
      {"granted_at", false, [](Src e, AgentTeamGrant& v) { v.granted_at = u64(e); }},
      {"granted_by", false, [](Src e, AgentTeamGrant& v) { v.granted_by = uuid(e); }},
      {"revoked_at", true, [](Src e, AgentTeamGrant& v) { opt<uint64_t>(e, v.revoked_at, [](Src x) { return u64(x); }); }},
  };
  AgentTeamGrant v;
  record<AgentTeamGrant>(s, "AgentTeamGrant", f, v);
  return v;
}

BranchMeta branch_meta(Src s) {
  static const MField<BranchMeta> f[] = {
      {"id", false, [](Src e, BranchMeta& v) { v.id = u64(e); }},
      {"parent_id", false, [](Src e, BranchMeta& v) { v.parent_id = u64(e); }},
      {"parent_snapshot_seq", false, [](Src e, BranchMeta& v) { v.parent_snapshot_seq = u64(e); }},
      {"created_at", false, [](Src e, BranchMeta& v) { v.created_at = u64(e); }},
      {"status", false,
       [](Src e, BranchMeta& v) { v.status = static_cast<BranchStatus>(enum_value(e, kBranchStatusNames, "enum BranchStatus")); }},
      {"label", false, [](Src e, BranchMeta& v) { v.label = string(e); }},
      {"owner", true, [](Src e, BranchMeta& v) { v.owner = string(e); }},
  };
  BranchMeta v;
  record<BranchMeta>(s, "BranchMeta", f, v);
  return v;
}

WatchMeta watch_meta(Src s) {
  static const MField<WatchMeta> f[] = {
      {"watch_id", false, [](Src e, WatchMeta& v) { v.watch_id = u64(e); }},
      {"agent_id", false, [](Src e, WatchMeta& v) { v.agent_id = string(e); }},
      {"kind", false, [](Src e, WatchMeta& v) { v.kind = string(e); }},
      {"cf", false, [](Src e, WatchMeta& v) { v.cf = u32(e); }},
      {"target", false, [](Src e, WatchMeta& v) { v.target = bytes(e); }},
      {"target_shards", false, [](Src e, WatchMeta& v) { v.target_shards = u64s(e); }},
  };
  WatchMeta v;
  record<WatchMeta>(s, "WatchMeta", f, v);
  return v;
}

// Two-element tuples.
template <typename A, typename B, typename FA, typename FB>
std::pair<A, B> pair(Src s, FA&& fa, FB&& fb) {
  if (s.byte) invalid_type(fmt::format("integer `{}`", *s.byte), "a tuple of size 2");
  Head h = s.r.head();
  if (h.kind == Kind::Array) {
    s.r.enter();
    if (h.count < 1) invalid_length(0, "a tuple of size 2");
    A a = fa(Src{s.r});
    if (h.count < 2) invalid_length(1, "a tuple of size 2");
    B b = fb(Src{s.r});
    if (h.count > 2) length_mismatch(2);
    s.r.leave();
    return {std::move(a), std::move(b)};
  }
  if (h.kind == Kind::Bin) {
    if (h.data.size() < 1) invalid_length(0, "a tuple of size 2");
    uint8_t b0 = static_cast<uint8_t>(h.data[0]);
    A a = fa(Src{s.r, &b0});
    if (h.data.size() < 2) invalid_length(1, "a tuple of size 2");
    uint8_t b1 = static_cast<uint8_t>(h.data[1]);
    B b = fb(Src{s.r, &b1});
    return {std::move(a), std::move(b)};
  }
  s.r.refuse(h, "a tuple of size 2");
}

// Collections.
template <typename M, typename FK, typename FV>
M collection(Src s, FK&& fk, FV&& fv) {
  if (s.byte) invalid_type(fmt::format("integer `{}`", *s.byte), "a map");
  Head h = s.r.head();
  if (h.kind != Kind::Map) s.r.refuse(h, "a map");
  s.r.enter();
  M out;
  constexpr size_t entry = sizeof(typename M::value_type) + 2 * sizeof(void*);
  out.reserve(std::min<size_t>(h.count, (1u << 20) / entry));
  for (uint32_t k = 0; k < h.count; ++k) {
    auto key = fk(Src{s.r});
    auto val = fv(Src{s.r});
    out.insert_or_assign(std::move(key), std::move(val));
  }
  s.r.leave();
  return out;
}

const std::vector<std::string_view> kStateFields = {
    "shards",         "column_families", "cf_id_to_name",  "nodes",          "next_shard_id",
    "next_cf_id",     "reserved_cf_ids", "shard_lineage",  "registry_epoch", "namespaces",
    "databases",      "vector_indexes",  "graph_indexes",  "agent_team_grants", "branches",
    "next_branch_id", "watches",         "next_watch_id"};

void read_state_member(MetadataState& st, size_t pos, Src s) {
  switch (pos) {
    case 0:
      st.shards = collection<decltype(st.shards)>(s, u64, shard_info);
      break;
    case 1:
      st.column_families = collection<decltype(st.column_families)>(s, string, cf_metadata);
      break;
    case 2:
      st.cf_id_to_name = collection<decltype(st.cf_id_to_name)>(s, u32, string);
      break;
    case 3:
      st.nodes = collection<decltype(st.nodes)>(s, u64, node_info);
      break;
    case 4: st.next_shard_id = u64(s); break;
    case 5: st.next_cf_id = u32(s); break;
    case 6:
      st.reserved_cf_ids = collection<decltype(st.reserved_cf_ids)>(s, string, u32);
      break;
    case 7:
      st.shard_lineage = collection<decltype(st.shard_lineage)>(
          s, u64, [](Src e) { return pair<uint64_t, uint64_t>(e, u64, u64); });
      break;
    case 8: st.registry_epoch = u64(s); break;
    case 9:
      st.namespaces = collection<decltype(st.namespaces)>(s, string, namespace_meta);
      break;
    case 10:
      st.databases = collection<decltype(st.databases)>(
          s, [](Src e) { return pair<std::string, std::string>(e, string, string); }, database_meta);
      break;
    case 11:
      st.vector_indexes = collection<decltype(st.vector_indexes)>(s, string, vector_index_meta);
      break;
    case 12:
      st.graph_indexes = collection<decltype(st.graph_indexes)>(s, string, graph_index_meta);
      break;
    case 13:
      st.agent_team_grants = collection<decltype(st.agent_team_grants)>(
          s, [](Src e) { return pair<Uuid, std::string>(e, uuid, string); },
          [](Src e) {
            return list<AgentTeamGrant>(e, (1u << 20) / sizeof(AgentTeamGrant), agent_team_grant);
          });
      break;
    case 14:
      st.branches = collection<decltype(st.branches)>(s, u64, branch_meta);
      break;
    case 15: st.next_branch_id = u64(s); break;
    case 16:
      st.watches = collection<decltype(st.watches)>(s, u64, watch_meta);
      break;
    default: st.next_watch_id = u64(s); break;
  }
}

bool state_member_required(size_t pos) { return pos <= 4 || pos == 11; }

MetadataState read_state(Rd& r) {
  MetadataState st;
  Head h = r.head();
  const char* len_text = "struct MetadataState with 18 elements";
  if (h.kind == Kind::Map) {
    r.enter();
    std::vector<bool> seen(18, false);
    for (uint32_t k = 0; k < h.count; ++k) {
      Head key = r.head();
      std::optional<size_t> pos;
      switch (key.kind) {
        case Kind::Str:
        case Kind::Bin:
          for (size_t f = 0; f < kStateFields.size(); ++f)
            if (kStateFields[f] == key.data) pos = f;
          break;
        case Kind::UInt:
          if (key.u < 18) pos = static_cast<size_t>(key.u);
          break;
        default:
          if (key.kind == Kind::Array || key.kind == Kind::Map || key.kind == Kind::Ext) r.enter();
          invalid_type(unexpected(key), "field identifier");
      }
      if (!pos) {
        r.skip();
        continue;
      }
      if (seen[*pos]) fail(fmt::format("duplicate field `{}`", kStateFields[*pos]));
      seen[*pos] = true;
      read_state_member(st, *pos, Src{r});
    }
    for (size_t f = 0; f < 18; ++f)
      if (!seen[f] && state_member_required(f)) fail(fmt::format("missing field `{}`", kStateFields[f]));
    r.leave();
    return st;
  }
  if (h.kind == Kind::Array || h.kind == Kind::Bin) {
    bool bin = h.kind == Kind::Bin;
    size_t avail = bin ? h.data.size() : h.count;
    if (!bin) r.enter();
    for (size_t pos = 0; pos < 18; ++pos) {
      if (pos < avail) {
        if (bin) {
          uint8_t b = static_cast<uint8_t>(h.data[pos]);
          read_state_member(st, pos, Src{r, &b});
        } else {
          read_state_member(st, pos, Src{r});
        }
      } else if (state_member_required(pos)) {
        invalid_length(pos, len_text);
      }
    }
    if (!bin) {
      if (h.count > 18) length_mismatch(18);
      r.leave();
    }
    return st;
  }
  r.refuse(h, "struct MetadataState");
}

}  // namespace

Result<MetadataState> decode_metadata_state_msgpack(std::string_view payload) {
  Rd r(payload);
  try {
    return read_state(r);
  } catch (MErr& e) {
    return absl::InvalidArgumentError(e.msg);
  }
}

Result<MetadataState> decode_snapshot_data(std::string_view payload) {
  auto st = decode_metadata_state_msgpack(payload);
  if (!st.ok()) st = decode_metadata_state_legacy(payload);
  if (!st.ok()) return st.status();
  st->rebuild_range_index();
  return st;
}

}  // namespace corvane::metadata
