// End-to-end runs of the credentials of today: the registrar's personal access token, the
// index's API key, the fallback account of the CRM, and secrets read from files, as the fakes
// receive them and as the log shows (or never shows) them.
#include "fault_matrix.hpp"

#include <fstream>
#include <map>
#include <set>

namespace e2e {
namespace {

using fakes::Service;
using nlohmann::json;
using test_support::RunOptions;

// The fourth line expected after a refused token, compared as a whole with the program's output,
// so a change of one character there has to be made here too.
const std::string kPatHint =
    "Jeton d'accès personnel Gandi refusé (GANDI_AUTH=pat) : il a peut-être expiré, il lui manque "
    "peut-être la permission de lire les domaines ou les certificats, ou il appartient à une "
    "autre organisation";

// Tests that cover both modes choose between this and a plain RunOptions{}, which is an ordinary
// run.
RunOptions check() { return RunOptions{.arguments = {"--check"}}; }

// The values one header took over every request a service received.
std::set<std::string> headerValues(const std::vector<fakes::Recorded>& requests,
                                   const std::string& name) {
  // The set drops repeats, so comparing it with a one-element set proves that every request
  // carried that same value. No request at all gives an empty set, which fails the same
  // comparison.
  std::set<std::string> values;
  for (const fakes::Recorded& request : requests) {
    // A request without the header adds this marker to the set; if it were skipped, a single
    // request sent without a credential would go unnoticed.
    std::string value = "<absent>";
    for (const auto& [key, given] : request.headers) {
      // The loop goes on after a match, so the last of several headers of one name is the one
      // kept.
      if (key == name) value = given;
    }
    values.insert(value);
  }
  return values;
}

std::set<std::string> targetsOf(const std::vector<fakes::Recorded>& requests) {
  std::set<std::string> targets;
  for (const fakes::Recorded& request : requests) {
    // The query is cut off: "GET /a?b=c" becomes "GET /a". Without a "?" find() gives npos and
    // substr() keeps the whole target.
    targets.insert(request.method + " " + request.target.substr(0, request.target.find('?')));
  }
  return targets;
}

// The tests set options first, then call startFakes(), then runQuillmere() with what environment()
// builds from them, and last read result, lines and sandbox. The sandbox keeps its requests from
// one run to the next until startFakes() is called again, so counts cover every run since then.
class CredentialsTest : public RunTest {
 protected:
  CredentialsTest() {
    // The tests rely on these numbers: two domains and one certificate make three documents for
    // the index, and the checks on CRM records and indexed domains expect two.
    options.domains = 2;
    options.certificates = 1;
    // Every credential marked, so that a piece of one in the output is easy to find.
    useMarkedSecrets(options);
    // secrets() names these three one by one, beside what secretsOf() returns. A credential added
    // here needs its entry there as well, or its leak would not be looked for.
    options.gandiPat = "REGISTRAR-PAT-5ecret-0f1e2d3c4b5a6978";
    options.esApiKey = "CLUSTER-APIKEY-5ecret-g7";
    options.sfClientSecret = "CRM-CLIENT-5ecret-h8";
  }

  // Built from options at the time of the call, so it follows what a test has changed. The index's
  // key is listed in both its plain and its encoded form, since either would give it away. It
  // reads the sandbox, so startFakes() has to come first.
  std::vector<std::string> secrets() const {
    std::vector<std::string> all = secretsOf(options);
    all.push_back(options.gandiPat);
    all.push_back(options.esApiKey);
    all.push_back(sandbox->esApiKeyEncoded());
    all.push_back(options.sfClientSecret);
    return all;
  }

  // The qualified name is needed: inside the class this member hides the function of the same name
  // in the namespace.
  void expectNoSecret(const std::string& where) { e2e::expectNoSecret(result, secrets(), where); }

  // Writes a file in the working directory and gives its path.
  std::string writeFile(const std::string& name, const std::string& content) const {
    const std::string path = workDir + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the path is returned. Binary mode keeps the bytes as given, line feed included.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Adds up the four services, so one number is enough to show that a refused run reached none of
  // them.
  std::size_t totalRequests() const {
    return sandbox->requests(Service::Registrar).size() + sandbox->requests(Service::Index).size() +
           sandbox->requests(Service::Crm).size() + sandbox->requests(Service::Webhook).size();
  }

  // The lines of a refusal at start-up: .env's, then the one refusal; nothing was sent.
  void expectRefusedAtStartUp(const std::string& line) {
    // The whole list of lines is compared, so one line too many fails as well. The count of zero
    // covers every run since startFakes(), so a caller must not have had a successful run on the
    // same fakes before.
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", line}));
    EXPECT_EQ(totalRequests(), 0u);
  }

  // The Basic scheme: user and password joined by a colon, then encoded by basicOf().
  std::string basicHeader() const {
    return "Basic " + basicOf(options.esUser + ":" + options.esPassword);
  }
  std::string apiKeyHeader() const { return "ApiKey " + sandbox->esApiKeyEncoded(); }

  // A run and a --check with these settings both succeed, with no secret shown; the registrar
  // got the token, the index the API key, and the run wrote what the sandbox holds.
  void expectRunAndCheckWithTokenAndApiKey(const std::map<std::string, std::string>& overrides) {
    // Both modes use the same fakes without a restart, so the checks after the loop see the
    // requests of the two together.
    for (const bool checking : {false, true}) {
      SCOPED_TRACE(checking ? "--check" : "run");
      runQuillmere(environment(overrides), checking ? check() : RunOptions{});
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      expectNoSecret(checking ? "--check" : "run");
    }
    // One element in the set means that no request of either mode went without the token or with
    // another credential.
    EXPECT_EQ(headerValues(sandbox->requests(Service::Registrar), "Authorization"),
              std::set<std::string>{"Bearer " + options.gandiPat});
    EXPECT_EQ(headerValues(sandbox->requests(Service::Index), "Authorization"),
              std::set<std::string>{apiKeyHeader()});
    // Counted after both modes: a message sent by --check on top of the run's own would raise this
    // number.
    EXPECT_EQ(sandbox->workflowMessages().size(), 2u);
    EXPECT_EQ(sandbox->crmRecords("Nom_de_domaine__c").size(), 2u);
  }
};

TEST_F(CredentialsTest, TheRegistrarGetsTheCredentialGandiAuthNames) {
  struct Case {
    std::string gandiAuth;
    std::string expected;
  };
  // The empty value stands for the default and has to give the same header as "apikey".
  const Case cases[] = {
      {"", "Apikey " + options.apiKey},
      {"apikey", "Apikey " + options.apiKey},
      {"pat", "Bearer " + options.gandiPat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("GANDI_AUTH=" + c.gandiAuth);
    options.gandiAuth = c.gandiAuth;
    // New fakes for each credential: the exact count of two requests below holds only if those of
    // the previous pass are gone.
    startFakes();
    runQuillmere(environment());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto registrar = sandbox->requests(Service::Registrar);
    ASSERT_EQ(registrar.size(), 2u);
    EXPECT_EQ(headerValues(registrar, "Authorization"), std::set<std::string>{c.expected});
    EXPECT_EQ(sandbox->indexDocuments("gandi-domains").size(), 2u);
    expectNoSecret("GANDI_AUTH=" + c.gandiAuth);
  }
}

// A personal access token refused, whatever the reason the registrar gives, gets one line
// naming the likely causes after the lines a refused API key gets; an API key gets none.
TEST_F(CredentialsTest, ARefusedTokenGetsItsLikelyCausesAfterTodaysLines) {
  // Used as the body of the 403 answers and also of the 500 one. The last case thereby shows that
  // the hint depends on the status and not on the text of the answer.
  const std::string forbidden =
      R"({"cause":"Forbidden","code":403,"message":"Access was denied to this resource.","object":"HTTPForbidden"})";
  // No fault is set for the cases that expect this body: it is the fake registrar's own answer to
  // a credential it does not know, and the program has to print it unchanged.
  const std::string unauthorized =
      R"({"cause":"Unauthorized","code":401,"message":"The server could not verify that you authorized to access the document you requested. Either you supplied the wrong credentials (e.g., bad api key), or your access token has expired","object":"HTTPUnauthorized"})";
  struct Case {
    std::string name;
    std::string gandiAuth;
    std::map<std::string, std::string> overrides;
    // Empty when the fake is to judge the credential by itself; otherwise the answer is forced,
    // whatever credential it gets.
    std::optional<fakes::Fault> fault;
    std::string status;
    std::string body;
    bool hint;
  };
  // The hint is due for a token refused with 401 or 403. An API key refused with the same statuses
  // gets none, nor does a token that meets a server error.
  const Case cases[] = {
      {"expired token",
       "pat",
       {{"GANDI_API_SECRET", "EXPIRED-5ecret"}},
       {},
       "401",
       unauthorized,
       true},
      {"token without the scope",
       "pat",
       {},
       fakes::Fault{.status = 403, .body = forbidden},
       "403",
       forbidden,
       true},
      {"API key refused",
       "",
       {{"GANDI_API_SECRET", "WRONG-5ecret"}},
       {},
       "401",
       unauthorized,
       false},
      {"API key forbidden",
       "apikey",
       {},
       fakes::Fault{.status = 403, .body = forbidden},
       "403",
       forbidden,
       false},
      {"token, server error",
       "pat",
       {},
       fakes::Fault{.status = 500, .body = forbidden},
       "500",
       forbidden,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.gandiAuth = c.gandiAuth;
    startFakes();
    // Given without a query, the request still matches the one sent, which ends in
    // "?per_page=1000". The fault stays set for both modes below.
    if (c.fault) sandbox->setFault(Service::Registrar, "GET /v5/domain/domains", *c.fault);
    for (const bool checking : {false, true}) {
      SCOPED_TRACE(checking ? "--check" : "run");
      runQuillmere(environment(c.overrides), checking ? check() : RunOptions{});
      EXPECT_EQ(result.exitStatus, 1) << result.err;
      // The three lines shared by all the cases: the request with its status, the body as
      // received, and the help line. The hint, when due, comes after them as the very last line.
      std::vector<std::string> expected = {
          "Erreur pour la requete GET vers '" + sandbox->registrarURL() +
              "/v5/domain/domains?per_page=1000' code de retour HTTP : " + c.status,
          c.body, helpLine};
      if (c.hint) expected.push_back(kPatHint);
      // Has to stop the test here: with fewer lines than expected, the subtraction below would
      // point before the start of the vector.
      ASSERT_GE(lines.size(), expected.size()) << result.err;
      EXPECT_EQ(
          std::vector<std::string>(lines.end() - static_cast<long>(expected.size()), lines.end()),
          expected);
      expectNoSecret(c.name);
    }
    // Checked after both modes: a refusal by the registrar must leave the CRM without a single
    // domain.
    EXPECT_TRUE(sandbox->crmRecords("Nom_de_domaine__c").empty());
    EXPECT_TRUE(sandbox->requests(Service::Index).size() <= 1u);  // --check's credentials read
  }
}

TEST_F(CredentialsTest, TheIndexGetsTheCredentialElasticsearchAuthNamesOnEveryRequest) {
  struct Case {
    std::string esAuth;
    std::string batchSize;
    bool apiKey;
  };
  // Without a batch size each document goes in a PUT of its own; with "2" they go through the bulk
  // endpoint. Each way is tried with both kinds of credential.
  const Case cases[] = {
      {"", "", false},       {"basic", "", false}, {"apikey", "", true},
      {"apikey", "2", true}, {"", "2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ELASTICSEARCH_AUTH=" + c.esAuth + " QUILLMERE_BATCH_SIZE=" + c.batchSize);
    options.esAuth = c.esAuth;
    startFakes();
    const Env env = environment({{"QUILLMERE_BATCH_SIZE", c.batchSize}});
    // Checks the environment itself: with an API key no user or password variable may be there, so
    // the runs below prove that the key is enough alone.
    for (const auto& [name, value] : env) {
      if (c.apiKey) {
        EXPECT_EQ(name.find("ELASTICSEARCH_GANDI_"), std::string::npos) << name;
      }
    }
    runQuillmere(env);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // On the same fakes as the run, so the requests read below are the run's writes plus the
    // credentials read of --check.
    runQuillmere(env, check());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // The line feed in front requires a full line that is not the first of the output.
    EXPECT_NE(result.out.find(c.apiKey ? "\nElasticsearch: API key accepted\n"
                                       : "\nElasticsearch: credentials accepted for sandbox-es\n"),
              std::string::npos)
        << result.out;

    const auto index = sandbox->requests(Service::Index);
    // Record by record, each target ends in the id the registrar gave, so every document has its
    // own entry. In batches they all share one target, and the set does not tell how many requests
    // were made.
    const std::set<std::string> writes =
        c.batchSize.empty()
            ? std::set<std::string>{"PUT /gandi-domains/_doc/" +
                                        sandbox->registrarRecords("domain/domains")[0]["id"]
                                            .get<std::string>(),
                                    "PUT /gandi-domains/_doc/" +
                                        sandbox->registrarRecords("domain/domains")[1]["id"]
                                            .get<std::string>(),
                                    "PUT /gandi-certs/_doc/" +
                                        sandbox
                                            ->registrarRecords("certificate/issued-certs")[0]["id"]
                                            .get<std::string>()}
            : std::set<std::string>{"POST /_bulk"};
    std::set<std::string> expectedTargets = writes;
    expectedTargets.insert("GET /_security/_authenticate");
    EXPECT_EQ(targetsOf(index), expectedTargets);
    // Covers the credentials read as well as the writes, since both are in the same list.
    EXPECT_EQ(headerValues(index, "Authorization"),
              std::set<std::string>{c.apiKey ? apiKeyHeader() : basicHeader()});
    EXPECT_EQ(sandbox->indexDocuments("gandi-domains").size(), 2u);
    expectNoSecret("ELASTICSEARCH_AUTH=" + c.esAuth);
  }
}

TEST_F(CredentialsTest, ARefusedApiKeyStopsTheRunAndTheCheckWithTheClustersAnswer) {
  options.esAuth = "apikey";
  startFakes();
  // The key of another cluster: well formed, unknown here.
  const Env env = environment({{"ELASTICSEARCH_API_KEY", basicOf("other-id:OTHER-5ecret")}});
  const std::string body =
      R"({"error":{"header":{"WWW-Authenticate":"Basic realm=\"security\" charset=\"UTF-8\""},"reason":"unable to authenticate with provided credentials and anonymous access is not allowed for this request","root_cause":[{"header":{"WWW-Authenticate":"Basic realm=\"security\" charset=\"UTF-8\""},"reason":"unable to authenticate with provided credentials and anonymous access is not allowed for this request","type":"security_exception"}],"type":"security_exception"},"status":401})";
  // The run is expected to stop at its first write to the index, which is the one for the first
  // domain.
  const std::string domain =
      sandbox->registrarRecords("domain/domains")[0]["id"].get<std::string>();
  struct Case {
    std::string name;
    RunOptions run;
    std::string request;
  };
  // The two modes meet the refusal on different requests: the run on its first PUT, --check on its
  // credentials read.
  const Case cases[] = {
      {"run", {}, "PUT vers '" + sandbox->indexURL() + "/gandi-domains/_doc/" + domain},
      {"--check", check(), "GET vers '" + sandbox->indexURL() + "/_security/_authenticate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runQuillmere(env, c.run);
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    const std::vector<std::string> expected = {
        "Erreur pour la requete " + c.request + "' code de retour HTTP : 401", body, helpLine};
    ASSERT_GE(lines.size(), expected.size()) << result.err;
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - static_cast<long>(expected.size()), lines.end()),
        expected);
    // This key is not in options, so secrets() does not know it. It is looked for here in both
    // forms, plain and encoded.
    EXPECT_EQ(result.err.find("OTHER-5ecret"), std::string::npos);
    EXPECT_EQ(result.err.find(basicOf("other-id:OTHER-5ecret")), std::string::npos);
    expectNoSecret(c.name);
  }
}

TEST_F(CredentialsTest, CreationsWithoutAnAccountGetTheFallbackAccount) {
  for (const std::string batchSize : {"", "2"}) {
    // The default, an Id of 15 characters and one of 18.
    for (const std::string account : {"", "001000000000042", "001Aa0000123xyZQAQ"}) {
      SCOPED_TRACE("SALESFORCE_FALLBACK_ACCOUNT=" + account + " QUILLMERE_BATCH_SIZE=" + batchSize);
      startFakes();
      runQuillmere(environment(
          {{"SALESFORCE_FALLBACK_ACCOUNT", account}, {"QUILLMERE_BATCH_SIZE", batchSize}}));
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      // An empty setting means the account built into the program, the same as when nothing is
      // set.
      const std::string expected = account.empty() ? "0012p00002MLt0VAAT" : account;
      for (const char* object : {"Nom_de_domaine__c", "Certificat_SSL__c"}) {
        // Kept in a named value because items() only refers to the json it walks; called on a
        // temporary, it would outlive it.
        const json records = sandbox->crmRecords(object);
        // Without this, an empty answer would pass, as the loop below would check nothing.
        ASSERT_FALSE(records.empty()) << object;
        for (const auto& [id, record] : records.items()) {
          EXPECT_EQ(record["Compte__c"], expected) << object << " " << id;
        }
      }
      // The index keeps the registrar's (empty) account, not the fallback.
      const json documents = sandbox->indexDocuments("gandi-domains");
      ASSERT_EQ(documents.size(), 2u);
      for (const auto& [id, document] : documents.items()) {
        EXPECT_EQ(document["sf_account_id"], "") << id;
      }
    }
  }
}

TEST_F(CredentialsTest, AFallbackAccountThatIsNoSalesforceIdIsRefusedAtStartUp) {
  // Started once for all eight runs: as each is refused before sending anything, the count of
  // requests has to stay at zero throughout.
  startFakes();
  // In turn: 14 characters, 19, then 18 with a hyphen among them, and 18 with a space at the end,
  // which must not be trimmed away.
  for (const std::string value :
       {"0012p00002MLt0", "0012p00002MLt0VAATX", "0012p00002MLt0VA-T", "0012p00002MLt0VAA "}) {
    SCOPED_TRACE(value);
    for (const bool checking : {false, true}) {
      runQuillmere(environment({{"SALESFORCE_FALLBACK_ACCOUNT", value}}),
                   checking ? check() : RunOptions{});
      expectRefusedAtStartUp("Valeur refusée pour SALESFORCE_FALLBACK_ACCOUNT : \"" + value +
                             "\" (attendu : un Id Salesforce de 15 ou 18 caractères "
                             "alphanumériques)");
      EXPECT_EQ(result.out, "");
    }
  }
}

TEST_F(CredentialsTest, CheckReadsTheFallbackAccountThroughTheCrmClient) {
  options.sfAuth = "client_credentials";
  startFakes();
  runQuillmere(environment(), check());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(
      result.out.starts_with("Salesforce: fallback account 0012p00002MLt0VAAT found\n"
                             "Elasticsearch: credentials accepted for sandbox-es\n"))
      << result.out;
  // Sign-in requests go to the same service, so the account reads are picked out by their path.
  std::vector<fakes::Recorded> reads;
  for (const fakes::Recorded& request : sandbox->requests(Service::Crm)) {
    if (request.target.find("/sobjects/Account/") != std::string::npos) reads.push_back(request);
  }
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].method, "GET");
  EXPECT_EQ(reads[0].target, "/services/data/v51.0/sobjects/Account/0012p00002MLt0VAAT?fields=Id");
  // The ASSERT above makes begin() valid here. rfind() from position 0 only tests the start of the
  // value; the token itself is not compared.
  EXPECT_EQ(headerValues(reads, "Authorization").begin()->rfind("Bearer ", 0), 0u);
  // A 15-character Id is read as given.
  runQuillmere(environment({{"SALESFORCE_FALLBACK_ACCOUNT", "0012p00002MLt0V"}}), check());
  EXPECT_EQ(result.exitStatus, 1) << result.err;  // the fake holds the 18-character Id alone
  // The read comes after the sign-in, so it is the last request the CRM received.
  EXPECT_EQ(sandbox->requests(Service::Crm).back().target,
            "/services/data/v51.0/sobjects/Account/0012p00002MLt0V?fields=Id");
}

// A fallback account that does not exist or cannot be read ends the check in one line, before
// the registrar or the index is asked anything.
TEST_F(CredentialsTest, CheckFailsInOneLineWhenTheFallbackAccountCannotBeRead) {
  // Has to come before the cases, one of which contains the CRM's address.
  startFakes();
  struct Case {
    std::string name;
    std::string account;
    std::optional<fakes::Fault> fault;
    std::string reason;
  };
  const Case cases[] = {
      {"no such account", "001000000000000AAA", {}, "code de retour HTTP : 404"},
      {"no access", "0012p00002MLt0VAAT",
       fakes::Fault{.status = 403,
                    .body = R"([{"errorCode":"INSUFFICIENT_ACCESS","message":"no"}])"},
       "code de retour HTTP : 403"},
      {"connection cut", "0012p00002MLt0VAAT", fakes::Fault{.dropBeforeAnswer = true},
       "Get \"" + sandbox->crmURL() +
           "/services/data/v51.0/sobjects/Account/0012p00002MLt0VAAT?fields=Id\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are shared by all the cases, so a fault left from the previous one would answer in
    // place of this one's.
    sandbox->clearFaults();
    if (c.fault)
      sandbox->setFault(Service::Crm, "GET /services/data/v51.0/sobjects/Account/", *c.fault);
    // Taken before each run because the fakes are not restarted; what counts is that --check adds
    // nothing to them.
    const std::size_t registrarBefore = sandbox->requests(Service::Registrar).size();
    const std::size_t indexBefore = sandbox->requests(Service::Index).size();
    runQuillmere(environment({{"SALESFORCE_FALLBACK_ACCOUNT", c.account}}), check());
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    // The transport's own reason follows its "Get" part.
    const std::string line = "Le compte de repli SALESFORCE_FALLBACK_ACCOUNT " + c.account +
                             " n'existe pas ou ne peut pas être lu dans Salesforce : " + c.reason;
    ASSERT_EQ(lines.size(), 3u) << result.err;
    EXPECT_EQ(lines[0], "No .env file to load");
    // The login line shows that the sign-in went through, so the failure comes from reading the
    // account.
    EXPECT_EQ(lines[1], loginLine);
    // A reason ending in ": " is followed by words this test does not fix, so it only requires
    // that something follows.
    if (c.reason.ends_with(": ")) {
      EXPECT_TRUE(lines[2].starts_with(line) && lines[2].size() > line.size()) << lines[2];
    } else {
      EXPECT_EQ(lines[2], line);
    }
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(sandbox->requests(Service::Registrar).size(), registrarBefore);
    EXPECT_EQ(sandbox->requests(Service::Index).size(), indexBefore);
    expectNoSecret(c.name);
  }
  // The run itself does not read the account: the default run sends what it always sent.
  sandbox->clearFaults();
  // The same Id that made --check fail with a 404 above.
  runQuillmere(environment({{"SALESFORCE_FALLBACK_ACCOUNT", "001000000000000AAA"}}));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
}

// Each secret read from the file NAME_FILE names, as a systemd credential is: the services get
// the file's content without its line feed, and the log shows neither the values nor pieces.
TEST_F(CredentialsTest, SecretsReadFromFilesReachTheServicesAndNeverTheLog) {
  options.gandiAuth = "pat";
  options.esAuth = "apikey";
  options.sfAuth = "client_credentials";
  options.teamsWorkflow = true;
  startFakes();
  std::map<std::string, std::string> overrides;
  for (const auto& [name, value] : environment()) {
    if (name == "GANDI_API_SECRET" || name == "ELASTICSEARCH_API_KEY" ||
        name == "SALESFORCE_CLIENT_SECRET" || name == "TEAMS_URL") {
      // The plain variable has to go: with its value left beside the file's name, the program
      // would refuse the secret as set twice.
      overrides[name] = "<unset>";
      // The line feed is added on purpose; the comparison of headers then shows that it was taken
      // off.
      overrides[name + "_FILE"] = writeFile("credentials-" + name, value + "\n");
    }
  }
  // Four secrets, two entries each. A lower number means that environment() no longer gives one of
  // these names, and the test would quietly cover less.
  ASSERT_EQ(overrides.size(), 8u);
  expectRunAndCheckWithTokenAndApiKey(overrides);

  // The placeholder of the settings file beside a credential file counts as unset.
  overrides["GANDI_API_SECRET"] = "unset-registrar-auth";
  overrides["ELASTICSEARCH_API_KEY"] = "unset-index-api-key";
  runQuillmere(environment(overrides));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
}

// As the shipped units give them: systemd copies each file of /etc/quillmere/credentials into
// CREDENTIALS_DIRECTORY as "quillmere_<file>", and the settings file names the copies, the JWT
// key included. Files of the same names in the working directory are not read.
TEST_F(CredentialsTest, RelativeFileNamesAreTheCredentialsSystemdGaveTheService) {
  options.gandiAuth = "pat";
  options.esAuth = "apikey";
  options.sfAuth = "jwt";
  options.teamsWorkflow = true;
  startFakes();
  const std::string credentials = workDir + "/credentials";
  std::filesystem::create_directory(credentials);
  const std::map<std::string, std::string> named = {
      {"GANDI_API_SECRET", "quillmere_gandi-api-secret"},
      {"ELASTICSEARCH_API_KEY", "quillmere_elasticsearch-api-key"},
      {"TEAMS_URL", "quillmere_teams-url"}};
  std::map<std::string, std::string> overrides = {{"CREDENTIALS_DIRECTORY", credentials}};
  for (const auto& [name, value] : environment()) {
    if (named.count(name) != 0) {
      std::ofstream(credentials + "/" + named.at(name), std::ios::binary) << value << "\n";
      // If the relative name were looked up in the working directory, this value would be sent
      // instead and the comparison of headers would fail.
      writeFile(named.at(name), "DECOY-5ecret\n");
      overrides[name] = "<unset>";
      overrides[name + "_FILE"] = named.at(name);
    }
  }
  // The JWT key has no variable holding its value: its setting already names a file, so a copy and
  // the relative name are enough.
  std::filesystem::copy_file(sandbox->jwtKeyFile(), credentials + "/quillmere_salesforce-jwt-key");
  overrides["SALESFORCE_JWT_KEY_FILE"] = "quillmere_salesforce-jwt-key";
  expectRunAndCheckWithTokenAndApiKey(overrides);

  // A name the unit gave no credential: the line names the file looked for; nothing is sent.
  const std::size_t sent = totalRequests();
  overrides["GANDI_API_SECRET_FILE"] = "gandi-api-secret";
  runQuillmere(environment(overrides));
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "No .env file to load",
                       "Fichier refusé pour GANDI_API_SECRET_FILE : cannot read \"" + credentials +
                           "/gandi-api-secret\": No such file or directory"}));
  EXPECT_EQ(totalRequests(), sent);
  // Put right again, so that the JWT key is the only file missing in the next run.
  overrides["GANDI_API_SECRET_FILE"] = "quillmere_gandi-api-secret";
  overrides["SALESFORCE_JWT_KEY_FILE"] = "salesforce-jwt-key";
  runQuillmere(environment(overrides));
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  // Unlike the refusal of the other files, this one is followed by the help line, hence three
  // lines instead of two.
  ASSERT_EQ(lines.size(), 3u) << result.err;
  EXPECT_EQ(lines[1], "SALESFORCE_JWT_KEY_FILE: cannot read \"" + credentials +
                          "/salesforce-jwt-key\": No such file or directory");
  EXPECT_EQ(lines[2], helpLine);
  EXPECT_EQ(totalRequests(), sent);
}

TEST_F(CredentialsTest, ASecretGivenTwiceOrAnUnreadableFileIsRefusedInOneLine) {
  options.gandiAuth = "pat";
  startFakes();
  const std::string token = writeFile("pat", options.gandiPat + "\n");
  const std::string missing = workDir + "/credentials/none";
  struct Case {
    std::string name;
    std::map<std::string, std::string> overrides;
    std::string line;
  };
  // The first two cases keep the variable that environment() gives and add the file. The
  // password's case can borrow the token's file, as the content plays no part in the refusal. The
  // other two remove the variable, so that the file itself is the cause.
  const Case cases[] = {
      {"both set",
       {{"GANDI_API_SECRET_FILE", token}},
       "GANDI_API_SECRET et GANDI_API_SECRET_FILE sont définis tous les deux : n'en gardez qu'un"},
      {"both set, the password",
       {{"ELASTICSEARCH_GANDI_PASSWORD_FILE", token}},
       "ELASTICSEARCH_GANDI_PASSWORD et ELASTICSEARCH_GANDI_PASSWORD_FILE sont définis tous les "
       "deux : n'en gardez qu'un"},
      {"missing file",
       {{"GANDI_API_SECRET", "<unset>"}, {"GANDI_API_SECRET_FILE", missing}},
       "Fichier refusé pour GANDI_API_SECRET_FILE : cannot read \"" + missing +
           "\": No such file or directory"},
      {"a directory",
       {{"GANDI_API_SECRET", "<unset>"}, {"GANDI_API_SECRET_FILE", workDir}},
       "Fichier refusé pour GANDI_API_SECRET_FILE : cannot read \"" + workDir +
           "\": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runQuillmere(environment(c.overrides));
    // Holds for every case on the same fakes only because none of the earlier ones sent anything.
    expectRefusedAtStartUp(c.line);
    expectNoSecret(c.name);
  }
  // Not readable by the job's user: the reason the system gives. Root reads any file.
  if (geteuid() != 0) {
    const std::string locked = writeFile("locked", "LOCKED-5ecret\n");
    // Takes the right to read from the owner too. Removing the file later depends on the
    // directory's permissions, not on these.
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    // The variable is empty here rather than removed: beside a file's name, that counts as not
    // set.
    runQuillmere(environment({{"GANDI_API_SECRET", ""}, {"GANDI_API_SECRET_FILE", locked}}));
    expectRefusedAtStartUp("Fichier refusé pour GANDI_API_SECRET_FILE : cannot read \"" + locked +
                           "\": Permission denied");
  }
}

}  // namespace
}  // namespace e2e
