#include "engine/batch/write_batch.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "hex.h"

namespace corvane::engine {
namespace {

using testing::hex;
using testing::unhex;
using WC = WriteCondition;

// An entry with owned bytes, for comparing batches.
struct Owned {
  BatchOp op;
  uint32_t cf;
  std::string key, value;
  uint64_t expire_at;
  std::optional<WriteCondition> cond;
  bool operator==(const Owned&) const = default;
};

std::vector<Owned> entries(const WriteBatch& b) {
  std::vector<Owned> out;
  for (const BatchEntry& e : b.iter()) {
    out.push_back({e.op, e.cf_id, std::string(e.key), std::string(e.value), e.expire_at,
                   e.condition});
  }
  return out;
}

std::string message(const DbStatus& st) { return st.ok() ? "" : st.error().to_string(); }

constexpr const char* kPrefix = "Corruption: WriteBatch::validate_for_apply: ";

struct GoldenBatch {
  const char* name;
  std::function<void(WriteBatch&)> build;
  const char* native;
  const char* wire;
  uint64_t charge;
};

TEST(WriteBatchTest, GoldenNativeAndWireForms) {
  const GoldenBatch cases[] = {
      {"empty_put", [](WriteBatch& b) { b.put(1, "", "", 0); },
       "01 01000000 0000000000000000 00000000 00000000",
       "01000000 | 00 01000000 0000000000000000 00000000 00000000", 13},
      {"put", [](WriteBatch& b) { b.put(2, "ab", "xyz", 0x0102); },
       "01 02000000 0201000000000000 02000000 6162 03000000 78797a",
       "01000000 | 00 02000000 0201000000000000 02000000 6162 03000000 78797a", 18},
      {"delete", [](WriteBatch& b) { b.del(1, "k"); }, "02 01000000 01000000 6b",
       "01000000 | 01 | 01000000 | 01000000 | 6b | 00000000", 6},
      {"merge", [](WriteBatch& b) { b.merge(3, "k", "1", 0); },
       "03 03000000 0000000000000000 01000000 6b 01000000 31",
       "01000000 | 02 03000000 0000000000000000 01000000 6b 01000000 31", 15},
      {"cond_put", [](WriteBatch& b) { b.cond_put(1, "k", "v", 0, WC::IfAbsent{}); },
       "04 01000000 0000000000000000 01 00000000 01000000 6b 01000000 76",
       "01000000 | 03 01000000 0000000000000000 01 00000000 01000000 6b 01000000 76", 20},
      {"cond_delete", [](WriteBatch& b) { b.cond_delete(1, "k", WC::IfSeqEquals{5}); },
       "05 01000000 04 08000000 0500000000000000 01000000 6b",
       "01000000 | 04 01000000 04 08000000 0500000000000000 01000000 6b", 19},
      {"two_entries",
       [](WriteBatch& b) {
         b.del(1, "k");
         b.put(1, "", "", 0);
       },
       "02 01000000 01000000 6b | 01 01000000 0000000000000000 00000000 00000000",
       "02000000 | 01 01000000 01000000 6b 00000000 | 00 01000000 0000000000000000 00000000 "
       "00000000",
       19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch b;
    c.build(b);
    EXPECT_EQ(hex(b.rep()), hex(unhex(c.native)));
    EXPECT_EQ(hex(b.encode_wire()), hex(unhex(c.wire)));
    EXPECT_EQ(b.approximate_size(), c.charge);
    EXPECT_TRUE(b.validate_for_apply().ok());
    auto from_wire = WriteBatch::decode_wire(unhex(c.wire));
    ASSERT_TRUE(from_wire.has_value());
    EXPECT_EQ(entries(*from_wire), entries(b));
    EXPECT_EQ(from_wire->approximate_size(), c.charge);
    auto from_log = WriteBatch::from_rep(unhex(c.native));
    ASSERT_TRUE(from_log.has_value());
    EXPECT_EQ(hex(from_log->rep()), hex(b.rep()));
  }
}

TEST(WriteBatchTest, GlobalFlagOnWireTags) {
  WriteBatch b;
  b.del(1, "k");
  b.set_global_cf_ids(true);
  EXPECT_EQ(hex(b.encode_wire()), hex(unhex("01000000 81 01000000 01000000 6b 00000000")));
  // One flagged tag among several is enough.
  auto d = WriteBatch::decode_wire(
      unhex("02000000 | 01 01000000 01000000 6b 00000000 | 81 02000000 01000000 6c 00000000"));
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->global_cf_ids());
  EXPECT_EQ(d->cf_ids(), (std::vector<uint32_t>{1, 2}));
  auto plain = WriteBatch::decode_wire(unhex("01000000 01 01000000 01000000 6b 00000000"));
  EXPECT_FALSE(plain->global_cf_ids());
}

TEST(WriteBatchTest, BuilderBookkeeping) {
  WriteBatch empty;
  EXPECT_EQ(empty.count(), 0u);
  EXPECT_EQ(empty.approximate_size(), 0u);
  EXPECT_TRUE(empty.cf_ids().empty());
  EXPECT_TRUE(empty.puts_only());
  EXPECT_FALSE(empty.has_conditional());
  EXPECT_FALSE(empty.global_cf_ids());
  EXPECT_TRUE(empty.validate_for_apply().ok());

  WriteBatch b = WriteBatch::with_capacity(4);
  b.put(7, "a", "1");
  b.put(3, "b", "2");
  b.put(7, "c", "3");
  EXPECT_EQ(b.cf_ids(), (std::vector<uint32_t>{7, 3}));
  EXPECT_EQ(b.count(), 3u);
  EXPECT_TRUE(b.puts_only());
  b.merge(3, "d", "x");
  EXPECT_FALSE(b.puts_only());
  b.put(3, "e", "y");
  EXPECT_FALSE(b.puts_only());  // cleared for good
  EXPECT_FALSE(b.has_conditional());
  const uint64_t before = b.approximate_size();
  const uint64_t after = b.cond_delete(9, "kk", WC::IfValueEquals{"abc"});
  EXPECT_EQ(after, before + 2 + 3 + 10);
  EXPECT_TRUE(b.has_conditional());
  EXPECT_EQ(b.cf_ids(), (std::vector<uint32_t>{7, 3, 9}));
}

TEST(WriteBatchTest, ValidateMessages) {
  const std::string del_k = "02 01000000 01000000 6b";  // a complete 10-byte DELETE
  struct Case {
    const char* name;
    std::string hex;
    uint32_t count;
    const char* msg;
  };
  const Case cases[] = {
      {"header_1_left", "01", 1, "truncated entry header at offset 0 (need op+cf=5 bytes, have 1)"},
      {"header_4_left", "01020304", 1,
       "truncated entry header at offset 0 (need op+cf=5 bytes, have 4)"},
      {"header_after_entry", del_k + "01 02", 2,
       "truncated entry header at offset 10 (need op+cf=5 bytes, have 2)"},
      {"put_expire", "01 01000000 00", 1, "cf=1 op=1: truncated expire_at at offset 5"},
      {"merge_key_len", "03 07000000 0000000000000000 0100", 1,
       "cf=7 op=3: truncated key_len at offset 13"},
      {"put_key_limit", "01 01000000 0000000000000000 01000100", 1,
       "cf=1 op=1: key_len 65537 exceeds MAX_KEY_LEN 65536 (corrupt record)"},
      {"put_key_overrun", "01 01000000 0000000000000000 05000000 6162", 1,
       "cf=1 op=1: key_len 5 overruns buffer (offset 17, remaining 2)"},
      {"put_val_len", "01 01000000 0000000000000000 01000000 6b 0000", 1,
       "cf=1 op=1: truncated val_len at offset 18"},
      {"merge_val_limit", "03 01000000 0000000000000000 01000000 6b 01000004", 1,
       "cf=1 op=3: val_len 67108865 exceeds MAX_VALUE_LEN 67108864 (corrupt record)"},
      {"put_val_overrun", "01 01000000 0000000000000000 01000000 6b 03000000 7879", 1,
       "cf=1 op=1: val_len 3 overruns buffer (offset 22, remaining 2)"},
      {"delete_key_len", "02 04000000 01", 1, "cf=4 op=DELETE: truncated key_len at offset 5"},
      {"delete_key_limit", "02 04000000 01000100", 1,
       "cf=4 op=DELETE: key_len 65537 exceeds MAX_KEY_LEN 65536 (corrupt record)"},
      {"delete_key_overrun", "02 04000000 03000000 6b", 1,
       "cf=4 op=DELETE: key_len 3 overruns buffer (offset 9, remaining 1)"},
      {"cond_put_expire", "04 01000000 000000", 1,
       "cf=1 op=COND_PUT: truncated expire_at at offset 5"},
      {"cond_put_condition", "04 01000000 0000000000000000 07 00000000 01000000 6b", 1,
       "cf=1 op=4: malformed write condition at offset 13"},
      {"cond_delete_condition", "05 02000000 04 07000000 00000000000000", 1,
       "cf=2 op=5: malformed write condition at offset 5"},
      {"cond_delete_key_len", "05 02000000 01 00000000 0100", 1,
       "cf=2 op=5: truncated key_len at offset 10"},
      {"cond_put_key_limit", "04 01000000 0000000000000000 01 00000000 01000100", 1,
       "cf=1 op=4: key_len 65537 exceeds MAX_KEY_LEN 65536 (corrupt record)"},
      {"cond_put_val_len", "04 01000000 0000000000000000 01 00000000 01000000 6b", 1,
       "cf=1 op=COND_PUT: truncated val_len at offset 23"},
      {"cond_put_val_limit", "04 01000000 0000000000000000 01 00000000 01000000 6b 01000004", 1,
       "cf=1 op=COND_PUT: val_len 67108865 exceeds MAX_VALUE_LEN 67108864 (corrupt record)"},
      {"cond_put_val_overrun",
       "04 01000000 0000000000000000 01 00000000 01000000 6b 02000000 76", 1,
       "cf=1 op=COND_PUT: val_len 2 overruns buffer (offset 27, remaining 1)"},
      {"op_0", "00 09000000", 1, "cf=9: invalid op tag 0 at offset 0 (corrupt record)"},
      {"op_6", del_k + "06 01000000", 2, "cf=1: invalid op tag 6 at offset 10 (corrupt record)"},
      {"count_high", del_k + del_k, 3,
       "count mismatch \u2014 header says 3 entries, buffer holds 2 (corrupt record)"},
      {"count_low", del_k + del_k, 1,
       "count mismatch \u2014 header says 1 entries, buffer holds 2 (corrupt record)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch b = WriteBatch::from_unchecked(unhex(c.hex), c.count);
    DbStatus st = b.validate_for_apply();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), DbErrorKind::kCorruption);
    EXPECT_EQ(message(st), std::string(kPrefix) + c.msg);
  }
}

TEST(WriteBatchTest, LimitsAreInclusive) {
  WriteBatch b;
  b.put(1, std::string(MAX_KEY_LEN, 'k'), std::string(MAX_VALUE_LEN, 'v'));
  b.merge(1, std::string(MAX_KEY_LEN, 'k'), "");
  b.del(1, std::string(MAX_KEY_LEN, 'k'));
  EXPECT_TRUE(b.validate_for_apply().ok());
  WriteBatch too_long;
  too_long.put(1, std::string(MAX_KEY_LEN + 1, 'k'), "");
  EXPECT_EQ(message(too_long.validate_for_apply()),
            std::string(kPrefix) +
                "cf=1 op=1: key_len 65537 exceeds MAX_KEY_LEN 65536 (corrupt record)");
  // The readers do not apply the limits.
  EXPECT_TRUE(WriteBatch::decode_wire(too_long.encode_wire()).has_value());
  EXPECT_TRUE(WriteBatch::from_rep(too_long.rep()).has_value());
}

TEST(WriteBatchTest, IteratorStopsAtBadOpWithoutError) {
  const std::string del_k = unhex("02 01000000 01000000 6b");
  for (const char* bad : {"00 01000000", "06 01000000", "04 01000000 0000000000000000 09"}) {
    SCOPED_TRACE(bad);
    WriteBatch b = WriteBatch::from_unchecked(del_k + unhex(bad) + del_k, 3);
    EXPECT_EQ(entries(b).size(), 1u);
  }
  // Lengths that run past the end end the walk too.
  WriteBatch cut = WriteBatch::from_unchecked(del_k + unhex("02 01000000 09000000 6b"), 2);
  EXPECT_EQ(entries(cut).size(), 1u);
}

TEST(WriteBatchTest, WireDecodeRejects) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "00000000", true},
      {"three_bytes", "000000", false},
      {"empty_plus_byte", "00000000 00", false},
      {"count_above_entries", "02000000 01 01000000 01000000 6b 00000000", false},
      {"count_below_entries",
       "02000000 01 01000000 01000000 6b 00000000 01 01000000 01000000 6b 00000000 01 01000000 "
       "01000000 6b 00000000",
       false},
      {"tag_05", "01000000 05 01000000 01000000 6b 00000000", false},
      {"tag_85", "01000000 85 01000000 01000000 6b 00000000", false},
      {"delete_without_value_len", "01000000 01 01000000 01000000 6b", false},
      {"delete_value_3", "01000000 01 01000000 01000000 6b 03000000 aabbcc", true},
      {"bad_condition", "01000000 04 01000000 07 00000000 01000000 6b", false},
      {"truncated_put", "01000000 00 01000000 0000000000000000 01000000 6b 02000000 76", false},
      {"header_cut", "01000000 00 0100", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteBatch::decode_wire(unhex(c.hex)).has_value(), c.ok);
  }
  auto d = WriteBatch::decode_wire(unhex("01000000 01 01000000 01000000 6b 03000000 aabbcc"));
  EXPECT_EQ(hex(d->rep()), "02010000000100000" "06b");
  EXPECT_FALSE(d->puts_only());
}

TEST(WriteBatchTest, FromRepConcatenatesAndRejects) {
  WriteBatch a, b;
  a.put(1, "x", "1");
  a.del(2, "y");
  b.merge(3, "z", "2", 9);
  b.cond_put(1, "w", "3", 0, WC::IfPresent{});
  auto joined = WriteBatch::from_rep(std::string(a.rep()) + std::string(b.rep()));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->count(), a.count() + b.count());
  EXPECT_EQ(joined->cf_ids(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(joined->approximate_size(), a.approximate_size() + b.approximate_size());
  EXPECT_TRUE(joined->has_conditional());
  EXPECT_FALSE(joined->global_cf_ids());

  EXPECT_TRUE(WriteBatch::from_rep("").has_value());
  EXPECT_FALSE(WriteBatch::from_rep(std::string(a.rep()) + std::string(1, '\0') +
                                    std::string(b.rep()))
                   .has_value());
  EXPECT_FALSE(WriteBatch::from_rep(std::string(a.rep()) + "\x01\x01\x00\x00").has_value());
  std::string cut(b.rep());
  cut.pop_back();
  EXPECT_FALSE(WriteBatch::from_rep(cut).has_value());
}

TEST(WriteBatchTest, TranslateCfIds) {
  WriteBatch b;
  b.put(10, "a", "1", 5);
  b.cond_delete(20, "b", WC::IfSeqEquals{3});
  b.merge(10, "c", "2");
  b.del(30, "d");
  b.set_global_cf_ids(true);
  auto known = [](uint32_t id) -> std::optional<uint32_t> {
    if (id == 30) return std::nullopt;
    return id / 10;
  };
  EXPECT_FALSE(b.translate_cf_ids(known).has_value());  // 30 only occurs in the last entry
  auto t = b.translate_cf_ids([](uint32_t id) -> std::optional<uint32_t> { return id + 1; });
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->global_cf_ids());
  EXPECT_EQ(t->cf_ids(), (std::vector<uint32_t>{11, 21, 31}));
  auto te = entries(*t);
  auto be = entries(b);
  ASSERT_EQ(te.size(), be.size());
  for (size_t i = 0; i < te.size(); ++i) {
    be[i].cf += 1;
    EXPECT_EQ(te[i], be[i]);
  }
}

WriteCondition random_condition(std::mt19937_64& rng) {
  auto bytes = [&](size_t max) {
    std::string s(rng() % (max + 1), '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  switch (rng() % 6) {
    case 0:
      return WC::IfAbsent{};
    case 1:
      return WC::IfPresent{};
    case 2:
      return WC::IfValueEquals{bytes(20)};
    case 3:
      return WC::IfSeqEquals{rng()};
    case 4: {
      WC::IfReadSetUnchanged c;
      for (size_t i = rng() % 4; i > 0; --i) {
        c.items.push_back({static_cast<uint32_t>(rng() % 5), rng(), bytes(12)});
      }
      return c;
    }
    default:
      return WC::IfAbsentAndGuardBelow{static_cast<uint32_t>(rng()), rng(), bytes(12)};
  }
}

WriteBatch random_batch(std::mt19937_64& rng) {
  auto bytes = [&](size_t max) {
    std::string s(rng() % (max + 1), '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  WriteBatch b;
  for (size_t n = rng() % 12; n > 0; --n) {
    const uint32_t cf = static_cast<uint32_t>(rng() % 4);
    const uint64_t exp = rng() % 3 == 0 ? rng() : 0;
    switch (rng() % 5) {
      case 0:
        b.put(cf, bytes(24), bytes(64), exp);
        break;
      case 1:
        b.del(cf, bytes(24));
        break;
      case 2:
        b.merge(cf, bytes(24), bytes(64), exp);
        break;
      case 3:
        b.cond_put(cf, bytes(24), bytes(64), exp, random_condition(rng));
        break;
      default:
        b.cond_delete(cf, bytes(24), random_condition(rng));
        break;
    }
  }
  b.set_global_cf_ids(rng() % 2 == 0);
  return b;
}

TEST(WriteBatchTest, RandomBatchesRoundTrip) {
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    WriteBatch b = random_batch(rng);
    ASSERT_TRUE(b.validate_for_apply().ok());
    ASSERT_EQ(entries(b).size(), b.count());
    for (const auto& d : {WriteBatch::decode_wire(b.encode_wire()), WriteBatch::from_rep(b.rep())}) {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(entries(*d), entries(b));
      EXPECT_EQ(d->count(), b.count());
      EXPECT_EQ(d->cf_ids(), b.cf_ids());
      EXPECT_EQ(d->approximate_size(), b.approximate_size());
      EXPECT_EQ(d->puts_only(), b.puts_only());
      EXPECT_EQ(d->has_conditional(), b.has_conditional());
      EXPECT_EQ(hex(d->rep()), hex(b.rep()));
    }
    // The flag rides on the entry tags, so an empty batch cannot carry it.
    EXPECT_EQ(WriteBatch::decode_wire(b.encode_wire())->global_cf_ids(),
              b.global_cf_ids() && b.count() > 0);
    EXPECT_FALSE(WriteBatch::from_rep(b.rep())->global_cf_ids());
  }
}

}  // namespace
}  // namespace corvane::engine
