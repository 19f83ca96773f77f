// The synchronisation run: the passes in turn.
#include "main.hpp"

#include "messages.hpp"
#include "notifs/main.hpp"
#include "pass.hpp"
#include "platform/log.hpp"
#include "record_writers.hpp"

#include <algorithm>

namespace quillmere {

namespace {

// Posts the pass report, or says why it is not sent: without a webhook the passes still run.
// False when the webhook could not be reached: the passes still run, and the run ends in error.
bool postReport(const notifs::Report& report, const Settings& settings) {
  if (settings.teamsURL == kTeamsURLPlaceholder) {
    platform::logLine({messages::kReportNotSent});
    return true;
  }
  const notifs::Delivery delivery =
      report.SendTeamsReport(settings.teamsURL, webhookKindOf(settings));
  if (delivery == notifs::Delivery::Refused) platform::logLine({messages::kTeamsFailed});
  return delivery != notifs::Delivery::Unreachable;
}

// Reads the pass's inputs, then sends working copies of the registrar records forward a chunk
// at a time, and posts the pass's own report; false when that report could not reach the
// webhook.
template <class Record>
bool runPass(const Pass<Record>& pass, const Settings& settings, SfSession& session,
             const notifs::PointInTime& begin) {
  notifs::Report report;
  report.AppName = pass.title;
  report.BeginDate = begin;
  auto [records, lookup] = readPassInputs(pass, settings, session);
  report.CountOnExternal = static_cast<std::int64_t>(records.size());

  const RequestStrategy<Record> strategy = requestStrategy<Record>(settings);
  SfPass crm = pass.crm;
  crm.fallbackAccount = settings.sfFallbackAccount;
  PassWriter writer{.session = session,
                    .lookup = lookup,
                    .crm = crm,
                    .settings = settings,
                    .esAuthorization = esAuthorization(settings)};
  std::vector<Record> chunk;
  for (std::size_t first = 0; first < records.size(); first += strategy.chunkSize) {
    const std::size_t end = std::min(records.size(), first + strategy.chunkSize);
    chunk.assign(records.begin() + static_cast<std::ptrdiff_t>(first),
                 records.begin() + static_cast<std::ptrdiff_t>(end));
    const ChunkOutcome counts = strategy.write(std::span<Record>(chunk), writer);
    report.CreatedSF += counts.created;
    report.UpdatedSF += counts.updated;
    report.UpdatedElastic += counts.indexed;
  }

  report.EndDate = notifs::pointInTimeNow();
  return postReport(report, settings);
}

}  // namespace

void run(const Settings& settings) {
  notifs::PointInTime begin = notifs::pointInTimeNow();
  SfSession session = signInToSalesforce(settings);

  platform::logLine({messages::kInfo, messages::kRunStart, appName});

  int passes = 0;
  int unreported = 0;
  forEachPass([&](const auto& pass) {
    // The first pass's report counts the sign-in; each later one begins where it starts.
    if (passes > 0) begin = notifs::pointInTimeNow();
    ++passes;
    if (!runPass(pass, settings, session, begin)) ++unreported;
  });

  platform::logLine({messages::kInfo, messages::kRunEnd});
  if (unreported > 0) {
    platform::fatal({messages::kReportsUnreachable, std::to_string(unreported), "passe(s) sur",
                     std::to_string(passes), ": fin en erreur"});
  }
}

}  // namespace quillmere
