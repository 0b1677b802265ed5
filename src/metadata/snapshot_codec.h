// The metadata state as one MessagePack value (snapshot files of version 2 and the data of
// metadata Raft snapshots), and the older fixed-layout legacy form that is still read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metadata/types.h"
#include "util/status.h"

namespace corvane::metadata {

// Named-field MessagePack form of the state. Entries of each map come in the map's own order.
std::string encode_metadata_state_msgpack(const MetadataState& st);

// Reads one MessagePack value holding a state; bytes after it are not looked at. The error
// message is the decoder's text. Runtime-only members are left empty.
Result<MetadataState> decode_metadata_state_msgpack(std::string_view payload);

// Reads the legacy fixed-layout form. The whole payload must be consumed.
Result<MetadataState> decode_metadata_state_legacy(std::string_view payload);

// Raft snapshot data: MessagePack first, the legacy form when that fails. On success the
// range index is rebuilt. The error is the legacy decoder's.
Result<MetadataState> decode_snapshot_data(std::string_view payload);

// Lower-level writers, exposed for tests and other encoders.
namespace mp {
void write_uint(std::string& out, uint64_t v);
void write_str(std::string& out, std::string_view s);
void write_array_len(std::string& out, uint32_t n);
void write_map_len(std::string& out, uint32_t n);
void write_byte_seq(std::string& out, const Bytes& b);
void write_uuid(std::string& out, const Uuid& u);
void write_shard_info(std::string& out, const ShardInfo& s);
void write_node_info(std::string& out, const NodeInfo& n);
void write_cf_metadata(std::string& out, const CfMetadata& c);
void write_namespace_meta(std::string& out, const NamespaceMeta& n);
void write_database_meta(std::string& out, const DatabaseMeta& d);
void write_vector_index_meta(std::string& out, const VectorIndexMeta& m);
void write_graph_index_meta(std::string& out, const GraphIndexMeta& m);
void write_agent_team_grant(std::string& out, const AgentTeamGrant& g);
void write_branch_meta(std::string& out, const BranchMeta& b);
void write_watch_meta(std::string& out, const WatchMeta& w);
}  // namespace mp

}  // namespace corvane::metadata
