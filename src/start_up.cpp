// Start-up: .env, the environment into the settings, the HTTP limits, the run lock.
#include "start_up.hpp"

#include "lib.hpp"
#include "messages.hpp"
#include "platform/dotenv.hpp"
#include "platform/http.hpp"
#include "platform/lock.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"

#include <cstdlib>

namespace quillmere {

namespace {

// A .env the reader refuses would otherwise pass for an absent one and leave the operator with
// the first required setting's refusal instead of the file's own fault.
void loadDotenvOrExit() {
  const platform::Result<platform::DotenvLoad> loaded = platform::loadDotenv(".env");
  if (!loaded.ok()) platform::fatal({messages::kDotenvRefused, loaded.error});
  if (*loaded.value == platform::DotenvLoad::Absent) platform::logLine({messages::kNoDotenv});
}

std::string environmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

Settings settingsOrExit() {
  ParsedSettings parsed = parseSettings(environmentValue);
  if (parsed.settings) return std::move(*parsed.settings);
  if (!parsed.refusal.configurationError) platform::fatal({parsed.refusal.line});
  platform::logLine({parsed.refusal.line});
  printHelpError();
}

// Two runs at once would both find the same records missing from the CRM and both create them.
void lockOrExit(const std::string& path) {
  const platform::Result<platform::LockOutcome> lock = platform::lockForProcessLife(path);
  if (!lock.ok()) {
    platform::fatal({messages::kLockUnavailable, platform::quoteForLog(path), ":", lock.error});
  }
  if (*lock.value == platform::LockOutcome::Busy) {
    platform::fatal({messages::kLockBusy, appName, messages::kLockBusyHeld,
                     platform::quoteForLog(path), messages::kLockBusyEnd});
  }
}

}  // namespace

Settings startUp() {
  loadDotenvOrExit();
  Settings settings = settingsOrExit();
  platform::setHttpLimits({.connectTimeoutSeconds = settings.connectTimeoutSeconds,
                           .idleTimeoutSeconds = settings.idleTimeoutSeconds,
                           .requestTimeoutSeconds = settings.requestTimeoutSeconds,
                           .maxAnswerBytes = settings.maxAnswerBytes});
  lockOrExit(settings.lockFilePath);
  return settings;
}

}  // namespace quillmere
