// The preflight of --check: every service read, nothing written.
#include "check.hpp"

#include "lib.hpp"
#include "pass.hpp"
#include "platform/log.hpp"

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

// Prints what the pass would do in Salesforce, decided as reconcileSF decides it: a record whose
// identifier matches one of the lookup is updated, any other is created and joins the lookup,
// so a repeat of its identifier later in the list is an update.
template <class Record>
void checkPass(const Pass<Record>& pass, const Settings& settings, SfSession& session) {
  constexpr std::size_t kShownCreations = 10;
  const auto [records, lookup] = readPassInputs(pass, settings, session);
  std::unordered_set<std::string_view> created;
  std::size_t updates = 0;
  std::size_t creations = 0;
  std::string firstCreations;  // one indented line each
  for (const Record& record : records) {
    if (matchExternalID(lookup, record.ID) != nullptr || !created.insert(record.ID).second) {
      ++updates;
      continue;
    }
    if (++creations <= kShownCreations) {
      // An id is the registrar's text: it cannot add lines of its own.
      firstCreations.append("    ").append(platform::escapeControl(record.ID)).append("\n");
    }
  }

  std::string text(pass.title);
  text.append("\n  records at the registrar: ").append(std::to_string(records.size()));
  text.append("\n  to update in Salesforce: ").append(std::to_string(updates));
  text.append("\n  to create in Salesforce: ").append(std::to_string(creations)).append("\n");
  text.append(firstCreations);
  if (creations > kShownCreations) {
    text.append("    and ").append(std::to_string(creations - kShownCreations)).append(" more\n");
  }
  if (settings.batchSize > 0) {
    text.append("  batched mode: chunks of ")
        .append(std::to_string(settings.batchSize))
        .append(" records\n");
  }
  text.append("  Teams report: ").append(webhookKind(settings)).append("\n");
  printOut(text);
}

}  // namespace

void check(const Settings& settings) {
  SfSession session = signInToSalesforce(settings);

  // One read that needs nothing but accepted credentials: no document is touched.
  getRestBytes(settings.esURL + "/_security/_authenticate", "Authorization",
               "Basic " + basicAuth(settings.esUser, settings.esPassword));
  printOut("Elasticsearch: credentials accepted for " + settings.esUser + "\n");

  forEachPass([&](const auto& pass) { checkPass(pass, settings, session); });
}

}  // namespace quillmere
