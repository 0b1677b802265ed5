#include "schema/method_list.h"

namespace corvane::schema {

// Filled in with Corvane and AgentStateService.
std::span<const MethodInfo> public_methods() { return {}; }

}  // namespace corvane::schema
