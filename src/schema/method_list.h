#pragma once
// The hand-kept list of every gRPC method the system serves or calls: service, method name,
// request and reply message names and the kind of call. Dispatch tables, default handlers and
// typed clients are generated from it; a test checks it against the generated descriptors.
#include <span>
#include <string>
#include <string_view>

namespace corvane::schema {

enum class CallKind { kUnary, kServerStreaming, kClientStreaming, kBidiStreaming };

struct MethodInfo {
  std::string_view service;  // full service name, e.g. "corvane.v1.Corvane"
  std::string_view method;   // method name exactly as on the wire, e.g. "Put"
  std::string_view request;  // full request message name, e.g. "corvane.v1.PutRequest"
  std::string_view reply;    // full reply (or stream item) message name
  CallKind kind;
};

inline constexpr std::string_view kCorvaneService = "corvane.v1.Corvane";
inline constexpr std::string_view kAgentStateService = "corvane.v1.AgentStateService";
inline constexpr std::string_view kRaftService = "corvane.v1.RaftService";
inline constexpr std::string_view kMetadataRaftService = "corvane.v1.MetadataRaftService";
inline constexpr std::string_view kTollwenService = "corvane.v1.Tollwen";

// Methods of corvane.v1.Corvane (135) and corvane.v1.AgentStateService (45).
std::span<const MethodInfo> public_methods();
// Methods of RaftService (6), MetadataRaftService (3) and Tollwen (9).
std::span<const MethodInfo> internal_methods();
// The methods of one service, in list order.
std::span<const MethodInfo> methods_of(std::string_view service);
// "/<service>/<method>".
std::string method_path(const MethodInfo& m);

}  // namespace corvane::schema
