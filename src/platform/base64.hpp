// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL alphabet without.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Encodes bytes as standard Base64 with "=" filling the last group; never fails.
std::string base64Encode(std::string_view bytes);

// Encodes bytes with the URL and file name alphabet ("-" and "_" for "+" and "/") and no "="
// padding, as JSON Web Tokens write their parts; never fails.
std::string base64UrlEncode(std::string_view bytes);

}  // namespace platform
