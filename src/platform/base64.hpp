// Standard Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Encodes bytes as standard Base64 with "=" filling the last group; never fails.
std::string base64Encode(std::string_view bytes);

}  // namespace platform
