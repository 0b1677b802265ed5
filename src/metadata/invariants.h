// Consistency checks between the column-family registry, the shard map and the graph-index registry.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "metadata/types.h"

namespace corvane::metadata {

enum class InvariantKind { Inv1, Inv2, Inv3, Inv4, Inv5, Inv6 };
const char* invariant_label(InvariantKind k);

struct InvariantViolation {
  std::string subject;
  std::string detail;
  InvariantKind kind;
};

std::vector<InvariantViolation> check_registry_invariants(const MetadataState& st);
// Logs every finding and sets the gauge corvane_metadata_registry_invariant_violations{invariant}
// of each label this check owns ("inv4" only when owns_inv4).
void report_invariant_violations(const std::vector<InvariantViolation>& v, const std::string& context, bool owns_inv4);
std::vector<InvariantViolation> check_physical_cfs(const std::set<std::string>& reported, const MetadataState& st);
void report_physical_orphans(const std::vector<InvariantViolation>& v, const std::string& context);

}  // namespace corvane::metadata
