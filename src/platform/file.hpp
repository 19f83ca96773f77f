// Small files read whole: a key, a secret.
#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The bytes of the file at path, read whole. Fails with "cannot read \"path\": <reason>" when it
// cannot be opened or read, and with "\"path\": <tooLarge>" as soon as it holds more than
// maxBytes, so that a wrong path (a device, a log) is not read without end.
Result<std::string> readSmallFile(const std::string& path, std::size_t maxBytes,
                                  std::string_view tooLarge);

}  // namespace platform
