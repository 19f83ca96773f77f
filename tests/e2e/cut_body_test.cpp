// An answer whose body stops before its Content-Length is no answer: the request failed, with
// its method and address, and nothing of the part that came is read.
#include "e2e.hpp"

namespace e2e {
namespace {

using fakes::Service;

class CutBodyTest : public RunTest {};

TEST_F(CutBodyTest, BodyShorterThanAnnouncedFailsItsRequestOnEveryPath) {
  startFakes();
  // The cases quote these addresses in their expected lines, so the fakes have to be running
  // before the table is built.
  const std::string registrar = sandbox->registrarURL();
  const std::string index = sandbox->indexURL();
  const std::string crm = sandbox->crmURL();
  // prefix selects the request to cut, by method and start of target; settings and arguments steer
  // the run onto the path that sends it.
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> settings;
    Service service;
    std::string prefix;
    std::string part;               // what comes of the body before the peer closes
    std::vector<std::string> tail;  // the last lines; "*" at the end: the line starts so
  };
  // The batch size of 5 is what makes the run use _bulk instead of one PUT for each document. The
  // index write ends in "*" early, since its document identifier is not pinned.
  const Case cases[] = {
      {"registrar list",
       {},
       {},
       Service::Registrar,
       "GET /v5/domain/domains",
       R"([{"id": "partial)",
       {"Get \"" + registrar + "/v5/domain/domains?per_page=1000\": transfer closed with *"}},
      {"CRM login",
       {},
       {},
       Service::Crm,
       "POST /services/Soap/u/",
       "<?xml version=\"1.0\"?><soapenv:Envelope><sessi",
       {"[salesforce] error occurred submitting request, Post \"" + crm +
            "//services/Soap/u/51.0\": transfer closed with *",
        "Erreur à l'authentification pour " + options.sfUser}},
      {"index write",
       {},
       {},
       Service::Index,
       "PUT /gandi-domains/",
       R"({"result":"crea)",
       {"Put \"" + index + "/gandi-domains/_doc/*"}},
      {"bulk",
       {},
       {{"QUILLMERE_BATCH_SIZE", "5"}},
       Service::Index,
       "POST /_bulk",
       R"({"errors":false,"items":[)",
       {"Post \"" + index + "/_bulk\": transfer closed with *"}},
      {"--check: index credentials",
       {"--check"},
       {},
       Service::Index,
       "GET /_security/_authenticate",
       R"({"username":"sandbox-es")",
       {"Get \"" + index + "/_security/_authenticate\": transfer closed with *"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault left over from a case whose request never came would otherwise disturb the next one.
    sandbox->clearFaults();
    // The status is 200, so the short body alone can make the request fail.
    sandbox->setFault(
        c.service, c.prefix,
        fakes::Fault{.status = 200, .body = c.part, .cutConnection = true, .times = 1});
    runQuillmere(environment(c.settings), test_support::RunOptions{.arguments = c.arguments});
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    ASSERT_GE(lines.size(), c.tail.size()) << result.err;
    for (std::size_t i = 0; i < c.tail.size(); ++i) {
      // Aligns the expected lines with the end of the log: with ten lines and two expected, i = 0
      // reads lines[8].
      const std::string& got = lines[lines.size() - c.tail.size() + i];
      const std::string& want = c.tail[i];
      // The star is removed and the rest compared as a prefix, because the transport's wording
      // after it may vary.
      if (want.back() == '*') {
        EXPECT_EQ(got.rfind(want.substr(0, want.size() - 1), 0), 0u) << got << "\n" << result.err;
      } else {
        EXPECT_EQ(got, want) << result.err;
      }
    }
    // Matters for the --check case: a 200 with half a body must not pass for accepted credentials.
    EXPECT_EQ(result.out.find("credentials accepted"), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace e2e
