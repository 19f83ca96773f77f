// Shared helpers of the program: the configuration-error exit, Basic credentials, JSON PUT.
#pragma once

#include "platform/http.hpp"
#include "platform/json.hpp"

#include <string>
#include <string_view>

namespace quillmere {

// Writes the configuration-error message naming appName and ends the process with status 1.
[[noreturn]] void printHelpError();

// The body of a 2xx answer. A request that got no answer writes the HTTP client's error; any
// other status writes the status line naming method and url, the body, and the
// configuration-error message. Both end the process.
std::string bodyOrExit(std::string_view method, const std::string& url,
                       platform::HttpResult result);

// Base64 of "user:pass", the credentials part of a Basic authorisation.
std::string basicAuth(std::string_view user, std::string_view pass);

// PUTs body (already JSON) to url with Content-Type and one more header; returns the answer's
// body for a 2xx status. Any other outcome writes its lines and ends the process.
std::string putRestBytes(const std::string& url, std::string_view headerKey,
                         std::string_view headerValue, std::string body);

// Encodes a record as its compact JSON document and PUTs it as putRestBytes does.
template <class Record>
std::string putRestMethod(const std::string& url, std::string_view headerKey,
                          std::string_view headerValue, const Record& body) {
  return putRestBytes(url, headerKey, headerValue, platform::encodeJsonRecord(body));
}

}  // namespace quillmere
