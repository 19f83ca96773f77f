// Start-up and the synchronisation run.
#include "main.hpp"

#include "elastic_bulk.hpp"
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

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <span>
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

// The CRM API version from which sObject Collections exist.
constexpr int minBatchApiMajor = 42;

// True for a version "NN" or "NN.N..." (any "v" dropped, as the CRM client does) of at least
// minBatchApiMajor.
bool collectionsAvailable(std::string version) {
  std::erase(version, 'v');
  const char* end = version.data() + version.size();
  int major = 0;
  const auto [next, error] = std::from_chars(version.data(), end, major);
  if (error != std::errc() || next == version.data()) return false;
  if (next != end && (*next != '.' || next + 1 == end ||
                      !std::all_of(next + 1, end, [](char c) { return c >= '0' && c <= '9'; }))) {
    return false;
  }
  return major >= minBatchApiMajor;
}

// QUILLMERE_BATCH_SIZE: unset, empty or 0 keeps the record-by-record run; 1 to maxBatchSize
// turns the batched mode on, which needs a CRM API version with collections.
void readBatchSize() {
  const std::string value = environmentValue("QUILLMERE_BATCH_SIZE");
  if (value.empty()) return;
  std::size_t size = 0;
  const auto [next, error] = std::from_chars(value.data(), value.data() + value.size(), size);
  if (error != std::errc() || next != value.data() + value.size() || size > maxBatchSize) {
    platform::fatal({value, ": bad QUILLMERE_BATCH_SIZE, un entier de 0 à",
                     std::to_string(maxBatchSize), "est attendu"});
  }
  batchSize = size;
  if (batchSize > 0 && !collectionsAvailable(sfAPIVersion)) {
    platform::fatal({sfAPIVersion,
                     ": bad SALESFORCE_API_VERSION, le mode par lots (QUILLMERE_BATCH_SIZE) "
                     "demande la version 42.0 ou plus"});
  }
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

// Counts one record's CRM outcome in the report.
void countOutcome(SfOutcome outcome, notifs::Report& report) {
  if (outcome == SfOutcome::Updated) ++report.UpdatedSF;
  if (outcome == SfOutcome::Created) ++report.CreatedSF;
}

// Record by record: its CRM step, then its index document.
template <class Record>
void reconcileEach(const std::vector<Record>& records, SfLookup& lookup, const Pass<Record>& pass,
                   notifs::Report& report, SfSession& session) {
  Record working;
  for (const Record& record : records) {
    working = record;
    countOutcome(reconcileSF(session, lookup, working, pass.crmTexts), report);
    working.postElastic(esURL, esUser, esPassword);
    ++report.UpdatedElastic;
  }
}

// Chunk by chunk, in registrar order: the CRM steps of the chunk in collections calls, then
// its documents in one bulk request. A failed creation or a refused document lets the rest of
// the chunk through, then ends the run.
template <class Record>
void reconcileInBatches(const std::vector<Record>& records, SfLookup& lookup,
                        const Pass<Record>& pass, notifs::Report& report, SfSession& session) {
  std::vector<Record> chunk;
  std::vector<const Record*> indexed;
  for (std::size_t begin = 0; begin < records.size(); begin += batchSize) {
    const std::size_t end = std::min(records.size(), begin + batchSize);
    chunk.assign(records.begin() + static_cast<std::ptrdiff_t>(begin),
                 records.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<SfOutcome> outcomes =
        reconcileSFBatch(session, lookup, std::span<Record>(chunk), pass.crmTexts);
    bool creationFailed = false;
    indexed.clear();
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      countOutcome(outcomes[i], report);
      if (outcomes[i] == SfOutcome::CreationFailed) {
        creationFailed = true;
      } else {
        indexed.push_back(&chunk[i]);
      }
    }
    const BulkOutcome written =
        postElasticBulk(esURL, esUser, esPassword, std::span<const Record* const>(indexed));
    report.UpdatedElastic += written.written;
    if (creationFailed) platform::fatal({pass.crmTexts.createFailure});
    if (written.refused > 0) printHelpError();
  }
}

template <class Record>
void runPass(const Pass<Record>& pass, notifs::Report& report, SfSession& session) {
  const std::vector<Record> records = fetchAll<Record>(pass.registrarPath);
  report.CountOnExternal = static_cast<std::int64_t>(records.size());
  SfLookup lookup = lookupSF<Record>(session);

  if (batchSize == 0) {
    reconcileEach(records, lookup, pass, report, session);
  } else {
    reconcileInBatches(records, lookup, pass, report, session);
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

  readBatchSize();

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
