// Peers that echo a credential back: the log and the --check output show "***" in its place,
// whichever secret and whichever service.
#include "e2e.hpp"

#include <optional>

namespace e2e {
namespace {

using fakes::Service;

// Base64 of "user:password", as a Basic header carries it.
std::string basicOf(const std::string& text) {
  // Three bytes make one 24-bit number, read out as four 6-bit indexes into the alphabet: "a:b" is
  // 0x613A62, which gives 24, 19, 41 and 34, and so "YTpi".
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // The cast keeps a byte of 0x80 or more, such as those of "é", from widening to a negative
    // number where char is signed and setting bits above its own.
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) v |= static_cast<unsigned char>(text[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    // A last group of one byte ends in "==" and one of two bytes in "=", so the length stays a
    // multiple of four; an empty text gives an empty string.
    out += i + 1 < text.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < text.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

// The sandbox's address with a user name and password in it.
std::string withPassword(const std::string& url, const std::string& password) {
  const std::size_t host = url.find("://") + 3;
  return url.substr(0, host) + "someone:" + password + "@" + url.substr(host);
}

// Fixture whose credentials all differ, so that a failed search tells which one came out. A test
// that changes an option does so before startFakes(), then sets its fault, runs the program and
// searches the output.
class SecretEchoTest : public RunTest {
 protected:
  SecretEchoTest() {
    options.apiKey = "REGISTRAR-KEY-echo-a1";
    options.esPassword = "CLUSTER-PASS-echo-b2";
    options.sfPassword = "CRM-PASS-echo-c3";
    options.sfToken = "CRM-TOKEN-echo-d4";
    options.sfClientSecret = "CRM-CLIENT-echo-e5";
    options.sfSessionId = "00DSESSION!echo-f6";
    options.domains = 2;
    options.certificates = 1;
    // The CRM case of the first test puts its fault on a PATCH, so the run needs a record to
    // update.
    options.crmPresentRatio = 1;  // every record is an update
  }

  // Every credential of the run, in the forms a peer could send back.
  std::vector<std::string> secrets() const {
    // Built from options at each call, so a credential a test has changed is searched for in its
    // new value. The Basic forms are listed apart because a plain search for the password does not
    // find it in Base64. The short "pw" is not listed: its cases compare the whole logged line
    // instead.
    return {options.apiKey,
            options.esPassword,
            options.sfPassword,
            options.sfToken,
            options.sfClientSecret,
            options.sfSessionId,
            basicOf(options.esUser + ":" + options.esPassword),
            "gandi-url-pass",
            "es-url-pass",
            "teams-url-pass",
            "sf-url-pass",
            basicOf("someone:es-url-pass")};
  }

  // Reads result, so it belongs after one run and before the next. EXPECT rather than ASSERT lets
  // one call report each secret found, on both streams.
  void expectNoSecret() {
    for (const std::string& secret : secrets()) {
      EXPECT_EQ(result.err.find(secret), std::string::npos) << "stderr shows " << secret << "\n"
                                                            << result.err;
      EXPECT_EQ(result.out.find(secret), std::string::npos) << "stdout shows " << secret << "\n"
                                                            << result.out;
    }
  }

  // Equality with a whole line, not a search within it: text lost around the mask, or a piece of
  // the secret left beside it, fails too.
  bool hasLine(const std::string& wanted) const {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  }
};

TEST_F(SecretEchoTest, EverySecretAPeerEchoesIsMaskedOnStderrAndInTheCheck) {
  // Comes first because the table below takes its URLs from the sandbox.
  startFakes();
  // What the CRM could know of a SOAP run: everything but the other flows' secret and the
  // other services' URL passwords.
  const std::vector<std::string> crmKnows = {
      options.apiKey,  options.esPassword,  options.sfPassword,
      options.sfToken, options.sfSessionId, basicOf(options.esUser + ":" + options.esPassword),
      "sf-url-pass"};
  std::string echoed;
  std::string masked;
  // Both strings grow in step, one "***" for each secret, so the seven here must come back as
  // seven masks and not as one mask over the whole text.
  for (const std::string& secret : crmKnows) {
    echoed += secret + " ";
    masked += "*** ";
  }
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> overrides;
    Service service;
    std::string prefix;
    fakes::Fault fault;
    std::string maskedLine;  // a line the run writes, with "***" where the secret was
  };
  const std::string index = sandbox->indexURL();
  const std::string registrar = sandbox->registrarURL();
  const std::string webhook = sandbox->webhookURL();
  // The expected lines hold the program's messages word for word, so a change of wording has to be
  // made here too. The bulk case sets a batch size so that the run posts to /_bulk, where its
  // fault waits.
  const Case cases[] = {
      {"registrar refusing its key",
       {},
       {},
       Service::Registrar,
       "GET /v5/domain/domains",
       fakes::Fault{.status = 401, .body = "Apikey " + options.apiKey + " is unknown", .times = 1},
       "Apikey *** is unknown"},
      {"index refusing its Basic credentials",
       {},
       {},
       Service::Index,
       "PUT /gandi-domains/",
       fakes::Fault{.status = 401,
                    .body = "Basic " + basicOf(options.esUser + ":" + options.esPassword) + " (" +
                            options.esPassword + ")",
                    .times = 1},
       "Basic *** (***)"},
      {"--check: index refusing its Basic credentials",
       {"--check"},
       {},
       Service::Index,
       "GET /_security/_authenticate",
       fakes::Fault{.status = 401, .body = "bad password " + options.esPassword, .times = 1},
       "bad password ***"},
      {"CRM update answer echoing every secret",
       {},
       {{"SALESFORCE_URL", withPassword(sandbox->crmURL(), "sf-url-pass")}},
       Service::Crm,
       "PATCH /services/data/v51.0/sobjects/",
       fakes::Fault{.status = 200, .body = "{\"echo\":\"" + echoed + "\"}", .times = 1},
       "{\"echo\":\"" + masked + "\"}"},
      {"registrar URL password",
       {},
       {{"GANDI_API_URL", withPassword(registrar, "gandi-url-pass")}},
       Service::Registrar,
       "GET /v5/domain/domains",
       fakes::Fault{.status = 503, .body = "down", .times = 1},
       "Erreur pour la requete GET vers '" + withPassword(registrar, "***") +
           "/v5/domain/domains?per_page=1000' code de retour HTTP : 503"},
      {"registrar URL password under four bytes, taken out of the URL whatever its length",
       {},
       {{"GANDI_API_URL", withPassword(registrar, "pw")}},
       Service::Registrar,
       "GET /v5/domain/domains",
       fakes::Fault{.status = 503, .body = "down", .times = 1},
       "Erreur pour la requete GET vers '" + withPassword(registrar, "***") +
           "/v5/domain/domains?per_page=1000' code de retour HTTP : 503"},
      {"index URL password under four bytes, in the line of an unreadable bulk answer",
       {},
       {{"ELASTICSEARCH_URL", withPassword(index, "pw")}, {"QUILLMERE_BATCH_SIZE", "10"}},
       Service::Index,
       "POST /_bulk",
       fakes::Fault{.status = 200, .body = "[]", .times = 1},
       "Réponse illisible pour la requete POST vers '" + withPassword(index, "***") +
           "/_bulk' : bulk response is a JSON array, not an object"},
      {"index URL password",
       {},
       {{"ELASTICSEARCH_URL", withPassword(index, "es-url-pass")}},
       Service::Index,
       "PUT /gandi-domains/",
       fakes::Fault{.status = 503, .body = "down", .times = 1},
       ""},
      {"webhook URL password",
       {},
       {{"TEAMS_URL", withPassword(webhook, "teams-url-pass")}},
       Service::Webhook,
       "POST ",
       fakes::Fault{.status = 404, .body = "no such hook", .times = 1},
       "Erreur pour la requete POST vers '" + withPassword(webhook, "***") +
           "' code de retour HTTP : 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sandbox outlives the case, so a fault that was not used up could otherwise meet the next
    // run.
    sandbox->clearFaults();
    sandbox->setFault(c.service, c.prefix, c.fault);
    runQuillmere(environment(c.overrides),
                 test_support::RunOptions{.arguments = c.arguments, .killAfterSeconds = 60});
    expectNoSecret();
    // An empty maskedLine, as in the index URL password case, leaves the proof to the two other
    // checks.
    if (!c.maskedLine.empty()) {
      EXPECT_TRUE(hasLine(c.maskedLine)) << result.err;
    }
    // Without this, a run that logged nothing of the peer's answer would pass the search for
    // secrets.
    EXPECT_NE(result.err.find("***"), std::string::npos) << result.err;
  }
}

TEST_F(SecretEchoTest, SecretsEchoedInOtherEncodingsAreMasked) {
  // A slash, a plus, an accent and a character beyond U+FFFF: each has other spellings.
  options.esPassword = "Pa/ss+w0rd=\xc3\xa9\xf0\x9f\x9a\xaa!";  // "é", then U+1F6AA
  startFakes();
  const std::vector<std::string> passwordForms = {
      R"(Pa/ss+w0rd=\u00e9\ud83d\udeaa!)",       // Python's json.dumps
      R"(Pa/ss+w0rd=\u00E9\uD83D\uDEAA!)",       // escapes in upper case
      R"(Pa\/ss+w0rd=\u00e9\ud83d\udeaa!)",      // PHP's json_encode
      R"(Pa\/ss+w0rd=\u00E9\uD83D\uDEAA!)",      // both
      "Pa\\/ss+w0rd=\xc3\xa9\xf0\x9f\x9a\xaa!",  // "\/" alone
      "Pa%2fss%2bw0rd%3d%c3%a9%f0%9f%9a%aa%21",  // percent-encoded in lower case
      "Pa%2Fss%2Bw0rd%3D%C3%A9%F0%9F%9A%AA%21",  // and in upper case
  };
  // The webhook's signature as written in its URL, and as the webhook decodes it.
  const std::string signature = "SIG%2Bs3cr3t%2Fecho%3D";
  const std::vector<std::string> signatureForms = {"SIG+s3cr3t/echo=", R"(SIG+s3cr3t\/echo=)"};
  struct Case {
    std::string name;
    Service service;
    std::string prefix;
    std::vector<std::string> forms;
  };
  const Case cases[] = {
      {"index password", Service::Index, "PUT /gandi-domains/", passwordForms},
      {"webhook signature", Service::Webhook, "POST ", signatureForms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string echoed = "bad";
    std::string masked = "bad";
    for (const std::string& form : c.forms) {
      // The brackets show where each form begins and ends: the two signature forms must come back
      // as exactly "bad [***] [***]", so a mask one character short or long fails.
      echoed += " [" + form + "]";
      masked += " [***]";
    }
    sandbox->clearFaults();
    sandbox->setFault(c.service, c.prefix, fakes::Fault{.status = 400, .body = echoed, .times = 1});
    runQuillmere(environment({{"TEAMS_URL", sandbox->webhookURL() + "?sig=" + signature}}));
    for (const std::string& form : c.forms) {
      EXPECT_EQ(result.err.find(form), std::string::npos) << "stderr shows " << form << "\n"
                                                          << result.err;
    }
    EXPECT_TRUE(hasLine(masked)) << result.err;
  }
}

TEST_F(SecretEchoTest, TokenEndpointEchoingTheClientSecretIsMaskedInARunAndACheck) {
  options.sfAuth = "client_credentials";
  startFakes();
  // Set once, with no times, because both the run and the check below have to meet it.
  sandbox->setFault(
      Service::Crm, "POST /services/oauth2/token",
      fakes::Fault{.status = 401,
                   .body = R"({"error":"invalid_client","error_description":"secret )" +
                           options.sfClientSecret + R"( is wrong"})",
                   .contentType = "application/json"});
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
    SCOPED_TRACE(arguments.empty() ? "run" : "--check");
    runQuillmere(environment(), test_support::RunOptions{.arguments = arguments});
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    expectNoSecret();
    // The expected line is put together from the status and the two JSON fields, so the mask must
    // hold in text taken out of the parsed answer, not just in a raw body.
    EXPECT_TRUE(
        hasLine("[salesforce] token request refused, 401 invalid_client: secret *** is "
                "wrong"))
        << result.err;
  }
}

}  // namespace
}  // namespace e2e
