#pragma once
// Checking and evaluating the filter trees of vector searches against the typed attributes
// stored with each vector.
#include <functional>
#include <string_view>

#include "corvane/v1/records.pb.h"
#include "util/status.h"

namespace corvane::rpc {

// INVALID_ARGUMENT "empty filter node", "unknown filter op {}" or "filter condition missing
// value" for the first faulty node, children of And/Or taken in order.
Status validate_filter(const v1::VectorFilter& filter);

// Looks up one attribute of a vector; nullptr when the vector has no such attribute.
using AttributeLookup = std::function<const v1::VectorFilterValue*(std::string_view key)>;

// Whether a vector with the given attributes passes `filter`. A missing attribute never
// matches (not even "not equal"); numbers compare as doubles; values of different kinds are
// never equal; ordering comparisons need two numbers.
bool filter_matches(const v1::VectorFilter& filter, const AttributeLookup& lookup);

}  // namespace corvane::rpc
