#pragma once
// The one UTF-8 checker of the system: a fast yes/no check, the same check that says where
// the first fault lies (for error texts), lossy repair, and decoding of one code point.
// Valid means: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF,
// no truncated sequence.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::util {

// True when the bytes form valid UTF-8. Runs of ASCII are checked eight bytes at a time.
bool valid_utf8(std::string_view text);

// Where the first fault of a text lies.
struct Utf8Fault {
  std::size_t valid_up_to = 0;   // bytes before the fault that are valid
  std::optional<int> error_len;  // length of the invalid sequence; none: the input ends inside one
  // "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I"
  std::string describe() const;
};
// Nothing when the text is valid UTF-8, else its first fault.
std::optional<Utf8Fault> check_utf8(std::string_view text);

// The text with each invalid sequence (and a truncated one at the end) replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Decodes the sequence that starts at text[i]: its length, with the code point in *cp, or 0
// when no valid sequence starts there.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t* cp);

}  // namespace corvane::util
