// The JSON writer: values appended in compact form to a text, strings with our escaping.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Appends text as a JSON string: \" \\ \n \r \t, other controls as \u00xx, "<" ">" "&" as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, each byte of invalid UTF-8 as \ufffd.
// Never fails.
void appendJsonString(std::string& out, std::string_view text);

// Appends true or false.
inline void appendJsonBool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Appends the integer in decimal.
inline void appendJsonInteger(std::string& out, std::int64_t value) {
  char buf[24];
  const auto written = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, written.ptr);
}

}  // namespace platform
