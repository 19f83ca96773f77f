// Retries (QUILLMERE_RETRIES) against the fakes: each transient failure is gone through with one
// line per retry and leaves the end state of a clean run; what must not go again does not.
// The runs set QUILLMERE_RETRY_MAX_WAIT=0 and the fakes answer "Retry-After: 0", so that no
// test waits; the waits themselves are checked in the unit tests, on an injected clock.
#include "fault_matrix.hpp"

#include <functional>

namespace e2e {
namespace {

using fakes::Service;

// Start of the log line written before a request goes again. retryLines keys on it, so a change in
// the program's wording must be made here too, or the tests that expect no retry would pass
// without checking anything.
const std::string kRetryLine = "Nouvel essai ";
// Three retries make four attempts, which is why the first retry is logged as "2/4". The zero
// maximum wait gives the "dans 0.000 s" in the expected lines.
const std::map<std::string, std::string> kRetriesOn = {{"QUILLMERE_RETRIES", "3"},
                                                       {"QUILLMERE_RETRY_MAX_WAIT", "0"}};

// Kept free of line breaks: the test with retries off compares this body with one whole log line.
const char* const kUnavailableShards =
    R"({"error":{"type":"unavailable_shards_exception","reason":"primary shard is not active"},)"
    R"("status":503})";

// A retry line: its start up to the cause, and the cause's start ("" for any).
struct RetryLine {
  // Must match from the first character of the logged line.
  std::string head;
  // Looked for anywhere after the head, not just right behind it, so a head may stop before a part
  // that varies, such as a document id.
  std::string cause;
};

// Keeps the log's order, and takes a line only when the prefix stands at its very start, not when
// it is quoted further on.
std::vector<std::string> retryLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.rfind(kRetryLine, 0) == 0) out.push_back(line);
  }
  return out;
}

class RetryRunTest : public RunTest {
 protected:
  RetryRunTest() : RunTest(true) { prepareOptions(options); }

  // The end state a run without any fault leaves, with these settings.
  EndState cleanEndState(const std::map<std::string, std::string>& settings) {
    // Uses the fixture's own sandbox, result and lines, so a test calls this before it starts its
    // own fakes; whatever an earlier run left there is replaced.
    startFakes();
    runQuillmere(environment(settings));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // The state has to be read before the reset, which destroys the sandbox it comes from.
    EndState state = endState(*sandbox);
    sandbox.reset();
    return state;
  }

  std::map<std::string, std::string> withRetries(std::map<std::string, std::string> settings) {
    // insert leaves existing keys alone, so a test that passes its own QUILLMERE_RETRIES or
    // QUILLMERE_RETRY_MAX_WAIT keeps that value.
    settings.insert(kRetriesOn.begin(), kRetriesOn.end());
    return settings;
  }
};

// Runs each case twice, first clean and without retries, then with the faults and retries on, and
// compares what the two runs left in the fakes. The log is checked afterwards, so a case that
// reached the right state without the expected retries still fails.
TEST_F(RetryRunTest, EachTransientFailureIsGoneThroughToTheEndStateOfACleanRun) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    std::function<void(fakes::Sandbox&)> inject;
    // Built from the live sandbox, because the URLs in the lines belong to the fakes of that run.
    std::function<std::vector<RetryLine>(const fakes::Sandbox&)> expected;
  };
  const auto domainList = [](const fakes::Sandbox& sb) {
    return "Nouvel essai 2/4 pour la requete GET vers '" + sb.registrarURL() +
           "/v5/domain/domains?per_page=1000' dans 0.000 s : ";
  };
  const Case cases[] = {
      {"registrar 429 with Retry-After",
       {},
       [](fakes::Sandbox& sb) {
         sb.setFault(Service::Registrar, "GET /v5/domain/domains",
                     fakes::Fault{.status = 429,
                                  .body = R"({"code":429,"message":"Too Many Requests"})",
                                  .headers = {{"Retry-After", "0"}},
                                  .times = 1});
       },
       [&](const fakes::Sandbox& sb) {
         return std::vector<RetryLine>{{domainList(sb), "code de retour HTTP 429"}};
       }},
      {"connection reset on the registrar",
       {},
       [](fakes::Sandbox& sb) {
         sb.setFault(Service::Registrar, "GET /v5/domain/domains",
                     fakes::Fault{.resetConnection = true, .times = 1});
       },
       [&](const fakes::Sandbox& sb) {
         // The cause stays open, as the wording for a broken connection is not pinned; an empty
         // cause matches any line at least as long as its head.
         return std::vector<RetryLine>{{domainList(sb), ""}};
       }},
      {"index 503 on a document PUT",
       {},
       [](fakes::Sandbox& sb) {
         // The fault is set on the path prefix, so it hits whichever document is put first; the
         // expected head therefore stops before the id.
         sb.setFault(Service::Index, "PUT /gandi-domains/",
                     fakes::Fault{.status = 503, .body = kUnavailableShards, .times = 1});
       },
       [](const fakes::Sandbox& sb) {
         return std::vector<RetryLine>{{"Nouvel essai 2/4 pour la requete PUT vers '" +
                                            sb.indexURL() + "/gandi-domains/_doc/",
                                        "code de retour HTTP 503"}};
       }},
      {"bulk item 429",
       {{"QUILLMERE_BATCH_SIZE", "2"}},
       [](fakes::Sandbox& sb) {
         // Only one document inside the bulk answer is refused. The expected line therefore counts
         // 1 document although the batch size is 2.
         sb.setElementFault(fakes::BatchStep::IndexBulk,
                            sb.registrarRecords("domain/domains")[1]["id"],
                            fakes::ElementFault{.code = "es_rejected_execution_exception",
                                                .message = "rejected execution",
                                                .status = 429,
                                                .times = 1});
       },
       [](const fakes::Sandbox& sb) {
         return std::vector<RetryLine>{{"Nouvel essai 2/4 pour la requete POST vers '" +
                                            sb.indexURL() + "/_bulk' dans 0.000 s : ",
                                        "code de retour HTTP 429 pour 1 document(s)"}};
       }},
      {"webhook 429 then 503",
       {},
       [](fakes::Sandbox& sb) {
         sb.setFault(Service::Webhook, "POST ",
                     fakes::Fault{.status = 429,
                                  .body = "Too many requests",
                                  .headers = {{"Retry-After", "0"}},
                                  .times = 1});
         // Both faults wait on the same requests and count once each, so one report needs three
         // attempts, logged as 2/4 and 3/4. The other pass's report then goes through at once and
         // adds no line.
         sb.setFault(Service::Webhook, "POST ", fakes::Fault{.status = 503, .times = 1});
       },
       [](const fakes::Sandbox& sb) {
         const std::string post = " pour la requete POST vers '" + sb.webhookURL() + "' dans ";
         // The cause field carries the delay here, so the lines prove that neither retry waited
         // but not which status led to it.
         return std::vector<RetryLine>{{"Nouvel essai 2/4" + post, "0.000 s : "},
                                       {"Nouvel essai 3/4" + post, "0.000 s : "}};
       }},
      {"every transient failure at once, record by record",
       {},
       [](fakes::Sandbox& sb) { sb.setTransientFaults(0); },
       [](const fakes::Sandbox&) { return std::vector<RetryLine>(5); }},
      {"every transient failure at once, batched",
       {{"QUILLMERE_BATCH_SIZE", "2"}},
       [](fakes::Sandbox& sb) { sb.setTransientFaults(0); },
       [](const fakes::Sandbox&) { return std::vector<RetryLine>(5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clean run gets the same settings, batch size included, so that record by record is
    // compared with record by record and batched with batched.
    const EndState clean = cleanEndState(c.settings);
    startFakes();
    // Faults live in the sandbox, so they go in after startFakes and before the run.
    c.inject(*sandbox);
    runQuillmere(environment(withRetries(c.settings)));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(endState(*sandbox), clean);

    const std::vector<RetryLine> wanted = c.expected(*sandbox);
    const std::vector<std::string> got = retryLines(lines);
    // Guards the indexing below. For the cases with five blank entries this count is the whole
    // check, since a blank head and cause match any retry line.
    ASSERT_EQ(got.size(), wanted.size()) << result.err;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rfind(wanted[i].head, 0), 0u) << got[i] << "\nwanted: " << wanted[i].head;
      EXPECT_NE(got[i].find(wanted[i].cause, wanted[i].head.size()), std::string::npos)
          << got[i] << "\nwanted cause: " << wanted[i].cause;
    }
    sandbox.reset();
  }
}

TEST_F(RetryRunTest, OnlyTheRefusedItemsOfABulkRequestGoAgain) {
  startFakes();
  const std::string refused = sandbox->registrarRecords("domain/domains")[1]["id"];
  // Refused twice and accepted the third time, which stays within the four attempts allowed.
  sandbox->setElementFault(
      fakes::BatchStep::IndexBulk, refused,
      fakes::ElementFault{.code = "es_rejected_execution_exception", .status = 429, .times = 2});
  runQuillmere(environment(withRetries({{"QUILLMERE_BATCH_SIZE", "2"}})));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  std::vector<std::vector<std::string>> bulkIds;
  for (const auto& request : sandbox->requests(Service::Index)) {
    if (request.target != "/_bulk") continue;
    // One list of ids per bulk request, in the order sent. The reference is used only until the
    // next emplace_back, which may move the lists.
    std::vector<std::string>& ids = bulkIds.emplace_back();
    // A bulk body alternates an action line and a document line, each ended by a newline, the last
    // one too. With an action's newline at 10 and its document's at 31, the next action starts at
    // 32.
    for (std::size_t at = 0; at < request.body.size();) {
      const std::size_t end = request.body.find('\n', at);
      ids.push_back(nlohmann::json::parse(request.body.substr(at, end - at))["index"]["_id"]);
      at = request.body.find('\n', end + 1) + 1;
    }
  }
  // The first chunk, its refused document twice alone, then the other chunks.
  ASSERT_GE(bulkIds.size(), 3u);
  EXPECT_EQ(bulkIds[0].size(), 2u);
  EXPECT_EQ(bulkIds[1], std::vector<std::string>{refused});
  EXPECT_EQ(bulkIds[2], std::vector<std::string>{refused});
  EXPECT_EQ(retryLines(lines).size(), 2u) << result.err;
  EXPECT_TRUE(sandbox->indexDocuments("gandi-domains").contains(refused));
}

// The server asks for 5 seconds and the maximum is 0, so the run gives up at once although three
// retries are allowed, rather than going again earlier than asked.
TEST_F(RetryRunTest, ARetryAfterBeyondTheMaximumEndsTheRetriesAsWithout) {
  startFakes();
  sandbox->setFault(
      Service::Registrar, "GET /v5/domain/domains",
      fakes::Fault{
          .status = 429, .body = "slow down", .headers = {{"Retry-After", "5"}}, .times = 1});
  runQuillmere(environment(withRetries({})));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(retryLines(lines).empty()) << result.err;
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 3, lines.end()),
      (std::vector<std::string>{"Erreur pour la requete GET vers '" + sandbox->registrarURL() +
                                    "/v5/domain/domains?per_page=1000' code de retour "
                                    "HTTP : 429",
                                "slow down", helpLine}));
  // One request in all: no second attempt, and no certificate list asked for after the failure.
  EXPECT_EQ(sandbox->requests(Service::Registrar).size(), 1u);
}

// A creation whose answer was a failure may have created the record: it is never sent again,
// in either mode, and the run stops as it does without retries.
TEST_F(RetryRunTest, ACreationThatReachedTheCrmIsNotSentAgain) {
  for (const std::string size : {"0", "2"}) {
    SCOPED_TRACE("QUILLMERE_BATCH_SIZE=" + size);
    startFakes();
    // Record by record and batched creations use different endpoints, so the fault must follow the
    // mode or it would never be met.
    const std::string creations = size == "0" ? "POST /services/data/v51.0/sobjects/"
                                              : "POST /services/data/v51.0/composite/sobjects";
    // The same status is retried for an index PUT and for a report; here the kind of request
    // decides, not the code.
    sandbox->setFault(Service::Crm, creations,
                      fakes::Fault{.status = 503, .body = kHtmlBody, .times = 1});
    runQuillmere(environment(withRetries({{"QUILLMERE_BATCH_SIZE", size}})));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(retryLines(lines).empty()) << result.err;
    std::size_t posts = 0;
    for (const auto& request : sandbox->requests(Service::Crm)) {
      if (request.method == "POST" && request.target.find("/services/data/") != std::string::npos) {
        ++posts;
      }
    }
    // A single post shows both that the creation was not repeated and that no further record was
    // tried after it.
    EXPECT_EQ(posts, 1u);
    sandbox.reset();
  }
}

TEST_F(RetryRunTest, WithRetriesOffATransientFailureStandsAsBefore) {
  startFakes();
  sandbox->setFault(Service::Index, "PUT /gandi-domains/",
                    fakes::Fault{.status = 503, .body = kUnavailableShards, .times = 1});
  // The maximum wait alone does not turn retries on: withRetries is left out on purpose.
  runQuillmere(environment({{"QUILLMERE_RETRY_MAX_WAIT", "0"}}));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(retryLines(lines).empty()) << result.err;
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], kUnavailableShards);
  EXPECT_EQ(sandbox->requests(Service::Registrar).size(), 1u);  // the certificate pass is lost
}

// An unreachable webhook is tried again like any report post, then costs no pass.
TEST_F(RetryRunTest, AnUnreachableWebhookIsTriedAgainThenLosesNoPass) {
  startFakes();
  const std::string closed = "https://127.0.0.1:" + std::to_string(closedPort()) + "/webhook";
  runQuillmere(environment(withRetries({{"TEAMS_URL", closed}})));
  EXPECT_EQ(result.exitStatus, 1);
  // Three retries for each of the two passes.
  EXPECT_EQ(retryLines(lines).size(), 6u) << result.err;  // three per pass
  ASSERT_GE(lines.size(), 2u);
  // The job reaches its normal closing line first; the lost reports only turn the exit status into
  // an error at the very end.
  EXPECT_EQ(lines[lines.size() - 2], "[INFO] Traitement terminé pour quillmere");
  EXPECT_EQ(lines.back(), "Rapport non envoyé dans Teams pour 2 passe(s) sur 2 : fin en erreur");
  EXPECT_EQ(sandbox->indexDocuments("gandi-certs").size(),
            sandbox->registrarRecords("certificate/issued-certs").size());
}

// The line of a retried Workflows post hides the webhook's signature.
TEST_F(RetryRunTest, TheRetryLineMasksTheWebhookSignature) {
  // A value distinctive enough that finding it anywhere in the error output means the signature
  // leaked.
  options.workflowSig = "RETRY-5ecret-sig";
  options.teamsWorkflow = true;
  startFakes();
  sandbox->setFault(Service::Webhook, "POST /workflows/", fakes::Fault{.status = 502, .times = 1});
  runQuillmere(environment(kRetriesOn));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<std::string> got = retryLines(lines);
  ASSERT_EQ(got.size(), 1u) << result.err;
  const std::string url = sandbox->workflowURL();
  // Cuts the real URL just before its signature and puts the mask there, which relies on sig being
  // the last parameter.
  EXPECT_EQ(got[0], "Nouvel essai 2/4 pour la requete POST vers '" +
                        url.substr(0, url.rfind("sig=")) +
                        "sig=***' dans 0.000 s : code de retour HTTP 502");
  EXPECT_EQ(result.err.find("RETRY-5ecret-sig"), std::string::npos);
  // One message per pass: the report that met the 502 did arrive on its second attempt.
  EXPECT_EQ(sandbox->workflowMessages().size(), 2u);
}

}  // namespace
}  // namespace e2e
