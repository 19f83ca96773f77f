// Start-up and the synchronisation run.
#include "main.hpp"

#include "gandi_certificates.hpp"
#include "gandi_domains.hpp"
#include "gandi_generic.hpp"
#include "lib.hpp"
#include "notifs/main.hpp"
#include "platform/dotenv.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "salesforce_generic.hpp"
#include "settings.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <unordered_set>
#include <vector>

namespace quillmere {

namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void readOptional(std::string& setting, const char* variable) {
  std::string value = environmentValue(variable);
  if (!value.empty()) setting = std::move(value);
}

// The default of a required setting only names the placeholder that is refused.
void readRequired(std::string& setting, const char* variable) {
  const std::string placeholder = setting;
  setting = environmentValue(variable);
  if (setting.empty() || setting == placeholder) {
    platform::logLine({setting, std::string(": bad ") + variable});
    printHelpError();
  }
}

// The answer size limit in bytes from a whole number of MiB, or the end of the process.
std::size_t answerLimitOrExit(const std::string& megabytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::size_t value = 0;
  const char* end = megabytes.data() + megabytes.size();
  const auto [stop, error] = std::from_chars(megabytes.data(), end, value);
  if (error != std::errc() || stop != end ||
      value > std::numeric_limits<std::size_t>::max() / kMiB) {
    platform::fatal({"QUILLMERE_MAX_ANSWER_MB must be a whole number of MiB, 0 for no limit, not",
                     platform::quoteForLog(megabytes)});
  }
  return value * kMiB;
}

template <class Record>
struct Pass {
  std::string_view registrarPath;
  std::string_view title;
  SfPassTexts crmTexts;
};

// Fetches every page of the list: a full page means the registrar may hold more. A page that
// brings no id not already seen in the pass ends the list too, so a registrar that repeats its
// pages cannot keep the run fetching; that page adds nothing and is left out.
template <class Record>
std::vector<Record> fetchAll(std::string_view registrarPath) {
  std::vector<Record> records;
  std::vector<Record> page;
  std::unordered_set<std::string> seen;
  for (int pageNumber = 1;; ++pageNumber) {
    const std::string body = requestGandi(gandiURL, registrarPath, gandiSecret, "GET", pageNumber);
    if (auto error = platform::decodeJsonList(body, page)) platform::fatal({*error});
    bool bringsNewId = false;
    for (const Record& record : page) bringsNewId = seen.insert(record.ID).second || bringsNewId;
    if (!bringsNewId) return records;
    const bool full = page.size() == static_cast<std::size_t>(gandiPageSize);
    if (records.empty()) {
      records = std::move(page);
    } else {
      records.insert(records.end(), std::make_move_iterator(page.begin()),
                     std::make_move_iterator(page.end()));
    }
    if (!full) return records;
  }
}

// The setting's kind when it names one, else the one the webhook URL's shape gives.
notifs::WebhookKind teamsKind() {
  if (teamsWebhookKind == "workflow") return notifs::WebhookKind::Workflow;
  if (teamsWebhookKind == "connector") return notifs::WebhookKind::Connector;
  return notifs::isWorkflowsURL(teamsURL) ? notifs::WebhookKind::Workflow
                                          : notifs::WebhookKind::Connector;
}

// Posts the pass report, or says why it is not sent: without a webhook the passes still run.
void postReport(const notifs::Report& report) {
  if (teamsURL == kTeamsURLPlaceholder) {
    platform::logLine({"Rapport non envoyé : TEAMS_URL n'est pas défini"});
    return;
  }
  if (!report.SendTeamsReport(teamsURL, teamsKind())) {
    platform::logLine({"Erreur lors de la notification dans Teams"});
  }
}

template <class Record>
void runPass(const Pass<Record>& pass, notifs::Report& report, SfSession& session) {
  const std::vector<Record> records = fetchAll<Record>(pass.registrarPath);
  report.CountOnExternal = static_cast<std::int64_t>(records.size());
  SfLookup lookup = lookupSF<Record>(session);

  Record working;
  for (const Record& record : records) {
    working = record;
    switch (reconcileSF(session, lookup, working, pass.crmTexts)) {
      case SfOutcome::Updated:
        ++report.UpdatedSF;
        break;
      case SfOutcome::Created:
        ++report.CreatedSF;
        break;
      case SfOutcome::UpdateRefused:
        break;
    }
    working.postElastic(esURL, esUser, esPassword);
    ++report.UpdatedElastic;
  }

  report.AppName = pass.title;
  report.EndDate = notifs::pointInTimeNow();
  postReport(report);
}

}  // namespace

void startUp() {
  if (!platform::loadDotenv(".env")) platform::logLine({"No .env file to load"});

  readOptional(gandiURL, "GANDI_API_URL");
  readRequired(gandiSecret, "GANDI_API_SECRET");
  readOptional(esURL, "ELASTICSEARCH_URL");
  readRequired(esUser, "ELASTICSEARCH_GANDI_USER");
  readRequired(esPassword, "ELASTICSEARCH_GANDI_PASSWORD");
  readOptional(sfURL, "SALESFORCE_URL");
  readOptional(sfAPIVersion, "SALESFORCE_API_VERSION");
  readRequired(sfClientID, "SALESFORCE_CLIENT_ID");
  readRequired(sfUser, "SALESFORCE_USER");
  readRequired(sfPassword, "SALESFORCE_PWD");
  readRequired(sfSecurityToken, "SALESFORCE_SECURITY_TOKEN");
  readOptional(teamsURL, "TEAMS_URL");
  readOptional(teamsWebhookKind, "TEAMS_WEBHOOK_KIND");
  if (teamsWebhookKind != "workflow" && teamsWebhookKind != "connector" &&
      !teamsWebhookKind.empty()) {
    platform::fatal({"TEAMS_WEBHOOK_KIND refusé :", platform::quoteForLog(teamsWebhookKind),
                     "(attendu : workflow, connector, ou vide pour le déduire de TEAMS_URL)"});
  }

  readOptional(httpMaxAnswerMB, "QUILLMERE_MAX_ANSWER_MB");
  platform::setHttpLimits({.maxAnswerBytes = answerLimitOrExit(httpMaxAnswerMB)});

  gandiURL = gandiURL + "/" + gandiAPIVersion;
}

void run() {
  notifs::Report report;
  report.BeginDate = notifs::pointInTimeNow();
  SfSession session = sfLogin(sfURL, sfClientID, sfAPIVersion, sfUser, sfPassword, sfSecurityToken);

  platform::logLine({"[INFO]", "Nouvelle execution pour", appName});

  runPass(
      Pass<GandiDomain>{
          .registrarPath = "domain/domains",
          .title = "quillmere - Noms de domaines",
          .crmTexts = {.updateFailure = "Erreur dans la mise à jour du nom de domaine avec l'ID :",
                       .createFailure =
                           "Salesforce ne veut pas créer mon Nom de domaine 🙄. Ok je "
                           "sors... 🚪 🚶"},
      },
      report, session);

  report.CountOnExternal = 0;
  report.CreatedSF = 0;
  report.UpdatedSF = 0;
  report.UpdatedElastic = 0;
  report.BeginDate = notifs::pointInTimeNow();

  runPass(
      Pass<GandiCertificate>{
          .registrarPath = "certificate/issued-certs",
          .title = "quillmere - Certificats SSL",
          .crmTexts = {.updateFailure = "Erreur dans la mise à jour du Certificat SSL avec l'ID :",
                       .createFailure = "Salesforce ne veut pas créer mon Certificat 🙄. Ok je "
                                        "sors... 🚪 🚶"},
      },
      report, session);

  platform::logLine({"[INFO]", "Traitement terminé pour quillmere"});
}

}  // namespace quillmere
