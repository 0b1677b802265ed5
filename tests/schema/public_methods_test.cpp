#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "corvane/v1/agent_service.pb.h"
#include "corvane/v1/corvane_service.pb.h"
#include "schema/method_list.h"

namespace corvane::schema {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Referencing a file's descriptor table links its descriptors (and, through its imports, every
// message it names) into the binary.
const FileDescriptor* load(const google::protobuf::internal::DescriptorTable& table) {
  return DescriptorPool::generated_pool()->FindFileByName(table.filename);
}

TEST(PublicMethods, ServicesHaveExactlyTheListedMethods) {
  ASSERT_NE(load(descriptor_table_corvane_2fv1_2fcorvane_5fservice_2eproto), nullptr);
  ASSERT_NE(load(descriptor_table_corvane_2fv1_2fagent_5fservice_2eproto), nullptr);
  const auto* pool = DescriptorPool::generated_pool();

  struct Expect {
    std::string_view service;
    int count;
  };
  for (const Expect& e : {Expect{kCorvaneService, 135}, Expect{kAgentStateService, 45}}) {
    SCOPED_TRACE(std::string(e.service));
    const auto* svc = pool->FindServiceByName(std::string(e.service));
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->method_count(), e.count);
    EXPECT_EQ(static_cast<int>(methods_of(e.service).size()), e.count);
  }
  EXPECT_EQ(public_methods().size(), 135u + 45u);
}

TEST(PublicMethods, EveryListedMethodMatchesTheDescriptor) {
  load(descriptor_table_corvane_2fv1_2fcorvane_5fservice_2eproto);
  load(descriptor_table_corvane_2fv1_2fagent_5fservice_2eproto);
  const auto* pool = DescriptorPool::generated_pool();
  std::set<std::string> paths;
  for (const MethodInfo& m : public_methods()) {
    const std::string path = method_path(m);
    SCOPED_TRACE(path);
    EXPECT_TRUE(paths.insert(path).second) << "listed twice";
    const auto* svc = pool->FindServiceByName(std::string(m.service));
    ASSERT_NE(svc, nullptr);
    const auto* md = svc->FindMethodByName(std::string(m.method));
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->input_type()->full_name(), m.request);
    EXPECT_EQ(md->output_type()->full_name(), m.reply);
    EXPECT_FALSE(md->client_streaming());
    EXPECT_EQ(md->server_streaming(), m.kind == CallKind::kServerStreaming);
    EXPECT_NE(m.kind, CallKind::kClientStreaming);
    EXPECT_NE(m.kind, CallKind::kBidiStreaming);
  }
}

TEST(PublicMethods, ServicesAreContiguousAndStreamingOnlyWhereExpected) {
  auto corvane = methods_of(kCorvaneService);
  auto agent = methods_of(kAgentStateService);
  ASSERT_FALSE(corvane.empty());
  ASSERT_FALSE(agent.empty());
  for (const auto& m : corvane) EXPECT_EQ(m.service, kCorvaneService);
  for (const auto& m : agent) EXPECT_EQ(m.service, kAgentStateService);

  std::set<std::string> streaming;
  for (const auto& m : public_methods()) {
    if (m.kind != CallKind::kUnary) streaming.insert(method_path(m));
  }
  EXPECT_EQ(streaming, (std::set<std::string>{"/corvane.v1.Corvane/SubscribeCommitted",
                                              "/corvane.v1.Corvane/AgentSubscribeWrites",
                                              "/corvane.v1.AgentStateService/WatchPrefix"}));
}

TEST(PublicMethods, AgentServiceSharesMessagesWithPublicCounterparts) {
  // Every agent method but the three of its own takes and returns the messages of the public
  // method with the "Agent" prefix (the team methods keep their names).
  const std::set<std::string_view> own = {"Traverse", "FindSimilarChains", "WatchPrefix"};
  int shared = 0;
  for (const auto& a : methods_of(kAgentStateService)) {
    if (own.count(a.method)) continue;
    std::string counterpart(a.method);
    if (!counterpart.starts_with("AgentTeam") && counterpart != "AgentManageTeamGrant") {
      counterpart = "Agent" + counterpart;
    }
    SCOPED_TRACE(counterpart);
    const MethodInfo* found = nullptr;
    for (const auto& c : methods_of(kCorvaneService)) {
      if (c.method == counterpart) found = &c;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->request, a.request);
    EXPECT_EQ(found->reply, a.reply);
    ++shared;
  }
  EXPECT_EQ(shared, 42);
}

}  // namespace
}  // namespace corvane::schema
