// Sending a request again after a transient failure, with exponential back-off and full jitter.
#include "platform/retry.hpp"

#include "platform/bytes.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Part of the HTTP state of the process, beside the connection pool: set once at start-up,
// and the count of retries made.
RetryPolicy processPolicy;
// Raised in pauseBeforeRetry and read by retryStats; atomic, so requests retried on different
// threads lose no count.
std::atomic<std::uint64_t> processRetries{0};

// As a cap inside wholeNumber this also rules out overflow: 3,153,600,000 times ten plus a digit
// still fits a long long.
constexpr long long kMaxRetryAfterSeconds = 100LL * 365 * 86400;  // past any sane maximum

// Digits only; a value past kMaxRetryAfterSeconds reads as that.
std::optional<long long> wholeNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    // Capping at every digit, not once at the end, lets a text of any length through without
    // overflow; once at the cap, the value stays there.
    value = std::min(value * 10 + (c - '0'), kMaxRetryAfterSeconds);
  }
  return value;
}

// 1 to 12 for a month's English abbreviation, 0 otherwise.
unsigned monthNumber(std::string_view name) {
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (name == kMonths[i]) return static_cast<unsigned>(i + 1);
  }
  return 0;
}

// Seconds since the epoch of an HTTP date in any of its three forms, read as tokens:
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994".
std::optional<long long> httpDateSeconds(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  // Valid dates split into five or six tokens, so stopping at eight bounds the work on a long
  // text, which the count checks below then refuse.
  while (at < text.size() && tokens.size() < 8) {
    // The hyphen is a separator for the sake of "06-Nov-94"; the colon is not, so the clock stays
    // one token. Neighbouring separators, as in ", " or the double blank before a one-digit day,
    // give empty tokens, which are dropped.
    const std::size_t end = text.find_first_of(" ,-", at);
    const std::string_view token = text.substr(at, end - at);
    if (!token.empty()) tokens.push_back(token);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (tokens.size() < 5) return std::nullopt;
  // The second token tells the forms apart: a month name in "Sun Nov  6 ...", the day number in
  // the other two. The weekday in the first token is never checked.
  const bool asctime = monthNumber(tokens[1]) != 0;
  const std::string_view dayText = asctime ? tokens[2] : tokens[1];
  const std::string_view monthText = asctime ? tokens[1] : tokens[2];
  const std::string_view yearText = asctime ? tokens[4] : tokens[3];
  const std::string_view clock = asctime ? tokens[3] : tokens[4];
  if (!asctime && (tokens.size() != 6 || tokens[5] != "GMT")) return std::nullopt;
  if (asctime && tokens.size() != 5) return std::nullopt;
  const std::optional<long long> day = wholeNumber(dayText);
  std::optional<long long> year = wholeNumber(yearText);
  const unsigned month = monthNumber(monthText);
  if (!day || !year || month == 0 || clock.size() != 8 || clock[2] != ':' || clock[5] != ':') {
    return std::nullopt;
  }
  const std::optional<long long> hours = wholeNumber(clock.substr(0, 2));
  const std::optional<long long> minutes = wholeNumber(clock.substr(3, 2));
  const std::optional<long long> seconds = wholeNumber(clock.substr(6, 2));
  // Second 60 is let through for leap seconds; the sum below turns it into the first second of the
  // next minute.
  if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 60) {
    return std::nullopt;
  }
  if (yearText.size() != 2 && yearText.size() != 4) return std::nullopt;
  // Two-digit years of the RFC 850 form: this century's.
  if (yearText.size() == 2) *year += 2000;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // The test on the number itself is needed because chrono::day keeps only a small unsigned value,
  // where 257 could come out as 1. ok() then refuses day 0 and dates such as 30 February.
  if (*day > 31 || !date.ok()) return std::nullopt;
  const long long days = std::chrono::sys_days(date).time_since_epoch().count();
  // For 6 November 1994, 08:49:37: 9075 days * 86400 + 31777 = 784111777.
  return days * 86400 + *hours * 3600 + *minutes * 60 + *seconds;
}

// The remainder is padded to three digits, so 1050 ms reads "1.050 s" and not "1.50 s".
std::string waitText(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld s", static_cast<long long>(wait.count() / 1000),
                static_cast<long long>(wait.count() % 1000));
  return text;
}

// The URL as a retry line shows it: no password, no signature.
std::string urlForLine(std::string_view url) {
  const std::string withoutPassword = urlWithoutPassword(url);
  return maskQueryParameter(withoutPassword, url, "sig");
}

}  // namespace

void setRetryPolicy(const RetryPolicy& policy) { processPolicy = policy; }

RetryPolicy retryPolicy() { return processPolicy; }

const RetryHooks& systemRetryHooks() {
  // Clock, sleep, chance and log are reached through these hooks, so the retry logic below can run
  // with replacements that neither wait nor vary.
  static const RetryHooks hooks{
      .now = [] { return std::chrono::system_clock::now(); },
      .sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
      .random =
          [] {
            // One generator per thread, seeded at its first use, so drawing a number needs no
            // lock.
            thread_local std::mt19937_64 generator{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
          },
      .log = [](std::string_view line) { logLine(LogPriority::Warning, {line}); },
  };
  return hooks;
}

std::optional<long long> retryAfterSeconds(std::string_view value,
                                           std::chrono::system_clock::time_point now) {
  if (const std::optional<long long> seconds = wholeNumber(value)) return seconds;
  const std::optional<long long> date = httpDateSeconds(value);
  if (!date) return std::nullopt;
  const long long nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A date already past gives 0, which means retry at once.
  return std::clamp(*date - nowSeconds, 0LL, kMaxRetryAfterSeconds);
}

std::optional<std::chrono::milliseconds> retryWait(int retry,
                                                   std::optional<std::string_view> retryAfter,
                                                   long maxWaitSeconds,
                                                   std::chrono::system_clock::time_point now,
                                                   double random) {
  // A header that can be read decides the wait alone, without jitter; one that cannot be read
  // falls through to the back-off.
  if (retryAfter) {
    if (const std::optional<long long> asked = retryAfterSeconds(*retryAfter, now)) {
      // A longer wait than allowed ends the retries instead of being shortened, since going back
      // sooner would ignore what the peer asked.
      if (*asked > maxWaitSeconds) return std::nullopt;
      return std::chrono::seconds(*asked);
    }
  }
  const long long capMs = static_cast<long long>(maxWaitSeconds) * 1000;
  // The first retry has no doubling. The limit of 40 keeps the shift below within 64 bits for any
  // retry number.
  const int doublings = std::clamp(retry - 1, 0, 40);
  // With a maximum of 30 s the ceilings run 1, 2, 4, 8, 16, 30, 30 s. The fourth retry with random
  // 0.25 waits 2000 ms of its 8000.
  const long long ceilingMs = std::min(capMs, 1000LL << doublings);
  const double share = std::clamp(random, 0.0, 1.0);
  return std::chrono::milliseconds(std::min(
      ceilingMs, static_cast<long long>(std::floor(share * static_cast<double>(ceilingMs)))));
}

bool isTransientStatus(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// Gives the reason to send again, or nothing when the attempt's outcome is final.
std::optional<std::string> retryCause(const HttpAttempt& attempt, Repeat repeat) {
  if (!attempt.result.ok()) {
    // A request that never left cannot have taken effect, so it may go again even when repeating
    // is not safe. A lost one may have been carried out, hence the extra condition below.
    if (attempt.noAnswer == NoAnswer::Unsent) return attempt.cause;
    if (attempt.noAnswer == NoAnswer::Lost && repeat == Repeat::Safe) return attempt.cause;
    return std::nullopt;
  }
  // An answer came, so the peer had the request: only a request safe to repeat goes again.
  if (repeat != Repeat::Safe) return std::nullopt;
  const HttpResponse& response = *attempt.result.value;
  if (isTransientStatus(response.status)) {
    return "code de retour HTTP " + std::to_string(response.status);
  }
  return std::nullopt;
}

bool pauseBeforeRetry(int retry, const RetryPolicy& policy, std::string_view method,
                      std::string_view url, std::optional<std::string_view> retryAfter,
                      std::string_view cause, const RetryHooks& hooks) {
  // Retries count from 1. A refusal here, or for too long a wait, comes before anything is logged,
  // counted or slept.
  if (retry < 1 || retry > policy.retries) return false;
  const std::optional<std::chrono::milliseconds> wait =
      retryWait(retry, retryAfter, policy.maxWaitSeconds, hooks.now(), hooks.random());
  if (!wait) return false;
  // Counts attempts, not retries: with 3 retries allowed, the first one shows as "2/4".
  std::string line = "Nouvel essai " + std::to_string(retry + 1) + "/" +
                     std::to_string(policy.retries + 1) + " pour la requete ";
  line.append(method.empty() ? "GET" : method)
      .append(" vers '")
      .append(urlForLine(url))
      .append("' dans ")
      .append(waitText(*wait))
      .append(" : ")
      .append(cause);
  // Logged before the sleep, so that the log explains the pause while it lasts.
  hooks.log(line);
  processRetries.fetch_add(1, std::memory_order_relaxed);
  hooks.sleep(*wait);
  return true;
}

Result<HttpResponse> sendWithRetries(const HttpRequest& request, Repeat repeat,
                                     const RetryPolicy& policy,
                                     const std::function<HttpAttempt(const HttpRequest&)>& send,
                                     const RetryHooks& hooks) {
  // The loop has no bound of its own: pauseBeforeRetry ends it once retry exceeds policy.retries,
  // so 3 retries mean at most 4 sends.
  for (int retry = 1;; ++retry) {
    HttpAttempt attempt = send(request);
    if (policy.retries == 0) return std::move(attempt.result);
    const std::optional<std::string> cause = retryCause(attempt, repeat);
    if (!cause) return std::move(attempt.result);
    // Only a view of the header is held, so the attempt must not be moved from until the pause is
    // over.
    const std::optional<std::string_view> retryAfter =
        attempt.result.ok() ? headerValue(*attempt.result.value, "Retry-After") : std::nullopt;
    if (!pauseBeforeRetry(retry, policy, request.method, request.url, retryAfter, *cause, hooks)) {
      // When retries run out, the caller gets the last attempt's outcome as it is, be it a failure
      // or a response such as 503.
      return std::move(attempt.result);
    }
  }
}

Result<HttpResponse> httpSendRetrying(const HttpRequest& request, Repeat repeat) {
  if (processPolicy.retries == 0) return httpSend(request);
  return sendWithRetries(request, repeat, processPolicy, httpAttempt, systemRetryHooks());
}

std::vector<Result<HttpResponse>> httpSendAllRetrying(std::span<const HttpRequest> requests,
                                                      Repeat repeat, std::size_t maxInFlight) {
  // Returns with every first attempt finished, so no retry starts before then. Outcome i belongs
  // to request i.
  std::vector<HttpAttempt> firstAttempts = httpAttemptAll(requests, maxInFlight);
  std::vector<Result<HttpResponse>> outcomes;
  outcomes.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (processPolicy.retries == 0) {
      outcomes.push_back(std::move(firstAttempts[i].result));
      continue;
    }
    // The first attempt already went side by side; the retries go one by one, in order.
    bool firstTaken = false;
    // Feeds the stored first attempt into the common retry loop as if just sent. It is moved out,
    // so firstTaken must let that happen only once per request.
    const auto send = [&](const HttpRequest& request) -> HttpAttempt {
      if (firstTaken) return httpAttempt(request);
      firstTaken = true;
      return std::move(firstAttempts[i]);
    };
    // Waits for one request hold up the retries of those after it, so in a batch they add up.
    outcomes.push_back(
        sendWithRetries(requests[i], repeat, processPolicy, send, systemRetryHooks()));
  }
  return outcomes;
}

RetryStats retryStats() { return {processRetries.load(std::memory_order_relaxed)}; }

}  // namespace platform
