// Tests of the settings table: what each setting accepts and refuses, the needs that depend on
// the sign-in flow, and the table against env.example.
#include "settings.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// Real values for every required setting of the SOAP sign-in.
Variables soapVariables() {
  return {{"GANDI_API_SECRET", "registrar-key"},
          {"ELASTICSEARCH_GANDI_USER", "indexer"},
          {"ELASTICSEARCH_GANDI_PASSWORD", "index-pass"},
          {"SALESFORCE_CLIENT_ID", "client"},
          {"SALESFORCE_USER", "crm-user"},
          {"SALESFORCE_PWD", "crm-pass"},
          {"SALESFORCE_SECURITY_TOKEN", "crm-token"}};
}

ParsedSettings parse(const Variables& variables) {
  return parseSettings([&](std::string_view name) {
    const auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  });
}

std::string fileText(const std::string& relative) {
  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SettingsTest, DefaultsFillWhatTheEnvironmentLeavesUnsetOrEmpty) {
  Variables variables = soapVariables();
  variables["SALESFORCE_API_VERSION"] = "";
  const ParsedSettings parsed = parse(variables);
  ASSERT_TRUE(parsed.settings) << parsed.refusal.line;
  const Settings& s = *parsed.settings;
  EXPECT_EQ(s.gandiURL, "https://api.gandi.net/v5");
  EXPECT_EQ(s.gandiSecret, "registrar-key");
  EXPECT_EQ(s.esURL, "http://localhost:9200");
  EXPECT_EQ(s.sfURL, "https://login.salesforce.com");
  EXPECT_EQ(s.sfAPIVersion, "51.0");
  EXPECT_EQ(s.sfAuth, SignInFlow::Soap);
  EXPECT_EQ(s.sfUser, "crm-user");
  EXPECT_EQ(s.sfPassword, "crm-pass");
  EXPECT_EQ(s.sfSecurityToken, "crm-token");
  EXPECT_EQ(s.teamsURL, kTeamsURLPlaceholder);
  EXPECT_EQ(s.teamsKind, TeamsKind::FromURL);
  EXPECT_EQ(s.maxAnswerBytes, 256u * 1024 * 1024);
  EXPECT_EQ(s.batchSize, 0u);
  EXPECT_EQ(s.sfAPIReserve, 0);
  EXPECT_EQ(s.connectTimeoutSeconds, 30);
  EXPECT_EQ(s.idleTimeoutSeconds, 300);
  EXPECT_EQ(s.requestTimeoutSeconds, 600);
  EXPECT_EQ(s.lockFilePath, "quillmere.lock");
  EXPECT_EQ(s.gandiAuth, GandiAuth::ApiKey);
  EXPECT_EQ(s.esAuth, ElasticAuth::Basic);
  EXPECT_EQ(s.esUser, "indexer");
  EXPECT_EQ(s.esPassword, "index-pass");
  EXPECT_EQ(s.esAPIKey, "");
  EXPECT_EQ(s.sfFallbackAccount, "0012p00002MLt0VAAT");
}

// Each typed setting: values it takes, with what the settings then hold, and values it refuses
// with the one refusal line.
TEST(SettingsTest, TypedSettingsAcceptTheirValuesAndRefuseOthersInOneLineShape) {
  struct Accepted {
    std::string name;
    std::string value;
    std::function<bool(const Settings&)> holds;
  };
  const Accepted accepted[] = {
      {"GANDI_API_URL", "http://registrar/",
       [](auto& s) { return s.gandiURL == "http://registrar//v5"; }},
      {"SALESFORCE_AUTH", "soap", [](auto& s) { return s.sfAuth == SignInFlow::Soap; }},
      {"TEAMS_WEBHOOK_KIND", "workflow",
       [](auto& s) { return s.teamsKind == TeamsKind::Workflow; }},
      {"TEAMS_WEBHOOK_KIND", "connector",
       [](auto& s) { return s.teamsKind == TeamsKind::Connector; }},
      {"QUILLMERE_MAX_ANSWER_MB", "0", [](auto& s) { return s.maxAnswerBytes == 0; }},
      {"QUILLMERE_MAX_ANSWER_MB", "1", [](auto& s) { return s.maxAnswerBytes == 1048576; }},
      {"QUILLMERE_BATCH_SIZE", "0", [](auto& s) { return s.batchSize == 0; }},
      {"QUILLMERE_BATCH_SIZE", "200", [](auto& s) { return s.batchSize == 200; }},
      {"QUILLMERE_SKIP_UNCHANGED", "", [](auto& s) { return !s.skipUnchanged; }},
      {"QUILLMERE_SKIP_UNCHANGED", "0", [](auto& s) { return !s.skipUnchanged; }},
      {"QUILLMERE_SKIP_UNCHANGED", "1", [](auto& s) { return s.skipUnchanged; }},
      {"QUILLMERE_CRM_API_RESERVE", "0", [](auto& s) { return s.sfAPIReserve == 0; }},
      {"QUILLMERE_CRM_API_RESERVE", "99", [](auto& s) { return s.sfAPIReserve == 99; }},
      {"QUILLMERE_CONNECT_TIMEOUT", "0", [](auto& s) { return s.connectTimeoutSeconds == 0; }},
      {"QUILLMERE_IDLE_TIMEOUT", "86400", [](auto& s) { return s.idleTimeoutSeconds == 86400; }},
      {"QUILLMERE_REQUEST_TIMEOUT", "0", [](auto& s) { return s.requestTimeoutSeconds == 0; }},
      {"QUILLMERE_LOCK_FILE", "/run/q.lock",
       [](auto& s) { return s.lockFilePath == "/run/q.lock"; }},
      {"GANDI_AUTH", "apikey", [](auto& s) { return s.gandiAuth == GandiAuth::ApiKey; }},
      {"GANDI_AUTH", "pat", [](auto& s) { return s.gandiAuth == GandiAuth::Pat; }},
      {"ELASTICSEARCH_AUTH", "basic", [](auto& s) { return s.esAuth == ElasticAuth::Basic; }},
      {"SALESFORCE_FALLBACK_ACCOUNT", "001000000000042",
       [](auto& s) { return s.sfFallbackAccount == "001000000000042"; }},
      {"SALESFORCE_FALLBACK_ACCOUNT", "001Aa0000123xyZQAQ",
       [](auto& s) { return s.sfFallbackAccount == "001Aa0000123xyZQAQ"; }},
      {"QUILLMERE_GONE", "keep", [](auto& s) { return s.gone == GoneMode::Keep; }},
      {"QUILLMERE_GONE", "delete",
       [](auto& s) { return s.gone == GoneMode::Delete && s.goneMax == 10; }},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Variables variables = soapVariables();
    variables[c.name] = c.value;
    const ParsedSettings parsed = parse(variables);
    ASSERT_TRUE(parsed.settings) << parsed.refusal.line;
    EXPECT_TRUE(c.holds(*parsed.settings));
  }

  struct Refused {
    std::string name;
    std::string value;
    std::string shown;
    std::string expected;
  };
  const std::string seconds = "un nombre entier de secondes, de 0 à 86400";
  const std::string mebibytes = "un nombre entier de Mio, 0 pour aucune limite";
  const std::string batch = "un nombre entier de 0 à 200";
  const std::string percent = "un pourcentage entier, de 0 à 99";
  const std::string account = "un Id Salesforce de 15 ou 18 caractères alphanumériques";
  const Refused refused[] = {
      {"SALESFORCE_AUTH", "oauth", "\"oauth\"", "soap, client_credentials ou jwt"},
      {"SALESFORCE_AUTH", "JWT", "\"JWT\"", "soap, client_credentials ou jwt"},
      {"TEAMS_WEBHOOK_KIND", " ", "\" \"",
       "workflow, connector, ou vide pour le déduire de TEAMS_URL"},
      {"TEAMS_WEBHOOK_KIND", "Workflow", "\"Workflow\"",
       "workflow, connector, ou vide pour le déduire de TEAMS_URL"},
      {"QUILLMERE_MAX_ANSWER_MB", "-1", "\"-1\"", mebibytes},
      {"QUILLMERE_MAX_ANSWER_MB", "256MB", "\"256MB\"", mebibytes},
      {"QUILLMERE_MAX_ANSWER_MB", "99999999999999999999", "\"99999999999999999999\"", mebibytes},
      // The largest count of MiB whose bytes would not fit.
      {"QUILLMERE_MAX_ANSWER_MB", "17592186044416", "\"17592186044416\"", mebibytes},
      {"QUILLMERE_BATCH_SIZE", "201", "\"201\"", batch},
      {"QUILLMERE_BATCH_SIZE", "7 ", "\"7 \"", batch},
      {"QUILLMERE_BATCH_SIZE", "1e2", "\"1e2\"", batch},
      {"QUILLMERE_SKIP_UNCHANGED", "2", "\"2\"", "0 ou 1"},
      {"QUILLMERE_SKIP_UNCHANGED", "yes", "\"yes\"", "0 ou 1"},
      {"QUILLMERE_SKIP_UNCHANGED", " 1", "\" 1\"", "0 ou 1"},
      {"QUILLMERE_CRM_API_RESERVE", "100", "\"100\"", percent},
      {"QUILLMERE_CRM_API_RESERVE", "-1", "\"-1\"", percent},
      {"QUILLMERE_CRM_API_RESERVE", "5%", "\"5%\"", percent},
      {"QUILLMERE_CRM_API_RESERVE", "99999999999", "\"99999999999\"", percent},
      {"QUILLMERE_CONNECT_TIMEOUT", "-1", "\"-1\"", seconds},
      {"QUILLMERE_IDLE_TIMEOUT", "86401", "\"86401\"", seconds},
      {"QUILLMERE_REQUEST_TIMEOUT", "86401", "\"86401\"", seconds},
      {"QUILLMERE_IDLE_TIMEOUT", "5s", "\"5s\"", seconds},
      {"QUILLMERE_IDLE_TIMEOUT", "a\nb", "\"a\\nb\"", seconds},
      {"GANDI_AUTH", "Bearer", "\"Bearer\"", "apikey ou pat"},
      {"GANDI_AUTH", "PAT", "\"PAT\"", "apikey ou pat"},
      {"GANDI_AUTH", "api_key", "\"api_key\"", "apikey ou pat"},
      {"ELASTICSEARCH_AUTH", "ApiKey", "\"ApiKey\"", "basic ou apikey"},
      {"ELASTICSEARCH_AUTH", "bearer", "\"bearer\"", "basic ou apikey"},
      {"SALESFORCE_FALLBACK_ACCOUNT", "0012p00002MLt0", "\"0012p00002MLt0\"", account},
      {"SALESFORCE_FALLBACK_ACCOUNT", "0012p00002MLt0VA", "\"0012p00002MLt0VA\"", account},
      {"SALESFORCE_FALLBACK_ACCOUNT", "0012p00002MLt0VAATX", "\"0012p00002MLt0VAATX\"", account},
      {"SALESFORCE_FALLBACK_ACCOUNT", "0012p00002MLt0-AAT", "\"0012p00002MLt0-AAT\"", account},
      {"SALESFORCE_FALLBACK_ACCOUNT", " 0012p00002MLt0VAA", "\" 0012p00002MLt0VAA\"", account},
      {"SALESFORCE_FALLBACK_ACCOUNT", "0012p00002MLt0\u00e9AA", "\"0012p00002MLt0\u00e9AA\"",
       account},
      {"QUILLMERE_GONE", "Delete", "\"Delete\"", "keep, mark ou delete"},
      {"QUILLMERE_GONE", "remove", "\"remove\"", "keep, mark ou delete"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Variables variables = soapVariables();
    variables[c.name] = c.value;
    const ParsedSettings parsed = parse(variables);
    EXPECT_FALSE(parsed.settings);
    EXPECT_EQ(parsed.refusal.line, "Valeur refusée pour " + c.name + " : " + c.shown +
                                       " (attendu : " + c.expected + ")");
    EXPECT_FALSE(parsed.refusal.configurationError);
  }
}

TEST(SettingsTest, MarkNeedsItsCheckboxAndOnlyAModeThatRemovesReadsItsLimit) {
  const std::string field = "le nom d'API d'une case à cocher, par exemple Absent__c";
  const std::string percent = "un pourcentage entier, de 0 à 100";
  const struct {
    std::map<std::string, std::string> set;
    std::string refusal;  // empty: accepted
    std::function<bool(const Settings&)> holds;
  } cases[] = {
      {{{"QUILLMERE_GONE", "mark"}}, " : bad QUILLMERE_GONE_FIELD", nullptr},
      {{{"QUILLMERE_GONE", "mark"}, {"QUILLMERE_GONE_FIELD", "Absent_du_registrar__c"}},
       "",
       [](const Settings& s) {
         return s.gone == GoneMode::Mark && s.goneField == "Absent_du_registrar__c" &&
                s.goneMax == 10;
       }},
      {{{"QUILLMERE_GONE", "mark"}, {"QUILLMERE_GONE_FIELD", "Absent__c, Name"}},
       "Valeur refusée pour QUILLMERE_GONE_FIELD : \"Absent__c, Name\" (attendu : " + field + ")",
       nullptr},
      {{{"QUILLMERE_GONE", "mark"}, {"QUILLMERE_GONE_FIELD", "_Absent__c"}},
       "Valeur refusée pour QUILLMERE_GONE_FIELD : \"_Absent__c\" (attendu : " + field + ")",
       nullptr},
      {{{"QUILLMERE_GONE", "delete"}, {"QUILLMERE_GONE_MAX", "0"}},
       "",
       [](const Settings& s) { return s.goneMax == 0; }},
      {{{"QUILLMERE_GONE", "mark"},
        {"QUILLMERE_GONE_FIELD", "Absent__c"},
        {"QUILLMERE_GONE_MAX", "100"}},
       "",
       [](const Settings& s) { return s.goneMax == 100; }},
      {{{"QUILLMERE_GONE", "delete"}, {"QUILLMERE_GONE_MAX", "101"}},
       "Valeur refusée pour QUILLMERE_GONE_MAX : \"101\" (attendu : " + percent + ")",
       nullptr},
      {{{"QUILLMERE_GONE", "delete"}, {"QUILLMERE_GONE_MAX", "5%"}},
       "Valeur refusée pour QUILLMERE_GONE_MAX : \"5%\" (attendu : " + percent + ")",
       nullptr},
      // Keeping everything reads neither.
      {{{"QUILLMERE_GONE_FIELD", "not a field"}, {"QUILLMERE_GONE_MAX", "many"}},
       "",
       [](const Settings& s) {
         return s.gone == GoneMode::Keep && s.goneField.empty() && s.goneMax == 10;
       }},
  };
  for (const auto& c : cases) {
    Variables variables = soapVariables();
    std::string trace;
    for (const auto& [name, value] : c.set) {
      variables[name] = value;
      trace += name + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    const ParsedSettings parsed = parse(variables);
    if (c.refusal.empty()) {
      ASSERT_TRUE(parsed.settings) << parsed.refusal.line;
      EXPECT_TRUE(c.holds(*parsed.settings));
      continue;
    }
    EXPECT_FALSE(parsed.settings);
    EXPECT_EQ(parsed.refusal.line, c.refusal);
  }
}

TEST(SettingsTest, BatchedModeRefusesAnApiVersionWithoutCollections) {
  for (const std::string version : {"41.0", "v9.0", "latest", "42.", "42.x"}) {
    SCOPED_TRACE(version);
    Variables variables = soapVariables();
    variables["QUILLMERE_BATCH_SIZE"] = "5";
    variables["SALESFORCE_API_VERSION"] = version;
    const ParsedSettings parsed = parse(variables);
    EXPECT_FALSE(parsed.settings);
    EXPECT_EQ(parsed.refusal.line, "Valeur refusée pour SALESFORCE_API_VERSION : \"" + version +
                                       "\" (attendu : 42.0 ou plus, que demande le mode par lots "
                                       "de QUILLMERE_BATCH_SIZE)");
  }
  for (const std::string version : {"42.0", "v60.0", "42"}) {
    Variables variables = soapVariables();
    variables["QUILLMERE_BATCH_SIZE"] = "5";
    variables["SALESFORCE_API_VERSION"] = version;
    EXPECT_TRUE(parse(variables).settings) << version;
  }
  // Without the batched mode any version passes.
  Variables variables = soapVariables();
  variables["SALESFORCE_API_VERSION"] = "latest";
  EXPECT_TRUE(parse(variables).settings);
}

// A required setting unset, empty or at its placeholder: "<value> : bad NAME", then the
// configuration-error message; only the first in table order is reported.
TEST(SettingsTest, RequiredSettingsRefuseEmptyOrPlaceholderValues) {
  for (const SettingRow& row : settingsTable()) {
    if (row.need != Need::Required) continue;
    SCOPED_TRACE(std::string(row.name));
    Variables variables = soapVariables();
    if (row.when.name == "SALESFORCE_AUTH") {
      variables["SALESFORCE_AUTH"] = std::string(row.when.values[0]);
      variables["SALESFORCE_CLIENT_SECRET"] = "app-secret";
    }
    if (row.when.name == "ELASTICSEARCH_AUTH" || row.when.name == "QUILLMERE_GONE") {
      variables[std::string(row.when.name)] = std::string(row.when.values[0]);
    }
    for (const std::string& value : {std::string(), std::string(row.placeholder)}) {
      variables[std::string(row.name)] = value;
      const ParsedSettings parsed = parse(variables);
      EXPECT_FALSE(parsed.settings);
      EXPECT_EQ(parsed.refusal.line, value + " : bad " + std::string(row.name));
      EXPECT_TRUE(parsed.refusal.configurationError);
    }
  }
  Variables variables = soapVariables();
  variables.erase("GANDI_API_SECRET");
  variables.erase("SALESFORCE_PWD");
  EXPECT_EQ(parse(variables).refusal.line, " : bad GANDI_API_SECRET");
}

TEST(SettingsTest, TheSignInFlowDecidesWhichCredentialsAreNeeded) {
  // client_credentials: no password nor token; the user only names the run, its placeholder
  // counting as none.
  Variables variables = soapVariables();
  variables["SALESFORCE_AUTH"] = "client_credentials";
  variables["SALESFORCE_CLIENT_SECRET"] = "app-secret";
  variables.erase("SALESFORCE_PWD");
  variables.erase("SALESFORCE_SECURITY_TOKEN");
  variables["SALESFORCE_USER"] = "sguzonb-cbmfdpev";
  ParsedSettings parsed = parse(variables);
  ASSERT_TRUE(parsed.settings) << parsed.refusal.line;
  EXPECT_EQ(parsed.settings->sfAuth, SignInFlow::ClientCredentials);
  EXPECT_EQ(parsed.settings->sfUser, "");
  EXPECT_EQ(parsed.settings->sfClientSecret, "app-secret");
  variables.erase("SALESFORCE_CLIENT_SECRET");
  EXPECT_EQ(parse(variables).refusal.line, " : bad SALESFORCE_CLIENT_SECRET");

  // soap ignores the app's secret and key file, even a wrong one.
  variables = soapVariables();
  variables["SALESFORCE_JWT_KEY_FILE"] = "/no/such/key.pem";
  ASSERT_TRUE(parse(variables).settings);

  // jwt: a user and a readable RSA key, no password.
  variables = soapVariables();
  variables["SALESFORCE_AUTH"] = "jwt";
  variables.erase("SALESFORCE_PWD");
  EXPECT_EQ(parse(variables).refusal.line, " : bad SALESFORCE_JWT_KEY_FILE");
  variables["SALESFORCE_JWT_KEY_FILE"] = "/no/such/key.pem";
  parsed = parse(variables);
  EXPECT_EQ(parsed.refusal.line,
            "SALESFORCE_JWT_KEY_FILE: cannot read \"/no/such/key.pem\": No such file or directory");
  EXPECT_TRUE(parsed.refusal.configurationError);
  variables.erase("SALESFORCE_USER");
  EXPECT_EQ(parse(variables).refusal.line, " : bad SALESFORCE_USER");
}

TEST(SettingsTest, TheIndexSignInDecidesWhichCredentialsAreNeeded) {
  // apikey: the key alone; the user and password are not read, even at their placeholders.
  Variables variables = soapVariables();
  variables["ELASTICSEARCH_AUTH"] = "apikey";
  variables["ELASTICSEARCH_API_KEY"] =
      "VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==";
  variables["ELASTICSEARCH_GANDI_USER"] = "username";
  variables["ELASTICSEARCH_GANDI_PASSWORD"] = "changeme";
  ParsedSettings parsed = parse(variables);
  ASSERT_TRUE(parsed.settings) << parsed.refusal.line;
  EXPECT_EQ(parsed.settings->esAuth, ElasticAuth::ApiKey);
  EXPECT_EQ(parsed.settings->esAPIKey, variables["ELASTICSEARCH_API_KEY"]);
  EXPECT_EQ(parsed.settings->esUser, "");
  EXPECT_EQ(parsed.settings->esPassword, "");
  variables.erase("ELASTICSEARCH_API_KEY");
  parsed = parse(variables);
  EXPECT_EQ(parsed.refusal.line, " : bad ELASTICSEARCH_API_KEY");
  EXPECT_TRUE(parsed.refusal.configurationError);

  // basic, said or by default: the key is not read, and the user and password are required.
  for (const std::string auth : {"basic", ""}) {
    SCOPED_TRACE("ELASTICSEARCH_AUTH=" + auth);
    variables = soapVariables();
    variables["ELASTICSEARCH_AUTH"] = auth;
    variables["ELASTICSEARCH_API_KEY"] = "unset-index-api-key";
    parsed = parse(variables);
    ASSERT_TRUE(parsed.settings) << parsed.refusal.line;
    EXPECT_EQ(parsed.settings->esAPIKey, "");
    variables.erase("ELASTICSEARCH_GANDI_USER");
    EXPECT_EQ(parse(variables).refusal.line, " : bad ELASTICSEARCH_GANDI_USER");
  }
  // A sign-in not understood is refused before the credentials it would need.
  variables = soapVariables();
  variables["ELASTICSEARCH_AUTH"] = "token";
  variables.erase("ELASTICSEARCH_GANDI_USER");
  EXPECT_EQ(parse(variables).refusal.line,
            "Valeur refusée pour ELASTICSEARCH_AUTH : \"token\" (attendu : basic ou apikey)");
}

// Every secret may come from the file NAME_FILE names: the content without one trailing line
// feed. Both set, or a file that cannot be read, is refused in one line without the
// configuration-error message.
TEST(SettingsTest, SecretsAreReadFromTheFilesTheirFileVariablesName) {
  const test_support::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string key = dir.writeFile("key", "pat-from-file\n");
  struct Case {
    std::string name;
    Variables variables;
    std::string content;       // what the secret holds, or
    std::string refusal = {};  // the refusal line
  };
  const std::string missing = dir.path() + "/missing";
  const Case cases[] = {
      {"without a line feed",
       {{"GANDI_API_SECRET", ""}, {"GANDI_API_SECRET_FILE", dir.writeFile("a", "k3y")}},
       "k3y"},
      {"one line feed dropped", {{"GANDI_API_SECRET_FILE", key}}, "pat-from-file"},
      {"only one line feed dropped",
       {{"GANDI_API_SECRET_FILE", dir.writeFile("b", "two\n\n")}},
       "two\n"},
      {"a carriage return kept",
       {{"GANDI_API_SECRET_FILE", dir.writeFile("c", "crlf\r\n")}},
       "crlf\r"},
      {"blanks kept", {{"GANDI_API_SECRET_FILE", dir.writeFile("d", " sp ")}}, " sp "},
      {"beside the placeholder",
       {{"GANDI_API_SECRET", "unset-registrar-auth"}, {"GANDI_API_SECRET_FILE", key}},
       "pat-from-file"},
      {"an empty file variable is unset",
       {{"GANDI_API_SECRET", "from-env"}, {"GANDI_API_SECRET_FILE", ""}},
       "from-env"},
      {"both set",
       {{"GANDI_API_SECRET", "from-env"}, {"GANDI_API_SECRET_FILE", key}},
       "",
       "GANDI_API_SECRET et GANDI_API_SECRET_FILE sont définis tous les deux : n'en gardez "
       "qu'un"},
      {"a missing file",
       {{"GANDI_API_SECRET_FILE", missing}},
       "",
       "Fichier refusé pour GANDI_API_SECRET_FILE : cannot read \"" + missing +
           "\": No such file or directory"},
      {"a directory",
       {{"GANDI_API_SECRET_FILE", dir.path()}},
       "",
       "Fichier refusé pour GANDI_API_SECRET_FILE : cannot read \"" + dir.path() +
           "\": Is a directory"},
      {"a file too large for a secret",
       {{"GANDI_API_SECRET_FILE", dir.writeFile("big", std::string(64 * 1024 + 1, 'k'))}},
       "",
       "Fichier refusé pour GANDI_API_SECRET_FILE : \"" + dir.path() +
           "/big\": larger than 64 KiB, no secret"},
      {"an empty file is an empty secret",
       {{"GANDI_API_SECRET_FILE", dir.writeFile("empty", "\n")}},
       "",
       " : bad GANDI_API_SECRET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variables variables = soapVariables();
    variables.erase("GANDI_API_SECRET");
    for (const auto& [name, value] : c.variables) variables[name] = value;
    const ParsedSettings parsed = parse(variables);
    if (c.refusal.empty()) {
      ASSERT_TRUE(parsed.settings) << parsed.refusal.line;
      EXPECT_EQ(parsed.settings->gandiSecret, c.content);
    } else {
      EXPECT_FALSE(parsed.settings);
      EXPECT_EQ(parsed.refusal.line, c.refusal);
      EXPECT_EQ(parsed.refusal.configurationError, c.refusal.starts_with(" : bad"));
    }
  }

  // Each secret row takes its file, and the file of a row that is no secret is not read.
  Variables variables;
  variables["ELASTICSEARCH_AUTH"] = "apikey";
  variables["SALESFORCE_AUTH"] = "client_credentials";
  variables["SALESFORCE_CLIENT_ID"] = "client";
  variables["SALESFORCE_CLIENT_ID_FILE"] = missing;
  variables["TEAMS_URL"] = std::string(kTeamsURLPlaceholder);  // env.example's value: unset
  for (const SettingRow& row : settingsTable()) {
    if (row.secret) {
      variables[std::string(row.name) + "_FILE"] =
          dir.writeFile(row.name, "file-of-" + std::string(row.name) + "\n");
    }
  }
  const ParsedSettings parsed = parse(variables);
  ASSERT_TRUE(parsed.settings) << parsed.refusal.line;
  EXPECT_EQ(parsed.settings->gandiSecret, "file-of-GANDI_API_SECRET");
  EXPECT_EQ(parsed.settings->esAPIKey, "file-of-ELASTICSEARCH_API_KEY");
  EXPECT_EQ(parsed.settings->sfClientSecret, "file-of-SALESFORCE_CLIENT_SECRET");
  EXPECT_EQ(parsed.settings->teamsURL, "file-of-TEAMS_URL");
  EXPECT_EQ(parsed.settings->sfClientID, "client");
  // The passwords of the sign-ins not chosen are not read, files included.
  EXPECT_EQ(parsed.settings->esPassword, "");
  EXPECT_EQ(parsed.settings->sfPassword, "");
}

// Under systemd's LoadCredential=, CREDENTIALS_DIRECTORY names the service's copies: a relative
// NAME_FILE or SALESFORCE_JWT_KEY_FILE is a file there; an absolute one stays as it is, and
// without the variable a relative one is taken in the working directory, as before.
TEST(SettingsTest, RelativeCredentialFilesAreTakenInTheCredentialsDirectory) {
  const test_support::TempDir credentials;
  const test_support::TempDir work;
  ASSERT_FALSE(credentials.path().empty());
  ASSERT_FALSE(work.path().empty());
  credentials.writeFile("quillmere_gandi-api-secret", "from-credentials\n");
  work.writeFile("quillmere_gandi-api-secret", "from-working-directory\n");
  const std::string elsewhere = work.writeFile("elsewhere", "from-absolute-path\n");
  const test_support::ScopedCwd cwd(work.path());
  ASSERT_TRUE(cwd.ok());
  struct Case {
    std::string name;
    std::string directory;  // CREDENTIALS_DIRECTORY
    std::string file;       // GANDI_API_SECRET_FILE
    std::string content;    // what the secret holds, or
    std::string refusal;    // the refusal line
  };
  const Case cases[] = {
      {"a credential's name", credentials.path(), "quillmere_gandi-api-secret", "from-credentials",
       ""},
      {"the directory with a final slash", credentials.path() + "/", "quillmere_gandi-api-secret",
       "from-credentials", ""},
      {"an absolute path", credentials.path(), elsewhere, "from-absolute-path", ""},
      {"no credentials directory", "", "quillmere_gandi-api-secret", "from-working-directory", ""},
      {"a credential the unit did not load", credentials.path(), "gandi-api-secret", "",
       "Fichier refusé pour GANDI_API_SECRET_FILE : cannot read \"" + credentials.path() +
           "/gandi-api-secret\": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variables variables = soapVariables();
    variables.erase("GANDI_API_SECRET");
    variables["CREDENTIALS_DIRECTORY"] = c.directory;
    variables["GANDI_API_SECRET_FILE"] = c.file;
    const ParsedSettings parsed = parse(variables);
    if (c.refusal.empty()) {
      ASSERT_TRUE(parsed.settings) << parsed.refusal.line;
      EXPECT_EQ(parsed.settings->gandiSecret, c.content);
    } else {
      EXPECT_EQ(parsed.refusal.line, c.refusal);
    }
  }

  // The JWT key's path, the same way; its refusal names the file looked for.
  for (const std::string& directory : {credentials.path(), std::string()}) {
    SCOPED_TRACE("CREDENTIALS_DIRECTORY=" + directory);
    Variables variables = soapVariables();
    variables.erase("SALESFORCE_PWD");
    variables["SALESFORCE_AUTH"] = "jwt";
    variables["SALESFORCE_JWT_KEY_FILE"] = "quillmere_salesforce-jwt-key";
    variables["CREDENTIALS_DIRECTORY"] = directory;
    const std::string looked = directory.empty() ? "quillmere_salesforce-jwt-key"
                                                 : directory + "/quillmere_salesforce-jwt-key";
    EXPECT_EQ(parse(variables).refusal.line,
              "SALESFORCE_JWT_KEY_FILE: cannot read \"" + looked + "\": No such file or directory");
  }
}

// The table is what --help, the manual page and env.example are checked against: each row
// once, with one line of help; a required row names its placeholder, which env.example shows,
// and an optional row's default is env.example's value, except where the template sets what a
// new deployment needs instead: the sign-in that orgs created now allow, the registrar
// credential an account can still create, and retries on.
TEST(SettingsTest, EveryRowIsInEnvExampleWithItsDefaultOrPlaceholder) {
  const std::map<std::string_view, std::string_view> templateChoices = {
      {"SALESFORCE_AUTH", "client_credentials"}, {"GANDI_AUTH", "pat"}, {"QUILLMERE_RETRIES", "3"}};
  const std::string example = fileText("env.example");
  std::set<std::string_view> names;
  for (const SettingRow& row : settingsTable()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.insert(row.name).second);
    EXPECT_FALSE(row.help.empty());
    EXPECT_EQ(row.help.find('\n'), std::string_view::npos);
    EXPECT_NE(row.text == nullptr, row.parse == nullptr) << "a text member or a parser";
    EXPECT_NE(row.need, Need::Unused);
    const std::string key = "\n" + std::string(row.name) + "=";
    const std::size_t at = example.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::size_t start = at + key.size();
    const std::string shown = example.substr(start, example.find('\n', start) - start);
    const auto chosen = templateChoices.find(row.name);
    if (chosen != templateChoices.end()) {
      EXPECT_EQ(shown, chosen->second);
    } else {
      EXPECT_EQ(shown, row.need == Need::Required ? row.placeholder : row.defaultText);
    }
    if (row.need == Need::Required) {
      EXPECT_TRUE(row.defaultText.empty());
    }
  }
  EXPECT_GE(names.size(), 22u);
}

}  // namespace
}  // namespace quillmere
