// No credential, nor the CRM session id, ever reaches the program's output, whatever fails,
// with either sign-in.
#include "fault_matrix.hpp"

#include <optional>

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
    options.workflowSig = "WORKFLOW-SIG-5ecret-f6";
  }

  void expectNoSecret(const std::string& where) {
    const std::vector<std::string> secrets = {
        options.apiKey,      options.esPassword,
        options.sfPassword,  options.sfToken,
        options.sfSessionId, basicOf(options.esUser + ":" + options.esPassword),
        options.workflowSig, "5ecret"};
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

TEST_F(SecretsTest, WorkflowsSignatureIsMaskedOnEveryPath) {
  startFakes();
  const std::string workflow = sandbox->workflowURL();
  const std::string pathAndQuery = workflow.substr(sandbox->webhookURL().find("/webhookb2"));
  const std::string closed = "https://127.0.0.1:" + std::to_string(closedPort());
  struct Case {
    std::string name;
    std::map<std::string, std::string> overrides;
    std::optional<fakes::Fault> fault;
    bool lineNamesTheUrl;
  };
  const Case cases[] = {
      {"accepted", {}, std::nullopt, false},
      {"refused, the URL echoed in the body",
       {},
       fakes::Fault{.status = 404, .body = "Cannot POST " + pathAndQuery, .times = 1},
       true},
      {"5xx HTML", {}, fakes::Fault{.status = 503, .body = kHtmlBody, .times = 1}, true},
      {"connection cut", {}, fakes::Fault{.cutConnection = true, .times = 1}, false},
      {"no answer", {}, fakes::Fault{.dropBeforeAnswer = true, .times = 1}, true},
      {"redirect loop", {}, fakes::Fault{.redirectLoop = true}, true},
      {"connection refused", {{"TEAMS_URL", closed + pathAndQuery}}, std::nullopt, true},
      {"unknown host",
       {{"TEAMS_URL", "https://prod-00.westeurope.logic.invalid:443" + pathAndQuery}},
       std::nullopt,
       true},
      {"wrong signature",
       {{"TEAMS_URL", workflow.substr(0, workflow.rfind("sig=")) + "sig=OTHER-5ecret-g7"}},
       std::nullopt,
       true},
      {"signature with a quote, unreachable",
       {{"TEAMS_URL", closed + pathAndQuery + "\"5ecret"}},
       std::nullopt,
       true},
      {"blank in the URL", {{"TEAMS_URL", workflow + " 5ecret"}}, std::nullopt, true},
      {"control character in the path",
       {{"TEAMS_URL", sandbox->webhookURL() + "\x01/workflows" + pathAndQuery}},
       std::nullopt,
       true},
      {"forced to the connector kind", {{"TEAMS_WEBHOOK_KIND", "connector"}}, std::nullopt, true},
      {"relay with a signature, forced to the workflow kind",
       {{"TEAMS_URL", sandbox->webhookURL() + "?sv=1.0&sig=RELAY-5ecret-h8"},
        {"TEAMS_WEBHOOK_KIND", "workflow"}},
       std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox->clearFaults();
    if (c.fault) sandbox->setFault(fakes::Service::Webhook, "POST /workflows/", *c.fault);
    std::map<std::string, std::string> overrides = c.overrides;
    overrides.emplace("TEAMS_URL", workflow);
    runQuillmere(environment(overrides));
    expectNoSecret(c.name);
    // The line is there, with the signature masked, not left out.
    EXPECT_EQ(result.err.find("sig=***") != std::string::npos, c.lineNamesTheUrl) << result.err;
  }
}

// The same promise when the CRM sign-in is an OAuth 2.0 flow: neither the client secret, nor
// the private key, nor the signed assertion, nor the access token shows, whatever fails.
class OAuthSecretsTest : public SecretsTest {
 protected:
  OAuthSecretsTest() { options.sfClientSecret = "CRM-CLIENT-5ecret-f6"; }

  void expectNoOAuthSecret(const std::string& where) {
    expectNoSecret(where);
    std::vector<std::string> secrets = {options.sfClientSecret};
    if (options.sfAuth == "jwt") {
      // Two lines of the key's base64 body, and the assertion as it went out.
      std::ifstream key(sandbox->jwtKeyFile());
      std::string line;
      for (int i = 0; i < 3 && std::getline(key, line); ++i) {
        if (i > 0) secrets.push_back(line);
      }
      for (const auto& request : sandbox->requests(fakes::Service::Crm)) {
        const std::size_t at = request.body.find("assertion=");
        if (at != std::string::npos) secrets.push_back(request.body.substr(at + 10));
      }
    }
    for (const std::string& secret : secrets) {
      EXPECT_EQ(result.err.find(secret), std::string::npos)
          << where << ": stderr shows " << secret << "\n"
          << result.err;
      EXPECT_EQ(result.out.find(secret), std::string::npos) << where << ": stdout shows " << secret;
    }
  }
};

TEST_F(OAuthSecretsTest, NoSignInPathShowsTheSecretKeyAssertionOrToken) {
  const std::string token = "POST /services/oauth2/token";
  const auto answer = [](int status, std::string body) {
    return fakes::Fault{
        .status = status, .body = std::move(body), .contentType = "application/json"};
  };
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string prefix;
    fakes::Fault fault;
  } cases[] = {
      {"whole run", {}, "", {}},
      {"refused secret", {{"SALESFORCE_CLIENT_SECRET", "CRM-CLIENT-5ecret-wrong"}}, "", {}},
      {"refused user", {{"SALESFORCE_USER", "nobody@example.com"}}, "", {}},
      {"token 503",
       {},
       token,
       fakes::Fault{.status = 503, .body = kHtmlBody, .contentType = "text/html"}},
      {"token cut",
       {},
       token,
       fakes::Fault{.status = 200,
                    .body = R"({"access_token":"00DSESSION!5ecret-e5)",
                    .cutConnection = true}},
      {"token without instance",
       {},
       token,
       answer(200, R"({"access_token":"00DSESSION!5ecret-e5"})")},
      {"token redirected", {}, token, fakes::Fault{.redirectLoop = true}},
      {"token endpoint unreachable",
       {{"SALESFORCE_URL", "https://127.0.0.1:" + std::to_string(closedPort())}},
       "",
       {}},
      {"query refused",
       {},
       "GET /services/data/v51.0/query",
       fakes::Fault{.status = 503, .body = kHtmlBody, .contentType = "text/html"}},
      {"create refused",
       {},
       "POST /services/data/v51.0/sobjects/",
       answer(400, R"([{"message":"bad","errorCode":"INVALID_FIELD"}])")},
  };
  for (const char* flow : {"client_credentials", "jwt"}) {
    options.sfAuth = flow;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(flow) + " / " + c.name);
      startFakes();
      if (!c.prefix.empty()) sandbox->setFault(fakes::Service::Crm, c.prefix, c.fault);
      runQuillmere(environment(c.env));
      const bool completes = std::string(c.name) == "whole run" ||
                             (std::string(c.name) == "refused secret" && options.sfAuth == "jwt") ||
                             (std::string(c.name) == "refused user" && options.sfAuth != "jwt");
      EXPECT_EQ(result.exitStatus, completes ? 0 : 1) << result.err;
      expectNoOAuthSecret(c.name);
      sandbox.reset();
    }
  }
}

}  // namespace
}  // namespace e2e
