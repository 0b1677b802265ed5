#include "engine/version/support.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "util/coding.h"

namespace corvane::engine::version {

DbResult<SpoValue> decode_spo_value(std::string_view v) {
  if (v.size() <= 8) return DbError::corruption(fmt::format("truncated spo_value: {} bytes", v.size()));
  return SpoValue{decode_big_endian64(v.data()), static_cast<uint8_t>(v[8]), v.substr(9)};
}

std::string graph_flush_config_key(std::string_view group, uint32_t sub_index) {
  return fmt::format("{}\x1f{}", group, sub_index);
}

std::string graph_flush_item(uint64_t file_number, std::optional<uint32_t> sub_index, uint64_t entries) {
  return fmt::format("{:06}.gsst(sub={},{})", file_number,
                     sub_index ? fmt::format("Some({})", *sub_index) : std::string("None"), entries);
}

std::string graph_flush_items(const std::vector<GraphFlushOutput>& outputs) {
  std::string out;
  for (const auto& o : outputs) {
    if (!out.empty()) out += ", ";
    out += graph_flush_item(o.file_number, o.sub_index, o.entries);
  }
  return out;
}

std::string_view to_string(GraphSstCompactionStrategy s) {
  return s == GraphSstCompactionStrategy::FileCount ? "file_count" : "size_tiered";
}

Result<GraphSstCompactionStrategy> parse_graph_sst_compaction_strategy(std::string_view t) {
  if (t == "file_count") return GraphSstCompactionStrategy::FileCount;
  if (t == "size_tiered") return GraphSstCompactionStrategy::SizeTiered;
  return absl::InvalidArgumentError(
      fmt::format("unknown variant `{}`, expected `file_count` or `size_tiered`", std::string(t)));
}

std::string_view to_string(DistanceMetric m) {
  switch (m) {
    case DistanceMetric::L2: return "L2";
    case DistanceMetric::Cosine: return "Cosine";
    case DistanceMetric::InnerProduct: return "InnerProduct";
  }
  return "L2";
}

std::string distance_metric_to_msgpack(DistanceMetric m) {
  auto bytes = nlohmann::json::to_msgpack(nlohmann::json(std::string(to_string(m))));
  return std::string(bytes.begin(), bytes.end());
}

Result<DistanceMetric> distance_metric_from_msgpack(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::from_msgpack(bytes.begin(), bytes.end(), true, false);
  if (!j.is_string()) return absl::InvalidArgumentError("DistanceMetric: expected a MessagePack string");
  const auto& s = j.get_ref<const std::string&>();
  for (auto m : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct})
    if (s == to_string(m)) return m;
  return absl::InvalidArgumentError(
      fmt::format("unknown variant `{}`, expected one of `L2`, `Cosine`, `InnerProduct`", s));
}

uint64_t attr_value_hash(const AttrValue& v) {
  std::string buf;
  if (const auto* s = std::get_if<std::string>(&v)) {
    buf.push_back('\0');
    buf += *s;
    buf.push_back('\xff');
  } else if (const auto* d = std::get_if<double>(&v)) {
    double x = *d;
    uint64_t bits = std::isnan(x) ? 0x7FF8000000000000ULL : std::bit_cast<uint64_t>(x == 0.0 ? 0.0 : x);
    buf.push_back('\x01');
    put_fixed64(&buf, bits);
  } else {
    buf.push_back('\x02');
    buf.push_back(std::get<bool>(v) ? '\x01' : '\0');
  }
  return XXH3_64bits(buf.data(), buf.size());
}

}  // namespace corvane::engine::version
