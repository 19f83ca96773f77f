// Tests of the retries: the back-off and Retry-After table, which outcomes go again, and the
// loop with an injected sender, clock, sleeper and random source, so that nothing sleeps.
#include "platform/retry.hpp"

#include "fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2024-03-01 12:00:00 UTC, a Friday.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1709294400));

TEST(RetryWait, BackOffAndRetryAfterTable) {
  struct Case {
    const char* name;
    int retry;
    std::optional<std::string_view> retryAfter;
    long maxWait;
    double random;
    std::optional<long long> wantMs;  // nothing: the retries end
  };
  const Case cases[] = {
      {"first retry, full jitter over 1 s", 1, std::nullopt, 60, 0.5, 500},
      {"jitter may give no wait at all", 1, std::nullopt, 60, 0.0, 0},
      {"the wait stays under its ceiling", 1, std::nullopt, 60, 0.9999, 999},
      {"second retry doubles the ceiling", 2, std::nullopt, 60, 0.5, 1000},
      {"fourth retry: 8 s ceiling", 4, std::nullopt, 60, 0.25, 2000},
      {"seventh retry: 64 s capped at the maximum", 7, std::nullopt, 60, 0.5, 30000},
      {"a far retry does not overflow", 63, std::nullopt, 60, 1.0, 60000},
      {"a maximum of 0 means no wait", 3, std::nullopt, 0, 0.9, 0},
      {"Retry-After in seconds is the wait, no jitter", 1, "2", 60, 0.1, 2000},
      {"Retry-After at the maximum", 5, "60", 60, 0.1, 60000},
      {"Retry-After beyond the maximum ends the retries", 1, "61", 60, 0.1, std::nullopt},
      {"Retry-After 0 with no wait allowed", 1, "0", 0, 0.7, 0},
      {"Retry-After 1 with no wait allowed ends them", 1, "1", 0, 0.7, std::nullopt},
      {"Retry-After as an HTTP date", 1, "Fri, 01 Mar 2024 12:00:05 GMT", 60, 0.1, 5000},
      {"Retry-After as an RFC 850 date", 1, "Friday, 01-Mar-24 12:00:30 GMT", 60, 0.1, 30000},
      {"Retry-After as an asctime date", 1, "Fri Mar  1 12:00:07 2024", 60, 0.1, 7000},
      {"a date past asks for no wait", 2, "Fri, 01 Mar 2024 11:00:00 GMT", 60, 0.1, 0},
      {"a date beyond the maximum ends the retries", 1, "Fri, 01 Mar 2024 13:00:00 GMT", 60, 0.1,
       std::nullopt},
      {"a huge number of seconds ends them", 1, "99999999999999999999", 86400, 0.1, std::nullopt},
      {"a value that does not read is left for the back-off", 2, "soon", 60, 0.5, 1000},
      {"a negative value is left for the back-off", 1, "-5", 60, 0.5, 500},
      {"a date without its zone is left for the back-off", 1, "Fri, 01 Mar 2024 12:00:05", 60, 0.5,
       500},
      {"an impossible date is left for the back-off", 1, "Fri, 31 Feb 2024 12:00:05 GMT", 60, 0.5,
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<milliseconds> wait =
        retryWait(c.retry, c.retryAfter, c.maxWait, kNow, c.random);
    ASSERT_EQ(wait.has_value(), c.wantMs.has_value());
    if (wait) {
      EXPECT_EQ(wait->count(), *c.wantMs);
    }
  }
}

HttpResponse answer(long status, std::string retryAfter = "") {
  HttpResponse response;
  response.status = status;
  response.body = "body of " + std::to_string(status);
  if (!retryAfter.empty()) response.headers.emplace_back("Retry-After", retryAfter);
  return response;
}

HttpAttempt noAnswer(NoAnswer why, std::string cause) {
  return HttpAttempt(Failure{"Post \"https://h/x\": " + cause}, why, cause);
}

TEST(RetryCause, WhatGoesAgainForEachKindOfRequest) {
  struct Case {
    const char* name;
    HttpAttempt attempt;
    std::optional<std::string> safe;      // a GET, a PUT, an update, a sign-in, a report
    std::optional<std::string> creation;  // sent again only when nothing was sent
  };
  const Case cases[] = {
      {"success", answer(200), std::nullopt, std::nullopt},
      {"408", answer(408), "code de retour HTTP 408", std::nullopt},
      {"429", answer(429), "code de retour HTTP 429", std::nullopt},
      {"500", answer(500), "code de retour HTTP 500", std::nullopt},
      {"502", answer(502), "code de retour HTTP 502", std::nullopt},
      {"503", answer(503), "code de retour HTTP 503", std::nullopt},
      {"504", answer(504), "code de retour HTTP 504", std::nullopt},
      {"501 is no transient status", answer(501), std::nullopt, std::nullopt},
      {"a refusal stands", answer(400), std::nullopt, std::nullopt},
      {"an expired session is not for this layer", answer(401), std::nullopt, std::nullopt},
      {"an answer cut short", noAnswer(NoAnswer::Lost, "transfer closed"), "transfer closed",
       std::nullopt},
      {"connection refused", noAnswer(NoAnswer::Unsent, "Failed to connect"), "Failed to connect",
       "Failed to connect"},
      {"connection reset", noAnswer(NoAnswer::Lost, "Connection reset by peer"),
       "Connection reset by peer", std::nullopt},
      {"untrusted certificate", noAnswer(NoAnswer::Other, "SSL certificate problem"), std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryCause(c.attempt, Repeat::Safe), c.safe);
    EXPECT_EQ(retryCause(c.attempt, Repeat::IfUnsent), c.creation);
  }
}

// A sender that gives the scripted outcomes in turn, and hooks that record instead of acting.
struct Script {
  std::deque<HttpAttempt> outcomes;
  std::vector<std::string> sentUrls;
  std::vector<long long> slept;
  std::vector<std::string> lines;
  double random = 0.5;

  std::function<HttpAttempt(const HttpRequest&)> sender() {
    return [this](const HttpRequest& request) {
      sentUrls.push_back(request.url);
      HttpAttempt next = std::move(outcomes.front());
      outcomes.pop_front();
      return next;
    };
  }
  RetryHooks hooks() {
    return {.now = [] { return kNow; },
            .sleep = [this](milliseconds wait) { slept.push_back(wait.count()); },
            .random = [this] { return random; },
            .log = [this](std::string_view line) { lines.emplace_back(line); }};
  }
};

HttpRequest request(std::string method, std::string url) {
  HttpRequest made;
  made.method = std::move(method);
  made.url = std::move(url);
  return made;
}

TEST(SendWithRetries, WithoutRetriesSendsOnceAndKeepsTheOutcome) {
  Script script;
  script.outcomes = {answer(503, "0")};
  const Result<HttpResponse> got = sendWithRetries(request("GET", "https://h/list"), Repeat::Safe,
                                                   RetryPolicy{}, script.sender(), script.hooks());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->status, 503);
  EXPECT_EQ(script.sentUrls.size(), 1u);
  EXPECT_TRUE(script.lines.empty());
  EXPECT_TRUE(script.slept.empty());
}

TEST(SendWithRetries, TransientFailuresGoAgainWithOneLineEachUntilAnAnswerStands) {
  Script script;
  script.outcomes = {noAnswer(NoAnswer::Lost, "Recv failure: Connection reset by peer"),
                     answer(429, "3"), answer(503), answer(200)};
  const std::uint64_t before = retryStats().retries;
  const Result<HttpResponse> got = sendWithRetries(
      request("PUT", "https://user:hunter2@es.example/gandi-domains/_doc/d1"), Repeat::Safe,
      RetryPolicy{.retries = 3, .maxWaitSeconds = 60}, script.sender(), script.hooks());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->status, 200);
  EXPECT_EQ(script.sentUrls.size(), 4u);
  // The first retry jitters over 1 s, the second takes Retry-After, the third over 4 s.
  EXPECT_EQ(script.slept, (std::vector<long long>{500, 3000, 2000}));
  const std::string url = "'https://user:***@es.example/gandi-domains/_doc/d1'";
  EXPECT_EQ(script.lines, (std::vector<std::string>{
                              "Nouvel essai 2/4 pour la requete PUT vers " + url +
                                  " dans 0.500 s : Recv failure: Connection reset by peer",
                              "Nouvel essai 3/4 pour la requete PUT vers " + url +
                                  " dans 3.000 s : code de retour HTTP 429",
                              "Nouvel essai 4/4 pour la requete PUT vers " + url +
                                  " dans 2.000 s : code de retour HTTP 503",
                          }));
  EXPECT_EQ(retryStats().retries - before, 3u);
}

TEST(SendWithRetries, TheLastFailureIsGivenAsIsAfterTheLastAttempt) {
  Script script;
  script.outcomes = {answer(503), answer(502), noAnswer(NoAnswer::Lost, "timed out")};
  const Result<HttpResponse> got = sendWithRetries(request("GET", "https://h/l"), Repeat::Safe,
                                                   RetryPolicy{.retries = 2, .maxWaitSeconds = 60},
                                                   script.sender(), script.hooks());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error, "Post \"https://h/x\": timed out");
  EXPECT_EQ(script.sentUrls.size(), 3u);
  EXPECT_EQ(script.lines.size(), 2u);
}

TEST(SendWithRetries, RetryAfterBeyondTheMaximumEndsTheRetriesWithThatAnswer) {
  Script script;
  script.outcomes = {answer(429, "120"), answer(200)};
  const Result<HttpResponse> got = sendWithRetries(request("GET", "https://h/l"), Repeat::Safe,
                                                   RetryPolicy{.retries = 3, .maxWaitSeconds = 60},
                                                   script.sender(), script.hooks());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->status, 429);
  EXPECT_EQ(got.value->body, "body of 429");
  EXPECT_EQ(script.sentUrls.size(), 1u);
  EXPECT_TRUE(script.lines.empty());
  EXPECT_TRUE(script.slept.empty());
}

TEST(SendWithRetries, ACreationGoesAgainOnlyWhenNothingWasSent) {
  const RetryPolicy policy{.retries = 3, .maxWaitSeconds = 60};
  {
    Script script;
    script.outcomes = {noAnswer(NoAnswer::Unsent, "Failed to connect"), answer(201)};
    const Result<HttpResponse> got =
        sendWithRetries(request("POST", "https://crm/sobjects/X/"), Repeat::IfUnsent, policy,
                        script.sender(), script.hooks());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value->status, 201);
    EXPECT_EQ(script.sentUrls.size(), 2u);
  }
  for (HttpAttempt sent : {noAnswer(NoAnswer::Lost, "Connection reset by peer"),
                           HttpAttempt(answer(503)), HttpAttempt(answer(429, "0"))}) {
    Script script;
    script.outcomes = {std::move(sent), answer(201)};
    const Result<HttpResponse> got =
        sendWithRetries(request("POST", "https://crm/sobjects/X/"), Repeat::IfUnsent, policy,
                        script.sender(), script.hooks());
    EXPECT_EQ(script.sentUrls.size(), 1u) << "a record may have been created";
    EXPECT_TRUE(script.lines.empty());
  }
}

TEST(SendWithRetries, TheLineMasksAWebhookSignature) {
  Script script;
  script.outcomes = {answer(429, "0"), answer(202)};
  const std::string url =
      "https://prod.example/workflows/0a1b/triggers/manual/paths/invoke?api-version=1&sig=S3cr3t";
  (void)sendWithRetries(request("POST", url), Repeat::Safe,
                        RetryPolicy{.retries = 1, .maxWaitSeconds = 0}, script.sender(),
                        script.hooks());
  ASSERT_EQ(script.lines.size(), 1u);
  EXPECT_EQ(script.lines[0],
            "Nouvel essai 2/2 pour la requete POST vers "
            "'https://prod.example/workflows/0a1b/triggers/manual/paths/invoke?api-version=1&"
            "sig=***' dans 0.000 s : code de retour HTTP 429");
}

// The answer headers the retries read come through the real client, bounded, and the kind of
// a missing answer is told apart.
TEST(HttpSendAllRetrying, OnlyTheTransientFailureGoesAgainAndEveryOutcomeKeepsItsPlace) {
  fakes::Options options;
  options.tls = false;
  fakes::Sandbox sandbox(options);
  ASSERT_TRUE(sandbox.start());
  sandbox.setFault(fakes::Service::Registrar, "GET /busy", fakes::Fault{.status = 503, .times = 1});
  sandbox.setFault(fakes::Service::Registrar, "GET /gone", fakes::Fault{.status = 404});
  const RetryPolicy before = retryPolicy();
  setRetryPolicy(RetryPolicy{.retries = 2, .maxWaitSeconds = 0});  // no wait at all
  const std::uint64_t retriesBefore = retryStats().retries;
  const std::vector<HttpRequest> requests = {request("GET", sandbox.registrarURL() + "/gone"),
                                             request("GET", sandbox.registrarURL() + "/busy"),
                                             request("GET", sandbox.registrarURL() + "/gone")};
  const std::vector<Result<HttpResponse>> outcomes = httpSendAllRetrying(requests, Repeat::Safe, 3);
  setRetryPolicy(before);

  ASSERT_EQ(outcomes.size(), 3u);
  for (const std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(outcomes[i].ok()) << outcomes[i].error;
    EXPECT_EQ(outcomes[i].value->status, 404);  // a refusal stands
  }
  ASSERT_TRUE(outcomes[1].ok()) << outcomes[1].error;
  EXPECT_NE(outcomes[1].value->status, 503);
  EXPECT_EQ(retryStats().retries - retriesBefore, 1u);
}

TEST(HttpAttempt, KeepsRetryAfterBoundedAndTellsWhyNoAnswerCame) {
  fakes::Options options;
  options.tls = false;
  fakes::Sandbox sandbox(options);
  ASSERT_TRUE(sandbox.start());
  sandbox.setFault(fakes::Service::Registrar, "GET /slow",
                   fakes::Fault{.status = 429,
                                .headers = {{"Retry-After", "7"}, {"X-Other", "kept nowhere"}},
                                .times = 1});
  sandbox.setFault(
      fakes::Service::Registrar, "GET /long",
      fakes::Fault{
          .status = 503, .headers = {{"retry-after", std::string(5000, '9')}}, .times = 1});
  sandbox.setFault(fakes::Service::Registrar, "GET /reset",
                   fakes::Fault{.resetConnection = true, .times = 1});

  // First, on a fresh connection: curl itself sends a request again once when a connection it
  // reused dies before any answer.
  const HttpAttempt reset = httpAttempt(request("GET", sandbox.registrarURL() + "/reset"));
  ASSERT_FALSE(reset.result.ok());
  EXPECT_EQ(reset.noAnswer, NoAnswer::Lost) << reset.cause;

  const HttpAttempt slow = httpAttempt(request("GET", sandbox.registrarURL() + "/slow"));
  ASSERT_TRUE(slow.result.ok()) << slow.result.error;
  EXPECT_EQ(slow.result.value->status, 429);
  EXPECT_EQ(headerValue(*slow.result.value, "retry-after"), "7");
  EXPECT_EQ(slow.result.value->headers.size(), 1u);

  const HttpAttempt longValue = httpAttempt(request("GET", sandbox.registrarURL() + "/long"));
  ASSERT_TRUE(longValue.result.ok());
  EXPECT_EQ(headerValue(*longValue.result.value, "Retry-After")->size(), kMaxKeptHeaderBytes);

  // A port nothing listens on: the connection was never made.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  const HttpAttempt refused = httpAttempt(
      request("GET", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"));
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.noAnswer, NoAnswer::Unsent) << refused.cause;
  EXPECT_FALSE(refused.cause.empty());
}

}  // namespace
}  // namespace platform
