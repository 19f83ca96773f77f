// Standard Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string base64Encode(std::string_view bytes);

}  // namespace platform
