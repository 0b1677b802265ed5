#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "metadata/shared_state.h"
#include "metadata/snapshot_codec.h"

namespace corvane::metadata {
namespace {

struct Le {
  std::string out;
  Le& u(uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    return *this;
  }
  Le& s(std::string_view t) {
    u(t.size(), 8);
    out.append(t);
    return *this;
  }
};

// A legacy state whose collections are empty except the one that `fill` writes at `slot`.
std::string legacy_state(int slot, const std::function<void(Le&)>& fill) {
  Le le;
  for (int field = 0; field < 18; ++field) {
    bool counter = field == 4 || field == 5 || field == 8 || field == 15 || field == 17;
    if (field == slot) {
      fill(le);
    } else if (counter) {
      le.u(1, field == 5 ? 4 : 8);
    } else {
      le.u(0, 8);
    }
  }
  return le.out;
}

std::string err(const std::string& payload) {
  auto r = decode_metadata_state_legacy(payload);
  return r.ok() ? "OK" : std::string(r.status().message());
}

void shard_with_status(Le& le, uint32_t status) {
  le.u(1, 8).u(1, 8).u(1, 8).s("c").u(0, 8).u(0, 8).u(1, 8).u(0, 8).u(0, 8).u(status, 4).u(0, 8);
}

TEST(LegacySnapshot, ErrorTexts) {
  struct Case {
    std::string name, payload, err;
  } cases[] = {
      {"empty collections", legacy_state(-1, {}), "OK"},
      {"status out of range", legacy_state(0, [](Le& le) { shard_with_status(le, 5); }),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"uuid of 15 bytes",
       legacy_state(13, [](Le& le) { le.u(1, 8).s(std::string(15, 'x')); }),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"count without entries", std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8), "io error: unexpected end of file"},
      {"bad utf8 name", legacy_state(1, [](Le& le) { le.u(1, 8).s("\xff"); }),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"bool 2",
       legacy_state(11,
                    [](Le& le) {
                      le.u(1, 8).s("v").s("v").u(0, 8).u(0, 4).u(0, 4).u(0, 8).u(0, 8).u(1, 4).u(2, 1);
                    }),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.payload), c.err) << c.name;
  // The cut UUID: key of agent_team_grants announces 16 bytes and only 10 follow.
  std::string cut = legacy_state(13, [](Le& le) { le.u(1, 8).u(16, 8).out += std::string(10, 'x'); });
  size_t pos = cut.find(std::string(10, 'x'));
  EXPECT_EQ(err(cut.substr(0, pos + 10)), "io error: ");
}

TEST(SharedMetadataState, QueriesCopyUnderTheLock) {
  SharedMetadataState shared;
  uint64_t e = shared.apply(op::RegisterNode{NodeInfo{1, "h:1", "h:2"}});
  EXPECT_EQ(e, 1u);
  shared.apply(op::CreateShard{ShardInfo{1, "cf_user", {}, {}, 1, {1}, {}, ShardStatus::Normal, 0}});
  auto [ops, epoch] = shared.state_as_ops();
  EXPECT_EQ(epoch, 2u);
  EXPECT_EQ(ops.size(), 1u + 2u + 1u);
  EXPECT_EQ(shared.cf_id("cf_user"), 1u);
  EXPECT_EQ(shared.get_node(1)->data_addr, "h:1");
  EXPECT_EQ(shared.shard_for_key("cf_user", {'x'})->id, 1u);
  EXPECT_FALSE(shared.get_vector_index("v").has_value());
}

TEST(SharedMetadataState, ReadersRunAlongsideTheApplyPath) {
  SharedMetadataState shared;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto shards = shared.list_shards();
        for (const auto& s : shards) EXPECT_EQ(s.cf, "cf_user");
        (void)shared.shard_for_key("cf_user", {'k'});
        (void)shared.state_as_ops();
      }
    });
  }
  for (uint64_t i = 1; i <= 500; ++i) {
    Bytes start = i == 1 ? Bytes{} : Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    shared.apply(op::CreateShard{ShardInfo{i, "cf_user", start, {}, 1, {1}, {}, ShardStatus::Normal, 0}});
    shared.apply(op::UpdateShardLeader{i, 2, LeaderOrigin::Observation, 0});
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(shared.registry_epoch(), 1000u);
}

}  // namespace
}  // namespace corvane::metadata
