// What a run did, for monitoring: the summary and metrics files.
#include "run_record.hpp"

#include "messages.hpp"
#include "platform/file.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/retry.hpp"
#include "platform/time.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace quillmere {

namespace {

// A previous metrics file is ours and small; anything larger is not read.
constexpr std::size_t kMaxPreviousMetrics = 1 << 20;

constexpr std::array<std::string_view, 6> kServiceNames = {"settings", "lock",  "registrar",
                                                           "crm",      "index", "webhook"};
constexpr std::size_t kFirstRequestService = 2;  // registrar: the first that sends requests

std::string_view serviceName(Service service) {
  return kServiceNames[static_cast<std::size_t>(service)];
}

std::string_view reportName(ReportFate fate) {
  switch (fate) {
    case ReportFate::Sent:
      return "sent";
    case ReportFate::Refused:
      return "refused";
    case ReportFate::Unreachable:
      return "unreachable";
    case ReportFate::NotConfigured:
      break;
  }
  return "not_configured";
}

std::int64_t secondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc3339Utc(std::int64_t unixSeconds) {
  return platform::formatIndexTime(platform::Time{.unixSeconds = unixSeconds});
}

// Seconds with millisecond precision, never negative.
std::string seconds(std::chrono::steady_clock::duration elapsed) {
  const auto millis = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(millis / 1000),
                static_cast<long long>(millis % 1000));
  return text;
}

void countRequests(RunRecord& record) {
  const std::uint64_t sent = platform::httpRequestsSent();
  const auto at = static_cast<std::size_t>(record.at);
  if (at >= kFirstRequestService) {
    record.requests[at - kFirstRequestService] +=
        static_cast<std::int64_t>(sent - record.requestsCounted);
  }
  record.requestsCounted = sent;
  if (record.crmUsageSource != nullptr) record.crmUsage = *record.crmUsageSource;
}

void appendMember(std::string& out, std::string_view name, std::int64_t value) {
  platform::appendJsonString(out, name);
  out += ':';
  platform::appendJsonInteger(out, value);
  out += ',';
}

void appendPass(std::string& out, const PassFigures& pass) {
  out += "{\"name\":";
  platform::appendJsonString(out, pass.name);
  out += ',';
  appendMember(out, "listed", pass.listed);
  appendMember(out, "created", pass.created);
  appendMember(out, "updated", pass.updated);
  appendMember(out, "refused_updates", pass.refusedUpdates);
  appendMember(out, "refused_creations", pass.refusedCreations);
  appendMember(out, "indexed", pass.indexed);
  if (pass.unchanged) appendMember(out, "unchanged", *pass.unchanged);
  if (pass.removed) appendMember(out, "removed", *pass.removed);
  out += "\"report\":";
  platform::appendJsonString(out, reportName(pass.report));
  out += ",\"duration_seconds\":" + seconds(pass.ended - pass.began) + "}";
}

// One metric: its help and type lines, then its samples.
void appendMetric(std::string& out, std::string_view name, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" gauge\n");
}

void appendSample(std::string& out, std::string_view name, std::string_view labels,
                  std::string_view value) {
  out.append(name).append(labels).append(" ").append(value).append("\n");
}

}  // namespace

RunRecord startRunRecord() {
  RunRecord record;
  record.startedAt = secondsSinceEpoch();
  record.began = std::chrono::steady_clock::now();
  record.requestsCounted = platform::httpRequestsSent();
  return record;
}

void enterService(RunRecord& record, Service service) {
  countRequests(record);
  record.at = service;
}

std::string summaryJson(const RunRecord& record, const RunEnd& end) {
  std::string out = "{\"version\":1,\"status\":";
  out += end.exitCode == 0 ? "\"ok\"" : "\"failed\"";
  out += ',';
  appendMember(out, "exit_code", end.exitCode);
  out += "\"started_at\":\"" + rfc3339Utc(record.startedAt) + "\",";
  out += "\"finished_at\":\"" + rfc3339Utc(end.finishedAt) + "\",";
  out += "\"duration_seconds\":" + seconds(end.ended - record.began) + ",\"failure\":";
  if (end.failedAt) {
    out += "{\"service\":";
    platform::appendJsonString(out, serviceName(*end.failedAt));
    out += ",\"message\":";
    platform::appendJsonString(out, end.failure);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"passes\":[";
  for (std::size_t i = 0; i < record.passes.size(); ++i) {
    if (i > 0) out += ',';
    appendPass(out, record.passes[i]);
  }
  out += "],\"requests\":{";
  for (std::size_t i = 0; i < kRequestServices; ++i) {
    if (i > 0) out += ',';
    platform::appendJsonString(out, kServiceNames[kFirstRequestService + i]);
    out += ':';
    platform::appendJsonInteger(out, record.requests[i]);
  }
  out += "},";
  appendMember(out, "retries", static_cast<std::int64_t>(end.retries));
  out += "\"crm_api_usage\":";
  if (record.crmUsage) {
    out += "{\"used\":";
    platform::appendJsonInteger(out, record.crmUsage->used);
    out += ",\"limit\":";
    platform::appendJsonInteger(out, record.crmUsage->limit);
    out += '}';
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

std::string metricsText(const RunRecord& record, const RunEnd& end,
                        std::optional<std::int64_t> lastSuccess) {
  std::string out;
  appendMetric(out, "quillmere_last_run_timestamp_seconds",
               "When the last run ended, in seconds since the epoch.");
  appendSample(out, "quillmere_last_run_timestamp_seconds", "", std::to_string(end.finishedAt));
  appendMetric(out, "quillmere_last_run_success", "1 when the last run succeeded, else 0.");
  appendSample(out, "quillmere_last_run_success", "", end.exitCode == 0 ? "1" : "0");
  appendMetric(out, "quillmere_last_success_timestamp_seconds",
               "When the last run that succeeded ended, in seconds since the epoch; 0 if none.");
  appendSample(out, "quillmere_last_success_timestamp_seconds", "",
               std::to_string(lastSuccess.value_or(0)));
  appendMetric(out, "quillmere_run_duration_seconds", "How long the last run took, in seconds.");
  appendSample(out, "quillmere_run_duration_seconds", "", seconds(end.ended - record.began));
  appendMetric(out, "quillmere_records", "Records of each pass of the last run, by outcome.");
  for (const PassFigures& pass : record.passes) {
    std::vector<std::pair<std::string_view, std::int64_t>> outcomes = {
        {"listed", pass.listed},
        {"created", pass.created},
        {"updated", pass.updated},
        {"refused", pass.refusedUpdates + pass.refusedCreations},
        {"indexed", pass.indexed}};
    if (pass.unchanged) outcomes.emplace_back("unchanged", *pass.unchanged);
    if (pass.removed) outcomes.emplace_back("removed", *pass.removed);
    for (const auto& [outcome, count] : outcomes) {
      appendSample(
          out, "quillmere_records",
          "{pass=\"" + std::string(pass.name) + "\",outcome=\"" + std::string(outcome) + "\"}",
          std::to_string(count));
    }
  }
  appendMetric(out, "quillmere_requests", "Requests the last run sent, by service.");
  for (std::size_t i = 0; i < kRequestServices; ++i) {
    appendSample(out, "quillmere_requests",
                 "{service=\"" + std::string(kServiceNames[kFirstRequestService + i]) + "\"}",
                 std::to_string(record.requests[i]));
  }
  appendMetric(out, "quillmere_retries", "Requests the last run sent again.");
  appendSample(out, "quillmere_retries", "", std::to_string(end.retries));
  if (record.crmUsage) {
    appendMetric(out, "quillmere_crm_api_used",
                 "The CRM organisation's API requests used today, as last seen.");
    appendSample(out, "quillmere_crm_api_used", "", std::to_string(record.crmUsage->used));
    appendMetric(out, "quillmere_crm_api_limit",
                 "The CRM organisation's daily API request limit, as last seen.");
    appendSample(out, "quillmere_crm_api_limit", "", std::to_string(record.crmUsage->limit));
  }
  return out;
}

std::optional<std::int64_t> lastSuccessIn(std::string_view metrics) {
  constexpr std::string_view kName = "quillmere_last_success_timestamp_seconds ";
  for (std::size_t at = 0; at < metrics.size();) {
    std::size_t end = metrics.find('\n', at);
    if (end == std::string_view::npos) end = metrics.size();
    const std::string_view line = metrics.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kName)) continue;
    const std::string_view value = line.substr(kName.size());
    std::int64_t seconds = 0;
    const auto [parsedEnd, error] =
        std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc{} || parsedEnd != value.data() + value.size() || seconds <= 0) {
      return std::nullopt;
    }
    return seconds;
  }
  return std::nullopt;
}

bool writeRunFiles(RunRecord& record, std::optional<std::string_view> failureLine) {
  countRequests(record);
  RunEnd end;
  if (failureLine) {
    end.exitCode = 1;
    end.failedAt = record.at;
    end.failure = std::string(*failureLine);
  }
  end.finishedAt = secondsSinceEpoch();
  end.ended = std::chrono::steady_clock::now();
  end.retries = platform::retryStats().retries;
  for (PassFigures& pass : record.passes) {
    if (pass.ended == pass.began) pass.ended = end.ended;
  }
  bool written = true;
  const auto write = [&written](const std::string& path, std::string_view content) {
    const platform::Status status = platform::replaceFile(path, content);
    if (status.ok()) return;
    platform::logLine(platform::LogPriority::Error, {messages::kRunFileUnwritable, status.error});
    written = false;
  };
  if (!record.summaryPath.empty()) write(record.summaryPath, summaryJson(record, end));
  if (!record.metricsPath.empty()) {
    std::optional<std::int64_t> lastSuccess;
    if (end.exitCode == 0) {
      lastSuccess = end.finishedAt;
    } else if (const platform::Result<std::string> previous =
                   platform::readSmallFile(record.metricsPath, kMaxPreviousMetrics, "too large");
               previous.ok()) {
      lastSuccess = lastSuccessIn(*previous.value);
    }
    write(record.metricsPath, metricsText(record, end, lastSuccess));
  }
  return written;
}

}  // namespace quillmere
