#pragma once
// Base64url without padding (RFC 4648 section 5), as used by the compact form of JSON Web
// Tokens. The decoder is strict: it rejects padding, characters outside the alphabet, a length
// that no encoding produces and unused trailing bits that are not zero, so every byte string
// has exactly one accepted text.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::auth {

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace corvane::auth
