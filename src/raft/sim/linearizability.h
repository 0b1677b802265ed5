// Linearizability checker for histories of a key-value register with
// read, write and compare-and-set: Wing & Gong's search with Lowe's state
// cache, checking each key on its own (linearizability is local).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corvane::raft::sim {

enum class OpKind { Read, Write, Cas };

struct Op {
  int client = 0;
  OpKind kind = OpKind::Read;
  std::string key;
  std::string value;     // Write: the value written; Cas: the expected value
  std::string new_value; // Cas: the value to set
  uint64_t call = 0;     // invocation time
  uint64_t ret = kPending;  // response time; kPending when the outcome is unknown
  // Read: the value read ("" = never written); Write: "ok"; Cas: "ok" or
  // "fail". None when the outcome is unknown (the op may or may not have
  // taken effect).
  std::optional<std::string> output;
  static constexpr uint64_t kPending = std::numeric_limits<uint64_t>::max();
};

struct CheckResult {
  bool ok = true;
  std::string detail;  // the first key that fails, with its history size
};

// Checks one key's history (all ops must carry the same key).
bool check_register(const std::vector<Op>& ops);
// Splits by key and checks every key.
CheckResult check_history(const std::vector<Op>& ops);

}  // namespace corvane::raft::sim
