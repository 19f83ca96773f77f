// URL helpers: validation as the program's URL parser sees it, and percent-encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Checks the URL for what makes it unparseable here: a control character or a malformed
// percent escape. Gives the error text `parse "URL": reason`, or nothing when it is usable.
std::optional<std::string> urlParseError(std::string_view url);

// Escapes one URL path segment: letters, digits and "-._~$&+:=@" stay; every other byte,
// "/", ";", ",", "?" and the blank among them, becomes %XX with upper-case hexadecimal digits.
// A segment that is exactly "." or ".." has its dots escaped too, so it stays one segment.
std::string escapePathSegment(std::string_view segment);

// "scheme://host[:port]" of an absolute URL, or nothing when it has no scheme or host.
std::optional<std::string> urlOrigin(std::string_view url);

// The text in double quotes with control characters, quotes and backslashes escaped, as
// error texts print URLs.
std::string quoteForLog(std::string_view text);

}  // namespace platform
