// Small files read whole (a key, a secret), and written whole (a run's record).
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

// Replaces the file at path with content, so that a reader sees the old file or the new one,
// never a part: written to a new file beside it, flushed, then renamed over it, readable by
// all (0644: it is for monitoring, which runs as another user). Fails with "cannot write
// \"path\": <reason>", leaving no temporary file behind.
Status replaceFile(const std::string& path, std::string_view content);

}  // namespace platform
