#include "schema/method_list.h"

namespace corvane::schema {

// Filled in with RaftService, MetadataRaftService and Tollwen.
std::span<const MethodInfo> internal_methods() { return {}; }

}  // namespace corvane::schema
