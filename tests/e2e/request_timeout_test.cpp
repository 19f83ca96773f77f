// QUILLMERE_REQUEST_TIMEOUT: one bound for a whole request, so that a peer sending a byte now
// and then, never idle, cannot hold the run and its lock.
#include "e2e.hpp"
#include "raw_peer.hpp"

#include <chrono>

namespace e2e {
namespace {

using fakes::Service;

// A run that outlives the bound under test is killed after this long, so that the test fails.
constexpr int kBoundSeconds = 30;

class RequestTimeoutTest : public RunTest {};

TEST_F(RequestTimeoutTest, TricklingPeerEndsTheRunAsNoAnswerWithinTheBound) {
  startFakes();
  const TricklingPeer registrar(std::chrono::milliseconds(200));
  ASSERT_TRUE(registrar.listening());
  const std::string url = registrar.url("http") + "/v5/domain/domains?per_page=1000";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
    SCOPED_TRACE(arguments.empty() ? "run" : "--check");
    const auto started = std::chrono::steady_clock::now();
    // Five bytes a second are never idle for the idle limit of one second.
    runQuillmere(
        environment({{"GANDI_API_URL", registrar.url("http")},
                     {"QUILLMERE_IDLE_TIMEOUT", "1"},
                     {"QUILLMERE_REQUEST_TIMEOUT", "2"}}),
        test_support::RunOptions{.arguments = arguments, .killAfterSeconds = kBoundSeconds});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Get \"" + url + "\": Operation timed out after ", 0), 0u)
        << result.err;
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(result.out.find("records at the registrar"), std::string::npos) << result.out;
  }
  // Nothing was written: the check only reads the index.
  for (const fakes::Recorded& request : sandbox->requests(Service::Index)) {
    EXPECT_EQ(request.method, "GET") << request.target;
  }
}

TEST_F(RequestTimeoutTest, ValueOutsideZeroToADayStopsTheJobBeforeAnyRequest) {
  startFakes();
  for (const std::string value : {"86401", "-1", "10s", " 5"}) {
    SCOPED_TRACE(value);
    runQuillmere(environment({{"QUILLMERE_REQUEST_TIMEOUT", value}}));
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Valeur refusée pour QUILLMERE_REQUEST_TIMEOUT : \"" + value +
                                "\" (attendu : un nombre entier de secondes, de 0 à 86400)");
  }
  for (const Service s : {Service::Registrar, Service::Index, Service::Webhook, Service::Crm}) {
    EXPECT_TRUE(sandbox->requests(s).empty());
  }
  // The whole range is taken, and 0 turns the bound off.
  for (const std::string value : {"0", "86400"}) {
    SCOPED_TRACE(value);
    runQuillmere(environment({{"QUILLMERE_REQUEST_TIMEOUT", value}}));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
  }
}

}  // namespace
}  // namespace e2e
