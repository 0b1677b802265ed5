#pragma once
// Merge operators the database ships: counters and appends.
#include <string>

#include "engine/sst/iterator/merge_operator.h"

namespace corvane::engine {

// Adds little-endian u64 operands to a little-endian u64 base (a missing or short base is 0).
class U64AddOperator final : public MergeOperator {
 public:
  std::optional<std::string> full_merge(std::string_view key, std::optional<std::string_view> existing,
                                        const std::vector<std::string_view>& operands) const override;
  std::optional<std::string> partial_merge(std::string_view key, std::string_view left,
                                           std::string_view right) const override;
};

// Appends the operands to the base, oldest first, separated by `sep`.
class AppendOperator final : public MergeOperator {
 public:
  explicit AppendOperator(std::string sep = ",") : sep_(std::move(sep)) {}
  std::optional<std::string> full_merge(std::string_view key, std::optional<std::string_view> existing,
                                        const std::vector<std::string_view>& operands) const override;
  std::optional<std::string> partial_merge(std::string_view key, std::string_view left,
                                           std::string_view right) const override;

 private:
  std::string sep_;
};

}  // namespace corvane::engine
