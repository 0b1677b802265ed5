#include "engine/version/support.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace corvane::engine::version {
namespace {

TEST(SupportTest, DecodeSpoValue) {
  std::string nine("\x00\x00\x00\x00\x00\x00\x01\x02\x01", 9);
  auto v = decode_spo_value(nine);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->number, 258u);
  EXPECT_EQ(v->flags, 1);
  EXPECT_TRUE(v->payload.empty());
  EXPECT_EQ(decode_spo_value(nine + "pay")->payload, "pay");
  auto short_value = decode_spo_value(nine.substr(0, 8));
  ASSERT_FALSE(short_value.ok());
  EXPECT_NE(short_value.error().detail().find("spo_value"), std::string::npos);
  EXPECT_NE(short_value.error().detail().find("8"), std::string::npos);
}

TEST(SupportTest, GraphFlushTexts) {
  EXPECT_EQ(graph_flush_item(42, 3u, 1000), "000042.gsst(sub=Some(3),1000)");
  EXPECT_EQ(graph_flush_item(1234567, std::nullopt, 5), "1234567.gsst(sub=None,5)");
  EXPECT_EQ(graph_flush_items({{42, 3u, 1000}, {43, std::nullopt, 5}}),
            "000042.gsst(sub=Some(3),1000), 000043.gsst(sub=None,5)");
  EXPECT_EQ(graph_flush_config_key("people", 2), std::string("people\x1f" "2"));
}

TEST(SupportTest, EnumeratedOptions) {
  EXPECT_EQ(*parse_graph_sst_compaction_strategy("size_tiered"), GraphSstCompactionStrategy::SizeTiered);
  EXPECT_EQ(*parse_graph_sst_compaction_strategy("file_count"), GraphSstCompactionStrategy::FileCount);
  EXPECT_FALSE(parse_graph_sst_compaction_strategy("FileCount").ok());
  for (auto m : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct}) {
    std::string bytes = distance_metric_to_msgpack(m);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xa0 + to_string(m).size());  // fixstr
    EXPECT_EQ(*distance_metric_from_msgpack(bytes), m);
  }
  EXPECT_FALSE(distance_metric_from_msgpack("\xa2l2").ok());
  EXPECT_FALSE(distance_metric_from_msgpack("\x01").ok());
}

TEST(SupportTest, AttributeValueHash) {
  double nan1 = std::numeric_limits<double>::quiet_NaN();
  uint64_t bits = 0x7FF0000000000123ULL;  // a signalling NaN with payload bits
  double nan2;
  std::memcpy(&nan2, &bits, 8);
  ASSERT_TRUE(std::isnan(nan2));
  EXPECT_EQ(attr_value_hash(AttrValue(0.0)), attr_value_hash(AttrValue(-0.0)));
  EXPECT_EQ(attr_value_hash(AttrValue(nan1)), attr_value_hash(AttrValue(nan2)));
  EXPECT_NE(attr_value_hash(AttrValue(1.0)), attr_value_hash(AttrValue(2.0)));
  EXPECT_NE(attr_value_hash(AttrValue(std::string("a"))), attr_value_hash(AttrValue(std::string("b"))));
  EXPECT_NE(attr_value_hash(AttrValue(true)), attr_value_hash(AttrValue(false)));
  EXPECT_NE(attr_value_hash(AttrValue(std::string(""))), attr_value_hash(AttrValue(false)));
}

}  // namespace
}  // namespace corvane::engine::version
