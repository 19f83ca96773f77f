// The preflight of --check: every service read, nothing written.
#include "check.hpp"

#include "gone.hpp"
#include "lib.hpp"
#include "messages.hpp"
#include "notifs/teams.hpp"
#include "pass.hpp"
#include "platform/bytes.hpp"
#include "platform/http.hpp"
#include "platform/http_probe.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/salesforce.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quillmere {

namespace {

// Standard output carries what --check finds; it is flushed at once because a later fatal
// exit flushes nothing. No credential reaches it, whatever a peer sent.
void printOut(const std::string& text) {
  const std::string shown = platform::maskSecrets(text);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
}

// How the pass reports would reach Teams, decided as the run decides it.
std::string_view webhookKind(const Settings& settings) {
  if (settings.teamsURL == kTeamsURLPlaceholder) return "not set, no report would be sent";
  return webhookKindOf(settings) == notifs::WebhookKind::Workflow ? "workflow webhook"
                                                                  : "connector webhook";
}

// The ids --check shows of a list, each on an indented line.
constexpr std::size_t kShownIds = 10;

// Appends the line of one shown id, the first kShownIds only.
void appendShownId(std::string& text, std::size_t rank, std::string_view id) {
  // An id is the registrar's text: it cannot add lines of its own.
  if (rank <= kShownIds) text.append("    ").append(platform::escapeControl(id)).append("\n");
}

void appendMore(std::string& text, std::size_t count) {
  if (count > kShownIds) {
    text.append("    and ").append(std::to_string(count - kShownIds)).append(" more\n");
  }
}

// What the pass's last step would remove or mark, found as the run finds it, and whether the
// guard would hold the pass.
template <class Record>
std::string goneText(const Pass<Record>& pass, const std::vector<Record>& records, bool listWhole,
                     const SfLookup& lookup, const Settings& settings) {
  const std::string_view verb =
      settings.gone == GoneMode::Mark ? "to mark in Salesforce" : "to remove";
  std::string text = "  no longer at the registrar, ";
  text.append(verb);
  if (records.empty() || !listWhole) {
    return text.append(": none, the registrar's list is ")
        .append(records.empty() ? "empty\n" : "not whole\n");
  }
  const std::unordered_set<std::string_view> listed = listedIds(std::span<const Record>(records));
  const GonePlan plan = planGone({.listed = listed,
                                  .existing = lookup.records,
                                  .title = pass.title,
                                  .esIndex = Record::esIndex,
                                  .crm = pass.crm},
                                 settings);
  text.append(": ").append(std::to_string(plan.ids.size())).append("\n");
  for (std::size_t i = 0; i < plan.ids.size(); ++i) appendShownId(text, i + 1, plan.ids[i]);
  appendMore(text, plan.ids.size());
  if (plan.held) {
    text.append("  the run would remove or mark none of them: more than ")
        .append(std::to_string(settings.goneMax))
        .append(" % of the ")
        .append(std::to_string(plan.crmRecords))
        .append(" CRM records (QUILLMERE_GONE_MAX)\n");
  }
  return text;
}

// Whether the run would leave the matched record alone: the CRM holds what its update would
// send, as reconcileSF decides it.
template <class Record>
bool wouldBeUnchanged(const Record& record, const SfRecord& match, SfSession& session,
                      const SfPass& crm) {
  Record working = record;
  copySfIdentifiers(working, identifiersOf(match), true);
  const SfRecord update = sfRecordFor(working, session, crm, SfWrite::Update);
  return sfHoldsUpdate<Record>(match, update, crm);
}

// Prints what the pass would do in Salesforce, decided as reconcileSF decides it: a record whose
// identifier matches one of the lookup is updated (or, with QUILLMERE_SKIP_UNCHANGED, left
// alone when the CRM already holds its values), any other is created and joins the lookup, so a
// repeat of its identifier later in the list is an update.
template <class Record>
void checkPass(const Pass<Record>& pass, const Settings& settings, SfSession& session) {
  const auto [records, lookup, listWhole] = readPassInputs(pass, settings, session);
  std::unordered_set<std::string_view> created;
  SfPass crm = pass.crm;
  crm.skipUnchanged = settings.skipUnchanged;
  std::size_t updates = 0;
  std::size_t unchanged = 0;
  std::size_t creations = 0;
  std::string firstCreations;  // one indented line each
  for (const Record& record : records) {
    const SfRecord* match = matchExternalID(lookup, record.ID);
    if (match != nullptr && crm.skipUnchanged && wouldBeUnchanged(record, *match, session, crm)) {
      ++unchanged;
      continue;
    }
    if (match != nullptr || !created.insert(record.ID).second) {
      ++updates;
      continue;
    }
    appendShownId(firstCreations, ++creations, record.ID);
  }

  std::string text(pass.title);
  text.append("\n  records at the registrar: ").append(std::to_string(records.size()));
  text.append("\n  to update in Salesforce: ").append(std::to_string(updates));
  if (crm.skipUnchanged) {
    text.append("\n  unchanged in Salesforce: ").append(std::to_string(unchanged));
  }
  text.append("\n  to create in Salesforce: ").append(std::to_string(creations)).append("\n");
  text.append(firstCreations);
  appendMore(text, creations);
  if (settings.gone != GoneMode::Keep) {
    text.append(goneText(pass, records, listWhole, lookup, settings));
  }
  if (settings.batchSize > 0) {
    text.append("  batched mode: chunks of ")
        .append(std::to_string(settings.batchSize))
        .append(" records\n");
  }
  text.append("  Teams report: ").append(webhookKind(settings)).append("\n");
  printOut(text);
}

// A creation whose registrar record names no account would be refused by the CRM if the
// fallback account cannot be read: say so now rather than halfway through a run.
void checkFallbackAccount(const Settings& settings, SfSession& session) {
  const platform::Result<long> status =
      platform::salesforce::probeRecord(session, "Account", settings.sfFallbackAccount);
  if (!status.ok()) {
    platform::fatalFormat(messages::kFallbackAccountUnreadable,
                          {settings.sfFallbackAccount, status.error});
  }
  if (!platform::isSuccessStatus(*status.value)) {
    platform::fatalFormat(
        messages::kFallbackAccountUnreadable,
        {settings.sfFallbackAccount,
         std::string(messages::kFallbackAccountStatus) + " " + std::to_string(*status.value)});
  }
  printOut("Salesforce: fallback account " + settings.sfFallbackAccount + " found\n");
}

// Whether an error reason of the cluster says that its security is off.
bool saysSecurityIsOff(std::string_view reason) {
  std::string lower(reason);
  for (char& c : lower) c = platform::asciiLower(c);
  // Older clusters ask for it to be enabled; newer ones say it is not.
  return lower.find("security is not enabled") != std::string::npos ||
         lower.find("security must be explicitly enabled") != std::string::npos;
}

// The answer a cluster with security turned off gives its security routes: an error (500 on
// older versions, 400 or 410 on newer ones) whose reason, or one of its root causes', says so.
bool securityIsOff(const platform::HttpResponse& answer) {
  constexpr std::array<long, 3> kStatuses = {400, 410, 500};
  if (std::find(kStatuses.begin(), kStatuses.end(), answer.status) == kStatuses.end() ||
      !answer.readError.empty() || !platform::checkJson(answer.body).ok()) {
    return false;
  }
  platform::JsonCursor c(answer.body);
  if (c.kind() != platform::JsonKind::Object) return false;
  bool off = false;
  std::string scratch;
  std::string reason;
  const auto readReason = [&] {
    if (c.kind() != platform::JsonKind::Text) return;
    c.readText(reason);
    off = off || saysSecurityIsOff(reason);
  };
  c.forEachMember(scratch, [&](std::string_view key) {
    if (key != "error") return;
    if (c.kind() != platform::JsonKind::Object) return readReason();
    c.forEachMember(scratch, [&](std::string_view member) {
      if (member == "reason") return readReason();
      if (member != "root_cause" || c.kind() != platform::JsonKind::Array) return;
      c.forEachElement([&] {
        if (c.kind() != platform::JsonKind::Object) return;
        c.forEachMember(scratch, [&](std::string_view cause) {
          if (cause == "reason") readReason();
        });
      });
    });
  });
  return off;
}

// One read that needs nothing but accepted credentials: no document is touched. A cluster
// without security takes any credentials, as the run will find.
void checkIndex(const Settings& settings) {
  const std::string url = settings.esURL + "/_security/_authenticate";
  platform::HttpRequest request = jsonRequest("GET", url);
  request.headers.emplace_back("Authorization", esAuthorization(settings));
  platform::Result<platform::HttpResponse> answer = platform::httpSend(request);
  if (answer.ok() && securityIsOff(*answer.value)) {
    printOut("Elasticsearch: security disabled\n");
    return;
  }
  bodyOrExit("GET", url, std::move(answer));
  printOut(settings.esAuth == ElasticAuth::ApiKey
               ? std::string("Elasticsearch: API key accepted\n")
               : "Elasticsearch: credentials accepted for " + settings.esUser + "\n");
}

// The webhook as the run will post to it: an http or https address whose host accepts a
// connection, the TLS handshake included, within the connect time-out. Nothing is sent.
void checkWebhook(const Settings& settings) {
  if (settings.teamsURL == kTeamsURLPlaceholder) return;
  const platform::Status reached =
      platform::httpProbeConnect(settings.teamsURL, settings.connectTimeoutSeconds);
  if (!reached.ok()) {
    platform::fatal(
        {messages::kTeamsUnreachable, notifs::redactSignature(reached.error, settings.teamsURL)});
  }
}

}  // namespace

void check(const Settings& settings) {
  SfSession session = signInToSalesforce(settings);
  checkFallbackAccount(settings, session);
  checkIndex(settings);
  checkWebhook(settings);
  forEachPass([&](const auto& pass) { checkPass(pass, settings, session); });
}

}  // namespace quillmere
