// Oversized and overdeep registrar answers: each is processed or refused with a clear line,
// never a crash, and the run's peak memory stays within a few times the input's size.
#include "e2e.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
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

}  // namespace
}  // namespace e2e
