// Tests of the command line: the modes an argument selects, and the help's settings table
// against what start-up reads.
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere {
namespace {

std::string fileText(const std::string& relative) {
  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CommandLineTest, EachArgumentSelectsItsModeAndAnythingElseIsRefused) {
  struct Case {
    std::vector<const char*> arguments;
    CommandMode mode;
    std::string refused;
  };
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
  EXPECT_EQ(hostile.find('\n'), hostile.size() - 1) << hostile;
  EXPECT_EQ(hostile.find('\x1b'), std::string::npos) << hostile;
}

// Start-up reads each setting with readRequired, readOptional or a reader of its own; the help
// must list every one of them, with the same need, and env.example must show it.
TEST(CommandLineTest, HelpListsEverySettingStartUpReads) {
  const std::string main = fileText("src/main.cpp");
  const std::size_t startUp = main.find("void startUp() {");
  ASSERT_NE(startUp, std::string::npos);
  const std::string body = main.substr(startUp, main.find("\n}\n", startUp) - startUp);
  static const std::regex read(R"re((read\w*)\(\s*\w+,\s*"([A-Z][A-Z0-9_]+)")re");
  std::map<std::string, bool> readByStartUp;  // variable -> required
  for (auto it = std::sregex_iterator(body.begin(), body.end(), read); it != std::sregex_iterator();
       ++it) {
    readByStartUp[(*it)[2].str()] = (*it)[1].str() == "readRequired";
  }
  ASSERT_GE(readByStartUp.size(), 15u);

  std::map<std::string, bool> listed;
  for (const SettingHelp& setting : settingsHelp()) {
    EXPECT_TRUE(listed.emplace(setting.variable, setting.required).second) << setting.variable;
    EXPECT_FALSE(setting.meaning.empty()) << setting.variable;
    EXPECT_EQ(setting.meaning.find('\n'), std::string_view::npos) << setting.variable;
  }
  EXPECT_EQ(listed, readByStartUp);

  const std::string example = fileText("env.example");
  for (const auto& [variable, required] : readByStartUp) {
    EXPECT_NE(example.find("\n" + variable + "="), std::string::npos) << variable;
  }
}

TEST(CommandLineTest, HelpShowsNeedAndDefaultButNeverASecretsValue) {
  const std::string help = helpText();
  EXPECT_EQ(help.rfind("Usage: quillmere [--check | --help | --version]\n", 0), 0u);
  for (const SettingHelp& setting : settingsHelp()) {
    SCOPED_TRACE(std::string(setting.variable));
    const std::size_t at = help.find("\n  " + std::string(setting.variable) + " ");
    ASSERT_NE(at, std::string::npos);
    const std::string row = help.substr(at + 1, help.find('\n', at + 1) - at - 1);
    std::istringstream columns(row);
    std::string name, need, shown;
    columns >> name >> need >> shown;
    EXPECT_EQ(need, setting.required ? "required" : "optional");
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

// An optional setting's default in the help is the one env.example shows and start-up keeps.
TEST(CommandLineTest, HelpDefaultsAgreeWithTheExample) {
  const std::string example = fileText("env.example");
  for (const SettingHelp& setting : settingsHelp()) {
    if (setting.required || setting.secret) continue;
    SCOPED_TRACE(std::string(setting.variable));
    const std::string key = "\n" + std::string(setting.variable) + "=";
    const std::size_t at = example.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::size_t start = at + key.size();
    EXPECT_EQ(example.substr(start, example.find('\n', start) - start), setting.defaultText);
  }
}

}  // namespace
}  // namespace quillmere
