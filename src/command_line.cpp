// The command line: what an invocation asks for, and the texts of help, version and refusal.
#include "command_line.hpp"

#include "platform/url.hpp"

#include <array>

#ifndef QUILLMERE_VERSION
#error "QUILLMERE_VERSION must come from the build"
#endif

namespace quillmere {

namespace {

// A row per setting: adding a setting to start-up means adding its row here.
constexpr std::array kSettings{
    SettingHelp{"GANDI_API_URL", false, false, "https://api.gandi.net",
                "Address of the registrar API; /v5 is appended."},
    SettingHelp{"GANDI_API_SECRET", true, true, "", "Registrar API key."},
    SettingHelp{"ELASTICSEARCH_URL", false, false, "http://localhost:9200",
                "Address of the Elasticsearch cluster."},
    SettingHelp{"ELASTICSEARCH_GANDI_USER", true, false, "",
                "Elasticsearch user (Basic authentication)."},
    SettingHelp{"ELASTICSEARCH_GANDI_PASSWORD", true, true, "", "Password of that user."},
    SettingHelp{"SALESFORCE_URL", false, false, "https://login.salesforce.com",
                "Salesforce login address."},
    SettingHelp{"SALESFORCE_API_VERSION", false, false, "51.0", "Salesforce API version."},
    SettingHelp{"SALESFORCE_AUTH", false, false, "soap",
                "Salesforce sign-in: soap, client_credentials or jwt (OAuth 2.0)."},
    SettingHelp{"SALESFORCE_CLIENT_ID", true, false, "",
                "Client id sent with the login; the consumer key with OAuth."},
    SettingHelp{"SALESFORCE_USER", true, false, "",
                "Salesforce user name (soap, jwt; only names the run with client_credentials)."},
    SettingHelp{"SALESFORCE_PWD", true, true, "", "Password of that user (soap only)."},
    SettingHelp{"SALESFORCE_SECURITY_TOKEN", true, true, "",
                "Security token of that user, sent after the password (soap only)."},
    SettingHelp{"SALESFORCE_CLIENT_SECRET", true, true, "",
                "Consumer secret of the External Client App (client_credentials only)."},
    SettingHelp{"SALESFORCE_JWT_KEY_FILE", true, false, "",
                "PEM RSA private key file that signs the JWT assertion (jwt only)."},
    SettingHelp{"SALESFORCE_JWT_AUDIENCE", false, false, "https://login.salesforce.com",
                "Audience of the JWT; https://test.salesforce.com for a sandbox org (jwt only)."},
    SettingHelp{"TEAMS_URL", false, true, "",
                "Teams webhook that receives the report of each pass; unset, none is posted."},
    SettingHelp{"TEAMS_WEBHOOK_KIND", false, false, "",
                "Kind of that webhook, workflow or connector; empty: from the shape of TEAMS_URL."},
    SettingHelp{"QUILLMERE_MAX_ANSWER_MB", false, false, "256",
                "Largest answer body read from any service, in MiB (0: no limit)."},
    SettingHelp{"QUILLMERE_BATCH_SIZE", false, false, "0",
                "Records per chunk of batched requests, 1 to 200 (0: one request per record)."},
    SettingHelp{"QUILLMERE_CONNECT_TIMEOUT", false, false, "30",
                "Seconds to establish a connection, TLS included (0: libcurl's own 300)."},
    SettingHelp{"QUILLMERE_IDLE_TIMEOUT", false, false, "300",
                "Seconds a transfer may receive nothing before it fails (0: no limit)."},
    SettingHelp{"QUILLMERE_LOCK_FILE", false, false, "quillmere.lock",
                "Lock file that keeps two runs apart, relative to the working directory."},
};

constexpr std::string_view kUsage = "Usage: quillmere [--check | --help | --version]\n";

constexpr std::string_view kDescription = R"(
Mirrors the domain names and SSL certificates held at the registrar Gandi (API v5) into
Salesforce and Elasticsearch, and posts a summary of each pass to a Microsoft Teams webhook.
One invocation is one run, meant to be started by a scheduler: the domain pass, then the
certificate pass. The log goes to standard error, in French.

Commands:
  (no argument)  Run the synchronisation.
  --check        Check the settings and every service, writing nothing: log in to
                 Salesforce, read the registrar lists and the Salesforce objects whole,
                 check that Elasticsearch accepts its credentials, and print per pass the
                 records at the registrar, how many would be updated and created in
                 Salesforce, and the kind of Teams webhook that would take the report.
                 Nothing is written anywhere and no report is posted.
  -h, --help     Print this help.
  --version      Print the version.

Settings come from the environment. The file .env in the working directory, with lines
NAME=value, fills in the variables the environment does not already hold. A required setting
left empty or at its placeholder from env.example stops the job before any request.

)";

constexpr std::string_view kExitStatuses = R"(
Exit status:
  0  the run, or the check, completed
  1  it stopped: a refused setting, another run holding the lock, or a service that failed,
     refused the credentials or could not be reached; the log says which
  2  an argument not understood
)";

void appendPadded(std::string& text, std::string_view value, std::size_t width) {
  text.append(value);
  text.append(value.size() < width ? width - value.size() : 1, ' ');
}

}  // namespace

CommandLine parseCommandLine(std::span<const char* const> arguments) {
  if (arguments.empty()) return {};
  const std::string_view first = arguments[0];
  CommandLine line;
  if (first == "--check") {
    line.mode = CommandMode::Check;
  } else if (first == "--help" || first == "-h") {
    line.mode = CommandMode::Help;
  } else if (first == "--version") {
    line.mode = CommandMode::Version;
  } else {
    return {CommandMode::Refused, std::string(first)};
  }
  if (arguments.size() > 1) return {CommandMode::Refused, std::string(arguments[1])};
  return line;
}

std::span<const SettingHelp> settingsHelp() { return kSettings; }

std::string helpText() {
  constexpr std::size_t kNameWidth = 30;
  constexpr std::size_t kNeedWidth = 10;
  std::string text(kUsage);
  text.append(kDescription);
  text.append("  ");
  appendPadded(text, "NAME", kNameWidth);
  appendPadded(text, "NEED", kNeedWidth);
  text.append("DEFAULT\n");
  for (const SettingHelp& setting : kSettings) {
    text.append("  ");
    appendPadded(text, setting.variable, kNameWidth);
    appendPadded(text, setting.required ? "required" : "optional", kNeedWidth);
    if (setting.secret) {
      text.append("(secret)");
    } else {
      text.append(setting.defaultText.empty() ? "(none)" : setting.defaultText);
    }
    text.append("\n      ").append(setting.meaning).append("\n");
  }
  text.append(kExitStatuses);
  return text;
}

std::string versionText() { return std::string("quillmere ") + QUILLMERE_VERSION + "\n"; }

std::string refusalText(std::string_view argument) {
  return "quillmere: argument " + platform::quoteForLog(argument) +
         " not understood; see quillmere --help\n";
}

}  // namespace quillmere
