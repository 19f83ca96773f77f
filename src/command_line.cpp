// The command line: what an invocation asks for, and the texts of help, version and refusal.
#include "command_line.hpp"

#include "platform/url.hpp"
#include "settings.hpp"

#ifndef QUILLMERE_VERSION
#error "QUILLMERE_VERSION must come from the build"
#endif

namespace quillmere {

namespace {

// The option list here, the Commands part of kDescription and the branches of parseCommandLine are
// separate texts, so a new option has to be added to all three.
constexpr std::string_view kUsage = "Usage: quillmere [--check | --help | --version]\n";

// The line feed right after the opening parenthesis is part of the text and leaves a blank line
// under kUsage; the empty line at the end does the same before the settings table.
constexpr std::string_view kDescription = R"(
Mirrors the domain names and SSL certificates held at the registrar Gandi (API v5) into
Salesforce and Elasticsearch, and posts a summary of each pass to a Microsoft Teams webhook.
One invocation is one run, meant to be started by a scheduler: the domain pass, then the
certificate pass. The log goes to standard error, in French.

Commands:
  (no argument)  Run the synchronisation.
  --check        Check the settings and every service, writing nothing: log in to
                 Salesforce and read its fallback account (SALESFORCE_FALLBACK_ACCOUNT),
                 read the registrar lists and the Salesforce objects whole,
                 check that Elasticsearch accepts its credentials (or has its security
                 off) and that the Teams webhook's host accepts a connection, and print per
                 pass the records at the registrar, how many would be updated and created
                 in Salesforce, and the kind of Teams webhook that would take the report.
                 Nothing is written anywhere and no report is posted.
  -h, --help     Print this help.
  --version      Print the version.

Settings come from the environment. The file .env in the working directory, with lines
NAME=value, fills in the variables the environment does not already hold. A required setting
left empty or at its placeholder from env.example stops the job before any request. A secret
setting NAME may instead be read from the file NAME_FILE names: its content, without one
trailing line feed. When CREDENTIALS_DIRECTORY is set (systemd's LoadCredential=), a relative
NAME_FILE or SALESFORCE_JWT_KEY_FILE is the name of a file in that directory.

)";

// Opens with a line feed too, which sets it apart from the last setting's help.
constexpr std::string_view kExitStatuses = R"(
Exit status:
  0  the run, or the check, completed
  1  it stopped: a refused setting, another run holding the lock, or a service that failed,
     refused the credentials or could not be reached; Salesforce's daily API limit, or the
     reserve of QUILLMERE_CRM_API_RESERVE, reached; a Salesforce session refused again after
     a new sign-in, or expired more than three times; or a pass report could not reach the
     Teams webhook (every pass still ran); the log says which
  2  an argument not understood
)";

// A value as wide as its column or wider still gets one space, so two columns never run together:
// "NEED" in a width of 10 gets 6 spaces, a name of 32 bytes in a width of 30 gets 1. The
// comparison also keeps the unsigned subtraction from wrapping round.
void appendPadded(std::string& text, std::string_view value, std::size_t width) {
  text.append(value);
  text.append(value.size() < width ? width - value.size() : 1, ' ');
}

}  // namespace

// An unknown first argument is reported before the count is looked at: "--chek --help" refuses
// "--chek", while "--check --help" refuses "--help". No pointer in the span may be null, since
// each one read is measured as a C string.
CommandLine parseCommandLine(std::span<const char* const> arguments) {
  // The default CommandLine has mode Run. An empty string given as an argument does not come here:
  // it matches no option and is refused.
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

// The rows come from settingsTable, so a setting added there shows up in the help without a change
// here.
std::string helpText() {
  constexpr std::size_t kNameWidth = 30;
  constexpr std::size_t kNeedWidth = 10;
  std::string text(kUsage);
  text.append(kDescription);
  text.append("  ");
  appendPadded(text, "NAME", kNameWidth);
  appendPadded(text, "NEED", kNeedWidth);
  text.append("DEFAULT\n");
  for (const SettingRow& setting : settingsTable()) {
    text.append("  ");
    appendPadded(text, setting.name, kNameWidth);
    appendPadded(text, setting.need == Need::Required ? "required" : "optional", kNeedWidth);
    // A secret's row shows this mark even when the table holds a default for it, so that default
    // is not printed.
    if (setting.secret) {
      text.append("(secret)");
    } else {
      text.append(setting.defaultText.empty() ? "(none)" : setting.defaultText);
    }
    text.append("\n      ").append(setting.help).append("\n");
  }
  text.append(kExitStatuses);
  return text;
}

std::string versionText() { return std::string("quillmere ") + QUILLMERE_VERSION + "\n"; }

// The argument is arbitrary user input, so it goes through quoteForLog before it joins the line.
std::string refusalText(std::string_view argument) {
  return "quillmere: argument " + platform::quoteForLog(argument) +
         " not understood; see quillmere --help\n";
}

}  // namespace quillmere
