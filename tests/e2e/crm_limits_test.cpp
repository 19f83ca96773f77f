// End-to-end runs against a CRM that expires sessions, counts the org's API requests and
// refuses past its limit: the new sign-in and the repeated request, the quota and reserve stops.
#include "fault_matrix.hpp"

#include <algorithm>

namespace e2e {
namespace {

using fakes::Service;

const std::string kExpired = "[salesforce] session expired or invalid, signing in again";
const std::string kSignInFailure = "Erreur à l'authentification pour " + std::string(kUser);
const std::string kLimitLine =
    "Limite quotidienne de requêtes API de l'organisation Salesforce atteinte : arrêt sans autre "
    "requête vers Salesforce";

// The SOAP login's path starts with "//": the login address ends in "/".
bool isSignIn(const fakes::Recorded& request) {
  return request.target.find("/services/Soap/") != std::string::npos ||
         request.target == "/services/oauth2/token";
}

// A REST call as two runs compare it: a pending certificate's body carries the time of the call.
struct Call {
  std::string method;
  std::string target;
  std::string body;
  bool operator==(const Call& other) const {
    return method == other.method && target == other.target;
  }
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << call.method << " " << call.target;
}

std::vector<Call> restCalls(const fakes::Sandbox& sb) {
  std::vector<Call> calls;
  for (const fakes::Recorded& request : sb.requests(Service::Crm)) {
    if (!isSignIn(request)) calls.push_back({request.method, request.target, request.body});
  }
  return calls;
}

std::size_t signIns(const fakes::Sandbox& sb) {
  const auto requests = sb.requests(Service::Crm);
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), isSignIn));
}

std::size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The kind of a REST call, as the sandbox counts it.
std::string kindOf(const Call& call) {
  const std::string_view target = call.target;
  if (target.find("/query?") != std::string_view::npos) return "query";
  if (target.find("/query/") != std::string_view::npos) return "query continuation";
  const bool collections = target.find("/composite/sobjects") != std::string_view::npos;
  return std::string(collections ? "collections " : "sobject ") + call.method;
}

struct ExpiryCase {
  std::string auth;
  std::string batchSize;  // "" for the record-by-record run
};

std::ostream& operator<<(std::ostream& out, const ExpiryCase& c) {
  return out << c.auth << " batch size '" << c.batchSize << "'";
}

class CrmLimitsTest : public RunTest {
 protected:
  CrmLimitsTest() {
    options.domains = 4;
    options.certificates = 4;
    options.crmPresentRatio = 0.5;
    options.crmPageSize = 1;  // every lookup has continuations
  }

  Env runEnvironment(const std::string& batchSize,
                     std::map<std::string, std::string> overrides = {}) const {
    if (!batchSize.empty()) overrides["QUILLMERE_BATCH_SIZE"] = batchSize;
    return environment(overrides);
  }
};

class SessionExpiryTest : public CrmLimitsTest, public ::testing::WithParamInterface<ExpiryCase> {};

// A session that expires once, whatever call it expires on, costs one new sign-in and the
// repeat of that one call: the run ends as a clean run does, with the same data.
TEST_P(SessionExpiryTest, OneExpiryAnywhereSignsInOnceMoreAndRepeatsThatCall) {
  options.sfAuth = GetParam().auth;
  const Env env = [&] {
    startFakes();
    return runEnvironment(GetParam().batchSize);
  }();
  runQuillmere(env);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const EndState clean = endState(*sandbox);
  const std::vector<Call> cleanCalls = restCalls(*sandbox);
  const std::vector<std::string> cleanLines = lines;
  ASSERT_EQ(signIns(*sandbox), 1u);

  // A session lasting `requests` calls expires exactly once when it lasts half the run or more.
  std::set<std::string> expiredKinds;
  const std::size_t total = cleanCalls.size();
  for (std::size_t requests = (total + 1) / 2; requests < total; ++requests) {
    SCOPED_TRACE("session lasting " + std::to_string(requests) + " of " + std::to_string(total));
    startFakes();
    sandbox->setCrmSessionRequests(static_cast<int>(requests));
    runQuillmere(runEnvironment(GetParam().batchSize));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(endState(*sandbox), clean);
    EXPECT_EQ(signIns(*sandbox), 2u);
    // The clean run's lines, with the expiry and the new sign-in's own line once more.
    std::vector<std::string> got = lines;
    const auto expiry = std::find(got.begin(), got.end(), kExpired);
    ASSERT_NE(expiry, got.end()) << result.err;
    ASSERT_NE(expiry + 1, got.end());
    EXPECT_EQ(*(expiry + 1), loginLine);
    got.erase(expiry, expiry + 2);
    EXPECT_EQ(got, cleanLines);
    // The clean run's calls, the expired one sent twice.
    std::vector<Call> calls = cleanCalls;
    calls.insert(calls.begin() + static_cast<std::ptrdiff_t>(requests), calls[requests]);
    const std::vector<Call> sent = restCalls(*sandbox);
    EXPECT_EQ(sent, calls);
    if (sent.size() > requests + 1) {
      EXPECT_EQ(sent[requests].body, sent[requests + 1].body);
    }
    expiredKinds.insert(kindOf(cleanCalls[requests]));
  }
  // The second half of the run held every kind of call the run makes.
  const std::set<std::string> expectedKinds =
      GetParam().batchSize.empty()
          ? std::set<std::string>{"query", "query continuation", "sobject GET", "sobject PATCH",
                                  "sobject POST"}
          : std::set<std::string>{"query", "query continuation", "collections GET",
                                  "collections PATCH", "collections POST"};
  EXPECT_EQ(expiredKinds, expectedKinds);
}

INSTANTIATE_TEST_SUITE_P(SignInsAndModes, SessionExpiryTest,
                         ::testing::Values(ExpiryCase{"soap", ""}, ExpiryCase{"soap", "200"},
                                           ExpiryCase{"client_credentials", ""},
                                           ExpiryCase{"client_credentials", "200"}),
                         [](const ::testing::TestParamInfo<ExpiryCase>& named) {
                           return named.param.auth +
                                  (named.param.batchSize.empty() ? "_each" : "_batched");
                         });

TEST_F(CrmLimitsTest, ASessionRefusedRightAfterANewSignInEndsTheRun) {
  for (const std::string batchSize : {"", "200"}) {
    SCOPED_TRACE("QUILLMERE_BATCH_SIZE=" + batchSize);
    startFakes();
    const std::string prefix = batchSize.empty() ? "PATCH /services/data/v51.0/sobjects/"
                                                 : "PATCH /services/data/v51.0/composite/";
    sandbox->setFault(
        Service::Crm, prefix,
        fakes::Fault{
            .status = 401,
            .body =
                R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])",
            .contentType = "application/json"});
    runQuillmere(runEnvironment(batchSize));
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_GE(lines.size(), 4u) << result.err;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{kExpired, loginLine,
                                        "[salesforce] session refused again right after a new "
                                        "sign-in",
                                        kSignInFailure}));
    EXPECT_EQ(signIns(*sandbox), 2u);
    // The update was sent twice, and nothing after it.
    const std::vector<Call> calls = restCalls(*sandbox);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back().method, "PATCH");
    EXPECT_EQ(calls[calls.size() - 2], calls.back());
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const Call& c) { return c.method == "PATCH"; }),
              2);
    EXPECT_TRUE(sandbox->webhookMessages().empty());
  }
}

TEST_F(CrmLimitsTest, AFourthExpiryEndsTheRunAfterThreeNewSignIns) {
  startFakes();
  sandbox->setCrmSessionRequests(1);
  runQuillmere(runEnvironment(""));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(countOf(lines, kExpired), 3u) << result.err;
  EXPECT_EQ(countOf(lines, loginLine), 4u);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 2, lines.end()),
      (std::vector<std::string>{
          "[salesforce] session expired again after 3 new sign-ins in this run", kSignInFailure}));
  EXPECT_EQ(signIns(*sandbox), 4u);
  // A call per session, the three calls the first three expiries refused, and the fourth.
  EXPECT_EQ(restCalls(*sandbox).size(), 8u);
}

// The CRM's own refusal ends the run at once: nothing more goes to the CRM.
TEST_F(CrmLimitsTest, TheOrgsDailyLimitEndsTheRunAtOnce) {
  for (const std::string batchSize : {"", "200"}) {
    SCOPED_TRACE("QUILLMERE_BATCH_SIZE=" + batchSize);
    startFakes();
    sandbox->setCrmApiUsage(4996, 5000);  // four calls left
    runQuillmere(runEnvironment(batchSize));
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kLimitLine) << result.err;
    EXPECT_EQ(countOf(lines, kLimitLine), 1u);
    EXPECT_EQ(restCalls(*sandbox).size(), 5u);  // the fifth was refused, and was the last
    EXPECT_EQ(signIns(*sandbox), 1u);
  }
}

TEST_F(CrmLimitsTest, TheReserveStopsTheRunBeforeItsNextWrite) {
  for (const std::string batchSize : {"", "200"}) {
    SCOPED_TRACE("QUILLMERE_BATCH_SIZE=" + batchSize);
    // The same run without a reserve, for the calls it makes.
    startFakes();
    runQuillmere(runEnvironment(batchSize));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<Call> clean = restCalls(*sandbox);

    // Exactly 10 % free after the lookup's first call, 9.99 % after its continuation.
    startFakes();
    sandbox->setCrmApiUsage(8999, 10000);
    runQuillmere(runEnvironment(batchSize, {{"QUILLMERE_CRM_API_RESERVE", "10"}}));
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Réserve de requêtes API de l'organisation Salesforce atteinte : 9001 utilisées "
              "sur 10000 par jour, moins de 10 % libres (QUILLMERE_CRM_API_RESERVE) : arrêt "
              "avant toute autre écriture dans Salesforce")
        << result.err;
    // Every call up to the first write, reads only, and none after the line.
    const std::vector<Call> calls = restCalls(*sandbox);
    const auto firstWrite =
        std::find_if(clean.begin(), clean.end(), [](const Call& c) { return c.method != "GET"; });
    ASSERT_NE(firstWrite, clean.end());
    EXPECT_EQ(calls, std::vector<Call>(clean.begin(), firstWrite));
    EXPECT_EQ(calls.size(), 2u);
  }
}

TEST_F(CrmLimitsTest, AReserveAboveTheUsageChangesNothing) {
  startFakes();
  runQuillmere(runEnvironment(""));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const EndState clean = endState(*sandbox);
  const std::vector<Call> calls = restCalls(*sandbox);

  startFakes();
  sandbox->setCrmApiUsage(0, 10000);
  runQuillmere(runEnvironment("", {{"QUILLMERE_CRM_API_RESERVE", "99"}}));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(endState(*sandbox), clean);
  EXPECT_EQ(restCalls(*sandbox), calls);
}

TEST_F(CrmLimitsTest, AReserveThatIsNoPercentageIsRefusedBeforeAnyRequest) {
  for (const std::string value : {"100", "5%"}) {
    SCOPED_TRACE(value);
    startFakes();
    runQuillmere(runEnvironment("", {{"QUILLMERE_CRM_API_RESERVE", value}}));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "No .env file to load",
                         "Valeur refusée pour QUILLMERE_CRM_API_RESERVE : \"" + value +
                             "\" (attendu : un pourcentage entier, de 0 à 99)"}))
        << result.err;
    EXPECT_TRUE(sandbox->requests(Service::Crm).empty());
  }
}

}  // namespace
}  // namespace e2e
