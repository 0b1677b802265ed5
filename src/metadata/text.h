// Text helpers shared by the metadata codecs: UTF-8 checks, quoting and number rendering
// in the forms the error messages use, and UUID text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/types.h"
#include "util/utf8.h"

namespace corvane::metadata::text {

// UTF-8 checks are the system's one checker.
using util::check_utf8;
using util::Utf8Fault;
using util::utf8_lossy;

// `string "..."` quoting with escapes, as shown in "invalid type" messages.
std::string debug_quote(std::string_view s);

// Shortest round-trip float texts: plain decimal with ".0" for whole values (snapshot messages),
// and the compact JSON form that switches to an exponent for very large or small values.
std::string float_plain(double v);
std::string float_json(double v);   // for values read as f64
std::string float_json32(float v);  // for values written from f32

std::string uuid_to_string(const Uuid& u);
// Ok: the UUID; error: the parser's reason (without the "UUID parsing failed: " prefix).
bool uuid_parse(std::string_view s, Uuid* out, std::string* reason);

}  // namespace corvane::metadata::text
