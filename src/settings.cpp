// The settings table and its parsing.
#include "settings.hpp"

#include "messages.hpp"
#include "platform/file.hpp"
#include "platform/jwt.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quillmere {

namespace {

using platform::Failure;
using platform::Status;

// A whole number of the type, the whole text: no blank, no exponent.
template <class Number>
std::optional<Number> wholeNumber(std::string_view value) {
  // from_chars takes no leading plus sign or blank, and a minus sign only for a signed type: "-5"
  // gives -5 as a long but fails as a std::size_t. Callers with a signed type therefore test the
  // lower bound themselves.
  Number number{};
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, number);
  // Two ways to fail: an error covers empty text, text with no leading digits and a number too
  // large for the type; a stop before the end covers trailing text, as in "12x", where 12 was read
  // but the x remains.
  if (error != std::errc() || stop != end) return std::nullopt;
  return number;
}

// The default address goes through here as well, because parseSettings puts the default text in
// value before it calls a parser. assign replaces the former content, so a second call would not
// stack two version suffixes.
Status parseGandiURL(std::string_view value, Settings& settings) {
  settings.gandiURL.assign(value).append("/").append(gandiAPIVersion);
  return {};
}

// The comparison is exact, so "PAT" or "pat " is refused. As in the other parsers here, the
// Failure text is just the list of accepted values, which refusalLine places after "attendu", and
// a refused value leaves the setting untouched.
Status parseGandiAuth(std::string_view value, Settings& settings) {
  if (value == "apikey") {
    settings.gandiAuth = GandiAuth::ApiKey;
  } else if (value == "pat") {
    settings.gandiAuth = GandiAuth::Pat;
  } else {
    return Failure{"apikey ou pat"};
  }
  return {};
}

// The two words accepted here are also those of kIndexBasic and kIndexApiKey, which decide whether
// the user, password and key rows are needed. Renaming one means changing both places.
Status parseElasticAuth(std::string_view value, Settings& settings) {
  if (value == "basic") {
    settings.esAuth = ElasticAuth::Basic;
  } else if (value == "apikey") {
    settings.esAuth = ElasticAuth::ApiKey;
  } else {
    return Failure{"basic ou apikey"};
  }
  return {};
}

// A record Id as Salesforce writes it: 15 letters and digits, or 18 with the case suffix.
Status parseFallbackAccount(std::string_view value, Settings& settings) {
  // Explicit ASCII ranges keep the test independent of the locale and refuse the bytes of accented
  // letters. An empty text passes this test, since all_of holds on an empty range; the length test
  // below refuses it.
  const bool alphanumeric = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (!alphanumeric || (value.size() != 15 && value.size() != 18)) {
    return Failure{"un Id Salesforce de 15 ou 18 caractères alphanumériques"};
  }
  // The Id is kept at the length given, with no conversion between the 15 and 18 character forms.
  settings.sfFallbackAccount.assign(value);
  return {};
}

// The words here are matched a second time, as raw text, by the SALESFORCE_AUTH conditions below.
// A new flow needs its word here and, for the rows it requires, in a condition.
Status parseSignInFlow(std::string_view value, Settings& settings) {
  if (value == "soap") {
    settings.sfAuth = SignInFlow::Soap;
  } else if (value == "client_credentials") {
    settings.sfAuth = SignInFlow::ClientCredentials;
  } else if (value == "jwt") {
    settings.sfAuth = SignInFlow::Jwt;
  } else {
    return Failure{"soap, client_credentials ou jwt"};
  }
  return {};
}

Status parseTeamsKind(std::string_view value, Settings& settings) {
  if (value == "workflow") {
    settings.teamsKind = TeamsKind::Workflow;
  } else if (value == "connector") {
    // Empty is an accepted value of its own: the row has no default text, so an unset variable
    // arrives here empty and selects FromURL.
    settings.teamsKind = TeamsKind::Connector;
  } else if (value.empty()) {
    settings.teamsKind = TeamsKind::FromURL;
  } else {
    return Failure{"workflow, connector, ou vide pour le déduire de TEAMS_URL"};
  }
  return {};
}

// The setting is given in MiB but stored in bytes: the default "256" becomes 268435456, and "0"
// stays 0, the value that means no limit.
Status parseAnswerLimit(std::string_view value, Settings& settings) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::optional<std::size_t> megabytes = wholeNumber<std::size_t>(value);
  // The bound is tested by division before the multiplication, because an unsigned product that
  // overflows wraps round and would turn a huge limit into a small one without any error.
  if (!megabytes || *megabytes > std::numeric_limits<std::size_t>::max() / kMiB) {
    return Failure{"un nombre entier de Mio, 0 pour aucune limite"};
  }
  settings.maxAnswerBytes = *megabytes * kMiB;
  return {};
}

// The unsigned type makes wholeNumber refuse "-1", so the upper bound is the one range test
// needed. The message takes its bound from maxBatchSize and follows it if it changes. Zero is
// accepted and turns the batched mode off.
Status parseBatchSize(std::string_view value, Settings& settings) {
  const std::optional<std::size_t> size = wholeNumber<std::size_t>(value);
  if (!size || *size > maxBatchSize) {
    return Failure{"un nombre entier de 0 à " + std::to_string(maxBatchSize)};
  }
  settings.batchSize = *size;
  return {};
}

Status parseSkipUnchanged(std::string_view value, Settings& settings) {
  // Words such as "true" or "yes" are refused rather than read as off, so once past this line a
  // value other than "1" can only be "0".
  if (value != "0" && value != "1") return Failure{"0 ou 1"};
  settings.skipUnchanged = value == "1";
  return {};
}

// A whole number of seconds from 0 to a day.
template <long Settings::*Member>
Status parseSeconds(std::string_view value, Settings& settings) {
  // Each member pointer gives its own function with the same signature as the other parsers, which
  // is what lets one body serve several rows of the table. The limit is 24 * 60 * 60.
  constexpr long kMaxSeconds = 86400;
  const std::optional<long> seconds = wholeNumber<long>(value);
  if (!seconds || *seconds < 0 || *seconds > kMaxSeconds) {
    // The bound is written out in this text, so it has to change along with kMaxSeconds.
    return Failure{"un nombre entier de secondes, de 0 à 86400"};
  }
  // Zero is stored as it is; what it means differs by row, for example no limit for the idle
  // timeout but libcurl's own limit for the connection.
  settings.*Member = *seconds;
  return {};
}

// A percentage the run leaves free of the organisation's daily CRM API limit.
Status parseApiReserve(std::string_view value, Settings& settings) {
  const std::optional<int> percent = wholeNumber<int>(value);
  // The top is 99 and not 100: a reserve of 100 percent would leave the run no part of the daily
  // limit to use.
  if (!percent || *percent < 0 || *percent > 99) return Failure{"un pourcentage entier, de 0 à 99"};
  settings.sfAPIReserve = *percent;
  return {};
}

// The retries counted are those added to the first try, so 0 means a request is sent once and 3
// means up to four sends.
Status parseRetries(std::string_view value, Settings& settings) {
  const std::optional<int> retries = wholeNumber<int>(value);
  if (!retries || *retries < 0 || *retries > maxRetries) {
    // The 10 in this text is a literal while the test uses maxRetries, so the two have to be
    // changed together.
    return Failure{"un nombre entier d'essais en plus, de 0 à 10"};
  }
  settings.retries = *retries;
  return {};
}

// "mark" and "delete" are matched again by kGoneMark and kGoneOn, which decide whether the
// checkbox field and the percentage limit are needed.
Status parseGone(std::string_view value, Settings& settings) {
  if (value == "keep") {
    settings.gone = GoneMode::Keep;
  } else if (value == "mark") {
    settings.gone = GoneMode::Mark;
  } else if (value == "delete") {
    settings.gone = GoneMode::Delete;
  } else {
    return Failure{"keep, mark ou delete"};
  }
  return {};
}

// A field's API name: it goes into the lookup's query as it is.
Status parseGoneField(std::string_view value, Settings& settings) {
  // The empty test comes first because front() on an empty text is undefined. The casts matter
  // too: the character functions are undefined for a negative char, which a byte of an accented
  // letter can be.
  const bool apiName = !value.empty() &&
                       std::isalpha(static_cast<unsigned char>(value.front())) != 0 &&
                       std::all_of(value.begin(), value.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
                       });
  // With quotes, blanks, commas and dots refused, the value cannot alter the query around it.
  // "Absent__c" passes; "1Absent" and "Absent c" do not.
  if (!apiName) return Failure{"le nom d'API d'une case à cocher, par exemple Absent__c"};
  settings.goneField.assign(value);
  return {};
}

// Unlike the API reserve, 100 is allowed here: it lets a pass remove or mark every one of its
// records, while 0 lets it touch none.
Status parseGoneMax(std::string_view value, Settings& settings) {
  const std::optional<int> percent = wholeNumber<int>(value);
  if (!percent || *percent < 0 || *percent > 100) {
    return Failure{"un pourcentage entier, de 0 à 100"};
  }
  settings.goneMax = *percent;
  return {};
}

// The CRM API version from which sObject Collections exist.
constexpr int minBatchApiMajor = 42;

// True for a version "NN" or "NN.N..." (any "v" dropped, as the CRM client does) of at least
// minBatchApiMajor.
bool collectionsAvailable(std::string version) {
  // The version is taken by value, so the erase works on a copy and the setting keeps its "v".
  // "v51.0" becomes "51.0" here.
  std::erase(version, 'v');
  const char* end = version.data() + version.size();
  int major = 0;
  const auto [next, error] = std::from_chars(version.data(), end, major);
  if (error != std::errc() || next == version.data()) return false;
  // After the major number comes either the end or a dot followed by digits alone. "42" and "42.0"
  // pass; "42.", "42.0.1" and "42x" fail. The test for a bare dot is needed because all_of would
  // accept the empty rest.
  if (next != end && (*next != '.' || next + 1 == end ||
                      !std::all_of(next + 1, end, [](char c) { return c >= '0' && c <= '9'; }))) {
    return false;
  }
  // The number is compared as an integer, not as text, so that "100.0" ranks above "42.0". The
  // minor part has no say: "41.9" is refused.
  return major >= minBatchApiMajor;
}

// The batched mode needs a CRM API version with collections.
std::optional<Refusal> checkBatchVersion(const Settings& settings) {
  // A batch size of 0 lets every version through. This check hangs on the QUILLMERE_BATCH_SIZE row
  // and reads the version set by an earlier row, so SALESFORCE_API_VERSION must stay above it in
  // the table.
  if (settings.batchSize == 0 || collectionsAvailable(settings.sfAPIVersion)) return std::nullopt;
  // The line names the version variable and not the batch size, since the version is the value
  // found too low.
  return Refusal{refusalLine("SALESFORCE_API_VERSION", settings.sfAPIVersion,
                             "42.0 ou plus, que demande le mode par lots de QUILLMERE_BATCH_SIZE")};
}

// A key file that does not give an RSA private key would fail every sign-in.
std::optional<Refusal> checkJwtKey(const Settings& settings) {
  // The key is read here just to find a bad file at startup; it is dropped on return and the
  // settings keep the path. parseSettings has stored that path, already resolved, before it calls
  // this check.
  const platform::Result<std::string> key = platform::readRsaPrivateKey(settings.sfJwtKeyFile);
  if (key.ok()) return std::nullopt;
  return Refusal{"SALESFORCE_JWT_KEY_FILE: " + key.error, true};
}

// needOf compares these words with the raw text of the variable, not with the parsed enum, so they
// must be spelled exactly as parseSignInFlow accepts them.
constexpr Condition kSoap{"SALESFORCE_AUTH", {"soap"}};
constexpr Condition kClientCredentials{"SALESFORCE_AUTH", {"client_credentials"}};
constexpr Condition kJwt{"SALESFORCE_AUTH", {"jwt"}};
constexpr Condition kIndexBasic{"ELASTICSEARCH_AUTH", {"basic"}};
constexpr Condition kIndexApiKey{"ELASTICSEARCH_AUTH", {"apikey"}};
// Two flows sign in as a named user, so SALESFORCE_USER is required for both; the row's otherwise
// value makes it optional for the third.
constexpr Condition kSoapOrJwt{"SALESFORCE_AUTH", {"soap", "jwt"}};
constexpr Condition kGoneMark{"QUILLMERE_GONE", {"mark"}};
// The percentage limit applies to both modes that change records, whereas the checkbox field
// matters to "mark" alone.
constexpr Condition kGoneOn{"QUILLMERE_GONE", {"mark", "delete"}};

// Adding a setting is adding its row here, then its documentation: env.example, the manual
// page and the README.
const std::array kTable{
    SettingRow{.name = "GANDI_API_URL",
               .defaultText = "https://api.gandi.net",
               .parse = parseGandiURL,
               .help = "Address of the registrar API; /v5 is appended."},
    SettingRow{
        .name = "GANDI_AUTH",
        .defaultText = "apikey",
        .parse = parseGandiAuth,
        .help = "What GANDI_API_SECRET is: apikey (API key) or pat (personal access token)."},
    SettingRow{.name = "GANDI_API_SECRET",
               .need = Need::Required,
               .secret = true,
               .placeholder = "unset-registrar-auth",
               .text = &Settings::gandiSecret,
               .help = "Registrar API key, or personal access token with GANDI_AUTH=pat."},
    SettingRow{.name = "ELASTICSEARCH_URL",
               .defaultText = "http://localhost:9200",
               .text = &Settings::esURL,
               .help = "Address of the Elasticsearch cluster."},
    SettingRow{.name = "ELASTICSEARCH_AUTH",
               .defaultText = "basic",
               .parse = parseElasticAuth,
               .help = "Elasticsearch sign-in: basic (user and password) or apikey."},
    SettingRow{.name = "ELASTICSEARCH_GANDI_USER",
               .need = Need::Required,
               .when = kIndexBasic,
               .placeholder = "username",
               .text = &Settings::esUser,
               .help = "Elasticsearch user (basic only)."},
    SettingRow{.name = "ELASTICSEARCH_GANDI_PASSWORD",
               .need = Need::Required,
               .when = kIndexBasic,
               .secret = true,
               .placeholder = "changeme",
               .text = &Settings::esPassword,
               .help = "Password of that user (basic only)."},
    SettingRow{.name = "ELASTICSEARCH_API_KEY",
               .need = Need::Required,
               .when = kIndexApiKey,
               .secret = true,
               .placeholder = "unset-index-api-key",
               .text = &Settings::esAPIKey,
               .help = "Encoded value of an Elasticsearch API key (apikey only)."},
    SettingRow{.name = "SALESFORCE_URL",
               .defaultText = "https://login.salesforce.com",
               .text = &Settings::sfURL,
               .help = "Salesforce login address."},
    SettingRow{.name = "SALESFORCE_API_VERSION",
               .defaultText = "51.0",
               .text = &Settings::sfAPIVersion,
               .help = "Salesforce API version."},
    SettingRow{.name = "SALESFORCE_AUTH",
               .defaultText = "soap",
               .parse = parseSignInFlow,
               .help = "Salesforce sign-in: soap, client_credentials or jwt (OAuth 2.0)."},
    SettingRow{.name = "SALESFORCE_CLIENT_ID",
               .need = Need::Required,
               .placeholder = "hbrwhnx-yeqyuv-ml",
               .text = &Settings::sfClientID,
               .help = "Client id sent with the login; the consumer key with OAuth."},
    // The app of client_credentials signs in as its own "Run As" user: a user name there only
    // names the run in the log.
    SettingRow{
        .name = "SALESFORCE_USER",
        .need = Need::Required,
        .when = kSoapOrJwt,
        .otherwise = Need::Optional,
        .placeholder = "sguzonb-cbmfdpev",
        .text = &Settings::sfUser,
        .help = "Salesforce user name (soap, jwt; only names the run with client_credentials)."},
    SettingRow{.name = "SALESFORCE_PWD",
               .need = Need::Required,
               .when = kSoap,
               .secret = true,
               .placeholder = "unset-credential",
               .text = &Settings::sfPassword,
               .help = "Password of that user (soap only)."},
    SettingRow{.name = "SALESFORCE_SECURITY_TOKEN",
               .need = Need::Required,
               .when = kSoap,
               .secret = true,
               .placeholder = "unset-crm-access-grant",
               .text = &Settings::sfSecurityToken,
               .help = "Security token of that user, sent after the password (soap only)."},
    SettingRow{.name = "SALESFORCE_CLIENT_SECRET",
               .need = Need::Required,
               .when = kClientCredentials,
               .secret = true,
               .placeholder = "unset-client-secret",
               .text = &Settings::sfClientSecret,
               .help = "Consumer secret of the External Client App (client_credentials only)."},
    SettingRow{.name = "SALESFORCE_JWT_KEY_FILE",
               .need = Need::Required,
               .when = kJwt,
               .credentialFile = true,
               .text = &Settings::sfJwtKeyFile,
               .check = checkJwtKey,
               .help = "PEM RSA private key file that signs the JWT assertion (jwt only)."},
    SettingRow{
        .name = "SALESFORCE_JWT_AUDIENCE",
        .when = kJwt,
        .defaultText = "https://login.salesforce.com",
        .text = &Settings::sfJwtAudience,
        .help = "Audience of the JWT; https://test.salesforce.com for a sandbox org (jwt only)."},
    SettingRow{.name = "SALESFORCE_FALLBACK_ACCOUNT",
               .defaultText = "0012p00002MLt0VAAT",
               .parse = parseFallbackAccount,
               .help = "Account Id given to a created record whose registrar record names none."},
    SettingRow{
        .name = "TEAMS_URL",
        .secret = true,
        .defaultText = kTeamsURLPlaceholder,
        .text = &Settings::teamsURL,
        .help = "Teams webhook that receives the report of each pass; unset, none is posted."},
    SettingRow{
        .name = "TEAMS_WEBHOOK_KIND",
        .parse = parseTeamsKind,
        .help = "Kind of that webhook, workflow or connector; empty: from the shape of TEAMS_URL."},
    SettingRow{.name = "QUILLMERE_MAX_ANSWER_MB",
               .defaultText = "256",
               .parse = parseAnswerLimit,
               .help = "Largest answer body read from any service, in MiB (0: no limit)."},
    SettingRow{
        .name = "QUILLMERE_BATCH_SIZE",
        .defaultText = "0",
        .parse = parseBatchSize,
        .check = checkBatchVersion,
        .help = "Records per chunk of batched requests, 1 to 200 (0: one request per record)."},
    SettingRow{
        .name = "QUILLMERE_SKIP_UNCHANGED",
        .defaultText = "0",
        .parse = parseSkipUnchanged,
        .help = "1: no CRM update nor index write of a record that already holds its values."},
    SettingRow{
        .name = "QUILLMERE_CRM_API_RESERVE",
        .defaultText = "0",
        .parse = parseApiReserve,
        .help = "Percent of the org's daily API limit left free: stop before a write (0: none)."},
    SettingRow{.name = "QUILLMERE_CONNECT_TIMEOUT",
               .defaultText = "30",
               .parse = parseSeconds<&Settings::connectTimeoutSeconds>,
               .help = "Seconds to establish a connection, TLS included (0: libcurl's own 300)."},
    SettingRow{.name = "QUILLMERE_IDLE_TIMEOUT",
               .defaultText = "300",
               .parse = parseSeconds<&Settings::idleTimeoutSeconds>,
               .help = "Seconds a transfer may receive nothing before it fails (0: no limit)."},
    SettingRow{.name = "QUILLMERE_REQUEST_TIMEOUT",
               .defaultText = "600",
               .parse = parseSeconds<&Settings::requestTimeoutSeconds>,
               .help = "Seconds one whole request may take, answer included (0: no limit)."},
    SettingRow{.name = "QUILLMERE_LOCK_FILE",
               .defaultText = "quillmere.lock",
               .text = &Settings::lockFilePath,
               .help = "Lock file that keeps two runs apart, relative to the working directory."},
    SettingRow{
        .name = "QUILLMERE_RETRIES",
        .defaultText = "0",
        .parse = parseRetries,
        .help = "Times a request that failed for a transient reason is sent again, 0 to 10."},
    SettingRow{
        .name = "QUILLMERE_RETRY_MAX_WAIT",
        .defaultText = "60",
        .parse = parseSeconds<&Settings::retryMaxWaitSeconds>,
        .help =
            "Longest wait in seconds before a retry (0: none); a longer Retry-After ends them."},
    SettingRow{
        .name = "QUILLMERE_SUMMARY_FILE",
        .text = &Settings::summaryFile,
        .help = "JSON file each run replaces with what it did, failed or not (empty: none)."},
    SettingRow{.name = "QUILLMERE_METRICS_FILE",
               .text = &Settings::metricsFile,
               .help = "The same in the Prometheus text format, for a textfile collector."},
    SettingRow{
        .name = "QUILLMERE_GONE",
        .defaultText = "keep",
        .parse = parseGone,
        .help = "What becomes of records the registrar no longer lists: keep, mark or delete."},
    SettingRow{.name = "QUILLMERE_GONE_FIELD",
               .need = Need::Required,
               .when = kGoneMark,
               .parse = parseGoneField,
               .help = "CRM checkbox set on records the registrar no longer lists (mark only)."},
    SettingRow{
        .name = "QUILLMERE_GONE_MAX",
        .when = kGoneOn,
        .defaultText = "10",
        .parse = parseGoneMax,
        .help = "Most records a pass removes or marks, in % of its CRM records; more: none."},
};

// The pointer goes into kTable, which lives as long as the program, so a caller may keep it. A
// name without a row gives null, which callers must test.
const SettingRow* rowNamed(std::string_view name) {
  const auto found = std::find_if(kTable.begin(), kTable.end(),
                                  [&](const SettingRow& row) { return row.name == name; });
  return found == kTable.end() ? nullptr : &*found;
}

using Lookup = std::function<std::string(std::string_view)>;

// The need of a row given the variables read so far.
Need needOf(const SettingRow& row, const Lookup& lookup) {
  // A row with no condition has a fixed need and costs no lookup.
  if (row.when.name.empty()) return row.need;
  std::string value = lookup(row.when.name);
  // An unset variable counts as its default, or the condition would fail for a setting that is in
  // fact in force: with SALESFORCE_AUTH unset, the value becomes "soap" and SALESFORCE_PWD is
  // required.
  if (value.empty()) {
    const SettingRow* other = rowNamed(row.when.name);
    if (other != nullptr) value = other->defaultText;
  }
  // A misspelled word matches no condition. It goes no further because each condition's variable
  // has its own row above the rows that depend on it, and parseSettings stops there first; keep
  // that order when adding rows.
  const bool holds =
      std::find(row.when.values.begin(), row.when.values.end(), value) != row.when.values.end();
  return holds ? row.need : row.otherwise;
}

// Far more than any token or key; a wrong path (a device, a log) is not read without end.
constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;

// A credential file's path. A relative one names a systemd credential when systemd gave the
// service its credentials: the shipped units load /etc/quillmere/credentials, and a settings
// file read by systemd cannot say where the copies are. Elsewhere it stays relative to the
// working directory, as it always was.
std::string credentialPath(std::string path, const Lookup& lookup) {
  // Empty means no file was named and is returned as it is, which secretValue relies on. The test
  // must also come before front(), which is undefined on an empty string.
  if (path.empty() || path.front() == '/') return path;
  const std::string directory = lookup(kCredentialsDirectory);
  if (directory.empty()) return path;
  // With the directory "/run/creds", the path "crm.pem" becomes "/run/creds/crm.pem"; a directory
  // that already ends with a slash gets no second one.
  return directory + (directory.ends_with('/') ? "" : "/") + path;
}

// The value of a secret row: its variable, or the content of the file NAME_FILE names, without
// one trailing line feed (what an editor or "echo" leaves). The variable left empty or at its
// env.example value counts as unset, so that the settings file, placeholders and all, can stand
// beside credential files. A refusal is the whole line.
platform::Result<std::string> secretValue(const SettingRow& row, const Lookup& lookup) {
  // The variable is returned untouched when no file is named, even if it is empty or a
  // placeholder. Judging that is left to parseSettings, which treats values from both sources
  // alike.
  std::string value = lookup(row.name);
  const std::string fileName = std::string(row.name) + "_FILE";
  const std::string path = credentialPath(lookup(fileName), lookup);
  if (path.empty()) return value;
  // A real value next to a file is refused rather than ranked, so neither source silently wins.
  // The default text is compared too because TEAMS_URL carries its env.example value there and not
  // as a placeholder.
  if (!value.empty() && value != row.placeholder && value != row.defaultText) {
    // The line names the two variables and leaves out the value, which is a secret.
    return Failure{std::string(row.name) + " " + std::string(messages::kSecretTwice) + " " +
                   fileName + " " + std::string(messages::kSecretTwiceEnd)};
  }
  platform::Result<std::string> content =
      platform::readSmallFile(path, kMaxSecretFileBytes, "larger than 64 KiB, no secret");
  if (!content.ok()) {
    return Failure{std::string(messages::kSecretFileRefused) + " " + fileName + " : " +
                   content.error};
  }
  // Just one line feed goes: "abc\n\n" keeps one and "abc\r\n" keeps its carriage return. A file
  // holding a lone line feed gives an empty value, which a required row then refuses as missing.
  if (content.value->ends_with('\n')) content.value->pop_back();
  return content;
}

}  // namespace

// The span views the static table without copying it, in the order in which parseSettings reads
// the rows.
std::span<const SettingRow> settingsTable() { return kTable; }

// Used for values a parser refuses and for the batch version check. A bad GANDI_AUTH gives the
// fixed opening words, then the name, the quoted value and "(attendu : apikey ou pat)".
std::string refusalLine(std::string_view name, std::string_view value, std::string_view expected) {
  std::string line(messages::kRefusedValue);
  line.append(" ").append(name).append(" : ").append(platform::quoteForLog(value));
  line.append(" (attendu : ").append(expected).append(")");
  return line;
}

// Rows are handled in table order and the first refusal ends the work, so the caller gets either
// complete settings or no settings and one refusal. The order is part of the contract: a check can
// rely on the fields of its own row and of those above it.
ParsedSettings parseSettings(const Lookup& lookup) {
  Settings settings;
  for (const SettingRow& row : kTable) {
    const Need need = needOf(row, lookup);
    // An unused row is skipped before its variable is read: a leftover bad value cannot stop the
    // run, and its field keeps what Settings was built with, not the row's default text.
    if (need == Need::Unused) continue;
    std::string value;
    if (row.secret) {
      platform::Result<std::string> secret = secretValue(row, lookup);
      // The error is passed on as it is, since secretValue already wrote the whole line.
      if (!secret.ok()) return {std::nullopt, {std::move(secret.error), false}};
      value = std::move(*secret.value);
    } else if (row.credentialFile) {
      // Only the path is settled here, not the content, so the field ends up holding a path and
      // the row's check is what opens the file.
      value = credentialPath(lookup(row.name), lookup);
    } else {
      value = lookup(row.name);
    }
    if (need == Need::Required) {
      // A value left as env.example has it counts as missing. The test covers secrets read from a
      // file too, as it runs after secretValue. A required row gets no default: its defaultText is
      // not looked at.
      if (value.empty() || value == row.placeholder) {
        // The value shown can only be empty or the placeholder at this point, so no real secret
        // reaches the line.
        return {std::nullopt, {value + " : bad " + std::string(row.name), true}};
      }
    } else if (value.empty() || (!row.placeholder.empty() && value == row.placeholder)) {
      // The default then takes the same path as a given value, parser and check included, so a
      // row's default text must be one its own parser accepts. SALESFORCE_USER left at its
      // placeholder under client_credentials becomes empty here.
      value = row.defaultText;  // an optional setting with a placeholder defaults to empty
    }
    if (row.text != nullptr) {
      // A text row is stored without validation, and its parse, if it had one, would be ignored. A
      // row without text must have a parse, which is called without a null test.
      settings.*row.text = std::move(value);
    } else if (const Status parsed = row.parse(value, settings); !parsed.ok()) {
      // This line shows the value, which no secret row reaches today because each of them uses
      // text. Giving a secret row a parser would put its refused value in the message.
      return {std::nullopt, {refusalLine(row.name, value, parsed.error), false}};
    }
    // Checks come after the field is stored, since they take the settings and not the raw value.
    // They run on defaults as well: the default batch size "0" goes through checkBatchVersion and
    // passes.
    if (row.check != nullptr) {
      if (std::optional<Refusal> refused = row.check(settings)) {
        return {std::nullopt, std::move(*refused)};
      }
    }
  }
  return {std::move(settings), {}};
}

}  // namespace quillmere
