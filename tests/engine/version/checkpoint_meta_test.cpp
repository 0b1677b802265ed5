#include "engine/version/checkpoint_meta.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "version_set_test_util.h"

namespace corvane::engine::version {
namespace {

CheckpointMeta golden_record() {
  CheckpointMeta m;
  m.kind = CheckpointKind::Incremental;
  m.created_unix_ms = (static_cast<uint128>(1) << 64) * 1000 + 1;  // 18446744073709551616001
  m.parent_checkpoint_id = "/backups/ckpt-0001 \"nightly\"";
  m.last_sequence = 9001;
  m.next_file_number = 58;
  m.min_log_number = 12;
  m.wal_tail_log_number = 13;
  m.files = {{42, CheckpointFileExt::Sst, 4096, CheckpointFileSource::Parent},
             {57, CheckpointFileExt::Gsst, 123456, CheckpointFileSource::Self}};
  m.cf_count = 3;
  return m;
}

std::string golden_text() {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  std::string dir = src ? std::string(src) + "/tests/engine/version/testdata" : "tests/engine/version/testdata";
  return testing::slurp(dir + "/checkpoint_meta_two_files.json");
}

TEST(CheckpointMetaTest, WritesTheGoldenFile) {
  std::string golden = golden_text();
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(golden_record().to_json(), golden);
  auto back = CheckpointMeta::from_json(golden);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(*back, golden_record());
}

TEST(CheckpointMetaTest, EmptyListAndNoParent) {
  CheckpointMeta m;
  std::string text = m.to_json();
  EXPECT_NE(text.find("  \"parent_checkpoint_id\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"files\": [],\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto back = CheckpointMeta::from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

// The golden text with one member replaced (or removed, when `value` is null).
std::string with_member(std::string_view name, const char* value) {
  std::string t = golden_text();
  std::string key = "\"" + std::string(name) + "\": ";
  size_t at = t.find(key);
  size_t end = t.find_first_of(",\n", at + key.size());
  if (name == "files") end = t.find("],", at) + 1;
  if (value == nullptr) {
    size_t line = t.rfind('\n', at);
    return t.substr(0, line) + t.substr(t.find('\n', end));
  }
  return t.substr(0, at + key.size()) + value + t.substr(end);
}

TEST(CheckpointMetaTest, ReaderAcceptList) {
  std::string positional =
      R"([1, "full", 5, null, 1, 2, 3, 4, [[7, "gsst", 9, "self"]], 2])";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"parent absent", with_member("parent_checkpoint_id", nullptr)},
      {"parent null", with_member("parent_checkpoint_id", "null")},
      {"extra member", golden_text().insert(1, "\n  \"extra\": {\"deep\": [1, {\"x\": null}]},")},
      {"members reordered", R"({"cf_count": 1, "files": [], "wal_tail_log_number": 0, "min_log_number": 0,
        "next_file_number": 1, "last_sequence": 0, "created_unix_ms": 0, "kind": "full", "format_version": 1})"},
      {"gsst and incremental", with_member("kind", "\"incremental\"")},
      {"format_version 2", with_member("format_version", "2")},
      {"u128 timestamp", with_member("created_unix_ms", "340282366920938463463374607431768211455")},
      {"trailing whitespace", golden_text() + "\n \t\r\n"},
      {"leading whitespace", "\n  " + golden_text()},
      {"positional", positional},
  };
  for (const auto& c : cases) {
    auto r = CheckpointMeta::from_json(c.text);
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.status();
  }
  auto p = CheckpointMeta::from_json(positional);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->parent_checkpoint_id);
  ASSERT_EQ(p->files.size(), 1u);
  EXPECT_EQ(p->files[0].ext, CheckpointFileExt::Gsst);
  EXPECT_EQ(CheckpointMeta::from_json(with_member("created_unix_ms", "340282366920938463463374607431768211455"))
                ->created_unix_ms,
            ~static_cast<uint128>(0));
  EXPECT_FALSE(CheckpointMeta::from_json(with_member("parent_checkpoint_id", nullptr))->parent_checkpoint_id);
}

TEST(CheckpointMetaTest, ReaderRejectList) {
  std::string deep = std::string(129, '[') + std::string(129, ']');
  std::string nested_value = "1, \"x\": " + std::string(127, '[') + std::string(127, ']');
  std::string nested_ok_depth = with_member("cf_count", nested_value.c_str());
  struct Case {
    const char* name;
    std::string text;
    const char* needle;  // the error names this
  } cases[] = {
      {"kind Full", with_member("kind", "\"Full\""), "Full"},
      {"ext SST", golden_text().replace(golden_text().find("\"sst\""), 5, "\"SST\""), "SST"},
      {"from other", golden_text().replace(golden_text().find("\"self\""), 6, "\"Self\""), "from"},
      {"negative", with_member("last_sequence", "-1"), "last_sequence"},
      {"fraction", with_member("last_sequence", "1.0"), "last_sequence"},
      {"exponent", with_member("created_unix_ms", "1e3"), "created_unix_ms"},
      {"u64 overflow", with_member("last_sequence", "18446744073709551616"), "last_sequence"},
      {"u32 overflow", with_member("format_version", "4294967296"), "format_version"},
      {"u128 overflow", with_member("created_unix_ms", "340282366920938463463374607431768211456"), "created_unix_ms"},
      {"null count", with_member("cf_count", "null"), "cf_count"},
      {"string number", with_member("cf_count", "\"3\""), "cf_count"},
      {"missing kind", with_member("kind", nullptr), "kind"},
      {"missing files", with_member("files", nullptr), "files"},
      {"duplicate", golden_text().insert(1, "\n  \"cf_count\": 1,"), "cf_count"},
      {"file missing from", golden_text().replace(golden_text().find(",\n      \"from\": \"parent\""), 24, ""), "from"},
      {"second value", golden_text() + " {}", ""},
      {"trailing garbage", golden_text() + "x", ""},
      {"short positional", R"([1, "full", 5, null, 1, 2, 3, 4, []])", "9"},
      {"long positional", R"([1, "full", 5, null, 1, 2, 3, 4, [], 2, 0])", "11"},
      {"too deep", deep, ""},
      {"not an object", "42", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto r = CheckpointMeta::from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(std::string(r.status().message()).find(c.needle), std::string::npos)
        << c.name << ": " << r.status().message();
  }
  EXPECT_TRUE(CheckpointMeta::from_json(nested_ok_depth).ok()) << CheckpointMeta::from_json(nested_ok_depth).status();
}

TEST(CheckpointMetaTest, LoadChecksTheVersion) {
  testing::DbDir db;
  std::string dir = db.paths().sst_dir;
  auto missing = load_checkpoint_meta(dir);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), DbErrorKind::kIo);
  testing::spit(dir + "/CHECKPOINT_META.json", with_member("format_version", "2"));
  auto v2 = load_checkpoint_meta(dir);
  ASSERT_FALSE(v2.ok());
  EXPECT_EQ(v2.error().to_string(), "Corruption: unsupported checkpoint format_version 2 (expected 1)");
  testing::spit(dir + "/CHECKPOINT_META.json", "{");
  auto bad = load_checkpoint_meta(dir);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().detail().rfind("invalid CHECKPOINT_META.json: ", 0), 0u) << bad.error().detail();
  testing::spit(dir + "/CHECKPOINT_META.json", golden_text());
  auto ok = load_checkpoint_meta(dir);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, golden_record());
}

}  // namespace
}  // namespace corvane::engine::version
