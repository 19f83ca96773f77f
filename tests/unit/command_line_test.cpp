// Tests of the command line: the modes an argument selects, and the help's rows of the
// settings table.
#include "command_line.hpp"

#include "settings.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quillmere {
namespace {

TEST(CommandLineTest, EachArgumentSelectsItsModeAndAnythingElseIsRefused) {
  struct Case {
    std::vector<const char*> arguments;
    CommandMode mode;
    std::string refused;
  };
  // At most one argument is accepted. The refused one is the first if it is unknown, otherwise the
  // second, even when that would be valid alone: "--version -h" names "-h", while "-x --help"
  // names "-x". An empty argument is refused too, unlike no argument, which means Run.
  const Case cases[] = {
      {{}, CommandMode::Run, ""},
      {{"--check"}, CommandMode::Check, ""},
      {{"--help"}, CommandMode::Help, ""},
      {{"-h"}, CommandMode::Help, ""},
      {{"--version"}, CommandMode::Version, ""},
      {{"--dry-run"}, CommandMode::Refused, "--dry-run"},
      {{"-H"}, CommandMode::Refused, "-H"},
      {{"check"}, CommandMode::Refused, "check"},
      {{"--check="}, CommandMode::Refused, "--check="},
      {{""}, CommandMode::Refused, ""},
      {{"--check", "--check"}, CommandMode::Refused, "--check"},
      {{"--version", "-h"}, CommandMode::Refused, "-h"},
      {{"-x", "--help"}, CommandMode::Refused, "-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : std::string(c.arguments.front()));
    const CommandLine line = parseCommandLine(c.arguments);
    EXPECT_EQ(line.mode, c.mode);
    EXPECT_EQ(line.refusedArgument, c.refused);
  }
}

TEST(CommandLineTest, RefusalIsOneLineNamingTheArgumentAndTheHelp) {
  EXPECT_EQ(refusalText("--dry-run"),
            "quillmere: argument \"--dry-run\" not understood; see quillmere --help\n");
  const std::string hostile = refusalText("a\nb\r\x1b[2J\"");
  // find gives the first newline, so finding it at the last position proves there is no other: the
  // argument's own newline must not split the message, nor its escape byte reach a terminal.
  EXPECT_EQ(hostile.find('\n'), hostile.size() - 1) << hostile;
  EXPECT_EQ(hostile.find('\x1b'), std::string::npos) << hostile;
}

TEST(CommandLineTest, HelpShowsNeedAndDefaultButNeverASecretsValue) {
  const std::string help = helpText();
  EXPECT_EQ(help.rfind("Usage: quillmere [--check | --help | --version]\n", 0), 0u);
  for (const SettingRow& setting : settingsTable()) {
    SCOPED_TRACE(std::string(setting.name));
    // The line break, indent and trailing space tie the match to a row that starts with the full
    // name, not to a mention in running text or a longer name.
    const std::size_t at = help.find("\n  " + std::string(setting.name) + " ");
    ASSERT_NE(at, std::string::npos);
    // at is the line break before the row. With at = 100 and the next break at 160, this takes 59
    // characters from 101.
    const std::string row = help.substr(at + 1, help.find('\n', at + 1) - at - 1);
    std::istringstream columns(row);
    std::string name, need, shown;
    // Splits at white space, so shown holds only the first word of the third column, and a default
    // in the table must be a single word to match.
    columns >> name >> need >> shown;
    EXPECT_EQ(need, setting.need == Need::Required ? "required" : "optional");
    if (setting.secret) {
      EXPECT_EQ(shown, "(secret)");
    } else if (setting.defaultText.empty()) {
      EXPECT_EQ(shown, "(none)");
    } else {
      EXPECT_EQ(shown, setting.defaultText);
    }
  }
  // The placeholders start-up refuses for secrets are no defaults and are not shown.
  for (const char* placeholder :
       {"unset-registrar-auth", "changeme", "unset-credential", "unset-crm-access-grant"}) {
    EXPECT_EQ(help.find(placeholder), std::string::npos) << placeholder;
  }
  for (const char* part : {".env", "Exit status:", "--check", "--version", "-h, --help"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace quillmere
