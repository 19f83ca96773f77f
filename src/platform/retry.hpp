// Sending a request again after a transient failure: which failures, how long to wait, and the
// count of every retry the process made.
#pragma once

#include "platform/http.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// How many times a request is sent again at most, and the longest wait before one; given once
// at start-up, like the HTTP limits. The default sends every request once.
struct RetryPolicy {
  int retries = 0;           // further attempts after the first, 0 to 10
  long maxWaitSeconds = 60;  // 0: no wait at all, and any Retry-After above 0 ends the retries
};

// Sets the policy of every later request. Call before the first request.
void setRetryPolicy(const RetryPolicy& policy);
RetryPolicy retryPolicy();

// What may be sent again.
enum class Repeat {
  Safe,      // sending it twice does no more than once: reads, PUTs, updates, sign-ins, posts
             // of a report
  IfUnsent,  // a creation: only when the connection could not be made, so nothing was sent
};

// The clock, the sleeper, the random source and the log line of the retries; the tests give
// their own, so that nothing sleeps for real.
struct RetryHooks {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> random;  // uniform in [0, 1)
  std::function<void(std::string_view)> log;
};

// The process's hooks: the system clock, a real sleep, a seeded generator, the log.
const RetryHooks& systemRetryHooks();

// Seconds from now that a Retry-After value asks for: a number of seconds, or an HTTP date
// (IMF-fixdate, RFC 850 or asctime form; a date past gives 0). Nothing for any other text.
std::optional<long long> retryAfterSeconds(std::string_view value,
                                           std::chrono::system_clock::time_point now);

// The wait before retry `retry` (1 for the first). A Retry-After the answer gave, within
// maxWaitSeconds, is the wait; one beyond it gives nothing: the retries end. Without one (or
// one that does not read), full jitter: random times min(maxWaitSeconds, 2^(retry-1)) seconds.
std::optional<std::chrono::milliseconds> retryWait(int retry,
                                                   std::optional<std::string_view> retryAfter,
                                                   long maxWaitSeconds,
                                                   std::chrono::system_clock::time_point now,
                                                   double random);

// True for the statuses that say "try again later": 408, 429, 500, 502, 503, 504.
bool isTransientStatus(long status);

// What a request's outcome asks of a retry: the cause the retry line names, or nothing when
// the outcome stands (a success, a refusal, or a failure sending again cannot mend).
std::optional<std::string> retryCause(const HttpAttempt& attempt, Repeat repeat);

// Before retry `retry` of a request: when the policy allows it and the wait is within the
// maximum, writes the "Nouvel essai" line (attempt, method, URL with its password and any `sig`
// masked, wait, cause), counts the retry, waits, and gives true. Gives false, having written
// nothing, when the caller must keep the outcome it has.
bool pauseBeforeRetry(int retry, const RetryPolicy& policy, std::string_view method,
                      std::string_view url, std::optional<std::string_view> retryAfter,
                      std::string_view cause, const RetryHooks& hooks);

// Sends the request with `send`, and again after each transient failure the repeat allows,
// as the policy says; gives the last outcome, which the caller reads as it would a single one.
Result<HttpResponse> sendWithRetries(const HttpRequest& request, Repeat repeat,
                                     const RetryPolicy& policy,
                                     const std::function<HttpAttempt(const HttpRequest&)>& send,
                                     const RetryHooks& hooks);

// httpSend with the process's policy and hooks.
Result<HttpResponse> httpSendRetrying(const HttpRequest& request, Repeat repeat);

// The requests sent side by side (httpAttemptAll), then each one that failed for a transient
// reason sent again on its own, in order, as httpSendRetrying would; the outcomes in the
// requests' order.
std::vector<Result<HttpResponse>> httpSendAllRetrying(std::span<const HttpRequest> requests,
                                                      Repeat repeat, std::size_t maxInFlight);

// The retries the process made so far, for the run's figures.
struct RetryStats {
  std::uint64_t retries = 0;
};
RetryStats retryStats();

}  // namespace platform
