#include "auth/scope.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/json_reader.h"
#include "util/env.h"

namespace corvane::auth {

namespace {

using json = nlohmann::json;

bool in_team(const CallerIdentity& caller, const std::string& owner) {
  return std::find(caller.teams.begin(), caller.teams.end(), owner) != caller.teams.end();
}

// Whether the caller reaches `level` for a record owned by `owner`.
bool reaches(const CallerIdentity& caller, ScopeLevel level, const std::string& owner) {
  switch (level) {
    case ScopeLevel::World:
      return true;
    case ScopeLevel::Team:
      return in_team(caller, owner);
    case ScopeLevel::Private:
      return caller.agent_id.has_value() && *caller.agent_id == owner;
  }
  return false;
}

// Removes the value named by the tokens; true when something was removed.
bool remove_at(json& root, const std::vector<std::string>& tokens) {
  if (tokens.empty()) return false;
  json* cur = &root;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (cur->is_object()) {
      auto it = cur->find(tokens[i]);
      if (it == cur->end()) return false;
      cur = &*it;
    } else if (cur->is_array()) {
      auto idx = util::parse_u64(tokens[i]);
      if (!idx || *idx >= cur->size()) return false;
      cur = &(*cur)[static_cast<size_t>(*idx)];
    } else {
      return false;
    }
  }
  const std::string& last = tokens.back();
  if (cur->is_object()) return cur->erase(last) > 0;
  if (cur->is_array()) {
    auto idx = util::parse_u64(last);
    if (!idx || *idx >= cur->size()) return false;
    cur->erase(static_cast<size_t>(*idx));
    return true;
  }
  return false;
}

std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Text built here may carry bytes that are not UTF-8; they are written as U+FFFD instead of
// making the JSON writer throw.
std::string dump_text(const nlohmann::ordered_json& o) {
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status bad(std::string what) { return absl::InvalidArgumentError(std::move(what)); }

Result<ScopeLevel> level_of(const json& v, const char* what) {
  if (!v.is_string()) return bad(fmt::format("{}: expected a scope level string", what));
  auto l = scope_level_from_name(v.get<std::string>());
  if (!l) return bad(fmt::format("{}: unknown scope level {}", what, v.dump()));
  return *l;
}

}  // namespace

std::string_view scope_level_name(ScopeLevel level) {
  switch (level) {
    case ScopeLevel::World:
      return "world";
    case ScopeLevel::Team:
      return "team";
    case ScopeLevel::Private:
      return "private";
  }
  return "world";
}

std::optional<ScopeLevel> scope_level_from_name(std::string_view name) {
  if (name == "world") return ScopeLevel::World;
  if (name == "team") return ScopeLevel::Team;
  if (name == "private") return ScopeLevel::Private;
  return std::nullopt;
}

std::string ScopeTag::to_json() const {
  nlohmann::ordered_json o;
  o["scope"] = std::string(scope_level_name(scope));
  o["owner"] = owner;
  o["field_acl"] = nlohmann::ordered_json::array();
  for (const auto& r : field_acl) {
    nlohmann::ordered_json rule;
    rule["json_pointer"] = r.json_pointer;
    rule["min_scope"] = std::string(scope_level_name(r.min_scope));
    o["field_acl"].push_back(std::move(rule));
  }
  return dump_text(o);
}

Result<ScopeTag> ScopeTag::from_json(std::string_view text) {
  std::string why;
  auto doc = read_json(text, {}, &why);
  if (!doc) return bad(fmt::format("scope tag: {}", why));
  if (!doc->is_object()) return bad("scope tag: expected a JSON object");
  ScopeTag tag;
  auto scope = doc->find("scope");
  if (scope == doc->end()) return bad("scope tag: missing field `scope`");
  CORVANE_ASSIGN_OR_RETURN(tag.scope, level_of(*scope, "scope tag"));
  if (auto it = doc->find("owner"); it != doc->end()) {
    if (!it->is_string()) return bad("scope tag: `owner` must be a string");
    tag.owner = it->get<std::string>();
  }
  if (auto it = doc->find("field_acl"); it != doc->end()) {
    if (!it->is_array()) return bad("scope tag: `field_acl` must be a list");
    for (const auto& r : *it) {
      if (!r.is_object()) return bad("scope tag: a field rule must be an object");
      auto ptr = r.find("json_pointer");
      auto min = r.find("min_scope");
      if (ptr == r.end() || !ptr->is_string()) {
        return bad("scope tag: field rule without a string `json_pointer`");
      }
      if (min == r.end()) return bad("scope tag: field rule without `min_scope`");
      FieldRule rule;
      rule.json_pointer = ptr->get<std::string>();
      CORVANE_ASSIGN_OR_RETURN(rule.min_scope, level_of(*min, "field rule"));
      tag.field_acl.push_back(std::move(rule));
    }
  }
  return tag;
}

std::string ScopeDecision::to_json() const {
  nlohmann::ordered_json o;
  switch (kind) {
    case Kind::Allowed:
      o["kind"] = "allowed";
      break;
    case Kind::DeniedScope:
      o["kind"] = "denied_scope";
      break;
    case Kind::DeniedField:
      o["kind"] = "denied_field";
      o["fields"] = fields;
      break;
    case Kind::AdminBypass:
      o["kind"] = "admin_bypass";
      break;
  }
  return dump_text(o);
}

Result<ScopeDecision> ScopeDecision::from_json(std::string_view text) {
  std::string why;
  auto doc = read_json(text, {}, &why);
  if (!doc) return bad(fmt::format("scope decision: {}", why));
  if (!doc->is_object()) return bad("scope decision: expected a JSON object");
  auto kind = doc->find("kind");
  if (kind == doc->end() || !kind->is_string()) {
    return bad("scope decision: missing field `kind`");
  }
  const std::string k = kind->get<std::string>();
  ScopeDecision d;
  if (k == "allowed") {
    d.kind = Kind::Allowed;
  } else if (k == "denied_scope") {
    d.kind = Kind::DeniedScope;
  } else if (k == "admin_bypass") {
    d.kind = Kind::AdminBypass;
  } else if (k == "denied_field") {
    d.kind = Kind::DeniedField;
    auto f = doc->find("fields");
    if (f == doc->end()) return bad("scope decision: missing field `fields`");
    if (!f->is_array()) return bad("scope decision: `fields` must be a list of strings");
    for (const auto& p : *f) {
      if (!p.is_string()) return bad("scope decision: `fields` must be a list of strings");
      d.fields.push_back(p.get<std::string>());
    }
  } else {
    return bad(fmt::format("scope decision: unknown kind `{}`", k));
  }
  return d;
}

std::string ScopeDecision::debug_string() const {
  switch (kind) {
    case Kind::Allowed:
      return "Allowed";
    case Kind::DeniedScope:
      return "DeniedScope";
    case Kind::AdminBypass:
      return "AdminBypass";
    case Kind::DeniedField:
      break;
  }
  std::string out = "DeniedField { fields: [";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(fields[i]);
  }
  return out + "] }";
}

std::vector<std::string> split_json_pointer(std::string_view pointer) {
  std::vector<std::string> out;
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t slash = pointer.find('/', start);
    const std::string_view piece =
        pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!first) {
      std::string token;
      for (size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] == '~' && i + 1 < piece.size() && piece[i + 1] == '1') {
          token.push_back('/');
          ++i;
        } else {
          token.push_back(piece[i]);
        }
      }
      std::string unescaped;
      for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '0') {
          unescaped.push_back('~');
          ++i;
        } else {
          unescaped.push_back(token[i]);
        }
      }
      out.push_back(std::move(unescaped));
    }
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<FieldRedaction> apply_field_rules(const CallerIdentity& caller, const ScopeTag& tag,
                                                std::string_view content) {
  FieldRedaction unchanged{std::string(content), {}};
  if (content.empty() || tag.field_acl.empty() || caller.admin) return unchanged;
  const bool any_denied = std::any_of(tag.field_acl.begin(), tag.field_acl.end(),
                                      [&](const FieldRule& r) {
                                        return !reaches(caller, r.min_scope, tag.owner);
                                      });
  if (!any_denied) return unchanged;

  auto doc = read_json(content, {kMaxContentDepth, /*reject_duplicate_keys=*/false});
  // A rule denies the caller something, and the content cannot be cut: hide it all.
  if (!doc) return std::nullopt;

  std::vector<std::string> removed;
  for (const FieldRule& rule : tag.field_acl) {
    if (reaches(caller, rule.min_scope, tag.owner)) continue;
    if (rule.json_pointer.empty()) return std::nullopt;  // the whole document is denied
    // A pointer without the leading "/" names no value that could be cut, and skipping it
    // would hand out what the rule protects: hide the record instead.
    if (rule.json_pointer.front() != '/') return std::nullopt;
    if (remove_at(*doc, split_json_pointer(rule.json_pointer))) removed.push_back(rule.json_pointer);
  }
  if (removed.empty()) return unchanged;
  try {
    return FieldRedaction{doc->dump(), std::move(removed)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ScopeAccess> decide_scope_access(const CallerIdentity& caller, const ScopeTag& tag,
                                               std::string_view content) {
  if (!reaches(caller, tag.scope, tag.owner)) {
    if (!caller.admin) return std::nullopt;
    return ScopeAccess{{ScopeDecision::Kind::AdminBypass, {}}, std::string(content)};
  }
  auto redacted = apply_field_rules(caller, tag, content);
  if (!redacted) return std::nullopt;
  if (redacted->removed.empty()) {
    return ScopeAccess{{ScopeDecision::Kind::Allowed, {}}, std::move(redacted->content)};
  }
  return ScopeAccess{{ScopeDecision::Kind::DeniedField, std::move(redacted->removed)},
                     std::move(redacted->content)};
}

}  // namespace corvane::auth
