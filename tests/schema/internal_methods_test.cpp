#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "schema/method_list.h"

namespace corvane::schema {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

CallKind kind_of(const MethodDescriptor& m) {
  if (m.client_streaming() && m.server_streaming()) return CallKind::kBidiStreaming;
  if (m.client_streaming()) return CallKind::kClientStreaming;
  if (m.server_streaming()) return CallKind::kServerStreaming;
  return CallKind::kUnary;
}

TEST(InternalMethods, EveryEntryMatchesTheDescriptorPool) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  ASSERT_FALSE(internal_methods().empty());
  for (const MethodInfo& m : internal_methods()) {
    SCOPED_TRACE(method_path(m));
    const ServiceDescriptor* svc = pool->FindServiceByName(std::string(m.service));
    ASSERT_NE(svc, nullptr);
    const MethodDescriptor* md = svc->FindMethodByName(std::string(m.method));
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->input_type()->full_name(), m.request);
    EXPECT_EQ(md->output_type()->full_name(), m.reply);
    EXPECT_EQ(kind_of(*md), m.kind);
  }
}

TEST(InternalMethods, ServicesAreCompleteContiguousAndInDefinitionOrder) {
  const std::map<std::string_view, int> expected{
      {kRaftService, 6}, {kMetadataRaftService, 3}, {kTollwenService, 9}};
  size_t total = 0;
  for (const auto& [name, count] : expected) {
    SCOPED_TRACE(std::string(name));
    const ServiceDescriptor* svc =
        DescriptorPool::generated_pool()->FindServiceByName(std::string(name));
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->method_count(), count);
    auto list = methods_of(name);
    ASSERT_EQ(list.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(list[i].method, svc->method(i)->name());
    total += list.size();
  }
  // methods_of returns one contiguous run; if a service were split, the sum would fall short.
  EXPECT_EQ(total, internal_methods().size());
}

TEST(InternalMethods, StreamingKindsAndPaths) {
  std::map<std::string, CallKind> streaming;
  for (const MethodInfo& m : internal_methods()) {
    if (m.kind != CallKind::kUnary) streaming[method_path(m)] = m.kind;
  }
  const std::map<std::string, CallKind> want{
      {"/corvane.v1.RaftService/InstallSnapshotStream", CallKind::kClientStreaming},
      {"/corvane.v1.Tollwen/SubscribeShardEvents", CallKind::kServerStreaming}};
  EXPECT_EQ(streaming, want);
}

}  // namespace
}  // namespace corvane::schema
