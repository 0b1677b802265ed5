// libFuzzer target for the parsers of outside input in token and scope checks: token
// verification, the claims reader, base64url, scope tags and decisions, and field redaction.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/base64url.h"
#include "auth/internal_token.h"
#include "auth/json_reader.h"
#include "auth/scope.h"

using namespace corvane::auth;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const InternalTokenKeys& keys() {
  static const InternalTokenKeys k =
      *InternalTokenKeys::from_secret("fuzzing-secret-of-at-least-32-bytes!");
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto d = base64url_decode(in)) check(base64url_encode(*d) == in);

  (void)verify_internal_token_at(keys(), in, 1'800'000'000);
  // The same bytes as a correctly signed payload reach every claim check.
  std::string signing = base64url_encode(R"({"alg":"HS256"})") + "." + base64url_encode(in);
  const std::string token = signing + "." + base64url_encode(keys().sign(signing));
  auto r = verify_internal_token_at(keys(), token, 1'800'000'000);
  if (auto* c = std::get_if<InternalClaims>(&r)) {
    auto again = InternalClaims::from_json(c->to_json());
    check(again.ok() && *again == *c);
  }

  if (auto tag = ScopeTag::from_json(in); tag.ok()) {
    auto again = ScopeTag::from_json(tag->to_json());
    check(again.ok() && *again == *tag);
  }
  if (auto d = ScopeDecision::from_json(in); d.ok()) {
    auto again = ScopeDecision::from_json(d->to_json());
    check(again.ok() && *again == *d);
  }

  CallerIdentity caller;
  caller.teams = {"t2"};
  const ScopeTag tag{ScopeLevel::World,
                     "t1",
                     {{"/a", ScopeLevel::Team}, {"/b/0", ScopeLevel::Private}, {"/c/~1x", ScopeLevel::Team}}};
  auto access = decide_scope_access(caller, tag, in);
  if (access && access->decision.kind == ScopeDecision::Kind::DeniedField) {
    check(read_json(access->content, {}).has_value());
  }
  return 0;
}
