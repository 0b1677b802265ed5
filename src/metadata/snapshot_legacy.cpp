// Reader of the legacy fixed-layout form: little-endian fixed-width numbers, 64-bit length
// prefixes, no names and no markers.
#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "metadata/snapshot_codec.h"
#include "metadata/text.h"

namespace corvane::metadata {

namespace {

struct LErr {
  std::string msg;
};
[[noreturn]] void fail(std::string m) { throw LErr{std::move(m)}; }

class In {
 public:
  explicit In(std::string_view s) : p_(reinterpret_cast<const uint8_t*>(s.data())), n_(s.size()) {}
  size_t left() const { return n_ - i_; }

  uint64_t le(int bytes) {
    if (left() < static_cast<size_t>(bytes)) fail("io error: unexpected end of file");
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= uint64_t(p_[i_ + k]) << (8 * k);
    i_ += bytes;
    return v;
  }
  uint64_t u64() { return le(8); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  float f32() { return std::bit_cast<float>(u32()); }
  bool boolean() {
    uint8_t b = u8();
    if (b > 1) fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", b));
    return b == 1;
  }
  bool option_tag() {
    uint8_t t = u8();
    if (t > 1) fail(fmt::format("tag for enum is not valid, found {}", t));
    return t == 1;
  }
  std::string_view take(uint64_t len) {
    if (left() < len) fail("io error: ");
    std::string_view v(reinterpret_cast<const char*>(p_ + i_), len);
    i_ += len;
    return v;
  }
  std::string string() {
    uint64_t len = u64();
    std::string_view v = take(len);
    if (auto f = text::check_utf8(v)) fail("string is not valid utf8: " + f->describe());
    return std::string(v);
  }
  Uuid uuid() {
    uint64_t len = u64();
    std::string_view v = take(len);
    if (len != 16) fail(fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", len));
    Uuid u;
    std::memcpy(u.data(), v.data(), 16);
    return u;
  }
  template <typename E>
  E enumeration(size_t count) {
    uint32_t idx = u32();
    if (idx >= count) fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", idx, count));
    return static_cast<E>(idx);
  }
  template <typename T, typename F>
  std::vector<T> vec(F&& elem) {
    uint64_t c = u64();
    std::vector<T> out;
    out.reserve(std::min<uint64_t>(c, (1u << 20) / sizeof(T)));
    for (uint64_t k = 0; k < c; ++k) out.push_back(elem());
    return out;
  }
  Bytes bytes() { return vec<uint8_t>([&] { return u8(); }); }
  std::vector<uint64_t> u64s() { return vec<uint64_t>([&] { return u64(); }); }
  std::vector<uint32_t> u32s() { return vec<uint32_t>([&] { return u32(); }); }
  std::vector<float> f32s() { return vec<float>([&] { return f32(); }); }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
};

ShardInfo shard_info(In& in) {
  ShardInfo s;
  s.id = in.u64();
  s.cf = in.string();
  s.start_key = in.bytes();
  s.end_key = in.bytes();
  s.leader_node = in.u64();
  s.replicas = in.u64s();
  s.learners = in.u64s();
  s.status = in.enumeration<ShardStatus>(5);
  s.epoch = in.u64();
  return s;
}

NodeInfo node_info(In& in) {
  NodeInfo n;
  n.node_id = in.u64();
  n.data_addr = in.string();
  n.raft_addr = in.string();
  return n;
}

CfMetadata cf_metadata(In& in) {
  CfMetadata c;
  c.name = in.string();
  c.cf_id = in.u32();
  c.created_at = in.u64();
  c.cf_type = in.u8();
  c.namespace_ = in.string();
  c.database = in.string();
  return c;
}

NamespaceMeta namespace_meta(In& in) {
  NamespaceMeta n;
  n.name = in.string();
  n.tenant_id = in.uuid();
  n.options.max_databases = in.u32();
  n.created_at = in.u64();
  return n;
}

DatabaseMeta database_meta(In& in) {
  DatabaseMeta d;
  d.namespace_ = in.string();
  d.name = in.string();
  d.options.max_vector_indexes = in.u32();
  d.created_at = in.u64();
  return d;
}

VectorIndexMeta vector_index_meta(In& in) {
  VectorIndexMeta m;
  m.index_name = in.string();
  m.node_ids = in.u64s();
  m.index_type = in.enumeration<VectorIndexType>(9);
  m.dim = in.u32();
  m.coarse_centroids = in.f32s();
  m.centroid_node_assignments = in.u64s();
  m.nprobe_coarse = in.u32();
  m.pre_centroid_vectors_unmigrated = in.boolean();
  m.model_tag = in.string();
  m.unified_graph = in.string();
  return m;
}

GraphIndexMeta graph_index_meta(In& in) {
  GraphIndexMeta m;
  m.index_name = in.string();
  m.node_ids = in.u64s();
  m.index_type = in.enumeration<GraphIndexType>(4);
  m.dim = in.u32();
  m.m_max0 = in.u16();
  m.coarse_centroids = in.f32s();
  m.centroid_to_node = in.u64s();
  m.nprobe = in.u32();
  m.partitions = in.u32();
  m.distributed = in.boolean();
  m.cf_ids = in.u32s();
  if (in.option_tag()) m.metric = in.enumeration<DistanceMetric>(3);
  m.model_tag = in.string();
  m.default_decay_half_life_ms = in.u64();
  m.quantizer = in.string();
  if (in.option_tag()) m.shared_sub = in.u32();
  return m;
}

AgentTeamGrant agent_team_grant(In& in) {
  AgentTeamGrant g;
  g.agent_id = in.string();
  g.team_id = in.string();
  g.tenant_id = in.uuid();
  g.granted_at = in.u64();
  g.granted_by = in.uuid();
  if (in.option_tag()) g.revoked_at = in.u64();
  return g;
}

BranchMeta branch_meta(In& in) {
  BranchMeta b;
  b.id = in.u64();
  b.parent_id = in.u64();
  b.parent_snapshot_seq = in.u64();
  b.created_at = in.u64();
  b.status = in.enumeration<BranchStatus>(3);
  b.label = in.string();
  b.owner = in.string();
  return b;
}

WatchMeta watch_meta(In& in) {
  WatchMeta w;
  w.watch_id = in.u64();
  w.agent_id = in.string();
  w.kind = in.string();
  w.cf = in.u32();
  w.target = in.bytes();
  w.target_shards = in.u64s();
  return w;
}

template <typename M, typename FK, typename FV>
M collection(In& in, FK&& fk, FV&& fv) {
  uint64_t c = in.u64();
  M out;
  constexpr size_t entry = sizeof(typename M::value_type) + 2 * sizeof(void*);
  out.reserve(std::min<uint64_t>(c, (1u << 20) / entry));
  for (uint64_t k = 0; k < c; ++k) {
    auto key = fk();
    auto val = fv();
    out.insert_or_assign(std::move(key), std::move(val));
  }
  return out;
}

MetadataState read_state(In& in) {
  MetadataState st;
  auto u64k = [&] { return in.u64(); };
  auto strk = [&] { return in.string(); };
  st.shards = collection<decltype(st.shards)>(in, u64k, [&] { return shard_info(in); });
  st.column_families = collection<decltype(st.column_families)>(in, strk, [&] { return cf_metadata(in); });
  st.cf_id_to_name = collection<decltype(st.cf_id_to_name)>(in, [&] { return in.u32(); }, strk);
  st.nodes = collection<decltype(st.nodes)>(in, u64k, [&] { return node_info(in); });
  st.next_shard_id = in.u64();
  st.next_cf_id = in.u32();
  st.reserved_cf_ids = collection<decltype(st.reserved_cf_ids)>(in, strk, [&] { return in.u32(); });
  st.shard_lineage = collection<decltype(st.shard_lineage)>(in, u64k, [&] {
    uint64_t a = in.u64();
    uint64_t b = in.u64();
    return std::make_pair(a, b);
  });
  st.registry_epoch = in.u64();
  st.namespaces = collection<decltype(st.namespaces)>(in, strk, [&] { return namespace_meta(in); });
  st.databases = collection<decltype(st.databases)>(
      in,
      [&] {
        std::string a = in.string();
        std::string b = in.string();
        return DbKey{std::move(a), std::move(b)};
      },
      [&] { return database_meta(in); });
  st.vector_indexes = collection<decltype(st.vector_indexes)>(in, strk, [&] { return vector_index_meta(in); });
  st.graph_indexes = collection<decltype(st.graph_indexes)>(in, strk, [&] { return graph_index_meta(in); });
  st.agent_team_grants = collection<decltype(st.agent_team_grants)>(
      in,
      [&] {
        Uuid u = in.uuid();
        std::string a = in.string();
        return GrantKey{u, std::move(a)};
      },
      [&] { return in.vec<AgentTeamGrant>([&] { return agent_team_grant(in); }); });
  st.branches = collection<decltype(st.branches)>(in, u64k, [&] { return branch_meta(in); });
  st.next_branch_id = in.u64();
  st.watches = collection<decltype(st.watches)>(in, u64k, [&] { return watch_meta(in); });
  st.next_watch_id = in.u64();
  return st;
}

}  // namespace

Result<MetadataState> decode_metadata_state_legacy(std::string_view payload) {
  In in(payload);
  try {
    MetadataState st = read_state(in);
    // A payload with bytes after the state is not this form: refusing it keeps a damaged
    // MessagePack payload from being misread as a legacy one.
    if (in.left() != 0) fail(fmt::format("legacy state has {} trailing byte(s)", in.left()));
    return st;
  } catch (LErr& e) {
    return absl::InvalidArgumentError(e.msg);
  }
}

}  // namespace corvane::metadata
