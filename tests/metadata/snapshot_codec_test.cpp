#include "metadata/snapshot_codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <fmt/format.h>

#include <random>

#include "fixtures.h"

namespace corvane::metadata {
namespace {

using namespace std::string_literals;

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

std::string py() { return "/usr/bin/python3 " + std::string(METADATA_TEST_DIR) + "/msgpack_forms.py"; }

std::string decode_err(const std::string& payload) {
  auto r = decode_metadata_state_msgpack(payload);
  return r.ok() ? "OK" : std::string(r.status().message());
}

// Named-form state holding exactly the given members.
std::string named(std::initializer_list<std::pair<std::string, std::string>> members) {
  std::string out;
  mp::write_map_len(out, static_cast<uint32_t>(members.size()));
  for (const auto& [k, v] : members) {
    mp::write_str(out, k);
    out += v;
  }
  return out;
}

const std::string kEmpty = "\x80";

std::string required_with(std::string shards_value) {
  return named({{"shards", shards_value},
                {"column_families", kEmpty},
                {"cf_id_to_name", kEmpty},
                {"nodes", kEmpty},
                {"next_shard_id", "\x01"},
                {"vector_indexes", kEmpty}});
}

std::string one_shard(std::string value) { return "\x81\x07"s + value; }

TEST(SnapshotMsgpack, WriterBytes) {
  MetadataState empty;
  std::string enc = encode_metadata_state_msgpack(empty);
  EXPECT_EQ(hex(enc.substr(0, 11)), "de 00 12 a6 73 68 61 72 64 73 80");
  std::string out;
  mp::write_byte_seq(out, {0x00, 0x7f, 0x80, 0xff});
  EXPECT_EQ(hex(out), "94 00 7f cc 80 cc ff");
  out.clear();
  for (uint64_t v : {127ull, 128ull, 255ull, 256ull, 65535ull, 65536ull, 4294967296ull}) mp::write_uint(out, v);
  EXPECT_EQ(hex(out), "7f cc 80 cc ff cd 01 00 cd ff ff ce 00 01 00 00 cf 00 00 00 01 00 00 00 00");
  out.clear();
  mp::write_node_info(out, NodeInfo{5, "abc", "def"});
  EXPECT_EQ(out.size(), 38u);
  out.clear();
  GraphIndexMeta g;
  mp::write_graph_index_meta(out, g);
  EXPECT_EQ(hex(out.substr(0, 4)), "de 00 10 aa");
  EXPECT_NE(out.find("\xa6metric\xc0"s), std::string::npos);
}

TEST(SnapshotMsgpack, IndependentReaderSeesOurFields) {
  auto dir = testing::temp_dir("pydecode");
  MetadataState st = testing::reference_state();
  std::string payload = encode_metadata_state_msgpack(st);
  EXPECT_EQ(hex(payload.substr(0, 10)), "de 00 12 a6 73 68 61 72 64 73");
  testing::spit(dir / "state.mp", payload);
  int rc = 0;
  std::string out = testing::run(py() + " decode " + (dir / "state.mp").string(), &rc);
  ASSERT_EQ(rc, 0) << out;
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["keys"], nlohmann::json({"shards", "column_families", "cf_id_to_name", "nodes", "next_shard_id", "next_cf_id",
                                       "reserved_cf_ids", "shard_lineage", "registry_epoch", "namespaces", "databases",
                                       "vector_indexes", "graph_indexes", "agent_team_grants", "branches",
                                       "next_branch_id", "watches", "next_watch_id"}));
  const auto& s = j["state"];
  EXPECT_EQ(s["shards"]["7"]["end_key"], nlohmann::json({109}));
  EXPECT_EQ(s["shards"]["7"]["status"], "Normal");
  EXPECT_EQ(s["shards"]["7"]["learners"], nlohmann::json({2}));
  EXPECT_EQ(s["column_families"]["cf_user"]["options"], nlohmann::json::object());
  EXPECT_EQ(s["shard_lineage"]["7"], nlohmann::json({3, 1}));
  EXPECT_EQ(s["registry_epoch"], 42);
  EXPECT_EQ(s["namespaces"]["ns"]["tenant_id"], "bin:000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(s["namespaces"]["ns"]["options"]["max_databases"], 7);
  EXPECT_EQ(s["vector_indexes"]["v"]["coarse_centroids"], nlohmann::json({1.0, 0.5}));
  EXPECT_EQ(s["vector_indexes"]["v"]["index_type"], "IvfPq");
  EXPECT_EQ(s["graph_indexes"]["g"]["metric"], "Cosine");
  EXPECT_TRUE(s["agent_team_grants"].begin().value()[0]["revoked_at"].is_null());
  EXPECT_EQ(s["watches"]["5"]["target"], nlohmann::json({0, 255}));
  EXPECT_EQ(s["next_watch_id"], 6);
  std::filesystem::remove_all(dir);
}

TEST(SnapshotMsgpack, IndependentFormsDecodeToEqualStates) {
  auto dir = testing::temp_dir("forms");
  int rc = 0;
  std::string out = testing::run(py() + " forms " + dir.string() + " 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  MetadataState want = testing::reference_state();
  for (const char* form : {"named", "positional", "intkey", "bin"}) {
    auto st = decode_metadata_state_msgpack(testing::slurp(dir / (std::string(form) + ".mp")));
    ASSERT_TRUE(st.ok()) << form << ": " << st.status();
    EXPECT_TRUE(st->same_replicated(want)) << form;
  }
  // Our own encoding reads back equal too, in whatever order the maps list their entries.
  auto again = decode_metadata_state_msgpack(encode_metadata_state_msgpack(want));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->same_replicated(want));

  out = testing::run(py() + " legacy " + (dir / "legacy.bin").string() + " 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  std::string legacy = testing::slurp(dir / "legacy.bin");
  auto st = decode_metadata_state_legacy(legacy);
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_TRUE(st->same_replicated(want));
  auto fallback = decode_snapshot_data(legacy);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->range_index.size(), 1u);
  // Leftover bytes mean the payload is not in the legacy form at all.
  EXPECT_EQ(decode_metadata_state_legacy(legacy + "x").status().message(), "legacy state has 1 trailing byte(s)");
  EXPECT_EQ(decode_metadata_state_legacy(legacy.substr(0, 20)).status().message(), "io error: unexpected end of file");
  std::filesystem::remove_all(dir);
}

TEST(SnapshotMsgpack, MalformedPayloads) {
  std::string deep;
  for (int i = 0; i < 1100; ++i) deep += '\x91';
  deep += '\x01';
  std::string nineteen = "\xdc\x00\x13"s;
  for (int i = 0; i < 4; ++i) nineteen += kEmpty;
  nineteen += "\x01\x01";
  for (int i = 0; i < 13; ++i) nineteen += (i == 2 || i == 9 || i == 11 || i == 12) ? "\x01" : kEmpty;
  std::string seven = "\x97" + kEmpty + kEmpty + kEmpty + kEmpty + "\x01\x01" + kEmpty;
  std::string twelve = "\x9c" + kEmpty + kEmpty + kEmpty + kEmpty + "\x01\x01" + kEmpty + kEmpty + "\x00"s + kEmpty +
                       kEmpty + kEmpty;
  std::string shard6 = "\x96\x07\xa1\x63\x90\x90\x01\x91\x01";
  std::string branch_bad = named({{"shards", kEmpty}, {"column_families", kEmpty}, {"cf_id_to_name", kEmpty},
                                  {"nodes", kEmpty}, {"next_shard_id", "\x01"}, {"vector_indexes", kEmpty},
                                  {"branches", "\x81\x01\x95\x01\x00\x00\x00\x03"s}});
  struct Case {
    std::string name, payload, err;
  } cases[] = {
      {"empty input", "", "IO error while reading marker: failed to fill whole buffer"},
      {"empty map", kEmpty, "missing field `shards`"},
      {"empty array", "\x90", "invalid length 0, expected struct MetadataState with 18 elements"},
      {"seven elements", seven, "invalid length 11, expected struct MetadataState with 18 elements"},
      {"nineteen elements", nineteen, "array had incorrect length, expected 18"},
      {"no vector_indexes",
       named({{"shards", kEmpty}, {"column_families", kEmpty}, {"cf_id_to_name", kEmpty}, {"nodes", kEmpty},
              {"next_shard_id", "\x01"}}),
       "missing field `vector_indexes`"},
      {"nodes and vector_indexes missing",
       named({{"shards", kEmpty}, {"column_families", kEmpty}, {"cf_id_to_name", kEmpty}, {"next_shard_id", "\x01"}}),
       "missing field `nodes`"},
      {"duplicate by position", required_with(kEmpty).replace(0, 1, "\x87") + "\x00\x80"s,
       "duplicate field `shards`"},
      {"signed key", "\x81\xd0\x00\x80"s, "invalid type: integer `0`, expected field identifier"},
      {"reserved marker", "\xc1", "wrong msgpack marker Reserved"},
      {"nil state", "\xc0", "invalid type: unit value, expected struct MetadataState"},
      {"depth", "\x81\xa3zzz"s + deep, "depth limit exceeded"},
      {"negative shard key", required_with("\x81\xff\x80"), "invalid value: integer `-1`, expected u64"},
      {"string shard key", required_with("\x81\xa1\x61\x80"), "wrong msgpack marker FixStr(1)"},
      {"nil shard", required_with(one_shard("\xc0")), "invalid type: unit value, expected struct ShardInfo"},
      {"short shard tuple", required_with(one_shard(shard6)), "invalid length 7, expected struct ShardInfo with 9 elements"},
      {"array as collection", required_with("\x90"), "invalid type: sequence, expected a map"},
      {"branch status out of range", branch_bad, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"string past the end", "\x81\xa6shards\x81\x07\x81\xd9\x20" "ab"s, "IO error while reading data: unexpected end of file"},
      {"cut number", "\x81\xa6shards\x81\xce\x00"s, "IO error while reading data: failed to fill whole buffer"},
      {"forged count", "\x81\xa6shards\xdf\x7f\xff\xff\xff"s, "IO error while reading marker: failed to fill whole buffer"},
      {"bin state", "\xc4\x01\x05", "invalid type: integer `5`, expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_err(c.payload), c.err) << c.name;
  auto ok12 = decode_metadata_state_msgpack(twelve);
  ASSERT_TRUE(ok12.ok()) << ok12.status();
  EXPECT_EQ(ok12->next_watch_id, 0u);
  // Bytes after the value are not looked at.
  EXPECT_TRUE(decode_metadata_state_msgpack(required_with(kEmpty) + "garbage").ok());
}

TEST(SnapshotMsgpack, RecordForms) {
  struct Case {
    std::string name, shard_value, err;
  } cases[] = {
      {"int-key map", "\x89\x00\x07\x01\xa1\x63\x02\x90\x03\x90\x04\x01\x05\x91\x01\x06\x90\x07\x04\x08\x00"s,
       "OK"},
      {"duplicate id", "\x82\xa2id\x07\x00\x07"s, "duplicate field `id`"},
      {"status as map", "\x89\x00\x07\x01\xa1\x63\x02\x90\x03\x90\x04\x01\x05\x91\x01\x06\x90\x07\x81\xaaRecovering\xc0\x08\x00"s,
       "OK"},
      {"status value not nil", "\x89\x00\x07\x01\xa1\x63\x02\x90\x03\x90\x04\x01\x05\x91\x01\x06\x90\x07\x81\xa6Normal\x00\x08\x00"s,
       "wrong msgpack marker FixPos(0)"},
      {"lower-case status", "\x89\x00\x07\x01\xa1\x63\x02\x90\x03\x90\x04\x01\x05\x91\x01\x06\x90\x07\xaarecovering\x08\x00"s,
       "unknown variant `recovering`, expected one of `Normal`, `Splitting`, `Merging`, `Migrating`, `Recovering`"},
      {"signed status", "\x89\x00\x07\x01\xa1\x63\x02\x90\x03\x90\x04\x01\x05\x91\x01\x06\x90\x07\xd0\x04\x08\x00"s,
       "invalid type: integer `4`, expected variant identifier"},
      {"key 256 in byte list", "\x89\x00\x07\x01\xa1\x63\x02\x91\xcd\x01\x00\x03\x90\x04\x01\x05\x91\x01\x06\x90\x07\x00\x08\x00"s,
       "invalid value: integer `256`, expected u8"},
      {"bin record", "\xc4\x02\x07\x08"s, "invalid type: integer `8`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = decode_metadata_state_msgpack(required_with(one_shard(c.shard_value)));
    EXPECT_EQ(r.ok() ? "OK" : std::string(r.status().message()), c.err) << c.name;
    if (r.ok()) EXPECT_EQ(r->shards.at(7).cf, "c") << c.name;
  }
}

std::string with_member(const std::string& name, const std::string& value) {
  return named({{"shards", kEmpty}, {"column_families", kEmpty}, {"cf_id_to_name", kEmpty}, {"nodes", kEmpty},
                {"next_shard_id", "\x01"}, {"vector_indexes", kEmpty}, {name, value}});
}

// The required members with one of them replaced.
std::string with_required(const std::string& name, const std::string& value) {
  std::vector<std::pair<std::string, std::string>> m = {{"shards", kEmpty}, {"column_families", kEmpty},
                                                        {"cf_id_to_name", kEmpty}, {"nodes", kEmpty},
                                                        {"next_shard_id", "\x01"}, {"vector_indexes", kEmpty}};
  std::string out = "\x86";
  for (auto& [k, v] : m) {
    mp::write_str(out, k);
    out += k == name ? value : v;
  }
  return out;
}

// A namespace record whose tenant_id is the given value.
std::string ns_with_tenant(const std::string& tenant) {
  return "\x81\xa2ns\x84\xa4name\xa2ns\xa9tenant_id"s + tenant + "\xa7options\x80\xaa" "created_at\x00"s;
}

TEST(SnapshotMsgpack, UuidsTuplesAndStrings) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<char>(i));
  std::string arr16 = "\xdc\x00\x10"s;
  for (int i = 0; i < 16; ++i) arr16.push_back(static_cast<char>(i));
  struct Case {
    std::string name, payload, err;
  } cases[] = {
      {"bin16 uuid", with_member("namespaces", ns_with_tenant("\xc5\x00\x10"s + sixteen)), "OK"},
      {"bin of 15", with_member("namespaces", ns_with_tenant("\xc4\x0f"s + sixteen.substr(1))),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"uuid text", with_member("namespaces", ns_with_tenant("\xd9\x24" "00010203-0405-0607-0809-0a0b0c0d0e0f"s)),
       "invalid type: string \"00010203-0405-0607-0809-0a0b0c0d0e0f\", expected a 16 byte array"},
      {"sixteen 0xff", with_member("namespaces", ns_with_tenant("\xd9\x10"s + std::string(16, '\xff'))), "OK"},
      {"three 0xff", with_member("namespaces", ns_with_tenant("\xd9\x03\xff\xff\xff"s)),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"array uuid", with_member("namespaces", ns_with_tenant(arr16)), "invalid type: sequence, expected a 16 byte array"},
      {"nil uuid", with_member("namespaces", ns_with_tenant("\xc0")), "invalid type: unit value, expected a 16 byte array"},
      {"ext uuid", with_member("namespaces", ns_with_tenant("\xd4\x01\x02")), "invalid type: newtype struct, expected a 16 byte array"},
      {"lineage pair", with_member("shard_lineage", "\x81\x01\x92\x05\x09"), "OK"},
      {"lineage triple", with_member("shard_lineage", "\x81\x01\x93\x05\x09\x0b"), "array had incorrect length, expected 2"},
      {"lineage single", with_member("shard_lineage", "\x81\x01\x91\x05"), "invalid length 1, expected a tuple of size 2"},
      {"lineage map", with_member("shard_lineage", "\x81\x01\x80"), "invalid type: map, expected a tuple of size 2"},
      {"lineage bin", with_member("shard_lineage", "\x81\x01\xc4\x03\x05\x09\x0b"), "OK"},
      {"database key bin", with_member("databases", "\x81\xc4\x01\x41\x80"), "invalid type: integer `65`, expected a string"},
      {"database key of one", with_member("databases", "\x81\x91\xa1x\x80"), "invalid length 1, expected a tuple of size 2"},
      {"cf name as bin", with_required("column_families", "\x81\xc4\x01\xff\x80"), "invalid value: byte array, expected a string"},
      {"cf_id_to_name key too big", with_required("cf_id_to_name", "\x81\xcf\x00\x00\x00\x01\x00\x00\x00\x00\xa1x"s),
       "invalid value: integer `4294967296`, expected u32"},
      {"grant list bin", with_member("agent_team_grants", "\x81\x92\xc4\x10"s + sixteen + "\xa1" "a\xc4\x01\x09"s),
       "invalid type: integer `9`, expected struct AgentTeamGrant"},
      {"grant list empty bin", with_member("agent_team_grants", "\x81\x92\xc4\x10"s + sixteen + "\xa1" "a\xc4\x00"s), "OK"},
      {"list as nil", with_required("nodes", "\x81\x01\x83\xa7node_id\x01\xa9" "data_addr\xa1x\xa9raft_addr\xc0"s),
       "invalid type: unit value, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_err(c.payload), c.err) << c.name;
  auto st = decode_metadata_state_msgpack(with_member("namespaces", ns_with_tenant("\xd9\x10"s + std::string(16, '\xff'))));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->namespaces.at("ns").tenant_id, (Uuid{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                     0xff, 0xff, 0xff, 0xff, 0xff}));
  st = decode_metadata_state_msgpack(with_member("shard_lineage", "\x81\x01\xc4\x03\x05\x09\x0b"));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->shard_lineage.at(1), (std::pair<uint64_t, uint64_t>{5, 9}));
}

// Random mutations of valid payloads: the decoders must fail cleanly and reserve no memory that
// the input does not back.
TEST(SnapshotMsgpack, MutatedPayloadsFailCleanly) {
  const char* size = std::getenv("CORVANE_TEST_SIZE");
  const size_t rounds = (size && std::string(size) == "long") ? 2'000'000 : 100'000;
  std::string base = encode_metadata_state_msgpack(testing::reference_state());
  std::mt19937_64 rng(12345);
  struct rusage before;
  getrusage(RUSAGE_SELF, &before);
  const char* forged[] = {"\xdd\xff\xff\xff\xff", "\xdf\x7f\xff\xff\xff", "\xdb\xff\xff\xff\xff", "\xc6\x7f\xff\xff\xff"};
  size_t decoded = 0;
  for (size_t i = 0; i < rounds; ++i) {
    std::string p = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t pos = rng() % p.size();
      switch (rng() % 4) {
        case 0: p[pos] = static_cast<char>(rng()); break;
        case 1: p.erase(pos, 1 + rng() % 8); break;
        case 2: p.insert(pos, 1, static_cast<char>(rng())); break;
        default: p.replace(pos, std::min<size_t>(5, p.size() - pos), forged[rng() % 4], 5);
      }
      if (p.empty()) p = "\x80";
    }
    auto st = decode_snapshot_data(p);
    if (st.ok()) {
      ++decoded;
      ASSERT_TRUE(decode_metadata_state_msgpack(encode_metadata_state_msgpack(*st)).ok());
    }
  }
  struct rusage after;
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 512 * 1024) << "peak RSS grew by more than 512 MiB";
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace corvane::metadata
