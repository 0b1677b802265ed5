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
std::string write_u64(uint64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}
}  // namespace

std::optional<std::string> U64AddOperator::full_merge(std::string_view, std::optional<std::string_view> existing,
                                                      const std::vector<std::string_view>& operands) const {
  uint64_t v = existing ? read_u64(*existing) : 0;
  for (auto op : operands) v += read_u64(op);
  return write_u64(v);
}

std::optional<std::string> U64AddOperator::partial_merge(std::string_view, std::string_view left,
                                                         std::string_view right) const {
  return write_u64(read_u64(left) + read_u64(right));
}

std::optional<std::string> AppendOperator::full_merge(std::string_view, std::optional<std::string_view> existing,
                                                      const std::vector<std::string_view>& operands) const {
  std::string out(existing.value_or(""));
  bool first = !existing.has_value();
  for (auto it = operands.rbegin(); it != operands.rend(); ++it) {  // operands come newest first
    if (!first) out += sep_;
    out.append(it->data(), it->size());
    first = false;
  }
  return out;
}

std::optional<std::string> AppendOperator::partial_merge(std::string_view, std::string_view left,
                                                         std::string_view right) const {
  return std::string(right) + sep_ + std::string(left);
}

}  // namespace corvane::engine
