// Hostile or odd answers: the CRM session stays on the instance, a repeated id is created once,
// and a dot segment stays one segment.
#include "e2e.hpp"

#include <set>

namespace e2e {
namespace {

using fakes::Service;
using nlohmann::json;

const std::string kDomainQuery = "SELECT Name, Id, ExternalId__c, Compte__c FROM Nom_de_domaine__c";
const std::string kQueryStop =
    "Impossible de lire les enregistrements existants de Nom_de_domaine__c dans Salesforce : "
    "arrêt pour ne rien créer en double";

// A record of the domain lookup, as a page that is not done must hold at least one.
const json kExistingDomain = {{"attributes", {{"type", "Nom_de_domaine__c"}, {"url", "/x"}}},
                              {"Id", "a0B000000000001AAA"},
                              {"Name", "DOM-000001"},
                              {"ExternalId__c", "dom-1"},
                              {"Compte__c", nullptr}};

std::vector<fakes::Recorded> requestsOf(const fakes::Sandbox& sandbox, Service service,
                                        const std::string& method, const std::string& prefix) {
  std::vector<fakes::Recorded> found;
  for (auto& request : sandbox.requests(service)) {
    if (request.method == method && request.target.rfind(prefix, 0) == 0) {
      found.push_back(request);
    }
  }
  return found;
}

// Requests of any of the sandbox's services that carried this bearer token.
std::size_t requestsWithBearer(const fakes::Sandbox& sandbox, const std::string& session,
                               std::initializer_list<Service> services) {
  std::size_t n = 0;
  for (Service service : services) {
    for (const auto& request : sandbox.requests(service)) {
      for (const auto& [name, value] : request.headers) {
        if (value.find(session) != std::string::npos) ++n;
      }
    }
  }
  return n;
}

class IntegrityTest : public RunTest {
 protected:
  IntegrityTest() { options.sfSessionId = "00DSESSION!integrity-session"; }
};

TEST_F(IntegrityTest, QueryContinuationOffTheInstanceIsRefusedBeforeAnyRequest) {
  options.certificates = 0;
  // The index fake plays the foreign host: it records whatever reaches it.
  const auto continuations = [](const std::string& foreign) {
    const std::string path = "/services/data/v51.0/query/01g-2000";
    return std::vector<std::string>{
        "@" + foreign + path,        // the instance's host and port become a user name
        "http://" + foreign + path,  // an absolute URL
        "//" + foreign + path,       // a network-path reference
        "\\\\" + foreign + path,     // backslashes some parsers read as slashes
        "/services/data/v51.0/query/01g@" + foreign,
        "/other/v51.0/query/01g-2000",  // a path outside the REST API
        // Dot segments, which folding would take out of the REST API or elsewhere in it.
        "/services/data/../../secret/x",
        "/services/data/v51.0/query/../../x",
        "/services/data/v51.0/query/%2e%2e/%2E%2E/x",
        "/services/data/v51.0/query/.%2E/01g-2000",
        "/services/data/./v51.0/query/01g-2000",
        // Escaped slashes and backslashes end a segment too; path parameters go after the dots.
        "/services/data/v51.0/%2e%2e%2f%2e%2e%2fsecret/x",
        "/services/data/v51.0/%2E%2E%5C%2E%2E%5Csecret/x",
        "/services/data/..;/..;/secret/x",
    };
  };
  for (std::size_t i = 0; i < continuations("").size(); ++i) {
    startFakes();
    const std::string next =
        continuations(sandbox->indexURL().substr(std::string("http://").size()))[i];
    SCOPED_TRACE(next);
    const json page = {{"totalSize", 5},
                       {"done", false},
                       {"nextRecordsUrl", next},
                       {"records", json::array({kExistingDomain})}};
    sandbox->setFault(Service::Crm, "GET /services/data/v51.0/query?",
                      fakes::Fault{.status = 200, .body = page.dump(), .times = 1});
    runQuillmere(environment());
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_EQ(requestsWithBearer(*sandbox, options.sfSessionId,
                                 {Service::Index, Service::Registrar, Service::Webhook}),
              0u);
    EXPECT_TRUE(sandbox->requests(Service::Index).empty());
    // One query, no continuation, nothing created.
    EXPECT_EQ(requestsOf(*sandbox, Service::Crm, "GET", "/services/data/").size(), 1u);
    EXPECT_TRUE(requestsOf(*sandbox, Service::Crm, "POST", "/services/data/").empty());
    ASSERT_GE(lines.size(), 2u) << result.err;
    const std::string quoted = json(next).dump();  // the same quoting for these texts
    EXPECT_EQ(lines[lines.size() - 2], "Erreur ' continuation " + quoted +
                                           " is not a path on the instance ' pendant la "
                                           "requete : " +
                                           kDomainQuery);
    EXPECT_EQ(lines.back(), kQueryStop);
  }
}

TEST_F(IntegrityTest, QueryPageThatIsNotDoneButHoldsNoRecordsEndsTheLookup) {
  options.certificates = 0;
  startFakes();
  // Empty pages, each with a new continuation: a peer could hold the run, and its lock, for
  // ever with them.
  for (int i = 1; i <= 20; ++i) {
    const json page = {
        {"totalSize", 1},
        {"done", false},
        {"nextRecordsUrl", "/services/data/v51.0/query/01gEMPTY-" + std::to_string(i)},
        {"records", json::array()}};
    sandbox->setFault(Service::Crm, "GET /services/data/v51.0/query",
                      fakes::Fault{.status = 200, .body = page.dump(), .times = 1});
  }
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_EQ(requestsOf(*sandbox, Service::Crm, "GET", "/services/data/").size(), 1u);
  EXPECT_TRUE(requestsOf(*sandbox, Service::Crm, "POST", "/services/data/").empty());
  EXPECT_TRUE(sandbox->requests(Service::Index).empty());
  ASSERT_GE(lines.size(), 2u) << result.err;
  EXPECT_EQ(lines[lines.size() - 2],
            "Erreur ' query page not done holds no records ' pendant la requete : " + kDomainQuery);
  EXPECT_EQ(lines.back(), kQueryStop);
}

TEST_F(IntegrityTest, PlainHttpInstanceAfterAnHttpsLoginStopsAtTheLogin) {
  options.tls = true;
  startFakes();
  // A clear-text listener standing for the instance the login answer names.
  fakes::Options plainOptions;
  plainOptions.tls = false;
  plainOptions.sfSessionId = options.sfSessionId;
  fakes::Sandbox plain(plainOptions);
  ASSERT_TRUE(plain.start()) << plain.error();
  sandbox->setCrmInstanceURL(plain.crmURL());

  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"No .env file to load",
                                      "[salesforce] refusing the login answer, its serverUrl is "
                                      "not HTTPS: \"" +
                                          plain.crmURL() + "\"",
                                      "Erreur à l'authentification pour " + options.sfUser}));
  EXPECT_TRUE(plain.requests(Service::Crm).empty());
  EXPECT_EQ(sandbox->requests(Service::Crm).size(), 1u);  // the login alone
  EXPECT_TRUE(sandbox->requests(Service::Registrar).empty());
}

TEST_F(IntegrityTest, RepeatedIdsAreCreatedOnceInAPageAndAcrossPages) {
  options.domains = 1001;
  options.certificates = 0;
  startFakes();
  const std::vector<json> seeded = sandbox->registrarRecords("domain/domains");
  // A first page of 999 ids with one of them twice, then a page repeating the first page's
  // last id, as offset paging does when a domain is added between the two requests.
  std::vector<json> listed(seeded.begin(), seeded.begin() + 999);
  listed.insert(listed.begin() + 500, seeded[5]);
  listed.push_back(seeded[998]);
  listed.push_back(seeded[999]);
  listed.push_back(seeded[1000]);
  ASSERT_EQ(listed.size(), 1003u);
  sandbox->setRegistrarRecords("domain/domains", listed);

  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err.substr(0, 2000);
  EXPECT_EQ(sandbox->requests(Service::Registrar).size(), 3u);  // two domain pages
  const json stored = sandbox->crmRecords("Nom_de_domaine__c");
  std::map<std::string, std::string> idOf;  // ExternalId__c -> CRM Id
  for (const auto& [id, record] : stored.items()) {
    EXPECT_TRUE(idOf.emplace(record.value("ExternalId__c", ""), id).second)
        << record.value("ExternalId__c", "") << " was created twice";
  }
  EXPECT_EQ(idOf.size(), 1001u);
  EXPECT_EQ(requestsOf(*sandbox, Service::Crm, "POST", "/services/data/v51.0/sobjects/").size(),
            1001u);
  // Each repeat updates the record made for its first occurrence.
  const auto updates = requestsOf(*sandbox, Service::Crm, "PATCH", "/services/data/");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].target, "/services/data/v51.0/sobjects/Nom_de_domaine__c/" +
                                   idOf[seeded[5]["id"].get<std::string>()]);
  EXPECT_EQ(updates[1].target, "/services/data/v51.0/sobjects/Nom_de_domaine__c/" +
                                   idOf[seeded[998]["id"].get<std::string>()]);
  // Repeats are indexed again and counted as the registrar listed them.
  const json documents = sandbox->indexDocuments("gandi-domains");
  EXPECT_EQ(documents.size(), 1001u);
  EXPECT_EQ(sandbox->requests(Service::Index).size(), 1003u);
  const std::string repeated = seeded[998]["id"];
  EXPECT_EQ(documents[repeated]["sf_id"], idOf[repeated]);
  EXPECT_EQ(documents[repeated]["sf_account_id"], "0012p00002MLt0VAAT");
  EXPECT_EQ(countsOf(sandbox->webhookMessages().at(0)), "1003/1001/2/1003");
}

TEST_F(IntegrityTest, DotIdsStayOneSegmentInIndexAndCrmPaths) {
  options.domains = 2;
  options.certificates = 0;
  startFakes();
  std::vector<json> domains = sandbox->registrarRecords("domain/domains");
  domains[0]["id"] = ".";
  domains[1]["id"] = "..";
  sandbox->setRegistrarRecords("domain/domains", domains);
  sandbox->setCrmRecords("Nom_de_domaine__c", {{{"Id", ".."},
                                                {"Name", "DOM-000001"},
                                                {"ExternalId__c", "."},
                                                {"Compte__c", "001000000000042AAA"}}});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;

  const auto updates = requestsOf(*sandbox, Service::Crm, "PATCH", "/");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].target, "/services/data/v51.0/sobjects/Nom_de_domaine__c/%2E%2E");
  std::set<std::string> puts;
  for (const auto& request : sandbox->requests(Service::Index)) puts.insert(request.target);
  EXPECT_EQ(puts, (std::set<std::string>{"/gandi-domains/_doc/%2E", "/gandi-domains/_doc/%2E%2E"}));
  const json documents = sandbox->indexDocuments("gandi-domains");
  EXPECT_TRUE(documents.contains(".") && documents.contains("..")) << documents.dump();
}

}  // namespace
}  // namespace e2e
