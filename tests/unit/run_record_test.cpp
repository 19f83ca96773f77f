// Tests of the run's record: the summary's and the metrics' text, and the last success read
// back from a previous metrics file.
#include "run_record.hpp"

#include <gtest/gtest.h>

namespace {

using quillmere::PassFigures;
using quillmere::ReportFate;
using quillmere::RunEnd;
using quillmere::RunRecord;
using quillmere::Service;
using namespace std::chrono_literals;

// A run that started at 2026-12-18T06:00:00Z and ended 2.5 s later, in its second pass.
RunRecord recordOfAFailedRun() {
  const std::chrono::steady_clock::time_point t0{};
  RunRecord record;
  record.startedAt = 1797573600;
  record.began = t0;
  record.requests = {2, 7, 3, 1};
  record.passes.push_back({.name = "domains",
                           .listed = 3,
                           .created = 1,
                           .updated = 1,
                           .refusedUpdates = 1,
                           .indexed = 3,
                           .report = ReportFate::Refused,
                           .began = t0,
                           .ended = t0 + 1250ms});
  record.passes.push_back(
      {.name = "certificates", .listed = 2, .began = t0 + 1250ms, .ended = t0 + 2500ms});
  record.crmUsage = platform::salesforce::ApiUsage{.used = 120, .limit = 15000};
  return record;
}

RunEnd failedAtTheIndex() {
  return RunEnd{.exitCode = 1,
                .failedAt = Service::Index,
                .failure = "quillmere | \"x\" <b>",
                .finishedAt = 1797573602,
                .ended = std::chrono::steady_clock::time_point{} + 2500ms,
                .retries = 4};
}

TEST(RunSummary, GivesEveryFieldOfAFailedRun) {
  EXPECT_EQ(quillmere::summaryJson(recordOfAFailedRun(), failedAtTheIndex()),
            R"({"version":1,"status":"failed","exit_code":1,"started_at":"2026-12-18T06:00:00Z",)"
            R"("finished_at":"2026-12-18T06:00:02Z","duration_seconds":2.500,)"
            R"("failure":{"service":"index","message":"quillmere | \"x\" \u003cb\u003e"},)"
            R"("passes":[{"name":"domains","listed":3,"created":1,"updated":1,)"
            R"("refused_updates":1,"refused_creations":0,"indexed":3,"report":"refused",)"
            R"("duration_seconds":1.250},{"name":"certificates","listed":2,"created":0,)"
            R"("updated":0,"refused_updates":0,"refused_creations":0,"indexed":0,)"
            R"("report":"not_configured","duration_seconds":1.250}],)"
            R"("requests":{"registrar":2,"crm":7,"index":3,"webhook":1},"retries":4,)"
            R"("crm_api_usage":{"used":120,"limit":15000}})"
            "\n");
}

TEST(RunSummary, SucceededRunHasNoFailureAndUnknownUsageIsNull) {
  RunRecord record = recordOfAFailedRun();
  record.crmUsage.reset();
  RunEnd end = failedAtTheIndex();
  end.exitCode = 0;
  end.failedAt.reset();
  const std::string summary = quillmere::summaryJson(record, end);
  EXPECT_NE(summary.find(R"("status":"ok","exit_code":0,)"), std::string::npos) << summary;
  EXPECT_NE(summary.find(R"("failure":null,)"), std::string::npos) << summary;
  EXPECT_NE(summary.find(R"("crm_api_usage":null})"), std::string::npos) << summary;
}

TEST(RunMetrics, GivesEachSampleWithItsHelpAndType) {
  const std::string metrics =
      quillmere::metricsText(recordOfAFailedRun(), failedAtTheIndex(), 1797400000);
  const std::string expectedSamples[] = {
      "quillmere_last_run_timestamp_seconds 1797573602\n",
      "quillmere_last_run_success 0\n",
      "quillmere_last_success_timestamp_seconds 1797400000\n",
      "quillmere_run_duration_seconds 2.500\n",
      "quillmere_records{pass=\"domains\",outcome=\"listed\"} 3\n",
      "quillmere_records{pass=\"domains\",outcome=\"refused\"} 1\n",
      "quillmere_records{pass=\"certificates\",outcome=\"indexed\"} 0\n",
      "quillmere_requests{service=\"crm\"} 7\n",
      "quillmere_retries 4\n",
      "quillmere_crm_api_used 120\n",
      "quillmere_crm_api_limit 15000\n",
  };
  for (const std::string& sample : expectedSamples) {
    EXPECT_NE(metrics.find("\n" + sample), std::string::npos) << sample << metrics;
  }
  EXPECT_NE(metrics.find("# TYPE quillmere_records gauge\n"), std::string::npos);
  EXPECT_NE(metrics.find("# HELP quillmere_requests "), std::string::npos);
  // Once a type, once a help line per metric.
  EXPECT_EQ(metrics.find("# TYPE quillmere_records "), metrics.rfind("# TYPE quillmere_records "));

  RunRecord noUsage = recordOfAFailedRun();
  noUsage.crmUsage.reset();
  const std::string without = quillmere::metricsText(noUsage, failedAtTheIndex(), std::nullopt);
  EXPECT_EQ(without.find("quillmere_crm_api"), std::string::npos);
  EXPECT_NE(without.find("\nquillmere_last_success_timestamp_seconds 0\n"), std::string::npos);
}

TEST(RunMetrics, LastSuccessIsReadBackFromAPreviousFile) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"quillmere_last_success_timestamp_seconds 1797400000\n", 1797400000},
      {"# HELP quillmere_last_success_timestamp_seconds x\n"
       "quillmere_last_run_success 0\nquillmere_last_success_timestamp_seconds 42",
       42},
      {"quillmere_last_success_timestamp_seconds 0\n", std::nullopt},
      {"quillmere_last_success_timestamp_seconds 1.5e9\n", std::nullopt},
      {"quillmere_last_success_timestamp_seconds_other 5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(quillmere::lastSuccessIn(text), expected) << text;
  }
}

}  // namespace
