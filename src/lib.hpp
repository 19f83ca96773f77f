// Shared helpers of the program: the configuration-error exit, its own JSON requests and their
// status lines, Basic credentials, JSON PUT.
#pragma once

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "settings.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// Writes the configuration-error message naming appName and ends the process with status 1.
[[noreturn]] void printHelpError();

// A request of the program's own. Every one carries "Content-Type: application/json;
// charset=utf-8", with a body or without.
platform::HttpRequest jsonRequest(std::string_view method, std::string url);
platform::HttpRequest jsonRequest(std::string_view method, std::string url, std::string body);

// Writes the two lines of an answer outside 2xx: the status line naming method and url, then
// the body; a failure's lines, unless the caller ranks them lower.
void logStatusFailure(std::string_view method, std::string_view url,
                      const platform::HttpResponse& response,
                      platform::LogPriority priority = platform::LogPriority::Error);

// The body of a 2xx answer. A request that got no answer writes the HTTP client's error; any
// other status writes the status line naming method and url, the body, and the
// configuration-error message. Both end the process.
std::string bodyOrExit(std::string_view method, const std::string& url,
                       platform::Result<platform::HttpResponse> result);

// A JSON request to the index, with its Authorization value.
platform::HttpRequest indexRequest(std::string_view method, const std::string& url,
                                   std::optional<std::string> body, std::string_view authorization);

// Sends a JSON request to the index with its Authorization value, again on a transient failure:
// every index request but a creation's does no more when repeated (a read, a listing page, a
// point in time, a delete by id).
platform::Result<platform::HttpResponse> sendIndexRequest(std::string_view method,
                                                          const std::string& url,
                                                          std::optional<std::string> body,
                                                          std::string_view authorization);

// Base64 of "user:pass", the credentials part of a Basic authorisation.
std::string basicAuth(std::string_view user, std::string_view pass);

// The "Authorization" value of every index request: "Basic " and the user's credentials, or
// "ApiKey " and the encoded API key, as ELASTICSEARCH_AUTH says.
std::string esAuthorization(const Settings& settings);

// PUTs body (already JSON) to url with Content-Type and one more header; returns the answer's
// body for a 2xx status. Any other outcome writes its lines and ends the process.
std::string putRestBytes(const std::string& url, std::string_view headerKey,
                         std::string_view headerValue, std::string body);

// GETs url with one more header; returns the answer's body for a 2xx status. Any other outcome
// writes the lines putRestBytes would and ends the process.
std::string getRestBytes(const std::string& url, std::string_view headerKey,
                         std::string_view headerValue);

// Encodes a record as its compact JSON document and PUTs it as putRestBytes does.
template <class Record>
std::string putRestMethod(const std::string& url, std::string_view headerKey,
                          std::string_view headerValue, const Record& body) {
  return putRestBytes(url, headerKey, headerValue, platform::encodeJsonRecord(body));
}

}  // namespace quillmere
