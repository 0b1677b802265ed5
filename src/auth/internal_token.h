#pragma once
// The internal service token: a compact JSON Web Token (HS256 only) that gateways and data
// nodes put in the "x-corvane-internal-token" header of data-plane calls. Its payload names the
// caller and the one action the token permits.
//
// Verification is done here, not by a JWT library: the header must name HS256, the HMAC-SHA256
// signature is compared in constant time, and every claim is read and type-checked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/status.h"

namespace corvane::auth {

inline constexpr std::string_view kInternalTokenHeader = "x-corvane-internal-token";
inline constexpr std::string_view kInternalSecretEnv = "CORVANE_INTERNAL_SECRET";
// Tokens whose exp lies at most this far in the past are still accepted.
inline constexpr uint64_t kTokenLeewaySecs = 30;

enum class TokenAction : uint8_t {
  Put = 0,
  Get = 1,
  Scan = 2,
  Delete = 3,
  CreateCollection = 4,
  DeleteCollection = 5,
  ManageUsers = 6,
  ManageCluster = 7,
  ManageMemoryScope = 8,
};

// "put", "create_collection", ...: the JSON form, also used for the token's action in messages.
std::string_view token_action_json_name(TokenAction a);
// "Put", "CreateCollection", ...: used for the allowed list in messages.
std::string_view token_action_list_name(TokenAction a);
std::optional<TokenAction> token_action_from_json_name(std::string_view name);

// The token payload.
struct InternalClaims {
  std::string jti;
  std::string iss;
  std::string sub;
  uint64_t iat = 0;
  uint64_t exp = 0;
  std::string tid;  // UUID, lower-case hyphenated form
  uint64_t sid = 0;
  TokenAction act = TokenAction::Get;
  std::string uid;  // UUID, lower-case hyphenated form
  std::optional<std::string> aid;
  std::vector<std::string> tms;
  bool adm = false;
  std::string ns;
  std::string db;

  bool operator==(const InternalClaims&) const = default;

  // All fourteen keys in the order above, aid as null when absent; compact.
  std::string to_json() const;
  // Reads a payload. Keys not listed are ignored; a missing required key, a value of the wrong
  // type, a negative or fractional number, a malformed UUID, an unknown action or a repeated
  // key make the payload unreadable (the error text says which).
  static Result<InternalClaims> from_json(std::string_view json);
};

struct AuthError {
  enum class Kind { InvalidSignature, Expired, Malformed };
  Kind kind;
  std::string detail;  // Malformed only: what is wrong

  // "invalid token signature", "token has expired", "malformed token: {detail}".
  std::string to_string() const;
};

// HMAC-SHA256 key material made from the raw bytes of the shared secret, and the lifetime of
// the tokens this process mints. The secret is never logged or shown.
class InternalTokenKeys {
 public:
  static constexpr uint64_t kTokenLifetimeSecs = 120;

  // No keys for an empty secret or one that is not valid UTF-8 (token checks are then off).
  // Logs a warning when the secret is shorter than 32 bytes.
  static std::optional<InternalTokenKeys> from_secret(std::string_view secret);
  // From CORVANE_INTERNAL_SECRET; no keys when it is unset.
  static std::optional<InternalTokenKeys> from_env();

  uint64_t token_lifetime_secs() const { return kTokenLifetimeSecs; }

  // HMAC-SHA256 of data under the secret (32 bytes).
  std::string sign(std::string_view data) const;

 private:
  explicit InternalTokenKeys(std::string secret) : secret_(std::move(secret)) {}
  std::string secret_;
};

using VerifyResult = std::variant<InternalClaims, AuthError>;

// Verifies a token against the keys at the current time.
VerifyResult verify_internal_token(const InternalTokenKeys& keys, std::string_view token);
// The same at a given Unix time in seconds.
VerifyResult verify_internal_token_at(const InternalTokenKeys& keys, std::string_view token,
                                      uint64_t now_secs);

// Signs claims as a compact token with the header {"alg":"HS256","typ":"JWT"}.
std::string encode_internal_token(const InternalTokenKeys& keys, const InternalClaims& claims);

// The check run by data-plane handlers before anything else. header is the value of
// "x-corvane-internal-token" (nullopt when absent). Returns nullopt when no keys are
// configured, the verified claims, or UNAUTHENTICATED / PERMISSION_DENIED for the handler to
// return as is. The reason a token was refused is not revealed to the caller.
Result<std::optional<InternalClaims>> require_internal_token_header(
    const InternalTokenKeys* keys, std::optional<std::string_view> header, std::string_view op,
    const std::vector<TokenAction>& allowed, std::optional<uint64_t> now_secs = std::nullopt);

// The same, reading the header from request metadata: any multimap-like container of
// string-like keys and values (a gRPC server context's client_metadata, for one).
template <typename Metadata>
Result<std::optional<InternalClaims>> require_internal_token(
    const std::optional<InternalTokenKeys>& keys, const Metadata& metadata, std::string_view op,
    const std::vector<TokenAction>& allowed) {
  if (!keys) return std::optional<InternalClaims>();
  std::optional<std::string_view> header;
  auto range = metadata.equal_range(kInternalTokenHeader.data());
  if (range.first != range.second) {
    header = std::string_view(range.first->second.data(), range.first->second.size());
  }
  return require_internal_token_header(&*keys, header, op, allowed);
}

}  // namespace corvane::auth
