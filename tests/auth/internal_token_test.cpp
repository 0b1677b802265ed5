#include "auth/internal_token.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "auth/base64url.h"

namespace corvane::auth {
namespace {

using ojson = nlohmann::ordered_json;

constexpr uint64_t kNow = 1'800'000'000;
constexpr const char* kSecret = "s3cret-shared-by-every-process-0123456789";
constexpr const char* kHs256 = R"({"alg":"HS256","typ":"JWT"})";

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// A token minted by the openssl script, not by the code under test.
std::string mint(const std::string& header, const std::string& payload,
                 const std::string& digest = "sha256", const std::string& secret = kSecret) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  const std::string script = std::string(src ? src : ".") + "/tests/auth/mint_token.sh";
  const std::string cmd = "sh " + shell_quote(script) + " " + shell_quote(secret) + " " +
                          shell_quote(header) + " " + shell_quote(payload) + " " + digest;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ojson base_claims() {
  return ojson{{"jti", "0b0c7f43-53a5-4b0a-9d0e-6a1f3c6d2e11"},
               {"iss", "corvane-gateway"},
               {"sub", "42"},
               {"iat", kNow - 10},
               {"exp", kNow + 110},
               {"tid", "7E57AB1E-0000-4000-8000-00000000000A"},
               {"sid", 9},
               {"act", "put"},
               {"uid", "11111111-2222-4333-8444-555555555555"},
               {"aid", "agent-7"},
               {"tms", {"t1", "t2"}},
               {"adm", false},
               {"ns", "prod"},
               {"db", "main"}};
}

const InternalTokenKeys& keys() {
  static const InternalTokenKeys k = *InternalTokenKeys::from_secret(kSecret);
  return k;
}

enum class Want { Ok, Malformed, InvalidSignature, Expired };

Want outcome(const VerifyResult& r) {
  if (std::holds_alternative<InternalClaims>(r)) return Want::Ok;
  switch (std::get<AuthError>(r).kind) {
    case AuthError::Kind::Malformed:
      return Want::Malformed;
    case AuthError::Kind::InvalidSignature:
      return Want::InvalidSignature;
    case AuthError::Kind::Expired:
      return Want::Expired;
  }
  return Want::Malformed;
}

TEST(InternalTokenTest, OpensslMintedTokens) {
  struct Case {
    const char* name;
    std::string header;
    std::function<void(ojson&)> edit;
    std::string digest;
    Want want;
  };
  auto keep = [](ojson&) {};
  const Case cases[] = {
      {"valid", kHs256, keep, "sha256", Want::Ok},
      {"header_without_typ", R"({"alg":"HS256"})", keep, "sha256", Want::Ok},
      {"exp_at_leeway", kHs256, [](ojson& c) { c["exp"] = kNow - 30; }, "sha256", Want::Ok},
      {"exp_past_leeway", kHs256, [](ojson& c) { c["exp"] = kNow - 31; }, "sha256", Want::Expired},
      {"nbf_in_future", kHs256, [](ojson& c) { c["nbf"] = kNow + 3600; }, "sha256", Want::Ok},
      {"aud", kHs256, [](ojson& c) { c["aud"] = "corvane"; }, "sha256", Want::Malformed},
      {"hs512", R"({"alg":"HS512","typ":"JWT"})", keep, "sha512", Want::Malformed},
      {"hs512_claiming_hs256", kHs256, keep, "sha512", Want::InvalidSignature},
      {"alg_none", R"({"alg":"none"})", keep, "sha256", Want::Malformed},
      {"no_alg", R"({"typ":"JWT"})", keep, "sha256", Want::Malformed},
      {"crit", R"({"alg":"HS256","crit":["exp"]})", keep, "sha256", Want::Malformed},
      {"no_sid", kHs256, [](ojson& c) { c.erase("sid"); }, "sha256", Want::Malformed},
      {"no_uid", kHs256, [](ojson& c) { c.erase("uid"); }, "sha256", Want::Malformed},
      {"no_exp", kHs256, [](ojson& c) { c.erase("exp"); }, "sha256", Want::Malformed},
      {"unknown_action", kHs256, [](ojson& c) { c["act"] = "write"; }, "sha256", Want::Malformed},
      {"negative_iat", kHs256, [](ojson& c) { c["iat"] = -1; }, "sha256", Want::Malformed},
      {"fractional_exp", kHs256, [](ojson& c) { c["exp"] = kNow + 0.5; }, "sha256",
       Want::Malformed},
      {"exp_as_text", kHs256, [](ojson& c) { c["exp"] = std::to_string(kNow); }, "sha256",
       Want::Malformed},
      {"bad_tid", kHs256, [](ojson& c) { c["tid"] = "not-a-uuid"; }, "sha256", Want::Malformed},
      {"tms_not_strings", kHs256, [](ojson& c) { c["tms"] = {1, 2}; }, "sha256", Want::Malformed},
      {"adm_as_text", kHs256, [](ojson& c) { c["adm"] = "true"; }, "sha256", Want::Malformed},
      {"aid_null", kHs256, [](ojson& c) { c["aid"] = nullptr; }, "sha256", Want::Ok},
      {"unknown_key_ignored", kHs256, [](ojson& c) { c["extra"] = {{"x", 1}}; }, "sha256",
       Want::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ojson claims = base_claims();
    c.edit(claims);
    const std::string token = mint(c.header, claims.dump(), c.digest);
    EXPECT_EQ(outcome(verify_internal_token_at(keys(), token, kNow)), c.want);
  }
}

TEST(InternalTokenTest, ClaimsAreReadCompletely) {
  auto r = verify_internal_token_at(keys(), mint(kHs256, base_claims().dump()), kNow);
  ASSERT_TRUE(std::holds_alternative<InternalClaims>(r));
  const auto& c = std::get<InternalClaims>(r);
  EXPECT_EQ(c.jti, "0b0c7f43-53a5-4b0a-9d0e-6a1f3c6d2e11");
  EXPECT_EQ(c.sub, "42");
  EXPECT_EQ(c.exp, kNow + 110);
  EXPECT_EQ(c.tid, "7e57ab1e-0000-4000-8000-00000000000a");
  EXPECT_EQ(c.sid, 9u);
  EXPECT_EQ(c.act, TokenAction::Put);
  EXPECT_EQ(c.aid, std::optional<std::string>("agent-7"));
  EXPECT_EQ(c.tms, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(c.ns, "prod");

  ojson minimal = base_claims();
  for (const char* k : {"aid", "tms", "adm", "ns", "db"}) minimal.erase(k);
  auto m = verify_internal_token_at(keys(), mint(kHs256, minimal.dump()), kNow);
  ASSERT_TRUE(std::holds_alternative<InternalClaims>(m));
  const auto& mc = std::get<InternalClaims>(m);
  EXPECT_FALSE(mc.aid.has_value());
  EXPECT_TRUE(mc.tms.empty());
  EXPECT_FALSE(mc.adm);
  EXPECT_EQ(mc.ns, "");
  EXPECT_EQ(mc.db, "");
}

TEST(InternalTokenTest, TamperingAndFraming) {
  const std::string token = mint(kHs256, base_claims().dump());
  const std::string other_secret = mint(kHs256, base_claims().dump(), "sha256", "another-secret");
  EXPECT_EQ(outcome(verify_internal_token_at(keys(), other_secret, kNow)), Want::InvalidSignature);

  // Payload swapped for an admin one, signature kept.
  ojson admin = base_claims();
  admin["adm"] = true;
  const size_t d1 = token.find('.'), d2 = token.rfind('.');
  const std::string forged =
      token.substr(0, d1 + 1) + base64url_encode(admin.dump()) + token.substr(d2);
  EXPECT_EQ(outcome(verify_internal_token_at(keys(), forged, kNow)), Want::InvalidSignature);

  const std::string hdr = base64url_encode(R"({"alg":"none"})");
  const std::string unsigned_token = hdr + "." + base64url_encode(base_claims().dump()) + ".";
  EXPECT_EQ(outcome(verify_internal_token_at(keys(), unsigned_token, kNow)), Want::Malformed);

  for (const std::string& bad :
       {std::string(""), token.substr(0, d2), token + ".x", token + "=", std::string("a.b.c"),
        token.substr(0, d1) + "." + "!!!" + token.substr(d2)}) {
    EXPECT_EQ(outcome(verify_internal_token_at(keys(), bad, kNow)), Want::Malformed) << bad;
  }
  // A repeated claim is refused rather than resolved one way or the other.
  std::string dup = base_claims().dump();
  dup.insert(dup.size() - 1, R"(,"adm":true)");
  EXPECT_EQ(outcome(verify_internal_token_at(keys(), mint(kHs256, dup), kNow)), Want::Malformed);
}

TEST(InternalTokenTest, EncodeMatchesReader) {
  auto claims = InternalClaims::from_json(base_claims().dump());
  ASSERT_TRUE(claims.ok());
  claims->aid.reset();
  EXPECT_EQ(claims->to_json(),
            R"({"jti":"0b0c7f43-53a5-4b0a-9d0e-6a1f3c6d2e11","iss":"corvane-gateway","sub":"42",)"
            R"("iat":1799999990,"exp":1800000110,"tid":"7e57ab1e-0000-4000-8000-00000000000a",)"
            R"("sid":9,"act":"put","uid":"11111111-2222-4333-8444-555555555555","aid":null,)"
            R"("tms":["t1","t2"],"adm":false,"ns":"prod","db":"main"})");
  auto r = verify_internal_token_at(keys(), encode_internal_token(keys(), *claims), kNow);
  ASSERT_TRUE(std::holds_alternative<InternalClaims>(r));
  EXPECT_EQ(std::get<InternalClaims>(r), *claims);
  // Claims that are not UTF-8 still encode (as U+FFFD) instead of throwing out of the encoder.
  InternalClaims odd = *claims;
  odd.sub = "4\xff";
  odd.tms = {"t\xc3"};
  auto odd_r = verify_internal_token_at(keys(), encode_internal_token(keys(), odd), kNow);
  ASSERT_TRUE(std::holds_alternative<InternalClaims>(odd_r));
  EXPECT_EQ(std::get<InternalClaims>(odd_r).sub, "4\xef\xbf\xbd");
  EXPECT_EQ(std::get<InternalClaims>(odd_r).tms, std::vector<std::string>{"t\xef\xbf\xbd"});
  EXPECT_EQ((AuthError{AuthError::Kind::Malformed, "x"}.to_string()), "malformed token: x");
  EXPECT_EQ((AuthError{AuthError::Kind::Expired, ""}.to_string()), "token has expired");
  EXPECT_EQ((AuthError{AuthError::Kind::InvalidSignature, ""}.to_string()),
            "invalid token signature");
}

TEST(InternalTokenTest, RequireInternalToken) {
  const std::vector<TokenAction> allowed = {TokenAction::Put, TokenAction::ManageMemoryScope};
  const std::string unauth = "agent_add_edge: valid x-corvane-internal-token required";
  auto with = [&](std::function<void(ojson&)> edit) {
    ojson c = base_claims();
    edit(c);
    return mint(kHs256, c.dump());
  };
  struct Case {
    const char* name;
    std::optional<std::string> header;
    absl::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"absent", std::nullopt, absl::StatusCode::kUnauthenticated, unauth},
      {"garbage", std::string("nope"), absl::StatusCode::kUnauthenticated, unauth},
      {"byte_above_126", with([](ojson&) {}) + "\x80", absl::StatusCode::kUnauthenticated, unauth},
      {"expired", with([](ojson& c) { c["exp"] = kNow - 31; }), absl::StatusCode::kUnauthenticated,
       unauth},
      {"unknown_action", with([](ojson& c) { c["act"] = "write"; }),
       absl::StatusCode::kUnauthenticated, unauth},
      {"wrong_action", with([](ojson& c) { c["act"] = "get"; }),
       absl::StatusCode::kPermissionDenied,
       "agent_add_edge: token action get not permitted (requires one of [Put, ManageMemoryScope])"},
      {"allowed", with([](ojson& c) { c["act"] = "manage_memory_scope"; }), absl::StatusCode::kOk,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    auto r = require_internal_token_header(&keys(), h, "agent_add_edge", allowed, kNow);
    EXPECT_EQ(r.status().code(), c.code);
    if (!r.ok()) {
      EXPECT_EQ(r.status().message(), c.message);
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->act, TokenAction::ManageMemoryScope);
    }
  }
  // Without keys nothing is checked.
  auto off = require_internal_token_header(nullptr, std::nullopt, "agent_add_edge", allowed);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());

  // From request metadata, at the current time.
  auto fresh = base_claims();
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  fresh["iat"] = now;
  fresh["exp"] = now + 120;
  std::multimap<std::string, std::string> md = {{"x-corvane-internal-token", mint(kHs256, fresh.dump())},
                                                {"other", "x"}};
  std::optional<InternalTokenKeys> k = InternalTokenKeys::from_secret(kSecret);
  auto r = require_internal_token(k, md, "agent_get_step", {TokenAction::Put});
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_TRUE(r->has_value());
  EXPECT_FALSE(require_internal_token(k, std::multimap<std::string, std::string>{}, "op",
                                      {TokenAction::Put})
                   .ok());
}

TEST(InternalTokenTest, KeysFromSecret) {
  EXPECT_FALSE(InternalTokenKeys::from_secret("").has_value());
  EXPECT_FALSE(InternalTokenKeys::from_secret("bad\xff\xfeutf8").has_value());
  setenv("CORVANE_INTERNAL_SECRET", "", 1);
  EXPECT_FALSE(InternalTokenKeys::from_env().has_value());
  unsetenv("CORVANE_INTERNAL_SECRET");
  EXPECT_FALSE(InternalTokenKeys::from_env().has_value());

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  EXPECT_TRUE(InternalTokenKeys::from_secret("short-secret").has_value());
  EXPECT_TRUE(InternalTokenKeys::from_secret(kSecret).has_value());
  spdlog::set_default_logger(previous);
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Auth] CORVANE_INTERNAL_SECRET is only 12 bytes"), std::string::npos);
  EXPECT_EQ(lines[0].find("short-secret"), std::string::npos);  // the secret is never logged
  EXPECT_EQ(keys().token_lifetime_secs(), 120u);
}

TEST(Base64UrlTest, StrictRoundTrip) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00\x01"}) {
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
  }
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_FALSE(base64url_decode("Zm9v=").has_value());   // padding
  EXPECT_FALSE(base64url_decode("Zm9+").has_value());    // standard alphabet
  EXPECT_FALSE(base64url_decode("Z").has_value());       // impossible length
  EXPECT_FALSE(base64url_decode("Zh").has_value());      // non-zero trailing bits
  EXPECT_EQ(base64url_decode("Zg"), std::optional<std::string>("f"));
}

}  // namespace
}  // namespace corvane::auth
