#pragma once
// Map fields of the corvane.v1 schema are declared as repeated {key = 1; value = 2} entry messages
// (same wire form as a protobuf map) so that a key or value at its default is left out of its
// entry. These helpers move such fields to and from ordinary maps.
//
//   std::map<std::string, float> w = schema::read_map<std::map<std::string, float>>(doc.weights());
//   schema::write_map(w, doc.mutable_weights());
#include <type_traits>

#include <google/protobuf/message_lite.h>
#include <google/protobuf/repeated_ptr_field.h>

namespace corvane::schema {

// Reads entries into `Map` (std::map, std::unordered_map, ...). A later entry with the same key
// replaces the earlier one. A missing key reads as the empty string, a missing value as its
// default (for a message value: a message with nothing set).
template <typename Map, typename Entry>
Map read_map(const google::protobuf::RepeatedPtrField<Entry>& entries) {
  Map out;
  for (const Entry& e : entries) out.insert_or_assign(e.key(), e.value());
  return out;
}

// Replaces the entries with one entry per pair of `map`, in the map's iteration order. Keys and
// scalar values at their default are not written; a message value that encodes to nothing (for
// example a value whose oneof has no member set) is left out of its entry as well.
template <typename Map, typename Entry>
void write_map(const Map& map, google::protobuf::RepeatedPtrField<Entry>* entries) {
  entries->Clear();
  entries->Reserve(static_cast<int>(map.size()));
  for (const auto& [key, value] : map) {
    Entry* e = entries->Add();
    e->set_key(key);
    using Value = std::decay_t<decltype(value)>;
    if constexpr (std::is_base_of_v<google::protobuf::MessageLite, Value>) {
      if (value.ByteSizeLong() != 0) *e->mutable_value() = value;
    } else {
      e->set_value(value);
    }
  }
}

}  // namespace corvane::schema
