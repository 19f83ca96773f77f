// URL helpers: validation as the program's URL parser sees it, the scheme, authority and origin
// of a URL, a request target on an origin, and percent-encoding.
#pragma once

#include "platform/bytes.hpp"
#include "platform/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Checks the URL for what makes it unparseable here: a control character or a malformed
// percent escape. Fails with the text `parse "URL": reason`.
Status checkUrl(std::string_view url);

// The scheme before the URL's first ":" when it is one (a letter, then letters, digits, "+",
// "-" or "."), else nothing.
std::optional<std::string_view> urlScheme(std::string_view url);

// True when the URL's scheme (see urlScheme) is the given one, written in lower case, whatever
// the URL's own case.
bool urlSchemeIs(std::string_view url, std::string_view lowerCaseScheme);

// An authority, "user:password@host:port", split at its last "@".
struct UrlAuthority {
  std::string_view userinfo;  // what comes before the last "@", when there is one
  std::string_view hostPort;  // the rest
  bool hasUserinfo = false;
};

// Splits the authority at the start of text (a URL after its "//"), which ends at the first
// "/", "?" or "#".
UrlAuthority urlAuthority(std::string_view text);

// The credentials in the userinfo of a URL ("scheme://user:password@host..."): the password as
// written, and the user name and password percent-decoded as they are sent.
struct UrlCredentials {
  std::string user;
  std::string password;
  std::string writtenPassword;
};

// The credentials of the URL, or nothing when its userinfo holds no password.
std::optional<UrlCredentials> urlCredentials(std::string_view url);

// Escapes one URL path segment: letters, digits and "-._~$&+:=@" stay; every other byte,
// "/", ";", ",", "?" and the blank among them, becomes %XX with upper-case hexadecimal digits.
// A segment that is exactly "." or ".." has its dots escaped too, so it stays one segment.
std::string escapePathSegment(std::string_view segment);

// Escapes one value of an application/x-www-form-urlencoded body: letters, digits and "-._~"
// stay; every other byte becomes %XX with the hexadecimal digits given (kHexDigitsUpper, what
// this program sends, or kHexDigitsLower).
std::string escapeFormValue(std::string_view value, const char* hexDigits = kHexDigitsUpper);

// The text with each "%XX" replaced by its byte; a "%" that starts no escape stays.
std::string percentDecode(std::string_view text);

// The values, as written, of the URL's query parameters called name, those with a value only.
std::vector<std::string_view> queryParameterValues(std::string_view url, std::string_view name);

// "scheme://host[:port]" of an absolute URL, the scheme in lower case, or nothing when it has
// no scheme or host, does not pass checkUrl, or names a host or port curl's URL parser refuses.
std::optional<std::string> urlOrigin(std::string_view url);

// The absolute URL of a request target, a path with its query if any, on the origin, as curl's
// URL parser builds it; nothing when curl refuses the origin or the target.
std::optional<std::string> urlOnOrigin(std::string_view origin, std::string_view target);

// The text in double quotes with control characters, quotes and backslashes escaped, as
// error texts print URLs.
std::string quoteForLog(std::string_view text);

// The path of an absolute URL as curl's URL parser reads it (dot segments removed, escapes
// kept), or nothing when curl refuses the URL.
std::optional<std::string> urlPath(std::string_view url);

// True when a segment of the path (what comes before any "?" or "#") is "." or "..", its dots
// written as they are or percent-encoded ("%2e", "%2E"), alone or before path parameters
// ("..;x"): a segment a client or a server may fold into its parent. A segment ends at "/",
// at a backslash and at their escapes "%2F" and "%5C" in either case, as servers that decode
// or fold them read it.
bool hasDotSegment(std::string_view path);

// The text with the value of every query parameter of url called name replaced by "***",
// wherever "name=value" appears in it as written or as quoteForLog prints it. The query is
// read as text, so a URL that curl refuses is masked too.
std::string maskQueryParameter(std::string_view text, std::string_view url, std::string_view name);

}  // namespace platform
