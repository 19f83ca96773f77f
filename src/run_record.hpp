// What a run did, kept as it goes, for monitoring: the summary file (JSON) and the metrics file
// (the Prometheus text format of the node exporter's textfile collector), written when the run
// ends, however it ends.
#pragma once

#include "platform/salesforce.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// What a run talks to, in the order of the figures; a failure is the one the run was at.
enum class Service { Settings, Lock, Registrar, Crm, Index, Webhook };
inline constexpr std::size_t kRequestServices = 4;  // the last four send requests

// What became of a pass's report.
enum class ReportFate { NotConfigured, Sent, Refused, Unreachable };

// The counts of one pass, as its report gives them and a little more.
struct PassFigures {
  std::string_view name;  // "domains", "certificates"
  std::int64_t listed = 0;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t refusedUpdates = 0;
  std::int64_t refusedCreations = 0;
  std::int64_t indexed = 0;
  std::optional<std::int64_t> unchanged{};  // with QUILLMERE_SKIP_UNCHANGED: left alone
  std::optional<std::int64_t> removed{};    // with QUILLMERE_GONE on: removed, or marked absent
  ReportFate report = ReportFate::NotConfigured;
  std::chrono::steady_clock::time_point began{};
  std::chrono::steady_clock::time_point ended{};  // began's value until the pass ends
};

// The run as it goes. Single-threaded, like the run.
struct RunRecord {
  std::string summaryPath;     // empty: no summary file
  std::string metricsPath;     // empty: no metrics file
  std::int64_t startedAt = 0;  // seconds since the epoch, UTC
  std::chrono::steady_clock::time_point began{};
  Service at = Service::Settings;
  std::array<std::int64_t, kRequestServices> requests{};
  std::uint64_t requestsCounted = 0;  // the process's requests already given to a service
  std::vector<PassFigures> passes;
  // The CRM's API usage as last seen, kept from the session's while the session lives.
  std::optional<platform::salesforce::ApiUsage> crmUsage;
  const std::optional<platform::salesforce::ApiUsage>* crmUsageSource = nullptr;
};

// How the run ended.
struct RunEnd {
  int exitCode = 0;
  std::optional<Service> failedAt;  // with the line that ended the run
  std::string failure;
  std::int64_t finishedAt = 0;
  std::chrono::steady_clock::time_point ended{};
  std::uint64_t retries = 0;
};

// A record starting now, with no file yet to write to.
RunRecord startRunRecord();

// The run turns to another service: the requests sent since the last turn were the previous
// one's. The CRM usage is read again from the session.
void enterService(RunRecord& record, Service service);

// The summary file's content: one JSON object and a line feed.
std::string summaryJson(const RunRecord& record, const RunEnd& end);

// The metrics file's content; lastSuccess is the time of the last run that succeeded, this one
// when it did, else what the previous file said, if anything.
std::string metricsText(const RunRecord& record, const RunEnd& end,
                        std::optional<std::int64_t> lastSuccess);

// quillmere_last_success_timestamp_seconds as a previous metrics file gives it.
std::optional<std::int64_t> lastSuccessIn(std::string_view metrics);

// Ends the record (the requests since the last turn go to the service the run was at) and
// writes the files it names: a run that succeeded, or one that failed at the service it was
// at with failureLine, the line that ended it. A file that cannot be written gives its line
// and false.
bool writeRunFiles(RunRecord& record, std::optional<std::string_view> failureLine);

}  // namespace quillmere
