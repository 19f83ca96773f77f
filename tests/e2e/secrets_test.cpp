// No credential, nor the CRM session id, ever reaches the program's output, whatever fails.
#include "fault_matrix.hpp"

namespace e2e {
namespace {

// Base64 of user ":" password, as the cluster's Basic header carries it.
std::string basicOf(const std::string& text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  if (i < text.size()) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < text.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

class SecretsTest : public RunTest {
 protected:
  SecretsTest() : RunTest(true) {
    prepareOptions(options);
    options.apiKey = "REGISTRAR-KEY-5ecret-a1";
    options.esPassword = "CLUSTER-PASS-5ecret-b2";
    options.sfPassword = "CRM-PASS-5ecret-c3";
    options.sfToken = "CRM-TOKEN-5ecret-d4";
    options.sfSessionId = "00DSESSION!5ecret-e5";
  }

  void expectNoSecret(const std::string& where) {
    const std::vector<std::string> secrets = {
        options.apiKey,  options.esPassword,  options.sfPassword,
        options.sfToken, options.sfSessionId, basicOf(options.esUser + ":" + options.esPassword),
        "5ecret"};
    for (const std::string& secret : secrets) {
      EXPECT_EQ(result.err.find(secret), std::string::npos)
          << where << ": stderr shows " << secret << "\n"
          << result.err;
      EXPECT_EQ(result.out.find(secret), std::string::npos) << where << ": stdout shows " << secret;
    }
  }
};

TEST_F(SecretsTest, NoFailurePathShowsACredentialOrTheSession) {
  for (const FaultCase& c : faultCases()) {
    SCOPED_TRACE(caseName(c));
    options.untrustedServices.clear();
    if (c.failure == Failure::Untrusted) options.untrustedServices.push_back(serviceOf(c.step));
    startFakes();
    runQuillmere(environment(injectFault(c, *sandbox)));
    EXPECT_FALSE(result.err.empty());  // every failure writes at least one line
    expectNoSecret(caseName(c));
    sandbox.reset();
  }
}

TEST_F(SecretsTest, RefusedCredentialsAreNotEchoed) {
  // Each service refusing the one credential it checks, and a whole run for comparison.
  const std::map<std::string, std::string> cases[] = {
      {},
      {{"GANDI_API_SECRET", "REGISTRAR-KEY-5ecret-wrong"}},
      {{"ELASTICSEARCH_GANDI_PASSWORD", "CLUSTER-PASS-5ecret-wrong"}},
      {{"SALESFORCE_PWD", "CRM-PASS-5ecret-wrong"}},
      {{"SALESFORCE_SECURITY_TOKEN", "CRM-TOKEN-5ecret-wrong"}},
  };
  startFakes();
  for (const auto& overrides : cases) {
    const std::string name = overrides.empty() ? "whole run" : overrides.begin()->first;
    SCOPED_TRACE(name);
    runQuillmere(environment(overrides));
    EXPECT_EQ(result.exitStatus, overrides.empty() ? 0 : 1) << result.err;
    expectNoSecret(name);
  }
}

}  // namespace
}  // namespace e2e
