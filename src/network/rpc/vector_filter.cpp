#include "network/rpc/vector_filter.h"

#include <fmt/format.h>

namespace corvane::rpc {
namespace {

enum Op { kEq = 0, kNe = 1, kLt = 2, kLe = 3, kGt = 4, kGe = 5 };

bool is_number(const v1::VectorFilterValue& v) {
  return v.value_case() == v1::VectorFilterValue::kIntValue || v.value_case() == v1::VectorFilterValue::kDoubleValue;
}

double as_double(const v1::VectorFilterValue& v) {
  return v.value_case() == v1::VectorFilterValue::kIntValue ? static_cast<double>(v.int_value()) : v.double_value();
}

bool equal(const v1::VectorFilterValue& a, const v1::VectorFilterValue& b) {
  if (is_number(a) && is_number(b)) return as_double(a) == as_double(b);
  if (a.value_case() != b.value_case()) return false;
  switch (a.value_case()) {
    case v1::VectorFilterValue::kStringValue:
      return a.string_value() == b.string_value();
    case v1::VectorFilterValue::kBoolValue:
      return a.bool_value() == b.bool_value();
    default:
      return false;  // neither holds a value
  }
}

bool condition_matches(const v1::VectorFilterCondition& c, const AttributeLookup& lookup) {
  const v1::VectorFilterValue* attr = lookup(c.field());
  if (attr == nullptr) return false;
  const v1::VectorFilterValue& constant = c.value();
  switch (c.op()) {
    case kEq:
      return equal(*attr, constant);
    case kNe:
      return !equal(*attr, constant);
    case kLt:
    case kLe:
    case kGt:
    case kGe: {
      if (!is_number(*attr) || !is_number(constant)) return false;
      double l = as_double(*attr), r = as_double(constant);
      switch (c.op()) {
        case kLt:
          return l < r;
        case kLe:
          return l <= r;
        case kGt:
          return l > r;
        default:
          return l >= r;
      }
    }
    default:
      return false;
  }
}

}  // namespace

Status validate_filter(const v1::VectorFilter& filter) {
  switch (filter.node_case()) {
    case v1::VectorFilter::kCondition: {
      const auto& c = filter.condition();
      if (c.op() < kEq || c.op() > kGe) return absl::InvalidArgumentError(fmt::format("unknown filter op {}", c.op()));
      if (!c.has_value() || c.value().value_case() == v1::VectorFilterValue::VALUE_NOT_SET) {
        return absl::InvalidArgumentError("filter condition missing value");
      }
      return Status();
    }
    case v1::VectorFilter::kAndGroup:
      for (const auto& child : filter.and_group().filters()) CORVANE_RETURN_IF_ERROR(validate_filter(child));
      return Status();
    case v1::VectorFilter::kOrGroup:
      for (const auto& child : filter.or_group().filters()) CORVANE_RETURN_IF_ERROR(validate_filter(child));
      return Status();
    case v1::VectorFilter::NODE_NOT_SET:
      break;
  }
  return absl::InvalidArgumentError("empty filter node");
}

bool filter_matches(const v1::VectorFilter& filter, const AttributeLookup& lookup) {
  switch (filter.node_case()) {
    case v1::VectorFilter::kCondition:
      return condition_matches(filter.condition(), lookup);
    case v1::VectorFilter::kAndGroup:
      for (const auto& child : filter.and_group().filters()) {
        if (!filter_matches(child, lookup)) return false;
      }
      return true;
    case v1::VectorFilter::kOrGroup:
      for (const auto& child : filter.or_group().filters()) {
        if (filter_matches(child, lookup)) return true;
      }
      return false;
    case v1::VectorFilter::NODE_NOT_SET:
      break;
  }
  return false;
}

}  // namespace corvane::rpc
