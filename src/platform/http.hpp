// HTTP(S) requests over libcurl, with one process-wide pool of connections.
#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct HttpRequest {
  std::string method;  // "GET", "PUT", "POST", "PATCH"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  bool hasBody = false;  // a body, even empty, is sent with its Content-Length
  // False for a request whose body carries a credential: a redirect answer is then the answer,
  // instead of a resend of that body to wherever it points. A URL with a password in it is
  // never redirected either.
  bool followRedirects = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;       // the whole body
  std::string readError;  // always empty: a body not read whole fails the request
  // The last answer's headers named in kKeptHeaders, as they came (value trimmed, at most
  // kMaxKeptHeaderBytes of it): the few this program reads, never every header a peer sends.
  std::vector<std::pair<std::string, std::string>> headers;
};

inline constexpr std::string_view kKeptHeaders[] = {"Retry-After", "Sforce-Limit-Info"};
inline constexpr std::size_t kMaxKeptHeaderBytes = 256;

// The value of the kept header of that name (any case), or nothing.
std::optional<std::string_view> headerValue(const HttpResponse& response, std::string_view name);

// Limits every request keeps to, given once at start-up; 0 means no limit.
struct HttpLimits {
  long connectTimeoutSeconds = 0;  // to establish the connection, TLS handshake included
  long idleTimeoutSeconds = 0;     // a transfer moving under a byte a second this long fails
  long requestTimeoutSeconds = 0;  // one whole request, answer included
  std::size_t maxAnswerBytes = 0;  // an answer body past this is a transport failure
};

// Sets the limits of every later request. Call before the first request.
void setHttpLimits(const HttpLimits& limits);

// True for a status from 200 to 299, the only ones that mean success to this program.
inline bool isSuccessStatus(long status) { return status >= 200 && status <= 299; }

// Sends one request and reads the whole answer. Redirects are followed (ten at most) unless the
// request says not to or its URL holds a password, with credentials kept from other hosts, and
// from an HTTPS request only to HTTPS: a redirect not taken is the answer, with its status. The
// time-outs of setHttpLimits; proxies from the environment; the system's certificate
// authorities, or SSL_CERT_FILE / SSL_CERT_DIR when set; connections, DNS answers and TLS
// sessions are shared process-wide, so consecutive requests to one host reuse one connection.
// An answer body over the limit of setHttpLimits, announced by its Content-Length or met while
// reading, stops the transfer there and is a transport failure naming the limit. Requires
// curl_global_init to have run. Never throws. Fails without an answer: with `parse "URL":
// reason` when the URL does not pass checkUrl, else with `Get "URL": cause` (the method with one
// capital, a password in the URL masked) when no answer came, or when its body did not come
// whole (cut short, shorter than its Content-Length, or past a time-out).
Result<HttpResponse> httpSend(const HttpRequest& request);

// Why a request got no answer, for a caller that may send it again.
enum class NoAnswer {
  Unsent,  // the connection could not be made: the peer received nothing
  Lost,    // the connection broke or timed out: the peer may have acted on the request
  Other,   // anything sending it again would not change (a URL, a certificate, a limit)
};

// One request's outcome as httpSend gives it, with why no answer came when none did and the
// transport's own cause (the failure text without the method and URL).
struct HttpAttempt {
  HttpAttempt(HttpResponse answer) : result(std::move(answer)) {}
  HttpAttempt(Failure failure, NoAnswer why = NoAnswer::Other, std::string transportCause = {})
      : result(std::move(failure)), noAnswer(why), cause(std::move(transportCause)) {}

  Result<HttpResponse> result;
  NoAnswer noAnswer = NoAnswer::Other;
  std::string cause;
};

// httpSend, telling why no answer came.
HttpAttempt httpAttempt(const HttpRequest& request);

// Sends the requests side by side, at most maxInFlight at a time (each on a connection of its
// own from the process's pool), and gives each one's outcome as httpAttempt would, in the
// requests' order. The requests must stay alive until it returns. With a maxInFlight of 0 or 1,
// or a single request, they go one after the other as httpAttempt sends them.
std::vector<HttpAttempt> httpAttemptAll(std::span<const HttpRequest> requests,
                                        std::size_t maxInFlight);

// The requests the process has sent so far (each attempt, a retry's included), for the run's
// figures.
std::uint64_t httpRequestsSent();

// The URL as failure texts show it: a password in it is masked.
std::string urlWithoutPassword(std::string_view url);

// "Get", "Put", "Post": the method as error texts print it.
std::string methodForError(std::string_view method);

}  // namespace platform
