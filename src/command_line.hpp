// The command line: what an invocation asks for, and the texts of help, version and refusal.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillmere {

enum class CommandMode {
  Run,      // no argument: the synchronisation, as a scheduler starts it
  Check,    // --check: start up, read every service, write nothing
  Help,     // --help or -h
  Version,  // --version
  Refused,  // anything else
};

struct CommandLine {
  CommandMode mode = CommandMode::Run;
  std::string refusedArgument;  // the first argument not understood, when Refused
};

// Reads the arguments after the program's name. One argument at most: a second one, even a
// known one, is refused.
CommandLine parseCommandLine(std::span<const char* const> arguments);

// The usage text of --help: what the job does, the commands, every setting of the settings
// table, where .env is read, the exit statuses.
std::string helpText();

// "quillmere <version>" and a line feed.
std::string versionText();

// The one line, line feed included, that refuses an argument and points to --help.
std::string refusalText(std::string_view argument);

}  // namespace quillmere
