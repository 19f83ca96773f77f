// End-to-end runs that sign in to the fake CRM with OAuth 2.0: client credentials and JWT
// bearer, their start-up checks and every way a sign-in is refused.
#include "fault_matrix.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

using fakes::Service;
using nlohmann::json;

// Joined to "POST " it is the key under which a fault is set on the token endpoint, and a refused
// run may show no other CRM target.
constexpr const char* kTokenPath = "/services/oauth2/token";
// The fixture gives this value to the fakes as the session id, so a SOAP login and an OAuth
// sign-in hand out the same credential and their later calls can be compared whole, Authorization
// included.
constexpr const char* kToken = "00D5E0000008fXK!AQ4AQ.oauth-token";

// The first header with exactly this name, upper and lower case counting. A missing header gives
// "<absent>", which a failed comparison shows apart from a header sent empty.
std::string header(const fakes::Recorded& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

// Decodes one part of a JWT by turning it back into padded standard base64, the form
// EVP_DecodeBlock takes.
std::string base64UrlDecode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // JWT parts carry no '=', and the decoder wants a multiple of four characters. A 256-byte
  // signature comes as 342 characters, so padding becomes 2 and the text 344.
  std::size_t padding = 0;
  while ((text.size() + padding) % 4 != 0) ++padding;
  text.append(padding, '=');
  // Three bytes for each four characters, padding included: 344 characters need 258 bytes.
  std::string out(text.size() / 4 * 3, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()));
  EXPECT_GE(size, 0) << text;
  // EVP_DecodeBlock counts the padding as zero bytes in its result, so they are cut off here: 258
  // - 2 gives the 256 bytes of the signature. Left in, they would make the signature too long to
  // verify.
  out.resize(static_cast<std::size_t>(std::max(size, 0)) - padding);
  return out;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when the compact JWT's signature is the RS256 signature of its first two parts by the
// private half of the public key in the PEM file.
bool signedBy(const std::string& publicKeyFile, const std::string& jwt) {
  // The signature covers everything before the last dot, the dot between header and claims
  // included. lastDot therefore serves both as the start of the signature and as the length of the
  // signed text.
  const std::size_t lastDot = jwt.rfind('.');
  const std::string signature = base64UrlDecode(jwt.substr(lastDot + 1));
  const std::string pem = fileText(publicKeyFile);
  // The memory BIO reads pem in place without copying it, so pem has to be declared first and
  // outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A PEM text that yields no key ends here as false. Both OpenSSL calls are compared with 1
  // because they report failure as zero or as a negative number, and a negative number would count
  // as true.
  return key && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(jwt.data()),
                          lastDot) == 1;
}

// An RSA private key the CRM does not know, as a PEM file.
std::string foreignKeyFile(const std::string& dir) {
  // A new key pair on each call, so its public half cannot be the one the fake CRM checks
  // assertions against. It is RSA, so that the program accepts the file at start-up and the
  // refusal comes from the CRM.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  const std::string path = dir + "/foreign-key.pem";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "w"), &BIO_free);
  // No cipher and no passphrase: the program refuses a key file that needs one. The BIO is freed
  // when the function returns, which flushes and closes the file before the caller uses the path.
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
            1);
  return path;
}

// Whole seconds since the epoch, the unit of a JWT's exp claim, so the two compare directly.
long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A CRM request as the comparison of two runs sees it.
struct CrmCall {
  std::string method;
  std::string target;
  std::string body;
  // The full header value, scheme included, or "<absent>" when the call had none.
  std::string authorization;
  // Memberwise equality, which EXPECT_EQ needs to compare two vectors of calls in order.
  bool operator==(const CrmCall&) const = default;
};

// GoogleTest prints a call through this operator, so a mismatch between two runs can be read in
// the failure message.
std::ostream& operator<<(std::ostream& out, const CrmCall& call) {
  return out << call.method << " " << call.target << " [" << call.authorization << "] "
             << call.body;
}

// The recorded CRM requests from this index on. Callers pass 1 to leave out the sign-in, the one
// request that has to differ between SOAP and OAuth. An index past the end gives an empty list.
std::vector<CrmCall> crmCalls(const fakes::Sandbox& sandbox, std::size_t from) {
  std::vector<CrmCall> calls;
  const auto requests = sandbox.requests(Service::Crm);
  for (std::size_t i = from; i < requests.size(); ++i) {
    const auto& r = requests[i];
    calls.push_back({r.method, r.target, r.body, header(r, "Authorization")});
  }
  return calls;
}

class OAuthRunTest : public RunTest {
 protected:
  OAuthRunTest() : RunTest(true) { options.sfSessionId = kToken; }

  // The CRM calls of a whole run signed in with SOAP on the same records, after its login.
  std::vector<CrmCall> callsAfterSoapLogin() {
    // A copy, so the records stay the same while the test's own options keep their flow.
    fakes::Options soap = options;
    soap.sfAuth = "";
    // The fixture's sandbox is still up at this point; a directory of its own keeps the second
    // one's key files apart.
    soap.pkiDir = workDir + "/soap-pki";
    fakes::Sandbox other(soap);
    EXPECT_TRUE(other.start());
    Env env;
    for (auto& variable : other.environment()) env.push_back(variable);
    // The process is run directly and its outcome kept in a local, so result and lines still
    // describe the OAuth run when the test goes on to check them.
    const auto run = test_support::runProcess(QUILLMERE_BINARY, workDir, env);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const auto requests = other.requests(Service::Crm);
    EXPECT_FALSE(requests.empty());
    // The Soap path is found at 1, not 0, because the target starts with two slashes, as in
    // "//services/Soap/u/51.0". This also proves that the comparison run did log in with SOAP.
    EXPECT_EQ(requests.at(0).target.find("/services/Soap/u/"), 1u);
    return crmCalls(other, 1);
  }

  // Checks the run: the token request first, the run completing, then the same REST calls as
  // after a SOAP login, each with the token the CRM handed out.
  fakes::Recorded expectTokenThenTheSoapRun() {
    const auto requests = sandbox->requests(Service::Crm);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // ASSERT macros cannot be used in a function that returns a value, so an empty list is
    // reported by hand and left early, before requests[0] is read.
    if (requests.empty()) {
      ADD_FAILURE() << "no CRM request";
      return {};
    }
    const fakes::Recorded& token = requests[0];
    EXPECT_EQ(token.method, "POST");
    EXPECT_EQ(token.target, kTokenPath);
    EXPECT_EQ(header(token, "Content-Type"), "application/x-www-form-urlencoded");
    const std::vector<CrmCall> calls = crmCalls(*sandbox, 1);
    // This starts a second sandbox and a whole second run. Method, target, body, credential and
    // order must all agree, so a call added to or dropped from one flow alone fails here.
    EXPECT_EQ(calls, callsAfterSoapLogin());
    for (const CrmCall& call : calls)
      EXPECT_EQ(call.authorization, std::string("Bearer ") + kToken);
    EXPECT_EQ(sandbox->webhookMessages().size(), 2u);
    return token;
  }

  // A refused sign-in: its client line, the French fatal line, exit 1, and nothing past it.
  void expectRefusedSignIn(const std::string& clientLine, const std::string& who) {
    EXPECT_EQ(result.exitStatus, 1);
    // The whole log is compared: a start line, or any other line after the fatal one, would fail
    // the test.
    EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", clientLine,
                                               "Erreur à l'authentification pour " + who}))
        << result.err;
    EXPECT_TRUE(sandbox->requests(Service::Registrar).empty());
    // The loop also accepts no CRM request at all, as when the endpoint could not be reached.
    for (const auto& request : sandbox->requests(Service::Crm)) {
      EXPECT_EQ(request.target, kTokenPath);
    }
  }
};

TEST_F(OAuthRunTest, ClientCredentialsRunPostsTheConsumerKeyAndSecret) {
  options.sfAuth = "client_credentials";
  // Characters that would break a form body if sent raw: '&' would end the field and '+' would
  // read as a space. The expected body shows each one percent-encoded, the space as %20.
  options.sfClientSecret = "7E5A&b=c+d/e f%";
  startFakes();
  const Env env = environment();
  // With no SOAP password or security token in the environment, the run can only succeed through
  // the consumer key and secret.
  for (const auto& [name, value] : env) {
    EXPECT_NE(name, "SALESFORCE_PWD");
    EXPECT_NE(name, "SALESFORCE_SECURITY_TOKEN");
  }
  runQuillmere(env);
  const fakes::Recorded token = expectTokenThenTheSoapRun();
  EXPECT_EQ(token.body,
            "grant_type=client_credentials&client_id=quillmere-sandbox&client_secret="
            "7E5A%26b%3Dc%2Bd%2Fe%20f%25");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], loginLine);
  EXPECT_EQ(lines[2], "[INFO] Nouvelle execution pour quillmere");
}

TEST_F(OAuthRunTest, ClientCredentialsWithoutUserNamesTheConsumerKey) {
  options.sfAuth = "client_credentials";
  startFakes();
  // For both values the line names the consumer key instead of a user, and the sign-in succeeds.
  for (const char* user : {"<unset>", "sguzonb-cbmfdpev"}) {
    SCOPED_TRACE(user);
    runQuillmere(environment({{"SALESFORCE_USER", user}}));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "User quillmere-sandbox authenticated.");
  }
}

TEST_F(OAuthRunTest, CheckSignsInByTheChosenFlowAndWritesNothing) {
  for (const char* flow : {"client_credentials", "jwt"}) {
    SCOPED_TRACE(flow);
    options.sfAuth = flow;
    startFakes();
    runQuillmere(environment(), test_support::RunOptions{.arguments = {"--check"}});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto crm = sandbox->requests(fakes::Service::Crm);
    ASSERT_FALSE(crm.empty());
    EXPECT_EQ(crm.front().target, "/services/oauth2/token");
    // Apart from the token request, only reads may reach the CRM; a single create or update would
    // show up as another method.
    for (const fakes::Recorded& request : crm) {
      EXPECT_TRUE(request.method == "GET" || request.target == "/services/oauth2/token")
          << request.method << " " << request.target;
    }
    EXPECT_NE(result.out.find("to create in Salesforce: "), std::string::npos) << result.out;
  }
}

TEST_F(OAuthRunTest, JwtBearerRunPostsAnAssertionSignedWithTheKey) {
  options.sfAuth = "jwt";
  startFakes();
  // The assertion is made between these two readings, so its exp must lie from before + 180 to
  // after + 180: readings of 1000 and 1003 allow 1180 to 1183. The second is taken before the SOAP
  // comparison run, which would widen the window for nothing.
  const long long before = nowSeconds();
  runQuillmere(environment());
  const long long after = nowSeconds();
  const fakes::Recorded token = expectTokenThenTheSoapRun();
  const std::string prefix = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=";
  ASSERT_EQ(token.body.rfind(prefix, 0), 0u) << token.body;
  const std::string assertion = token.body.substr(prefix.size());
  // Only base64url characters and dots: no '=' padding and nothing percent-encoded, so the
  // assertion can be cut out of the form body and decoded as it stands.
  ASSERT_EQ(assertion.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);
  const std::size_t firstDot = assertion.find('.');
  const std::size_t lastDot = assertion.rfind('.');
  // Equal positions would mean one dot or none, hence no claims part between them.
  ASSERT_NE(firstDot, lastDot);
  EXPECT_EQ(base64UrlDecode(assertion.substr(0, firstDot)), R"({"alg":"RS256"})");
  const json claims =
      json::parse(base64UrlDecode(assertion.substr(firstDot + 1, lastDot - firstDot - 1)));
  // Exactly the four claims checked below, so an added claim fails too.
  EXPECT_EQ(claims.size(), 4u) << claims;
  EXPECT_EQ(claims["iss"], "quillmere-sandbox");
  EXPECT_EQ(claims["sub"], "sandbox@quillmere.example");
  EXPECT_EQ(claims["aud"], "https://login.salesforce.com");
  EXPECT_GE(claims["exp"].get<long long>(), before + 180);
  EXPECT_LE(claims["exp"].get<long long>(), after + 180);
  EXPECT_TRUE(signedBy(sandbox->jwtPublicKeyFile(), assertion));
  // The same text under a signature of three zero bytes must fail, which shows that signedBy can
  // say no.
  EXPECT_FALSE(signedBy(sandbox->jwtPublicKeyFile(), assertion.substr(0, lastDot) + ".AAAA"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], loginLine);
}

TEST_F(OAuthRunTest, JwtAudienceOfASandboxOrg) {
  options.sfAuth = "jwt";
  options.sfJwtAudience = "https://test.salesforce.com";
  startFakes();
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const auto requests = sandbox->requests(Service::Crm);
  ASSERT_FALSE(requests.empty());
  const std::string& body = requests[0].body;
  // The search can run over the whole form body because the text before the assertion holds no
  // dot; the first one found already ends the JWT's header.
  const std::size_t firstDot = body.find('.');
  const json claims =
      json::parse(base64UrlDecode(body.substr(firstDot + 1, body.rfind('.') - firstDot - 1)));
  EXPECT_EQ(claims["aud"], "https://test.salesforce.com");
}

TEST_F(OAuthRunTest, RefusedSignInsEndTheRunBeforeTheStartLine) {
  const std::string foreignKey = foreignKeyFile(workDir);
  const std::string closed = "https://127.0.0.1:" + std::to_string(closedPort());
  struct Case {
    const char* name;
    const char* flow;
    std::map<std::string, std::string> env;
    fakes::Fault fault;  // none when its status is 0 and it changes nothing else
    std::string clientLine;
    std::string who = kUser;
    // Set where the line ends in the wording of a parser or of the network layer; clientLine then
    // holds only its fixed start.
    bool linePrefixOnly = false;
  };
  const fakes::Fault noFault;
  const auto answer = [](int status, const std::string& body) {
    return fakes::Fault{.status = status, .body = body, .contentType = "application/json"};
  };
  const Case cases[] = {
      {"wrong secret",
       "client_credentials",
       {{"SALESFORCE_CLIENT_SECRET", "not-the-secret"}},
       noFault,
       "[salesforce] token request refused, 400 invalid_client: invalid client credentials"},
      {"unknown consumer key",
       "client_credentials",
       {{"SALESFORCE_CLIENT_ID", "someone-else"}},
       noFault,
       "[salesforce] token request refused, 400 invalid_client: invalid client credentials"},
      {"assertion of a foreign key",
       "jwt",
       {{"SALESFORCE_JWT_KEY_FILE", foreignKey}},
       noFault,
       "[salesforce] token request refused, 400 invalid_grant: invalid assertion"},
      {"unknown user",
       "jwt",
       {{"SALESFORCE_USER", "nobody@example.com"}},
       noFault,
       "[salesforce] token request refused, 400 invalid_grant: user hasn't approved this consumer",
       "nobody@example.com"},
      {"wrong audience",
       "jwt",
       {{"SALESFORCE_JWT_AUDIENCE", "https://test.salesforce.com"}},
       noFault,
       "[salesforce] token request refused, 400 invalid_grant: audience is invalid"},
      {"unknown issuer",
       "jwt",
       {{"SALESFORCE_CLIENT_ID", "someone-else"}},
       noFault,
       "[salesforce] token request refused, 400 invalid_client_id: client identifier invalid"},
      {"server error",
       "client_credentials",
       {},
       fakes::Fault{.status = 503, .body = kHtmlBody, .contentType = "text/html"},
       "[salesforce] token request refused, 503"},
      {"400 without error members",
       "jwt",
       {},
       answer(400, R"([{"message":"x","errorCode":"UNKNOWN"}])"),
       "[salesforce] token request refused, 400"},
      {"redirect, not followed",
       "client_credentials",
       {},
       fakes::Fault{.redirectLoop = true},
       "[salesforce] token request refused, 302"},
      {"no token",
       "client_credentials",
       {},
       answer(200, R"({"instance_url":"https://127.0.0.1","token_type":"Bearer"})"),
       "[salesforce] error occurred parsing token response, no access_token in the answer"},
      {"no instance",
       "jwt",
       {},
       answer(200, R"({"access_token":"00Dx!y","token_type":"Bearer"})"),
       "[salesforce] error occurred parsing token response, no instance_url in the answer"},
      {"no JSON",
       "client_credentials",
       {},
       answer(200, "<html>maintenance</html>"),
       "[salesforce] error occurred parsing token response, ",
       kUser,
       true},
      {"unreachable",
       "client_credentials",
       {{"SALESFORCE_URL", closed}},
       noFault,
       "[salesforce] error occurred submitting request, Post \"" + closed + kTokenPath + "\": ",
       kUser,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.sfAuth = c.flow;
    startFakes();
    // The redirect case leaves status at 0, so it has to be asked for separately. The fault is set
    // after startFakes, which provides the sandbox, and before the run.
    if (c.fault.status != 0 || c.fault.redirectLoop) {
      sandbox->setFault(Service::Crm, std::string("POST ") + kTokenPath, c.fault);
    }
    runQuillmere(environment(c.env));
    if (c.linePrefixOnly) {
      ASSERT_EQ(lines.size(), 3u) << result.err;
      EXPECT_EQ(lines[1].rfind(c.clientLine, 0), 0u) << lines[1];
      // Once its start is checked, the line is cut to that start, so that the exact comparison in
      // expectRefusedSignIn serves these cases as well.
      lines[1] = c.clientLine;
    }
    expectRefusedSignIn(c.clientLine, c.who);
    if (c.fault.redirectLoop) {
      // A followed redirect would have left further requests in the record.
      EXPECT_EQ(sandbox->requests(Service::Crm).size(), 1u);
    }
    sandbox.reset();
  }
}

TEST_F(OAuthRunTest, PlainHttpInstanceAfterAnHttpsTokenEndpointIsRefused) {
  options.sfAuth = "client_credentials";
  startFakes();
  const std::string plain = "http" + sandbox->crmURL().substr(5);
  sandbox->setCrmInstanceURL(plain);
  runQuillmere(environment());
  expectRefusedSignIn(
      "[salesforce] refusing the token answer, its instance_url is not HTTPS: \"" + plain + "\"",
      kUser);
  // The token request alone: the token was not sent on to the plain address.
  EXPECT_EQ(sandbox->requests(Service::Crm).size(), 1u);
}

TEST_F(OAuthRunTest, StartUpRefusesWhatAFlowLacksBeforeAnyRequest) {
  const std::string pki = workDir + "/pki";
  const struct {
    const char* name;
    const char* flow;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;
  } cases[] = {
      {"unknown flow",
       "client_credentials",
       {{"SALESFORCE_AUTH", "oauth"}},
       {"Valeur refusée pour SALESFORCE_AUTH : \"oauth\" (attendu : soap, client_credentials ou "
        "jwt)"}},
      {"flow in capitals",
       "client_credentials",
       {{"SALESFORCE_AUTH", "JWT"}},
       {"Valeur refusée pour SALESFORCE_AUTH : \"JWT\" (attendu : soap, client_credentials ou "
        "jwt)"}},
      {"no secret",
       "client_credentials",
       {{"SALESFORCE_CLIENT_SECRET", "<unset>"}},
       {" : bad SALESFORCE_CLIENT_SECRET", helpLine}},
      {"secret placeholder",
       "client_credentials",
       {{"SALESFORCE_CLIENT_SECRET", "unset-client-secret"}},
       {"unset-client-secret : bad SALESFORCE_CLIENT_SECRET", helpLine}},
      {"no consumer key",
       "client_credentials",
       {{"SALESFORCE_CLIENT_ID", "<unset>"}},
       {" : bad SALESFORCE_CLIENT_ID", helpLine}},
      {"no user for the assertion",
       "jwt",
       {{"SALESFORCE_USER", "<unset>"}},
       {" : bad SALESFORCE_USER", helpLine}},
      {"no key file",
       "jwt",
       {{"SALESFORCE_JWT_KEY_FILE", "<unset>"}},
       {" : bad SALESFORCE_JWT_KEY_FILE", helpLine}},
      {"missing key file",
       "jwt",
       {{"SALESFORCE_JWT_KEY_FILE", pki + "/none.pem"}},
       {"SALESFORCE_JWT_KEY_FILE: cannot read \"" + pki + "/none.pem\": No such file or directory",
        helpLine}},
      {"elliptic curve key",
       "jwt",
       {{"SALESFORCE_JWT_KEY_FILE", pki + "/server-key.pem"}},
       {"SALESFORCE_JWT_KEY_FILE: \"" + pki +
            "/server-key.pem\": the private key is not an RSA key",
        helpLine}},
      {"public key only",
       "jwt",
       {{"SALESFORCE_JWT_KEY_FILE", pki + "/jwt-public.pem"}},
       {"SALESFORCE_JWT_KEY_FILE: \"" + pki +
            "/jwt-public.pem\": no PEM private key without a passphrase",
        helpLine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.sfAuth = c.flow;
    startFakes();
    runQuillmere(environment(c.env));
    EXPECT_EQ(result.exitStatus, 1);
    std::vector<std::string> expected = {"No .env file to load"};
    // A refused flow name gives one line, a missing or bad setting its own line and then the help
    // line. An unset value leaves nothing before " : bad", which is why those lines start with a
    // space.
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    // OpenSSL's reason, after the key file's own text, is OpenSSL's to word.
    if (lines.size() == expected.size() &&
        lines[1].find(": no PEM private key") != std::string::npos) {
      // Keeps as many characters as the expected line has, so the comparison below covers the
      // program's own text and the file path. The size check comes first because lines[1] need not
      // exist.
      lines[1] = lines[1].substr(0, expected[1].size());
    }
    EXPECT_EQ(lines, expected) << result.err;
    for (Service s : {Service::Registrar, Service::Index, Service::Webhook, Service::Crm}) {
      EXPECT_TRUE(sandbox->requests(s).empty());
    }
    sandbox.reset();
  }
}

TEST_F(OAuthRunTest, SoapNamedOutrightIsTheDefaultLogin) {
  startFakes();
  runQuillmere(environment());
  const std::vector<std::string> byDefault = lines;
  // Both runs use the same sandbox, whose record keeps growing, so this count is also the index of
  // the second run's first request: after 12 requests it is requests[12].
  const std::size_t defaultRequests = sandbox->requests(Service::Crm).size();
  runQuillmere(environment({{"SALESFORCE_AUTH", "soap"}}));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const auto requests = sandbox->requests(Service::Crm);
  ASSERT_GT(requests.size(), defaultRequests);
  EXPECT_EQ(requests[defaultRequests].target, "//services/Soap/u/51.0");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], byDefault[1]);
}

}  // namespace
}  // namespace e2e
