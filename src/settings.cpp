// The process-wide settings and their defaults.
#include "settings.hpp"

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
std::string teamsURL(kTeamsURLPlaceholder);
std::string teamsWebhookKind;

std::string httpMaxAnswerMB = "256";

std::size_t batchSize = 0;
long httpConnectTimeoutSeconds = 30;
long httpIdleTimeoutSeconds = 300;
std::string lockFilePath = "quillmere.lock";
std::string sfAuth = "soap";
std::string sfClientSecret = "unset-client-secret";
std::string sfJwtKeyFile;
std::string sfJwtAudience = "https://login.salesforce.com";

}  // namespace quillmere
