// Tests of the fake services: authorisation, paging, storage and injected faults, over HTTP and
// HTTPS.
#include "fakes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using fakes::Fault;
using fakes::Options;
using fakes::Sandbox;
using fakes::Service;
using nlohmann::json;

// A sandbox with a CA file gets a client that trusts that CA and insists on a valid certificate.
// An empty path leaves the client as it was built, which suits plain HTTP. Each call builds a
// separate client with its own connection and credentials.
std::unique_ptr<httplib::Client> clientFor(const Sandbox& sb, const std::string& url) {
  auto cli = std::make_unique<httplib::Client>(url);
  if (!sb.caFile().empty()) {
    cli->set_ca_cert_path(sb.caFile().c_str());
    cli->enable_server_certificate_verification(true);
  }
  return cli;
}

// Later tests count on these sizes: five domains make the "5" in Total-Count and three CRM pages
// of two, and four certificates make the next one created CERT-000005.
Options small(bool tls) {
  Options o;
  o.tls = tls;
  o.domains = 5;
  o.certificates = 4;
  return o;
}

// Both arguments go into the XML as they are, so a caller whose password has special characters
// must escape them first. The password and the security token are passed as one string with
// nothing between them.
std::string soapLogin(const std::string& user, const std::string& passwordAndToken) {
  return R"(<?xml version="1.0" encoding="utf-8"?><env:Envelope xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:env="http://schemas.xmlsoap.org/soap/envelope/" xmlns:urn="urn:partner.soap.sforce.com"><env:Header><urn:CallOptions><urn:client>c</urn:client><urn:defaultNamespace>sf</urn:defaultNamespace></urn:CallOptions></env:Header><env:Body><n1:login xmlns:n1="urn:partner.soap.sforce.com"><n1:username>)" +
         user + "</n1:username><n1:password>" + passwordAndToken +
         "</n1:password></n1:login></env:Body></env:Envelope>";
}

// Takes the text from the first `open` to the next `close` after it. Without `open` the result is
// empty; without `close` it is the rest of the string, because substr clamps the oversized length.
// An empty result can also mean that the two marks touch, so callers that need a value check for
// one.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  size_t a = s.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  return s.substr(a, s.find(close, a) - a);
}

TEST(FakesTest, EachServiceRefusesWrongCredentialsAndAcceptsRightOnes) {
  Sandbox sb(small(true));
  ASSERT_TRUE(sb.start()) << sb.error();

  // The generated CA is what makes the servers trusted.
  httplib::Client untrusted(sb.registrarURL());
  untrusted.enable_server_certificate_verification(true);
  untrusted.set_ca_cert_path("/nonexistent/ca.pem");
  // A failed handshake leaves no response, so the result itself converts to false. The same
  // address answers the next client, which has the right CA.
  EXPECT_FALSE(untrusted.Get("/v5/domain/domains"));

  auto gandi = clientFor(sb, sb.registrarURL());
  auto refused = gandi->Get("/v5/domain/domains", {{"Authorization", "Apikey wrong"}});
  // An httplib result is true whenever a response arrived, whatever its status. This checks the
  // transport alone and guards the dereference that follows; the 401 is checked apart.
  ASSERT_TRUE(refused) << httplib::to_string(refused.error());
  EXPECT_EQ(refused->status, 401);
  json gandiError = json::parse(refused->body);
  EXPECT_EQ(gandiError["object"], "HTTPUnauthorized");
  EXPECT_EQ(gandiError["code"], 401);
  auto listed = gandi->Get("/v5/domain/domains", {{"Authorization", "Apikey sandbox-gandi-key"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->get_header_value("Content-Type"), "application/json; charset=utf-8");

  auto index = clientFor(sb, sb.indexURL());
  // No credentials are set on the client yet. set_basic_auth changes all later requests of the
  // same client, so the order of anonymous, wrong and right is part of the test.
  auto anonymous = index->Put("/gandi-domains/_doc/x", "{}", "application/json");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_NE(
      anonymous->body.find("missing authentication token for REST request [/gandi-domains/_doc/x]"),
      std::string::npos);
  index->set_basic_auth("sandbox-es", "wrong");
  auto badPassword = index->Put("/gandi-domains/_doc/x", "{}", "application/json");
  ASSERT_TRUE(badPassword);
  EXPECT_EQ(badPassword->status, 401);
  EXPECT_EQ(json::parse(badPassword->body)["error"]["type"], "security_exception");
  auto refusedWhoAmI = index->Get("/_security/_authenticate");
  ASSERT_TRUE(refusedWhoAmI);
  EXPECT_EQ(refusedWhoAmI->status, 401);
  EXPECT_NE(
      refusedWhoAmI->body.find(
          "unable to authenticate user [sandbox-es] for REST request [/_security/_authenticate]"),
      std::string::npos);
  index->set_basic_auth("sandbox-es", "sandbox-es-pass");
  auto whoAmI = index->Get("/_security/_authenticate");
  ASSERT_TRUE(whoAmI);
  EXPECT_EQ(whoAmI->status, 200);
  EXPECT_EQ(json::parse(whoAmI->body)["username"], "sandbox-es");
  auto stored = index->Put("/gandi-domains/_doc/x", "{}", "application/json");
  ASSERT_TRUE(stored);
  // 201 means the document is new. The two refused PUTs used the same id, so a 200 here would show
  // that one of them had been stored.
  EXPECT_EQ(stored->status, 201);

  // The webhook address includes its path, while the client is built from scheme, host and port
  // alone. The address is therefore split at "/webhookb2" and the rest is used as the request
  // path.
  auto teams = clientFor(sb, sb.webhookURL().substr(0, sb.webhookURL().find("/webhookb2")));
  std::string path = sb.webhookURL().substr(sb.webhookURL().find("/webhookb2"));
  auto noText = teams->Post(path, R"({"foo":"bar"})", "application/json");
  ASSERT_TRUE(noText);
  EXPECT_EQ(noText->status, 400);
  EXPECT_EQ(noText->body, "Summary or Text is required.");
  auto posted = teams->Post(path, R"({"title":"T","text":"a \u003cb\u003e1\u003c/b\u003e"})",
                            "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, "1");
  ASSERT_EQ(sb.webhookMessages().size(), 1u);
  EXPECT_EQ(sb.webhookMessages()[0]["text"], "a <b>1</b>");

  auto crm = clientFor(sb, sb.crmURL());
  auto noSession = crm->Get("/services/data/v51.0/query?q=SELECT%20Id%20FROM%20Nom_de_domaine__c");
  ASSERT_TRUE(noSession);
  EXPECT_EQ(noSession->status, 401);
  // REST errors come as an array of objects, hence the [0]. The sign-in below fails in another
  // form: a SOAP fault with status 500.
  EXPECT_EQ(json::parse(noSession->body)[0]["errorCode"], "INVALID_SESSION_ID");
  // The password is right but the token is left off, which is enough to be refused.
  auto badLogin = crm->Post("/services/Soap/u/51.0",
                            soapLogin("sandbox@quillmere.example", "sandbox-pass"), "text/xml");
  ASSERT_TRUE(badLogin);
  EXPECT_EQ(badLogin->status, 500);
  EXPECT_NE(badLogin->body.find("<faultcode>sf:INVALID_LOGIN</faultcode>"), std::string::npos);
  auto login =
      crm->Post("/services/Soap/u/51.0",
                soapLogin("sandbox@quillmere.example", "sandbox-passsandbox-token"), "text/xml");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(between(login->body, "<serverUrl>", "</serverUrl>"),
            sb.crmURL() + "/services/Soap/u/51.0/00D5E0000008fXKUAY");
  std::string session = between(login->body, "<sessionId>", "</sessionId>");
  // An empty session would make the next request fail for another reason than the one under test,
  // so the test stops here.
  ASSERT_FALSE(session.empty());
  auto withSession = crm->Get("/services/data/v51.0/query?q=SELECT%20Id%20FROM%20Nom_de_domaine__c",
                              {{"Authorization", "Bearer " + session}});
  ASSERT_TRUE(withSession);
  EXPECT_EQ(withSession->status, 200);

  // The environment points the program at exactly these services.
  auto env = sb.environment();
  // An absent name yields "<missing>" rather than empty text, so the comparisons below fail
  // visibly and cannot match an empty address by chance.
  auto value = [&](const std::string& name) {
    for (const auto& [k, v] : env) {
      if (k == name) return v;
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(value("GANDI_API_URL"), sb.registrarURL());
  // The two variables are joined because the service checks password and token as one string.
  // Their sum has to be the text that signed in above.
  EXPECT_EQ(value("SALESFORCE_PWD") + value("SALESFORCE_SECURITY_TOKEN"),
            "sandbox-passsandbox-token");
  EXPECT_EQ(value("SSL_CERT_FILE"), sb.caFile());
  EXPECT_EQ(value("TEAMS_URL"), sb.webhookURL());
}

TEST(FakesTest, WorkflowsWebhookChecksSignatureAndEnvelope) {
  Options o = small(true);
  o.teamsWorkflow = true;
  Sandbox sb(o);
  ASSERT_TRUE(sb.start()) << sb.error();
  const std::string base = sb.webhookURL().substr(0, sb.webhookURL().find("/webhookb2"));
  // With teamsWorkflow set, TEAMS_URL names the Workflows address instead of the connector one.
  // The connector address still exists, and the test takes the common host and port from it.
  for (const auto& [name, value] : sb.environment()) {
    if (name == "TEAMS_URL") {
      EXPECT_EQ(value, sb.workflowURL());
    }
  }
  auto teams = clientFor(sb, base);
  const std::string card =
      R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive",)"
      R"("contentUrl":null,"content":{"type":"AdaptiveCard","version":"1.4","body":[)"
      R"({"type":"TextBlock","text":"Résumé","weight":"Bolder","wrap":true},)"
      R"({"type":"FactSet","facts":[{"title":"Objets externes","value":"3"},)"
      R"({"title":"Durée","value":"1.5s"}]}]}}]})";
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    int status;
    std::string errorCode;  // "" for an empty body
  };
  // The three webhook addresses share scheme, host and port, so cutting off the length of `base`
  // leaves the path and query to post to.
  const std::string logicApps = sb.workflowURL().substr(base.size());
  const std::string powerPlatform = sb.powerAutomateURL().substr(base.size());
  // Cutting at the last "&sig=" works because the signature is the last query parameter. One case
  // sends the rest as it is, another adds a wrong signature to it.
  const std::string withoutSig = logicApps.substr(0, logicApps.rfind("&sig="));
  // An accepted card answers 202 with an empty body. The refused bodies go to a correctly signed
  // address and give 400, and the signature cases send the good card and give 401, so each row has
  // one thing wrong. A missing and a wrong signature have different error codes.
  const Case cases[] = {
      {"card", logicApps, card, 202, ""},
      {"card, Power Platform shape", powerPlatform, card, 202, ""},
      {"connector message", logicApps, R"({"title":"T","text":"x"})", 400, "InvalidRequestContent"},
      {"two attachments", logicApps,
       R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive",)"
       R"("content":{"type":"AdaptiveCard","body":[]}},{}]})",
       400, "InvalidRequestContent"},
      {"card without body", logicApps,
       R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive",)"
       R"("content":{"type":"AdaptiveCard"}}]})",
       400, "InvalidRequestContent"},
      {"not JSON", logicApps, "{", 400, "InvalidRequestContent"},
      {"no signature", withoutSig, card, 401, "DirectApiAuthorizationRequired"},
      {"wrong signature", withoutSig + "&sig=other", card, 401,
       "DirectApiInvalidAuthorizationSignature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = teams->Post(c.target, c.body, "application/json; charset=utf-8");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, c.status);
    if (c.errorCode.empty()) {
      EXPECT_EQ(answer->body, "");
    } else {
      EXPECT_EQ(json::parse(answer->body)["error"]["code"], c.errorCode) << answer->body;
    }
  }
  // Just the two accepted cards are kept. The connector message was posted to the Workflows
  // address, so it does not show up among the webhook messages either.
  EXPECT_EQ(sb.workflowMessages().size(), 2u);
  EXPECT_TRUE(sb.webhookMessages().empty());
  const std::string summary = sb.summary();
  // The text block gives each card its heading, and the facts follow as indented "title : value"
  // lines. The text searched for runs on into the second card's heading, so both cards have to
  // appear in this form.
  EXPECT_NE(summary.find("Workflows cards: 2\n  - Résumé\n      Objets externes : 3\n"
                         "      Durée : 1.5s\n  - Résumé\n"),
            std::string::npos)
      << summary;
}

TEST(FakesTest, RegistrarChangesTheStatusOfItsFirstRecordsAndBackAgain) {
  Sandbox sb(small(false));
  ASSERT_TRUE(sb.start()) << sb.error();
  for (const std::string list : {"domain/domains", "certificate/issued-certs"}) {
    SCOPED_TRACE(list);
    const std::vector<json> before = sb.registrarRecords(list);
    // Index 2 is read below as the record that must stay untouched, so three records are needed
    // for a change of two.
    ASSERT_GE(before.size(), 3u);
    const std::vector<std::string> changed = sb.changeRegistrarRecords(list, 2);
    // The ids returned have to be the first two of the list, in list order. A caller can then tell
    // which records to expect as changed without comparing the lists.
    EXPECT_EQ(changed, (std::vector<std::string>{before[0]["id"], before[1]["id"]}));
    const std::vector<json> after = sb.registrarRecords(list);
    EXPECT_NE(after[0]["status"], before[0]["status"]);
    EXPECT_NE(after[1]["status"], before[1]["status"]);
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(after[0].size(), before[0].size());  // the status alone moved
  }
  auto cli = clientFor(sb, sb.registrarURL());
  // The same change can be asked for over HTTP, and this route is called without an Authorization
  // header. Its answer is plain text with one id to a line.
  const auto answer = cli->Get("/_sandbox/change?list=domain/domains&count=1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, sb.registrarRecords("domain/domains")[0]["id"].get<std::string>() + "\n");
}

TEST(FakesTest, RegistrarPagesItsListsAndSendsTotalCount) {
  Options o = small(false);
  Sandbox sb(o);
  ASSERT_TRUE(sb.start()) << sb.error();
  auto cli = clientFor(sb, sb.registrarURL());
  httplib::Headers auth = {{"Authorization", "Apikey sandbox-gandi-key"}};

  struct Case {
    std::string query;
    size_t expected;
    size_t firstIndex;
  };
  // A page starts at (page - 1) * per_page: page 3 of two records starts at index 4 and holds the
  // one left. Rows that expect no records do not use firstIndex. The huge page number does not fit
  // in 32 bits and has to give an empty page, not an error.
  const std::vector<Case> cases = {
      {"?per_page=2&page=1", 2, 0}, {"?per_page=2&page=2", 2, 2}, {"?per_page=2&page=3", 1, 4},
      {"?per_page=2&page=4", 0, 0}, {"?per_page=1000", 5, 0},     {"", 5, 0},
      {"?page=99999999999", 0, 0},
  };
  std::vector<json> all = sb.registrarRecords("domain/domains");
  ASSERT_EQ(all.size(), 5u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = cli->Get("/v5/domain/domains" + c.query, auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The total counts the whole list and not the page, so it stays 5 even on a page past the end.
    EXPECT_EQ(res->get_header_value("Total-Count"), "5");
    json page = json::parse(res->body);
    ASSERT_TRUE(page.is_array());
    ASSERT_EQ(page.size(), c.expected);
    if (c.expected > 0) {
      EXPECT_EQ(page[0]["id"], all[c.firstIndex]["id"]);
    }
  }
  // Zero records to a page is a bad request. It is not read as "no limit" or as the default size.
  auto bad = cli->Get("/v5/domain/domains?per_page=0", auth);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // Raw bodies replace a list as they are; records replace it with paging.
  sb.setRegistrarBody("certificate/issued-certs", "[{\"id\": 1,]");
  // The body set above is not valid JSON and is sent unchanged, whatever page size is asked for.
  // This lets a test feed a client a broken answer.
  auto raw = cli->Get("/v5/certificate/issued-certs?per_page=1000", auth);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, "[{\"id\": 1,]");
  // Setting records ends the raw body, so the list is built and paged again.
  sb.setRegistrarRecords("certificate/issued-certs", {json{{"id", "only"}}});
  auto one = cli->Get("/v5/certificate/issued-certs?per_page=1000", auth);
  ASSERT_TRUE(one);
  EXPECT_EQ(json::parse(one->body), json::parse(R"([{"id":"only"}])"));
  // Seven paged requests plus the refused one and the two for certificates make ten. Refused
  // requests are recorded too, in order of arrival, so index 0 is the first case of the table.
  EXPECT_EQ(sb.requests(Service::Registrar).size(), cases.size() + 3);
  EXPECT_EQ(sb.requests(Service::Registrar)[0].target, "/v5/domain/domains?per_page=2&page=1");
}

TEST(FakesTest, SeedRecordsCarryTheAwkwardCases) {
  // The sandbox is never started: the records are there from construction on, and start() is
  // needed just for the servers.
  Sandbox sb(Options{});
  std::vector<json> domains = sb.registrarRecords("domain/domains");
  std::vector<json> certs = sb.registrarRecords("certificate/issued-certs");
  ASSERT_EQ(domains.size(), 24u);
  ASSERT_EQ(certs.size(), 12u);
  // Each flag turns true if at least one domain shows its case and then stays true, so the test
  // does not depend on which record carries it.
  bool idn = false, awkwardTag = false, offset = false, fraction = false, renewOff = false;
  for (const json& d : domains) {
    std::string fqdn = d["fqdn"];
    // Searching backwards from position 0 is a "starts with" test. The Unicode form also has to
    // differ, so that a client mixing up the two fields would be noticed.
    idn |= fqdn.rfind("xn--", 0) == 0 && d["fqdn_unicode"] != d["fqdn"];
    for (const json& t : d["tags"]) {
      std::string tag = t;
      awkwardTag |= tag.find('<') != std::string::npos || tag.find('&') != std::string::npos;
    }
    std::string created = d["dates"]["created_at"];
    // The offset and the fraction of a second are two forms of time stamp that a date parser has
    // to handle besides the plain one.
    offset |= created.find("+02:00") != std::string::npos;
    fraction |= created.find('.') != std::string::npos;
    renewOff |= !d["autorenew"].get<bool>();
  }
  EXPECT_TRUE(idn && awkwardTag && offset && fraction && renewOff);
  int pending = 0, wildcard = 0;
  for (const json& c : certs) {
    pending += c["status"] == "pending";
    wildcard += c["package"]["wildcard"].get<bool>();
    for (const char* key : {"id", "cn", "cn_unicode", "altnames", "altnames_unicode", "contact",
                            "dates", "package", "software", "status"}) {
      EXPECT_TRUE(c.contains(key)) << key;
    }
  }
  EXPECT_EQ(pending, 1);
  EXPECT_GT(wildcard, 0);
  // Half of the registrar records already exist in the CRM, tied by ExternalId__c.
  json crm = sb.crmRecords("Nom_de_domaine__c");
  EXPECT_EQ(crm.size(), 12u);
  for (const auto& [id, rec] : crm.items()) {
    EXPECT_EQ(id.size(), 18u);
    EXPECT_TRUE(rec["Compte__c"].is_string());
    bool known = false;
    // The CRM record has to point to an id the registrar really lists. The loop runs over all
    // domains and keeps a match once found.
    for (const json& d : domains) known |= d["id"] == rec["ExternalId__c"];
    EXPECT_TRUE(known) << rec.dump();
  }
}

TEST(FakesTest, IndexCreatesThenReplacesOverOneConnection) {
  Sandbox sb(small(true));
  ASSERT_TRUE(sb.start()) << sb.error();
  {
    // The block ends the client, and its connection with it, before the counts below. Keep-alive
    // lets the four requests share one connection, which connections() then confirms.
    auto cli = clientFor(sb, sb.indexURL());
    cli->set_keep_alive(true);
    cli->set_basic_auth("sandbox-es", "sandbox-es-pass");
    // The slash and the blank are percent-encoded, so they belong to the id and not to the path.
    // The service decodes them and stores the document as "a/b c".
    auto first = cli->Put("/gandi-domains/_doc/a%2Fb%20c", R"({"v":1})", "application/json");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 201);
    json created = json::parse(first->body);
    EXPECT_EQ(created["result"], "created");
    EXPECT_EQ(created["_id"], "a/b c");
    EXPECT_EQ(created["_version"], 1);
    auto second = cli->Put("/gandi-domains/_doc/a%2Fb%20c", R"({"v":2})", "application/json");
    ASSERT_TRUE(second);
    // The second PUT to the same id replaces the document: 200 instead of 201, and the version
    // goes from 1 to 2.
    EXPECT_EQ(second->status, 200);
    json replaced = json::parse(second->body);
    EXPECT_EQ(replaced["result"], "updated");
    EXPECT_EQ(replaced["_version"], 2);
    auto notObject = cli->Put("/gandi-domains/_doc/z", "[1]", "application/json");
    ASSERT_TRUE(notObject);
    EXPECT_EQ(notObject->status, 400);
    EXPECT_EQ(json::parse(notObject->body)["error"]["type"], "mapper_parsing_exception");
    // The path ends where the id should be. The service answers 405 and makes up no id of its own.
    auto noId = cli->Put("/gandi-domains/_doc/", "{}", "application/json");
    ASSERT_TRUE(noId);
    EXPECT_EQ(noId->status, 405);
  }
  EXPECT_EQ(sb.indexDocuments("gandi-domains"), json::parse(R"({"a/b c":{"v":2}})"));
  EXPECT_EQ(sb.indexDocuments("gandi-certs"), json::object());
  // The two refused PUTs count as requests but stored nothing, so there are four requests for one
  // document. The summary likewise counts just the write that created it and the one that replaced
  // it.
  EXPECT_EQ(sb.requests(Service::Index).size(), 4u);
  EXPECT_EQ(sb.connections(Service::Index), 1);
  EXPECT_NE(sb.summary().find("gandi-domains: 1 document(s), 1 created, 1 replaced"),
            std::string::npos)
      << sb.summary();
}

TEST(FakesTest, IndexListsItsIdsThroughAPointInTimeAndDeletes) {
  Sandbox sb(small(false));
  ASSERT_TRUE(sb.start()) << sb.error();
  auto cli = clientFor(sb, sb.indexURL());
  cli->set_basic_auth("sandbox-es", "sandbox-es-pass");
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    ASSERT_EQ(cli->Put(std::string("/gandi-domains/_doc/") + id, "{}", "application/json")->status,
              201);
  }
  // Nothing has been written to gandi-certs, so that index does not exist and no point in time can
  // be opened on it.
  EXPECT_EQ(cli->Post("/gandi-certs/_pit?keep_alive=1m", "", "application/json")->status, 404);
  const auto opened = cli->Post("/gandi-domains/_pit?keep_alive=1m", "", "application/json");
  ASSERT_EQ(opened->status, 200);
  const std::string pit = json::parse(opened->body)["id"];
  EXPECT_EQ(sb.openPointsInTime(), 1u);
  // Written after the point in time: not listed.
  cli->Put("/gandi-domains/_doc/f", "{}", "application/json");

  std::vector<std::string> listed;
  json after;
  // Five ids in pages of two come as 2, 2 and 1, and the fourth answer is empty and ends the loop.
  // The bound of five keeps a cursor that fails to advance from looping for ever.
  for (int page = 0; page < 5; ++page) {
    json body = {{"size", 2},
                 {"_source", false},
                 {"pit", {{"id", pit}, {"keep_alive", "1m"}}},
                 {"sort", json::parse(R"([{"_shard_doc":"asc"}])")}};
    // The first page has no cursor. Later ones pass the sort values of the last hit seen, which
    // makes the service go on after it.
    if (!after.is_null()) body["search_after"] = after;
    const auto answer = cli->Post("/_search", body.dump(), "application/json");
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json hits = json::parse(answer->body)["hits"]["hits"];
    if (hits.empty()) break;
    for (const json& hit : hits) listed.push_back(hit["_id"]);
    after = hits.back()["sort"];
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  // A delete is one line, while an index action is followed by its document, here the "{}". Three
  // actions therefore take four lines, and the last line needs its newline as well.
  const std::string bulk =
      "{\"delete\":{\"_index\":\"gandi-domains\",\"_id\":\"a\"}}\n"
      "{\"index\":{\"_index\":\"gandi-domains\",\"_id\":\"g\"}}\n{}\n"
      "{\"delete\":{\"_index\":\"gandi-domains\",\"_id\":\"zz\"}}\n";
  const auto deleted = cli->Post("/_bulk", bulk, "application/x-ndjson");
  // The request as a whole succeeds although one of its deletes finds nothing. That outcome is in
  // the item, so a client has to read the items and not just the status.
  ASSERT_EQ(deleted->status, 200);
  const json items = json::parse(deleted->body)["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["delete"]["status"], 200);
  EXPECT_EQ(items[1]["index"]["status"], 201);
  EXPECT_EQ(items[2]["delete"]["status"], 404);
  EXPECT_EQ(items[2]["delete"]["result"], "not_found");
  EXPECT_EQ(cli->Delete("/gandi-domains/_doc/b")->status, 200);
  EXPECT_EQ(cli->Delete("/gandi-domains/_doc/b")->status, 404);

  const std::string release = json{{"id", pit}}.dump();
  EXPECT_EQ(cli->Delete("/_pit", release, "application/json")->status, 200);
  // Releasing a point in time twice gives 404 the second time, so a client that repeats a release
  // has to accept that answer.
  EXPECT_EQ(cli->Delete("/_pit", release, "application/json")->status, 404);
  EXPECT_EQ(sb.openPointsInTime(), 0u);
  json left = json::object();
  // "a" went with the bulk request and "b" with the single delete. "f" and "g" were written after
  // the point in time was opened: they are missing from the listing but present in the index.
  for (const char* id : {"c", "d", "e", "f", "g"}) left[id] = json::object();
  EXPECT_EQ(sb.indexDocuments("gandi-domains"), left);
  // Two deletes count, of "a" and "b". The unknown "zz" and the repeated delete of "b" removed
  // nothing.
  EXPECT_NE(sb.summary().find("2 deleted"), std::string::npos) << sb.summary();
}

TEST(FakesTest, IndexMgetAnswersEachIdInOrderOnceTheIndexExists) {
  Sandbox sb(small(false));
  ASSERT_TRUE(sb.start()) << sb.error();
  auto cli = clientFor(sb, sb.indexURL());
  cli->set_basic_auth("sandbox-es", "sandbox-es-pass");
  const std::string ids = R"({"ids":["a/b","none"]})";
  auto before = cli->Post("/gandi-domains/_mget", ids, "application/json");
  ASSERT_TRUE(before);
  // As long as the index does not exist the whole request fails. Once it does, an unknown id is no
  // failure but an entry with "found" false, as checked below.
  EXPECT_EQ(before->status, 404);
  EXPECT_EQ(json::parse(before->body)["error"]["type"], "index_not_found_exception");

  // This write creates the index. The id goes percent-encoded in the path but plain in the JSON
  // list of ids, and both have to name the same document.
  ASSERT_TRUE(cli->Put("/gandi-domains/_doc/a%2Fb", R"({"z":1,"a":[2.0]})", "application/json"));
  auto after = cli->Post("/gandi-domains/_mget", ids, "application/json");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->status, 200) << after->body;
  const json docs = json::parse(after->body)["docs"];
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["_id"], "a/b");
  EXPECT_EQ(docs[0]["found"], true);
  EXPECT_EQ(docs[0]["_source"], json::parse(R"({"z":1,"a":[2.0]})"));
  // The whole entry is compared, so a document that was not found must not carry a _source, not
  // even an empty one.
  EXPECT_EQ(docs[1], json::parse(R"({"_index":"gandi-domains","_id":"none","found":false})"));
  auto refused = cli->Post("/gandi-domains/_mget", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // Reads change nothing and are told apart from writes.
  EXPECT_EQ(sb.counters()["kinds"]["Index mget"], 3);
  // The three mget requests include the two that failed. None of them created a document, so just
  // the one written above is there.
  EXPECT_EQ(sb.indexDocuments("gandi-domains").size(), 1u);
}

TEST(FakesTest, CrmStoresDateTimesInItsOwnFormAndEmptyTextsAsNull) {
  Sandbox sb(small(false));
  ASSERT_TRUE(sb.start()) << sb.error();
  // The values go in as a client might write them, with an offset and with empty text. The query
  // below shows that records set this way are brought into the CRM's form just like patched ones.
  sb.setCrmRecords("Nom_de_domaine__c",
                   {json{{"Id", "a0B000000000001AAA"},
                         {"Tags__c", ""},
                         {"Date_de_fin_d_enregistrement__c", "2025-02-13T11:04:18.5+01:00"}}});
  auto crm = clientFor(sb, sb.crmURL());
  auto login =
      crm->Post("/services/Soap/u/51.0",
                soapLogin("sandbox@quillmere.example", "sandbox-passsandbox-token"), "text/xml");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  // Default headers go with each later request of this client, so the PATCH and the query need no
  // session of their own.
  crm->set_default_headers(
      {{"Authorization", "Bearer " + between(login->body, "<sessionId>", "</sessionId>")}});
  auto patched = crm->Patch(
      "/services/data/v51.0/sobjects/Nom_de_domaine__c/a0B000000000001AAA",
      R"({"Date_de_derni_re_mise_jour__c":"2025-02-13T10:04:18Z","Owner__c":"","Tld__c":"fr"})",
      "application/json");
  ASSERT_TRUE(patched);
  // Success is 204 with no body. The body is printed on failure because it then holds the reason.
  ASSERT_EQ(patched->status, 204) << patched->body;

  // A query answers every field asked for, custom ones included, as the CRM holds them.
  auto queried = crm->Get(
      "/services/data/v51.0/query?q=SELECT%20Id%2C%20Tags__c%2C%20Owner__c%2C%20Tld__c%2C%20"
      "Date_de_fin_d_enregistrement__c%2C%20Date_de_derni_re_mise_jour__c%2C%20Absent__c%20FROM%20"
      "Nom_de_domaine__c");
  ASSERT_TRUE(queried);
  ASSERT_EQ(queried->status, 200) << queried->body;
  json record = json::parse(queried->body)["records"][0];
  // "attributes" describes the record and is not one of its fields. Without it the rest can be
  // compared as a whole, which also catches a field too many.
  record.erase("attributes");
  // Times are converted to UTC and written with three decimals: 11:04:18.5+01:00 becomes
  // 10:04:18.500+0000. Absent__c was never set, yet it is answered as null, just like the fields
  // set to empty text.
  EXPECT_EQ(record, json::parse(R"({"Id":"a0B000000000001AAA","Tags__c":null,"Owner__c":null,
      "Tld__c":"fr","Date_de_fin_d_enregistrement__c":"2025-02-13T10:04:18.500+0000",
      "Date_de_derni_re_mise_jour__c":"2025-02-13T10:04:18.000+0000","Absent__c":null})"));
}

TEST(FakesTest, CrmLoginQueryPagingAndRecordRoundTrip) {
  Options o = small(true);
  o.crmPageSize = 2;
  // With a ratio of 1 all five domains exist in the CRM, so the query has a known number of
  // records to page through.
  o.crmPresentRatio = 1.0;
  // The password holds characters that mean something in XML. The sign-in works just if the
  // service decodes the entities sent below before it compares.
  o.sfPassword = "p&ss<'\"";
  Sandbox sb(o);
  ASSERT_TRUE(sb.start()) << sb.error();
  auto crm = clientFor(sb, sb.crmURL());

  // The client doubles the slash and escapes the password; the token follows unescaped.
  auto login = crm->Post(
      "//services/Soap/u/51.0",
      soapLogin("sandbox@quillmere.example", "p&amp;ss&lt;&#39;&#34;sandbox-token"), "text/xml");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  // The doubled slash is accepted as the same route, and the log keeps the address as it was sent.
  EXPECT_EQ(sb.requests(Service::Crm)[0].target, "//services/Soap/u/51.0");
  std::string session = between(login->body, "<sessionId>", "</sessionId>");
  httplib::Headers auth = {{"Authorization", "Bearer " + session}};
  crm->set_default_headers(auth);

  std::string next =
      "/services/data/v51.0/query?q=SELECT%20Name%2C%20Id%2C%20ExternalId__c%2C%20Compte__c%20FROM%"
      "20Nom_de_domaine__c";
  std::vector<json> records;
  int responses = 0;
  // Follows nextRecordsUrl from page to page. The last page has none, and the empty default then
  // ends the loop. Five records in pages of two take three answers.
  while (!next.empty()) {
    SCOPED_TRACE(next);
    auto res = crm->Get(next, auth);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json page = json::parse(res->body);
    // totalSize is the count for the whole query and is the same on each page. "done" has to agree
    // with the absence of a next address, so a client may go by either one.
    EXPECT_EQ(page["totalSize"], 5);
    EXPECT_LE(page["records"].size(), 2u);
    for (const json& r : page["records"]) records.push_back(r);
    EXPECT_EQ(page["done"].get<bool>(), !page.contains("nextRecordsUrl"));
    next = page.value("nextRecordsUrl", std::string());
    ++responses;
  }
  EXPECT_EQ(responses, 3);
  ASSERT_EQ(records.size(), 5u);
  std::vector<json> domains = sb.registrarRecords("domain/domains");
  for (size_t i = 0; i < records.size(); ++i) {
    // The CRM records come in the order of the registrar's list, so the two can be matched by
    // position.
    EXPECT_EQ(records[i]["ExternalId__c"], domains[i]["id"]);
    EXPECT_EQ(records[i]["attributes"]["type"], "Nom_de_domaine__c");
    EXPECT_TRUE(records[i]["Name"].is_string());
    EXPECT_TRUE(records[i]["Compte__c"].is_string());
  }

  struct Query {
    std::string soql;  // already encoded
    int status;
    std::string errorCode;
  };
  // Keywords and field names are accepted in small letters, and the answer still uses the stored
  // spelling "Id". The other rows are an unknown field, an unknown object and a query without
  // FROM, each with its own error code.
  const std::vector<Query> queries = {
      {"select%20id%2Cname%20from%20Certificat_SSL__c", 200, ""},
      {"SELECT%20Foo%20FROM%20Nom_de_domaine__c", 400, "INVALID_FIELD"},
      {"SELECT%20Id%20FROM%20Account__c", 400, "INVALID_TYPE"},
      {"SELECT%20Id", 400, "MALFORMED_QUERY"},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.soql);
    auto res = crm->Get("/services/data/v51.0/query?q=" + q.soql);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, q.status);
    json body = json::parse(res->body);
    if (q.status == 200) {
      EXPECT_EQ(body["records"][0].size(), 3u);  // attributes, Id, Name
      EXPECT_TRUE(body["records"][0]["Id"].is_string());
    } else {
      EXPECT_EQ(body[0]["errorCode"], q.errorCode);
    }
  }

  auto created = crm->Post("/services/data/v51.0/sobjects/Certificat_SSL__c/",
                           R"({"ExternalId__c":"ext-1","Statut__c":"valid","Wildcard__c":true})",
                           "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  json answer = json::parse(created->body);
  EXPECT_EQ(answer["success"], true);
  std::string id = answer["id"];
  EXPECT_EQ(id.size(), 18u);
  // Ids begin with a prefix that belongs to the object: a0C for certificates, while the ids of
  // domains used in these tests begin with a0B.
  EXPECT_EQ(id.substr(0, 3), "a0C");

  std::string recordPath = "/services/data/v51.0/sobjects/Certificat_SSL__c/" + id;
  // The update sends one field, and the fields left out must keep their values, as the reads of
  // Wildcard__c and ExternalId__c below confirm. The answer is empty, so the record has to be
  // fetched again to see the result.
  auto patched = crm->Patch(recordPath, R"({"Statut__c":"expired"})", "application/json");
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->status, 204);
  EXPECT_TRUE(patched->body.empty());
  auto read = crm->Get(recordPath, auth);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->status, 200);
  json rec = json::parse(read->body);
  EXPECT_EQ(rec["Id"], id);
  EXPECT_EQ(rec["attributes"]["url"], recordPath);
  EXPECT_EQ(rec["Statut__c"], "expired");
  EXPECT_EQ(rec["Wildcard__c"], true);
  EXPECT_EQ(rec["ExternalId__c"], "ext-1");
  EXPECT_EQ(rec["Name"], "CERT-000005");  // four seeded certificates came first

  // Updating an unknown id is refused; it does not create a record under that id.
  auto missing = crm->Patch("/services/data/v51.0/sobjects/Certificat_SSL__c/a0C000000000000AAA",
                            "{}", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body)[0]["errorCode"], "NOT_FOUND");
  // Bodies that are no JSON object are refused on create and update alike, and change nothing.
  for (const char* bad : {"[1]", "{\"Statut__c\":", "null"}) {
    // The last body, null, is valid JSON but still no object, so parsing alone does not catch it.
    // Create and update are both tried with each body.
    auto badCreate =
        crm->Post("/services/data/v51.0/sobjects/Certificat_SSL__c/", bad, "application/json");
    auto badUpdate = crm->Patch(recordPath, bad, "application/json");
    // Pointers let the same checks run on both results without moving them out of their variables.
    for (const auto* answered : {&badCreate, &badUpdate}) {
      ASSERT_TRUE(*answered) << bad;
      EXPECT_EQ((*answered)->status, 400) << bad;
      EXPECT_EQ(json::parse((*answered)->body)[0]["errorCode"], "JSON_PARSER_ERROR") << bad;
    }
  }
  EXPECT_EQ(sb.crmRecords("Certificat_SSL__c")[id]["Statut__c"], "expired");
  // Just the accepted create and the accepted update are counted. The refused attempts leave the
  // summary as it was.
  EXPECT_NE(sb.summary().find("Certificat_SSL__c: 1 created, 1 updated"), std::string::npos)
      << sb.summary();
}

TEST(FakesTest, CrmDeletesOneOrACollectionAndTellsWhatIsAlreadyGone) {
  Options o = small(false);
  o.domains = 4;
  // All four domains get a CRM record, which gives four ids to delete in different ways.
  o.crmPresentRatio = 1.0;
  Sandbox sb(o);
  ASSERT_TRUE(sb.start()) << sb.error();
  auto crm = clientFor(sb, sb.crmURL());
  auto login =
      crm->Post("/services/Soap/u/51.0",
                soapLogin("sandbox@quillmere.example", "sandbox-passsandbox-token"), "text/xml");
  ASSERT_EQ(login->status, 200) << login->body;
  crm->set_default_headers(
      {{"Authorization", "Bearer " + between(login->body, "<sessionId>", "</sessionId>")}});
  std::vector<std::string> ids;
  // The records are held in a variable because items() refers to them. Called on the returned
  // temporary, it would leave the loop reading a destroyed object.
  const json seeded = sb.crmRecords("Nom_de_domaine__c");
  for (const auto& [id, record] : seeded.items()) ids.push_back(id);
  ASSERT_EQ(ids.size(), 4u);

  const std::string one = "/services/data/v51.0/sobjects/Nom_de_domaine__c/" + ids[0];
  EXPECT_EQ(crm->Delete(one)->status, 204);
  // The service remembers what it deleted: a second delete answers ENTITY_IS_DELETED, while the id
  // that never existed gets another code in the collection below.
  const auto again = crm->Delete(one);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(json::parse(again->body)[0]["errorCode"], "ENTITY_IS_DELETED");

  // The four ids are one already deleted, one present, one that never existed and one present. The
  // results keep this order and the answer as a whole is 200, so a caller matches them by
  // position.
  const auto many = crm->Delete("/services/data/v51.0/composite/sobjects?ids=" + ids[0] + "," +
                                ids[1] + ",a0B000000000000AAA," + ids[2] + "&allOrNone=false");
  ASSERT_EQ(many->status, 200) << many->body;
  const json results = json::parse(many->body);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["errors"][0]["statusCode"], "ENTITY_IS_DELETED");
  EXPECT_EQ(results[1]["success"], true);
  EXPECT_EQ(results[2]["errors"][0]["statusCode"], "INVALID_CROSS_REFERENCE_KEY");
  EXPECT_EQ(results[3]["success"], true);
  // With allOrNone, one failure keeps every record.
  const auto none = crm->Delete("/services/data/v51.0/composite/sobjects?ids=" + ids[3] + "," +
                                ids[0] + "&allOrNone=true");
  // ids[3] could have been deleted, but ids[0] in the same request is already gone, so it is
  // reported as rolled back.
  EXPECT_EQ(json::parse(none->body)[0]["errors"][0]["statusCode"],
            "ALL_OR_NONE_OPERATION_ROLLED_BACK");
  const json left = sb.crmRecords("Nom_de_domaine__c");
  // Of four records, one went by the single delete and two by the first collection. The one left
  // is the one that the rolled-back request named.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains(ids[3]));
  // A custom field no record holds reads as null; an unknown standard one is refused.
  const auto marked = crm->Get(
      "/services/data/v51.0/query?q=SELECT%20Id%2C%20Absent__c%20FROM%20Nom_de_domaine__c");
  ASSERT_EQ(marked->status, 200) << marked->body;
  EXPECT_EQ(json::parse(marked->body)["records"][0]["Absent__c"], nullptr);
  // Without the "__c" ending the name counts as a standard field, and those have to be known.
  EXPECT_EQ(
      crm->Get("/services/data/v51.0/query?q=SELECT%20Id%2C%20Absent%20FROM%20Nom_de_domaine__c")
          ->status,
      400);
  // Requests are counted here, not records: the repeated delete and the rolled-back collection are
  // included.
  EXPECT_EQ(sb.counters()["kinds"]["CRM sobject delete"], 2);
  EXPECT_EQ(sb.counters()["kinds"]["CRM collections delete"], 2);
}

TEST(FakesTest, FaultsHitTheirRequestsThenDisappear) {
  struct Case {
    const char* name;
    bool tls;
    Fault fault;
  };
  // Each fault is tried over plain HTTP and over TLS and is set to hit once. Rows with a status
  // answer in the service's place; the others break the connection, one while answering and one
  // before.
  const std::vector<Case> cases = {
      {"status over http", false,
       Fault{.status = 503, .body = "busy", .contentType = "text/plain", .times = 1}},
      {"status over https", true,
       Fault{.status = 503, .body = "busy", .contentType = "text/plain", .times = 1}},
      {"cut over http", false, Fault{.cutConnection = true, .times = 1}},
      {"cut over https", true, Fault{.cutConnection = true, .times = 1}},
      {"drop over http", false, Fault{.dropBeforeAnswer = true, .times = 1}},
      {"drop over https", true, Fault{.dropBeforeAnswer = true, .times = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb(small(c.tls));
    ASSERT_TRUE(sb.start()) << sb.error();
    // The rule names a method and the start of a path. It matches writes to gandi-certs and leaves
    // gandi-domains alone.
    sb.setFault(Service::Index, "PUT /gandi-certs/", c.fault);
    auto cli = clientFor(sb, sb.indexURL());
    cli->set_basic_auth("sandbox-es", "sandbox-es-pass");

    // Another path is not hit.
    auto other = cli->Put("/gandi-domains/_doc/1", "{}", "application/json");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 201);

    auto hit = cli->Put("/gandi-certs/_doc/1", "{}", "application/json");
    // A fault with a status gives a complete answer. The others leave the client without a
    // response, so the result is false and there is no status to read.
    if (c.fault.status != 0) {
      ASSERT_TRUE(hit);
      EXPECT_EQ(hit->status, 503);
      EXPECT_EQ(hit->body, "busy");
    } else {
      EXPECT_FALSE(hit) << hit->status << " " << hit->body;
    }
    // A success cut short was still handled, as a real service would have; any other faulted
    // request never reaches the store. Either way the fault is used up.
    const bool handled = c.fault.cutConnection;
    EXPECT_EQ(sb.indexDocuments("gandi-certs").contains("1"), handled);
    auto after = cli->Put("/gandi-certs/_doc/1", "{}", "application/json");
    ASSERT_TRUE(after) << httplib::to_string(after.error());
    // The retry shows what the first attempt left behind. After a cut the document is already
    // stored and gets replaced, hence 200; in the other cases it is new, hence 201. A client must
    // therefore be able to repeat a write it got no answer for.
    EXPECT_EQ(after->status, handled ? 200 : 201);
    // The faulted request is recorded along with the one before it and the one after it, whether
    // or not it was handled.
    EXPECT_EQ(sb.requests(Service::Index).size(), 3u);
  }
}

TEST(FakesTest, CutConnectionAnnouncesMoreThanItSends) {
  Sandbox sb(small(false));
  ASSERT_TRUE(sb.start()) << sb.error();
  sb.setFault(
      Service::Webhook, "POST /",
      Fault{.status = 200, .body = "1", .contentType = "text/plain", .cutConnection = true});
  std::string base = sb.webhookURL().substr(0, sb.webhookURL().find("/webhookb2"));
  // The port is the number after the last colon, since `base` has no path.
  int port = std::stoi(base.substr(base.rfind(':') + 1));

  // A raw exchange shows what a client sees on the wire: the headers, then EOF too early.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // ASSERT is used for each step of the raw exchange, as the ones after it cannot work without it.
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The path is not the real webhook address. The rule "POST /" matches it all the same, and the
  // fault supplies the answer. Content-Length is 2, the size of "{}", so the service has the full
  // request and waits for nothing more.
  std::string request =
      "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // The answer may arrive in several pieces, so it is collected until recv returns 0, when the
  // service closes, or a negative number on an error. The request does not ask for the connection
  // to be closed.
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);

  size_t headerEnd = answer.find("\r\n\r\n");
  // Without the blank line after the headers there is no body to split off: npos + 4 would wrap
  // round to a small number and give a wrong one.
  ASSERT_NE(headerEnd, std::string::npos) << answer;
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  std::string lengthLine = between(answer, "Content-Length: ", "\r\n");
  ASSERT_FALSE(lengthLine.empty()) << answer;
  std::string body = answer.substr(headerEnd + 4);
  EXPECT_EQ(body, "1");
  // The body is one byte long, so any announced length of 2 or more passes. The gap between the
  // two is what tells a client that the answer was cut.
  EXPECT_GT(std::stoul(lengthLine), body.size());
  EXPECT_TRUE(sb.webhookMessages().empty());
}

// The CRM's limits: every REST answer tells the org's API usage, the quota refuses once spent,
// and a session expires after the requests it was given; a new sign-in gives a fresh one.
TEST(FakesTest, CrmTellsItsUsageRefusesPastTheQuotaAndExpiresSessions) {
  Options o = small(false);
  // Each session is good for two REST requests, so the third one in the loop below is the first to
  // be refused.
  o.crmSessionRequests = 2;
  Sandbox sb(o);
  ASSERT_TRUE(sb.start()) << sb.error();
  auto crm = clientFor(sb, sb.crmURL());
  // The session is returned as headers and passed with each request instead of being set on the
  // client. A new sign-in then takes over by plain assignment.
  const auto signIn = [&] {
    auto login =
        crm->Post("/services/Soap/u/51.0",
                  soapLogin("sandbox@quillmere.example", "sandbox-passsandbox-token"), "text/xml");
    return httplib::Headers{
        {"Authorization", "Bearer " + between(login->body, "<sessionId>", "</sessionId>")}};
  };
  const std::string query = "/services/data/v51.0/query?q=SELECT%20Id%20FROM%20Nom_de_domaine__c";

  httplib::Headers session = signIn();
  std::vector<int> statuses;
  std::vector<std::string> usage;
  for (int i = 0; i < 3; ++i) {
    auto answer = crm->Get(query, session);
    ASSERT_TRUE(answer);
    statuses.push_back(answer->status);
    usage.push_back(answer->get_header_value("Sforce-Limit-Info"));
    if (answer->status == 401) {
      EXPECT_EQ(json::parse(answer->body)[0]["errorCode"], "INVALID_SESSION_ID");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 401}));
  // Signing in does not count as usage, as the first query reads 1. The request refused for its
  // expired session does count and brings the usage to 3.
  EXPECT_EQ(usage, (std::vector<std::string>{"api-usage=1/1000000", "api-usage=2/1000000",
                                             "api-usage=3/1000000"}));
  session = signIn();
  auto fresh = crm->Get(query, session);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);

  // Zero lifts the limit on requests per session. The session has already used one of its two, so
  // without this the second query below would fail with 401 and not for the quota.
  sb.setCrmSessionRequests(0);
  // Usage starts one short of the quota. The next query brings it to 100 of 100 and is still
  // served; the one after it is refused and not counted, so the header stays at 100/100.
  sb.setCrmApiUsage(99, 100);
  auto last = crm->Get(query, session);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_EQ(last->get_header_value("Sforce-Limit-Info"), "api-usage=100/100");
  auto refused = crm->Get(query, session);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(json::parse(refused->body)[0]["errorCode"], "REQUEST_LIMIT_EXCEEDED");
  EXPECT_EQ(refused->get_header_value("Sforce-Limit-Info"), "api-usage=100/100");
}

}  // namespace
