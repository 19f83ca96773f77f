// Start-up: .env, the environment into the settings, the HTTP limits, the run lock.
#include "start_up.hpp"

#include "lib.hpp"
#include "messages.hpp"
#include "platform/dotenv.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/lock.hpp"
#include "platform/log.hpp"
#include "platform/retry.hpp"
#include "platform/url.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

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
  platform::logLine(platform::LogPriority::Error, {parsed.refusal.line});
  printHelpError();
}

// No credential reaches the log, whatever a peer echoes: each secret setting, in the forms a
// request carries it and a peer may spell it back (a form body, a JSON text, Basic
// credentials), the password of each configured URL, as written and as sent, and the webhook's
// signature, as written and as the webhook decodes it. The webhook address is logged as it
// always was, its signature masked by name.
void keepSecretsOutOfLog(const Settings& settings) {
  const auto keep = [](std::string_view secret) {
    for (const std::string& form : platform::secretEchoForms(secret)) {
      platform::addLogSecret(form);
    }
  };
  for (const SettingRow& row : settingsTable()) {
    if (row.secret && row.text != nullptr && row.name != "TEAMS_URL") keep(settings.*row.text);
  }
  platform::addLogSecret(basicAuth(settings.esUser, settings.esPassword));
  for (const std::string* url :
       {&settings.gandiURL, &settings.esURL, &settings.sfURL, &settings.teamsURL}) {
    if (const std::optional<platform::UrlCredentials> credentials =
            platform::urlCredentials(*url)) {
      platform::addLogSecret(credentials->writtenPassword);
      keep(credentials->password);
      platform::addLogSecret(basicAuth(credentials->user, credentials->password));
    }
  }
  for (const std::string_view signature :
       platform::queryParameterValues(settings.teamsURL, "sig")) {
    keep(signature);
    keep(platform::percentDecode(signature));
  }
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

Settings startUp(RunRecord* record) {
  loadDotenvOrExit();
  if (record != nullptr) {
    record->summaryPath = environmentValue("QUILLMERE_SUMMARY_FILE");
    record->metricsPath = environmentValue("QUILLMERE_METRICS_FILE");
  }
  Settings settings = settingsOrExit();
  platform::setHttpLimits({.connectTimeoutSeconds = settings.connectTimeoutSeconds,
                           .idleTimeoutSeconds = settings.idleTimeoutSeconds,
                           .requestTimeoutSeconds = settings.requestTimeoutSeconds,
                           .maxAnswerBytes = settings.maxAnswerBytes});
  keepSecretsOutOfLog(settings);
  platform::setRetryPolicy(
      {.retries = settings.retries, .maxWaitSeconds = settings.retryMaxWaitSeconds});
  if (record != nullptr) enterService(*record, Service::Lock);
  lockOrExit(settings.lockFilePath);
  return settings;
}

}  // namespace quillmere
