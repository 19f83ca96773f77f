// End-to-end runs against the fake CRM: login, lookup, updates, creations and read-backs.
#include "e2e.hpp"

#include <regex>

namespace e2e {
namespace {

using fakes::Service;
using nlohmann::json;

// Matches the method exactly and the target by substring, keeping the order in which the sandbox
// lists its requests, so a test can tell creates[0] from creates[1]. The breadth of the substring
// matters: "/query" finds a first query as well as its continuations, while "/query/" finds
// continuations alone. No match gives an empty vector, which tests use to show that nothing was
// sent.
std::vector<fakes::Recorded> crmRequests(const fakes::Sandbox& sandbox, const std::string& method,
                                         const std::string& targetPart) {
  std::vector<fakes::Recorded> found;
  for (auto& request : sandbox.requests(Service::Crm)) {
    if (request.method == method && request.target.find(targetPart) != std::string::npos) {
      found.push_back(request);
    }
  }
  return found;
}

// Compares names case-sensitively and returns the first match. The "<absent>" mark keeps a missing
// header distinct from one sent with an empty value, and shows up plainly in a failed expectation.
std::string header(const fakes::Recorded& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

// A record built to exercise the conversions. "2019-02-13T10:04:18+02:00" must reach the CRM as
// 08:04:18Z, and "10:04:18.5Z" must lose its fraction. The created_at hour, 11:04:18Z, differs
// from the registry's so that taking the wrong date would show. There is no last-update date, and
// the expected bodies carry 0001-01-01T00:00:00Z for it. Tests copy this constant before changing
// a field.
const json richDomain = json::parse(R"({
  "status": ["clientTransferProhibited", "ok"],
  "dates": {"created_at": "2019-02-13T11:04:18Z", "registry_created_at": "2019-02-13T10:04:18+02:00",
            "registry_ends_at": "2021-02-13T10:04:18.5Z"},
  "tags": ["prod", "R&D"], "fqdn": "xn--caf-dma.fr", "id": "dom-1", "autorenew": true,
  "tld": "fr", "owner": "R&D <ops>", "orga_owner": "acme", "domain_owner": "Zoë",
  "nameserver": {"current": "livedns"}, "href": "https://api.gandi.net/v5/domain/domains/café.fr",
  "fqdn_unicode": "café.fr"})");

// The inherited fixture holds options, sandbox, result and lines. A test sets options first, calls
// startFakes, seeds records or faults in the sandbox, then calls runQuillmere, whose outcome is
// read from result and lines.
class CrmRunTest : public RunTest {
 protected:
  // Leaves the registrar with two domains and the CRM with one of them, so that a single run takes
  // both branches: dom-1 matches by ExternalId__c and is updated, dom-2 matches nothing and is
  // created.
  void startWithOneExistingDomain() {
    // No generated records: the exact counts and bodies expected later depend on the two
    // handwritten domains being alone.
    options.domains = 0;
    options.certificates = 0;
    startFakes();
    json newDomain = richDomain;
    newDomain["id"] = "dom-2";
    // An empty tag list must become the empty string in Tags__c, not a missing field.
    newDomain["tags"] = json::array();
    // Without the Unicode name the creation has to fall back on fqdn, so dom-2 is expected as
    // "xn--caf-dma.fr" where dom-1 is "café.fr".
    newDomain.erase("fqdn_unicode");
    sandbox->setRegistrarRecords("domain/domains", {richDomain, newDomain});
    // The account is filled in so that tests can see it reach the index document while staying out
    // of the update body.
    sandbox->setCrmRecords("Nom_de_domaine__c", {{{"Id", "a0B000000000001AAA"},
                                                  {"Name", "DOM-000001"},
                                                  {"ExternalId__c", "dom-1"},
                                                  {"Compte__c", "001000000000042AAA"}}});
  }
};

// The credentials contain all five XML special characters, so an unescaped one would break the
// envelope or alter the value.
TEST_F(CrmRunTest, LoginRequestCarriesEscapedCredentials) {
  options.sfUser = "ops&co@example.com";
  options.sfPassword = "p&'<>\"w";
  startFakes();
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const auto logins = crmRequests(*sandbox, "POST", "/services/Soap/u/");
  ASSERT_EQ(logins.size(), 1u);
  // The two leading slashes are part of the expected target. The search above still finds it,
  // since it looks for a substring.
  EXPECT_EQ(logins[0].target, "//services/Soap/u/51.0");
  EXPECT_EQ(header(logins[0], "Content-Type"), "text/xml");
  // The charset travels as a header of its own, not as a parameter of Content-Type.
  EXPECT_EQ(header(logins[0], "charset"), "UTF-8");
  EXPECT_EQ(header(logins[0], "SOAPAction"), "login");
  EXPECT_NE(logins[0].body.find("<n1:username>ops&amp;co@example.com</n1:username>"),
            std::string::npos)
      << logins[0].body;
  // The password is followed directly by the security token, in one element. Quotes are expected
  // as numeric references, &#39; and &#34;, whereas &, < and > use their named forms.
  EXPECT_NE(
      logins[0].body.find("<n1:password>p&amp;&#39;&lt;&gt;&#34;wsandbox-token</n1:password>"),
      std::string::npos)
      << logins[0].body;
  EXPECT_NE(logins[0].body.find("<urn:client>quillmere-sandbox</urn:client>"), std::string::npos);
  // Index 1 comes after the line about the missing .env file. The log shows the user name as
  // configured, without the XML escapes.
  EXPECT_EQ(lines[1], "User ops&co@example.com authenticated.");
}

TEST_F(CrmRunTest, RefusedLoginEndsTheRunBeforeTheStartLine) {
  // 201 lies in the success range and still has to end the run just as 500 does, so a check for
  // "any 2xx" would fail here.
  for (int status : {500, 201}) {
    SCOPED_TRACE(status);
    startFakes();
    sandbox->setFault(Service::Crm, "POST /services/Soap/u/",
                      fakes::Fault{.status = status, .body = "<x/>", .contentType = "text/xml"});
    runQuillmere(environment());
    EXPECT_EQ(result.exitStatus, 1);
    // The complete log is compared, which proves that no start line was written, and that the
    // refused status is the one reported.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "No .env file to load", "[salesforce] request failed, " + std::to_string(status),
                  "Erreur à l'authentification pour sandbox@quillmere.example"}));
    EXPECT_TRUE(sandbox->requests(Service::Registrar).empty());
  }
}

// No fault is injected: the fake compares the password itself and answers 500, so this covers the
// genuine refusal rather than a forced status.
TEST_F(CrmRunTest, WrongPasswordIsRefusedByTheCrm) {
  startFakes();
  runQuillmere(environment({{"SALESFORCE_PWD", "not-the-password"}}));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "No .env file to load", "[salesforce] request failed, 500",
                       "Erreur à l'authentification pour sandbox@quillmere.example"}));
}

// Follows two domains through one run: the lookup, the update or creation, the read-back, the
// index documents and the report's counts.
TEST_F(CrmRunTest, UpdatesMatchedRecordsAndCreatesTheOthers) {
  startWithOneExistingDomain();
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;

  // One lookup for each CRM object. The certificate lookup takes place even though the registrar
  // has no certificates.
  const auto queries = crmRequests(*sandbox, "GET", "/query");
  ASSERT_EQ(queries.size(), 2u);
  // Spaces are encoded as %20 and commas as %2C; a form-style "+" for a space would not match.
  EXPECT_EQ(queries[0].target,
            "/services/data/v51.0/query?q=SELECT%20Name%2C%20Id%2C%20ExternalId__c%2C%20Compte__c"
            "%20FROM%20Nom_de_domaine__c");
  EXPECT_EQ(header(queries[0], "Content-Type"), "application/json");
  // rfind with position 0 is a starts-with test, so the session token itself is not pinned.
  EXPECT_EQ(header(queries[0], "Authorization").rfind("Bearer ", 0), 0u);

  const auto updates = crmRequests(*sandbox, "PATCH", "/sobjects/");
  ASSERT_EQ(updates.size(), 1u);
  // The update is addressed by the Salesforce Id found in the lookup, not by the registrar's
  // identifier.
  EXPECT_EQ(updates[0].target,
            "/services/data/v51.0/sobjects/Nom_de_domaine__c/a0B000000000001AAA");
  EXPECT_EQ(
      updates[0].body,
      R"({"Auto_Renew_active__c":true,"Date_de_d_but_d_enregistrement__c":"2019-02-13T08:04:18Z",)"
      R"("Date_de_derni_re_mise_jour__c":"0001-01-01T00:00:00Z",)"
      R"("Date_de_fin_d_enregistrement__c":"2021-02-13T10:04:18Z","Domain_Owner__c":"Zoë",)"
      R"("ExternalId__c":"dom-1","Fully_Qualified_Domain_Name__c":"café.fr",)"
      R"("Orga_Owner__c":"acme","Owner__c":"R\u0026D \u003cops\u003e",)"
      R"("Statut__c":"clientTransferProhibited;ok","Tags__c":"prod;R\u0026D",)"
      R"("Top_Level_Domain__c":"fr"})");

  const auto creates = crmRequests(*sandbox, "POST", "/sobjects/");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].target, "/services/data/v51.0/sobjects/Nom_de_domaine__c/");
  // A creation carries the same fields plus Compte__c, filled with the fallback account.
  EXPECT_EQ(
      creates[0].body,
      R"({"Auto_Renew_active__c":true,"Compte__c":"0012p00002MLt0VAAT",)"
      R"("Date_de_d_but_d_enregistrement__c":"2019-02-13T08:04:18Z",)"
      R"("Date_de_derni_re_mise_jour__c":"0001-01-01T00:00:00Z",)"
      R"("Date_de_fin_d_enregistrement__c":"2021-02-13T10:04:18Z","Domain_Owner__c":"Zoë",)"
      R"("ExternalId__c":"dom-2","Fully_Qualified_Domain_Name__c":"xn--caf-dma.fr",)"
      R"("Orga_Owner__c":"acme","Owner__c":"R\u0026D \u003cops\u003e",)"
      R"("Statut__c":"clientTransferProhibited;ok","Tags__c":"","Top_Level_Domain__c":"fr"})");

  // The creation is read back, and the new Id and Name reach the index document.
  const json stored = sandbox->crmRecords("Nom_de_domaine__c");
  // The fake CRM assigns the Id during the run, so the test has to find the new record by its
  // external identifier.
  std::string newId;
  for (const auto& [id, record] : stored.items()) {
    if (record.value("ExternalId__c", "") == "dom-2") newId = id;
  }
  // With an empty Id the search below would accept a read of any domain record, so the test stops
  // here instead.
  ASSERT_FALSE(newId.empty());
  const auto reads = crmRequests(*sandbox, "GET", "/sobjects/Nom_de_domaine__c/" + newId);
  EXPECT_EQ(reads.size(), 1u);

  const json documents = sandbox->indexDocuments("gandi-domains");
  // These must be asserted first: reading a missing key through operator[] on a const json is
  // undefined behaviour.
  ASSERT_TRUE(documents.contains("dom-1") && documents.contains("dom-2"));
  // For a matched record the Id, name and account come from the lookup, since the update sends
  // neither the name nor the account.
  EXPECT_EQ(documents["dom-1"]["sf_id"], "a0B000000000001AAA");
  EXPECT_EQ(documents["dom-1"]["sf_name"], "DOM-000001");
  EXPECT_EQ(documents["dom-1"]["sf_account_id"], "001000000000042AAA");
  EXPECT_EQ(documents["dom-2"]["sf_id"], newId);
  EXPECT_EQ(documents["dom-2"]["sf_name"], stored[newId]["Name"]);
  EXPECT_EQ(documents["dom-2"]["sf_account_id"], "");  // the fallback stays in the CRM
  EXPECT_EQ(documents["dom-2"]["sf_abonnement_id"], "");

  const auto messages = sandbox->webhookMessages();
  ASSERT_EQ(messages.size(), 2u);
  // The counts read external/created/updated/indexed: two domains, one created, one updated, both
  // indexed.
  EXPECT_EQ(countsOf(messages[0]), "2/1/1/2");
}

// Three copies of one certificate separate the cases: cert-1 is matched and updated, cert-2 is
// "pending" and gets the time of the run for three dates, and cert-3 is "PENDING", which does not
// trigger that rule.
TEST_F(CrmRunTest, CertificateBodiesMapEveryFieldAndThePendingRule) {
  options.domains = 0;
  options.certificates = 0;
  startFakes();
  // ends_at and subscription_ends_at differ by one second, so swapping them would be noticed.
  // created_at at 08:00:00+02:00 is the same instant as started_at at 06:00:00Z, which checks the
  // conversion to UTC.
  const json valid = json::parse(R"({
    "id": "cert-1", "cn": "example.org", "altnames": ["example.org", "www.example.org"],
    "software": 2, "status": "valid",
    "contact": {"city": "Paris", "country": "FR", "email": "ops@example.org", "family": "Doe",
                "given": "Alice", "orgname": "Example & Co", "state": "IDF",
                "streetaddr": "1 rue X", "zip": "75001"},
    "dates": {"created_at": "2024-05-01T08:00:00+02:00", "ends_at": "2025-05-01T07:59:59Z",
              "started_at": "2024-05-01T06:00:00Z", "subscription_ends_at": "2025-05-01T08:00:00Z",
              "updated_at": "2024-05-02T10:00:00.75Z"},
    "package": {"href": "h", "max_domains": 1, "name": "cert_std_1_0_0", "name_label": "Standard",
                "type": "std", "type_label": "Standard, 1 domaine", "wildcard": true}})");
  // The copies differ from the valid record in id and status alone, so a difference in their dates
  // can come only from the status.
  json pending = valid;
  pending["id"] = "cert-2";
  pending["status"] = "pending";
  json upperPending = valid;
  upperPending["id"] = "cert-3";
  upperPending["status"] = "PENDING";
  sandbox->setRegistrarRecords("certificate/issued-certs", {valid, pending, upperPending});
  sandbox->setCrmRecords("Certificat_SSL__c", {{{"Id", "a0C000000000001AAA"},
                                                {"Name", "CERT-000001"},
                                                {"ExternalId__c", "cert-1"},
                                                {"Compte__c", nullptr}}});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;

  const auto updates = crmRequests(*sandbox, "PATCH", "/sobjects/Certificat_SSL__c/");
  ASSERT_EQ(updates.size(), 1u);
  // The type is taken from type_label, not from name_label or type, and the alternative names are
  // joined with ";". The contact's state and the software number have no field in the body.
  EXPECT_EQ(
      updates[0].body,
      R"({"Adresse_du_contact__c":"1 rue X","Code_postal_du_contact__c":"75001",)"
      R"("Date_d_expiration__c":"2025-05-01T07:59:59Z","Date_de_cr_ation__c":"2024-05-01T06:00:00Z",)"
      R"("Date_de_d_but__c":"2024-05-01T06:00:00Z","Date_de_mise_jour__c":"2024-05-02T10:00:00Z",)"
      R"("Date_de_renouvellement__c":"2025-05-01T08:00:00Z","Email_du_contact__c":"ops@example.org",)"
      R"("ExternalId__c":"cert-1","Nom_alternatif__c":"example.org;www.example.org",)"
      R"("Nom_commun__c":"example.org","Nom_du_contact__c":"Doe",)"
      R"("Organisation_du_contact__c":"Example \u0026 Co","Pays_du_contact__c":"FR",)"
      R"("Pr_nom_du_contact__c":"Alice","Statut__c":"valid",)"
      R"("Type_de_certificat__c":"Standard, 1 domaine","Ville_du_contact__c":"Paris",)"
      R"("Wildcard__c":true})");

  const auto creates = crmRequests(*sandbox, "POST", "/sobjects/Certificat_SSL__c/");
  ASSERT_EQ(creates.size(), 2u);
  const json pendingBody = json::parse(creates[0].body);
  // The 19 fields of the update body above, plus Compte__c.
  EXPECT_EQ(pendingBody.size(), 20u);
  EXPECT_EQ(pendingBody["Compte__c"], "0012p00002MLt0VAAT");
  // The clock of the run is unknown to the test, so it checks the shape of the value, then that it
  // is not the registrar's date, then that the other two dates repeat it exactly.
  const std::string now = pendingBody["Date_d_expiration__c"];
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
  EXPECT_NE(now, "2025-05-01T07:59:59Z");
  EXPECT_EQ(pendingBody["Date_de_d_but__c"], now);
  EXPECT_EQ(pendingBody["Date_de_renouvellement__c"], now);
  // The pending rule leaves the creation and update dates alone; they are still the registrar's,
  // converted to UTC.
  EXPECT_EQ(pendingBody["Date_de_cr_ation__c"], "2024-05-01T06:00:00Z");
  EXPECT_EQ(pendingBody["Date_de_mise_jour__c"], "2024-05-02T10:00:00Z");
  // Creations follow the registrar's order, so index 1 is cert-3. Its original expiry shows that
  // the status comparison is case-sensitive.
  const json upperBody = json::parse(creates[1].body);
  EXPECT_EQ(upperBody["Date_d_expiration__c"], "2025-05-01T07:59:59Z");

  // The index keeps the registrar's dates and the matched record's null account as "".
  const json documents = sandbox->indexDocuments("gandi-certs");
  EXPECT_EQ(documents["cert-2"]["dates"]["ends_at"], "2025-05-01T07:59:59Z");
  EXPECT_EQ(documents["cert-1"]["sf_account_id"], "");
  EXPECT_EQ(documents["cert-1"]["sf_name"], "CERT-000001");
  EXPECT_EQ(countsOf(sandbox->webhookMessages().at(1)), "3/2/1/3");
}

TEST_F(CrmRunTest, FailedCreationEndsTheRunWithItsLine) {
  startWithOneExistingDomain();
  // The prefix reaches creations but not the login, which is also a POST but goes to another path.
  sandbox->setFault(
      Service::Crm, "POST /services/data/v51.0/sobjects/",
      fakes::Fault{.status = 400,
                   .body = R"([{"message":"No such column","errorCode":"INVALID_FIELD"}])",
                   .contentType = "application/json"});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 1);
  // Guards the iterator arithmetic below, which would be undefined with fewer than five lines.
  ASSERT_GE(lines.size(), 5u) << result.err;
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  // The reason puts the code before the message, whatever their order in the JSON.
  EXPECT_EQ(tail,
            (std::vector<std::string>{
                "[salesforce] status: 400",
                "[salesforce] failed to process http request, general failure",
                "Erreur dans la creation du nom de domaine avec l'ExternalID : dom-2",
                "Raison donnée par Salesforce : INVALID_FIELD: No such column",
                "Salesforce ne veut pas créer mon Nom de domaine 🙄. Ok je sors... 🚪 🚶"}));
  // The matched domain went through; the new one reached neither the index nor Teams.
  const json documents = sandbox->indexDocuments("gandi-domains");
  EXPECT_TRUE(documents.contains("dom-1"));
  EXPECT_FALSE(documents.contains("dom-2"));
  EXPECT_TRUE(sandbox->webhookMessages().empty());
}

// A refused update, unlike a refused creation, does not stop the run: the record already exists,
// so its Id can still be indexed.
TEST_F(CrmRunTest, RefusedUpdateIsLoggedAndNotCountedAndTheRunGoesOn) {
  startWithOneExistingDomain();
  sandbox->setFault(Service::Crm, "PATCH /services/data/v51.0/sobjects/",
                    fakes::Fault{.status = 400,
                                 .body = R"([{"message":"bad","errorCode":"INVALID_FIELD"}])",
                                 .contentType = "application/json"});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "Erreur dans la mise à jour du nom de domaine avec l'ID : a0B000000000001AAA"),
      lines.end())
      << result.err;
  EXPECT_EQ(sandbox->indexDocuments("gandi-domains")["dom-1"]["sf_id"], "a0B000000000001AAA");
  // "2/1/0/2": the refused update is missing from the third count, yet both domains are indexed.
  EXPECT_EQ(countsOf(sandbox->webhookMessages().at(0)), "2/1/0/2");
}

// Salesforce's own reasons follow the refused update's lines, each error of the array with its
// code, a peer's control characters kept from starting a line of their own.
TEST_F(CrmRunTest, RefusedUpdateIsFollowedBySalesforcesReasons) {
  startWithOneExistingDomain();
  // The first message contains a line feed and an escape character, and the second error lists its
  // keys in the other order, so both the escaping and the lookup by key are exercised.
  sandbox->setFault(
      Service::Crm, "PATCH /services/data/v51.0/sobjects/",
      fakes::Fault{.status = 400,
                   .body = R"([{"message":"Compte: required\n2021/01/01 00:00:00 forged\u001b[0m",)"
                           R"("errorCode":"FIELD_CUSTOM_VALIDATION_EXCEPTION","fields":[]},)"
                           R"({"errorCode":"STRING_TOO_LONG","message":"Name: too long"}])",
                   .contentType = "application/json"});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // The other lines are checked by their distance from this one: status and general failure before
  // it, Salesforce's reason after it.
  const auto named =
      std::find(lines.begin(), lines.end(),
                "Erreur dans la mise à jour du nom de domaine avec l'ID : a0B000000000001AAA");
  ASSERT_NE(named, lines.end()) << result.err;
  EXPECT_EQ(*(named - 2), "[salesforce] status: 400");
  EXPECT_EQ(*(named - 1), "[salesforce] failed to process http request, general failure");
  ASSERT_NE(named + 1, lines.end());
  // The line feed is expected as the two characters \n and the escape as \x1b, so the forged
  // timestamp stays inside this line. "; " separates the two errors.
  EXPECT_EQ(*(named + 1),
            "Raison donnée par Salesforce : FIELD_CUSTOM_VALIDATION_EXCEPTION: Compte: "
            "required\\n2021/01/01 00:00:00 forged\\x1b[0m; STRING_TOO_LONG: Name: too long");
  // A refusal without an error array gives no reason line.
  startWithOneExistingDomain();
  sandbox->setFault(Service::Crm, "PATCH /services/data/v51.0/sobjects/",
                    fakes::Fault{.status = 503, .body = "busy", .contentType = "text/plain"});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("Raison", 0), std::string::npos);
}

TEST_F(CrmRunTest, LookupFollowsContinuationsAcrossResponses) {
  options.domains = 7;
  options.certificates = 0;
  options.crmPresentRatio = 1.0;
  options.crmPageSize = 3;  // seven CRM records: three responses
  startFakes();
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Seven records in threes arrive as 3, 3 and 1: one first query, then two continuations. If
  // these were ignored, four known domains would be created again.
  EXPECT_EQ(crmRequests(*sandbox, "GET", "/query/").size(), 2u);
  EXPECT_TRUE(crmRequests(*sandbox, "POST", "/sobjects/").empty());
  EXPECT_EQ(crmRequests(*sandbox, "PATCH", "/sobjects/").size(), 7u);
  EXPECT_EQ(countsOf(sandbox->webhookMessages().at(0)), "7/0/7/7");
}

// The lookup fails halfway: the first batch arrives, the continuation does not. Treating the
// partial list as complete would create records that the CRM already has.
TEST_F(CrmRunTest, FailedLookupEndsTheRunInsteadOfCreatingDuplicates) {
  options.crmPageSize = 2;
  options.crmPresentRatio = 1.0;
  startFakes();
  // The final slash limits the fault to continuations; a first query has "?" after "query".
  sandbox->setFault(Service::Crm, "GET /services/data/v51.0/query/",
                    fakes::Fault{.status = 500, .body = "oops", .contentType = "text/plain"});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 1);
  ASSERT_GE(lines.size(), 4u) << result.err;
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail[0], "[salesforce] status: 500");
  // Only the start is compared, leaving the end of the continuation's address open.
  EXPECT_EQ(tail[1].rfind(
                "HTTP GET request failed: " + sandbox->crmURL() + "/services/data/v51.0/query/", 0),
            0u)
      << tail[1];
  EXPECT_EQ(tail[2],
            "Erreur ' general failure ' pendant la requete : SELECT Name, Id, ExternalId__c, "
            "Compte__c FROM Nom_de_domaine__c");
  EXPECT_EQ(tail[3],
            "Impossible de lire les enregistrements existants de Nom_de_domaine__c dans "
            "Salesforce : arrêt pour ne rien créer en double");
  EXPECT_TRUE(crmRequests(*sandbox, "POST", "/sobjects/").empty());
  EXPECT_TRUE(sandbox->requests(Service::Index).empty());
}

// The sandbox is kept between the runs, so what the first one created is there for the second to
// match.
TEST_F(CrmRunTest, SecondRunOnlyUpdates) {
  options.domains = 5;
  options.certificates = 4;
  options.crmPresentRatio = 0.5;
  startFakes();
  runQuillmere(environment());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  runQuillmere(environment());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto messages = sandbox->webhookMessages();
  ASSERT_EQ(messages.size(), 4u);
  // Reports accumulate: 0 and 1 belong to the first run, 2 and 3 to the second, which must create
  // nothing.
  EXPECT_EQ(countsOf(messages[2]), "5/0/5/5");
  EXPECT_EQ(countsOf(messages[3]), "4/0/4/4");
}

}  // namespace
}  // namespace e2e
