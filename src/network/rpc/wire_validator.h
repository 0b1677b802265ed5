#pragma once
// Checks the wire form of a protobuf message against its descriptor before the message is
// parsed, and words every fault the way all peers of the system word it:
//
//   "failed to decode Protobuf message: " + "<Message>.<field>: " per level, innermost first,
//   + the cause ("invalid varint", "buffer underflow", "invalid wire type: Varint (expected
//   LengthDelimited)", ...).
//
// libprotobuf's own parser is more lenient (a known field with the wrong wire type becomes an
// unknown field, strings are not checked for UTF-8 in every mode) and its errors carry no
// field path, so every request and reply goes through this check first.
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "util/status.h"

namespace corvane::rpc {

inline constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message: ";
// A top-level message starts with this nesting budget; each nested message or skipped group
// takes one from its parent's, and one that would start with 0 is refused.
inline constexpr int kRecursionBudget = 100;

struct WireCheck {
  // The message holds field numbers its descriptor does not declare; they are skipped.
  bool has_unknown_fields = false;
};

// OK when `data` decodes as `type`; otherwise INTERNAL with the full decode text.
Status validate_wire(const google::protobuf::Descriptor* type, std::string_view data,
                     WireCheck* check = nullptr);

// True for the entry type of a map field. The schema declares its maps as nested
// `<Field>Entry { key = 1; value = 2; }` messages behind a repeated field of the enclosing type
// (the wire form of a protobuf map), so protobuf's own map-entry mark is never set on them; a
// type with that shape, nested in a type that holds it in a repeated field named after it, is
// marked here. Faults inside an entry name the map field, not the entry.
bool is_map_entry_type(const google::protobuf::Descriptor* type);

}  // namespace corvane::rpc
