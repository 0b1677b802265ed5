#include "engine/common/db_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace corvane::engine {
namespace {

TEST(DbError, DisplayPrefixes) {
  struct Case {
    DbError (*make)(std::string);
    const char* expected;
  };
  const Case cases[] = {
      {[](std::string d) { return DbError::io(std::move(d)); }, "IO error: x"},
      {DbError::config, "Config error: x"},
      {DbError::column_family_exists, "Column family exists: x"},
      {DbError::unknown_column_family, "Unknown column family: x"},
      {DbError::invalid_column_family, "Invalid column family: x"},
      {DbError::invalid_key_order, "Invalid key order: x"},
      {DbError::empty_table, "Empty table: x"},
      {DbError::corruption, "Corruption: x"},
      {DbError::invalid_argument, "Invalid argument: x"},
      {DbError::not_found, "Not found: x"},
      {DbError::unavailable, "Unavailable: x"},
      {DbError::no_merge_operator, "No merge operator: x"},
      {DbError::memtable_busy, "MemTable busy: x"},
      {DbError::file_not_found, "File not found: x"},
      {DbError::other, "Other: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.make("x").to_string(), c.expected);
  EXPECT_EQ(DbError::invalid_argument("unknown CF").to_string(), "Invalid argument: unknown CF");
}

TEST(DbError, ConditionFailedHidesValue) {
  for (auto value : {std::optional<std::string>("secret"), std::optional<std::string>()}) {
    auto e = DbError::condition_failed(true, value, 42);
    EXPECT_EQ(e.to_string(), "Condition failed: prev_found=true prev_seq=42");
    EXPECT_EQ(e.to_status().code(), absl::StatusCode::kFailedPrecondition);
  }
  EXPECT_EQ(DbError::condition_failed(false, std::nullopt, 0).to_string(),
            "Condition failed: prev_found=false prev_seq=0");
  EXPECT_EQ(DbError::condition_failed(true, std::string("a"), 7).debug_string(),
            "ConditionFailed { prev_found: true, prev_value: Some([97]), prev_seq: 7 }");
  EXPECT_EQ(DbError::corruption("read error").debug_string(), "Corruption(\"read error\")");
}

TEST(DbError, OtherWrapsIoDisplay) {
  auto io = DbError::io_errno(ENOSPC, "append");
  EXPECT_EQ(io.os_errno(), ENOSPC);
  auto wrapped = DbError::other(io.to_string());
  EXPECT_EQ(wrapped.to_string(), "Other: IO error: append: No space left on device (os error 28)");
}

TEST(DbError, StatusCarriesDisplayText) {
  Status st = DbError::unknown_column_family("cf 9").to_status();
  EXPECT_EQ(st.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(st.message(), "Unknown column family: cf 9");
  EXPECT_EQ(DbError::corruption("bad").to_status().code(), absl::StatusCode::kDataLoss);
}

DbResult<int> parse_positive(int v) {
  if (v <= 0) return DbError::invalid_argument("not positive");
  return v;
}

DbStatus twice_positive(int v, int* out) {
  CORVANE_DB_ASSIGN_OR_RETURN(int x, parse_positive(v));
  *out = 2 * x;
  return {};
}

TEST(DbResult, PropagatesErrors) {
  int out = 0;
  EXPECT_TRUE(twice_positive(4, &out).ok());
  EXPECT_EQ(out, 8);
  DbStatus st = twice_positive(-1, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), DbErrorKind::kInvalidArgument);
  EXPECT_EQ(parse_positive(3).to_result().value(), 3);
  EXPECT_EQ(parse_positive(0).to_result().status().message(), "Invalid argument: not positive");
}

}  // namespace
}  // namespace corvane::engine
