// End-to-end runs of what deploying the job relies on: the command line, the --check preflight,
// the time-outs of a silent peer and the lock that keeps two runs apart.
#include "e2e.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

using fakes::Service;
using nlohmann::json;
using test_support::RunOptions;

// A run expected to end is killed after this long, so that a hang fails instead of blocking.
constexpr int kBoundSeconds = 60;

// Adds up the four services, so a zero means that the process contacted none of the fakes. Tests
// also compare it with an earlier value to show that a run added nothing.
std::size_t totalRequests(const fakes::Sandbox& sandbox) {
  return sandbox.requests(Service::Registrar).size() + sandbox.requests(Service::Index).size() +
         sandbox.requests(Service::Webhook).size() + sandbox.requests(Service::Crm).size();
}

// Duplicates collapse, so equality with {"GET"} says that there was at least one request and that
// none used another method. No requests give an empty set, which callers have to expect
// separately.
std::set<std::string> methodsOf(const std::vector<fakes::Recorded>& requests) {
  std::set<std::string> methods;
  for (const auto& request : requests) methods.insert(request.method);
  return methods;
}

// A loopback port whose kernel completes the connections while nobody ever answers them.
class SilentPeer {
 public:
  SilentPeer() {
    // Close-on-exec keeps the listening socket out of the quillmere process that the test starts.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one at bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: bind chooses the port, listen lets the kernel complete connections, up to
    // a backlog of 16, without any accept, and getsockname overwrites address with the port
    // chosen.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // The ASSERT_ macros return from the function and cannot be used in a constructor, so the
      // failure is recorded and construction goes on.
      ADD_FAILURE() << "silent peer could not listen";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() {
    // Until these are closed, a connected client sees an open connection that stays silent, so the
    // peer has to outlive the run that it is meant to block.
    for (const int fd : accepted_) close(fd);
    close(fd_);
  }
  // The object owns its descriptors; a copy would close them a second time.
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // The scheme decides where a client gets stuck: with http it waits for an answer, with https for
  // the TLS handshake.
  std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  // Waits, at most the bound, for a client to connect; keeps the connection open, unanswered.
  bool awaitClient() {
    pollfd ready{fd_, POLLIN, 0};
    // poll gives 1 when a client is waiting, 0 after the bound of 60,000 ms and -1 on an error, so
    // this one comparison covers both failures.
    if (poll(&ready, 1, kBoundSeconds * 1000) != 1) return false;
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    // The descriptor is kept, not closed, because closing it would end the wait of the client that
    // the test wants blocked.
    accepted_.push_back(client);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// The lock file held by the test itself, as another run would hold it.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    // Creates the file when it is missing and never truncates it. Close-on-exec matters for the
    // lock too: flock belongs to the open file, and an inherited descriptor would keep it held in
    // the child.
    fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    // LOCK_NB makes a lock held elsewhere show as held_ == false at once, where a plain LOCK_EX
    // would block the test.
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() {
    // Closing the only descriptor releases the lock; the file itself stays on disk.
    if (fd_ >= 0) close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

class DeployTest : public RunTest {
 protected:
  // Puts the time bound on every run started through it, so a hang shows up as result.killed or a
  // wrong exit status.
  RunOptions withArguments(std::vector<std::string> arguments) const {
    return RunOptions{.arguments = std::move(arguments), .killAfterSeconds = kBoundSeconds};
  }

  // Returns "" for an unknown name. In the search for secrets in the help text this makes the test
  // fail rather than pass, because an empty string is found in any text.
  std::string envValue(const std::string& name) const {
    for (const auto& [key, value] : sandbox->environment()) {
      if (key == name) return value;
    }
    return "";
  }
};

const std::string kHelpFirstLine = "Usage: quillmere [--check | --help | --version]";

// Checks that these forms are settled before anything else happens: standard output, standard
// error and the status are all compared, then the absence of requests and of a lock file.
TEST_F(DeployTest, ArgumentFormsAnswerAloneWithoutDotenvRequestOrLock) {
  startFakes();
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string out;  // the first line of standard output, or all of it with a line feed
    std::string err;
  };
  const std::string version = std::string("quillmere ") + QUILLMERE_VERSION + "\n";
  // Takes the argument already quoted and escaped, as the message shows it.
  auto refused = [](const std::string& shown) {
    return "quillmere: argument " + shown + " not understood; see quillmere --help\n";
  };
  // Status 2 marks a command line that was not understood, as opposed to 1 for a failed run. Only
  // one argument is accepted, so in "--check now" and "--help --check" it is the second that gets
  // named. The last case shows control characters printed as \n and \x1b instead of reaching the
  // terminal.
  const Case cases[] = {
      {{"--help"}, 0, kHelpFirstLine, ""},
      {{"-h"}, 0, kHelpFirstLine, ""},
      {{"--version"}, 0, version, ""},
      {{"--dry-run"}, 2, "", refused("\"--dry-run\"")},
      {{"-x"}, 2, "", refused("\"-x\"")},
      {{""}, 2, "", refused("\"\"")},
      {{"--version=2"}, 2, "", refused("\"--version=2\"")},
      {{"--check", "now"}, 2, "", refused("\"now\"")},
      {{"--help", "--check"}, 2, "", refused("\"--check\"")},
      {{"bad\nname\x1b[31m"}, 2, "", refused(R"("bad\nname\x1b[31m")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    runQuillmere(environment(), withArguments(c.arguments));
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.err, c.err);  // not even "No .env file to load": .env is not looked for
    // An expected text that ends in a line feed, or is empty, stands for the entire output; any
    // other is compared with the first line alone, which spares the table the full help text.
    if (c.out.ends_with('\n') || c.out.empty()) {
      EXPECT_EQ(result.out, c.out);
    } else {
      EXPECT_EQ(result.out.substr(0, result.out.find('\n')), c.out);
    }
  }
  // Checked once after the loop, so it covers all ten runs.
  EXPECT_EQ(totalRequests(*sandbox), 0u);
  EXPECT_FALSE(std::filesystem::exists(workDir + "/quillmere.lock"));
}

// Reads the names from env.example in the source tree, so a setting added there without a line in
// the help makes this test fail.
TEST_F(DeployTest, HelpListsEverySettingOfTheExampleWithoutAnySecretValue) {
  startFakes();
  runQuillmere(environment(), withArguments({"--help"}));
  ASSERT_EQ(result.exitStatus, 0);
  std::ifstream example(std::string(QUILLMERE_SOURCE_DIR) + "/env.example");
  ASSERT_TRUE(example.good());
  int listed = 0;
  for (std::string line; std::getline(example, line);) {
    // Skips blank lines, comments and lines without "=", so a setting that is commented out in the
    // example is not looked for.
    if (line.empty() || line[0] == '#' || line.find('=') == std::string::npos) continue;
    const std::string name = line.substr(0, line.find('='));
    ++listed;
    // The line feed and two spaces tie the name to the start of a help line, and the space after
    // it stops a name from matching a longer one that begins the same way.
    EXPECT_NE(result.out.find("\n  " + name + " "), std::string::npos) << name;
  }
  // A floor that keeps the loop from passing on an example file where nothing was recognised.
  EXPECT_GE(listed, 15);
  for (const char* secret : {"GANDI_API_SECRET", "ELASTICSEARCH_GANDI_PASSWORD", "SALESFORCE_PWD",
                             "SALESFORCE_SECURITY_TOKEN", "TEAMS_URL"}) {
    EXPECT_EQ(result.out.find(envValue(secret)), std::string::npos) << secret;
  }
  for (const char* placeholder : {"unset-registrar-auth", "changeme", "unset-credential",
                                  "unset-crm-access-grant", "teams.example.com"}) {
    EXPECT_EQ(result.out.find(placeholder), std::string::npos) << placeholder;
  }
}

// Compares the whole preview with one computed by hand from seeded records, then proves from the
// request logs and stored data that the check did nothing but read.
TEST_F(DeployTest, CheckReadsEveryPageAndBatchAndPrintsWhatARunWouldDo) {
  options.domains = 1001;  // two registrar pages
  options.certificates = 3;
  options.crmPageSize = 2;  // the CRM answers in batches of two
  startFakes();
  // The generated records are read back because the test needs their identifiers, both to seed
  // matches in the CRM and to write the expected list.
  const auto domains = sandbox->registrarRecords("domain/domains");
  const auto certificates = sandbox->registrarRecords("certificate/issued-certs");
  // Builds a CRM record that matches a registrar record: the link is ExternalId__c, holding the
  // registrar's id.
  auto existing = [](const json& record, const std::string& id) {
    return json{{"Id", id}, {"ExternalId__c", record["id"]}, {"Compte__c", "001000000000042AAA"}};
  };
  // Matches on the first and the second registrar page; the last one in the CRM's last batch.
  sandbox->setCrmRecords("Nom_de_domaine__c",
                         {existing(domains[0], "a0B000000000001AAA"),
                          {{"Id", "a0B000000000002AAA"}, {"ExternalId__c", "not-at-the-registrar"}},
                          existing(domains[500], "a0B000000000003AAA"),
                          existing(domains[1000], "a0B000000000004AAA")});
  sandbox->setCrmRecords("Certificat_SSL__c", {existing(certificates[1], "a0C000000000001AAA")});
  // Snapshots taken after seeding; comparing against them later reveals any creation or update.
  const json domainsBefore = sandbox->crmRecords("Nom_de_domaine__c");
  const json certificatesBefore = sandbox->crmRecords("Certificat_SSL__c");

  runQuillmere(environment(), withArguments({"--check"}));
  EXPECT_EQ(result.exitStatus, 0) << result.err;

  // Formats the chosen records as the preview lists them, one identifier to a line, indented by
  // four spaces.
  auto idLines = [](const std::vector<json>& records, std::vector<std::size_t> positions) {
    std::string text;
    for (const std::size_t i : positions)
      text += "    " + records[i]["id"].get<std::string>() + "\n";
    return text;
  };
  // Of 1001 domains, positions 0, 500 and 1000 are matched, leaving 998 to create. The list shows
  // the first ten of those, starting at position 1 because 0 is an update, and 998 - 10 gives "988
  // more". The CRM record that is unknown to the registrar is in neither count. Certificate 1 of
  // three is matched, so 0 and 2 are listed.
  const std::string expected =
      "Salesforce: fallback account 0012p00002MLt0VAAT found\n"
      "Elasticsearch: credentials accepted for sandbox-es\n"
      "quillmere - Noms de domaines\n"
      "  records at the registrar: 1001\n"
      "  to update in Salesforce: 3\n"
      "  to create in Salesforce: 998\n" +
      idLines(domains, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) +
      "    and 988 more\n"
      "  Teams report: connector webhook\n"
      "quillmere - Certificats SSL\n"
      "  records at the registrar: 3\n"
      "  to update in Salesforce: 1\n"
      "  to create in Salesforce: 2\n" +
      idLines(certificates, {0, 2}) + "  Teams report: connector webhook\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", loginLine}));

  // Every service was read and none was written.
  EXPECT_EQ(sandbox->crmRecords("Nom_de_domaine__c"), domainsBefore);
  EXPECT_EQ(sandbox->crmRecords("Certificat_SSL__c"), certificatesBefore);
  EXPECT_EQ(sandbox->indexDocuments("gandi-domains"), json::object());
  EXPECT_EQ(sandbox->indexDocuments("gandi-certs"), json::object());
  EXPECT_TRUE(sandbox->requests(Service::Webhook).empty());
  const auto index = sandbox->requests(Service::Index);
  // The credentials are tested by a single authentication request, with no document read or
  // written.
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].method, "GET");
  EXPECT_EQ(index[0].target, "/_security/_authenticate");
  const auto registrar = sandbox->requests(Service::Registrar);
  // Two pages of domains, 1000 and then 1, and one page of certificates.
  ASSERT_EQ(registrar.size(), 3u);
  EXPECT_EQ(registrar[1].target, "/v5/domain/domains?per_page=1000&page=2");
  EXPECT_EQ(methodsOf(registrar), std::set<std::string>{"GET"});
  const auto crm = sandbox->requests(Service::Crm);
  // login, the fallback account, two domain batches, one certificate batch
  EXPECT_EQ(crm.size(), 1u + 1u + 2u + 1u);
  // The POST is the login, which must be the first CRM request; the other four of the five are
  // reads.
  EXPECT_EQ(methodsOf(crm), (std::set<std::string>{"POST", "GET"}));
  EXPECT_EQ(crm[0].target, "//services/Soap/u/51.0");
}

// Runs the check and then the real job on the same sandbox and compares their figures. This works
// only if the check leaves the state untouched, since a creation during it would turn into an
// update in the run.
TEST_F(DeployTest, CheckForetellsTheCountsOfTheRunThatFollows) {
  options.domains = 5;
  options.certificates = 4;
  options.crmPresentRatio = 0.5;
  options.crmPageSize = 2;
  // Record by record, then in chunks that cut through the repeats.
  for (const std::string batchSize : {"", "3"}) {
    // An empty batch size means record by record; "3" selects the batched mode.
    SCOPED_TRACE("QUILLMERE_BATCH_SIZE=" + batchSize);
    startFakes();
    // A repeated identifier: the run creates the record once, then updates it.
    std::vector<json> domains = sandbox->registrarRecords("domain/domains");
    // With the two repeats there are seven records. Chunks of three are then 0 1 2, 3 4 0 and 1,
    // so each repeat lands in a later chunk than its original, and the identifier has to be
    // remembered across chunks.
    domains.push_back(domains[0]);
    domains.push_back(domains[1]);
    sandbox->setRegistrarRecords("domain/domains", domains);
    const auto env = environment({{"QUILLMERE_BATCH_SIZE", batchSize}});
    runQuillmere(env, withArguments({"--check"}));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // Copied because the next run replaces result.
    const std::string check = result.out;
    // Compares two booleans: the notice about chunks must be there exactly when a batch size was
    // set.
    EXPECT_EQ(check.find("batched mode: chunks of 3 records") != std::string::npos,
              !batchSize.empty())
        << check;
    runQuillmere(env);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto messages = sandbox->webhookMessages();
    // Two reports for two processes: both come from the run, none from the check.
    ASSERT_EQ(messages.size(), 2u);
    // "external/created/updated/indexed" of each report, as the check predicted them.
    static const std::regex pass(
        "(quillmere - [^\n]+)\n  records at the registrar: (\\d+)\n  to update in Salesforce: "
        "(\\d+)\n  to create in Salesforce: (\\d+)");
    std::vector<std::string> predicted;
    // Each match refers into check, which therefore has to stay unchanged during the loop.
    for (auto it = std::sregex_iterator(check.begin(), check.end(), pass);
         it != std::sregex_iterator(); ++it) {
      const std::smatch& m = *it;
      // The check prints updates before creations while the report counts creations first, hence
      // group 4 before group 3. The registrar count is used again as the last figure, because
      // every record is expected to be indexed.
      predicted.push_back(m[1].str() + " " + m[2].str() + "/" + m[4].str() + "/" + m[3].str() +
                          "/" + m[2].str());
    }
    EXPECT_EQ(predicted,
              (std::vector<std::string>{"quillmere - Noms de domaines " + countsOf(messages[0]),
                                        "quillmere - Certificats SSL " + countsOf(messages[1])}))
        << check;
    // The seeded state has records on both sides of the decision.
    EXPECT_EQ(countsOf(messages[0]).find("/0/"), std::string::npos);
  }
}

TEST_F(DeployTest, CheckNamesTheWebhookKindOrSaysNoneIsSet) {
  options.domains = 1;
  options.certificates = 0;
  startFakes();
  struct Case {
    std::map<std::string, std::string> overrides;
    std::string shown;
  };
  // The kind follows from the address unless TEAMS_WEBHOOK_KIND states it, as the third case does
  // with the default address. A variable that is unset and one that is empty give the same answer,
  // and neither is an error: the status stays 0.
  const Case cases[] = {
      {{}, "connector webhook"},
      {{{"TEAMS_URL", sandbox->workflowURL()}}, "workflow webhook"},
      {{{"TEAMS_WEBHOOK_KIND", "workflow"}}, "workflow webhook"},
      {{{"TEAMS_URL", "<unset>"}}, "not set, no report would be sent"},
      {{{"TEAMS_URL", ""}}, "not set, no report would be sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    runQuillmere(environment(c.overrides), withArguments({"--check"}));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::string line = "  Teams report: " + c.shown + "\n";
    EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
  }
  EXPECT_TRUE(sandbox->requests(Service::Webhook).empty());
}

// Each case breaks one service and expects the messages that an ordinary run would end with, then
// verifies that the failure left nothing written.
TEST_F(DeployTest, CheckFailsWithTheRunsLinesAndWritesNothing) {
  options.crmPageSize = 2;
  options.crmPresentRatio = 1.0;  // three domains in the CRM: a continuation batch
  // fault and lastLines receive the sandbox as an argument because it is started anew for each
  // case, and its addresses are not known when the table is built.
  struct Case {
    std::string name;
    std::map<std::string, std::string> overrides;
    std::function<void(fakes::Sandbox&)> fault;
    std::function<std::vector<std::string>(const fakes::Sandbox&)> lastLines;
  };
  const Case cases[] = {
      {"index refuses the password",
       {{"ELASTICSEARCH_GANDI_PASSWORD", "wrong"}},
       {},
       [](const fakes::Sandbox& sb) {
         // A refusal ends with three lines: the request and its status, the answer's body on a
         // single line, and the help line.
         return std::vector<std::string>{
             "Erreur pour la requete GET vers '" + sb.indexURL() +
                 "/_security/_authenticate' code de retour HTTP : 401",
             R"({"error":{"header":{"WWW-Authenticate":"Basic realm=\"security\" charset=\"UTF-8\""},"reason":"unable to authenticate user [sandbox-es] for REST request [/_security/_authenticate]","root_cause":[{"header":{"WWW-Authenticate":"Basic realm=\"security\" charset=\"UTF-8\""},"reason":"unable to authenticate user [sandbox-es] for REST request [/_security/_authenticate]","type":"security_exception"}],"type":"security_exception"},"status":401})",
             helpLine};
       }},
      {"registrar refuses the key",
       {{"GANDI_API_SECRET", "wrong-key"}},
       {},
       [](const fakes::Sandbox& sb) {
         return std::vector<std::string>{
             "Erreur pour la requete GET vers '" + sb.registrarURL() +
                 "/v5/domain/domains?per_page=1000' code de retour HTTP : 401",
             R"({"cause":"Unauthorized","code":401,"message":"The server could not verify that you authorized to access the document you requested. Either you supplied the wrong credentials (e.g., bad api key), or your access token has expired","object":"HTTPUnauthorized"})",
             helpLine};
       }},
      {"CRM refuses the login",
       {{"SALESFORCE_PWD", "wrong"}},
       {},
       [](const fakes::Sandbox&) {
         return std::vector<std::string>{
             "Erreur à l'authentification pour sandbox@quillmere.example"};
       }},
      {"CRM batch fails",
       {},
       [](fakes::Sandbox& sb) {
         // Hits the continuation and not the first query, so the lookup fails after a partial
         // answer.
         sb.setFault(Service::Crm, "GET /services/data/v51.0/query/",
                     fakes::Fault{.status = 500, .body = "oops", .contentType = "text/plain"});
       },
       [](const fakes::Sandbox&) {
         return std::vector<std::string>{
             "Impossible de lire les enregistrements existants de Nom_de_domaine__c dans "
             "Salesforce : arrêt pour ne rien créer en double"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startFakes();
    // An empty std::function throws when called, and the cases that need no fault leave it empty.
    if (c.fault) c.fault(*sandbox);
    const json domainsBefore = sandbox->crmRecords("Nom_de_domaine__c");
    runQuillmere(environment(c.overrides), withArguments({"--check"}));
    EXPECT_EQ(result.exitStatus, 1);
    // Computed after startFakes, so that it quotes the addresses of this round's sandbox.
    const std::vector<std::string> expected = c.lastLines(*sandbox);
    ASSERT_GE(lines.size(), expected.size()) << result.err;
    // The cast gives the iterator arithmetic a signed offset; the assertion before it guarantees
    // that there are enough lines.
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - static_cast<long>(expected.size()), lines.end()),
        expected);
    EXPECT_EQ(sandbox->crmRecords("Nom_de_domaine__c"), domainsBefore);
    EXPECT_EQ(sandbox->indexDocuments("gandi-domains"), json::object());
    EXPECT_TRUE(sandbox->requests(Service::Webhook).empty());
    // Some failures end the check before it reaches the index, which then has no requests and an
    // empty set of methods; otherwise GET must be the only one.
    EXPECT_EQ(methodsOf(sandbox->requests(Service::Index)),
              sandbox->requests(Service::Index).empty() ? std::set<std::string>{}
                                                        : std::set<std::string>{"GET"});
  }
}

// A loopback port nobody listens on: connections to it are refused.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The socket is bound to a port chosen by the kernel but never listens. EXPECT_ is used because
  // ASSERT_ requires a function that returns void.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

// A completed TLS handshake without any recorded request shows that the check tries the connection
// but posts nothing.
TEST_F(DeployTest, CheckConnectsToTheWebhookOverTlsAndSendsItNothing) {
  options.tls = true;
  options.domains = 1;
  options.certificates = 0;
  startFakes();
  for (const std::string& url : {sandbox->webhookURL(), sandbox->workflowURL()}) {
    SCOPED_TRACE(url);
    // The counter keeps growing from round to round, so each address is measured against its own
    // starting value.
    const long before = sandbox->handshakes(Service::Webhook);
    runQuillmere(environment({{"TEAMS_URL", url}}), withArguments({"--check"}));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", loginLine}));
    EXPECT_GT(sandbox->handshakes(Service::Webhook), before);
  }
  EXPECT_TRUE(sandbox->requests(Service::Webhook).empty());
}

// Covers addresses that cannot be parsed, cannot be reached or cannot be trusted. Each must fail
// the check with one line after the same prefix, and the signature in the address must stay out of
// the log.
TEST_F(DeployTest, CheckFailsOnAWebhookTheRunCouldNotPostTo) {
  options.tls = true;
  options.domains = 1;
  options.certificates = 0;
  // Limited to the webhook, so the other services still complete their TLS handshakes and the
  // failure can be laid to TEAMS_URL.
  options.untrustedServices = {Service::Webhook};
  startFakes();
  const std::string prefix = "TEAMS_URL inutilisable : ";
  const std::string refusedPort = std::to_string(closedPort());
  std::string badEscape = sandbox->workflowURL();
  // "/triggers/" is ten characters long. "%zz" is an invalid escape because z is not a hexadecimal
  // digit.
  badEscape.replace(badEscape.find("/triggers/"), 10, "/trig%zz/");
  // The refused address is quoted in the message, with the value of sig replaced by ***.
  const std::string maskedEscape =
      std::regex_replace(badEscape, std::regex("sig=sandbox-workflow-sig"), "sig=***");
  SilentPeer silent;
  const struct {
    std::string url;
    std::string line;  // the whole line, or its start when it ends in "..."
    // Extra settings for a case; the default lets the other rows leave it out.
    std::map<std::string, std::string> more = {};
  } cases[] = {
      {"teams.example.com/hook", prefix + "unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1:" + refusedPort + "/hook", prefix + "unsupported protocol scheme \"ftp\""},
      {"https:hook", prefix + "unsupported protocol scheme \"https\""},
      {"https:///hook", prefix + "..."},
      {badEscape, prefix + "parse \"" + maskedEscape + "\": invalid URL escape \"%zz\""},
      {"http://127.0.0.1:" + refusedPort + "/hook",
       prefix + "Failed to connect to 127.0.0.1 port " + refusedPort + "..."},
      // The certificate is not one the trusted authorities signed.
      {sandbox->webhookURL(), prefix + "SSL certificate problem..."},
      // TCP accepted, no TLS handshake ever: the connect time-out ends it.
      {silent.url("https") + "/hook", prefix + "...", {{"QUILLMERE_CONNECT_TIMEOUT", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A copy, since the case is const and TEAMS_URL has yet to be added.
    std::map<std::string, std::string> overrides = c.more;
    overrides["TEAMS_URL"] = c.url;
    runQuillmere(environment(overrides), withArguments({"--check"}));
    // For the silent peer this tells a time-out of the job's own, set to one second, from the test
    // killing it after sixty.
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_FALSE(lines.empty());
    if (c.line.ends_with("...")) {
      const std::string start = c.line.substr(0, c.line.size() - 3);
      EXPECT_EQ(lines.back().rfind(start, 0), 0u) << lines.back();
      // The line must go on after the fixed start, so a message without a reason fails.
      EXPECT_GT(lines.back().size(), start.size());
    } else {
      EXPECT_EQ(lines.back(), c.line);
    }
    EXPECT_EQ(result.err.find("sandbox-workflow-sig"), std::string::npos) << result.err;
    // It stops before any pass is told.
    EXPECT_EQ(result.out.find("Teams report"), std::string::npos) << result.out;
  }
  EXPECT_TRUE(sandbox->requests(Service::Webhook).empty());
}

// A cluster with security off answers the authentication request with an error. The check has to
// recognise that answer and go on, without letting other errors through.
TEST_F(DeployTest, CheckAcceptsAClusterWhoseSecurityIsOff) {
  options.domains = 1;
  options.certificates = 0;
  startFakes();
  // Builds an Elasticsearch error. With rootCauseOnly the reason is left out of the outer object,
  // so it can be found only inside root_cause.
  auto error = [](const std::string& reason, int status, bool rootCauseOnly) {
    json cause = {{"type", "exception"}, {"reason", reason}};
    json body = {{"root_cause", json::array({cause})}, {"type", "exception"}};
    if (!rootCauseOnly) body["reason"] = reason;
    return json{{"error", body}, {"status", status}}.dump();
  };
  const std::string older =
      "Security must be explicitly enabled when using a [basic] license. Enable security by "
      "setting [xpack.security.enabled] to [true] in the elasticsearch.yml file and restart "
      "the node.";
  const std::string newer = "Security is not enabled but a security rest handler is registered";
  // Neither status nor text is enough alone: 500 is accepted with the older reason but refused
  // with another, and the newer reason is refused under 401. The last body is refused too, being
  // plain text and not a JSON error.
  const struct {
    int status;
    std::string body;
    bool accepted;
  } cases[] = {
      {500, error(older, 500, false), true},
      {400, error(newer, 400, false), true},
      {410, error(newer, 410, true), true},
      // Any other error is still a refusal.
      {500, error("index [x] not found", 500, false), false},
      {401, error(newer, 401, false), false},
      {500, "Security is not enabled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    sandbox->clearFaults();
    sandbox->setFault(Service::Index, "GET /_security/_authenticate",
                      fakes::Fault{.status = c.status, .body = c.body});
    runQuillmere(environment(), withArguments({"--check"}));
    if (c.accepted) {
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      // A prefix comparison, since the passes follow; their first title is included to show that
      // the check went on.
      EXPECT_EQ(result.out.rfind("Salesforce: fallback account 0012p00002MLt0VAAT found\n"
                                 "Elasticsearch: security disabled\n"
                                 "quillmere - Noms de domaines\n",
                                 0),
                0u)
          << result.out;
      // An accepted answer leaves no trace of its error status in the log.
      EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", loginLine}));
    } else {
      EXPECT_EQ(result.exitStatus, 1);
      ASSERT_GE(lines.size(), 3u) << result.err;
      // Third from the end: the answer's body and the help line come after it.
      EXPECT_EQ(lines[lines.size() - 3],
                "Erreur pour la requete GET vers '" + sandbox->indexURL() +
                    "/_security/_authenticate' code de retour HTTP : " + std::to_string(c.status));
      EXPECT_EQ(lines.back(), helpLine);
      // Nothing of the index, nor of the passes: only the CRM's account, read before.
      EXPECT_EQ(result.out, "Salesforce: fallback account 0012p00002MLt0VAAT found\n");
    }
  }
}

// Each case enables one time-out and sets the other to 0, so the run can end only through the one
// being tested: idle for http, connect for https.
TEST_F(DeployTest, SilentRegistrarEndsTheRunWithTheTransportLine) {
  startFakes();
  struct Case {
    std::string scheme;
    std::string connectTimeout;
    std::string idleTimeout;
  };
  // Over http the request goes out and no byte comes back; over https the handshake never ends.
  const Case cases[] = {{"http", "0", "1"}, {"https", "1", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    // A new peer for each case, destroyed after the run has ended.
    SilentPeer registrar;
    runQuillmere(environment({{"GANDI_API_URL", registrar.url(c.scheme)},
                              {"QUILLMERE_CONNECT_TIMEOUT", c.connectTimeout},
                              {"QUILLMERE_IDLE_TIMEOUT", c.idleTimeout}}),
                 withArguments({}));
    EXPECT_FALSE(result.killed) << "the run was still waiting after " << kBoundSeconds << " s";
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_FALSE(lines.empty());
    const std::string prefix =
        "Get \"" + registrar.url(c.scheme) + "/v5/domain/domains?per_page=1000\": ";
    EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << result.err;
    // Something has to follow the address, but the transport's wording is not pinned.
    EXPECT_GT(lines.back().size(), prefix.size());
  }
  EXPECT_TRUE(sandbox->requests(Service::Index).empty());
}

TEST_F(DeployTest, RefusedTimeOutsStopTheJobBeforeAnyRequest) {
  startFakes();
  struct Case {
    std::string variable;
    std::string value;
    std::string shown;
  };
  // Values on or beyond the edges of "a whole number from 0 to 86400": letters, a sign, a
  // fraction, a leading space, one above the maximum, and twenty digits, which overflow 64 bits
  // and must be refused rather than wrapped.
  const Case cases[] = {
      {"QUILLMERE_CONNECT_TIMEOUT", "abc", "\"abc\""},
      {"QUILLMERE_CONNECT_TIMEOUT", "-1", "\"-1\""},
      {"QUILLMERE_IDLE_TIMEOUT", "1.5", "\"1.5\""},
      {"QUILLMERE_IDLE_TIMEOUT", " 5", "\" 5\""},
      {"QUILLMERE_IDLE_TIMEOUT", "86401", "\"86401\""},
      {"QUILLMERE_CONNECT_TIMEOUT", "99999999999999999999", "\"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    runQuillmere(environment({{c.variable, c.value}}), withArguments({}));
    EXPECT_EQ(result.exitStatus, 1);
    // The value is quoted in the message, which makes the leading space of " 5" visible.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"No .env file to load",
                                        "Valeur refusée pour " + c.variable + " : " + c.shown +
                                            " (attendu : un nombre entier de secondes, de "
                                            "0 à 86400)"}));
  }
  EXPECT_EQ(totalRequests(*sandbox), 0u);
}

TEST_F(DeployTest, HeldLockStopsARunOrACheckBeforeAnyRequest) {
  startFakes();
  struct Case {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> overrides;
    std::string lockPath;  // what the test holds
    std::string shown;     // the path as the line names it
  };
  // An absolute path outside the default name. The message repeats the path as configured, while
  // the default is named relative to the working directory.
  const std::string custom = workDir + "/elsewhere.lock";
  const Case cases[] = {
      {{}, {}, workDir + "/quillmere.lock", "\"quillmere.lock\""},
      {{"--check"}, {}, workDir + "/quillmere.lock", "\"quillmere.lock\""},
      {{}, {{"QUILLMERE_LOCK_FILE", custom}}, custom, "\"" + custom + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown + (c.arguments.empty() ? "" : " --check"));
    // Lives for one round: the lock is released at the end of the body, which lets the second case
    // take the same file again.
    const HeldLock held(c.lockPath);
    // Without the lock the process would simply run, and the failures below would mislead.
    ASSERT_TRUE(held.held());
    runQuillmere(environment(c.overrides), withArguments(c.arguments));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load",
                                               "Une autre exécution de quillmere tient le verrou " +
                                                   c.shown + " : arrêt avant toute requête"}));
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(totalRequests(*sandbox), 0u);
}

// The lock file is created when missing, but its directory is not, so open fails and the message
// ends with the system's reason.
TEST_F(DeployTest, LockFileThatCannotBeCreatedStopsTheRun) {
  startFakes();
  const std::string path = workDir + "/no-such-directory/quillmere.lock";
  runQuillmere(environment({{"QUILLMERE_LOCK_FILE", path}}), withArguments({}));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "No .env file to load",
                       "Impossible de créer ou de verrouiller le fichier de verrou \"" + path +
                           "\" : No such file or directory"}));
  EXPECT_EQ(totalRequests(*sandbox), 0u);
}

// Uses three processes in one working directory, hence one lock file: the first holds the lock,
// the second must give up at once, and the third must succeed after the first is killed.
TEST_F(DeployTest, SecondRunWaitsForNoOneAndARunAfterAKilledOneProceeds) {
  options.domains = 2;
  options.certificates = 1;
  startFakes();
  // The first run logs in, then hangs on a registrar that never answers, holding the lock.
  SilentPeer registrar;
  // startProcess returns while the process is still running, which runQuillmere would not do here.
  // Both time-outs are 0, so the first run waits until it is killed, and the test has to kill and
  // reap it.
  const pid_t first =
      test_support::startProcess(QUILLMERE_BINARY, workDir,
                                 environment({{"GANDI_API_URL", registrar.url("http")},
                                              {"QUILLMERE_CONNECT_TIMEOUT", "0"},
                                              {"QUILLMERE_IDLE_TIMEOUT", "0"}}));
  ASSERT_GT(first, 0);
  // A connection to the registrar proves that the first run already holds the lock and has logged
  // in; starting the second any earlier would be a race.
  const bool firstIsWaiting = registrar.awaitClient();
  // Done before the assertion, which would return from the test and leave the process behind.
  if (!firstIsWaiting) kill(first, SIGKILL);
  ASSERT_TRUE(firstIsWaiting);
  // The silent peer is not one of the fakes, so this counts what the first run sent to them before
  // it got stuck.
  const std::size_t requestsOfTheFirst = totalRequests(*sandbox);

  runQuillmere(environment(), withArguments({}));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(lines.at(1),
            "Une autre exécution de quillmere tient le verrou \"quillmere.lock\" : arrêt avant "
            "toute requête");
  EXPECT_EQ(totalRequests(*sandbox), requestsOfTheFirst);

  // SIGKILL cannot be caught, so the process has no chance to release or remove anything itself.
  kill(first, SIGKILL);
  int status = 0;
  // Waiting makes sure that the process is gone and the kernel has closed its descriptors, and
  // with them the lock, before the next run starts.
  ASSERT_EQ(waitpid(first, &status, 0), first);
  // The file is still there, so it is the flock that counts: a leftover file must not block the
  // run below.
  ASSERT_TRUE(std::filesystem::exists(workDir + "/quillmere.lock"));

  runQuillmere(environment(), withArguments({}));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(sandbox->webhookMessages().size(), 2u);
}

}  // namespace
}  // namespace e2e
