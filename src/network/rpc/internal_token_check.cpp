#include "network/rpc/internal_token_check.h"

#include <memory>
#include <variant>

#include <spdlog/spdlog.h>

namespace corvane::rpc {

InternalTokenCheck make_internal_token_check(auth::InternalTokenKeys keys) {
  auto shared = std::make_shared<auth::InternalTokenKeys>(std::move(keys));
  return [shared](const CallContext& ctx) -> Status {
    std::optional<std::string_view> token = ctx.header(kInternalTokenHeader);
    if (!token) return absl::UnauthenticatedError("missing internal token");
    auth::VerifyResult r = auth::verify_internal_token(*shared, *token);
    if (auto* err = std::get_if<auth::AuthError>(&r)) {
      spdlog::debug("[RpcServer] internal token refused on {}: {}", ctx.path(), err->to_string());
      return absl::UnauthenticatedError("invalid internal token");
    }
    return Status();
  };
}

InternalTokenCheck internal_token_check_from_env() {
  auto keys = auth::InternalTokenKeys::from_env();
  if (!keys) return {};
  return make_internal_token_check(std::move(*keys));
}

}  // namespace corvane::rpc
