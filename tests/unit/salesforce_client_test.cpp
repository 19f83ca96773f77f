// Tests of the Salesforce API client, offline and against an in-process fake Salesforce.
#include "platform/salesforce.hpp"
#include "platform/url.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sf = platform::salesforce;
using nlohmann::json;

namespace {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
[[maybe_unused]] const auto* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

std::string readFixture(const std::string& name) {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" /
                    "salesforce" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The trino capture with its two placeholders filled as that project's test fills them.
std::string trinoLoginAnswer() {
  std::string body = readFixture("soap-login-response.trino-test.xml");
  for (const char* value : {"my18CharOrgId", "user@salesforce.com"}) {
    const auto at = body.find("%s");
    EXPECT_NE(at, std::string::npos);
    body.replace(at, 2, value);
  }
  return body;
}

// The record's fields as one JSON object, each value read back from the text the record holds;
// the names must come in strictly ascending byte order.
json fieldsOf(const sf::Record& record) {
  json out = json::object();
  const std::vector<sf::FieldView> fields = sf::fieldViews(record);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(fields[i - 1].name, fields[i].name);
    }
    out[std::string(fields[i].name)] = json::parse(fields[i].json);
  }
  return out;
}

// Gives a field any JSON value, the way values arrive from Salesforce.
void setJson(sf::Record& record, const std::string& name, const json& value) {
  const platform::Status decoded = sf::decodeReadAnswer(json{{name, value}}.dump(), record);
  EXPECT_TRUE(decoded.ok()) << decoded.error;
}

bool hasTimestamp(std::string_view line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Log lines with their "YYYY/MM/DD HH:MM:SS " prefix checked and removed.
std::vector<std::string> untimedLines(const std::string& captured) {
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(hasTimestamp(line)) << line;
    lines.push_back(hasTimestamp(line) ? line.substr(20) : line);
  }
  return lines;
}

using Lines = std::vector<std::string>;

sf::Session loggedInSession(const std::string& instanceUrl) {
  sf::Session session = sf::newSession("https://login.salesforce.com", "quillmere", "51.0");
  session.sessionId = "00Dsecret!session";
  session.instanceUrl = instanceUrl;
  return session;
}

// ---------------------------------------------------------------------------------------------
// Offline: session, login body and answer, records, URLs, bodies.

TEST(SalesforceSession, BaseUrlEndsInOneSlash) {
  const struct {
    const char* given;
    const char* expected;
  } cases[] = {
      {"https://login.salesforce.com", "https://login.salesforce.com/"},
      {"https://login.salesforce.com/", "https://login.salesforce.com/"},
      {"https://test.salesforce.com/sub//", "https://test.salesforce.com/sub//"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const sf::Session session = sf::newSession(c.given, "client", "51.0");
    EXPECT_EQ(session.baseUrl, c.expected);
    EXPECT_EQ(session.clientId, "client");
    EXPECT_EQ(session.apiVersion, "51.0");
    EXPECT_TRUE(session.sessionId.empty());
  }
}

TEST(SalesforceLoginBody, WholeBodyIsExact) {
  EXPECT_EQ(sf::loginBody("quillmere", "bot@example.com", "pa&ss", "TOKEN"),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<env:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
            "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
            "    xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
            "    xmlns:urn=\"urn:partner.soap.sforce.com\">\n"
            "  <env:Header>\n"
            "    <urn:CallOptions>\n"
            "      <urn:client>quillmere</urn:client>\n"
            "      <urn:defaultNamespace>sf</urn:defaultNamespace>\n"
            "    </urn:CallOptions>\n"
            "  </env:Header>\n"
            "  <env:Body>\n"
            "    <n1:login xmlns:n1=\"urn:partner.soap.sforce.com\">\n"
            "      <n1:username>bot@example.com</n1:username>\n"
            "      <n1:password>pa&amp;ssTOKEN</n1:password>\n"
            "    </n1:login>\n"
            "  </env:Body>\n"
            "</env:Envelope>\n");
}

TEST(SalesforceLoginBody, EveryValueIsEscapedForXml) {
  const struct {
    const char* client;
    const char* user;
    const char* password;
    const char* token;
    const char* clientElement;
    const char* userElement;
    const char* passwordElement;
  } cases[] = {
      {"c", "u", "&", "t", "<urn:client>c</urn:client>", "<n1:username>u</n1:username>",
       "<n1:password>&amp;t</n1:password>"},
      {"c", "u", "'", "t", "<urn:client>c</urn:client>", "<n1:username>u</n1:username>",
       "<n1:password>&#39;t</n1:password>"},
      {"c", "u", "<", "t", "<urn:client>c</urn:client>", "<n1:username>u</n1:username>",
       "<n1:password>&lt;t</n1:password>"},
      {"c", "u", ">", "t", "<urn:client>c</urn:client>", "<n1:username>u</n1:username>",
       "<n1:password>&gt;t</n1:password>"},
      {"c", "u", "\"", "t", "<urn:client>c</urn:client>", "<n1:username>u</n1:username>",
       "<n1:password>&#34;t</n1:password>"},
      {"c", "u", "a&b'c<d>e\"f", "Tk&<", "<urn:client>c</urn:client>",
       "<n1:username>u</n1:username>",
       "<n1:password>a&amp;b&#39;c&lt;d&gt;e&#34;fTk&amp;&lt;</n1:password>"},
      {"A&B", "o'brien&co<x>\"@ex.com", "pw", "", "<urn:client>A&amp;B</urn:client>",
       "<n1:username>o&#39;brien&amp;co&lt;x&gt;&#34;@ex.com</n1:username>",
       "<n1:password>pw</n1:password>"},
      {"", "", "", "", "<urn:client></urn:client>", "<n1:username></n1:username>",
       "<n1:password></n1:password>"},
      {"c", "é@ü.fr", "mot de passe", "; &amp;", "<urn:client>c</urn:client>",
       "<n1:username>é@ü.fr</n1:username>", "<n1:password>mot de passe; &amp;amp;</n1:password>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    const std::string body = sf::loginBody(c.client, c.user, c.password, c.token);
    EXPECT_NE(body.find(c.clientElement), std::string::npos) << body;
    EXPECT_NE(body.find(c.userElement), std::string::npos) << body;
    EXPECT_NE(body.find(c.passwordElement), std::string::npos) << body;

    // An XML reader gets every value back exactly, the token right after the password.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(body.c_str()));
    const pugi::xml_node envelope = doc.child("env:Envelope");
    EXPECT_STREQ(
        envelope.child("env:Header").child("urn:CallOptions").child("urn:client").text().get(),
        c.client);
    EXPECT_STREQ(envelope.child("env:Header")
                     .child("urn:CallOptions")
                     .child("urn:defaultNamespace")
                     .text()
                     .get(),
                 "sf");
    const pugi::xml_node login = envelope.child("env:Body").child("n1:login");
    EXPECT_STREQ(login.attribute("xmlns:n1").value(), "urn:partner.soap.sforce.com");
    EXPECT_STREQ(login.child("n1:username").text().get(), c.user);
    EXPECT_EQ(std::string(login.child("n1:password").text().get()),
              std::string(c.password) + c.token);
  }
}

TEST(SalesforceLoginAnswer, TrinoCaptureFillsSessionAndUser) {
  sf::Session session = sf::newSession("https://login.salesforce.com", "c", "51.0");
  const platform::Status status = sf::parseLoginResponse(trinoLoginAnswer(), session);
  ASSERT_TRUE(status.ok()) << status.error;
  EXPECT_EQ(session.sessionId, "example");
  EXPECT_EQ(session.instanceUrl, "https://example.salesforce.com");
  EXPECT_EQ(session.user.id, "example");
  EXPECT_EQ(session.user.userName, "user@salesforce.com");
  EXPECT_EQ(session.user.fullName, "Vince Chase");
  EXPECT_EQ(session.user.email, "user@salesforce.com");
  EXPECT_EQ(session.apiVersion, "51.0");
}

TEST(SalesforceLoginAnswer, SandboxCaptureWithoutUserInfo) {
  sf::Session session;
  const platform::Status status =
      sf::parseLoginResponse(readFixture("soap-login-response.gist-sandbox-capture.xml"), session);
  ASSERT_TRUE(status.ok()) << status.error;
  EXPECT_EQ(session.sessionId,
            "00D11000000DMaw!AQQAQDaNeywTW68YuLMMssAVkBjRp41VTJ49R35B34MI8zZomQ_IDN_"
            "GPlh9iryrsbBAfNJdO7Oqf1r_6jhw.DDdhsGRbB2s");
  EXPECT_EQ(session.instanceUrl, "https://cs18.salesforce.com");
  EXPECT_EQ(session.user.id, "005600000045vWeAAI");
  EXPECT_EQ(session.user.userName, "");
  EXPECT_EQ(session.user.email, "");
}

TEST(SalesforceLoginAnswer, ElementsAreFoundByLocalNameInAnyNamespace) {
  const std::string body =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:p=\"urn:partner.soap.sforce.com\"><s:Body><p:loginResponse><p:result>"
      "<p:serverUrl>https://eu5.my.salesforce.com:8443/services/Soap/u/51.0/00D</p:serverUrl>"
      "<p:sessionId>S&amp;ID</p:sessionId><p:userInfo><p:userName>a@b.c</p:userName>"
      "</p:userInfo></p:result></p:loginResponse></s:Body></s:Envelope>";
  sf::Session session;
  ASSERT_TRUE(sf::parseLoginResponse(body, session).ok());
  EXPECT_EQ(session.sessionId, "S&ID");
  EXPECT_EQ(session.instanceUrl, "https://eu5.my.salesforce.com:8443");
  EXPECT_EQ(session.user.userName, "a@b.c");
}

TEST(SalesforceLoginAnswer, EnvelopesWithoutValuesAreNoFailure) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"fault", readFixture("soap-login-fault-invalid-login.trino-test.xml")},
      {"no sessionId",
       "<Envelope><Body><loginResponse><result><serverUrl>https://x.example.com/a</serverUrl>"
       "<userInfo><userName>u@x</userName></userInfo></result></loginResponse></Body>"
       "</Envelope>"},
      {"empty envelope", "<soapenv:Envelope xmlns:soapenv=\"urn:e\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sf::Session session;
    session.sessionId = "stale";
    const platform::Status status = sf::parseLoginResponse(c.body, session);
    EXPECT_TRUE(status.ok()) << status.error;
    EXPECT_EQ(session.sessionId, "");
  }
}

TEST(SalesforceLoginAnswer, NoXmlOrOtherRootFails) {
  const struct {
    const char* name;
    const char* body;
    const char* errorPart;
  } cases[] = {
      {"plain text", "Service Unavailable", "XML syntax error"},
      {"empty", "", "XML syntax error"},
      {"unclosed", "<soapenv:Envelope><soapenv:Body>", "XML syntax error"},
      {"html", "<html><body>Maintenance</body></html>", "<html>"},
      {"other root", "<loginResponse><result><sessionId>x</sessionId></result></loginResponse>",
       "<loginResponse>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sf::Session session;
    const platform::Status status = sf::parseLoginResponse(c.body, session);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.error.find(c.errorPart), std::string::npos) << status.error;
    EXPECT_EQ(session.sessionId, "");
  }
}

TEST(SalesforceLoginAnswer, InstanceUrlIsTheOriginOfServerUrl) {
  const struct {
    const char* serverUrl;
    const char* expected;
  } cases[] = {
      {"https://cs18.salesforce.com/services/Soap/u/34.0/00D11000000DMaw",
       "https://cs18.salesforce.com"},
      {"https://na1.salesforce.com", "https://na1.salesforce.com"},
      {"http://127.0.0.1:8080/services/Soap/u/51.0/x", "http://127.0.0.1:8080"},
      {"", "Failed to parse URL input"},
      {"not a url", "Failed to parse URL input"},
      {"/services/Soap/u/51.0", "Failed to parse URL input"},
      {"https://na1.salesforce.com/%zz", "Failed to parse URL input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverUrl);
    EXPECT_EQ(sf::instanceUrlOf(c.serverUrl), c.expected);
  }
}

// The token answer Salesforce documents for both OAuth 2.0 flows.
std::string tokenAnswer(const std::string& instanceUrl) {
  return R"({"access_token":"00D5e000000Abcd!AR8AQ.token","signature":"c2ln",)"
         R"("instance_url":")" +
         instanceUrl +
         R"(","id":"https://login.salesforce.com/id/00D5e000000Abcd/0055e000001Xyz",)"
         R"("token_type":"Bearer","issued_at":"1767225600000"})";
}

TEST(SalesforceToken, EndpointBodiesAreFormEncoded) {
  EXPECT_EQ(sf::tokenUrlOf("https://acme.my.salesforce.com"),
            "https://acme.my.salesforce.com/services/oauth2/token");
  EXPECT_EQ(sf::tokenUrlOf("https://acme.my.salesforce.com//"),
            "https://acme.my.salesforce.com/services/oauth2/token");
  EXPECT_EQ(
      sf::clientCredentialsBody("3MVG9.key", "s&e=c+r%e t"),
      "grant_type=client_credentials&client_id=3MVG9.key&client_secret=s%26e%3Dc%2Br%25e%20t");
  EXPECT_EQ(sf::jwtBearerBody("eyJ.eyJ.c2ln"),
            "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=eyJ.eyJ.c2ln");
}

TEST(SalesforceToken, AnswerGivesTheTokenAndTheInstanceOrigin) {
  const struct {
    const char* instanceUrl;
    const char* origin;
  } cases[] = {
      {"https://acme.my.salesforce.com", "https://acme.my.salesforce.com"},
      {"https://acme.my.salesforce.com/", "https://acme.my.salesforce.com"},
      {"HTTPS://acme.my.salesforce.com:8443/x?y", "https://acme.my.salesforce.com:8443"},
      {"https://user@acme.my.salesforce.com", "https://acme.my.salesforce.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instanceUrl);
    sf::Session session = sf::newSession("https://acme.my.salesforce.com", "key", "51.0");
    const platform::Status status = sf::sessionFromTokenAnswer(tokenAnswer(c.instanceUrl), session);
    ASSERT_TRUE(status.ok()) << status.error;
    EXPECT_EQ(session.sessionId, "00D5e000000Abcd!AR8AQ.token");
    EXPECT_EQ(session.instanceUrl, c.origin);
  }
}

TEST(SalesforceToken, AnswersWithoutAUsableTokenOrInstanceFail) {
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"no token", R"({"instance_url":"https://a.my.salesforce.com"})",
       "no access_token in the answer"},
      {"token not a text", R"({"access_token":1,"instance_url":"https://a.my.salesforce.com"})",
       "no access_token in the answer"},
      {"no instance", R"({"access_token":"t"})", "no instance_url in the answer"},
      {"null instance", R"({"access_token":"t","instance_url":null})",
       "no instance_url in the answer"},
      {"other scheme", tokenAnswer("ftp://a.my.salesforce.com"),
       "instance_url \"ftp://a.my.salesforce.com\" is no http(s) URL"},
      {"relative", tokenAnswer("/services/data"),
       "instance_url \"/services/data\" is no http(s) URL"},
      {"no host", tokenAnswer("https://"), "instance_url \"https://\" is no http(s) URL"},
      {"cut at a zero", R"({"access_token":"t","instance_url":"https://a.com\u0000.evil"})",
       "instance_url \"https://a.com\\x00.evil\" is no http(s) URL"},
      {"array", "[]", "token response is a JSON array, not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sf::Session session = sf::newSession("https://a.my.salesforce.com", "key", "51.0");
    const platform::Status status = sf::sessionFromTokenAnswer(c.body, session);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(session.sessionId, "");
    EXPECT_EQ(session.instanceUrl, "");
  }
  sf::Session session;
  const platform::Status notJson = sf::sessionFromTokenAnswer("<html>", session);
  EXPECT_FALSE(notJson.ok());
  EXPECT_FALSE(notJson.error.empty());
}

// One rule for the SOAP login's serverUrl and the token answer's instance_url.
TEST(SalesforceSignIn, AnHttpsSignInKeepsAnHttpsInstance) {
  const struct {
    const char* signIn;
    const char* instance;
    bool kept;
  } cases[] = {
      {"https://acme.my.salesforce.com/services/oauth2/token", "https://acme.my.salesforce.com",
       true},
      {"https://acme.my.salesforce.com/services/oauth2/token", "http://acme.my.salesforce.com",
       false},
      {"HTTPS://login.salesforce.com/services/Soap/u/51.0", "http://na1.salesforce.com", false},
      {"https://login.salesforce.com", "Failed to parse URL input", false},
      {"https://login.salesforce.com", "", false},
      {"http://127.0.0.1:8080/services/oauth2/token", "http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "https://na1.salesforce.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signIn) + " -> " + c.instance);
    EXPECT_EQ(sf::keepsHttps(c.signIn, c.instance), c.kept);
  }
}

TEST(SalesforceToken, RefusalMembersAreRead) {
  const platform::Result<sf::TokenAnswer> decoded =
      sf::decodeTokenAnswer(R"({"error":"invalid_grant","error_description":"audience is invalid",)"
                            R"("error":"invalid_client","extra":{"error":"nested"}})");
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  const sf::TokenAnswer& answer = *decoded.value;
  EXPECT_EQ(answer.error, "invalid_client");  // a repeated member counts with its last value
  EXPECT_EQ(answer.errorDescription, "audience is invalid");
  EXPECT_EQ(answer.accessToken, "");
}

TEST(SalesforceRecord, MadeRecordHoldsOnlyItsType) {
  sf::Session session;
  const sf::Record record = sf::makeRecord(session, "Nom_de_domaine__c");
  EXPECT_EQ(record.session, &session);
  EXPECT_EQ(fieldsOf(record), json({{"attributes", {{"type", "Nom_de_domaine__c"}, {"url", ""}}}}));
  EXPECT_EQ(sf::recordType(record), "Nom_de_domaine__c");
  EXPECT_EQ(sf::recordId(record), "");
}

TEST(SalesforceRecord, FieldTextIsEmptyUnlessText) {
  sf::Session session;
  sf::Record record = sf::makeRecord(session, "Account");
  const struct {
    const char* name;
    json value;
    const char* text;
  } cases[] = {
      {"text", "Acme & Co", "Acme & Co"},
      {"empty", "", ""},
      {"null", nullptr, ""},
      {"bool", true, ""},
      {"number", 23.0, ""},
      {"integer", 7, ""},
      {"object", {{"Name", "x"}}, ""},
      {"list", json::array({"a"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setJson(record, c.name, c.value);
    EXPECT_EQ(sf::fieldText(record, c.name), c.text);
    if (c.value.is_string()) {
      sf::setField(record, c.name, "other");
      sf::setField(record, c.name, c.value.get<std::string>());
      EXPECT_EQ(sf::fieldText(record, c.name), c.text);
    }
  }
  EXPECT_EQ(sf::fieldText(record, "absent"), "");
  EXPECT_EQ(sf::fieldJson(record, "absent"), std::nullopt);
  EXPECT_EQ(sf::fieldText(record, "attributes"), "");
}

TEST(SalesforceRecord, SetFieldReplacesAndIdIsTheIdField) {
  sf::Session session;
  sf::Record record = sf::makeRecord(session, "Account");
  setJson(record, "Id", 5);
  EXPECT_EQ(sf::recordId(record), "");
  sf::setField(record, "Id", "001D000000IqhSLIAZ");
  sf::setField(record, "id", "lower case is another field");
  EXPECT_EQ(sf::recordId(record), "001D000000IqhSLIAZ");
  EXPECT_EQ(record.fields.size(), 3u);
}

TEST(SalesforceRecordBody, SortedCompactEscapedWithoutUnsentFields) {
  sf::Session session;
  sf::Record record = sf::makeRecord(session, "Nom_de_domaine__c");
  // Set out of order on purpose: the body orders keys by bytes, capitals first.
  sf::setField(record, "Tags__c", "a;b");
  sf::setField(record, "Owner__c", "Dupont & <Fils> \"SA\"");
  sf::setField(record, "Id", "a0B000000000001");
  sf::setField(record, "Auto_Renew_active__c", true);
  sf::setField(record, "Compte__c", "0012p00002MLt0VAAT");
  sf::setField(record, "Statut__c", "");
  sf::setField(record, "ExternalId__c", "ba1e8a2c-0000-11e8-b6bb-00163e6b0b62");
  sf::setField(record, "Fully_Qualified_Domain_Name__c", "café.fr");
  setJson(record, "aLower", nullptr);
  setJson(record, "Nested__r", {{"b", 1}, {"a", "x"}});
  for (const char* system :
       {"CreatedDate", "CreatedById", "LastModifiedDate", "LastModifiedById", "SystemModstamp",
        "IsDeleted", "LastViewedDate", "LastReferencedDate", "LastActivityDate"}) {
    sf::setField(record, system, "2024-01-01T00:00:00.000+0000");
  }
  EXPECT_EQ(sf::recordBody(record),
            "{\"Auto_Renew_active__c\":true,\"Compte__c\":\"0012p00002MLt0VAAT\","
            "\"ExternalId__c\":\"ba1e8a2c-0000-11e8-b6bb-00163e6b0b62\","
            "\"Fully_Qualified_Domain_Name__c\":\"café.fr\","
            "\"Nested__r\":{\"a\":\"x\",\"b\":1},"
            "\"Owner__c\":\"Dupont \\u0026 \\u003cFils\\u003e \\\"SA\\\"\","
            "\"Statut__c\":\"\",\"Tags__c\":\"a;b\",\"aLower\":null}");
}

// Values from an answer go back as Salesforce gave them, compacted, with the texts in them
// written with our escapes; a repeated member counts with its last value.
TEST(SalesforceRecordBody, AnswerValuesAreKeptAsGiven) {
  sf::Session session;
  sf::Record record = sf::makeRecord(session, "Account");
  sf::setField(record, "Name", "set by us");
  sf::setField(record, "Kept__c", true);
  const platform::Status decoded = sf::decodeReadAnswer(
      "{ \"Amount__c\" : 1.50e0 , \"Name\" : \"a\\u0026<\\/b\" ,"
      " \"Sub__r\" : { \"z\" : 1 , \"a\" : [ null , \"\\u00e9\" ] } ,"
      " \"Name\" : \"last <b>\" , \"Id\" : \"001\" }",
      record);
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  EXPECT_EQ(sf::fieldText(record, "Name"), "last <b>");
  EXPECT_EQ(*sf::fieldJson(record, "Sub__r"), "{\"z\":1,\"a\":[null,\"\xC3\xA9\"]}");
  EXPECT_EQ(sf::recordBody(record),
            "{\"Amount__c\":1.50e0,\"Kept__c\":true,\"Name\":\"last \\u003cb\\u003e\","
            "\"Sub__r\":{\"z\":1,\"a\":[null,\"\xC3\xA9\"]}}");
}

TEST(SalesforceRecordBody, RecordWithoutFieldsGivesEmptyObject) {
  sf::Session session;
  sf::Record record = sf::makeRecord(session, "Account");
  sf::setField(record, "Id", "001");
  EXPECT_EQ(sf::recordBody(record), "{}");
}

TEST(SalesforceUrls, ResourceUrlDropsEveryVFromTheVersionForGood) {
  const struct {
    const char* version;
    const char* stripped;
  } cases[] = {
      {"51.0", "51.0"}, {"v51.0", "51.0"}, {"vv5v1.v0v", "51.0"}, {"V51.0", "V51.0"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    sf::Session session = loggedInSession("https://eu5.my.salesforce.com");
    session.apiVersion = c.version;
    EXPECT_EQ(sf::resourceUrl(session, "sobjects/Account/"),
              std::string("https://eu5.my.salesforce.com/services/data/v") + c.stripped +
                  "/sobjects/Account/");
    EXPECT_EQ(session.apiVersion, c.stripped);
  }
}

TEST(SalesforceUrls, QueryUrlOfTheDomainLookup) {
  sf::Session session = loggedInSession("https://eu5.my.salesforce.com");
  EXPECT_EQ(
      sf::queryUrl(session, "SELECT Name, Id, ExternalId__c, Compte__c FROM Nom_de_domaine__c"),
      "https://eu5.my.salesforce.com/services/data/v51.0/query?q="
      "SELECT%20Name%2C%20Id%2C%20ExternalId__c%2C%20Compte__c%20FROM%20Nom_de_domaine__c");
  // A query keeps the version as it stands until a resource URL shortens it.
  session.apiVersion = "v52.0";
  EXPECT_EQ(sf::queryUrl(session, "x"),
            "https://eu5.my.salesforce.com/services/data/vv52.0/query?q=x");
  (void)sf::resourceUrl(session, "");
  EXPECT_EQ(sf::queryUrl(session, "x"),
            "https://eu5.my.salesforce.com/services/data/v52.0/query?q=x");
}

TEST(SalesforceQueryPage, RecordsKeepTheirJsonAndOrder) {
  sf::Session session;
  const auto page = sf::parseQueryPage(readFixture("rest-query.restforce.json"), session);
  ASSERT_TRUE(page.ok()) << page.error;
  EXPECT_TRUE(page.value->done);
  EXPECT_EQ(page.value->nextRecordsUrl, "");
  ASSERT_EQ(page.value->records.size(), 1u);
  const sf::Record& record = page.value->records[0];
  EXPECT_EQ(record.session, &session);
  EXPECT_EQ(sf::recordType(record), "Whizbang");
  const json fields = fieldsOf(record);
  EXPECT_EQ(fields["attributes"]["url"], "/services/data/v20.0/sobjects/Whizbang/foo");
  EXPECT_EQ(sf::fieldText(record, "Text_Label"), "Hi there!");
  EXPECT_EQ(fields["Checkbox_Label"], false);
  EXPECT_EQ(fields["ParentWhizbang__r"]["Name"], "Parent Whizbang");
  EXPECT_EQ(fields["Whizbangs__r"]["records"][0]["Name"], "Child Whizbang");
}

TEST(SalesforceQueryPage, PagesEmptyOrContinued) {
  sf::Session session;
  const struct {
    const char* name;
    std::string body;
    bool done;
    const char* next;
    std::vector<std::string> labels;
  } cases[] = {
      {"first of two",
       readFixture("rest-query-page1-with-nextRecordsUrl.restforce.json"),
       false,
       "/services/data/v26.0/query/01gD",
       {"First Page"}},
      {"last", readFixture("rest-query-last-page.restforce.json"), true, "", {"Last Page"}},
      {"empty", readFixture("rest-query-empty.restforce.json"), true, "", {}},
      {"no records key", R"({"totalSize":0,"done":true})", true, "", {}},
      {"records null", R"({"records":null})", true, "", {}},
      {"repeated members count with their last value",
       R"({"done":false,"records":["x"],"nextRecordsUrl":"/a",)"
       R"("done":true,"records":[{"Text_Label":"z"}],"nextRecordsUrl":1})",
       true,
       "",
       {"z"}},
      {"two in order",
       R"({"done":true,"records":[{"Text_Label":"b"},{"Text_Label":"a"},{"Text_Label":"b"}]})",
       true,
       "",
       {"b", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = sf::parseQueryPage(c.body, session);
    ASSERT_TRUE(page.ok()) << page.error;
    EXPECT_EQ(page.value->done, c.done);
    EXPECT_EQ(page.value->nextRecordsUrl, c.next);
    std::vector<std::string> labels;
    for (const sf::Record& record : page.value->records) {
      EXPECT_EQ(record.session, &session);
      labels.push_back(sf::fieldText(record, "Text_Label"));
    }
    EXPECT_EQ(labels, c.labels);
  }
}

TEST(SalesforceQueryPage, TotalSizeIsKeptOnlyAsAWholeNumber) {
  sf::Session session;
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {readFixture("rest-query-page1-with-nextRecordsUrl.restforce.json"), 2},
      {R"({"totalSize":0,"done":true})", 0},
      {R"({"totalSize":3222,"totalSize":7})", 7},
      {R"({"done":true})", std::nullopt},
      {R"({"totalSize":-1})", std::nullopt},
      {R"({"totalSize":2.5})", std::nullopt},
      {R"({"totalSize":1e3})", std::nullopt},
      {R"({"totalSize":"2"})", std::nullopt},
      {R"({"totalSize":null})", std::nullopt},
      {R"({"totalSize":99999999999999999999})", std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    const auto page = sf::parseQueryPage(body, session);
    ASSERT_TRUE(page.ok()) << page.error;
    EXPECT_EQ(page.value->totalSize, expected);
  }
}

TEST(SalesforceQueryPage, UndecodableAnswersFail) {
  sf::Session session;
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"docs example with ellipsis", readFixture("rest-query.docs-example.txt")},
      {"error array", readFixture("error-401-invalid-session-id.restforce.json")},
      {"empty", ""},
      {"trailing text", R"({"records":[]} x)"},
      {"records not a list", R"({"records":{"a":1}})"},
      {"record not an object", R"({"records":["a"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = sf::parseQueryPage(c.body, session);
    EXPECT_FALSE(page.ok());
    EXPECT_FALSE(page.error.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Against a fake Salesforce on the loopback interface.

struct Exchange {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;

  std::string header(const char* name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  bool cutBody = false;  // announce more bytes than are sent, then drop the connection
};

class FakeSalesforce {
 public:
  FakeSalesforce() {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      serve(request, response);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    // Pooled client connections would otherwise hold stop() until the keep-alive time-out.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeSalesforce() {
    server_.stop();
    thread_.join();
  }
  FakeSalesforce(const FakeSalesforce&) = delete;
  FakeSalesforce& operator=(const FakeSalesforce&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Queues one answer; the last queued answer also serves every later request.
  void reply(int status, std::string body, bool cutBody = false) {
    std::lock_guard lock(mutex_);
    replies_.push_back({status, std::move(body), cutBody});
  }

  std::vector<Exchange> exchanges() {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }

 private:
  void serve(const httplib::Request& request, httplib::Response& response) {
    Reply reply{500, "no reply queued", false};
    {
      std::lock_guard lock(mutex_);
      exchanges_.push_back({request.method, request.target, request.body, request.headers});
      if (!replies_.empty()) {
        reply = replies_.front();
        if (replies_.size() > 1) replies_.pop_front();
      }
    }
    response.status = reply.status;
    if (reply.cutBody) {
      auto part = std::make_shared<std::string>(reply.body);
      response.set_content_provider(part->size() + 100, "text/xml",
                                    [part](size_t, size_t, httplib::DataSink& sink) {
                                      sink.write(part->data(), part->size());
                                      return false;
                                    });
    } else if (!reply.body.empty()) {
      response.set_content(reply.body, "application/json");
    }
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<Exchange> exchanges_;
};

// The trino capture with its serverUrl pointing at the fake.
std::string loginAnswerFor(const FakeSalesforce& fake) {
  std::string body = trinoLoginAnswer();
  const std::string from = "https://example.salesforce.com";
  body.replace(body.find("<serverUrl>" + from) + 11, from.size(), fake.origin());
  return body;
}

TEST(SalesforceLogin, SuccessFillsTheSessionAndNamesTheUser) {
  FakeSalesforce fake;
  fake.reply(200, loginAnswerFor(fake));
  for (const std::string& base : {fake.origin(), fake.origin() + "/"}) {
    SCOPED_TRACE(base);
    sf::Session session = sf::newSession(base, "quillmere", "51.0");
    testing::internal::CaptureStderr();
    const platform::Status status = sf::login(session, "bot&co@example.com", "s3cr<et", "T0KEN");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status.ok()) << status.error;
    EXPECT_EQ(untimedLines(log), Lines{"User user@salesforce.com authenticated."});
    EXPECT_EQ(session.sessionId, "example");
    EXPECT_EQ(session.instanceUrl, fake.origin());
    EXPECT_EQ(session.user.fullName, "Vince Chase");
    EXPECT_EQ(log.find("s3cr"), std::string::npos);
    EXPECT_EQ(log.find("T0KEN"), std::string::npos);
  }
  const auto sent = fake.exchanges();
  ASSERT_EQ(sent.size(), 2u);
  for (const Exchange& exchange : sent) {
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(exchange.target, "//services/Soap/u/51.0");
    EXPECT_EQ(exchange.header("Content-Type"), "text/xml");
    EXPECT_EQ(exchange.header("charset"), "UTF-8");
    EXPECT_EQ(exchange.header("SOAPAction"), "login");
    EXPECT_EQ(exchange.body, sf::loginBody("quillmere", "bot&co@example.com", "s3cr<et", "T0KEN"));
  }
}

TEST(SalesforceLogin, WithoutSessionIdStillSucceedsThenQueriesRefuse) {
  FakeSalesforce fake;
  fake.reply(200, "<Envelope><Body/></Envelope>");
  sf::Session session = sf::newSession(fake.origin(), "c", "51.0");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sf::login(session, "u", "p", "t").ok());
  const auto queried = sf::query(session, "SELECT Id FROM Account");
  EXPECT_EQ(untimedLines(testing::internal::GetCapturedStderr()), Lines{"User  authenticated."});
  EXPECT_FALSE(queried.ok());
  EXPECT_EQ(queried.error, "authentication failure");
  EXPECT_EQ(session.instanceUrl, "Failed to parse URL input");
  EXPECT_EQ(fake.exchanges().size(), 1u);
}

TEST(SalesforceLogin, RefusedAnswersFailWithTheirCause) {
  const struct {
    const char* name;
    int status;
    std::string body;
    Lines lines;
    const char* error;
  } cases[] = {
      {"created", 201, trinoLoginAnswer(), {"[salesforce] request failed, 201"}, "general failure"},
      {"fault",
       500,
       readFixture("soap-login-fault-invalid-login.trino-test.xml"),
       {"[salesforce] request failed, 500"},
       "general failure"},
      {"html",
       200,
       "<html>Down for maintenance</html>",
       {"[salesforce] error occurred parsing login response, expected element <Envelope> but "
        "have <html>"},
       "expected element <Envelope> but have <html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSalesforce fake;
    fake.reply(c.status, c.body);
    sf::Session session = sf::newSession(fake.origin(), "c", "51.0");
    testing::internal::CaptureStderr();
    const platform::Status status = sf::login(session, "u", "p", "t");
    EXPECT_EQ(untimedLines(testing::internal::GetCapturedStderr()), c.lines);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(session.sessionId, "");
  }
}

TEST(SalesforceLogin, CutAnswerIsASubmitFailureAndNothingOfItIsParsed) {
  FakeSalesforce fake;
  fake.reply(200, "<Envelope><Body><loginResponse>", /*cutBody=*/true);
  sf::Session session = sf::newSession(fake.origin(), "c", "51.0");
  testing::internal::CaptureStderr();
  const platform::Status status = sf::login(session, "u", "p", "t");
  const Lines lines = untimedLines(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error.rfind("Post \"" + fake.origin() + "//services/Soap/u/51.0\": ", 0), 0u)
      << status.error;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[salesforce] error occurred submitting request, " + status.error);
}

TEST(SalesforceLogin, UnreachableServerIsASubmitFailure) {
  std::string origin;
  {
    FakeSalesforce closed;
    origin = closed.origin();
  }
  sf::Session session = sf::newSession(origin, "c", "51.0");
  testing::internal::CaptureStderr();
  const platform::Status status = sf::login(session, "u", "p", "t");
  const Lines lines = untimedLines(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(status.ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[salesforce] error occurred submitting request, " + status.error);
}

TEST(SalesforceLogin, UnusableBaseUrlIsACreateFailure) {
  sf::Session session = sf::newSession("https://login.salesforce.com/%zz", "c", "51.0");
  testing::internal::CaptureStderr();
  const platform::Status status = sf::login(session, "u", "secret-pw", "t");
  const Lines lines = untimedLines(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(status.ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[salesforce] error occurred creating request, " + status.error);
  EXPECT_EQ(lines[0].find("secret-pw"), std::string::npos);
}

TEST(SalesforceCrmRequest, SendsBearerAndJsonTypeWithOrWithoutBody) {
  FakeSalesforce fake;
  fake.reply(200, "first");
  fake.reply(204, "");
  sf::Session session = loggedInSession(fake.origin());
  const auto got = sf::crmRequest(session, "GET", fake.origin() + "/a", std::nullopt);
  const auto patched = sf::crmRequest(session, "PATCH", fake.origin() + "/b", "{\"x\":1}");
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(*got.value, "first");
  ASSERT_TRUE(patched.ok()) << patched.error;
  EXPECT_EQ(*patched.value, "");
  const auto sent = fake.exchanges();
  ASSERT_EQ(sent.size(), 2u);
  for (const Exchange& exchange : sent) {
    EXPECT_EQ(exchange.header("Authorization"), "Bearer 00Dsecret!session");
    EXPECT_EQ(exchange.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[1].method, "PATCH");
  EXPECT_EQ(sent[1].body, "{\"x\":1}");
}

TEST(SalesforceQuery, FirstPageWithItsRecords) {
  FakeSalesforce fake;
  fake.reply(200, readFixture("rest-query-page1-with-nextRecordsUrl.restforce.json"));
  sf::Session session = loggedInSession(fake.origin());
  testing::internal::CaptureStderr();
  const auto page =
      sf::query(session, "SELECT Name, Id, ExternalId__c, Compte__c FROM Nom_de_domaine__c");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(page.ok()) << page.error;
  EXPECT_FALSE(page.value->done);
  EXPECT_EQ(page.value->nextRecordsUrl, "/services/data/v26.0/query/01gD");
  ASSERT_EQ(page.value->records.size(), 1u);
  EXPECT_EQ(page.value->records[0].session, &session);
  const auto sent = fake.exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target,
            "/services/data/v51.0/query?q="
            "SELECT%20Name%2C%20Id%2C%20ExternalId__c%2C%20Compte__c%20FROM%20Nom_de_domaine__c");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer 00Dsecret!session");
}

TEST(SalesforceQuery, RefusedStatusWritesTwoLines) {
  FakeSalesforce fake;
  fake.reply(401, readFixture("error-401-invalid-session-id.restforce.json"));
  sf::Session session = loggedInSession(fake.origin());
  testing::internal::CaptureStderr();
  const auto page = sf::query(session, "SELECT Id FROM Account");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(page.ok());
  EXPECT_EQ(page.error, "general failure");
  EXPECT_EQ(untimedLines(log),
            (Lines{"[salesforce] status: 401",
                   "HTTP GET request failed: " + fake.origin() +
                       "/services/data/v51.0/query?q=SELECT%20Id%20FROM%20Account"}));
  EXPECT_EQ(log.find("00Dsecret"), std::string::npos);
}

TEST(SalesforceQuery, UnsentOrCutRequestsWriteOnlyTheUrlLine) {
  FakeSalesforce fake;
  fake.reply(200, R"({"done":true,"records":[)", /*cutBody=*/true);
  const struct {
    const char* name;
    std::string instanceUrl;
  } cases[] = {
      {"cut answer", fake.origin()},
      {"unparsable serverUrl", "Failed to parse URL input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sf::Session session = loggedInSession(c.instanceUrl);
    testing::internal::CaptureStderr();
    const auto page = sf::query(session, "SELECT Id FROM Account");
    EXPECT_EQ(untimedLines(testing::internal::GetCapturedStderr()),
              Lines{"HTTP GET request failed: " + c.instanceUrl +
                    "/services/data/v51.0/query?q=SELECT%20Id%20FROM%20Account"});
    EXPECT_FALSE(page.ok());
    EXPECT_FALSE(page.error.empty());
    EXPECT_NE(page.error, "general failure");
  }
  EXPECT_EQ(fake.exchanges().size(), 1u);
}

TEST(SalesforceQuery, UndecodableAnswerFailsWithoutALine) {
  FakeSalesforce fake;
  fake.reply(200, readFixture("rest-query.docs-example.txt"));
  sf::Session session = loggedInSession(fake.origin());
  testing::internal::CaptureStderr();
  const auto page = sf::query(session, "SELECT Name FROM Account");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(page.ok());
  EXPECT_FALSE(page.error.empty());
}

TEST(SalesforceQuery, QueryMoreFollowsTheContinuationPath) {
  FakeSalesforce fake;
  fake.reply(200, readFixture("rest-query-page1-with-nextRecordsUrl.restforce.json"));
  fake.reply(200, readFixture("rest-query-last-page.restforce.json"));
  sf::Session session = loggedInSession(fake.origin());
  auto page = sf::query(session, "SELECT Text_Label FROM Whizbang");
  std::vector<std::string> labels;
  while (page.ok()) {
    for (const sf::Record& record : page.value->records) {
      labels.push_back(sf::fieldText(record, "Text_Label"));
    }
    if (page.value->done) break;
    page = sf::queryMore(session, page.value->nextRecordsUrl);
  }
  ASSERT_TRUE(page.ok()) << page.error;
  EXPECT_EQ(labels, (std::vector<std::string>{"First Page", "Last Page"}));
  const auto sent = fake.exchanges();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].target, "/services/data/v26.0/query/01gD");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer 00Dsecret!session");
}

TEST(SalesforceQuery, QueryMoreFailsLikeQuery) {
  FakeSalesforce fake;
  fake.reply(500, "");
  sf::Session session = loggedInSession(fake.origin());
  testing::internal::CaptureStderr();
  const auto page = sf::queryMore(session, "/services/data/v51.0/query/01gD0000002HU6KIAW-2000");
  EXPECT_EQ(untimedLines(testing::internal::GetCapturedStderr()),
            (Lines{"[salesforce] status: 500",
                   "HTTP GET request failed: " + fake.origin() +
                       "/services/data/v51.0/query/01gD0000002HU6KIAW-2000"}));
  EXPECT_EQ(page.error, "general failure");
  session.sessionId.clear();
  EXPECT_EQ(sf::queryMore(session, "/x").error, "authentication failure");
  EXPECT_EQ(fake.exchanges().size(), 1u);
}

TEST(SalesforceQuery, QueryMoreStaysOnTheInstanceOrSendsNothing) {
  FakeSalesforce fake;
  fake.reply(200, readFixture("rest-query-last-page.restforce.json"));
  sf::Session session = loggedInSession(fake.origin());
  const char* const refused[] = {
      "@127.0.0.1:1/services/data/v51.0/query/01g-2000",
      "https://other.example/services/data/v51.0/query/01g-2000",
      "//other.example/services/data/v51.0/query/01g-2000",
      "\\\\other.example/services/data/v51.0/query/01g-2000",
      "/services/data/v51.0/query/01g@other.example",
      "/services/data/v51.0//other.example/x",
      "/services/data/v51.0/query/01g\\x",
      "services/data/v51.0/query/01g-2000",
      "/services/Soap/u/51.0",
      "",
  };
  testing::internal::CaptureStderr();
  for (const char* next : refused) {
    SCOPED_TRACE(next);
    const auto page = sf::queryMore(session, next);
    EXPECT_FALSE(page.ok());
    EXPECT_EQ(page.error,
              "continuation " + platform::quoteForLog(next) + " is not a path on the instance");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fake.exchanges().empty());

  // A continuation with a query string keeps it, on the instance's origin.
  ASSERT_TRUE(sf::queryMore(session, "/services/data/v51.0/query/01gD-2000?batch=2").ok());
  const auto sent = fake.exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/services/data/v51.0/query/01gD-2000?batch=2");
}

sf::Record domainRecord(sf::Session& session) {
  sf::Record record = sf::makeRecord(session, "Nom_de_domaine__c");
  sf::setField(record, "Owner__c", "A&B");
  sf::setField(record, "Auto_Renew_active__c", false);
  sf::setField(record, "Compte__c", "0012p00002MLt0VAAT");
  return record;
}

// What a create answer says as nlohmann/json reads it: the DOM, then "id" as a string and
// "success" as a boolean, null counting as absent, a library error as its text.
struct CreateReading {
  bool ok = false;
  std::string id;
  bool success = false;
  std::string error;
};

CreateReading libraryReading(const std::string& body) {
  const json doc = json::parse(body);
  if (!doc.is_object()) {
    return {false, "", false,
            "create response is a JSON " + std::string(doc.type_name()) + ", not an object"};
  }
  CreateReading reading{true, "", false, ""};
  try {
    if (const auto it = doc.find("id"); it != doc.end() && !it->is_null()) {
      reading.id = it->get<std::string>();
    }
    if (const auto it = doc.find("success"); it != doc.end() && !it->is_null()) {
      reading.success = it->get<bool>();
    }
  } catch (const json::exception& e) {
    return {false, "", false, e.what()};
  }
  return reading;
}

TEST(SalesforceCreateAnswer, ReadsWhatTheLibraryReads) {
  const std::string bodies[] = {
      readFixture("sobject-create.docs-example.json"),
      readFixture("error-400-invalid-field.restforce.json"),
      R"({"id":"001","success":true,"errors":[]})",
      R"({"id":"001","success":false,"errors":[{"message":"x","statusCode":"DUPLICATE"}]})",
      R"({"id":null,"success":null})",
      R"({})",
      R"({"id":"a","success":false,"id":"b","success":true})",
      R"({"i\u0064":"esc\u00e9","succes\u0073":true})",
      R"({"ID":"upper","Success":true})",
      R"({"deep":{"id":1,"success":"no"},"more":[1,2.5e3,"x"],"id":"top"})",
      R"({"id":1,"success":true})",
      R"({"id":"001","success":"true"})",
      R"({"id":"001","success":1})",
      R"({"id":{"v":1}})",
      R"({"id":[],"success":true})",
      R"({"id":true})",
      R"({"id":1,"success":"no"})",
      R"({"id":"001","success":[]})",
      R"({"id":"001","success":{}})",
      R"(["001"])",
      R"("001")",
      "12",
      "true",
      "null",
      R"([{"message":"No such column","errorCode":"INVALID_FIELD"}])",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const CreateReading expected = libraryReading(body);
    const platform::Result<sf::CreateAnswer> got = sf::decodeCreateAnswer(body);
    ASSERT_EQ(got.ok(), expected.ok) << got.error;
    if (expected.ok) {
      EXPECT_EQ(got.value->id, expected.id);
      EXPECT_EQ(got.value->success, expected.success);
    } else {
      EXPECT_EQ(got.error, expected.error);
    }
  }
}

TEST(SalesforceCreateAnswer, RefusesWhatIsNoJsonOrHoldsAnUnrepresentableNumber) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "json: empty body"},
      {"Created", "json: invalid character 'C' at offset 0"},
      {R"({"id":"001","success":true)", "json: unexpected end of input"},
      {"{\"id\":\"a\xFF\",\"success\":true} x",
       "json: invalid character 'x' at offset 27 after the top-level value"},
      {R"({"id":"001","success":true,"n":1e400})", "number 1e400 is out of range"},
      {R"({"id":-1e999})", "number -1e999 is out of range"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    const platform::Result<sf::CreateAnswer> got = sf::decodeCreateAnswer(body);
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(got.error, error);
  }
  // Invalid UTF-8 in a text is read, not refused.
  const platform::Result<sf::CreateAnswer> bad = sf::decodeCreateAnswer(
      "{\"id\":\"a\xFF"
      "b\",\"success\":true}");
  ASSERT_TRUE(bad.ok()) << bad.error;
  EXPECT_EQ(bad.value->id,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(SalesforceCreate, StoresTheNewId) {
  FakeSalesforce fake;
  fake.reply(201, readFixture("sobject-create.docs-example.json"));
  sf::Session session = loggedInSession(fake.origin());
  session.apiVersion = "v51.0";
  sf::Record record = domainRecord(session);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(sf::createRecord(record).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sf::recordId(record), "001D000000IqhSLIAZ");
  EXPECT_EQ(session.apiVersion, "51.0");
  const auto sent = fake.exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/services/data/v51.0/sobjects/Nom_de_domaine__c/");
  EXPECT_EQ(sent[0].body,
            "{\"Auto_Renew_active__c\":false,\"Compte__c\":\"0012p00002MLt0VAAT\","
            "\"Owner__c\":\"A\\u0026B\"}");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST(SalesforceCreate, FailuresLeaveTheRecordWithoutId) {
  const struct {
    const char* name;
    int status;
    const char* body;
    std::vector<std::string> linePrefixes;
  } cases[] = {
      {"not successful",
       201,
       R"({"id":"001","errors":[],"success":false})",
       {"[salesforce] unsuccessful"}},
      {"empty id", 201, R"({"id":"","success":true})", {"[salesforce] unsuccessful"}},
      {"no members", 200, "{}", {"[salesforce] unsuccessful"}},
      {"not json", 201, "Created", {"[salesforce] failed to process response data, "}},
      {"array",
       201,
       R"(["001"])",
       {"[salesforce] failed to process response data, create response is a JSON array"}},
      {"id of wrong kind",
       201,
       R"({"id":1,"success":true})",
       {"[salesforce] failed to process response data, "}},
      {"refused",
       400,
       R"([{"errorCode":"INVALID_FIELD"}])",
       {"[salesforce] status: 400",
        "[salesforce] failed to process http request, general failure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSalesforce fake;
    fake.reply(c.status, c.body);
    sf::Session session = loggedInSession(fake.origin());
    sf::Record record = domainRecord(session);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sf::createRecord(record).ok());
    const Lines lines = untimedLines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), c.linePrefixes.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.linePrefixes[i], 0), 0u) << lines[i];
    }
    EXPECT_EQ(sf::recordId(record), "");
    EXPECT_EQ(fake.exchanges().size(), 1u);
  }
}

TEST(SalesforceRead, MergesEveryMemberOfTheAnswer) {
  FakeSalesforce fake;
  fake.reply(200, readFixture("sobject-get.restforce.json"));
  sf::Session session = loggedInSession(fake.origin());
  sf::Record record = sf::makeRecord(session, "Whizbang");
  sf::setField(record, "Kept__c", "mine");
  sf::setField(record, "Name", "old");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(sf::readRecord(record, "23foo/x y").ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sf::fieldText(record, "Name"), "My First Whizbang");
  EXPECT_EQ(sf::recordId(record), "23foo");
  EXPECT_EQ(sf::fieldText(record, "Kept__c"), "mine");
  const json fields = fieldsOf(record);
  EXPECT_EQ(fields["attributes"]["url"], "/services/data/v20.0/sobjects/Whizbang/23foo");
  EXPECT_TRUE(fields["Currency_Label"].is_number());
  EXPECT_DOUBLE_EQ(fields["Currency_Label"].get<double>(), 23.0);
  EXPECT_TRUE(fields["OtherDateTime_Label"].is_null());
  EXPECT_EQ(fields["Checkbox_Label"], true);
  const auto sent = fake.exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/services/data/v51.0/sobjects/Whizbang/23foo%2Fx%20y");
}

TEST(SalesforceRead, FailuresKeepTheRecord) {
  const struct {
    const char* name;
    int status;
    std::string body;
    Lines lines;
  } cases[] = {
      {"not found",
       404,
       readFixture("error-400-invalid-field.restforce.json"),
       {"[salesforce] status: 404", "[salesforce] http request failed, general failure"}},
      {"array",
       200,
       R"([{"Name":"x"}])",
       {"[salesforce] json decode failed, record is a JSON array, not an object"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSalesforce fake;
    fake.reply(c.status, c.body);
    sf::Session session = loggedInSession(fake.origin());
    sf::Record record = sf::makeRecord(session, "Whizbang");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sf::readRecord(record, "23foo").ok());
    EXPECT_EQ(untimedLines(testing::internal::GetCapturedStderr()), c.lines);
    EXPECT_EQ(fieldsOf(record), fieldsOf(sf::makeRecord(session, "Whizbang")));
  }
  FakeSalesforce fake;
  fake.reply(200, "{\"Name\":");
  sf::Session session = loggedInSession(fake.origin());
  sf::Record record = sf::makeRecord(session, "Whizbang");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(sf::readRecord(record, "23foo").ok());
  const Lines lines = untimedLines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[salesforce] json decode failed, ", 0), 0u) << lines[0];
}

TEST(SalesforceUpdate, PatchesTheFieldsToTheIdAndLogsTheAnswer) {
  const struct {
    const char* name;
    int status;
    const char* body;
    Lines lines;
  } cases[] = {
      {"no content", 204, "", {""}},
      {"with body", 200, "{\"ok\":true}", {"{\"ok\":true}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSalesforce fake;
    fake.reply(c.status, c.body);
    sf::Session session = loggedInSession(fake.origin());
    sf::Record record = domainRecord(session);
    sf::setField(record, "Id", "a0B/1 2");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(sf::updateRecord(record).ok());
    EXPECT_EQ(untimedLines(testing::internal::GetCapturedStderr()), c.lines);
    const auto sent = fake.exchanges();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_EQ(sent[0].target, "/services/data/v51.0/sobjects/Nom_de_domaine__c/a0B%2F1%202");
    EXPECT_EQ(sent[0].body,
              "{\"Auto_Renew_active__c\":false,\"Compte__c\":\"0012p00002MLt0VAAT\","
              "\"Owner__c\":\"A\\u0026B\"}");
  }
}

TEST(SalesforceUpdate, WithoutIdNothingIsSent) {
  FakeSalesforce fake;
  fake.reply(204, "");
  sf::Session session = loggedInSession(fake.origin());
  for (const json& id : {json(), json(""), json(42)}) {
    SCOPED_TRACE(id.dump());
    sf::Record record = domainRecord(session);
    if (!id.is_null()) setJson(record, "Id", id);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sf::updateRecord(record).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_TRUE(fake.exchanges().empty());
}

TEST(SalesforceUpdate, RefusedUpdateWritesItsLines) {
  FakeSalesforce fake;
  fake.reply(400, readFixture("error-400-invalid-field.restforce.json"));
  sf::Session session = loggedInSession(fake.origin());
  sf::Record record = domainRecord(session);
  sf::setField(record, "Id", "a0B000000000001");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(sf::updateRecord(record).ok());
  EXPECT_EQ(untimedLines(testing::internal::GetCapturedStderr()),
            (Lines{"[salesforce] status: 400",
                   "[salesforce] failed to process http request, general failure"}));
}

TEST(SalesforceCollections, BodyCarriesTypeIdAndTheFieldsOfTheSingleRecordBody) {
  sf::Session session = loggedInSession("https://eu5.my.salesforce.com");
  std::vector<sf::Record> records{domainRecord(session), domainRecord(session)};
  sf::setField(records[0], "Id", "a0B000000000001AAA");
  sf::setField(records[1], "Id", "a0B000000000002AAA");
  sf::setField(records[1], "Owner__c", "x\"y");
  const std::string first = sf::recordBody(records[0]).substr(1);
  const std::string second = sf::recordBody(records[1]).substr(1);
  EXPECT_EQ(sf::collectionBody(records, true),
            R"({"allOrNone":false,"records":[{"attributes":{"type":"Nom_de_domaine__c"},)"
            R"("id":"a0B000000000001AAA",)" +
                first +
                R"(,{"attributes":{"type":"Nom_de_domaine__c"},"id":"a0B000000000002AAA",)" +
                second + "]}");
  EXPECT_EQ(sf::collectionBody({domainRecord(session)}, false),
            R"({"allOrNone":false,"records":[{"attributes":{"type":"Nom_de_domaine__c"},)"
            R"("Auto_Renew_active__c":false,"Compte__c":"0012p00002MLt0VAAT",)"
            R"("Owner__c":"A\u0026B"}]})");
}

TEST(SalesforceCollections, CreateAndUpdateGiveOneResultPerRecordInOrder) {
  for (const bool create : {true, false}) {
    SCOPED_TRACE(create ? "create" : "update");
    FakeSalesforce fake;
    fake.reply(200,
               R"([{"id":"a0B1","success":true,"errors":[]},)"
               R"( {"id":null,"success":false,"errors":[{"statusCode":"REQUIRED_FIELD_MISSING",)"
               R"("message":"Required fields are missing: [Name]","fields":["Name"]},)"
               R"({"statusCode":"DUPLICATE_VALUE","message":"duplicate"}]}])");
    sf::Session session = loggedInSession(fake.origin());
    std::vector<sf::Record> records{domainRecord(session), domainRecord(session)};
    sf::setField(records[0], "Id", "a0B1");
    sf::setField(records[1], "Id", "a0B2");
    testing::internal::CaptureStderr();
    const auto results =
        create ? sf::createRecords(session, records) : sf::updateRecords(session, records);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(results.ok()) << results.error;
    ASSERT_EQ(results.value->size(), 2u);
    EXPECT_TRUE((*results.value)[0].success);
    EXPECT_EQ((*results.value)[0].id, "a0B1");
    EXPECT_FALSE((*results.value)[1].success);
    EXPECT_EQ((*results.value)[1].id, "");
    EXPECT_EQ((*results.value)[1].errors,
              "REQUIRED_FIELD_MISSING: Required fields are missing: [Name]; DUPLICATE_VALUE: "
              "duplicate");
    const auto sent = fake.exchanges();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, create ? "POST" : "PATCH");
    EXPECT_EQ(sent[0].target, "/services/data/v51.0/composite/sobjects");
    EXPECT_EQ(sent[0].body, sf::collectionBody(records, !create));
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }
}

TEST(SalesforceCollections, WholeCallFailuresWriteTheirLine) {
  const struct {
    const char* name;
    int status;
    const char* body;
    Lines lines;
  } cases[] = {
      {"refused",
       503,
       "<html>busy</html>",
       {"[salesforce] status: 503",
        "[salesforce] failed to process http request, general failure"}},
      {"not json", 200, "[{", {"*[salesforce] failed to process response data, "}},
      {"object",
       200,
       R"({"id":"a0B1","success":true})",
       {"[salesforce] failed to process response data, collection response is a JSON object, "
        "not an array"}},
      {"element of another kind",
       200,
       R"([{"id":"a0B1","success":true},"a0B2"])",
       {"[salesforce] failed to process response data, collection result is a JSON string, not "
        "an object"}},
      {"success of another kind",
       200,
       R"([{"id":"a0B1","success":"true"},{"success":true}])",
       {"[salesforce] failed to process response data, collection result success is a JSON "
        "string"}},
      {"one result short",
       200,
       R"([{"id":"a0B1","success":true}])",
       {"[salesforce] failed to process response data, collection response has 1 results for 2 "
        "records"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSalesforce fake;
    fake.reply(c.status, c.body);
    sf::Session session = loggedInSession(fake.origin());
    const std::vector<sf::Record> records{domainRecord(session), domainRecord(session)};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sf::createRecords(session, records).ok());
    const Lines lines = untimedLines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i].front() == '*') {
        EXPECT_EQ(lines[i].rfind(c.lines[i].substr(1), 0), 0u) << lines[i];
      } else {
        EXPECT_EQ(lines[i], c.lines[i]);
      }
    }
  }
}

TEST(SalesforceCollections, RetrieveGivesARecordOrNothingPerIdInOrder) {
  FakeSalesforce fake;
  fake.reply(200, R"([{"attributes":{"type":"Nom_de_domaine__c","url":"/x"},"Id":"a0B1",)"
                  R"("Name":"DOM-000001"}, null ,{"Id":"a0B3","Name":null}])");
  sf::Session session = loggedInSession(fake.origin());
  testing::internal::CaptureStderr();
  const auto records =
      sf::retrieveRecords(session, "Nom_de_domaine__c", {"a0B1", "a0B2", "a0B/3"}, "Name");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(records.ok()) << records.error;
  ASSERT_EQ(records.value->size(), 3u);
  ASSERT_TRUE((*records.value)[0]);
  EXPECT_EQ(sf::fieldText(*(*records.value)[0], "Name"), "DOM-000001");
  EXPECT_EQ((*records.value)[0]->session, &session);
  EXPECT_FALSE((*records.value)[1]);
  ASSERT_TRUE((*records.value)[2]);
  EXPECT_EQ(sf::fieldText(*(*records.value)[2], "Name"), "");
  const auto sent = fake.exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // An Id is one query value: what it holds cannot add a parameter.
  EXPECT_EQ(sent[0].target,
            "/services/data/v51.0/composite/sobjects/Nom_de_domaine__c?ids=a0B1,a0B2,a0B%2F3"
            "&fields=Name");
}

TEST(SalesforceCollections, RetrieveFailuresWriteTheirLine) {
  const struct {
    const char* name;
    int status;
    const char* body;
    Lines lines;
  } cases[] = {
      {"refused",
       404,
       R"([{"errorCode":"NOT_FOUND"}])",
       {"[salesforce] status: 404", "[salesforce] http request failed, general failure"}},
      {"one record short",
       200,
       R"([null])",
       {"[salesforce] json decode failed, retrieve response has 1 records for 2 ids"}},
      {"not an array",
       200,
       R"({"Id":"a0B1"})",
       {"[salesforce] json decode failed, retrieve response is a JSON object, not an array"}},
      {"element of another kind",
       200,
       R"([null, 7])",
       {"[salesforce] json decode failed, retrieved record is a JSON number, not an object"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSalesforce fake;
    fake.reply(c.status, c.body);
    sf::Session session = loggedInSession(fake.origin());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sf::retrieveRecords(session, "Nom_de_domaine__c", {"a0B1", "a0B2"}, "Name").ok());
    EXPECT_EQ(untimedLines(testing::internal::GetCapturedStderr()), c.lines);
  }
}

TEST(SalesforceDelete, DeletedOrAlreadyGoneWithoutALineAnyOtherRefusalWithItsLines) {
  const struct {
    const char* name;
    int status;
    const char* body;
    std::optional<sf::Removal> removal;
    Lines lines;
  } cases[] = {
      {"deleted", 204, "", sf::Removal::Deleted, {}},
      {"already deleted",
       404,
       R"([{"errorCode":"ENTITY_IS_DELETED","message":"entity is deleted"}])",
       sf::Removal::AlreadyGone,
       {}},
      {"no such record",
       404,
       R"([{"errorCode":"NOT_FOUND","message":"The requested resource does not exist"}])",
       sf::Removal::AlreadyGone,
       {}},
      {"404 for another reason",
       404,
       R"([{"errorCode":"INVALID_TYPE","message":"no such object"}])",
       std::nullopt,
       {"[salesforce] status: 404",
        "[salesforce] failed to process http request, general failure"}},
      {"refused",
       400,
       R"([{"errorCode":"DELETE_FAILED","message":"in use"}])",
       std::nullopt,
       {"[salesforce] status: 400",
        "[salesforce] failed to process http request, general failure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSalesforce fake;
    fake.reply(c.status, c.body);
    sf::Session session = loggedInSession(fake.origin());
    testing::internal::CaptureStderr();
    const auto removed = sf::deleteRecord(session, "Nom_de_domaine__c", "a0B/1");
    EXPECT_EQ(untimedLines(testing::internal::GetCapturedStderr()), c.lines);
    EXPECT_EQ(removed.ok(), c.removal.has_value());
    if (removed.ok() && c.removal) {
      EXPECT_EQ(*removed.value, *c.removal);
    }
    if (!c.removal) {
      EXPECT_EQ(session.refusal,
                c.status == 400 ? "DELETE_FAILED: in use" : "INVALID_TYPE: no such object");
    }
    const auto sent = fake.exchanges();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].target, "/services/data/v51.0/sobjects/Nom_de_domaine__c/a0B%2F1");
    EXPECT_EQ(sent[0].body, "");
  }
}

TEST(SalesforceDelete, AWriteBelowTheReserveIsNotSent) {
  FakeSalesforce fake;
  fake.reply(204, "");
  sf::Session session = loggedInSession(fake.origin());
  session.apiReservePercent = 10;
  session.apiUsage = sf::ApiUsage{.used = 9500, .limit = 10000};
  std::optional<sf::CrmStop> stopped;
  session.stop = [&](const sf::Session&, sf::CrmStop why) { stopped = why; };
  EXPECT_FALSE(sf::deleteRecord(session, "Nom_de_domaine__c", "a0B1").ok());
  EXPECT_FALSE(sf::deleteRecords(session, {"a0B1"}).ok());
  EXPECT_EQ(stopped, sf::CrmStop::ReserveReached);
  EXPECT_TRUE(fake.exchanges().empty());
}

TEST(SalesforceCollections, DeleteGivesOneResultPerIdAndTellsTheOnesAlreadyGone) {
  FakeSalesforce fake;
  fake.reply(200, R"([{"id":"a0B1","success":true,"errors":[]},)"
                  R"({"id":"a0B2","success":false,"errors":[{"statusCode":"ENTITY_IS_DELETED",)"
                  R"("message":"entity is deleted","fields":[]}]},)"
                  R"({"id":"a0B3","success":false,"errors":[{"statusCode":"DELETE_FAILED",)"
                  R"("message":"in use"}]}])");
  sf::Session session = loggedInSession(fake.origin());
  testing::internal::CaptureStderr();
  const auto results = sf::deleteRecords(session, {"a0B1", "a0B2", "a0B/3"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(results.ok()) << results.error;
  ASSERT_EQ(results.value->size(), 3u);
  EXPECT_TRUE((*results.value)[0].success);
  EXPECT_FALSE((*results.value)[0].gone);
  EXPECT_FALSE((*results.value)[1].success);
  EXPECT_TRUE((*results.value)[1].gone);
  EXPECT_FALSE((*results.value)[2].gone);
  EXPECT_EQ((*results.value)[2].errors, "DELETE_FAILED: in use");
  const auto sent = fake.exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].target,
            "/services/data/v51.0/composite/sobjects?ids=a0B1,a0B2,a0B%2F3&allOrNone=false");

  FakeSalesforce shortAnswer;
  shortAnswer.reply(200, R"([{"id":"a0B1","success":true,"errors":[]}])");
  sf::Session other = loggedInSession(shortAnswer.origin());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(sf::deleteRecords(other, {"a0B1", "a0B2"}).ok());
  EXPECT_EQ(untimedLines(testing::internal::GetCapturedStderr()),
            (Lines{"[salesforce] failed to process response data, collection response has 1 "
                   "results for 2 ids"}));
}

// A token answer naming the fake as its instance.
void replyToken(FakeSalesforce& fake) { fake.reply(200, tokenAnswer(fake.origin())); }

TEST(SalesforceOAuthLogin, BothFlowsPostTheirFormAndFillTheSessionWithoutALine) {
  FakeSalesforce fake;
  replyToken(fake);
  const std::string tokenUrl = sf::tokenUrlOf(fake.origin());
  sf::Session byClient = sf::newSession(fake.origin(), "3MVG9.key", "51.0");
  sf::Session byJwt = sf::newSession(fake.origin(), "3MVG9.key", "51.0");
  testing::internal::CaptureStderr();
  const platform::Status client =
      sf::loginClientCredentials(byClient, tokenUrl, "3MVG9.key", "s&cret");
  const platform::Status jwt = sf::loginJwtBearer(byJwt, tokenUrl, "eyJ.eyJ.c2ln");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(client.ok()) << client.error;
  ASSERT_TRUE(jwt.ok()) << jwt.error;
  for (const sf::Session* session : {&byClient, &byJwt}) {
    EXPECT_EQ(session->sessionId, "00D5e000000Abcd!AR8AQ.token");
    EXPECT_EQ(session->instanceUrl, fake.origin());
  }
  const auto sent = fake.exchanges();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body,
            "grant_type=client_credentials&client_id=3MVG9.key&client_secret=s%26cret");
  EXPECT_EQ(sent[1].body,
            "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=eyJ.eyJ.c2ln");
  for (const Exchange& exchange : sent) {
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(exchange.target, "/services/oauth2/token");
    EXPECT_EQ(exchange.header("Content-Type"), "application/x-www-form-urlencoded");
  }
}

TEST(SalesforceOAuthLogin, RefusedAnswersFailWithTheirCause) {
  const struct {
    const char* name;
    int status;
    std::string body;
    Lines lines;
    const char* error;
  } cases[] = {
      {"refused",
       400,
       R"({"error":"invalid_client","error_description":"invalid client credentials"})",
       {"[salesforce] token request refused, 400 invalid_client: invalid client credentials"},
       "invalid_client: invalid client credentials"},
      {"without description",
       401,
       R"({"error":"invalid_token"})",
       {"[salesforce] token request refused, 401 invalid_token"},
       "invalid_token"},
      {"html",
       503,
       "<html>Down</html>",
       {"[salesforce] token request refused, 503"},
       "general failure"},
      {"other 2xx", 201, "{}", {"[salesforce] token request refused, 201"}, "general failure"},
      {"no token",
       200,
       R"({"instance_url":"https://a.my.salesforce.com"})",
       {"[salesforce] error occurred parsing token response, no access_token in the answer"},
       "no access_token in the answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSalesforce fake;
    fake.reply(c.status, c.body);
    sf::Session session = sf::newSession(fake.origin(), "key", "51.0");
    testing::internal::CaptureStderr();
    const platform::Status status =
        sf::loginClientCredentials(session, sf::tokenUrlOf(fake.origin()), "key", "s3cret-x");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(untimedLines(log), c.lines);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(session.sessionId, "");
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
  }
}

TEST(SalesforceOAuthLogin, UnreachableOrUnusableEndpoints) {
  std::string origin;
  {
    FakeSalesforce closed;
    origin = closed.origin();
  }
  for (const std::string& tokenUrl :
       {sf::tokenUrlOf(origin), std::string("https://a.my.salesforce.com/%zz")}) {
    SCOPED_TRACE(tokenUrl);
    sf::Session session = sf::newSession(origin, "key", "51.0");
    testing::internal::CaptureStderr();
    const platform::Status status = sf::loginJwtBearer(session, tokenUrl, "eyJ.s3cret.c2ln");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(status.ok());
    const Lines lines = untimedLines(log);
    ASSERT_EQ(lines.size(), 1u);
    const char* what = tokenUrl.find("%zz") != std::string::npos
                           ? "[salesforce] error occurred creating request, "
                           : "[salesforce] error occurred submitting request, ";
    EXPECT_EQ(lines[0], what + status.error);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
  }
}

}  // namespace
