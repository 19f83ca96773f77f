// Redirects a credential must not follow: the SOAP login's body, a URL's password, and any
// request that left over HTTPS. The redirect answer is then a refused answer.
#include "e2e.hpp"
#include "raw_peer.hpp"

namespace e2e {
namespace {

using fakes::Service;

class RedirectTest : public RunTest {
 protected:
  explicit RedirectTest(bool tls = false) : RunTest(tls) {}

  // Short limits, so that a request that did follow into the silent host fails quickly.
  Env withShortLimits(std::map<std::string, std::string> overrides) const {
    overrides.emplace("QUILLMERE_IDLE_TIMEOUT", "2");
    overrides.emplace("QUILLMERE_REQUEST_TIMEOUT", "5");
    return environment(overrides);
  }

  // The login's body holds the password and the security token: a redirect of it, to another
  // host over plain HTTP or over the same scheme, is the login's refusal, and the other host
  // receives nothing.
  void expectSoapLoginRedirectRefused(int status) {
    startFakes();
    LoopbackListener elsewhere;
    ASSERT_TRUE(elsewhere.listening());
    sandbox->setFault(Service::Crm, "POST /services/Soap/u/",
                      fakes::Fault{.status = status,
                                   .location = elsewhere.url("http") + "/services/Soap/u/51.0",
                                   .times = 1});
    runQuillmere(withShortLimits({}));
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    ASSERT_GE(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[lines.size() - 2], "[salesforce] request failed, " + std::to_string(status));
    EXPECT_EQ(lines.back(), "Erreur à l'authentification pour " + options.sfUser);
    EXPECT_EQ(elsewhere.received(), "");
  }
};

class TlsRedirectTest : public RedirectTest {
 protected:
  TlsRedirectTest() : RedirectTest(true) {}
};

TEST_F(TlsRedirectTest, SoapLoginRedirectedToPlainHttpElsewhereIsRefusedAndNothingIsSent) {
  expectSoapLoginRedirectRefused(308);
}

TEST_F(RedirectTest, SoapLoginRedirectedOverTheSameSchemeIsRefusedAndNothingIsSent) {
  expectSoapLoginRedirectRefused(307);
}

TEST_F(TlsRedirectTest, HttpsRequestRedirectedToPlainHttpIsARefusedAnswer) {
  startFakes();
  LoopbackListener elsewhere;
  ASSERT_TRUE(elsewhere.listening());
  sandbox->setFault(Service::Registrar, "GET /v5/domain/domains",
                    fakes::Fault{.status = 302,
                                 .body = "moved",
                                 .location = elsewhere.url("http") + "/v5/domain/domains",
                                 .times = 1});
  runQuillmere(withShortLimits({}));
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  ASSERT_GE(lines.size(), 3u) << result.err;
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  // The client drops the body of a redirect it set out to follow: the refusal has none to show.
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Erreur pour la requete GET vers '" + sandbox->registrarURL() +
                          "/v5/domain/domains?per_page=1000' code de retour HTTP : 302",
                      "", helpLine}))
      << result.err;
  EXPECT_EQ(elsewhere.received(), "");
  // Nothing was written anywhere.
  EXPECT_TRUE(sandbox->requests(Service::Index).empty());
}

TEST_F(RedirectTest, RequestWhoseUrlHoldsAPasswordIsNotRedirected) {
  startFakes();
  LoopbackListener elsewhere;
  ASSERT_TRUE(elsewhere.listening());
  const std::string index = sandbox->indexURL();  // "http://127.0.0.1:port"
  const std::string withPassword =
      "http://" + options.esUser + ":url-pass-1234@" + index.substr(std::string("http://").size());
  sandbox->setFault(
      Service::Index, "PUT /gandi-domains/",
      fakes::Fault{
          .status = 307, .location = elsewhere.url("http") + "/gandi-domains/_doc/x", .times = 1});
  runQuillmere(withShortLimits({{"ELASTICSEARCH_URL", withPassword}}));
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  ASSERT_GE(lines.size(), 3u) << result.err;
  const std::string shown = "http://" + options.esUser + ":***@" +
                            index.substr(std::string("http://").size()) + "/gandi-domains/_doc/";
  EXPECT_EQ(lines[lines.size() - 3].rfind("Erreur pour la requete PUT vers '" + shown, 0), 0u)
      << result.err;
  EXPECT_NE(lines[lines.size() - 3].find("' code de retour HTTP : 307"), std::string::npos);
  EXPECT_EQ(lines.back(), helpLine);
  EXPECT_EQ(elsewhere.received(), "");
  EXPECT_EQ(result.err.find("url-pass-1234"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace e2e
