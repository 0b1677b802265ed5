#pragma once
// Readers for settings taken from the process environment. None of them fails or logs:
// an unset variable, a value that is not valid UTF-8 and a malformed value all give the
// caller's default. Each call reads the environment again; a setting meant to stay fixed
// for the life of the process is cached by its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace corvane::util {

// The value of a variable, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Unsigned decimal number: ASCII digits with at most one leading '+', no white space,
// at most 18446744073709551615 (leading zeros allowed). Anything else gives nothing.
std::optional<uint64_t> parse_u64(std::string_view text);

// True exactly for "1", "on", "yes" and "true" after removing Unicode white space at both
// ends and folding ASCII letters to lower case.
bool is_truthy(std::string_view text);

// Unsigned number; unset, invalid or 0 gives the default. No range.
uint64_t env_u64(const char* name, uint64_t default_value);

// Unsigned number clamped to [min_value, max_value]; unset or invalid gives the default,
// which is clamped too. 0 is an ordinary value here. min_value > max_value is a
// programming error and stops the process.
uint64_t env_u64_clamped(const char* name, uint64_t default_value, uint64_t min_value,
                         uint64_t max_value);

// Flag: the default when unset or not UTF-8; otherwise is_truthy of the value, so a set
// variable that is not one of the four words reads as false whatever the default.
bool env_flag(const char* name, bool default_value = false);
inline bool env_bool(const char* name, bool default_value) { return env_flag(name, default_value); }
// Flag with default off.
inline bool env_enabled(const char* name) { return env_flag(name, false); }

// The text without Unicode white space (tab, line feed, space, U+00A0, U+3000, ...) at
// either end. Expects valid UTF-8.
std::string_view trim_space(std::string_view text);

}  // namespace corvane::util
