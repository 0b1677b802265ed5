#pragma once
// Combines the merge operands of a key with its base value. Attached to a column family at
// creation; reads and flushes resolve operands through it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::engine {

class MergeOperator {
 public:
  virtual ~MergeOperator() = default;
  virtual const char* name() const = 0;
  // The value after applying the operands (oldest first) to the base (absent when the key had
  // none). None when the operator declines.
  virtual std::optional<std::string> full_merge(std::string_view key, const std::optional<std::string>& base,
                                                const std::vector<std::string>& operands) const = 0;
};

// Adds little-endian u64 operands to a little-endian u64 base (a missing or short base is 0).
class U64AddOperator final : public MergeOperator {
 public:
  const char* name() const override { return "u64add"; }
  std::optional<std::string> full_merge(std::string_view key, const std::optional<std::string>& base,
                                        const std::vector<std::string>& operands) const override;
};

// Appends the operands to the base, separated by `sep`.
class AppendOperator final : public MergeOperator {
 public:
  explicit AppendOperator(std::string sep = ",") : sep_(std::move(sep)) {}
  const char* name() const override { return "append"; }
  std::optional<std::string> full_merge(std::string_view key, const std::optional<std::string>& base,
                                        const std::vector<std::string>& operands) const override;

 private:
  std::string sep_;
};

}  // namespace corvane::engine
