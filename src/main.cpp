// The synchronisation run: the passes in turn.
#include "main.hpp"

#include "gone.hpp"
#include "messages.hpp"
#include "notifs/main.hpp"
#include "pass.hpp"
#include "platform/log.hpp"
#include "record_writers.hpp"

#include <algorithm>

namespace quillmere {

namespace {

ReportFate fateOf(notifs::Delivery delivery) {
  switch (delivery) {
    case notifs::Delivery::Accepted:
      return ReportFate::Sent;
    case notifs::Delivery::Refused:
      return ReportFate::Refused;
    case notifs::Delivery::Unreachable:
      break;
  }
  return ReportFate::Unreachable;
}

// Posts the pass report, or says why it is not sent: without a webhook the passes still run.
// An unreachable webhook lets the passes run too, and the run ends in error.
ReportFate postReport(const notifs::Report& report, const Settings& settings) {
  if (settings.teamsURL == kTeamsURLPlaceholder) {
    platform::logLine(platform::LogPriority::Warning, {messages::kReportNotSent});
    return ReportFate::NotConfigured;
  }
  const notifs::Delivery delivery =
      report.SendTeamsReport(settings.teamsURL, webhookKindOf(settings));
  if (delivery == notifs::Delivery::Refused) {
    platform::logLine(platform::LogPriority::Warning, {messages::kTeamsFailed});
  }
  return fateOf(delivery);
}

// How a pass ended, for the run's status.
struct PassEnd {
  bool reported = true;  // false when its report could not reach the webhook
  bool goneHeld = false;
};

// Reads the pass's inputs, then sends working copies of the registrar records forward a chunk
// at a time, removes or marks what the registrar no longer lists, and posts the pass's own
// report; its figures join the run's record as they come.
template <class Record>
PassEnd runPass(const Pass<Record>& pass, const Settings& settings, SfSession& session,
                const notifs::PointInTime& begin, RunRecord& run) {
  notifs::Report report;
  report.AppName = pass.title;
  report.BeginDate = begin;
  run.passes.push_back({.name = pass.name, .began = begin.monotonic, .ended = begin.monotonic});
  enterService(run, Service::Registrar);
  bool listWhole = true;
  std::vector<Record> records = fetchAll<Record>(settings, pass.registrarPath, &listWhole);
  enterService(run, Service::Crm);
  SfLookup lookup = lookupOrExit(session, pass.crm.object, lookupFields(pass, settings, session));
  report.CountOnExternal = static_cast<std::int64_t>(records.size());
  run.passes.back().listed = report.CountOnExternal;
  // The records found before the pass; those it creates join the lookup after them.
  const std::size_t existing = lookup.records.size();
  if (settings.skipUnchanged) report.Unchanged = 0;
  run.passes.back().unchanged = report.Unchanged;

  const RequestStrategy<Record> strategy = requestStrategy<Record>(settings);
  SfPass crm = pass.crm;
  crm.fallbackAccount = settings.sfFallbackAccount;
  crm.markField = markField(settings);
  crm.skipUnchanged = settings.skipUnchanged;
  PassWriter writer{.session = session,
                    .lookup = lookup,
                    .crm = crm,
                    .settings = settings,
                    .esAuthorization = esAuthorization(settings),
                    .run = run};
  std::vector<Record> chunk;
  for (std::size_t first = 0; first < records.size(); first += strategy.chunkSize) {
    const std::size_t end = std::min(records.size(), first + strategy.chunkSize);
    chunk.assign(records.begin() + static_cast<std::ptrdiff_t>(first),
                 records.begin() + static_cast<std::ptrdiff_t>(end));
    const ChunkOutcome counts = strategy.write(std::span<Record>(chunk), writer);
    report.CreatedSF += counts.created;
    report.UpdatedSF += counts.updated;
    report.UpdatedElastic += counts.indexed;
    PassFigures& figures = run.passes.back();
    figures.created = report.CreatedSF;
    figures.updated = report.UpdatedSF;
    figures.indexed = report.UpdatedElastic;
    figures.refusedUpdates += counts.refusedUpdates;
    figures.refusedCreations += counts.refusedCreations;
    if (report.Unchanged) *report.Unchanged += counts.unchanged;
    figures.unchanged = report.Unchanged;
    stopIfChunkFailed(counts, writer);
  }
  const GoneOutcome gone = removeGoneOfPass(
      pass, std::span<const Record>(records), listWhole,
      std::span<const SfRecord>(lookup.records).first(existing), crm, settings, session, run);
  report.GoneTitle = goneReportTitle(settings.gone);
  report.Gone = gone.count;
  if (settings.gone != GoneMode::Keep) run.passes.back().removed = gone.count;

  report.EndDate = notifs::pointInTimeNow();
  enterService(run, Service::Webhook);
  const ReportFate fate = postReport(report, settings);
  run.passes.back().report = fate;
  run.passes.back().ended = std::chrono::steady_clock::now();
  return {.reported = fate != ReportFate::Unreachable, .goneHeld = gone.held};
}

}  // namespace

void run(const Settings& settings, RunRecord& record) {
  notifs::PointInTime begin = notifs::pointInTimeNow();
  enterService(record, Service::Crm);
  SfSession session = signInToSalesforce(settings);
  record.crmUsageSource = &session.apiUsage;

  platform::logLine({messages::kInfo, messages::kRunStart, appName});

  int passes = 0;
  int unreported = 0;
  int held = 0;
  forEachPass([&](const auto& pass) {
    // The first pass's report counts the sign-in; each later one begins where it starts.
    if (passes > 0) begin = notifs::pointInTimeNow();
    ++passes;
    const PassEnd end = runPass(pass, settings, session, begin, record);
    if (!end.reported) ++unreported;
    if (end.goneHeld) ++held;
  });

  platform::logLine({messages::kInfo, messages::kRunEnd});
  // The session ends with the run; its last usage stays in the record.
  enterService(record, Service::Webhook);
  record.crmUsageSource = nullptr;
  if (unreported > 0) {
    const std::string count = std::to_string(unreported);
    const std::string of = std::to_string(passes);
    if (held == 0) {
      platform::fatal(
          {messages::kReportsUnreachable, count, "passe(s) sur", of, ": fin en erreur"});
    }
    platform::logLine(platform::LogPriority::Error,
                      {messages::kReportsUnreachable, count, "passe(s) sur", of});
  }
  if (held > 0) {
    // The guard holds when the registrar lists much less than the CRM holds: its list is
    // what failed to convince.
    enterService(record, Service::Registrar);
    platform::fatal({messages::kGoneHeldEnd, std::to_string(held), "passe(s) sur",
                     std::to_string(passes), ": fin en erreur"});
  }
}

}  // namespace quillmere
