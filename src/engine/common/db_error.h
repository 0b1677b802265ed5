#pragma once
// DbError: the one error type of the storage engine. Each kind carries the text that
// explains the failure; `to_string` (the display form) puts a fixed prefix before it.
// Code outside the engine reports a DbError through its display text or `to_status`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/status.h"

namespace corvane::engine {

enum class DbErrorKind : uint8_t {
  kIo = 0,
  kConfig = 1,
  kColumnFamilyExists = 2,
  kUnknownColumnFamily = 3,
  kInvalidColumnFamily = 4,
  kInvalidKeyOrder = 5,
  kEmptyTable = 6,
  kCorruption = 7,
  kInvalidArgument = 8,
  kNotFound = 9,
  kUnavailable = 10,
  kNoMergeOperator = 11,
  kMemTableBusy = 12,
  kFileNotFound = 13,
  kConditionFailed = 14,
  kOther = 15,
};

// The variant name ("Io", "ConditionFailed", ...).
std::string_view db_error_kind_name(DbErrorKind kind);

// Move-only: one failure has one owner. Where several callers must see the same failure,
// render the display text once and give each an `other(text)`.
class DbError {
 public:
  // An operating-system I/O error; `detail` is the error's own text. `os_errno` keeps the
  // error number when one is known (0 otherwise).
  static DbError io(std::string detail, int os_errno = 0);
  // An I/O error from errno: "<context>: <strerror> (os error N)"; without context just
  // the system text and number.
  static DbError io_errno(int os_errno, std::string_view context = {});
  static DbError io(const std::error_code& ec, std::string_view context = {});
  static DbError config(std::string detail) { return DbError(DbErrorKind::kConfig, std::move(detail)); }
  static DbError column_family_exists(std::string d) { return DbError(DbErrorKind::kColumnFamilyExists, std::move(d)); }
  static DbError unknown_column_family(std::string d) { return DbError(DbErrorKind::kUnknownColumnFamily, std::move(d)); }
  static DbError invalid_column_family(std::string d) { return DbError(DbErrorKind::kInvalidColumnFamily, std::move(d)); }
  static DbError invalid_key_order(std::string d) { return DbError(DbErrorKind::kInvalidKeyOrder, std::move(d)); }
  static DbError empty_table(std::string d) { return DbError(DbErrorKind::kEmptyTable, std::move(d)); }
  static DbError corruption(std::string d) { return DbError(DbErrorKind::kCorruption, std::move(d)); }
  static DbError invalid_argument(std::string d) { return DbError(DbErrorKind::kInvalidArgument, std::move(d)); }
  static DbError not_found(std::string d) { return DbError(DbErrorKind::kNotFound, std::move(d)); }
  static DbError unavailable(std::string d) { return DbError(DbErrorKind::kUnavailable, std::move(d)); }
  static DbError no_merge_operator(std::string d) { return DbError(DbErrorKind::kNoMergeOperator, std::move(d)); }
  static DbError memtable_busy(std::string d) { return DbError(DbErrorKind::kMemTableBusy, std::move(d)); }
  static DbError file_not_found(std::string d) { return DbError(DbErrorKind::kFileNotFound, std::move(d)); }
  static DbError condition_failed(bool prev_found, std::optional<std::string> prev_value, uint64_t prev_seq);
  static DbError other(std::string d) { return DbError(DbErrorKind::kOther, std::move(d)); }

  DbError(DbError&&) noexcept = default;
  DbError& operator=(DbError&&) noexcept = default;
  DbError(const DbError&) = delete;
  DbError& operator=(const DbError&) = delete;

  DbErrorKind kind() const { return kind_; }
  // The variant's text (for ConditionFailed: empty).
  const std::string& detail() const { return detail_; }
  int os_errno() const { return os_errno_; }
  bool prev_found() const { return prev_found_; }
  const std::optional<std::string>& prev_value() const { return prev_value_; }
  uint64_t prev_seq() const { return prev_seq_; }

  // Display form, e.g. "Corruption: bad block handle offset".
  std::string to_string() const;
  // Debug form, e.g. `Corruption("bad block handle offset")` or
  // `ConditionFailed { prev_found: true, prev_value: Some([97]), prev_seq: 42 }`.
  std::string debug_string() const;
  // A status whose message is the display text, with a code that fits the kind.
  Status to_status() const;
  absl::StatusCode status_code() const;

 private:
  DbError(DbErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  DbErrorKind kind_;
  std::string detail_;
  int os_errno_ = 0;
  bool prev_found_ = false;
  std::optional<std::string> prev_value_;
  uint64_t prev_seq_ = 0;
};

// Success-or-error of an operation without a value.
class [[nodiscard]] DbStatus {
 public:
  DbStatus() = default;
  DbStatus(DbError e) : error_(std::move(e)) {}  // NOLINT: implicit on purpose
  bool ok() const { return !error_.has_value(); }
  const DbError& error() const& { return *error_; }
  DbError&& error() && { return std::move(*error_); }
  Status to_status() const { return ok() ? Status() : error_->to_status(); }

 private:
  std::optional<DbError> error_;
};

// A value or a DbError.
template <typename T>
class [[nodiscard]] DbResult {
 public:
  DbResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  DbResult(DbError e) : v_(std::in_place_index<1>, std::move(e)) {}    // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const DbError& error() const& { return std::get<1>(v_); }
  DbError&& error() && { return std::get<1>(std::move(v_)); }
  Result<T> to_result() && {
    if (ok()) return std::move(*this).value();
    return error().to_status();
  }

 private:
  std::variant<T, DbError> v_;
};

#define CORVANE_DB_RETURN_IF_ERROR(expr)                               \
  do {                                                                 \
    auto _corvane_db_st = (expr);                                      \
    if (!_corvane_db_st.ok()) return std::move(_corvane_db_st).error(); \
  } while (0)

#define CORVANE_DB_ASSIGN_OR_RETURN(lhs, expr) \
  CORVANE_DB_ASSIGN_OR_RETURN_IMPL(CORVANE_CONCAT(_corvane_dbres_, __LINE__), lhs, expr)
#define CORVANE_DB_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                     \
  if (!tmp.ok()) return std::move(tmp).error();          \
  lhs = std::move(tmp).value()

}  // namespace corvane::engine
