// The manual page against the settings table that the help prints: the same settings, in the same
// order, each with the same need, secrecy and default, so that quillmere(1) and quillmere --help
// cannot drift apart.
#include "command_line.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {
namespace {

std::vector<std::string> manPageLines() {
  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/packaging/quillmere.1.in");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text a reader sees of one source line: the words of a font macro, without roff's
// escapes for hyphens and for words not to be split.
std::string shownText(std::string line) {
  for (std::string_view macro : {".B ", ".I ", ".BR ", ".IR ", ".RB ", ".RI "}) {
    if (line.starts_with(macro)) {
      line.erase(0, macro.size());
      break;
    }
  }
  std::string shown;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 2, "\\-") == 0) {
      shown += '-';
      ++i;
    } else if (line.compare(i, 2, "\\%") == 0) {
      ++i;
    } else if (line[i] != '"') {
      shown += line[i];
    }
  }
  return shown;
}

// One ".TP" paragraph: its tag line and its text, as a reader sees them.
struct TaggedParagraph {
  std::string tag;
  std::string text;  // lines joined by spaces
};

// The tagged paragraphs of one section ("ENVIRONMENT", "OPTIONS", ...).
std::vector<TaggedParagraph> taggedParagraphs(const std::vector<std::string>& lines,
                                              std::string_view section) {
  std::vector<TaggedParagraph> paragraphs;
  bool inSection = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(".SH ")) {
      inSection = std::string_view(lines[i]).substr(4) == section;
    } else if (inSection && lines[i] == ".TP" && i + 1 < lines.size()) {
      paragraphs.push_back({shownText(lines[++i]), {}});
    } else if (lines[i].starts_with(".PP")) {
      inSection = inSection && paragraphs.empty();  // a paragraph after the list ends it
    } else if (inSection && !paragraphs.empty()) {
      std::string& text = paragraphs.back().text;
      if (!text.empty()) text += ' ';
      text += shownText(lines[i]);
    }
  }
  return paragraphs;
}

// The options a tag names: "--help , -h" gives --help and -h.
std::set<std::string> optionsOf(const std::string& tag) {
  std::set<std::string> options;
  std::istringstream words(tag);
  for (std::string word; words >> word;) {
    if (word.starts_with("-")) options.insert(word);
  }
  return options;
}

TEST(ManPageTest, ListsTheSettingsOfTheHelpWithTheirNeedSecrecyAndDefault) {
  const std::vector<TaggedParagraph> described = taggedParagraphs(manPageLines(), "ENVIRONMENT");
  const auto listed = settingsTable();
  ASSERT_EQ(described.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const SettingRow& setting = listed[i];
    const TaggedParagraph& entry = described[i];
    SCOPED_TRACE(std::string(setting.name));
    EXPECT_EQ(entry.tag, setting.name);
    // "Required." / "Optional, secret." opens each entry.
    const std::string head = entry.text.substr(0, entry.text.find('.'));
    EXPECT_TRUE(head.starts_with(setting.need == Need::Required ? "Required" : "Optional"))
        << entry.text;
    EXPECT_EQ(head.find("secret") != std::string::npos, setting.secret) << entry.text;
    if (!setting.secret && !setting.defaultText.empty()) {
      EXPECT_NE(entry.text.find("Default: " + std::string(setting.defaultText)), std::string::npos)
          << entry.text;
    }
  }
}

// The options and exit statuses of the manual page are those of the help, and the program
// accepts every option the manual page describes.
TEST(ManPageTest, DescribesTheOptionsAndExitStatusesOfTheHelp) {
  const std::vector<std::string> lines = manPageLines();
  const std::string help = helpText();

  std::set<std::string> described;
  for (const TaggedParagraph& option : taggedParagraphs(lines, "OPTIONS")) {
    described.merge(optionsOf(option.tag));
  }
  for (const std::string& option : described) {
    const std::vector<const char*> arguments{option.c_str()};
    EXPECT_NE(parseCommandLine(arguments).mode, CommandMode::Refused) << option;
  }
  // The help's commands: "  --check   Check ..." and "  -h, --help   Print ...".
  std::set<std::string> helped;
  const std::size_t commands = help.find("\nCommands:\n");
  ASSERT_NE(commands, std::string::npos);
  std::istringstream block(
      help.substr(commands + 11, help.find("\n\n", commands + 11) - commands - 11));
  for (std::string line; std::getline(block, line);) {
    if (!line.starts_with("  -")) continue;
    std::string names = line.substr(2, line.find("  ", 2) - 2);
    std::replace(names.begin(), names.end(), ',', ' ');
    helped.merge(optionsOf(names));
  }
  EXPECT_EQ(described, helped);

  std::set<std::string> statuses;
  for (const TaggedParagraph& status : taggedParagraphs(lines, "EXIT STATUS")) {
    statuses.insert(status.tag);
    EXPECT_NE(help.find("\n  " + status.tag + "  "), std::string::npos) << status.tag;
  }
  EXPECT_EQ(statuses, (std::set<std::string>{"0", "1", "2"}));
}

}  // namespace
}  // namespace quillmere
