// The .env reader: name and value lines merged into the process environment.
#pragma once

#include "platform/result.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The name and value pairs of a .env file, in first-appearance order.
using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

// Parses the whole text of a .env file. A malformed line or an over-long line refuses it whole;
// the failure names the line ("line 3: ...").
Result<DotenvEntries> parseDotenv(std::string_view text);

enum class DotenvLoad {
  Loaded,  // read whole, parsed, and merged
  Absent,  // there is no file at path
};

// Reads the file at path and, when it parses, sets each name in the environment unless a
// variable of that name already exists. Fails, applying nothing, when the file exists but
// cannot be read, or is refused: the error is the system's reason, or the parser's ("line 3:
// ...").
Result<DotenvLoad> loadDotenv(const std::string& path);

}  // namespace platform
