// End-to-end runs of the real binary against the fake Teams webhook: the Workflows kind and its
// Adaptive Card, the kind setting, and a run without a webhook.
#include "e2e.hpp"

#include <algorithm>
#include <regex>

namespace e2e {
namespace {

using fakes::Service;

// Compared as whole lines, so a change of wording in the program's log has to be made here too.
const std::string kStart = "[INFO] Nouvelle execution pour quillmere";
const std::string kEnd = "[INFO] Traitement terminé pour quillmere";
const std::string kRefused = "Erreur lors de la notification dans Teams";
const std::string kNotSent = "Rapport non envoyé : TEAMS_URL n'est pas défini";

// Sums the requests recorded by these four fakes; a total of zero shows that a run stopped before
// it contacted one of them.
std::size_t totalRequests(const fakes::Sandbox& sandbox) {
  return sandbox.requests(Service::Registrar).size() + sandbox.requests(Service::Index).size() +
         sandbox.requests(Service::Webhook).size() + sandbox.requests(Service::Crm).size();
}

// The URL as the log shows it: its signature masked.
std::string masked(const std::string& url) { return url.substr(0, url.rfind("sig=")) + "sig=***"; }

// Adds nothing to RunTest but a suite name. The tests set options first, then call startFakes,
// then runQuillmere, and only after that read result and lines, which describe the latest run.
class TeamsTest : public RunTest {};

TEST_F(TeamsTest, WorkflowCardIsExactApartFromTheTimes) {
  options.teamsWorkflow = true;
  startFakes();
  runQuillmere(environment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // 202 with an empty body is acceptance: no line about Teams.
  EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", loginLine, kStart, kEnd}));

  // One post for each pass, domains first and certificates second. The count is an ASSERT because
  // the loop below indexes posts[0] and posts[1].
  const auto posts = sandbox->requests(Service::Webhook);
  ASSERT_EQ(posts.size(), 2u);
  // The position of the path in the connector URL is the length of scheme, host and port. Cutting
  // the Workflows URL at the same position works because both URLs share that origin.
  const std::size_t origin = sandbox->webhookURL().find("/webhookb2");
  const std::string target = sandbox->workflowURL().substr(origin);  // path and query, sig too
  // Captures the three values that differ from run to run, which must be adjacent and in this
  // order. The unit is a nested group, so for "12.5ms" m[3] is the whole "12.5ms" and m[4] only
  // "ms".
  static const std::regex times(
      R"re("Date de début","value":"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d)"\},)re"
      R"re(\{"title":"Date de fin","value":"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d)"\},)re"
      R"re(\{"title":"Durée","value":"([0-9.]+(ns|µs|ms|s))"\})re");
  const char* const titles[] = {"quillmere - Noms de domaines", "quillmere - Certificats SSL"};
  // Columns in the order of the card's facts: external objects, added in Salesforce, updated in
  // Salesforce, updated in Elasticsearch. The domain pass finds 3 objects, adds 3, updates none
  // and indexes 3.
  const char* const counts[][4] = {{"3", "3", "0", "3"}, {"2", "2", "0", "2"}};
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(titles[pass]);
    EXPECT_EQ(posts[pass].method, "POST");
    EXPECT_EQ(posts[pass].target, target);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(posts[pass].body, m, times)) << posts[pass].body;
    // The captured times go back into the expected text, so they are held to their format only,
    // while the rest, key order and spacing included, must match byte for byte.
    const std::string expected =
        R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.)"
        R"(adaptive","contentUrl":null,"content":{"$schema":"http://adaptivecards.io/schemas/)"
        R"(adaptive-card.json","type":"AdaptiveCard","version":"1.4","body":[{"type":"TextBlock",)"
        R"("text":"Résumé pour la tâche )" +
        std::string(titles[pass]) +
        R"(","weight":"Bolder","wrap":true},{"type":"FactSet","facts":[)"
        R"({"title":"Objets externes","value":")" +
        counts[pass][0] + R"("},{"title":"Objets ajoutés dans Salesforce","value":")" +
        counts[pass][1] + R"("},{"title":"Objets mis à jour dans Salesforce","value":")" +
        counts[pass][2] + R"("},{"title":"Objets mis à jour dans Elasticsearch","value":")" +
        counts[pass][3] + R"("},{"title":"Date de début","value":")" + m[1].str() +
        R"("},{"title":"Date de fin","value":")" + m[2].str() + R"("},{"title":"Durée","value":")" +
        m[3].str() + R"("}]}]}}]})";
    EXPECT_EQ(posts[pass].body, expected);
    // Starts false so that a missing header fails the test just as a wrong value does.
    bool contentType = false;
    for (const auto& [name, value] : posts[pass].headers) {
      if (name == "Content-Type") contentType = value == "application/json; charset=utf-8";
      EXPECT_NE(name, "Authorization");
    }
    EXPECT_TRUE(contentType);
  }
  EXPECT_EQ(sandbox->workflowMessages().size(), 2u);
  EXPECT_TRUE(sandbox->webhookMessages().empty());
}

TEST_F(TeamsTest, BothWorkflowsUrlShapesGetTheCard) {
  startFakes();
  for (const std::string& url : {sandbox->workflowURL(), sandbox->powerAutomateURL()}) {
    SCOPED_TRACE(url);
    // The fakes start once for both URLs and keep their messages, so each run is measured against
    // the count before it: 0 to 2, then 2 to 4.
    const std::size_t before = sandbox->workflowMessages().size();
    runQuillmere(environment({{"TEAMS_URL", url}}));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(lines.back(), kEnd);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kRefused), 0) << result.err;
    EXPECT_EQ(sandbox->workflowMessages().size(), before + 2);
  }
  EXPECT_TRUE(sandbox->webhookMessages().empty());
}

TEST_F(TeamsTest, AnyTwoHundredIsAcceptanceOtherStatusesAreRefusals) {
  struct Case {
    int status;
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {202, "", true},
      {200, "", true},
      {200, R"({"ok":true})", true},
      {204, "", true},
      {400, R"({"error":{"code":"InvalidRequestContent","message":"bad card"}})", false},
      {500, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    options.teamsWorkflow = true;
    // Started anew for each case, so the counts at the end of the loop body are those of a single
    // run.
    startFakes();
    // With times = 1 the fault answers the first post only, the domain pass's. The certificate
    // pass gets the fake's usual answer, which shows that a refusal does not stop the pass after
    // it.
    sandbox->setFault(
        Service::Webhook, "POST /workflows/",
        fakes::Fault{
            .status = c.status, .body = c.body, .contentType = "application/json", .times = 1});
    runQuillmere(environment());
    // A refusal is logged but leaves the exit status at 0, unlike the unreachable host in the next
    // test, which ends the run with 1.
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::vector<std::string> expected = {"No .env file to load", loginLine, kStart};
    if (!c.accepted) {
      // A refusal gives three lines in this order: the request with its status, the response body
      // on a line of its own (just "1" in the 500 case), then the Teams error.
      expected.push_back("Erreur pour la requete POST vers '" + masked(sandbox->workflowURL()) +
                         "' code de retour HTTP : " + std::to_string(c.status));
      expected.push_back(c.body);
      expected.push_back(kRefused);
    }
    expected.push_back(kEnd);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(sandbox->requests(Service::Webhook).size(), 2u);
    EXPECT_EQ(sandbox->workflowMessages().size(), 1u);  // the certificate pass's card
  }
}

TEST_F(TeamsTest, UnreachableWorkflowsWebhookLosesNoPassAfterOneMaskedLineEach) {
  startFakes();
  // The .invalid top-level domain is reserved and never resolves, so the post fails without an
  // HTTP status. The signature is a distinctive word that the search for a leak below can find.
  const std::string url =
      "https://prod-00.westeurope.logic.invalid:443/workflows/0a1b/triggers/manual/paths/"
      "invoke?api-version=2016-06-01&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=UnreachableSig";
  runQuillmere(environment({{"TEAMS_URL", url}}));
  EXPECT_EQ(result.exitStatus, 1);
  // The seven lines are the .env notice, the login, the start, one failed post per pass, the end
  // and the summary; the fixed indexes below rely on that count.
  ASSERT_EQ(lines.size(), 7u) << result.err;
  // Only the prefix is compared, because the reason after the colon comes from the system's
  // resolver or network.
  EXPECT_EQ(lines[3].rfind("Post \"" + masked(url) + "\": ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("Post \"" + masked(url) + "\": ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], kEnd);
  EXPECT_EQ(lines[6], "Rapport non envoyé dans Teams pour 2 passe(s) sur 2 : fin en erreur");
  // Searches the raw stderr rather than chosen lines, so the signature may not appear anywhere in
  // it.
  EXPECT_EQ(result.err.find("UnreachableSig"), std::string::npos);
  EXPECT_EQ(sandbox->requests(Service::Registrar).size(), 2u);  // the certificate pass ran
}

TEST_F(TeamsTest, TheSettingForcesEitherKind) {
  struct Case {
    std::string name;
    bool workflowUrl;
    std::string kind;
    bool cardSent;
  };
  // An empty kind leaves the choice to the shape of the URL; the last two cases set a kind that
  // contradicts the URL and must win over it.
  const Case cases[] = {
      {"connector URL", false, "", false},
      {"Workflows URL", true, "", true},
      {"connector URL forced to workflow", false, "workflow", true},
      {"Workflows URL forced to connector", true, "connector", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startFakes();
    const std::string url = c.workflowUrl ? sandbox->workflowURL() : sandbox->webhookURL();
    runQuillmere(environment({{"TEAMS_URL", url}, {"TEAMS_WEBHOOK_KIND", c.kind}}));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto posts = sandbox->requests(Service::Webhook);
    ASSERT_EQ(posts.size(), 2u);
    for (const auto& post : posts) {
      EXPECT_EQ(post.body.rfind(c.cardSent ? R"({"type":"message","attachments":[)"
                                           : R"({"title":"Résumé pour la tâche quillmere - )",
                                0),
                0u)
          << post.body;
    }
    // The fake takes on each path only the message of its own kind.
    const bool kindsMatch = c.cardSent == c.workflowUrl;
    // For a connector URL forced to workflow, cardSent is true and workflowUrl false, so the fake
    // answers 400 to both passes and the error appears twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kRefused), kindsMatch ? 0 : 2) << result.err;
    if (!kindsMatch) {
      ASSERT_GE(lines.size(), 4u);
      // The connector URL is expected as it stands. Without "sig=" in it, masked() would keep the
      // whole URL and append the mask to it.
      EXPECT_EQ(lines[3], "Erreur pour la requete POST vers '" +
                              (c.workflowUrl ? masked(url) : url) + "' code de retour HTTP : 400");
    }
  }
}

TEST_F(TeamsTest, UnknownKindIsRefusedBeforeAnyRequest) {
  startFakes();
  // Near misses: the value is compared exactly, with no folding of case and no trimming, so a lone
  // space does not count as empty.
  for (const std::string value : {"Workflow", "workflows", "adaptive", " ", "connector "}) {
    SCOPED_TRACE(value);
    runQuillmere(environment({{"TEAMS_WEBHOOK_KIND", value}}));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "No .env file to load",
                         "Valeur refusée pour TEAMS_WEBHOOK_KIND : \"" + value +
                             "\" (attendu : workflow, connector, ou vide pour le déduire de "
                             "TEAMS_URL)"}));
  }
  // Checked after the loop, so the zero covers all five runs against the same fakes.
  EXPECT_EQ(totalRequests(*sandbox), 0u);
}

TEST_F(TeamsTest, WithoutTeamsUrlBothPassesRunAndNothingIsPosted) {
  // Each of these values counts as no webhook, the well-formed URL included, and asking for the
  // workflow kind does not change that. Both passes still fill their indexes and the exit status
  // stays 0.
  for (const std::string value : {"<unset>", "", "https://teams.example.com/webhook/unset"}) {
    for (const std::string kind : {"", "workflow"}) {
      SCOPED_TRACE(value + " " + kind);
      startFakes();
      runQuillmere(environment({{"TEAMS_URL", value}, {"TEAMS_WEBHOOK_KIND", kind}}));
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", loginLine, kStart,
                                                 kNotSent, kNotSent, kEnd}));
      EXPECT_TRUE(sandbox->requests(Service::Webhook).empty());
      EXPECT_EQ(sandbox->indexDocuments("gandi-domains").size(), 3u);
      EXPECT_EQ(sandbox->indexDocuments("gandi-certs").size(), 2u);
    }
  }
}

}  // namespace
}  // namespace e2e
