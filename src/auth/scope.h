#pragma once
// Visibility of agent records: a record carries a ScopeTag (world / team / private, an owner
// and per-field rules given as JSON pointers); decide_scope_access says whether a caller may see
// the record and cuts out the fields the caller may not see.
//
// Access control fails closed: when a rule denies the caller something that cannot be cut out
// (content that is not JSON, or a rule on the whole document) the record is hidden.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/caller_identity.h"
#include "util/status.h"

namespace corvane::auth {

enum class ScopeLevel : uint8_t { World = 0, Team = 1, Private = 2 };

std::string_view scope_level_name(ScopeLevel level);  // "world", "team", "private"
std::optional<ScopeLevel> scope_level_from_name(std::string_view name);

struct FieldRule {
  std::string json_pointer;
  ScopeLevel min_scope = ScopeLevel::World;
  bool operator==(const FieldRule&) const = default;
};

struct ScopeTag {
  ScopeLevel scope = ScopeLevel::World;
  std::string owner;  // a team id for team records, an agent id for private records
  std::vector<FieldRule> field_acl;
  bool operator==(const ScopeTag&) const = default;

  std::string to_json() const;  // keys in the order scope, owner, field_acl
  static Result<ScopeTag> from_json(std::string_view json);
};

struct ScopeDecision {
  enum class Kind { Allowed, DeniedScope, DeniedField, AdminBypass };
  Kind kind = Kind::Allowed;
  std::vector<std::string> fields;  // DeniedField: the removed pointers, in rule order
  bool operator==(const ScopeDecision&) const = default;

  std::string to_json() const;  // {"kind":"allowed"}, {"kind":"denied_field","fields":[...]}, ...
  static Result<ScopeDecision> from_json(std::string_view json);
  // Allowed, DeniedScope, DeniedField { fields: ["/a"] }, AdminBypass
  std::string debug_string() const;
};

struct ScopeAccess {
  ScopeDecision decision;
  std::string content;  // what the caller may see
};

// Content nested deeper than this is treated as not being JSON.
inline constexpr size_t kMaxContentDepth = 512;

// nullopt: the record is hidden from the caller (callers record DeniedScope for it).
std::optional<ScopeAccess> decide_scope_access(const CallerIdentity& caller, const ScopeTag& tag,
                                               std::string_view content);

struct FieldRedaction {
  std::string content;
  std::vector<std::string> removed;
};

// Applies the tag's field rules for the caller. nullopt when a rule denies the caller but cannot
// be enforced (content not JSON, or the pointer "" naming the whole document): the record must
// then be hidden.
std::optional<FieldRedaction> apply_field_rules(const CallerIdentity& caller, const ScopeTag& tag,
                                                std::string_view content);

// RFC 6901 reference tokens: split at "/", drop the piece before the leading "/", and unescape
// "~1" to "/" and then "~0" to "~".
std::vector<std::string> split_json_pointer(std::string_view pointer);

}  // namespace corvane::auth
