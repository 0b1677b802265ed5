// The linearizability checker against histories whose verdict is known.
#include <gtest/gtest.h>

#include "raft/sim/linearizability.h"

namespace corvane::raft::sim {
namespace {

constexpr uint64_t P = Op::kPending;

Op w(int c, std::string v, uint64_t call, uint64_t ret) {
  Op o;
  o.client = c;
  o.kind = OpKind::Write;
  o.key = "k";
  o.value = std::move(v);
  o.call = call;
  o.ret = ret;
  if (ret != P) o.output = "ok";
  return o;
}
Op r(int c, std::string out, uint64_t call, uint64_t ret) {
  Op o;
  o.client = c;
  o.kind = OpKind::Read;
  o.key = "k";
  o.call = call;
  o.ret = ret;
  if (ret != P) o.output = std::move(out);
  return o;
}
Op cas(int c, std::string from, std::string to, std::optional<std::string> out, uint64_t call, uint64_t ret) {
  Op o;
  o.client = c;
  o.kind = OpKind::Cas;
  o.key = "k";
  o.value = std::move(from);
  o.new_value = std::move(to);
  o.call = call;
  o.ret = ret;
  o.output = std::move(out);
  return o;
}

TEST(Linearizability, KnownHistories) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    bool linearizable;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"sequential write then read", {w(0, "a", 0, 1), r(1, "a", 2, 3)}, true},
      {"read of a value never written", {w(0, "a", 0, 1), r(1, "b", 2, 3)}, false},
      {"stale read after a completed write", {w(0, "a", 0, 1), w(0, "b", 2, 3), r(1, "a", 4, 5)}, false},
      {"concurrent read may see old or new", {w(0, "a", 0, 1), w(0, "b", 2, 6), r(1, "a", 3, 4)}, true},
      {"two readers disagree on order",
       {w(0, "a", 0, 10), w(1, "b", 0, 10), r(2, "a", 11, 12), r(3, "b", 13, 14), r(2, "a", 15, 16)},
       false},
      {"read of initial value before any write", {r(0, "", 0, 1), w(1, "a", 2, 3)}, true},
      {"initial value seen after a completed write", {w(1, "a", 0, 1), r(0, "", 2, 3)}, false},
      {"cas succeeds on the current value", {w(0, "a", 0, 1), cas(1, "a", "b", "ok", 2, 3), r(0, "b", 4, 5)}, true},
      {"cas cannot succeed on a stale value", {w(0, "a", 0, 1), w(0, "b", 2, 3), cas(1, "a", "c", "ok", 4, 5)},
       false},
      {"cas fails while the value matches", {w(0, "a", 0, 1), cas(1, "a", "b", "fail", 2, 3)}, false},
      {"pending write may have taken effect", {w(0, "a", 0, P), r(1, "a", 5, 6)}, true},
      {"pending write may not have taken effect", {w(0, "a", 0, P), r(1, "", 5, 6)}, true},
      {"pending write cannot take effect twice", {w(0, "a", 0, P), r(1, "a", 5, 6), r(1, "", 7, 8)}, false},
      {"pending cas with unknown outcome",
       {w(0, "a", 0, 1), cas(1, "a", "b", std::nullopt, 2, P), r(0, "b", 5, 6)},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_register(c.ops), c.linearizable) << c.name;
}

TEST(Linearizability, KeysAreCheckedApart) {
  Op a = w(0, "x", 0, 1);
  Op b = r(1, "", 2, 3);
  b.key = "other";  // the write to "k" does not concern "other"
  EXPECT_TRUE(check_history({a, b}).ok);
  Op c = r(1, "y", 2, 3);
  auto res = check_history({a, c});
  EXPECT_FALSE(res.ok);
  EXPECT_NE(res.detail.find("'k'"), std::string::npos);
}

TEST(Linearizability, ManyConcurrentOpsStayTractable) {
  std::vector<Op> ops;
  uint64_t t = 0;
  for (int i = 0; i < 400; ++i) {
    ops.push_back(w(i % 4, "v" + std::to_string(i), t, t + 5));
    ops.push_back(r((i + 1) % 4, "v" + std::to_string(i), t + 3, t + 8));
    t += 6;
  }
  EXPECT_TRUE(check_register(ops));
}

}  // namespace
}  // namespace corvane::raft::sim
