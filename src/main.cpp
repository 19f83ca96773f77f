// Settings, start-up and the synchronisation run.
#include "main.hpp"

#include <cstdlib>
#include <vector>

#include "gandi_certificates.hpp"
#include "gandi_domains.hpp"
#include "gandi_generic.hpp"
#include "lib.hpp"
#include "notifs/main.hpp"
#include "platform/dotenv.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "salesforce_generic.hpp"

namespace quillmere {

std::string appName = "quillmere";
std::string gandiURL = "https://api.gandi.net";
std::string gandiAPIVersion = "v5";
std::string gandiSecret = "unset-registrar-auth";
std::string esURL = "http://localhost:9200";
std::string esUser = "username";
std::string esPassword = "changeme";
std::string sfURL = "https://login.salesforce.com";
std::string sfAPIVersion = "51.0";
std::string sfClientID = "hbrwhnx-yeqyuv-ml";
std::string sfUser = "sguzonb-cbmfdpev";
std::string sfPassword = "unset-credential";
std::string sfSecurityToken = "unset-crm-access-grant";
std::string sfDateFormat = "YYYY-MM-DDThh:mm:ssZ";
std::string sfObjectDomainName = "Nom_de_domaine__c";
std::string sfObjectCertsName = "Certificat_SSL__c";
std::string teamsURL = "https://teams.example.com/webhook/unset";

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

template <class Record>
struct Pass {
  std::string_view registrarPath;
  const std::string& crmObject;
  std::string_view title;
  std::string_view updateFailure;  // followed by the CRM Id
  std::string_view createFailure;
};

// Keeps Salesforce in step during a run: one session, one lookup per pass, and per record a
// match by ExternalId__c followed by an update or a creation.
struct CrmReconciliation {
  SfSession& session;
  SfLookup existing;

  // A failed lookup ends the run: with an empty one every record would be created again.
  void lookup(const std::string& object) {
    std::optional<SfLookup> found = searchSF(session, object);
    if (!found) {
      platform::fatal({"Impossible de lire les enregistrements existants de", object,
                       "dans Salesforce : arrêt pour ne rien créer en double"});
    }
    existing = std::move(*found);
  }

  template <class Record>
  void reconcile(Record& working, notifs::Report& report, const Pass<Record>& pass) {
    namespace sf = platform::salesforce;
    const SfRecord* match = matchExternalID(existing, working.ID);
    if (match == nullptr) {
      auto [id, name] = working.createSF(session);
      working.SfID = std::move(id);
      working.SfName = std::move(name);
      if (working.SfID.empty() || working.SfName.empty()) platform::fatal({pass.createFailure});
      ++report.CreatedSF;
      return;
    }
    working.SfID = sf::fieldText(*match, "Id");
    working.SfName = sf::fieldText(*match, "Name");
    working.SfAccountID = sf::fieldText(*match, "Compte__c");
    if (working.updateSF(session)) {
      ++report.UpdatedSF;
    } else {
      platform::logLine({pass.updateFailure, working.SfID});
    }
  }
};

// Fetches every page of the list: a full page means the registrar may hold more.
template <class Record>
std::vector<Record> fetchAll(std::string_view registrarPath) {
  std::vector<Record> records;
  std::vector<Record> page;
  for (int pageNumber = 1;; ++pageNumber) {
    const std::string body =
        requestGandi(gandiURL, registrarPath, gandiSecret, "GET", pageNumber);
    if (auto error = platform::decodeJsonList(body, page)) platform::fatal({*error});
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

template <class Record, class Crm>
void runPass(const Pass<Record>& pass, notifs::Report& report, Crm& crm) {
  const std::vector<Record> records = fetchAll<Record>(pass.registrarPath);
  report.CountOnExternal = static_cast<std::int64_t>(records.size());
  crm.lookup(pass.crmObject);

  Record working;
  for (const Record& record : records) {
    working = record;
    crm.reconcile(working, report, pass);
    working.postElastic(esURL, esUser, esPassword);
    ++report.UpdatedElastic;
  }

  report.AppName = pass.title;
  report.EndDate = notifs::pointInTimeNow();
  if (!report.SendTeamsReport(teamsURL)) {
    platform::logLine({"Erreur lors de la notification dans Teams"});
  }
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

  gandiURL = gandiURL + "/" + gandiAPIVersion;
}

void run() {
  notifs::Report report;
  report.BeginDate = notifs::pointInTimeNow();
  SfSession session =
      sfLogin(sfURL, sfClientID, sfAPIVersion, sfUser, sfPassword, sfSecurityToken);
  CrmReconciliation crm{.session = session, .existing = {}};

  platform::logLine({"[INFO]", "Nouvelle execution pour", appName});

  runPass(Pass<GandiDomain>{
              .registrarPath = "domain/domains",
              .crmObject = sfObjectDomainName,
              .title = "quillmere - Noms de domaines",
              .updateFailure = "Erreur dans la mise à jour du nom de domaine avec l'ID :",
              .createFailure = "Salesforce ne veut pas créer mon Nom de domaine 🙄. Ok je "
                               "sors... 🚪 🚶",
          },
          report, crm);

  report.CountOnExternal = 0;
  report.CreatedSF = 0;
  report.UpdatedSF = 0;
  report.UpdatedElastic = 0;
  report.BeginDate = notifs::pointInTimeNow();

  runPass(Pass<GandiCertificate>{
              .registrarPath = "certificate/issued-certs",
              .crmObject = sfObjectCertsName,
              .title = "quillmere - Certificats SSL",
              .updateFailure = "Erreur dans la mise à jour du Certificat SSL avec l'ID :",
              .createFailure = "Salesforce ne veut pas créer mon Certificat 🙄. Ok je sors... "
                               "🚪 🚶",
          },
          report, crm);

  platform::logLine({"[INFO]", "Traitement terminé pour quillmere"});
}

}  // namespace quillmere
