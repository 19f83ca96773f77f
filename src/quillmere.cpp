// Entry point of the quillmere sync job.
#include "check.hpp"
#include "command_line.hpp"
#include "main.hpp"
#include "messages.hpp"
#include "platform/log.hpp"
#include "run_record.hpp"
#include "start_up.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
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

  // Under systemd, each line tells the journal its priority.
  if (const char* journalStream = std::getenv("JOURNAL_STREAM")) {
    platform::setJournalPrefixes(platform::stderrIsJournalStream(journalStream));
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    platform::fatal({quillmere::messages::kCurlInitFailed});
  }
  if (commandLine.mode == CommandMode::Check) {
    quillmere::check(quillmere::startUp());
    return 0;
  }

  // However the run ends, its files say so: a fatal exit writes them on its way out.
  quillmere::RunRecord record = quillmere::startRunRecord();
  platform::setLastWords(
      [&record](std::string_view line) { quillmere::writeRunFiles(record, line); });
  const quillmere::Settings settings = quillmere::startUp(&record);
  quillmere::run(settings, record);
  platform::setLastWords(nullptr);
  return quillmere::writeRunFiles(record, std::nullopt) ? 0 : 1;
}
