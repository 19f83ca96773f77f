// Oversized and overdeep registrar answers: each is processed or refused with a clear line,
// never a crash, and the run's peak memory stays within a few times the input's size. Answers
// over the size limit, and pagings that would never end, stop the run with bounded memory.
#include "e2e.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {
namespace {

using fakes::Service;
using nlohmann::json;

// Peak RSS is kept across fork and exec, so a child of this (large) test process would report
// our own peak. The test binary restarted as a small helper forks the program instead and
// reports its peak through a file.
const int kRssHelper = [] {
  const char* program = std::getenv("QUILLMERE_RSS_HELPER_RUN");
  const char* report = std::getenv("QUILLMERE_RSS_HELPER_OUT");
  if (program == nullptr || report == nullptr) return 0;
  const std::string target = program;
  const std::string out = report;
  unsetenv("QUILLMERE_RSS_HELPER_RUN");
  unsetenv("QUILLMERE_RSS_HELPER_OUT");
  const pid_t pid = fork();
  if (pid == 0) {
    execl(target.c_str(), target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  const bool exited = wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status);
  std::ofstream(out) << (exited ? WEXITSTATUS(status) : -1) << " " << usage.ru_maxrss << "\n";
  _exit(0);
}();

struct Measured {
  int exitStatus = -1;  // -1 when the child did not exit normally (a crash)
  long peakKiB = 0;
  std::string err;
};

// Runs the binary like runProcess does, but waits with wait4 to read the child's peak RSS.
Measured runMeasured(const std::string& workDir, const Env& environment) {
  std::vector<std::string> env;
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string errFile = workDir + "/stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  const std::string reportFile = workDir + "/peak.txt";
  env.push_back(std::string("QUILLMERE_RSS_HELPER_RUN=") + QUILLMERE_BINARY);
  env.push_back("QUILLMERE_RSS_HELPER_OUT=" + reportFile);
  envp.clear();
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  Measured m;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) return m;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream(reportFile) >> m.exitStatus >> m.peakKiB;
  std::ostringstream err;
  err << std::ifstream(errFile).rdbuf();
  m.err = err.str();
  return m;
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

class ResourceBoundsTest : public RunTest {};

TEST_F(ResourceBoundsTest, HugeAndDeepAnswersAreHandledWithinBoundedMemory) {
  options.domains = 2;
  options.certificates = 1;

  struct Case {
    std::string name;
    std::string domains;        // raw domain list, or "" to keep the seeded records
    std::size_t longOwner = 0;  // a seeded domain's owner this long
    std::size_t altNames = 0;   // the seeded certificate with this many alternative names
    int exitStatus;
  };
  const std::string filler(16u << 20, 'p');
  const std::string deep(100000, '[');
  const std::string undeep(100000, ']');
  const Case cases[] = {
      // Three records whose unknown key is ignored: a 50 MB page that is processed.
      {"50 MB page",
       "[" + std::string(R"({"id":"big-1","fqdn":"a.fr","blob":")") + filler + R"("},)" +
           R"({"id":"big-2","fqdn":"b.fr","blob":")" + filler + R"("},)" +
           R"({"id":"big-3","fqdn":"c.fr","blob":")" + filler + R"("}])",
       0, 0, 0},
      {"10 MB string", "", 10u << 20, 0, 0},
      {"100,000 brackets in a declared key", R"([{"id":"d","tags":)" + deep + undeep + "}]", 0, 0,
       1},
      {"100,000 brackets in an unknown key", R"([{"id":"d","x":)" + deep + undeep + "}]", 0, 0, 0},
      {"100,000 alternative names", "", 0, 100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startFakes();
    std::size_t inputBytes = c.domains.size();
    if (!c.domains.empty()) sandbox->setRegistrarBody("domain/domains", c.domains);
    if (c.longOwner > 0) {
      auto records = sandbox->registrarRecords("domain/domains");
      records[0]["owner"] = std::string(c.longOwner, 'o');
      sandbox->setRegistrarRecords("domain/domains", records);
      inputBytes = c.longOwner;
    }
    if (c.altNames > 0) {
      auto records = sandbox->registrarRecords("certificate/issued-certs");
      json names = json::array();
      for (std::size_t i = 0; i < c.altNames; ++i) {
        names.push_back("host-" + std::to_string(i) + ".example.org");
      }
      records[0]["altnames"] = names;
      inputBytes = names.dump().size();
      sandbox->setRegistrarRecords("certificate/issued-certs", records);
    }

    const Measured m = runMeasured(workDir, environment());
    const auto logged = test_support::logLines(m.err);
    EXPECT_EQ(m.exitStatus, c.exitStatus) << m.err.substr(0, 2000);
    for (const std::string& line : logged) EXPECT_LT(line.size(), 1000u);
    if (c.exitStatus != 0) {
      ASSERT_EQ(logged.size(), 4u) << m.err.substr(0, 2000);
      EXPECT_FALSE(logged[3].empty());
      EXPECT_TRUE(sandbox->requests(Service::Index).empty());
    } else {
      EXPECT_EQ(sandbox->webhookMessages().size(), 2u);
    }
    if (c.longOwner > 0) {
      const json documents = sandbox->indexDocuments("gandi-domains");
      const std::string id = sandbox->registrarRecords("domain/domains")[0]["id"];
      EXPECT_EQ(documents[id]["owner"].get<std::string>().size(), c.longOwner);
    }
    if (c.altNames > 0) {
      const json documents = sandbox->indexDocuments("gandi-certs");
      const std::string id = sandbox->registrarRecords("certificate/issued-certs")[0]["id"];
      EXPECT_EQ(documents[id]["altnames"].size(), c.altNames);
    }
    // The sanitizers' shadow memory and quarantine are not the program's own use.
    const long budgetKiB = static_cast<long>(inputBytes / 1024) * (sanitized() ? 12 : 6) +
                           (sanitized() ? 128 : 40) * 1024;
    EXPECT_LT(m.peakKiB, budgetKiB)
        << "peak " << m.peakKiB / 1024 << " MiB for " << inputBytes / (1 << 20) << " MiB of input";
    std::cerr << "[ measured ] " << c.name << ": peak " << m.peakKiB / 1024 << " MiB\n";
    sandbox.reset();
  }
}

const char* const kDomainQuery = "SELECT Name, Id, ExternalId__c, Compte__c FROM Nom_de_domaine__c";

std::size_t requestCount(const fakes::Sandbox& sandbox, Service service, const std::string& method,
                         const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& request : sandbox.requests(service)) {
    if (request.method == method && request.target.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// Peak memory of a run that reads little: the sanitizers' shadow memory is not the program's.
long smallRunBudgetKiB() { return (sanitized() ? 160 : 48) * 1024; }

TEST_F(ResourceBoundsTest, RegistrarRepeatingAFullPageEndsTheList) {
  options.domains = 1000;
  options.certificates = 0;
  startFakes();
  // Every page is the same full page; past the fiftieth the registrar fails, so that a run
  // that keeps paging ends too.
  const json page = sandbox->registrarRecords("domain/domains");
  sandbox->setRegistrarBody("domain/domains", page.dump());
  sandbox->setFault(Service::Registrar, "GET /v5/domain/domains?per_page=1000&page=50",
                    fakes::Fault{.status = 500, .body = "{}"});

  const Measured m = runMeasured(workDir, environment());
  EXPECT_EQ(m.exitStatus, 0) << m.err.substr(0, 2000);
  EXPECT_EQ(requestCount(*sandbox, Service::Registrar, "GET", "/v5/domain/domains"), 2u);
  const json stored = sandbox->crmRecords("Nom_de_domaine__c");
  std::set<std::string> externalIds;
  for (const auto& [id, record] : stored.items()) {
    EXPECT_TRUE(externalIds.insert(record.value("ExternalId__c", "")).second) << "created twice";
  }
  EXPECT_EQ(externalIds.size(), 1000u);
  EXPECT_EQ(countsOf(sandbox->webhookMessages().at(0)), "1000/1000/0/1000");
  EXPECT_LT(m.peakKiB, smallRunBudgetKiB()) << "peak " << m.peakKiB / 1024 << " MiB";
  std::cerr << "[ measured ] repeated full page: peak " << m.peakKiB / 1024 << " MiB\n";
}

TEST_F(ResourceBoundsTest, EndlessCrmLookupEndsLikeAFailedQuery) {
  const json record = {{"attributes", {{"type", "Nom_de_domaine__c"}, {"url", "/x"}}},
                       {"Id", "a0B000000000001AAA"},
                       {"Name", "DOM-000001"},
                       {"ExternalId__c", "dom-1"},
                       {"Compte__c", nullptr}};
  const std::string next = "/services/data/v51.0/query/01gLOOP-2";
  struct Case {
    std::string name;
    json page;  // the answer to the query and every continuation
    std::string error;
  };
  const Case cases[] = {
      {"the same continuation for ever",
       {{"totalSize", 5},
        {"done", false},
        {"nextRecordsUrl", next},
        {"records", json::array({record})}},
       "continuation \"" + next + "\" already followed"},
      {"more records than the total",
       {{"totalSize", 3},
        {"done", false},
        {"nextRecordsUrl", next},
        {"records", json::array({record, record})}},
       "more records than the query's totalSize of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startFakes();
    // Fifty answers, then the fake's own refusal of the unknown locator ends a run that keeps
    // following.
    sandbox->setFault(Service::Crm, "GET /services/data/v51.0/query",
                      fakes::Fault{.status = 200, .body = c.page.dump(), .times = 50});
    const Measured m = runMeasured(workDir, environment());
    const auto logged = test_support::logLines(m.err);
    EXPECT_EQ(m.exitStatus, 1);
    ASSERT_GE(logged.size(), 2u) << m.err;
    EXPECT_EQ(logged[logged.size() - 2],
              "Erreur ' " + c.error + " ' pendant la requete : " + kDomainQuery);
    EXPECT_EQ(logged.back(),
              "Impossible de lire les enregistrements existants de Nom_de_domaine__c dans "
              "Salesforce : arrêt pour ne rien créer en double");
    EXPECT_EQ(requestCount(*sandbox, Service::Crm, "GET", "/services/data/v51.0/query"), 2u);
    EXPECT_EQ(requestCount(*sandbox, Service::Crm, "POST", "/services/data/"), 0u);
    EXPECT_TRUE(sandbox->requests(Service::Index).empty());
    EXPECT_LT(m.peakKiB, smallRunBudgetKiB()) << "peak " << m.peakKiB / 1024 << " MiB";
    std::cerr << "[ measured ] " << c.name << ": peak " << m.peakKiB / 1024 << " MiB\n";
    sandbox.reset();
  }
}

TEST_F(ResourceBoundsTest, AnswerOverTheSizeLimitIsATransportFailure) {
  options.certificates = 0;
  // A valid list of about 2 MiB: one record with a long unknown member.
  const std::string list =
      R"([{"id":"big-1","fqdn":"a.fr","blob":")" + std::string(2u << 20, 'p') + R"("}])";
  struct Case {
    std::string name;
    std::string limit;         // QUILLMERE_MAX_ANSWER_MB, "<unset>" for the default
    std::size_t chunkedBytes;  // 0: the list above, with its Content-Length
    bool refused;
  };
  const Case cases[] = {
      {"announced length over 1 MiB", "1", 0, true},
      {"64 MiB chunked over 1 MiB", "1", 64u << 20, true},
      {"no limit", "0", 0, false},
      {"default limit", "<unset>", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startFakes();
    sandbox->setRegistrarBody("domain/domains", list);
    if (c.chunkedBytes > 0) {
      sandbox->setFault(Service::Registrar, "GET /v5/domain/domains",
                        fakes::Fault{.chunkedBytes = c.chunkedBytes});
    }
    const Measured m = runMeasured(workDir, environment({{"QUILLMERE_MAX_ANSWER_MB", c.limit}}));
    const auto logged = test_support::logLines(m.err);
    if (c.refused) {
      EXPECT_EQ(m.exitStatus, 1);
      ASSERT_EQ(logged.size(), 4u) << m.err.substr(0, 2000);
      EXPECT_EQ(logged[3], "Get \"" + sandbox->registrarURL() +
                               "/v5/domain/domains?per_page=1000\": answer body larger than the "
                               "limit of 1 MiB");
      EXPECT_TRUE(sandbox->requests(Service::Index).empty());
      // Reading stopped at the limit, whatever the peer had left to send.
      EXPECT_LT(m.peakKiB, smallRunBudgetKiB()) << "peak " << m.peakKiB / 1024 << " MiB";
      std::cerr << "[ measured ] " << c.name << ": peak " << m.peakKiB / 1024 << " MiB\n";
    } else {
      EXPECT_EQ(m.exitStatus, 0) << m.err.substr(0, 2000);
      EXPECT_TRUE(sandbox->indexDocuments("gandi-domains").contains("big-1"));
    }
    sandbox.reset();
  }
}

TEST_F(ResourceBoundsTest, AnswerLimitThatIsNoWholeNumberIsRefusedAtStartUp) {
  startFakes();
  for (const char* value : {"abc", "-1", "1.5", " 2", "256MB", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    const Measured m = runMeasured(workDir, environment({{"QUILLMERE_MAX_ANSWER_MB", value}}));
    EXPECT_EQ(m.exitStatus, 1);
    EXPECT_EQ(test_support::logLines(m.err),
              (std::vector<std::string>{
                  "No .env file to load",
                  "Valeur refusée pour QUILLMERE_MAX_ANSWER_MB : " + json(value).dump() +
                      " (attendu : un nombre entier de Mio, 0 pour "
                      "aucune limite)"}));
  }
  for (Service service : {Service::Registrar, Service::Crm, Service::Index, Service::Webhook}) {
    EXPECT_TRUE(sandbox->requests(service).empty());
  }
}

}  // namespace
}  // namespace e2e
