#pragma once
// Guarded JSON parsing for input that comes from outside: bounded nesting (checked before any
// document is built) and, where asked, no repeated keys in an object. Never throws.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::auth {

struct JsonReadOptions {
  size_t max_depth = 512;  // nesting of objects and arrays; deeper input is rejected
  bool reject_duplicate_keys = false;
};

// The parsed document, or nullopt with *error (when given) saying why.
std::optional<nlohmann::json> read_json(std::string_view text, const JsonReadOptions& options,
                                        std::string* error = nullptr);

}  // namespace corvane::auth
