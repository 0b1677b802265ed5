#pragma once
// Shared helpers of the compaction tests: an adding merge operator over decimal integers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sst/iterator/merge_operator.h"

namespace corvane::engine::compaction::testing {

class AddOperator final : public MergeOperator {
 public:
  std::optional<std::string> full_merge(std::string_view, std::optional<std::string_view> existing,
                                        const std::vector<std::string_view>& operands) const override {
    int64_t v = existing ? parse(*existing) : 0;
    for (auto o : operands) v += parse(o);
    return std::to_string(v);
  }
  std::optional<std::string> partial_merge(std::string_view, std::string_view left,
                                           std::string_view right) const override {
    return std::to_string(parse(left) + parse(right));
  }
  static int64_t parse(std::string_view s) {
    int64_t v = 0;
    bool neg = !s.empty() && s[0] == '-';
    for (size_t i = neg ? 1 : 0; i < s.size(); ++i) v = v * 10 + (s[i] - '0');
    return neg ? -v : v;
  }
};

}  // namespace corvane::engine::compaction::testing
