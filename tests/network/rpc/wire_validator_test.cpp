#include "network/rpc/wire_validator.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "network/rpc/codec.h"
#include "corvane/v1/kv_replies.pb.h"
#include "corvane/v1/replies.pb.h"
#include "corvane/v1/vector.pb.h"
#include "rpc_test.pb.h"

namespace corvane::rpc {
namespace {

using corvane::rpctest::EchoReply;
using corvane::rpctest::Leaf;
using corvane::rpctest::Node;

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string key(uint32_t field, uint32_t wt) { return varint((uint64_t{field} << 3) | wt); }
std::string ld(uint32_t field, const std::string& body) { return key(field, 2) + varint(body.size()) + body; }

std::string error_of(const google::protobuf::Descriptor* d, const std::string& bytes) {
  Status s = validate_wire(d, bytes);
  if (s.ok()) return "ok";
  EXPECT_EQ(s.code(), absl::StatusCode::kInternal);
  return std::string(s.message());
}

const std::string kPrefix = "failed to decode Protobuf message: ";

struct Case {
  const char* what;
  std::string bytes;
  std::string want;  // "ok" or the text after the prefix
};

TEST(WireValidatorTest, FaultsOfLeafFieldsCarryExactTexts) {
  const Case cases[] = {
      {"empty message", "", "ok"},
      {"all scalar kinds", key(1, 2) + "\x03" "abc" + key(2, 0) + varint(~0ULL) + key(5, 1) + std::string(8, '\0') +
                               key(8, 5) + std::string(4, '\0') + key(300, 0) + "\x01",
       "ok"},
      {"packed and unpacked mixed", ld(11, "\x01\x02\x03") + key(11, 0) + "\x05", "ok"},
      {"wrong wire type on a varint field", key(2, 2) + "\x00", "Leaf.small: invalid wire type: LengthDelimited (expected Varint)"},
      {"wrong wire type on a string", key(1, 0) + "\x01", "Leaf.name: invalid wire type: Varint (expected LengthDelimited)"},
      {"wrong wire type on a double", key(5, 5) + "abcd", "Leaf.score: invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
      {"wrong wire type on a fixed32", key(8, 1) + std::string(8, 'a'), "Leaf.f32: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
      {"group wire type on a known field", key(4, 3), "Leaf.flag: invalid wire type: StartGroup (expected Varint)"},
      {"invalid UTF-8", ld(1, "a\xff"), "Leaf.name: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in UTF-8", ld(12, "\xed\xa0\x80"), "Leaf.tags: invalid string value: data is not UTF-8 encoded"},
      {"bytes need no UTF-8", ld(7, "\xff\xfe"), "ok"},
      {"truncated varint", key(3, 0) + "\x80", "Leaf.big: invalid varint"},
      {"eleven-byte varint", key(3, 0) + std::string(10, '\x80') + "\x01", "Leaf.big: invalid varint"},
      {"tenth varint byte above 1", key(3, 0) + std::string(9, '\xff') + "\x02", "Leaf.big: invalid varint"},
      // Varints with at least eight bytes of input behind them, and lengths of two bytes.
      {"long varints inside the input", key(3, 0) + varint(1ULL << 50) + key(3, 0) + varint(~0ULL) + ld(1, std::string(300, 'a')) +
                                            key(2, 0) + "\x01",
       "ok"},
      {"double whose first byte reads like a length", key(5, 1) + "\x09" + std::string(7, '\x01') + key(2, 0) + "\x01", "ok"},
      {"unpacked repeated varints between other fields", key(11, 0) + "\x01" + key(2, 0) + "\x01" + key(11, 0) + "\x02", "ok"},
      {"tenth varint byte above 1 before more input", key(3, 0) + std::string(9, '\xff') + "\x02" + key(2, 0) + "\x01",
       "Leaf.big: invalid varint"},
      {"packed varint crossing its length before more input", key(11, 2) + "\x01\x80\x01" + key(2, 0) + "\x01\x01\x01\x01\x01",
       "Leaf.nums: delimited length exceeded"},
      {"two-byte length past the input", key(1, 2) + "\xac\x02" + std::string(299, 'a'), "Leaf.name: buffer underflow"},
      {"string longer than input", key(1, 2) + "\x05" "ab", "Leaf.name: buffer underflow"},
      {"short fixed64", key(9, 1) + "abc", "Leaf.f64: buffer underflow"},
      {"packed varint crossing its length", key(11, 2) + "\x01\x80\x01", "Leaf.nums: delimited length exceeded"},
      {"packed fixed32 not a multiple of 4", key(14, 2) + "\x03" "abcd", "Leaf.fixeds: delimited length exceeded"},
      {"packed fixed32 partial at the end of input", key(14, 2) + "\x06" "abcdef", "Leaf.fixeds: buffer underflow"},
      {"packed fixed32 whole elements", key(14, 2) + "\x08" "abcdefgh", "ok"},
      {"key above 32 bits", varint(1ULL << 35), "invalid key value: 34359738368"},
      {"wire type 6", key(1, 6), "invalid wire type value: 6"},
      {"wire type 7", key(40, 7), "invalid wire type value: 7"},
      {"field number 0", std::string("\x00", 1), "invalid tag value: 0"},
      {"unknown fields of every kind are skipped", key(50, 0) + "\x01" + key(51, 1) + std::string(8, 'x') + key(52, 5) +
                                                      "abcd" + ld(53, "zz") + key(54, 3) + key(1, 0) + "\x01" + key(54, 4),
       "ok"},
      {"stray end group", key(60, 4), "unexpected end group tag"},
      {"group closed by another number", key(60, 3) + key(61, 4), "unexpected end group tag"},
      {"unknown length past end", key(61, 2) + "\x09", "buffer underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = error_of(Leaf::descriptor(), c.bytes);
    EXPECT_EQ(got, c.want == "ok" ? "ok" : kPrefix + c.want);
  }
}

TEST(WireValidatorTest, NestedFaultsNameEveryLevelInnermostFirst) {
  std::string bad_leaf = key(2, 2) + "\x00";
  const Case cases[] = {
      {"in a nested leaf", ld(2, bad_leaf), "Leaf.small: Node.leaf: invalid wire type: LengthDelimited (expected Varint)"},
      {"two levels down", ld(1, ld(5, bad_leaf)),
       "Leaf.small: Node.leaves: Node.child: invalid wire type: LengthDelimited (expected Varint)"},
      {"oneof member names the oneof", key(3, 0) + "\x01", "Node.kind: invalid wire type: Varint (expected LengthDelimited)"},
      // A map entry is not a level of its own: the fault names the map field.
      {"inside a map entry's value", ld(6, ld(2, key(1, 2) + "\x01\xc0")),
       "Value.value: Node.attrs: invalid string value: data is not UTF-8 encoded"},
      {"a map entry's key", ld(6, key(1, 0) + "\x01"), "Node.attrs: invalid wire type: Varint (expected LengthDelimited)"},
      {"nested length beyond input", key(2, 2) + "\x10" + "ab", "Node.leaf: buffer underflow"},
      {"nested content crossing its length", key(2, 2) + "\x02" + key(1, 2) + "\x03" + "abc",
       "Node.leaf: delimited length exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = error_of(Node::descriptor(), c.bytes);
    std::string want = kPrefix + c.want;
    EXPECT_EQ(got, want);
  }
}

TEST(WireValidatorTest, MapFieldsOfTheSchemaAreOneLevel) {
  namespace v1 = corvane::v1;
  // A VectorFilterValue whose string member (oneof `value`) is not UTF-8, and an entry whose key
  // has the wrong wire type.
  std::string bad_value = ld(2, key(1, 2) + "\x01\xc0");
  std::string bad_key = key(1, 0) + "\x01";
  EXPECT_EQ(error_of(v1::VectorPutRequest::descriptor(), ld(4, bad_key)),
            kPrefix + "VectorPutRequest.attributes: invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(error_of(v1::VectorPutRequest::descriptor(), ld(4, bad_value)),
            kPrefix + "VectorFilterValue.value: VectorPutRequest.attributes: invalid string value: data is not UTF-8 "
                      "encoded");

  struct Type {
    const google::protobuf::Descriptor* type;
    bool map_entry;
  };
  const Type types[] = {
      {v1::VectorPutRequest::AttributesEntry::descriptor(), true},
      {v1::VectorBatchPutEntry::AttributesEntry::descriptor(), true},
      {v1::TripleBgpRow::BindingsEntry::descriptor(), true},
      {v1::TripleBgpRow::IdsEntry::descriptor(), true},
      {v1::TripleBgpRow::FlagsEntry::descriptor(), true},
      {Node::AttrsEntry::descriptor(), true},
      // Entries of lists, not of maps.
      {v1::VectorBatchPutEntry::descriptor(), false},
      {v1::ScanEntry::descriptor(), false},
      {v1::BatchGetEntry::descriptor(), false},
  };
  for (const auto& t : types) EXPECT_EQ(is_map_entry_type(t.type), t.map_entry) << t.type->full_name();
}

std::string nested_chain(int depth) {
  std::string body;
  for (int i = 0; i < depth; ++i) body = ld(1, body);
  return body;
}

TEST(WireValidatorTest, NestingDepth99IsAcceptedAnd100Refused) {
  EXPECT_EQ(error_of(Node::descriptor(), nested_chain(99)), "ok");
  Node n;
  EXPECT_TRUE(decode_message(nested_chain(99), &n).ok());
  std::string want = kPrefix;
  for (int i = 0; i < 100; ++i) want += "Node.child: ";
  want += "recursion limit reached";
  EXPECT_EQ(error_of(Node::descriptor(), nested_chain(100)), want);
  // Skipped groups spend the same budget.
  std::string groups;
  for (int i = 0; i < 99; ++i) groups = key(70, 3) + groups + key(70, 4);
  EXPECT_EQ(error_of(Leaf::descriptor(), groups), "ok");
  groups = key(70, 3) + groups + key(70, 4);
  EXPECT_EQ(error_of(Leaf::descriptor(), groups), kPrefix + "recursion limit reached");
}

TEST(CodecTest, DecodeDropsUnknownFieldsAndKeepsValues) {
  Leaf in;
  in.set_name("n");
  in.set_big(7);
  std::string bytes = in.SerializeAsString() + key(99, 0) + "\x05";
  Leaf out;
  ASSERT_TRUE(decode_message(bytes, &out).ok());
  EXPECT_EQ(out.name(), "n");
  EXPECT_EQ(out.big(), 7u);
  EXPECT_EQ(out.SerializeAsString(), in.SerializeAsString());
}

TEST(CodecTest, EncodeLeavesOutNegativeZeroAndEmptyEntryValues) {
  Node n;
  n.mutable_leaf()->set_score(-0.0);
  n.mutable_leaf()->set_ratio(-0.0f);
  n.mutable_leaf()->set_opt(-0.0);  // explicit presence: written
  auto* kept = n.add_attrs();
  kept->set_key("k");
  kept->mutable_value()->set_d(-0.0);  // a oneof member is always written
  auto* empty = n.add_attrs();
  empty->set_key("e");
  empty->mutable_value();  // no member: not written
  auto buf = encode_buffer(&n, std::nullopt);
  ASSERT_TRUE(buf.ok());
  Node back;
  ASSERT_TRUE(decode_buffer(*buf, &back, std::nullopt).ok());
  EXPECT_TRUE(back.has_leaf());
  EXPECT_EQ(back.leaf().ByteSizeLong(), 9u);  // only `opt`: key + 8 bytes
  EXPECT_TRUE(std::signbit(back.leaf().opt()));
  ASSERT_EQ(back.attrs_size(), 2);
  EXPECT_TRUE(back.attrs(0).has_value());
  EXPECT_FALSE(back.attrs(1).has_value());

  EchoReply nan;
  nan.set_score(std::nan(""));
  auto nan_buf = encode_buffer(&nan, std::nullopt);
  ASSERT_TRUE(nan_buf.ok());
  EXPECT_EQ(nan_buf->Length(), 9u);
}

TEST(CodecTest, SizeLimitsUseExactTexts) {
  EchoReply r;
  r.set_pad(std::string(100, 'x'));
  auto big = encode_buffer(&r, 101);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.status().code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(big.status().message(), "Error, encoded message length too large: found 102 bytes, the limit is: 101 bytes");
  auto fits = encode_buffer(&r, 102);
  ASSERT_TRUE(fits.ok());
  EchoReply back;
  Status s = decode_buffer(*fits, &back, 101);
  EXPECT_EQ(s.code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(s.message(), "Error, decoded message length too large: found 102 bytes, the limit is: 101 bytes");
  EXPECT_TRUE(decode_buffer(*fits, &back, 102).ok());
}

}  // namespace
}  // namespace corvane::rpc
