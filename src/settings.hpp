// The settings of a run: one table row per environment variable, and the one immutable value
// that parsing the environment gives. Start-up parses once and hands the value down.
#pragma once

#include "platform/result.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere {

// Fixed names, no variable.
inline constexpr std::string_view appName = "quillmere";
inline constexpr std::string_view gandiAPIVersion = "v5";
inline constexpr std::string_view sfObjectDomainName = "Nom_de_domaine__c";
inline constexpr std::string_view sfObjectCertsName = "Certificat_SSL__c";
// TEAMS_URL unset, empty or at this placeholder: there is no webhook, so no report is posted.
inline constexpr std::string_view kTeamsURLPlaceholder = "https://teams.example.com/webhook/unset";
// The variable naming where systemd put the service's credentials (LoadCredential=).
inline constexpr std::string_view kCredentialsDirectory = "CREDENTIALS_DIRECTORY";
// Batched mode: the most records per chunk, a collections call's limit.
inline constexpr std::size_t maxBatchSize = 200;
// Retries: the most times a request goes again.
inline constexpr int maxRetries = 10;

// What the registrar secret is, and so how it is sent: an API key ("Authorization: Apikey"), or
// a personal access token ("Authorization: Bearer"), all Gandi lets a new account create.
enum class GandiAuth { ApiKey, Pat };

// How the index is signed in to: Basic with a user and password, or an API key.
enum class ElasticAuth { Basic, ApiKey };

// How the run signs in to Salesforce: the partner login() with user, password and security
// token, or an OAuth 2.0 flow of an External Client App.
enum class SignInFlow { Soap, ClientCredentials, Jwt };

// What a pass does with the CRM records and index documents whose id the registrar no longer
// lists: nothing, a checkbox set on the CRM record, or both removed.
enum class GoneMode { Keep, Mark, Delete };

// The webhook kind TEAMS_WEBHOOK_KIND names; FromURL lets the shape of the URL decide.
enum class TeamsKind { FromURL, Workflow, Connector };

struct Settings {
  std::string gandiURL;  // the registrar base URL: the address, "/" and gandiAPIVersion
  GandiAuth gandiAuth = GandiAuth::ApiKey;
  std::string gandiSecret;
  std::string esURL;
  ElasticAuth esAuth = ElasticAuth::Basic;
  std::string esUser;
  std::string esPassword;
  std::string esAPIKey;  // the "encoded" value Elasticsearch gives when the key is created
  std::string sfURL;
  std::string sfAPIVersion;
  SignInFlow sfAuth = SignInFlow::Soap;
  std::string sfClientID;
  std::string sfUser;  // may be empty with client_credentials: it only names the run
  std::string sfPassword;
  std::string sfSecurityToken;
  std::string sfClientSecret;
  std::string sfJwtKeyFile;
  std::string sfJwtAudience;
  std::string sfFallbackAccount;  // the Account of a created record whose registrar names none
  std::string teamsURL;           // kTeamsURLPlaceholder when there is no webhook
  TeamsKind teamsKind = TeamsKind::FromURL;
  std::size_t maxAnswerBytes = 0;  // 0: no limit
  std::size_t batchSize = 0;       // 0: the record-by-record run
  bool skipUnchanged = false;      // no write of a record the CRM or the index already holds
  // Share of the organisation's daily CRM API limit, in percent, that the run leaves free: it
  // stops before a CRM write once less is free. 0: no reserve.
  int sfAPIReserve = 0;
  long connectTimeoutSeconds = 0;  // 0: libcurl's own limit
  long idleTimeoutSeconds = 0;     // 0: none
  long requestTimeoutSeconds = 0;  // one whole request, answer included; 0: none
  std::string lockFilePath;        // relative to the working directory, like .env
  int retries = 0;                 // times a request that failed for a transient reason goes again
  long retryMaxWaitSeconds = 0;    // the longest wait before one; 0: none
  std::string summaryFile;         // the run's JSON summary; empty: none
  std::string metricsFile;         // the run's metrics for a textfile collector; empty: none
  GoneMode gone = GoneMode::Keep;
  std::string goneField;  // the checkbox of GoneMode::Mark
  // The most a pass may remove or mark, in percent of the CRM records it found; more holds it.
  int goneMax = 10;
};

// The CRM checkbox that marks the records the registrar no longer lists, or empty unless
// QUILLMERE_GONE is mark.
inline std::string_view markField(const Settings& settings) {
  return settings.gone == GoneMode::Mark ? std::string_view(settings.goneField)
                                         : std::string_view();
}

// Required: unset, empty or at its placeholder stops the job. Optional: unset or empty keeps the
// default. Unused: not read at all.
enum class Need { Required, Optional, Unused };

// A setting whose need depends on another's value: `need` holds while the setting `name` has
// one of `values` (its default counting when it is unset or empty), `otherwise` applies else.
struct Condition {
  std::string_view name;
  std::array<std::string_view, 2> values{};
};

// Stores an accepted value in the settings; a refusal's error is what was expected, the
// "attendu" part of the refusal line.
using SettingParser = platform::Status (*)(std::string_view value, Settings& settings);

// A refusal of what the settings hold once a row is read: the whole line, and whether the
// configuration-error message follows it.
struct Refusal {
  std::string line;
  bool configurationError = false;
};
using SettingCheck = std::optional<Refusal> (*)(const Settings& settings);

// One environment variable.
struct SettingRow {
  std::string_view name{};
  Need need = Need::Optional;
  Condition when{};  // empty name: the need always holds
  Need otherwise = Need::Unused;
  bool secret = false;             // never shown, nor its default; NAME_FILE may hold it instead
  bool credentialFile = false;     // a path: a relative one is taken as a NAME_FILE is
  std::string_view defaultText{};  // optional: the value used when unset or empty
  std::string_view placeholder{};  // required: the env.example value that is refused
  std::string Settings::*text = nullptr;  // a text setting is stored as it is...
  SettingParser parse = nullptr;          // ...a typed one by its parser
  SettingCheck check = nullptr;           // run once the row is read, when it was needed
  std::string_view help{};                // one line for --help
};

// Every setting, in the order start-up reads and --help lists them.
std::span<const SettingRow> settingsTable();

// The one line refusing a value of a typed setting:
// `Valeur refusée pour NAME : "value" (attendu : expected)`.
std::string refusalLine(std::string_view name, std::string_view value, std::string_view expected);

// The settings, or the first refusal in table order. A required setting unset, empty or at its
// placeholder is refused with the line "<value> : bad NAME" followed by the configuration-error
// message; a typed value that does not parse with refusalLine. A secret setting is read from
// the file NAME_FILE names when that variable is set (the content without one trailing line
// feed); a file that cannot be read, or NAME_FILE set beside a NAME that is neither empty nor
// at its env.example value, is refused in one line. A relative NAME_FILE, or a relative
// SALESFORCE_JWT_KEY_FILE, is taken in the directory CREDENTIALS_DIRECTORY names when that is
// set. lookup gives a variable's value, empty when unset.
struct ParsedSettings {
  std::optional<Settings> settings;
  Refusal refusal;  // when settings is empty
};
ParsedSettings parseSettings(const std::function<std::string(std::string_view)>& lookup);

}  // namespace quillmere
