#include "engine/batch/tenant_order.h"

#include <fmt/format.h>

namespace corvane::engine {

std::string tenant_sort_key(const TenantId& id) {
  if (const auto* s = std::get_if<std::string>(&id)) return "s:" + *s;
  if (const auto* n = std::get_if<uint64_t>(&id)) return fmt::format("n:{:020}", *n);
  return std::get<bool>(id) ? "b:true" : "b:false";
}

bool tenant_id_less(const TenantId& a, const TenantId& b) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned char.
  return tenant_sort_key(a) < tenant_sort_key(b);
}

}  // namespace corvane::engine
