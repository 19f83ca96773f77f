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
#include "platform/jwt.hpp"
#include "platform/lock.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "salesforce_generic.hpp"
#include "settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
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
void readBatchSize(std::size_t& setting, const char* variable) {
  const std::string value = environmentValue(variable);
  if (value.empty()) return;
  std::size_t size = 0;
  const auto [next, error] = std::from_chars(value.data(), value.data() + value.size(), size);
  if (error != std::errc() || next != value.data() + value.size() || size > maxBatchSize) {
    platform::fatal({value, ": bad QUILLMERE_BATCH_SIZE, un entier de 0 à",
                     std::to_string(maxBatchSize), "est attendu"});
  }
  setting = size;
  if (setting > 0 && !collectionsAvailable(sfAPIVersion)) {
    platform::fatal({sfAPIVersion,
                     ": bad SALESFORCE_API_VERSION, le mode par lots (QUILLMERE_BATCH_SIZE) "
                     "demande la version 42.0 ou plus"});
  }
}

// A whole number of seconds from 0 to a day; anything else stops the job before any request.
void readSeconds(long& setting, const char* variable) {
  constexpr long kMaxSeconds = 86400;
  const std::string value = environmentValue(variable);
  if (value.empty()) return;
  long seconds = -1;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, seconds);
  if (error != std::errc() || stop != end || seconds < 0 || seconds > kMaxSeconds) {
    platform::fatal({"Valeur refusée pour", variable, ":", platform::quoteForLog(value),
                     "(attendu : un nombre entier de secondes, de 0 à 86400)"});
  }
  setting = seconds;
}

// Two runs at once would both find the same records missing from the CRM and both create them.
void lockOrExit(const std::string& path) {
  const platform::Result<platform::LockOutcome> lock = platform::lockForProcessLife(path);
  if (!lock.ok()) {
    platform::fatal({"Impossible de créer ou de verrouiller le fichier de verrou",
                     platform::quoteForLog(path), ":", lock.error});
  }
  if (*lock.value == platform::LockOutcome::Busy) {
    platform::fatal({"Une autre exécution de", appName, "tient le verrou",
                     platform::quoteForLog(path), ": arrêt avant toute requête"});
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
    const platform::Status decoded = platform::decodeJsonList(body, page);
    if (!decoded.ok()) platform::fatal({decoded.error});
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

// What a pass reads before it writes anything: every registrar record, then every record of
// its CRM object. A run and a check read the same.
template <class Record>
struct PassInputs {
  std::vector<Record> records;
  SfLookup lookup;
};

template <class Record>
PassInputs<Record> readPassInputs(const Pass<Record>& pass, SfSession& session) {
  PassInputs<Record> inputs;
  inputs.records = fetchAll<Record>(pass.registrarPath);
  inputs.lookup = lookupSF<Record>(session);
  return inputs;
}

template <class Record>
void runPass(const Pass<Record>& pass, notifs::Report& report, SfSession& session) {
  auto [records, lookup] = readPassInputs(pass, session);
  report.CountOnExternal = static_cast<std::int64_t>(records.size());

  if (batchSize == 0) {
    reconcileEach(records, lookup, pass, report, session);
  } else {
    reconcileInBatches(records, lookup, pass, report, session);
  }

  report.AppName = pass.title;
  report.EndDate = notifs::pointInTimeNow();
  postReport(report);
}

const Pass<GandiDomain> domainPass{
    .registrarPath = "domain/domains",
    .title = "quillmere - Noms de domaines",
    .crmTexts = {.updateFailure = "Erreur dans la mise à jour du nom de domaine avec l'ID :",
                 .createFailure = "Salesforce ne veut pas créer mon Nom de domaine 🙄. Ok je "
                                  "sors... 🚪 🚶"},
};

const Pass<GandiCertificate> certificatePass{
    .registrarPath = "certificate/issued-certs",
    .title = "quillmere - Certificats SSL",
    .crmTexts = {.updateFailure = "Erreur dans la mise à jour du Certificat SSL avec l'ID :",
                 .createFailure = "Salesforce ne veut pas créer mon Certificat 🙄. Ok je "
                                  "sors... 🚪 🚶"},
};

// Standard output carries what --check finds; it is flushed at once because a later fatal
// exit flushes nothing.
void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// How the pass reports would reach Teams, decided as postReport decides it.
std::string_view webhookKind() {
  if (teamsURL == kTeamsURLPlaceholder) return "not set, no report would be sent";
  return teamsKind() == notifs::WebhookKind::Workflow ? "workflow webhook" : "connector webhook";
}

// Prints what the pass would do in Salesforce, decided as reconcileSF decides it: a record whose
// identifier matches one of the lookup is updated, any other is created and joins the lookup,
// so a repeat of its identifier later in the list is an update.
template <class Record>
void checkPass(const Pass<Record>& pass, SfSession& session) {
  constexpr std::size_t kShownCreations = 10;
  const auto [records, lookup] = readPassInputs(pass, session);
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
      firstCreations.append("    ").append(record.ID).append("\n");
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
  if (batchSize > 0) {
    text.append("  batched mode: chunks of ")
        .append(std::to_string(batchSize))
        .append(" records\n");
  }
  text.append("  Teams report: ").append(webhookKind()).append("\n");
  printOut(text);
}

// The CRM session of the run, by the sign-in SALESFORCE_AUTH chose; a refusal ends the process.
SfSession signInToSalesforce() {
  if (sfAuth == "soap") {
    return sfLogin(sfURL, sfClientID, sfAPIVersion, sfUser, sfPassword, sfSecurityToken);
  }
  return sfOAuthLogin(SfOAuth{.flow = sfAuth,
                              .url = sfURL,
                              .clientId = sfClientID,
                              .apiVersion = sfAPIVersion,
                              .user = sfUser,
                              .clientSecret = sfClientSecret,
                              .jwtKeyFile = sfJwtKeyFile,
                              .jwtAudience = sfJwtAudience});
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
  readOptional(sfAuth, "SALESFORCE_AUTH");
  if (sfAuth != "soap" && sfAuth != "client_credentials" && sfAuth != "jwt") {
    platform::fatal({"SALESFORCE_AUTH", platform::quoteForLog(sfAuth),
                     "is no sign-in flow: soap, client_credentials or jwt"});
  }
  readRequired(sfClientID, "SALESFORCE_CLIENT_ID");
  if (sfAuth == "soap") {
    readRequired(sfUser, "SALESFORCE_USER");
    readRequired(sfPassword, "SALESFORCE_PWD");
    readRequired(sfSecurityToken, "SALESFORCE_SECURITY_TOKEN");
  } else if (sfAuth == "client_credentials") {
    // The app signs in as its own "Run As" user: a user name here only names it in the log.
    const std::string placeholder = sfUser;
    sfUser = environmentValue("SALESFORCE_USER");
    if (sfUser == placeholder) sfUser.clear();
    readRequired(sfClientSecret, "SALESFORCE_CLIENT_SECRET");
  } else {
    readRequired(sfUser, "SALESFORCE_USER");
    readRequired(sfJwtKeyFile, "SALESFORCE_JWT_KEY_FILE");
    readOptional(sfJwtAudience, "SALESFORCE_JWT_AUDIENCE");
    if (const platform::Result<std::string> key = platform::readRsaPrivateKey(sfJwtKeyFile);
        !key.ok()) {
      platform::logLine({"SALESFORCE_JWT_KEY_FILE:", key.error});
      printHelpError();
    }
  }
  readOptional(teamsURL, "TEAMS_URL");
  readOptional(teamsWebhookKind, "TEAMS_WEBHOOK_KIND");
  if (teamsWebhookKind != "workflow" && teamsWebhookKind != "connector" &&
      !teamsWebhookKind.empty()) {
    platform::fatal({"TEAMS_WEBHOOK_KIND refusé :", platform::quoteForLog(teamsWebhookKind),
                     "(attendu : workflow, connector, ou vide pour le déduire de TEAMS_URL)"});
  }

  readOptional(httpMaxAnswerMB, "QUILLMERE_MAX_ANSWER_MB");
  readSeconds(httpConnectTimeoutSeconds, "QUILLMERE_CONNECT_TIMEOUT");
  readSeconds(httpIdleTimeoutSeconds, "QUILLMERE_IDLE_TIMEOUT");
  platform::setHttpLimits({.connectTimeoutSeconds = httpConnectTimeoutSeconds,
                           .idleTimeoutSeconds = httpIdleTimeoutSeconds,
                           .maxAnswerBytes = answerLimitOrExit(httpMaxAnswerMB)});
  readOptional(lockFilePath, "QUILLMERE_LOCK_FILE");

  readBatchSize(batchSize, "QUILLMERE_BATCH_SIZE");

  gandiURL = gandiURL + "/" + gandiAPIVersion;

  lockOrExit(lockFilePath);
}

void run() {
  notifs::Report report;
  report.BeginDate = notifs::pointInTimeNow();
  SfSession session = signInToSalesforce();

  platform::logLine({"[INFO]", "Nouvelle execution pour", appName});

  runPass(domainPass, report, session);

  report.CountOnExternal = 0;
  report.CreatedSF = 0;
  report.UpdatedSF = 0;
  report.UpdatedElastic = 0;
  report.BeginDate = notifs::pointInTimeNow();

  runPass(certificatePass, report, session);

  platform::logLine({"[INFO]", "Traitement terminé pour quillmere"});
}

void check() {
  SfSession session = signInToSalesforce();

  // One read that needs nothing but accepted credentials: no document is touched.
  getRestBytes(esURL + "/_security/_authenticate", "Authorization",
               "Basic " + basicAuth(esUser, esPassword));
  printOut("Elasticsearch: credentials accepted for " + esUser + "\n");

  checkPass(domainPass, session);
  checkPass(certificatePass, session);
}

}  // namespace quillmere
