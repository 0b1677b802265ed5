#include "engine/common/db_error.h"

#include <cstring>

#include "absl/strings/escaping.h"
#include "fmt/format.h"

namespace corvane::engine {
namespace {

constexpr std::string_view kNames[] = {
    "Io",         "Config",   "ColumnFamilyExists", "UnknownColumnFamily", "InvalidColumnFamily",
    "InvalidKeyOrder", "EmptyTable", "Corruption", "InvalidArgument", "NotFound",
    "Unavailable", "NoMergeOperator", "MemTableBusy", "FileNotFound", "ConditionFailed", "Other"};

constexpr std::string_view kPrefixes[] = {
    "IO error: ",        "Config error: ",     "Column family exists: ",
    "Unknown column family: ", "Invalid column family: ", "Invalid key order: ",
    "Empty table: ",     "Corruption: ",       "Invalid argument: ",
    "Not found: ",       "Unavailable: ",      "No merge operator: ",
    "MemTable busy: ",   "File not found: ",   "Condition failed: ",
    "Other: "};

std::string os_error_text(int e) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(e, buf, sizeof(buf));
  return fmt::format("{} (os error {})", text, e);
}

}  // namespace

std::string_view db_error_kind_name(DbErrorKind kind) { return kNames[static_cast<size_t>(kind)]; }

DbError DbError::io(std::string detail, int os_errno) {
  DbError e(DbErrorKind::kIo, std::move(detail));
  e.os_errno_ = os_errno;
  return e;
}

DbError DbError::io_errno(int os_errno, std::string_view context) {
  std::string text = os_error_text(os_errno);
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return io(std::move(text), os_errno);
}

DbError DbError::io(const std::error_code& ec, std::string_view context) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_errno(ec.value(), context);
  }
  std::string text = ec.message();
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return io(std::move(text));
}

DbError DbError::condition_failed(bool prev_found, std::optional<std::string> prev_value,
                                  uint64_t prev_seq) {
  DbError e(DbErrorKind::kConditionFailed, {});
  e.prev_found_ = prev_found;
  e.prev_value_ = std::move(prev_value);
  e.prev_seq_ = prev_seq;
  return e;
}

std::string DbError::to_string() const {
  const std::string_view prefix = kPrefixes[static_cast<size_t>(kind_)];
  if (kind_ == DbErrorKind::kConditionFailed) {
    return fmt::format("{}prev_found={} prev_seq={}", prefix, prev_found_ ? "true" : "false", prev_seq_);
  }
  std::string out;
  out.reserve(prefix.size() + detail_.size());
  out.append(prefix).append(detail_);
  return out;
}

std::string DbError::debug_string() const {
  if (kind_ == DbErrorKind::kConditionFailed) {
    std::string value = "None";
    if (prev_value_) {
      value = "Some([";
      for (size_t i = 0; i < prev_value_->size(); ++i) {
        if (i) value += ", ";
        value += std::to_string(static_cast<unsigned char>((*prev_value_)[i]));
      }
      value += "])";
    }
    return fmt::format("ConditionFailed {{ prev_found: {}, prev_value: {}, prev_seq: {} }}",
                       prev_found_ ? "true" : "false", value, prev_seq_);
  }
  return fmt::format("{}(\"{}\")", db_error_kind_name(kind_), absl::CEscape(detail_));
}

absl::StatusCode DbError::status_code() const {
  using C = absl::StatusCode;
  switch (kind_) {
    case DbErrorKind::kColumnFamilyExists: return C::kAlreadyExists;
    case DbErrorKind::kUnknownColumnFamily:
    case DbErrorKind::kNotFound:
    case DbErrorKind::kFileNotFound: return C::kNotFound;
    case DbErrorKind::kInvalidColumnFamily:
    case DbErrorKind::kInvalidArgument: return C::kInvalidArgument;
    case DbErrorKind::kCorruption: return C::kDataLoss;
    case DbErrorKind::kUnavailable:
    case DbErrorKind::kMemTableBusy: return C::kUnavailable;
    case DbErrorKind::kConditionFailed:
    case DbErrorKind::kNoMergeOperator:
    case DbErrorKind::kEmptyTable:
    case DbErrorKind::kConfig: return C::kFailedPrecondition;
    case DbErrorKind::kIo:
    case DbErrorKind::kInvalidKeyOrder:
    case DbErrorKind::kOther: return C::kInternal;
  }
  return C::kInternal;
}

Status DbError::to_status() const { return Status(status_code(), to_string()); }

}  // namespace corvane::engine
