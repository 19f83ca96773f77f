// Shared helpers of the program: the configuration-error exit, Basic credentials, JSON PUT.
#include "lib.hpp"

#include "messages.hpp"
#include "platform/base64.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/retry.hpp"
#include "settings.hpp"

namespace quillmere {

// Builds the program's HTTP requests, sends them with retries and turns failed answers into the
// end of the process. A request starts in one of the jsonRequest overloads, gains its credentials,
// goes through platform::httpSendRetrying and ends in bodyOrExit, which gives back the body of a
// success or logs and exits. Callers that accept a particular failure status use sendIndexRequest
// and look at the result before handing it on.
void printHelpError() { platform::fatalFormat(messages::kConfigurationError, {appName}); }

platform::HttpRequest jsonRequest(std::string_view method, std::string url) {
  platform::HttpRequest request{.method = std::string(method),
                                .url = std::move(url),
                                .headers = {},
                                .body = {},
                                .hasBody = false};
  // Stays the first header: putRestBytes replaces the content type through headers.front().
  request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return request;
}

platform::HttpRequest jsonRequest(std::string_view method, std::string url, std::string body) {
  platform::HttpRequest request = jsonRequest(method, std::move(url));
  request.body = std::move(body);
  // Set for an empty string too, so a request with an empty body differs from one with none.
  request.hasBody = true;
  return request;
}

void logStatusFailure(std::string_view method, std::string_view url,
                      const platform::HttpResponse& response, platform::LogPriority priority) {
  // A password in the URL is taken out by place: under four bytes, no mask would catch it.
  platform::logFormat(priority, messages::kStatusFailure,
                      {method, platform::urlWithoutPassword(url), std::to_string(response.status)});
  platform::logLine(priority, {response.body});
}

std::string bodyOrExit(std::string_view method, const std::string& url,
                       platform::Result<platform::HttpResponse> result) {
  // A transport failure has no response to read, so this exit must come before the value is
  // dereferenced.
  if (!result.ok()) platform::fatal({result.error});
  const platform::HttpResponse& response = *result.value;
  // A 404 ends the process here as well; a caller for whom it means "nothing there" must test the
  // status first.
  if (!platform::isSuccessStatus(response.status)) {
    logStatusFailure(method, url, response);
    printHelpError();
  }
  return std::move(result.value->body);
}

// Gives the result back unjudged: a status such as 404 still counts as ok() here, and the caller
// decides what it means.
platform::Result<platform::HttpResponse> sendIndexRequest(std::string_view method,
                                                          const std::string& url,
                                                          std::optional<std::string> body,
                                                          std::string_view authorization) {
  return platform::httpSendRetrying(indexRequest(method, url, std::move(body), authorization),
                                    platform::Repeat::Safe);
}

platform::HttpRequest indexRequest(std::string_view method, const std::string& url,
                                   std::optional<std::string> body,
                                   std::string_view authorization) {
  // Only nullopt means no body; an empty string still takes the overload that sets hasBody.
  platform::HttpRequest request =
      body ? jsonRequest(method, url, std::move(*body)) : jsonRequest(method, url);
  request.headers.emplace_back("Authorization", authorization);
  return request;
}

std::string basicAuth(std::string_view user, std::string_view pass) {
  std::string credentials;
  credentials.reserve(user.size() + 1 + pass.size());
  // User "a" with password "b" gives "a:b", which encodes to "YTpi".
  credentials.append(user).append(":").append(pass);
  return platform::base64Encode(credentials);
}

std::string esAuthorization(const Settings& settings) {
  // The API key goes out as configured, while the user and password are encoded first.
  if (settings.esAuth == ElasticAuth::ApiKey) return "ApiKey " + settings.esAPIKey;
  return "Basic " + basicAuth(settings.esUser, settings.esPassword);
}

std::string putRestBytes(const std::string& url, std::string_view headerKey,
                         std::string_view headerValue, std::string body) {
  platform::HttpRequest request = jsonRequest("PUT", url, std::move(body));
  if (headerKey == "Content-Type") {
    // Overwrites the default that jsonRequest put first; appending would send two content types.
    request.headers.front().second = headerValue;
  } else {
    request.headers.emplace_back(headerKey, headerValue);
  }

  // Repeating is acceptable because a PUT of the same bytes to the same URL leaves the same state.
  return bodyOrExit("PUT", url, platform::httpSendRetrying(request, platform::Repeat::Safe));
}

std::string getRestBytes(const std::string& url, std::string_view headerKey,
                         std::string_view headerValue) {
  platform::HttpRequest request = jsonRequest("GET", url);
  request.headers.emplace_back(headerKey, headerValue);
  return bodyOrExit("GET", url, platform::httpSendRetrying(request, platform::Repeat::Safe));
}

}  // namespace quillmere
