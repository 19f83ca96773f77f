// The .env reader: name and value lines merged into the process environment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct DotenvResult {
  bool ok = false;
  std::string error;                                         // why the file was refused, when !ok
  std::vector<std::pair<std::string, std::string>> entries;  // in first-appearance order
};

// Parses the whole text of a .env file; a malformed line or an over-long line refuses it whole.
DotenvResult parseDotenv(std::string_view text);

// Reads the file at path and, when it parses, sets each name in the environment unless a
// variable of that name already exists. Returns false, applying nothing, when the file is
// absent, unreadable or refused.
bool loadDotenv(const std::string& path);

}  // namespace platform
