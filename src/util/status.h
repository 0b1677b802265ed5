#pragma once
// Status and result types used across every module boundary. absl::Status codes map 1:1
// onto gRPC status codes, so a status can leave a service handler unchanged.
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace corvane {

using Status = absl::Status;
template <typename T>
using Result = absl::StatusOr<T>;

// Propagates a non-OK status to the caller.
#define CORVANE_RETURN_IF_ERROR(expr)                 \
  do {                                                \
    ::absl::Status _corvane_st = (expr);              \
    if (!_corvane_st.ok()) return _corvane_st;        \
  } while (0)

#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)

// Evaluates a Result<T>; on error returns its status, otherwise moves the value into lhs.
#define CORVANE_ASSIGN_OR_RETURN(lhs, expr)                                   \
  CORVANE_ASSIGN_OR_RETURN_IMPL(CORVANE_CONCAT(_corvane_res_, __LINE__), lhs, expr)
#define CORVANE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return std::move(tmp).status();      \
  lhs = std::move(tmp).value()

}  // namespace corvane
