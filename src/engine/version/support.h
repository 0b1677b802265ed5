#pragma once
// Small storage routines shared by flush, compaction, metadata and vector code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/db_error.h"
#include "util/status.h"

namespace corvane::engine::version {

// A subject-predicate-object index value: 8-byte big-endian number, flag byte (bit 0: the
// triple is retracted), payload.
struct SpoValue {
  uint64_t number = 0;
  uint8_t flags = 0;
  std::string_view payload;
};
// Errors: Corruption "truncated spo_value: {} bytes" for 8 bytes or fewer.
DbResult<SpoValue> decode_spo_value(std::string_view value);

// Flush-configuration key of a shared sub-index: group, U+001F, sub-index in decimal.
std::string graph_flush_config_key(std::string_view group, uint32_t sub_index);

// One item of a graph flush completion line: "000042.gsst(sub=Some(3),1000)".
std::string graph_flush_item(uint64_t file_number, std::optional<uint32_t> sub_index, uint64_t entries);
struct GraphFlushOutput {
  uint64_t file_number;
  std::optional<uint32_t> sub_index;
  uint64_t entries;
};
// Items joined by ", ".
std::string graph_flush_items(const std::vector<GraphFlushOutput>& outputs);

enum class GraphSstCompactionStrategy : uint8_t { FileCount, SizeTiered };
std::string_view to_string(GraphSstCompactionStrategy s);
// Accepts exactly "file_count" and "size_tiered".
Result<GraphSstCompactionStrategy> parse_graph_sst_compaction_strategy(std::string_view text);

enum class DistanceMetric : uint8_t { L2, Cosine, InnerProduct };
std::string_view to_string(DistanceMetric m);
// The metadata snapshot form: a MessagePack string holding the variant name.
std::string distance_metric_to_msgpack(DistanceMetric m);
Result<DistanceMetric> distance_metric_from_msgpack(std::string_view bytes);

// A vector attribute value and its hash: text = tag 0, bytes, 0xFF; float = tag 1 and the 8
// bytes of the bit pattern with -0.0 made 0.0 and every NaN the canonical quiet NaN; boolean =
// tag 2 and one byte.
using AttrValue = std::variant<std::string, double, bool>;
uint64_t attr_value_hash(const AttrValue& v);

}  // namespace corvane::engine::version
