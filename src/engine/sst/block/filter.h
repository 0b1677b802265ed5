#pragma once
// Bloom filters over user keys and the filter block that holds one filter per 2 KiB range of
// data-block offsets.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/db_error.h"

namespace corvane::engine::sst {

class FilterPolicy {
 public:
  virtual ~FilterPolicy() = default;
  virtual std::string debug_string() const = 0;
  virtual std::string_view name() const = 0;
  virtual std::string create_filter(const std::vector<std::string_view>& keys) const = 0;
  // False only when the key was certainly not among the filter's keys.
  virtual bool key_may_match(std::string_view key, std::string_view filter) const = 0;
};

inline constexpr std::string_view kBloomFilterName = "custom.BloomFilter";
// Name under which older tables stored their filter ("filter." + this).
inline constexpr std::string_view kLegacyFilterName = "bloomfilter";

class BloomFilterPolicy final : public FilterPolicy {
 public:
  explicit BloomFilterPolicy(uint32_t bits_per_key = 10, uint8_t k = 6) : bits_per_key_(bits_per_key), k_(k) {}
  std::string debug_string() const override;
  std::string_view name() const override { return kBloomFilterName; }
  std::string create_filter(const std::vector<std::string_view>& keys) const override;
  bool key_may_match(std::string_view key, std::string_view filter) const override;
  uint32_t bits_per_key() const { return bits_per_key_; }

 private:
  uint32_t bits_per_key_;
  uint8_t k_;
};

std::shared_ptr<const FilterPolicy> default_filter_policy();

inline constexpr uint8_t kFilterBaseLg = 11;

class FilterBlockBuilder {
 public:
  explicit FilterBlockBuilder(std::shared_ptr<const FilterPolicy> policy);
  // A data block starts at `block_offset`: emits filters up to its range.
  void start_block(uint64_t block_offset);
  void add_key(std::string_view user_key);
  std::string finish();
  const FilterPolicy& policy() const { return *policy_; }

 private:
  void generate_filter();

  std::shared_ptr<const FilterPolicy> policy_;
  std::string keys_;
  std::vector<uint32_t> starts_;
  std::string result_;
  std::vector<uint32_t> filter_offsets_;
};

class FilterBlockReader {
 public:
  // Errors (Corruption): "filter block too small", "filter block offset array start out of
  // range", "filter block offset out of range", "filter block offsets not monotonic".
  static DbResult<std::shared_ptr<const FilterBlockReader>> make(std::shared_ptr<const FilterPolicy> policy,
                                                                 std::string contents);
  bool key_may_match(uint64_t block_offset, std::string_view user_key) const;
  size_t filter_count() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }

 private:
  FilterBlockReader() = default;
  std::shared_ptr<const FilterPolicy> policy_;
  std::string contents_;
  std::vector<uint32_t> offsets_;
  uint8_t base_lg_ = kFilterBaseLg;
};

}  // namespace corvane::engine::sst
