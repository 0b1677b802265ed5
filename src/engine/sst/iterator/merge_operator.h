#pragma once
// A column family's merge operator: folds merge operands into a value.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::engine {

class MergeOperator {
 public:
  virtual ~MergeOperator() = default;
  // Applies the operands (newest first) to the existing value (none when the key had no base).
  virtual std::optional<std::string> full_merge(std::string_view user_key, std::optional<std::string_view> existing,
                                                const std::vector<std::string_view>& operands) const = 0;
  // Combines two operands, `left` the newer one.
  virtual std::optional<std::string> partial_merge(std::string_view user_key, std::string_view left,
                                                   std::string_view right) const = 0;
};

}  // namespace corvane::engine
