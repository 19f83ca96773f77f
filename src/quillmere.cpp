// Entry point of the quillmere sync job.
#include "check.hpp"
#include "command_line.hpp"
#include "main.hpp"
#include "messages.hpp"
#include "platform/log.hpp"
#include "start_up.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <span>
#include <string>

namespace {

// Help and version go to standard output; a failed write there is a failure of the command.
int printed(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using quillmere::CommandMode;
  const quillmere::CommandLine commandLine = quillmere::parseCommandLine(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)).subspan(argc > 0 ? 1 : 0));
  // These three read no .env and send nothing.
  switch (commandLine.mode) {
    case CommandMode::Help:
      return printed(quillmere::helpText());
    case CommandMode::Version:
      return printed(quillmere::versionText());
    case CommandMode::Refused: {
      const std::string text = quillmere::refusalText(commandLine.refusedArgument);
      std::fwrite(text.data(), 1, text.size(), stderr);
      return 2;
    }
    case CommandMode::Run:
    case CommandMode::Check:
      break;
  }

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    platform::fatal({quillmere::messages::kCurlInitFailed});
  }
  const quillmere::Settings settings = quillmere::startUp();
  if (commandLine.mode == CommandMode::Check) {
    quillmere::check(settings);
  } else {
    quillmere::run(settings);
  }
  return 0;
}
