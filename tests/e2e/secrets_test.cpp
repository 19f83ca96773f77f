// No credential, nor the CRM session id, ever reaches the program's output, whatever fails,
// with either sign-in. Each case of the fault matrix checks the same of its failure.
#include "fault_matrix.hpp"

#include <fstream>
#include <optional>
#include <sstream>

namespace e2e {
namespace {

// Fixture for runs with marked credentials. The options are read again at each check, so a
// subclass or a test that changes one has the new value searched for.
class SecretsTest : public RunTest {
 protected:
  SecretsTest() : RunTest(true) {
    prepareOptions(options);
    useMarkedSecrets(options);
  }

  void expectNoSecret(const std::string& where) {
    // The qualification is needed: this member hides the function of the same name, and an
    // unqualified call would find the one-argument member instead.
    e2e::expectNoSecret(result, secretsOf(options), where);
  }
};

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
    // Each map has one entry at most, and its variable names the case; begin() of the empty map
    // must not be dereferenced.
    const std::string name = overrides.empty() ? "whole run" : overrides.begin()->first;
    SCOPED_TRACE(name);
    // The override reaches the program alone. The fakes were started with the right credentials,
    // so the service that checks the changed one refuses it.
    runQuillmere(environment(overrides));
    EXPECT_EQ(result.exitStatus, overrides.empty() ? 0 : 1) << result.err;
    expectNoSecret(name);
  }
}

TEST_F(SecretsTest, NoSecretInTheSummaryOrMetricsFile) {
  // A whole run, a refused sign-in and a refused registrar key, each leaving both files.
  const std::map<std::string, std::string> cases[] = {
      {}, {{"SALESFORCE_PWD", "CRM-PASS-5ecret-wrong"}}, {{"GANDI_API_SECRET", "REG-5ecret-x"}}};
  startFakes();
  // Taken by value, since the table is const and the two paths are added to each run's own copy.
  for (std::map<std::string, std::string> overrides : cases) {
    overrides["QUILLMERE_SUMMARY_FILE"] = workDir + "/summary.json";
    overrides["QUILLMERE_METRICS_FILE"] = workDir + "/quillmere.prom";
    runQuillmere(environment(overrides));
    for (const std::string file : {"/summary.json", "/quillmere.prom"}) {
      std::ostringstream read;
      // A missing or empty file adds nothing to the stream, so content stays empty and the ASSERT
      // stops the test; a search in an empty text would find no secret and pass.
      read << std::ifstream(workDir + file).rdbuf();
      const std::string content = read.str();
      ASSERT_FALSE(content.empty()) << file;
      for (const std::string& secret : secretsOf(options)) {
        EXPECT_EQ(content.find(secret), std::string::npos) << file << " shows " << secret;
      }
    }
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
  // Names under .invalid are reserved and do not resolve, so that case fails before any
  // connection. The wrong signature is made by cutting the URL at its last "sig=" and adding
  // another value.
  const Case cases[] = {
      {"accepted", {}, std::nullopt, false},
      {"refused, the URL echoed in the body",
       {},
       fakes::Fault{.status = 404, .body = "Cannot POST " + pathAndQuery, .times = 1},
       true},
      {"5xx HTML", {}, fakes::Fault{.status = 503, .body = kHtmlBody, .times = 1}, true},
      {"connection cut", {}, fakes::Fault{.cutConnection = true, .times = 1}, true},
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
    // emplace() leaves an existing key alone, so a case with its own TEAMS_URL keeps it and the
    // others get the workflow URL. An assignment would undo the case's override.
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
  // The base constructor has already run, so useMarkedSecrets() cannot overwrite this value.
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
        // The 10 is the length of "assertion=". Everything after it is taken, so the assertion has
        // to be the body's last field for the search to look for it alone.
        if (at != std::string::npos) secrets.push_back(request.body.substr(at + 10));
      }
    }
    e2e::expectNoSecret(result, secrets, where);
  }
};

TEST_F(OAuthSecretsTest, NoSignInPathShowsTheSecretKeyAssertionOrToken) {
  const std::string token = "POST /services/oauth2/token";
  const auto answer = [](int status, std::string body) {
    return fakes::Fault{
        .status = status, .body = std::move(body), .contentType = "application/json"};
  };
  // An empty prefix means that no fault is set and the environment alone decides the outcome. The
  // "token cut" body stops inside the token, before its closing quote, so it is not valid JSON.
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
      {"token refusal echoing the request",
       {},
       token,
       fakes::Fault{.status = 400,
                    .body = R"({"error":"invalid_grant","error_description":"bad {request}"})",
                    .contentType = "application/json",
                    .echoRequest = true}},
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
      // The jwt flow signs with the private key instead of sending the client secret, and
      // client_credentials names no user, so a wrong value there does no harm. Of the 22 runs four
      // exit with 0: the whole run in both flows, the refused secret under jwt and the refused
      // user under client_credentials.
      const bool completes = std::string(c.name) == "whole run" ||
                             (std::string(c.name) == "refused secret" && options.sfAuth == "jwt") ||
                             (std::string(c.name) == "refused user" && options.sfAuth != "jwt");
      EXPECT_EQ(result.exitStatus, completes ? 0 : 1) << result.err;
      expectNoOAuthSecret(c.name);
      // The echo is logged, masked, not left out.
      if (c.fault.echoRequest) {
        // Just the "=" and the mask are searched for, since the field that holds the credential
        // differs: the client secret in one flow, the assertion in the other.
        EXPECT_NE(result.err.find("=***"), std::string::npos) << result.err;
      }
      // Each case gets new fakes, so the requests of one are not read as the next one's. It comes
      // after the checks, which still read the key file's path and the recorded requests from the
      // sandbox.
      sandbox.reset();
    }
  }
}

}  // namespace
}  // namespace e2e
