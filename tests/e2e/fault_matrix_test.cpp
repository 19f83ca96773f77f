// Every remote step of a run against every kind of failure: the lines, the exit status, what
// the fakes hold afterwards, and that no credential nor the CRM session shows.
#include "fault_matrix.hpp"

#include <cstdlib>
#include <iostream>

namespace e2e {
namespace {

using fakes::Service;
using nlohmann::json;

// Prefix match, or exact match when the expectation does not end in "*".
bool lineMatches(const std::string& line, const std::string& expected) {
  if (!expected.empty() && expected.back() == '*') {
    return line.rfind(expected.substr(0, expected.size() - 1), 0) == 0;
  }
  return line == expected;
}

const char* const kDomainQuery = "SELECT Name, Id, ExternalId__c, Compte__c FROM Nom_de_domaine__c";
const char* const kDomainCreateFailure =
    "Salesforce ne veut pas créer mon Nom de domaine 🙄. Ok je sors... 🚪 🚶";
const char* const kQueryStop =
    "Impossible de lire les enregistrements existants de Nom_de_domaine__c dans Salesforce : "
    "arrêt pour ne rien créer en double";

// The lines a failure of this kind at this step ends the log with, and the exit status.
struct Outcome {
  int exitStatus;
  std::vector<std::string> tail;            // "*" at the end: the line starts with the rest
  std::vector<std::string> somewhere = {};  // in this order, anywhere in the log
};

Outcome expectedOutcome(const FaultCase& c, const fakes::Sandbox& sb,
                        const std::map<std::string, std::string>& overrides) {
  // The address a refused connection was pointed at, in place of the service's own.
  auto base = [&](const char* variable, const std::string& own) {
    auto it = overrides.find(variable);
    return it == overrides.end() ? own : it->second;
  };
  const std::string html = std::string(kHtmlBody);
  const bool status = c.failure == Failure::ServerError;
  const bool malformed = c.failure == Failure::Malformed;
  const std::string crm = sb.crmURL();
  switch (c.step) {
    case Step::RegistrarList: {
      const std::string url =
          base("GANDI_API_URL", sb.registrarURL()) + "/v5/domain/domains?per_page=1000";
      if (status) {
        return {1,
                {"Erreur pour la requete GET vers '" + url + "' code de retour HTTP : 503", html,
                 helpLine}};
      }
      if (malformed) return {1, {"*"}};
      // A body cut short is no answer: nothing of it is decoded.
      return {1, {"Get \"" + url + "\": *"}};
    }
    case Step::CrmLogin: {
      const std::string fatal = "Erreur à l'authentification pour " + std::string(kUser);
      if (status) return {1, {"[salesforce] request failed, 503", fatal}};
      if (malformed) return {1, {"[salesforce] error occurred parsing login response, *", fatal}};
      // The login's body carries the password: a redirect of it is a refusal, not followed.
      if (c.failure == Failure::RedirectLoop) {
        return {1, {"[salesforce] request failed, 302", fatal}};
      }
      return {1, {"[salesforce] error occurred submitting request, *", fatal}};
    }
    case Step::CrmQuery:
    case Step::QueryContinuation: {
      const std::string url =
          c.step == Step::CrmQuery
              ? "HTTP GET request failed: " + crm + "/services/data/v51.0/query?q=*"
              : "HTTP GET request failed: " + crm + "/services/data/v51.0/query/*";
      const std::string query = std::string(" pendant la requete : ") + kDomainQuery;
      if (c.failure == Failure::Refused) {
        return {1, {"HTTP GET request failed: https://127.0.0.1:*", "Erreur ' *", kQueryStop}};
      }
      if (status) {
        return {
            1, {"[salesforce] status: 503", url, "Erreur ' general failure '" + query, kQueryStop}};
      }
      if (malformed) return {1, {"Erreur ' *", kQueryStop}};
      return {1, {url, "Erreur ' *", kQueryStop}};
    }
    case Step::Create: {
      const std::string named = "Erreur dans la creation du nom de domaine avec l'ExternalID : *";
      if (status) {
        return {1,
                {"[salesforce] status: 503",
                 "[salesforce] failed to process http request, general failure", named,
                 kDomainCreateFailure}};
      }
      if (malformed) {
        return {1,
                {"[salesforce] failed to process response data, *", named, kDomainCreateFailure}};
      }
      return {1, {"[salesforce] failed to process http request, *", named, kDomainCreateFailure}};
    }
    case Step::ReadBack:
      if (status) {
        return {1,
                {"[salesforce] status: 503", "[salesforce] http request failed, general failure",
                 kDomainCreateFailure}};
      }
      if (malformed) return {1, {"[salesforce] json decode failed, *", kDomainCreateFailure}};
      return {1, {"[salesforce] http request failed, *", kDomainCreateFailure}};
    case Step::Update: {
      // A refused update is logged and the run goes on to the end.
      const std::string named = "Erreur dans la mise à jour du nom de domaine avec l'ID : *";
      const std::string end = "[INFO] Traitement terminé pour quillmere";
      // The body of an accepted update is only logged.
      if (malformed) return {0, {end}, {"{\"records\": [{\"Id\": "}};
      if (status) {
        return {0,
                {end},
                {"[salesforce] status: 503",
                 "[salesforce] failed to process http request, general failure", named}};
      }
      return {0, {end}, {"[salesforce] failed to process http request, *", named}};
    }
    case Step::IndexWrite: {
      if (status) {
        return {1,
                {"Erreur pour la requete PUT vers '" + sb.indexURL() + "/gandi-domains/_doc/*",
                 html, helpLine}};
      }
      // The status of an accepted write counts, whatever its body says; a cut one is no answer.
      if (malformed) return {0, {"[INFO] Traitement terminé pour quillmere"}};
      return {1, {"Put \"" + base("ELASTICSEARCH_URL", sb.indexURL()) + "/gandi-domains/_doc/*"}};
    }
    case Step::Webhook: {
      const std::string refused = "Erreur lors de la notification dans Teams";
      const std::string end = "[INFO] Traitement terminé pour quillmere";
      if (status) {
        return {
            0,
            {end},
            {"Erreur pour la requete POST vers '" + sb.webhookURL() + "' code de retour HTTP : 503",
             html, refused}};
      }
      if (malformed) return {0, {end}, {refused}};
      // A post that got no answer costs no pass: the run goes on and ends in error. A cut
      // answer hits the first pass's post alone.
      const std::string post = "Post \"" + base("TEAMS_URL", sb.webhookURL()) + "\": *";
      if (c.failure == Failure::CutConnection) {
        return {1,
                {end, "Rapport non envoyé dans Teams pour 1 passe(s) sur 2 : fin en erreur"},
                {post}};
      }
      return {1,
              {end, "Rapport non envoyé dans Teams pour 2 passe(s) sur 2 : fin en erreur"},
              {post, post}};
    }
    case Step::CollectionsUpdate: {
      // Every record of a refused collections update is named, and the run goes on.
      const std::string named = "Erreur dans la mise à jour du nom de domaine avec l'ID : *";
      const std::string end = "[INFO] Traitement terminé pour quillmere";
      if (status) {
        return {0,
                {end},
                {"[salesforce] status: 503",
                 "[salesforce] failed to process http request, general failure", named}};
      }
      if (malformed) return {0, {end}, {"[salesforce] failed to process response data, *", named}};
      return {0, {end}, {"[salesforce] failed to process http request, *", named}};
    }
    case Step::CollectionsCreate: {
      const std::string named = "Erreur dans la creation du nom de domaine avec l'ExternalID : *";
      if (status) {
        return {1,
                {named, kDomainCreateFailure},
                {"[salesforce] status: 503",
                 "[salesforce] failed to process http request, general failure"}};
      }
      if (malformed) {
        return {
            1, {named, kDomainCreateFailure}, {"[salesforce] failed to process response data, *"}};
      }
      return {1, {named, kDomainCreateFailure}, {"[salesforce] failed to process http request, *"}};
    }
    case Step::CollectionsRetrieve: {
      const std::string unnamed = "[salesforce] no Name read back for *";
      if (status) {
        return {1,
                {unnamed, kDomainCreateFailure},
                {"[salesforce] status: 503", "[salesforce] http request failed, general failure"}};
      }
      if (malformed)
        return {1, {unnamed, kDomainCreateFailure}, {"[salesforce] json decode failed, *"}};
      return {1, {unnamed, kDomainCreateFailure}, {"[salesforce] http request failed, *"}};
    }
    case Step::Bulk: {
      const std::string url = base("ELASTICSEARCH_URL", sb.indexURL()) + "/_bulk";
      if (status) {
        return {1,
                {"Erreur pour la requete POST vers '" + url + "' code de retour HTTP : 503", html,
                 helpLine}};
      }
      // Which documents a garbled answer speaks of is unknown: the run stops.
      if (malformed) return {1, {"Réponse illisible pour la requete POST vers '" + url + "' : *"}};
      return {1, {"Post \"" + url + "\": *"}};
    }
  }
  return {-2, {}};
}

// One run with the fault, then one without it. The per-record cases run with the default
// settings; the batched ones with chunks of two, so that the first chunk of domains holds a
// creation and an update and each collections call and the bulk request meet the fault.
struct MatrixCase {
  FaultCase fault;
  bool batched;
};

// How gtest names a case's parameter in its output.
void PrintTo(const MatrixCase& m, std::ostream* os) {
  *os << caseName(m.fault) << (m.batched ? ", batched" : "");
}

std::vector<MatrixCase> matrixCases(bool batched) {
  std::vector<MatrixCase> out;
  for (const FaultCase& c :
       batched ? faultCases(Step::CollectionsUpdate, Step::Bulk) : faultCases()) {
    out.push_back({c, batched});
  }
  return out;
}

// The credentials carry a mark, so each case also shows that no failure path writes one.
class FaultMatrixTest : public RunTest, public ::testing::WithParamInterface<MatrixCase> {
 protected:
  FaultMatrixTest() : RunTest(true) {
    prepareOptions(options);
    useMarkedSecrets(options);
  }
};

TEST_P(FaultMatrixTest, FailsAsExpectedThenRecovers) {
  const FaultCase& c = GetParam().fault;
  std::map<std::string, std::string> settings;
  if (GetParam().batched) settings["QUILLMERE_BATCH_SIZE"] = "2";
  SCOPED_TRACE(caseName(c));
  options.untrustedServices.clear();
  if (c.failure == Failure::Untrusted) options.untrustedServices.push_back(serviceOf(c.step));
  startFakes();
  const std::map<std::string, std::string> overrides = injectFault(c, *sandbox);
  std::map<std::string, std::string> withSettings = settings;
  withSettings.insert(overrides.begin(), overrides.end());
  const Env env = environment(withSettings);
  const CrmHolding before = crmHolding(*sandbox);
  runQuillmere(env);
  if (std::getenv("QUILLMERE_MATRIX_OBSERVE") != nullptr) {
    std::cerr << "=== " << caseName(c) << " exit " << result.exitStatus << "\n" << result.err;
  }
  EXPECT_FALSE(result.err.empty());  // every failure writes at least one line
  expectNoSecret(result, secretsOf(options), caseName(c));
  const Outcome want = expectedOutcome(c, *sandbox, overrides);
  EXPECT_EQ(result.exitStatus, want.exitStatus) << result.err;
  ASSERT_GE(lines.size(), want.tail.size()) << result.err;
  for (std::size_t i = 0; i < want.tail.size(); ++i) {
    const std::string& got = lines[lines.size() - want.tail.size() + i];
    EXPECT_TRUE(lineMatches(got, want.tail[i]))
        << "line " << i << " of the tail: " << got << "\nwanted: " << want.tail[i] << "\n"
        << result.err;
  }
  std::size_t from = 0;
  for (const std::string& wanted : want.somewhere) {
    while (from < lines.size() && !lineMatches(lines[from], wanted)) ++from;
    EXPECT_LT(from, lines.size()) << "missing: " << wanted << "\n" << result.err;
  }
  EXPECT_TRUE(result.out.empty()) << result.out;
  checkNothingLostNothingTwice(*sandbox, before);

  sandbox->clearFaults();
  sandbox->setCrmInstanceURL("");
  std::map<std::string, std::string> trustBoth = settings;
  if (c.failure == Failure::Untrusted) {
    const std::string bundle = bothCas(workDir, *sandbox);
    trustBoth.insert({{"SSL_CERT_FILE", bundle}, {"CURL_CA_BUNDLE", bundle}});
  }
  checkRecoveredRun(*sandbox, runQuillmere(environment(trustBoth)));
  expectNoSecret(result, secretsOf(options), caseName(c) + ", run again");
}

std::string testName(const ::testing::TestParamInfo<MatrixCase>& info) {
  return caseId(info.param.fault);
}

// One test per case, so that ctest spreads the matrix over the cores.
INSTANTIATE_TEST_SUITE_P(EveryStepAgainstEveryFailure, FaultMatrixTest,
                         ::testing::ValuesIn(matrixCases(false)), testName);
INSTANTIATE_TEST_SUITE_P(EveryBatchedStepAgainstEveryFailure, FaultMatrixTest,
                         ::testing::ValuesIn(matrixCases(true)), testName);

}  // namespace
}  // namespace e2e
