#include "auth/scope.h"

#include <gtest/gtest.h>

namespace corvane::auth {
namespace {

CallerIdentity caller(std::vector<std::string> teams, std::optional<std::string> agent = {},
                      bool admin = false) {
  CallerIdentity c;
  c.teams = std::move(teams);
  c.agent_id = std::move(agent);
  c.admin = admin;
  return c;
}

ScopeTag tag(ScopeLevel scope, std::string owner, std::vector<FieldRule> rules = {}) {
  return ScopeTag{scope, std::move(owner), std::move(rules)};
}

using K = ScopeDecision::Kind;

TEST(ScopeTest, RecordVisibility) {
  const std::string content = R"({"x":1})";
  struct Case {
    const char* name;
    CallerIdentity who;
    ScopeTag tag;
    std::optional<K> want;  // nullopt: hidden
  };
  const Case cases[] = {
      {"team_member", caller({"t0", "t1"}), tag(ScopeLevel::Team, "t1"), K::Allowed},
      {"team_outsider", caller({}), tag(ScopeLevel::Team, "t1"), std::nullopt},
      {"team_admin_outsider", caller({}, {}, true), tag(ScopeLevel::Team, "t1"), K::AdminBypass},
      {"team_prefix_is_not_member", caller({"t"}), tag(ScopeLevel::Team, "t1"), std::nullopt},
      {"private_owner", caller({}, "a7"), tag(ScopeLevel::Private, "a7"), K::Allowed},
      {"private_no_agent", caller({"a7"}), tag(ScopeLevel::Private, "a7"), std::nullopt},
      {"private_admin_no_agent", caller({}, {}, true), tag(ScopeLevel::Private, "a7"),
       K::AdminBypass},
      {"world", caller({}), tag(ScopeLevel::World, ""), K::Allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decide_scope_access(c.who, c.tag, content);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(r->decision.kind, *c.want);
      EXPECT_EQ(r->content, content);
    }
  }
}

TEST(ScopeTest, FieldRules) {
  const FieldRule team_ax{"/a/x", ScopeLevel::Team};
  struct Case {
    const char* name;
    CallerIdentity who;
    std::vector<FieldRule> rules;
    std::string content;
    std::optional<K> want;  // nullopt: hidden
    std::vector<std::string> fields;
    std::string out;  // "" = content unchanged
  };
  const Case cases[] = {
      {"removes_member", caller({}), {team_ax}, R"({"b":1, "a":{"x":2}})", K::DeniedField,
       {"/a/x"}, R"({"a":{},"b":1})"},
      {"nothing_to_remove_keeps_bytes", caller({}), {team_ax}, R"({"b": 1, "a": {"y": 1}})",
       K::Allowed, {}, ""},
      {"array_rule_twice", caller({}),
       {{"/list/0", ScopeLevel::Team}, {"/list/0", ScopeLevel::Team}}, R"({"list":[1,2,3]})",
       K::DeniedField, {"/list/0", "/list/0"}, R"({"list":[3]})"},
      // A pointer without its leading "/" names nothing that can be cut: fail closed.
      {"no_leading_slash", caller({}), {{"list/0", ScopeLevel::Team}}, R"({"list":[1]})",
       std::nullopt, {}, ""},
      {"no_leading_slash_after_a_good_rule", caller({}),
       {{"/a", ScopeLevel::Team}, {"secret", ScopeLevel::Team}}, R"({"a":1,"secret":2})", std::nullopt, {}, ""},
      {"no_leading_slash_reached", caller({"t1"}), {{"list/0", ScopeLevel::Team}}, R"({"list":[1]})",
       K::Allowed, {}, ""},
      {"escaped_slash", caller({}), {{"/a~1b", ScopeLevel::Private}}, R"({"a/b":1,"a":{"b":2}})",
       K::DeniedField, {"/a~1b"}, R"({"a":{"b":2}})"},
      {"escaped_tilde", caller({}), {{"/a~01", ScopeLevel::Private}}, R"({"a~1":1,"a/":2})",
       K::DeniedField, {"/a~01"}, R"({"a/":2})"},
      {"plus_index", caller({}), {{"/l/+1", ScopeLevel::Team}}, R"({"l":[1,2,3]})",
       K::DeniedField, {"/l/+1"}, R"({"l":[1,3]})"},
      {"bad_indexes", caller({}),
       {{"/l/-1", ScopeLevel::Team}, {"/l/01x", ScopeLevel::Team}, {"/l/+", ScopeLevel::Team},
        {"/l/3", ScopeLevel::Team}, {"/l/99999999999999999999", ScopeLevel::Team}},
       R"({"l":[1,2,3]})", K::Allowed, {}, ""},
      {"empty_key_member", caller({}), {{"/", ScopeLevel::Team}}, R"({"":1,"k":2})",
       K::DeniedField, {"/"}, R"({"k":2})"},
      {"rule_reached_by_team", caller({"t1"}), {team_ax}, R"({"a":{"x":2}})", K::Allowed, {}, ""},
      {"private_rule_for_owner_agent", caller({}, "t1"), {{"/a", ScopeLevel::Private}},
       R"({"a":1})", K::Allowed, {}, ""},
      {"admin_sees_all", caller({}, {}, true), {team_ax}, R"({"a":{"x":2}})", K::Allowed, {}, ""},
      {"empty_content", caller({}), {team_ax}, "", K::Allowed, {}, ""},
      // Fail closed: a denying rule that cannot be applied hides the record.
      {"not_json_with_denying_rule", caller({}), {team_ax}, "plain text a.x=2", std::nullopt, {},
       ""},
      {"not_json_rule_reached", caller({"t1"}), {team_ax}, "plain text", K::Allowed, {}, ""},
      {"whole_document_rule", caller({}), {{"", ScopeLevel::Team}}, R"({"a":1})", std::nullopt, {},
       ""},
      {"whole_document_rule_reached", caller({"t1"}), {{"", ScopeLevel::Team}}, R"({"a":1})",
       K::Allowed, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decide_scope_access(c.who, tag(ScopeLevel::World, "t1", c.rules), c.content);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (!r) continue;
    EXPECT_EQ(r->decision.kind, *c.want);
    EXPECT_EQ(r->decision.fields, c.fields);
    EXPECT_EQ(r->content, c.out.empty() ? c.content : c.out);
  }
}

TEST(ScopeTest, DeepDocumentsAreNotJson) {
  const FieldRule rule{"/a", ScopeLevel::Team};
  auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  auto ok = decide_scope_access(caller({}), tag(ScopeLevel::World, "t1", {rule}), nested(512));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->decision.kind, K::Allowed);
  EXPECT_FALSE(
      decide_scope_access(caller({}), tag(ScopeLevel::World, "t1", {rule}), nested(513)).has_value());
  // Far deeper input neither recurses nor builds a tree.
  EXPECT_FALSE(decide_scope_access(caller({}), tag(ScopeLevel::World, "t1", {rule}),
                                   std::string(1 << 20, '['))
                   .has_value());
  auto reached = decide_scope_access(caller({"t1"}), tag(ScopeLevel::World, "t1", {rule}),
                                     nested(100000));
  ASSERT_TRUE(reached.has_value());
  EXPECT_EQ(reached->decision.kind, K::Allowed);
}

TEST(ScopeTest, SplitJsonPointer) {
  EXPECT_EQ(split_json_pointer("/a/x"), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(split_json_pointer("/"), (std::vector<std::string>{""}));
  EXPECT_EQ(split_json_pointer(""), (std::vector<std::string>{}));
  EXPECT_EQ(split_json_pointer("/a~1b/~0"), (std::vector<std::string>{"a/b", "~"}));
  EXPECT_EQ(split_json_pointer("/a~01"), (std::vector<std::string>{"a~1"}));
  EXPECT_EQ(split_json_pointer("//x/"), (std::vector<std::string>{"", "x", ""}));
}

TEST(ScopeTest, JsonForms) {
  ScopeTag t = tag(ScopeLevel::Team, "t1", {{"/a", ScopeLevel::Private}});
  EXPECT_EQ(t.to_json(),
            R"({"scope":"team","owner":"t1","field_acl":[{"json_pointer":"/a","min_scope":"private"}]})");
  EXPECT_EQ(*ScopeTag::from_json(t.to_json()), t);
  auto defaults = ScopeTag::from_json(R"({"scope":"world","other":1})");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(*defaults, tag(ScopeLevel::World, ""));
  EXPECT_FALSE(ScopeTag::from_json(R"({"owner":"x"})").ok());
  EXPECT_FALSE(ScopeTag::from_json(R"({"scope":"galaxy"})").ok());

  const ScopeDecision decisions[] = {{K::Allowed, {}}, {K::DeniedScope, {}},
                                     {K::DeniedField, {"/a/x", "/b"}}, {K::AdminBypass, {}}};
  const char* json[] = {R"({"kind":"allowed"})", R"({"kind":"denied_scope"})",
                        R"({"kind":"denied_field","fields":["/a/x","/b"]})",
                        R"({"kind":"admin_bypass"})"};
  const char* debug[] = {"Allowed", "DeniedScope", R"(DeniedField { fields: ["/a/x", "/b"] })",
                         "AdminBypass"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(decisions[i].to_json(), json[i]);
    EXPECT_EQ(*ScopeDecision::from_json(json[i]), decisions[i]);
    EXPECT_EQ(decisions[i].debug_string(), debug[i]);
  }
  EXPECT_FALSE(ScopeDecision::from_json(R"({"kind":"denied_field"})").ok());
  EXPECT_FALSE(ScopeDecision::from_json(R"({"kind":"maybe"})").ok());
  EXPECT_FALSE(ScopeDecision::from_json(R"({})").ok());

  // Bytes that are not UTF-8 are written as U+FFFD rather than throwing out of the writer.
  EXPECT_EQ(tag(ScopeLevel::Private, "a\xff").to_json(),
            "{\"scope\":\"private\",\"owner\":\"a\xef\xbf\xbd\",\"field_acl\":[]}");
  EXPECT_EQ((ScopeDecision{K::DeniedField, {"/\xc3"}}.to_json()),
            "{\"kind\":\"denied_field\",\"fields\":[\"/\xef\xbf\xbd\"]}");
}

}  // namespace
}  // namespace corvane::auth
