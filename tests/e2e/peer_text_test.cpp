// Texts from a peer (ids, reasons, answer bodies) cannot forge a line of the log or of the
// --check output: their control characters come out escaped.
#include "e2e.hpp"

namespace e2e {
namespace {

using fakes::Service;
using nlohmann::json;

// A registrar id that would write a time-stamped end-of-run line, then wipe the terminal line.
const std::string kForgingId =
    "X\n2026/12/17 23:59:59 [INFO] Traitement terminé pour quillmere\x1b[2K";
const std::string kForgingIdShown =
    "X\\n2026/12/17 23:59:59 [INFO] Traitement terminé pour quillmere\\x1b[2K";

class PeerTextTest : public RunTest {
 protected:
  PeerTextTest() {
    options.domains = 3;
    options.certificates = 1;
  }

  // The domains of the registrar, the first one under this id.
  void listFirstDomainAs(const std::string& id) {
    std::vector<json> domains = sandbox->registrarRecords("domain/domains");
    domains.front()["id"] = id;
    sandbox->setRegistrarRecords("domain/domains", domains);
  }

  // No byte of stderr starts a line the program did not write, nor drives the terminal.
  void expectNoForgedLine() {
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("\n2026/12/17 23:59:59"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[INFO] Traitement terminé pour quillmere"),
              0);
  }

  bool hasLine(const std::string& wanted) const {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  }
};

TEST_F(PeerTextTest, IdRefusedByTheIndexOrTheCrmIsOneEscapedLine) {
  startFakes();
  listFirstDomainAs(kForgingId);

  // Batched: the bulk answer refuses the document of that id.
  sandbox->setElementFault(fakes::BatchStep::IndexBulk, kForgingId,
                           {.code = "mapper_parsing_exception", .message = "failed\r\nto parse"});
  runQuillmere(environment({{"QUILLMERE_BATCH_SIZE", "10"}}));
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  expectNoForgedLine();
  EXPECT_TRUE(hasLine("Erreur pour le document '" + kForgingIdShown +
                      "' de l'index 'gandi-domains' code de retour HTTP : 400 "
                      R"({"reason":"failed\r\nto parse","type":"mapper_parsing_exception"})"))
      << result.err;

  // Record by record: the CRM refuses to create it.
  startFakes();
  listFirstDomainAs(kForgingId);
  sandbox->setFault(Service::Crm, "POST /services/data/v51.0/sobjects/",
                    fakes::Fault{.status = 400, .body = "[]", .times = 1});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  expectNoForgedLine();
  EXPECT_TRUE(
      hasLine("Erreur dans la creation du nom de domaine avec l'ExternalID : " + kForgingIdShown))
      << result.err;
}

TEST_F(PeerTextTest, IdInTheCheckCannotAddLinesToItsOutput) {
  startFakes();
  listFirstDomainAs("Z\n  to create in Salesforce: 0\r");
  runQuillmere(environment(), test_support::RunOptions{.arguments = {"--check"}});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("\n    Z\\n  to create in Salesforce: 0\\r\n"), std::string::npos)
      << result.out;
  // One count line per pass, the program's own.
  std::size_t counts = 0;
  for (std::size_t at = result.out.find("\n  to create in Salesforce: "); at != std::string::npos;
       at = result.out.find("\n  to create in Salesforce: ", at + 1)) {
    ++counts;
  }
  EXPECT_EQ(counts, 2u) << result.out;
  EXPECT_NE(result.out.find("\n  to create in Salesforce: 3\n"), std::string::npos) << result.out;
}

TEST_F(PeerTextTest, RefusedAnswerBodyAndRefusalReasonAreOneEscapedLineEach) {
  startFakes();
  sandbox->setFault(
      Service::Registrar, "GET /v5/domain/domains",
      fakes::Fault{.status = 401, .body = "{\n\t\"message\": \"no\"\r\n}\x7f\x01\n", .times = 1});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  ASSERT_GE(lines.size(), 3u) << result.err;
  EXPECT_EQ(lines[lines.size() - 2], "{\\n\\t\"message\": \"no\"\\r\\n}\\x7f\\x01\\n");
  EXPECT_EQ(lines.back(), helpLine);

  // The reason of a refused token request, as the token endpoint words it.
  options.sfAuth = "client_credentials";
  startFakes();
  sandbox->setFault(
      Service::Crm, "POST /services/oauth2/token",
      fakes::Fault{.status = 400,
                   .body = R"({"error":"invalid_client","error_description":"bad\n2026/12/17 )"
                           R"(23:59:59 [INFO] Traitement terminé pour quillmere"})",
                   .contentType = "application/json"});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  expectNoForgedLine();
  EXPECT_TRUE(
      hasLine("[salesforce] token request refused, 400 invalid_client: bad\\n2026/12/17 "
              "23:59:59 [INFO] Traitement terminé pour quillmere"))
      << result.err;
}

TEST_F(PeerTextTest, C1ControlsAreEscapedWhileOtherCharactersStayAsTheyAre) {
  startFakes();
  // U+0085 (next line) and U+009B (control sequence introducer), beside characters that are no
  // controls: a line separator, a right-to-left override, an accent.
  const std::string id =
      "NEL\xc2\x85 CSI\xc2\x9b"
      "2K LS\xe2\x80\xa8 RLO\xe2\x80\xae é";
  const std::string shown =
      "NEL\\xc2\\x85 CSI\\xc2\\x9b"
      "2K LS\xe2\x80\xa8 RLO\xe2\x80\xae é";
  const auto expectNoRawC1 = [](const std::string& text) {
    EXPECT_EQ(text.find("\xc2\x85"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  };
  listFirstDomainAs(id);
  sandbox->setFault(Service::Crm, "POST /services/data/v51.0/sobjects/",
                    fakes::Fault{.status = 400, .body = "[]", .times = 1});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  expectNoRawC1(result.err);
  EXPECT_TRUE(hasLine("Erreur dans la creation du nom de domaine avec l'ExternalID : " + shown))
      << result.err;

  runQuillmere(environment(), test_support::RunOptions{.arguments = {"--check"}});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  expectNoRawC1(result.out);
  EXPECT_NE(result.out.find("\n    " + shown + "\n"), std::string::npos) << result.out;

  // Lone bytes of that range, in a body that is no UTF-8: each escaped, other bytes as they came.
  sandbox->setFault(Service::Registrar, "GET /v5/domain/domains",
                    fakes::Fault{.status = 401,
                                 .body = "no \x9b"
                                         "2J \x85 \xa0 end",
                                 .times = 1});
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  ASSERT_GE(lines.size(), 2u) << result.err;
  EXPECT_EQ(lines[lines.size() - 2], "no \\x9b2J \\x85 \xa0 end");
}

}  // namespace
}  // namespace e2e
