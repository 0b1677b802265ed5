#include "auth/internal_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "auth/base64url.h"
#include "auth/json_reader.h"
#include "util/env.h"

namespace corvane::auth {

namespace {

using json = nlohmann::json;

struct ActionName {
  TokenAction action;
  std::string_view json_name;
  std::string_view list_name;
};
constexpr std::array<ActionName, 9> kActions = {{
    {TokenAction::Put, "put", "Put"},
    {TokenAction::Get, "get", "Get"},
    {TokenAction::Scan, "scan", "Scan"},
    {TokenAction::Delete, "delete", "Delete"},
    {TokenAction::CreateCollection, "create_collection", "CreateCollection"},
    {TokenAction::DeleteCollection, "delete_collection", "DeleteCollection"},
    {TokenAction::ManageUsers, "manage_users", "ManageUsers"},
    {TokenAction::ManageCluster, "manage_cluster", "ManageCluster"},
    {TokenAction::ManageMemoryScope, "manage_memory_scope", "ManageMemoryScope"},
}};

constexpr size_t kMaxTokenJsonDepth = 16;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts the hyphenated (8-4-4-4-12), simple (32 digits), braced and "urn:uuid:" forms, any
// letter case; returns the lower-case hyphenated form.
std::optional<std::string> canonical_uuid(std::string_view s) {
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string digits;
  if (s.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_pos != (s[i] == '-')) return std::nullopt;
      if (!dash_pos) digits.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    digits = std::string(s);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < 32; ++i) {
    const int v = hex_value(digits[i]);
    if (v < 0) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back("0123456789abcdef"[v]);
  }
  return out;
}

Status bad_claims(std::string what) {
  return absl::InvalidArgumentError(fmt::format("invalid claims: {}", what));
}

Result<std::string> req_string(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return bad_claims(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return bad_claims(fmt::format("field `{}` must be a string", key));
  return it->get<std::string>();
}

Result<uint64_t> req_u64(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return bad_claims(fmt::format("missing field `{}`", key));
  if (!it->is_number_unsigned()) {
    return bad_claims(fmt::format("field `{}` must be an unsigned integer", key));
  }
  return it->get<uint64_t>();
}

Result<std::string> req_uuid(const json& o, const char* key) {
  CORVANE_ASSIGN_OR_RETURN(std::string text, req_string(o, key));
  auto u = canonical_uuid(text);
  if (!u) return bad_claims(fmt::format("field `{}` is not a UUID", key));
  return *u;
}

Result<std::string> opt_string(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::string();
  if (!it->is_string()) return bad_claims(fmt::format("field `{}` must be a string", key));
  return it->get<std::string>();
}

AuthError malformed(std::string detail) {
  return AuthError{AuthError::Kind::Malformed, std::move(detail)};
}

uint64_t unix_now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

std::string_view token_action_json_name(TokenAction a) {
  return kActions[static_cast<size_t>(a)].json_name;
}
std::string_view token_action_list_name(TokenAction a) {
  return kActions[static_cast<size_t>(a)].list_name;
}
std::optional<TokenAction> token_action_from_json_name(std::string_view name) {
  for (const auto& a : kActions) {
    if (a.json_name == name) return a.action;
  }
  return std::nullopt;
}

std::string InternalClaims::to_json() const {
  nlohmann::ordered_json o;
  o["jti"] = jti;
  o["iss"] = iss;
  o["sub"] = sub;
  o["iat"] = iat;
  o["exp"] = exp;
  o["tid"] = tid;
  o["sid"] = sid;
  o["act"] = std::string(token_action_json_name(act));
  o["uid"] = uid;
  o["aid"] = aid ? nlohmann::ordered_json(*aid) : nlohmann::ordered_json(nullptr);
  o["tms"] = tms;
  o["adm"] = adm;
  o["ns"] = ns;
  o["db"] = db;
  // A claim that is not UTF-8 is written with U+FFFD in its place rather than making the JSON
  // writer throw.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<InternalClaims> InternalClaims::from_json(std::string_view text) {
  std::string why;
  auto doc = read_json(text, {kMaxTokenJsonDepth, /*reject_duplicate_keys=*/true}, &why);
  if (!doc) return bad_claims(why);
  if (!doc->is_object()) return bad_claims("payload is not a JSON object");
  const json& o = *doc;
  InternalClaims c;
  CORVANE_ASSIGN_OR_RETURN(c.jti, req_string(o, "jti"));
  CORVANE_ASSIGN_OR_RETURN(c.iss, req_string(o, "iss"));
  CORVANE_ASSIGN_OR_RETURN(c.sub, req_string(o, "sub"));
  CORVANE_ASSIGN_OR_RETURN(c.iat, req_u64(o, "iat"));
  CORVANE_ASSIGN_OR_RETURN(c.exp, req_u64(o, "exp"));
  CORVANE_ASSIGN_OR_RETURN(c.tid, req_uuid(o, "tid"));
  CORVANE_ASSIGN_OR_RETURN(c.sid, req_u64(o, "sid"));
  CORVANE_ASSIGN_OR_RETURN(std::string act, req_string(o, "act"));
  auto action = token_action_from_json_name(act);
  if (!action) return bad_claims(fmt::format("unknown action `{}`", act));
  c.act = *action;
  CORVANE_ASSIGN_OR_RETURN(c.uid, req_uuid(o, "uid"));
  if (auto it = o.find("aid"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return bad_claims("field `aid` must be a string or null");
    c.aid = it->get<std::string>();
  }
  if (auto it = o.find("tms"); it != o.end()) {
    if (!it->is_array()) return bad_claims("field `tms` must be a list of strings");
    for (const auto& t : *it) {
      if (!t.is_string()) return bad_claims("field `tms` must be a list of strings");
      c.tms.push_back(t.get<std::string>());
    }
  }
  if (auto it = o.find("adm"); it != o.end()) {
    if (!it->is_boolean()) return bad_claims("field `adm` must be a boolean");
    c.adm = it->get<bool>();
  }
  CORVANE_ASSIGN_OR_RETURN(c.ns, opt_string(o, "ns"));
  CORVANE_ASSIGN_OR_RETURN(c.db, opt_string(o, "db"));
  return c;
}

std::string AuthError::to_string() const {
  switch (kind) {
    case Kind::InvalidSignature:
      return "invalid token signature";
    case Kind::Expired:
      return "token has expired";
    case Kind::Malformed:
      break;
  }
  return fmt::format("malformed token: {}", detail);
}

std::optional<InternalTokenKeys> InternalTokenKeys::from_secret(std::string_view secret) {
  if (secret.empty() || !util::valid_utf8(secret)) return std::nullopt;
  if (secret.size() < 32) {
    spdlog::warn(
        "[Auth] {} is only {} bytes long; a shared secret of at least 32 random bytes is "
        "recommended",
        kInternalSecretEnv, secret.size());
  }
  return InternalTokenKeys(std::string(secret));
}

std::optional<InternalTokenKeys> InternalTokenKeys::from_env() {
  const char* v = std::getenv(std::string(kInternalSecretEnv).c_str());
  if (v == nullptr) return std::nullopt;
  return from_secret(v);
}

std::string InternalTokenKeys::sign(std::string_view data) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

VerifyResult verify_internal_token(const InternalTokenKeys& keys, std::string_view token) {
  return verify_internal_token_at(keys, token, unix_now());
}

VerifyResult verify_internal_token_at(const InternalTokenKeys& keys, std::string_view token,
                                      uint64_t now_secs) {
  // 1. Three base64url parts.
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return malformed("token is not three dot-separated parts");
  }
  const std::string_view signing_input = token.substr(0, d2);
  auto header = base64url_decode(token.substr(0, d1));
  auto payload = base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  auto signature = base64url_decode(token.substr(d2 + 1));
  if (!header || !payload || !signature) return malformed("token part is not base64url");

  // 2. Header: HS256 and nothing we would have to understand.
  std::string why;
  auto h = read_json(*header, {kMaxTokenJsonDepth, /*reject_duplicate_keys=*/true}, &why);
  if (!h) return malformed(fmt::format("invalid header: {}", why));
  if (!h->is_object()) return malformed("invalid header: not a JSON object");
  auto alg = h->find("alg");
  if (alg == h->end() || !alg->is_string()) return malformed("invalid header: missing `alg`");
  if (alg->get<std::string>() != "HS256") {
    return malformed(fmt::format("unsupported algorithm {}", alg->dump()));
  }
  if (h->contains("crit")) return malformed("invalid header: critical extensions are not supported");

  // Signature, compared in constant time.
  const std::string expected = keys.sign(signing_input);
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return AuthError{AuthError::Kind::InvalidSignature, {}};
  }

  // 3. Claims.
  auto claims = InternalClaims::from_json(*payload);
  if (!claims.ok()) return malformed(std::string(claims.status().message()));

  // 4. Registered claims: exp with leeway; no audience is configured, so none is accepted.
  auto p = read_json(*payload, {kMaxTokenJsonDepth, true});
  if (p->contains("aud")) return malformed("invalid audience: no audience is accepted");
  if (now_secs > kTokenLeewaySecs && claims->exp < now_secs - kTokenLeewaySecs) {
    return AuthError{AuthError::Kind::Expired, {}};
  }
  return *std::move(claims);
}

std::string encode_internal_token(const InternalTokenKeys& keys, const InternalClaims& claims) {
  std::string input = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  input.push_back('.');
  input += base64url_encode(claims.to_json());
  const std::string sig = keys.sign(input);
  input.push_back('.');
  input += base64url_encode(sig);
  return input;
}

Result<std::optional<InternalClaims>> require_internal_token_header(
    const InternalTokenKeys* keys, std::optional<std::string_view> header, std::string_view op,
    const std::vector<TokenAction>& allowed, std::optional<uint64_t> now_secs) {
  if (keys == nullptr) return std::optional<InternalClaims>();
  const Status unauthenticated =
      absl::UnauthenticatedError(fmt::format("{}: valid x-corvane-internal-token required", op));
  if (!header) return unauthenticated;
  for (char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 32 && b <= 126))) return unauthenticated;
  }
  VerifyResult r = now_secs ? verify_internal_token_at(*keys, *header, *now_secs)
                            : verify_internal_token(*keys, *header);
  if (std::holds_alternative<AuthError>(r)) return unauthenticated;
  InternalClaims claims = std::get<InternalClaims>(std::move(r));
  for (TokenAction a : allowed) {
    if (a == claims.act) return std::optional<InternalClaims>(std::move(claims));
  }
  std::string list;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) list += ", ";
    list += token_action_list_name(allowed[i]);
  }
  return absl::PermissionDeniedError(
      fmt::format("{}: token action {} not permitted (requires one of [{}])", op,
                  token_action_json_name(claims.act), list));
}

}  // namespace corvane::auth
