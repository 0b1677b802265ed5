#pragma once
// The fixed order of tenant-key values, used wherever a set of tenants is written out (the
// tenant manifest of a vector index) so that the output does not depend on hash-set order.
//
// Each value is compared by a text key: "b:" + true/false, "n:" + the number zero-padded to 20
// digits, "s:" + the text unchanged. Keys compare as unsigned bytes, so booleans come first
// (false, true), then numbers in numeric order, then texts in UTF-8 byte order.
#include <cstdint>
#include <string>
#include <variant>

namespace corvane::engine {

using TenantId = std::variant<std::string, uint64_t, bool>;

std::string tenant_sort_key(const TenantId& id);
bool tenant_id_less(const TenantId& a, const TenantId& b);

}  // namespace corvane::engine
