#pragma once
// The calling principal of a data-plane request, as built from verified token claims.
#include <optional>
#include <string>
#include <vector>

#include "auth/internal_token.h"

namespace corvane::auth {

struct CallerIdentity {
  std::vector<std::string> teams;
  std::string namespace_name;
  std::string database;
  std::optional<std::string> agent_id;
  bool admin = false;
};

inline CallerIdentity caller_from_claims(const InternalClaims& c) {
  return CallerIdentity{c.tms, c.ns, c.db, c.aid, c.adm};
}

}  // namespace corvane::auth
