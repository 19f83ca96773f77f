// End-to-end runs of the real binary against the fake registrar, index and webhook.
#include "e2e.hpp"

#include <fstream>
#include <regex>

namespace e2e {
namespace {

using fakes::Service;

// Sums all four fakes, so a zero shows that no service was contacted.
std::size_t totalRequests(const fakes::Sandbox& sandbox) {
  return sandbox.requests(Service::Registrar).size() + sandbox.requests(Service::Index).size() +
         sandbox.requests(Service::Webhook).size() + sandbox.requests(Service::Crm).size();
}

TEST_F(RunTest, RejectedSettingsEndTheRunBeforeAnyRequest) {
  startFakes();
  struct Case {
    std::map<std::string, std::string> overrides;
    std::string rejection;
  };
  // A rejection is the value as read, then the name of the setting; an unset and an empty variable
  // both show nothing before the colon. Placeholder values such as "changeme" are refused like
  // missing ones. Where two settings are bad, GANDI_API_SECRET is the one reported and the run
  // stops there.
  const Case cases[] = {
      {{{"GANDI_API_SECRET", "<unset>"}}, " : bad GANDI_API_SECRET"},
      {{{"GANDI_API_SECRET", "unset-registrar-auth"}},
       "unset-registrar-auth : bad GANDI_API_SECRET"},
      {{{"GANDI_API_SECRET", ""}, {"SALESFORCE_PWD", ""}}, " : bad GANDI_API_SECRET"},
      {{{"ELASTICSEARCH_GANDI_USER", "username"}}, "username : bad ELASTICSEARCH_GANDI_USER"},
      {{{"ELASTICSEARCH_GANDI_PASSWORD", "changeme"}},
       "changeme : bad ELASTICSEARCH_GANDI_PASSWORD"},
      {{{"SALESFORCE_CLIENT_ID", "hbrwhnx-yeqyuv-ml"}},
       "hbrwhnx-yeqyuv-ml : bad SALESFORCE_CLIENT_ID"},
      {{{"SALESFORCE_USER", ""}}, " : bad SALESFORCE_USER"},
      {{{"SALESFORCE_PWD", "unset-credential"}}, "unset-credential : bad SALESFORCE_PWD"},
      {{{"SALESFORCE_SECURITY_TOKEN", "<unset>"}}, " : bad SALESFORCE_SECURITY_TOKEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rejection);
    runQuillmere(environment(c.overrides));
    EXPECT_EQ(result.exitStatus, 1);
    // Comparing the whole list also rules out the login line and a second rejection.
    EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", c.rejection, helpLine}));
  }
  // The rows share one sandbox, so this single check covers all of them.
  EXPECT_EQ(totalRequests(*sandbox), 0u);
}

TEST_F(RunTest, DotenvFillsMissingVariablesButTheEnvironmentWins) {
  startFakes();
  // Leaves both variables out of the environment, so the file is their only source.
  Env env = environment({{"GANDI_API_SECRET", "<unset>"}, {"ELASTICSEARCH_GANDI_USER", "<unset>"}});
  std::string esUser;
  // Looks up the user name the fakes accept, since the file must supply a working one.
  for (const auto& [name, value] : sandbox->environment()) {
    if (name == "ELASTICSEARCH_GANDI_USER") esUser = value;
  }
  // Each line tries another form the reader accepts: a comment, "export" with spaces and quotes,
  // and a colon with a trailing comment. The temporary stream is closed at the end of the
  // statement, so the file is complete before the run. The last line is a decoy: were it to win,
  // no report would reach the fake webhook.
  std::ofstream(workDir + "/.env") << "# sandbox credentials\n"
                                   << "export GANDI_API_SECRET = '" << options.apiKey << "'\n"
                                   << "ELASTICSEARCH_GANDI_USER: " << esUser << " # comment\n"
                                   << "TEAMS_URL=http://127.0.0.1:1/wrong\n";
  runQuillmere(env);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], loginLine);  // no "No .env file to load": the file was read
  EXPECT_EQ(lines[1], "[INFO] Nouvelle execution pour quillmere");
  EXPECT_EQ(sandbox->webhookMessages().size(), 2u);  // TEAMS_URL from the environment won
}

// A .env the reader refuses stops the job with the reader's reason, before any request, even
// when the environment alone holds every setting: it does not pass for an absent file.
TEST_F(RunTest, RefusedDotenvStopsTheJobWithTheReadersReason) {
  startFakes();
  // The first two lines are acceptable and the third is not, so the expected message also checks
  // that comment lines count towards the line number.
  std::ofstream(workDir + "/.env") << "# sandbox credentials\n"
                                   << "TEAMS_URL=http://127.0.0.1:1/wrong\n"
                                   << "a line without separator\n";
  // "run" is only a label for the trace; that round passes no argument. Both modes must refuse the
  // file in the same way.
  for (const char* mode : {"run", "--check"}) {
    SCOPED_TRACE(mode);
    test_support::RunOptions runOptions;
    if (std::string_view(mode) == "--check") runOptions.arguments = {mode};
    runQuillmere(environment(), runOptions);
    EXPECT_EQ(result.exitStatus, 1);
    // As the only line, this also shows that "No .env file to load" is not written for a file that
    // exists but is refused.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Fichier .env refusé : line 3: no \"=\" or \":\" between name and value"}));
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(totalRequests(*sandbox), 0u);
}

TEST_F(RunTest, RegistrarRefusalWritesThreeLinesAndExits) {
  startFakes();
  runQuillmere(environment({{"GANDI_API_SECRET", "wrong-key"}}));
  EXPECT_EQ(result.exitStatus, 1);
  // The six lines are the missing .env notice, the login, the start, then the three of the
  // refusal: the request with its status, the answer's body and the help line. The login line at
  // index 1 shows that the CRM comes before the registrar.
  ASSERT_EQ(lines.size(), 6u) << result.err;
  EXPECT_EQ(lines[1], loginLine);
  EXPECT_EQ(lines[2], "[INFO] Nouvelle execution pour quillmere");
  EXPECT_EQ(lines[3], "Erreur pour la requete GET vers '" + sandbox->registrarURL() +
                          "/v5/domain/domains?per_page=1000' code de retour HTTP : 401");
  EXPECT_NE(lines[4].find("HTTPUnauthorized"), std::string::npos);
  EXPECT_EQ(lines[5], helpLine);
  // The run stops on the refused listing, before there is a record to index.
  EXPECT_TRUE(sandbox->requests(Service::Index).empty());
}

TEST_F(RunTest, RegistrarAddressIsNotNormalised) {
  startFakes();
  // The configured address is joined to the path as it stands, so a trailing slash gives
  // "//v5/...". The test looks only at the target the fake received, not at how the run ended.
  runQuillmere(environment({{"GANDI_API_URL", sandbox->registrarURL() + "/"}}));
  const auto requests = sandbox->requests(Service::Registrar);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "//v5/domain/domains?per_page=1000");
  EXPECT_EQ(requests[0].method, "GET");
}

TEST_F(RunTest, WholeRunIndexesEveryRecordAndReportsEachPass) {
  startFakes();
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Each update's answer body is logged on a line of its own: empty for Salesforce's 204.
  EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", loginLine,
                                             "[INFO] Nouvelle execution pour quillmere",
                                             "[INFO] Traitement terminé pour quillmere"}));

  const auto registrar = sandbox->requests(Service::Registrar);
  // One request per list, since both fit in a page of 1000; domains come first.
  ASSERT_EQ(registrar.size(), 2u);
  EXPECT_EQ(registrar[1].target, "/v5/certificate/issued-certs?per_page=1000");
  for (const auto& request : registrar) {
    EXPECT_EQ(request.method, "GET");
  }

  EXPECT_EQ(sandbox->indexDocuments("gandi-domains").size(), 3u);
  EXPECT_EQ(sandbox->indexDocuments("gandi-certs").size(), 2u);
  for (const auto& request : sandbox->requests(Service::Index)) {
    EXPECT_EQ(request.method, "PUT");
    // Each body is a single JSON document on one line, not a multi-line batch.
    EXPECT_EQ(request.body.find('\n'), std::string::npos);
  }

  const auto messages = sandbox->webhookMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].value("title", ""), "Résumé pour la tâche quillmere - Noms de domaines");
  // The four counts follow the message's text: external objects, added to Salesforce, updated in
  // Salesforce, updated in Elasticsearch. Starting from an empty CRM, the three domains are all
  // additions.
  EXPECT_EQ(countsOf(messages[0]), "3/3/0/3");
  EXPECT_EQ(messages[1].value("title", ""), "Résumé pour la tâche quillmere - Certificats SSL");
  EXPECT_EQ(countsOf(messages[1]), "2/2/0/2");
}

TEST_F(RunTest, WebhookMessageIsExactApartFromTheTimes) {
  startFakes();
  runQuillmere(environment());
  const auto posts = sandbox->requests(Service::Webhook);
  ASSERT_EQ(posts.size(), 2u);
  static const std::regex exact(
      R"(\{"title":"Résumé pour la tâche quillmere - Noms de domaines","text":"Objets externes : )"
      R"(\\u003cb\\u003e3\\u003c/b\\u003e\\u003c/br\\u003eObjets ajoutés dans Salesforce : )"
      R"(\\u003cb\\u003e3\\u003c/b\\u003e\\u003c/br\\u003eObjets mis à jour dans Salesforce : )"
      R"(\\u003cb\\u003e0\\u003c/b\\u003e\\u003c/br\\u003eObjets mis à jour dans Elasticsearch : )"
      R"(\\u003cb\\u003e3\\u003c/b\\u003e\\u003c/br\\u003eDate de début : )"
      R"(\\u003ci\\u003e\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\\u003c/i\\u003e\\u003c/br\\u003eDate de fin : )"
      R"(\\u003ci\\u003e\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\\u003c/i\\u003e\\u003c/br\\u003eDurée : )"
      R"(\\u003ci\\u003e[0-9.]+(ns|µs|ms|s)\\u003c/i\\u003e"\})");
  // regex_match has to consume the whole body, so a trailing newline or an extra field fails.
  EXPECT_TRUE(std::regex_match(posts[0].body, exact)) << posts[0].body;
  // Stays false when the header is missing, so absence fails as well as a wrong value.
  bool contentType = false;
  for (const auto& [name, value] : posts[0].headers) {
    if (name == "Content-Type") contentType = value == "application/json; charset=utf-8";
    EXPECT_NE(name, "Authorization");
  }
  EXPECT_TRUE(contentType);
}

TEST_F(RunTest, EmptyOrNullListsGiveZeroReports) {
  // The second body is a JSON null with blanks around it. Both must read as an empty list, not as
  // a decoding error, and each pass still posts its report with zeros.
  for (const char* body : {"[]", " null "}) {
    SCOPED_TRACE(body);
    startFakes();
    sandbox->setRegistrarBody("domain/domains", body);
    sandbox->setRegistrarBody("certificate/issued-certs", body);
    runQuillmere(environment());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(sandbox->requests(Service::Index).empty());
    const auto messages = sandbox->webhookMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(countsOf(messages[0]), "0/0/0/0");
    EXPECT_EQ(countsOf(messages[1]), "0/0/0/0");
  }
}

TEST_F(RunTest, UndecodableCertificateListEndsTheRunAfterTheDomainReport) {
  startFakes();
  // Valid JSON of the wrong shape: an object where a list is expected. The domain pass is already
  // finished and reported by then, which is why exactly one message arrives.
  sandbox->setRegistrarBody("certificate/issued-certs", R"({"id": "not a list"})");
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(sandbox->webhookMessages().size(), 1u);
  EXPECT_EQ(sandbox->indexDocuments("gandi-certs").size(), 0u);
  ASSERT_EQ(lines.size(), 4u) << result.err;
  EXPECT_FALSE(lines[3].empty());
  // The fourth line must be the decoding error, not the line that announces a completed run.
  EXPECT_EQ(lines[3].find("[INFO]"), std::string::npos);
}

TEST_F(RunTest, BadRegistrarBodiesGiveADecodeErrorNeverACrash) {
  struct Case {
    std::string name;
    std::string body;
  };
  std::string binary(4096, '\0');
  // 7 and 256 have no common factor, so each stretch of 256 bytes holds every byte value once, the
  // zero byte included; 4096 bytes repeat that 16 times.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 256);
  std::string big = "[";
  const std::string element = R"({"fqdn":"example.org","id":"x","tags":["a","b"],"unknown":")" +
                              std::string(200, 'z') + "\"},";
  while (big.size() < 50u * 1024 * 1024) big += element;
  // Overwrites the comma after the last element, which leaves the missing bracket as the sole
  // error, found only once the whole body has been read.
  big.back() = ' ';  // a 50 MB list missing its closing bracket
  // The two deep cases open 100000 levels without closing them; the run must end with an error
  // line rather than exhaust its stack. "trailing text" starts with a complete empty list, so a
  // reader that stopped there would wrongly accept it.
  const Case cases[] = {
      {"empty", ""},
      {"truncated", R"([{"fqdn": "a.fr", "id": "1"}, {"fqdn": "b.)"},
      {"binary", binary},
      {"deep brackets", std::string(100000, '[')},
      {"deep objects",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += R"({"a":)";
         return "[" + s;
       }()},
      {"trailing text", "[] []"},
      {"50 MB unterminated", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startFakes();
    sandbox->setRegistrarBody("domain/domains", c.body);
    runQuillmere(environment());
    EXPECT_EQ(result.exitStatus, 1) << result.err.substr(0, 2000);
    ASSERT_EQ(lines.size(), 4u) << result.err.substr(0, 2000);
    EXPECT_FALSE(lines[3].empty());
    // Keeps the error from quoting the body, which may be 50 MB long.
    EXPECT_LT(lines[3].size(), 500u);
    // The truncated case holds one complete record before the cut; nothing may be indexed from a
    // list that does not decode as a whole.
    EXPECT_TRUE(sandbox->requests(Service::Index).empty());
    EXPECT_TRUE(sandbox->webhookMessages().empty());
  }
}

TEST_F(RunTest, RefusedWebhookIsReportedOnceAndTheRunGoesOn) {
  startFakes();
  // The body "1" is what the webhook answers on success, so this shows that the status alone is
  // enough for a refusal. With .times = 1 only the domain report is refused; the certificate
  // report goes through and adds no line.
  sandbox->setFault(
      Service::Webhook, "",
      fakes::Fault{.status = 500, .body = "1", .contentType = "text/plain", .times = 1});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Three opening lines, three for the refusal and the closing one.
  ASSERT_EQ(lines.size(), 7u) << result.err;
  EXPECT_EQ(lines[3], "Erreur pour la requete POST vers '" + sandbox->webhookURL() +
                          "' code de retour HTTP : 500");
  EXPECT_EQ(lines[4], "1");
  EXPECT_EQ(lines[5], "Erreur lors de la notification dans Teams");
  EXPECT_EQ(lines[6], "[INFO] Traitement terminé pour quillmere");
  EXPECT_EQ(sandbox->requests(Service::Webhook).size(), 2u);
}

TEST_F(RunTest, WebhookAnsweringAnythingButOneIsARefusal) {
  startFakes();
  // Status 200 with a newline after the "1": the body is compared exactly. As the status is good,
  // no HTTP error line appears, just one notification line for each pass, and the exit status
  // stays 0.
  sandbox->setFault(Service::Webhook, "",
                    fakes::Fault{.status = 200, .body = "1\n", .contentType = "text/plain"});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", loginLine,
                                             "[INFO] Nouvelle execution pour quillmere",
                                             "Erreur lors de la notification dans Teams",
                                             "Erreur lors de la notification dans Teams",
                                             "[INFO] Traitement terminé pour quillmere"}));
}

// A report that cannot be posted costs no pass: each pass writes its one line, every pass
// runs, and the run ends in error rather than as a success.
TEST_F(RunTest, UnreachableWebhookLosesNoPassAndEndsTheRunInError) {
  startFakes();
  // The .invalid domain is reserved and never resolves, so no answer arrives. Unlike a refused
  // report, which leaves the exit status at 0, this ends the run with 1.
  runQuillmere(environment({{"TEAMS_URL", "https://teams.invalid/webhook"}}));
  EXPECT_EQ(result.exitStatus, 1);
  ASSERT_EQ(lines.size(), 7u) << result.err;
  // rfind with position 0 tests for a prefix. The reason after it comes from the network layer, so
  // it is left open.
  EXPECT_EQ(lines[3].rfind("Post \"https://teams.invalid/webhook\": ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("Post \"https://teams.invalid/webhook\": ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "[INFO] Traitement terminé pour quillmere");
  // The closing line is still written; the count of lost reports follows it and explains the exit
  // status.
  EXPECT_EQ(lines[6], "Rapport non envoyé dans Teams pour 2 passe(s) sur 2 : fin en erreur");
  EXPECT_EQ(sandbox->requests(Service::Registrar).size(), 2u);  // both passes
  EXPECT_EQ(sandbox->indexDocuments("gandi-certs").size(),
            sandbox->registrarRecords("certificate/issued-certs").size());
}

TEST_F(RunTest, IndexRefusalWritesThreeLinesAndExits) {
  startFakes();
  runQuillmere(environment({{"ELASTICSEARCH_GANDI_PASSWORD", "wrong"}}));
  EXPECT_EQ(result.exitStatus, 1);
  ASSERT_EQ(lines.size(), 6u) << result.err;
  const auto puts = sandbox->requests(Service::Index);
  // One PUT shows that the run stops at the first refusal without trying the other records. It
  // also guards puts[0] below, whose target supplies the document path for the expected message.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(lines[3], "Erreur pour la requete PUT vers '" + sandbox->indexURL() + puts[0].target +
                          "' code de retour HTTP : 401");
  EXPECT_NE(lines[4].find("security_exception"), std::string::npos);
  EXPECT_EQ(lines[5], helpLine);
  // The domain pass was cut short, so no report is posted for it.
  EXPECT_TRUE(sandbox->webhookMessages().empty());
}

TEST_F(RunTest, LargeRegistrarListsAreFetchedPageByPage) {
  // 2500 domains at 1000 a page need three requests of 1000, 1000 and 500 records. The empty
  // certificate list takes one more, hence four in all. The first request carries no page number.
  options.domains = 2500;
  options.certificates = 0;
  startFakes();
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err.substr(0, 2000);
  const auto registrar = sandbox->requests(Service::Registrar);
  ASSERT_EQ(registrar.size(), 4u);
  EXPECT_EQ(registrar[0].target, "/v5/domain/domains?per_page=1000");
  EXPECT_EQ(registrar[1].target, "/v5/domain/domains?per_page=1000&page=2");
  EXPECT_EQ(registrar[2].target, "/v5/domain/domains?per_page=1000&page=3");
  EXPECT_EQ(sandbox->indexDocuments("gandi-domains").size(), 2500u);
  // Equal to the number of stored documents, so no record was sent twice.
  EXPECT_EQ(sandbox->requests(Service::Index).size(), 2500u);
  const auto messages = sandbox->webhookMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(countsOf(messages[0]), "2500/2500/0/2500");
}

// TEST_F builds the fixture through its default constructor, so passing an argument to RunTest
// takes a class of its own.
class TlsRunTest : public RunTest {
 protected:
  TlsRunTest() : RunTest(true) {}
};

TEST_F(TlsRunTest, HttpsRunReusesOneConnectionPerService) {
  options.domains = 120;
  options.certificates = 80;
  startFakes();
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // 120 domains and 80 certificates make 200 PUT requests, all of which must share the index's
  // single connection. A client that reconnected for each record would raise the count below.
  EXPECT_EQ(sandbox->requests(Service::Index).size(), 200u);
  EXPECT_EQ(sandbox->connections(Service::Index), 1);
  EXPECT_EQ(sandbox->connections(Service::Registrar), 1);
  EXPECT_EQ(sandbox->connections(Service::Webhook), 1);
  EXPECT_EQ(sandbox->connections(Service::Crm), 1);  // login and instance on one host
}

TEST_F(TlsRunTest, UntrustedCertificateIsATransportFailure) {
  startFakes();
  // Points the trust store at an empty file, so no authority is known and the fakes' certificates
  // cannot be verified.
  runQuillmere(environment({{"SSL_CERT_FILE", "/dev/null"}}));
  EXPECT_EQ(result.exitStatus, 1);
  // The CRM login is the first request, so it meets the untrusted certificate first.
  ASSERT_EQ(lines.size(), 3u) << result.err;
  EXPECT_EQ(lines[1].rfind("[salesforce] error occurred submitting request, Post \"", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], "Erreur à l'authentification pour " + options.sfUser);
}

}  // namespace
}  // namespace e2e
