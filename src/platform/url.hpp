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

// Escapes one value of an application/x-www-form-urlencoded body: letters, digits and "-._~"
// stay; every other byte becomes %XX with upper-case hexadecimal digits.
std::string escapeFormValue(std::string_view value);

// "scheme://host[:port]" of an absolute URL, or nothing when it has no scheme or host.
std::optional<std::string> urlOrigin(std::string_view url);

// The text in double quotes with control characters, quotes and backslashes escaped, as
// error texts print URLs.
std::string quoteForLog(std::string_view text);

// The path of an absolute URL as curl's URL parser reads it (dot segments removed, escapes
// kept), or nothing when curl refuses the URL.
std::optional<std::string> urlPath(std::string_view url);

// The text with the value of every query parameter of url called name replaced by "***",
// wherever "name=value" appears in it as written or as quoteForLog prints it. The query is
// read as text, so a URL that curl refuses is masked too.
std::string maskQueryParameter(std::string_view text, std::string_view url, std::string_view name);

}  // namespace platform
