#include "db/merge_operator.h"

#include <cstdint>
#include <cstring>

namespace corvane::engine {

namespace {
uint64_t read_u64(std::string_view s) {
  uint64_t v = 0;
  if (s.size() >= 8) std::memcpy(&v, s.data(), 8);
  return v;
}
}  // namespace

std::optional<std::string> U64AddOperator::full_merge(std::string_view, const std::optional<std::string>& base,
                                                      const std::vector<std::string>& operands) const {
  uint64_t v = base ? read_u64(*base) : 0;
  for (const auto& op : operands) v += read_u64(op);
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

std::optional<std::string> AppendOperator::full_merge(std::string_view, const std::optional<std::string>& base,
                                                      const std::vector<std::string>& operands) const {
  std::string out = base.value_or("");
  bool first = !base.has_value();
  for (const auto& op : operands) {
    if (!first) out += sep_;
    out += op;
    first = false;
  }
  return out;
}

}  // namespace corvane::engine
