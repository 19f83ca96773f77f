// Shared set-up of the end-to-end tests: fake services, a scratch directory, the real binary.
#pragma once

#include "fakes.hpp"
#include "support/build_paths.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

// Creates a new directory on each call, so tests running side by side don't share files.
inline std::string scratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer and returns a pointer into it, so pattern
  // must be writable and still alive when the result is copied.
  const char* made = mkdtemp(pattern.data());
  return made != nullptr ? made : "/tmp";
}

// Each test gets its own fakes and a working directory without a .env file.
class RunTest : public ::testing::Test {
 protected:
  // workDir is initialised before this body runs, so the PKI path can build on it. Tests change
  // options before startFakes, which passes them to the sandbox.
  explicit RunTest(bool tls = false) {
    options.tls = tls;
    options.pkiDir = workDir + "/pki";
    options.domains = 3;
    options.certificates = 2;
    options.crmPresentRatio = 0;  // every record is new to the CRM unless a test says otherwise
  }
  ~RunTest() override { std::filesystem::remove_all(workDir); }

  // A failed ASSERT_TRUE returns from this function only; the calling test body goes on unless it
  // checks for the fatal failure.
  void startFakes() {
    sandbox = std::make_unique<fakes::Sandbox>(options);
    ASSERT_TRUE(sandbox->start());
  }

  // Needs startFakes first, since it reads the sandbox. An override replaces the sandbox's value
  // of the same name; "<unset>" drops the variable, while an empty value still passes it on as
  // empty.
  Env environment(const std::map<std::string, std::string>& overrides = {}) const {
    std::map<std::string, std::string> merged;
    for (const auto& [name, value] : sandbox->environment()) merged[name] = value;
    for (const auto& [name, value] : overrides) merged[name] = value;
    Env env;
    for (auto& [name, value] : merged) {
      if (value != "<unset>") env.emplace_back(name, value);
    }
    return env;
  }

  test_support::ProcessResult runQuillmere(const Env& env) {
    return runQuillmere(env, test_support::RunOptions{});
  }

  // With arguments, or a bound after which a hung run is killed.
  test_support::ProcessResult runQuillmere(const Env& env,
                                           const test_support::RunOptions& runOptions) {
    // The members keep the latest run only: a second run in the same test overwrites both, and
    // lines comes from stderr alone.
    result = test_support::runProcess(QUILLMERE_BINARY, workDir, env, runOptions);
    lines = test_support::logLines(result.err);
    return result;
  }

  std::string workDir = scratchDir();
  fakes::Options options;
  std::unique_ptr<fakes::Sandbox> sandbox;
  test_support::ProcessResult result;
  std::vector<std::string> lines;
};

inline std::string countsOf(const nlohmann::json& message) {
  // "3/3/0/3": external, created, updated, indexed, as the text shows them, each between one of
  // these and "</b>".
  static const std::string labels[] = {"Objets externes : <b>",
                                       "</b></br>Objets ajoutés dans Salesforce : <b>",
                                       "</b></br>Objets mis à jour dans Salesforce : <b>",
                                       "</b></br>Objets mis à jour dans Elasticsearch : <b>"};
  const std::string text = message.value("text", "");
  // A first label that doesn't lead to a full match is skipped, and the search resumes one byte
  // further on.
  for (std::size_t start = text.find(labels[0]); start != std::string::npos;
       start = text.find(labels[0], start + 1)) {
    std::string counts;
    std::size_t at = start;
    for (const std::string& label : labels) {
      if (text.compare(at, label.size(), label) != 0) break;
      at += label.size();
      // A leading minus is kept, so "-1" reads as a number, but a minus with no digit after it
      // ends the attempt.
      std::size_t end = at < text.size() && text[at] == '-' ? at + 1 : at;
      const std::size_t digits = end;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
      if (end == digits) break;
      counts += (counts.empty() ? "" : "/") + text.substr(at, end - at);
      at = end;
    }
    // Three slashes mean four numbers were read; an attempt broken off earlier has fewer.
    if (std::count(counts.begin(), counts.end(), '/') == 3 && text.compare(at, 4, "</b>") == 0) {
      return counts;
    }
  }
  // Returning the text makes a failed comparison show the message received.
  return "no counts in: " + text;
}

inline const std::string loginLine = "User sandbox@quillmere.example authenticated.";

inline const std::string helpLine =
    "quillmere | Les paramètres d'environnements ne sont pas définis. Vérifiez que votre fichier "
    "'.env' soit bien présent et correspond aux valeurs attendu du 'env.example'";

}  // namespace e2e
