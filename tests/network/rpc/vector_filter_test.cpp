#include "network/rpc/vector_filter.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "network/rpc/codec.h"

namespace corvane::rpc {
namespace {

v1::VectorFilterValue str(std::string s) {
  v1::VectorFilterValue v;
  v.set_string_value(std::move(s));
  return v;
}
v1::VectorFilterValue num(int64_t i) {
  v1::VectorFilterValue v;
  v.set_int_value(i);
  return v;
}
v1::VectorFilterValue dbl(double d) {
  v1::VectorFilterValue v;
  v.set_double_value(d);
  return v;
}
v1::VectorFilterValue boolean(bool b) {
  v1::VectorFilterValue v;
  v.set_bool_value(b);
  return v;
}

v1::VectorFilter cond(std::string field, int op, v1::VectorFilterValue value) {
  v1::VectorFilter f;
  auto* c = f.mutable_condition();
  c->set_field(std::move(field));
  c->set_op(op);
  *c->mutable_value() = std::move(value);
  return f;
}

v1::VectorFilter all_of(std::initializer_list<v1::VectorFilter> children) {
  v1::VectorFilter f;
  auto* g = f.mutable_and_group();
  for (const auto& c : children) *g->add_filters() = c;
  return f;
}

v1::VectorFilter any_of(std::initializer_list<v1::VectorFilter> children) {
  v1::VectorFilter f;
  auto* g = f.mutable_or_group();
  for (const auto& c : children) *g->add_filters() = c;
  return f;
}

TEST(VectorFilterTest, ValidationRefusesTheFirstFaultyNode) {
  v1::VectorFilter empty;
  v1::VectorFilter no_value = cond("a", 0, {});
  no_value.mutable_condition()->clear_value();
  struct Case {
    const char* what;
    v1::VectorFilter filter;
    std::string want;
  };
  const Case cases[] = {
      {"empty node", empty, "empty filter node"},
      {"op 6", cond("a", 6, num(1)), "unknown filter op 6"},
      {"negative op", cond("a", -1, num(1)), "unknown filter op -1"},
      {"value absent", no_value, "filter condition missing value"},
      {"value without member", cond("a", 0, {}), "filter condition missing value"},
      {"first failing child wins", all_of({cond("a", 0, num(1)), cond("b", 9, num(1)), empty}), "unknown filter op 9"},
      {"empty node inside or", any_of({empty}), "empty filter node"},
      {"empty groups are fine", all_of({any_of({}), all_of({})}), ""},
  };
  for (const auto& c : cases) {
    Status s = validate_filter(c.filter);
    EXPECT_EQ(std::string(s.message()), c.want) << c.what;
    if (!c.want.empty()) EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << c.what;
  }
}

TEST(VectorFilterTest, EvaluationAgainstAttributes) {
  std::map<std::string, v1::VectorFilterValue> attrs{
      {"name", str("ada")}, {"year", num(3)}, {"score", dbl(2.5)}, {"flag", boolean(true)}};
  AttributeLookup lookup = [&](std::string_view k) -> const v1::VectorFilterValue* {
    auto it = attrs.find(std::string(k));
    return it == attrs.end() ? nullptr : &it->second;
  };
  struct Case {
    const char* what;
    v1::VectorFilter filter;
    bool want;
  };
  const Case cases[] = {
      {"string equal", cond("name", 0, str("ada")), true},
      {"integer equals double", cond("year", 0, dbl(3.0)), true},
      {"double less than integer", cond("score", 2, num(3)), true},
      {"greater or equal", cond("year", 5, num(3)), true},
      {"missing attribute never matches, not even not-equal", cond("absent", 1, num(1)), false},
      {"different kinds are not equal", cond("name", 0, num(1)), false},
      {"different kinds are unequal", cond("flag", 1, str("true")), true},
      {"ordering needs numbers", cond("name", 2, str("zzz")), false},
      {"bool equal", cond("flag", 0, boolean(true)), true},
      {"empty and matches all", all_of({}), true},
      {"empty or matches none", any_of({}), false},
      {"and stops at first miss", all_of({cond("year", 0, num(3)), cond("name", 0, str("bob"))}), false},
      {"or finds a match", any_of({cond("name", 0, str("bob")), cond("flag", 0, boolean(true))}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_matches(c.filter, lookup), c.want) << c.what;
}

TEST(VectorFilterTest, FortyEightGroupLevelsDecodeAndFortyNineDoNot) {
  auto nested = [](int levels) {
    v1::VectorFilter f = cond("a", 0, num(1));
    for (int i = 0; i < levels; ++i) f = all_of({f});
    std::string bytes = f.SerializeAsString();
    // A request holding the filter as field 1 at depth 0.
    std::string req = std::string(1, '\x0a');
    size_t n = bytes.size();
    while (n >= 0x80) {
      req.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    req.push_back(static_cast<char>(n));
    return req + bytes;
  };
  v1::And holder;  // field 1 is a VectorFilter, like a request's `filter`
  EXPECT_TRUE(decode_message(nested(48), &holder).ok());
  Status s = decode_message(nested(49), &holder);
  EXPECT_EQ(s.code(), absl::StatusCode::kInternal);
  EXPECT_TRUE(s.message().find("recursion limit reached") != std::string::npos);
}

TEST(VectorFilterTest, CountsSaturate) {
  EXPECT_EQ(saturate_u32(5), 5u);
  EXPECT_EQ(saturate_u32(0xffffffffULL), 0xffffffffu);
  EXPECT_EQ(saturate_u32(0x100000001ULL), 0xffffffffu);
}

}  // namespace
}  // namespace corvane::rpc
