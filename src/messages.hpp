// Every line of the program's own that an operator can meet in the log, in one place.
//
// Language policy. The log speaks French: the lines of the run, of its failures and of
// start-up's refusals are French, and a new line is written in French. Three kinds of text stay
// English, as they always were: the lines of the Salesforce client, which begin with
// "[salesforce]"; the two start-up lines "No .env file to load" and "User <name>
// authenticated."; and the reasons quoted inside a French line that come from a library, a peer
// or a reader (the HTTP client's "Get \"URL\": ...", a decoder's reason, the .env reader's
// "line N: ..."), which are quoted as they come. What the program prints on standard output
// for a person at a terminal (--help, --version, --check) and the refusal of an argument are
// English too. Existing lines keep their exact bytes, spelling included: scripts match them.
#pragma once

#include <string_view>

namespace quillmere::messages {

// Start-up.
inline constexpr std::string_view kNoDotenv = "No .env file to load";
inline constexpr std::string_view kDotenvRefused = "Fichier .env refusé :";  // the reason follows
// A required setting unset, empty or at its placeholder: "<value> : bad NAME".
inline constexpr std::string_view kBadSetting = ": bad";
// A typed setting's refusal: `Valeur refusée pour NAME : "value" (attendu : ...)`.
inline constexpr std::string_view kRefusedValue = "Valeur refusée pour";
// Follows every refusal of a required setting and the fatal answers of the services; %v is
// appName.
inline constexpr std::string_view kConfigurationError =
    "%v | Les paramètres d'environnements ne sont pas définis. Vérifiez que votre fichier "
    "'.env' soit bien présent et correspond aux valeurs attendu du 'env.example'\n";
// A secret given twice: "NAME et NAME_FILE sont définis tous les deux : n'en gardez qu'un".
inline constexpr std::string_view kSecretTwice = "et";
inline constexpr std::string_view kSecretTwiceEnd =
    "sont définis tous les deux : n'en gardez qu'un";
// A secret's file that cannot be read: "Fichier refusé pour NAME_FILE : <the reader's reason>".
inline constexpr std::string_view kSecretFileRefused = "Fichier refusé pour";
inline constexpr std::string_view kLockUnavailable =
    "Impossible de créer ou de verrouiller le fichier de verrou";        // path, ":", reason
inline constexpr std::string_view kLockBusy = "Une autre exécution de";  // appName, then:
inline constexpr std::string_view kLockBusyHeld = "tient le verrou";     // path, then:
inline constexpr std::string_view kLockBusyEnd = ": arrêt avant toute requête";
inline constexpr std::string_view kCurlInitFailed = "curl_global_init failed";

// The run.
inline constexpr std::string_view kInfo = "[INFO]";
inline constexpr std::string_view kRunStart = "Nouvelle execution pour";  // appName follows
inline constexpr std::string_view kRunEnd = "Traitement terminé pour quillmere";
inline constexpr std::string_view kReportNotSent =
    "Rapport non envoyé : TEAMS_URL n'est pas défini";
inline constexpr std::string_view kTeamsFailed = "Erreur lors de la notification dans Teams";
// --check: the webhook cannot be reached as the run would post to it; the reason follows.
inline constexpr std::string_view kTeamsUnreachable = "TEAMS_URL inutilisable :";
// The last line of a run whose every pass ran but a report could not reach the webhook:
// "Rapport non envoyé dans Teams pour N passe(s) sur M : fin en erreur".
inline constexpr std::string_view kReportsUnreachable = "Rapport non envoyé dans Teams pour";
// The summary or metrics file of QUILLMERE_SUMMARY_FILE / QUILLMERE_METRICS_FILE could not be
// written: the writer's reason follows, and the run ends in error.
inline constexpr std::string_view kRunFileUnwritable = "Fichier de suivi non écrit :";

// Requests of the program's own: method, URL, status; then the body on a line of its own.
inline constexpr std::string_view kStatusFailure =
    "Erreur pour la requete %v vers '%v' code de retour HTTP : %v\n";
inline constexpr std::string_view kBulkUnreadable =
    "Réponse illisible pour la requete POST vers '%v' : %v\n";
// The stored documents could not be read from an _mget answer: the run writes them all.
inline constexpr std::string_view kMgetUnreadable =
    "Réponse illisible pour la requete POST vers '%v' : %v ; tous les documents sont écrits\n";
inline constexpr std::string_view kBulkItemRefused =
    "Erreur pour le document '%v' de l'index '%v' code de retour HTTP : %v %v\n";

// The registrar refusing a personal access token (401 or 403), after the status lines.
inline constexpr std::string_view kGandiTokenRefused =
    "Jeton d'accès personnel Gandi refusé (GANDI_AUTH=pat) : il a peut-être expiré, il lui "
    "manque peut-être la permission de lire les domaines ou les certificats, ou il appartient à "
    "une autre organisation";

// The CRM.
inline constexpr std::string_view kSignInFailed = "Erreur à l'authentification pour";  // who
inline constexpr std::string_view kSignedIn = "User";                                  // who, then:
inline constexpr std::string_view kSignedInEnd = "authenticated.";
inline constexpr std::string_view kQueryFailedOpen = "Erreur '";  // the reason, then:
inline constexpr std::string_view kQueryFailedClose = "' pendant la requete :";  // the query
inline constexpr std::string_view kLookupFailed =
    "Impossible de lire les enregistrements existants de";  // the object, then:
inline constexpr std::string_view kLookupFailedEnd =
    "dans Salesforce : arrêt pour ne rien créer en double";
// Salesforce's reasons ("errorCode: message; ...") follow, after a refused update or creation.
inline constexpr std::string_view kCrmRefusalReason = "Raison donnée par Salesforce :";
// 403 REQUEST_LIMIT_EXCEEDED: the organisation's requests of the last 24 hours are spent.
inline constexpr std::string_view kCrmLimitReached =
    "Limite quotidienne de requêtes API de l'organisation Salesforce atteinte : arrêt sans autre "
    "requête vers Salesforce";
// Before a write, QUILLMERE_CRM_API_RESERVE reached: used, "utilisées sur", limit, then
// "par jour, moins de", the reserve, then the end.
inline constexpr std::string_view kCrmReserveReached =
    "Réserve de requêtes API de l'organisation Salesforce atteinte :";
inline constexpr std::string_view kCrmReserveUsedOf = "utilisées sur";
inline constexpr std::string_view kCrmReservePerDay = "par jour, moins de";
inline constexpr std::string_view kCrmReserveEnd =
    "% libres (QUILLMERE_CRM_API_RESERVE) : arrêt avant toute autre écriture dans Salesforce";

// --check: the fallback account cannot be read; its Id, then the transport's error or the
// status, after kFallbackAccountStatus.
inline constexpr std::string_view kFallbackAccountUnreadable =
    "Le compte de repli SALESFORCE_FALLBACK_ACCOUNT %v n'existe pas ou ne peut pas être lu dans "
    "Salesforce : %v\n";
inline constexpr std::string_view kFallbackAccountStatus = "code de retour HTTP :";

// The passes' CRM failures: an update refused (the CRM Id follows; the run goes on), a creation
// refused (the registrar id follows), a record not created (the process ends).
inline constexpr std::string_view kDomainUpdateRefused =
    "Erreur dans la mise à jour du nom de domaine avec l'ID :";
inline constexpr std::string_view kDomainCreationRefused =
    "Erreur dans la creation du nom de domaine avec l'ExternalID :";
inline constexpr std::string_view kDomainNotCreated =
    "Salesforce ne veut pas créer mon Nom de domaine 🙄. Ok je sors... 🚪 🚶";
inline constexpr std::string_view kCertificateUpdateRefused =
    "Erreur dans la mise à jour du Certificat SSL avec l'ID :";
inline constexpr std::string_view kCertificateCreationRefused =
    "Erreur dans la creation du certificat avec l'ExternalID :";
inline constexpr std::string_view kCertificateNotCreated =
    "Salesforce ne veut pas créer mon Certificat 🙄. Ok je sors... 🚪 🚶";

// Records the registrar no longer lists (QUILLMERE_GONE). The guard holding a pass: its title,
// the count that would go, the pass's CRM records, the limit; the run goes on and ends in error
// with kGoneHeldEnd: "Retrait suspendu pour N passe(s) sur M : fin en erreur".
inline constexpr std::string_view kGoneHeld =
    "Retrait suspendu pour %v : %v objet(s) absent(s) du registrar sur %v enregistrement(s) "
    "Salesforce, plus que la limite de %v %% ; rien n'est retiré ni marqué dans cette passe "
    "(relevez QUILLMERE_GONE_MAX si ces retraits sont voulus)\n";
inline constexpr std::string_view kGoneHeldEnd = "Retrait suspendu pour";
// A CRM record the registrar no longer lists that Salesforce did not delete; its Id follows,
// then Salesforce's reasons. The run goes on.
inline constexpr std::string_view kGoneDeleteRefused =
    "Erreur dans la suppression dans Salesforce de l'enregistrement avec l'ID :";

// The Salesforce client's own lines that the program writes, after "[salesforce]", in English.
inline constexpr std::string_view kClientSigningFailed = "error occurred signing the assertion,";
inline constexpr std::string_view kClientUnsuccessful = "unsuccessful,";
inline constexpr std::string_view kClientNoNameReadBack = "no Name read back for";

}  // namespace quillmere::messages
