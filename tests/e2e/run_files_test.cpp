// What a run leaves for monitoring: the summary file, the metrics file, and the journal's
// priority on each line; checked against what the fakes received.
#include "fault_matrix.hpp"

#include <fstream>
#include <regex>
#include <sstream>

namespace e2e {
namespace {

// Copies the file's bytes unchanged. A path that cannot be opened gives an empty string rather
// than an error, so a missing summary shows up as a parse exception in summary(), and a missing
// metrics file as NaN from sample().
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The value of one sample of the metrics text, or NaN when absent.
double sample(const std::string& metrics, const std::string& nameAndLabels) {
  std::istringstream lines(metrics);
  for (std::string line; std::getline(lines, line);) {
    // The added space makes the match end at the full name: "quillmere_requests" does not match
    // "quillmere_requests{service=...}". Lines starting with "# HELP" or "# TYPE" fail the same
    // test. std::stod skips the space left in front, so "quillmere_last_run_success 1" gives 1.
    if (line.starts_with(nameAndLabels + " ")) return std::stod(line.substr(nameAndLabels.size()));
  }
  // NaN equals nothing, itself included, so an EXPECT_EQ on an absent sample fails even when both
  // sides are absent.
  return std::nan("");
}

class RunFilesTest : public RunTest {
 protected:
  // The two sizes differ on purpose of the checks: a count filed under the wrong pass gives 2 for
  // 3 or 3 for 2. A test that wants other options sets them before startFakes().
  RunFilesTest() {
    options.domains = 3;
    options.certificates = 2;
  }

  // Takes its map by value and adds the two paths to it, replacing entries of the same names. The
  // result is a set of overrides for environment(), not a whole environment.
  std::map<std::string, std::string> withFiles(std::map<std::string, std::string> env = {}) {
    env["QUILLMERE_SUMMARY_FILE"] = summaryPath;
    env["QUILLMERE_METRICS_FILE"] = metricsPath;
    return env;
  }

  // Parsed afresh on each call, so it shows the latest run that wrote the file. An absent or
  // malformed file throws, which ends the test as a failure.
  nlohmann::json summary() const { return nlohmann::json::parse(readFile(summaryPath)); }
  std::string metrics() const { return readFile(metricsPath); }

  // The requests each fake received, as the summary names the services.
  nlohmann::json requestsReceived() const {
    // These are totals since the sandbox started, not for one run. They equal a summary's figures
    // only when the sandbox has served a single run; a test with several runs has to subtract an
    // earlier snapshot.
    return {{"registrar", sandbox->requests(fakes::Service::Registrar).size()},
            {"crm", sandbox->requests(fakes::Service::Crm).size()},
            {"index", sandbox->requests(fakes::Service::Index).size()},
            {"webhook", sandbox->requests(fakes::Service::Webhook).size()}};
  }

  // The last line the run wrote, without its time stamp: the one that ended it.
  std::string lastLine() const { return lines.empty() ? "" : lines.back(); }

  // The base class is built first, so workDir is already set here. Nothing here creates the state
  // directory: tests using these paths create it before the run, since the run fails when its file
  // cannot be written.
  std::string summaryPath = workDir + "/state/summary.json";
  std::string metricsPath = workDir + "/state/quillmere.prom";
};

TEST_F(RunFilesTest, CleanRunRecordsWhatEachServiceReceived) {
  // Both batch sizes must leave the same record counts. The number of requests may differ between
  // them, so it is compared with the fakes and not with a constant.
  for (const std::string batch : {"0", "50"}) {
    SCOPED_TRACE("QUILLMERE_BATCH_SIZE=" + batch);
    startFakes();
    std::filesystem::create_directories(workDir + "/state");
    runQuillmere(environment(withFiles({{"QUILLMERE_BATCH_SIZE", batch}})));
    ASSERT_EQ(result.exitStatus, 0) << result.err;

    const nlohmann::json s = summary();
    EXPECT_EQ(s["version"], 1);
    EXPECT_EQ(s["status"], "ok");
    EXPECT_EQ(s["exit_code"], 0);
    EXPECT_TRUE(s["failure"].is_null());
    EXPECT_TRUE(std::regex_match(s["started_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // Comparing text is enough: the start time was just matched against a fixed-width form,
    // running from year down to second, which sorts as time does. Equality is allowed because a
    // short run can end within the second it began.
    EXPECT_LE(s["started_at"].get<std::string>(), s["finished_at"].get<std::string>());
    EXPECT_GE(s["duration_seconds"].get<double>(), 0.0);
    ASSERT_EQ(s["passes"].size(), 2u);
    const std::pair<std::string, int> passes[] = {{"domains", 3}, {"certificates", 2}};
    for (std::size_t i = 0; i < 2; ++i) {
      const nlohmann::json& pass = s["passes"][i];
      EXPECT_EQ(pass["name"], passes[i].first);
      EXPECT_EQ(pass["listed"], passes[i].second);
      EXPECT_EQ(pass["created"], passes[i].second);
      EXPECT_EQ(pass["updated"], 0);
      EXPECT_EQ(pass["refused_updates"], 0);
      EXPECT_EQ(pass["refused_creations"], 0);
      EXPECT_EQ(pass["indexed"], passes[i].second);
      EXPECT_EQ(pass["report"], "sent");
      // The key is absent, not zero, unless QUILLMERE_SKIP_UNCHANGED is set;
      // UnchangedRecordsAreCountedWhenLeftAlone covers the other side.
      EXPECT_FALSE(pass.contains("unchanged"));
    }
    EXPECT_EQ(s["requests"], requestsReceived());
    EXPECT_EQ(s["retries"], 0);
    EXPECT_EQ(s["crm_api_usage"]["limit"], options.crmApiLimit);
    EXPECT_EQ(s["crm_api_usage"]["used"], sandbox->counters()["CRM API calls"]);

    const std::string m = metrics();
    EXPECT_EQ(sample(m, "quillmere_last_run_success"), 1);
    // A successful run stamps both samples with the same time. Were both missing, the comparison
    // of two NaN values would still fail.
    EXPECT_EQ(sample(m, "quillmere_last_success_timestamp_seconds"),
              sample(m, "quillmere_last_run_timestamp_seconds"));
    EXPECT_EQ(sample(m, R"(quillmere_records{pass="domains",outcome="created"})"), 3);
    EXPECT_EQ(sample(m, R"(quillmere_records{pass="certificates",outcome="indexed"})"), 2);
    // The summary's figure was matched with the fake's own count above, so this ties the metrics
    // to what was really received.
    EXPECT_EQ(sample(m, R"(quillmere_requests{service="registrar"})"),
              s["requests"]["registrar"].get<double>());
    EXPECT_EQ(sample(m, R"(quillmere_requests{service="crm"})"),
              s["requests"]["crm"].get<double>());
    EXPECT_EQ(sample(m, "quillmere_crm_api_limit"), options.crmApiLimit);
    // The fakes' counts are totals, and the records created in this round would turn the next
    // round's creations into updates, so each batch size gets its own sandbox.
    sandbox.reset();
  }
}

TEST_F(RunFilesTest, RefusedUpdatesAreCountedAndTheRunStillSucceeds) {
  options.crmPresentRatio = 1;  // every record exists: each is an update, and each is refused
  startFakes();
  // With no .times the fault lasts for the whole run, hitting the three domain updates and then
  // the two certificate updates.
  sandbox->setFault(fakes::Service::Crm, "PATCH /services/data/v51.0/sobjects/",
                    {.status = 400,
                     .body = R"([{"message":"refused","errorCode":"FIELD_CUSTOM_VALIDATION_)"
                             R"(EXCEPTION","fields":[]}])",
                     .contentType = "application/json"});
  std::filesystem::create_directories(workDir + "/state");
  runQuillmere(environment(withFiles()));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const nlohmann::json s = summary();
  EXPECT_EQ(s["status"], "ok");
  EXPECT_EQ(s["passes"][0]["refused_updates"], 3);
  EXPECT_EQ(s["passes"][0]["updated"], 0);
  EXPECT_EQ(s["passes"][1]["refused_updates"], 2);
  EXPECT_EQ(s["requests"], requestsReceived());
  // The metrics use the outcome "refused" where the summary has separate keys for updates and
  // creations. No creation happens here, so 3 is the count of refused domain updates.
  EXPECT_EQ(sample(metrics(), R"(quillmere_records{pass="domains",outcome="refused"})"), 3);
}

// Each service stopping the run leaves a failed summary naming it and the line that ended it.
TEST_F(RunFilesTest, AStoppedRunNamesTheServiceAndItsLine) {
  struct Case {
    std::string service;
    std::map<std::string, std::string> overrides;
    std::string faultPrefix;  // empty: no fault
    fakes::Service faulted = fakes::Service::Crm;
    // Number of entries expected under "passes". As it follows the defaulted member in the
    // aggregate, rows must spell out a faulted service even when no fault is set.
    std::size_t passes;
  };
  // Posting to this address fails at the connection, with no HTTP answer at all, unlike the 500
  // answers of the other rows.
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());
  // A pass is listed once it has begun, finished or not. A failed CRM login comes before the
  // passes, giving 0; a failed CRM query or index write stops the first pass, giving 1; a failed
  // certificate listing stops the second, giving 2. The unreachable webhook lets both passes run.
  const Case cases[] = {
      {"settings", {{"QUILLMERE_BATCH_SIZE", "many"}}, "", fakes::Service::Crm, 0},
      {"lock", {{"QUILLMERE_LOCK_FILE", "missing/dir/quillmere.lock"}}, "", fakes::Service::Crm, 0},
      {"crm", {}, "POST /services/Soap/u/", fakes::Service::Crm, 0},
      {"registrar", {}, "GET /v5/certificate/issued-certs", fakes::Service::Registrar, 2},
      {"crm", {}, "GET /services/data/v51.0/query", fakes::Service::Crm, 1},
      {"index", {}, "PUT /gandi-domains/", fakes::Service::Index, 1},
      {"webhook", {{"TEAMS_URL", closed + "/webhook"}}, "", fakes::Service::Crm, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.faultPrefix);
    startFakes();
    // An empty prefix must not reach setFault(): it would match every request to the service, as
    // AFailedRunKeepsTheLastSuccessTime relies on, and the settings, lock and webhook rows would
    // fail at the CRM instead.
    if (!c.faultPrefix.empty()) {
      sandbox->setFault(c.faulted, c.faultPrefix, {.status = 500, .body = "down"});
    }
    std::filesystem::create_directories(workDir + "/state");
    runQuillmere(environment(withFiles(c.overrides)));
    ASSERT_EQ(result.exitStatus, 1) << result.err;

    const nlohmann::json s = summary();
    EXPECT_EQ(s["status"], "failed");
    EXPECT_EQ(s["exit_code"], 1);
    EXPECT_EQ(s["failure"]["service"], c.service);
    EXPECT_EQ(s["failure"]["message"], lastLine());
    EXPECT_EQ(s["passes"].size(), c.passes);
    nlohmann::json sent = requestsReceived();
    // A request counts when it is sent, whether or not a connection took it.
    if (c.service == "webhook") sent["webhook"] = 2;
    EXPECT_EQ(s["requests"], sent);
    EXPECT_EQ(sample(metrics(), "quillmere_last_run_success"), 0);
    sandbox.reset();
  }
}

// Three runs share one sandbox and one metrics file: failed, successful, failed. The order
// matters, since each run has to take the last success time from the file the one before it left.
TEST_F(RunFilesTest, AFailedRunKeepsTheLastSuccessTime) {
  startFakes();
  std::filesystem::create_directories(workDir + "/state");
  // A previous run's file, as the collector last read it.
  std::ofstream(metricsPath) << "# HELP quillmere_last_success_timestamp_seconds x\n"
                                "# TYPE quillmere_last_success_timestamp_seconds gauge\n"
                                "quillmere_last_success_timestamp_seconds 1765000000\n";
  // The empty prefix matches every registrar request, so the run stops at its first listing.
  sandbox->setFault(fakes::Service::Registrar, "", {.status = 500, .body = "down"});
  runQuillmere(environment(withFiles()));
  ASSERT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_EQ(sample(metrics(), "quillmere_last_success_timestamp_seconds"), 1765000000);
  EXPECT_EQ(sample(metrics(), "quillmere_last_run_success"), 0);

  sandbox->clearFaults();
  runQuillmere(environment(withFiles()));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const double succeeded = sample(metrics(), "quillmere_last_success_timestamp_seconds");
  // The samples are in epoch seconds, so this needs the machine's clock to be past the seeded
  // value.
  EXPECT_GT(succeeded, 1765000000);

  sandbox->setFault(fakes::Service::Registrar, "", {.status = 500, .body = "down"});
  runQuillmere(environment(withFiles()));
  ASSERT_EQ(result.exitStatus, 1) << result.err;
  // The value to keep is now the second run's, not the seeded one, which shows that the file is
  // read again on each run.
  EXPECT_EQ(sample(metrics(), "quillmere_last_success_timestamp_seconds"), succeeded);
}

TEST_F(RunFilesTest, RemovedRecordsAreCountedAndAHeldGuardFailsAtTheRegistrar) {
  startFakes();
  std::filesystem::create_directories(workDir + "/state");
  runQuillmere(environment(withFiles()));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_FALSE(summary()["passes"][0].contains("removed"));
  sandbox->removeRegistrarRecords("domain/domains", 1);
  // Snapshot of the running totals, subtracted below to isolate the second run.
  const nlohmann::json before = requestsReceived();

  // One of three domains is gone, about 33 %, which is under the limit of 50 set here but would be
  // over the default of 10.
  runQuillmere(
      environment(withFiles({{"QUILLMERE_GONE", "delete"}, {"QUILLMERE_GONE_MAX", "50"}})));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(summary()["passes"][0]["removed"], 1);
  EXPECT_EQ(summary()["passes"][1]["removed"], 0);
  // This run's requests, the listing and deletions included.
  nlohmann::json sent = requestsReceived();
  // The structured binding refers into the JSON object, so this rewrites sent in place: a service
  // at 2 before and 5 now is left with 3.
  for (auto& [service, count] : sent.items()) count = count.get<int>() - before[service].get<int>();
  EXPECT_EQ(summary()["requests"], sent);
  EXPECT_EQ(sample(metrics(), R"(quillmere_records{pass="domains",outcome="removed"})"), 1);

  // One of the two domains left would go: more than the default 10 %.
  sandbox->removeRegistrarRecords("domain/domains", 1);
  runQuillmere(environment(withFiles({{"QUILLMERE_GONE", "delete"}})));
  ASSERT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_EQ(summary()["failure"]["service"], "registrar");
  EXPECT_EQ(summary()["failure"]["message"], lastLine());
  // The key is present because removal is switched on, and zero because the guard stopped the run
  // before it deleted anything.
  EXPECT_EQ(summary()["passes"][0]["removed"], 0);
}

TEST_F(RunFilesTest, UnchangedRecordsAreCountedWhenLeftAlone) {
  startFakes();
  std::filesystem::create_directories(workDir + "/state");
  // The first run creates the records and the second finds them as it left them. Only the second
  // run's files are read below, as it overwrites the first's.
  for (int run = 0; run < 2; ++run) {
    runQuillmere(environment(withFiles({{"QUILLMERE_SKIP_UNCHANGED", "1"}})));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
  }
  const nlohmann::json domains = summary()["passes"][0];
  EXPECT_EQ(domains["unchanged"], 3);
  EXPECT_EQ(domains["updated"], 0);
  EXPECT_FALSE(domains.contains("removed"));
  EXPECT_EQ(sample(metrics(), R"(quillmere_records{pass="domains",outcome="unchanged"})"), 3);
}

TEST_F(RunFilesTest, PromtoolAcceptsTheMetrics) {
  const std::string promtool = "/usr/bin/promtool";
  // A missing tool fails the test instead of skipping it, so the format check cannot drop out
  // unnoticed.
  ASSERT_TRUE(std::filesystem::exists(promtool)) << "scripts/deps installs the prometheus package";
  startFakes();
  std::filesystem::create_directories(workDir + "/state");
  // The clean run has to come first: the fault is not cleared, so in the other order it would
  // break both runs.
  for (const bool fails : {false, true}) {
    if (fails) sandbox->setFault(fakes::Service::Index, "", {.status = 500, .body = "down"});
    runQuillmere(environment(withFiles()));
    ASSERT_EQ(result.exitStatus, fails ? 1 : 0) << result.err;
    // The command takes the metrics on standard input, hence a shell to do the redirection.
    const test_support::ProcessResult checked = test_support::runProcess(
        "/bin/sh", workDir, {},
        {.arguments = {"-c", promtool + " check metrics < " + metricsPath}});
    EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err << metrics();
  }
}

TEST_F(RunFilesTest, AFileThatCannotBeWrittenFailsTheRun) {
  startFakes();
  // Only the summary is asked for, in a directory that does not exist. Both passes still post
  // their reports, so the write error comes last and alone turns the exit status to 1.
  runQuillmere(environment({{"QUILLMERE_SUMMARY_FILE", workDir + "/no/such/dir/summary.json"}}));
  EXPECT_EQ(result.exitStatus, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lastLine().starts_with("Fichier de suivi non écrit : cannot write")) << result.err;
  // The run itself went through.
  EXPECT_EQ(sandbox->webhookMessages().size(), 2u);
}

// Under systemd every line carries the priority the journal files it at; elsewhere not a byte
// changes.
TEST_F(RunFilesTest, JournalPrioritiesWhenStderrIsTheJournal) {
  // With every record present and every update refused, a run changes nothing in the CRM, so the
  // two runs compared below should log the same lines.
  options.crmPresentRatio = 1;
  startFakes();
  // Runs the job twice with the same settings, first with plain stderr and then as the journal.
  // The first result is copied out before the second run replaces it; afterwards the fixture's
  // result is the journal run's.
  const auto runBoth = [&](const std::map<std::string, std::string>& overrides) {
    runQuillmere(environment(overrides));
    const test_support::ProcessResult plain = result;
    test_support::RunOptions journal;
    journal.stderrAsJournal = true;
    runQuillmere(environment(overrides), journal);
    return plain;
  };
  // A refused update and no webhook (warnings), then a failure at the index (errors).
  sandbox->setFault(fakes::Service::Crm, "PATCH /services/data/v51.0/sobjects/",
                    {.status = 400,
                     .body = R"([{"message":"refused","errorCode":"X","fields":[]}])",
                     .contentType = "application/json",
                     .times = -1});
  // Failing only the certificate index lets the domain pass finish with its warnings, so one run
  // yields information, warnings and an error.
  sandbox->setFault(fakes::Service::Index, "PUT /gandi-certs/", {.status = 500, .body = "down"});
  const test_support::ProcessResult plain = runBoth({{"TEAMS_URL", "<unset>"}});
  ASSERT_EQ(result.exitStatus, 1) << result.err;

  const std::vector<std::string> plainLines = test_support::logLines(plain.err);
  std::vector<std::string> stripped;
  std::map<std::string, std::string> priorityOf;
  std::istringstream raw(result.err);
  for (std::string line; std::getline(raw, line);) {
    // The prefixes are the syslog levels that systemd reads from stderr: 3 for an error, 4 for a
    // warning, 6 for information.
    ASSERT_TRUE(std::regex_search(line, std::regex("^<[346]>"))) << line;
    // Cuts the three-character prefix, then puts back the newline std::getline removed so that
    // logLines() can take off the time stamp.
    const std::string text = test_support::logLines(line.substr(3) + "\n").front();
    stripped.push_back(text);
    // emplace keeps the first priority seen for a text that is logged more than once.
    priorityOf.emplace(text, line.substr(0, 3));
  }
  EXPECT_EQ(stripped, plainLines);
  EXPECT_EQ(plain.err.find("<6>"), std::string::npos);
  // A line that was not logged gives an empty string here, which fails the comparison.
  EXPECT_EQ(priorityOf[loginLine], "<6>");
  EXPECT_EQ(priorityOf["Rapport non envoyé : TEAMS_URL n'est pas défini"], "<4>");
  // Without this flag the loop would pass when no refused update was logged at all.
  bool refusedUpdateSeen = false;
  for (const auto& [text, priority] : priorityOf) {
    if (text.starts_with("Erreur dans la mise à jour")) {
      refusedUpdateSeen = true;
      EXPECT_EQ(priority, "<4>") << text;
    }
  }
  EXPECT_TRUE(refusedUpdateSeen) << result.err;
  EXPECT_EQ(priorityOf[helpLine], "<3>");
  EXPECT_EQ(priorityOf[plainLines.back()], "<3>");

  // JOURNAL_STREAM naming another stream (stderr was redirected away from the journal).
  runQuillmere(environment({{"JOURNAL_STREAM", "0:1"}, {"TEAMS_URL", "<unset>"}}));
  EXPECT_EQ(result.err.find("<4>"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace e2e
