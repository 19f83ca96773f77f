// The remote steps of a run, the failures injected into them, the checks of what the fakes
// hold afterwards, and the credentials no output may show; shared by the fault matrix and the
// secrets test.
#pragma once

#include "e2e.hpp"

#include <cctype>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace e2e {

enum class Step {
  RegistrarList,
  CrmLogin,
  CrmQuery,
  QueryContinuation,
  Create,
  ReadBack,
  Update,
  IndexWrite,
  Webhook,
  // Those of the batched mode.
  CollectionsUpdate,
  CollectionsCreate,
  CollectionsRetrieve,
  Bulk
};
enum class Failure { Refused, CutConnection, Untrusted, ServerError, Malformed, RedirectLoop };

struct FaultCase {
  Step step;
  Failure failure;
};

inline constexpr const char* kHtmlBody =
    "<html><head><title>503 Service Unavailable</title></head><body><h1>503 Service "
    "Unavailable</h1></body></html>";
inline constexpr const char* kUser = "sandbox@quillmere.example";

inline fakes::Service serviceOf(Step s) {
  switch (s) {
    case Step::RegistrarList:
      return fakes::Service::Registrar;
    case Step::IndexWrite:
    case Step::Bulk:
      return fakes::Service::Index;
    case Step::Webhook:
      return fakes::Service::Webhook;
    default:
      return fakes::Service::Crm;
  }
}

inline std::string prefixOf(Step s) {
  switch (s) {
    case Step::RegistrarList:
      return "GET /v5/domain/domains";
    case Step::CrmLogin:
      return "POST /services/Soap/u/";
    case Step::CrmQuery:
      return "GET /services/data/v51.0/query?";
    case Step::QueryContinuation:
      return "GET /services/data/v51.0/query/";
    case Step::Create:
      return "POST /services/data/v51.0/sobjects/";
    case Step::ReadBack:
      return "GET /services/data/v51.0/sobjects/";
    case Step::Update:
      return "PATCH /services/data/v51.0/sobjects/";
    case Step::IndexWrite:
      return "PUT /gandi-domains/";
    case Step::Webhook:
      return "POST ";
    case Step::CollectionsUpdate:
      return "PATCH /services/data/v51.0/composite/sobjects";
    case Step::CollectionsCreate:
      return "POST /services/data/v51.0/composite/sobjects";
    case Step::CollectionsRetrieve:
      return "GET /services/data/v51.0/composite/sobjects/";
    case Step::Bulk:
      return "POST /_bulk";
  }
  return "";
}

inline std::string caseName(const FaultCase& c) {
  static const char* steps[] = {"registrar list",
                                "CRM login",
                                "CRM query",
                                "query continuation",
                                "create",
                                "read-back",
                                "update",
                                "index write",
                                "webhook",
                                "collections update",
                                "collections create",
                                "collections read-back",
                                "bulk"};
  static const char* failures[] = {"connection refused", "connection cut", "untrusted CA",
                                   "5xx HTML",           "malformed 200",  "redirect loop"};
  return std::string(steps[static_cast<int>(c.step)]) + " / " +
         failures[static_cast<int>(c.failure)];
}

// The case's name as a test name: "read-back / 5xx HTML" gives "ReadBack_5xxHTML".
inline std::string caseId(const FaultCase& c) {
  std::string id;
  bool wordStart = true;
  for (const char ch : caseName(c)) {
    if (ch == '/') {
      id += '_';
    } else if (std::isalnum(static_cast<unsigned char>(ch)) != 0) {
      id += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
      wordStart = false;
      continue;
    }
    wordStart = true;
  }
  return id;
}

// Every pair that can be injected: a refused connection or a foreign certificate hits a whole
// host, so among the CRM's calls only the login (its own host) and the query (the first call on
// the instance host) can meet them.
inline std::vector<FaultCase> faultCases(Step first = Step::RegistrarList,
                                         Step last = Step::Webhook) {
  std::vector<FaultCase> out;
  for (int s = static_cast<int>(first); s <= static_cast<int>(last); ++s) {
    for (int f = 0; f <= static_cast<int>(Failure::RedirectLoop); ++f) {
      const Step step = static_cast<Step>(s);
      const Failure failure = static_cast<Failure>(f);
      const bool restCall = serviceOf(step) == fakes::Service::Crm && step != Step::CrmLogin;
      if (failure == Failure::Refused && restCall && step != Step::CrmQuery) continue;
      if (failure == Failure::Untrusted && restCall) continue;
      out.push_back({step, failure});
    }
  }
  return out;
}

// A loopback port nothing listens on.
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Small lists with records both new and known to the CRM, and a CRM lookup that needs a
// continuation, so that every step of a run happens.
inline void prepareOptions(fakes::Options& o) {
  o.tls = true;
  o.domains = 3;
  o.certificates = 2;
  o.crmPresentRatio = 0.7;  // two domains and one certificate exist in the CRM
  o.crmPageSize = 1;
}

// Sets the fault up in the sandbox and gives the environment overrides it needs.
inline std::map<std::string, std::string> injectFault(const FaultCase& c, fakes::Sandbox& sb) {
  const std::string closed = "https://127.0.0.1:" + std::to_string(closedPort());
  const fakes::Service service = serviceOf(c.step);
  fakes::Fault fault;
  fault.times = 1;
  switch (c.failure) {
    case Failure::Refused:
      switch (c.step) {
        case Step::RegistrarList:
          return {{"GANDI_API_URL", closed}};
        case Step::CrmLogin:
          return {{"SALESFORCE_URL", closed}};
        case Step::CrmQuery:
          sb.setCrmInstanceURL(closed);
          return {};
        case Step::IndexWrite:
        case Step::Bulk:
          return {{"ELASTICSEARCH_URL", closed}};
        case Step::Webhook:
          return {{"TEAMS_URL", closed + "/webhook"}};
        default:
          return {};
      }
    case Failure::Untrusted:
      return {};  // the service was started with the second CA's certificate
    case Failure::CutConnection:
      fault.cutConnection = true;
      fault.status = 200;
      fault.body = c.step == Step::CrmLogin ? "<?xml version=\"1.0\"?><soapenv:Envelope><sessi"
                                            : "[{\"id\": \"partial";
      break;
    case Failure::ServerError:
      fault.status = 503;
      fault.body = kHtmlBody;
      fault.contentType = "text/html";
      break;
    case Failure::Malformed:
      fault.status = 200;
      fault.body = c.step == Step::CrmLogin ? "<soapenv:Envelope><sessionId>x</sessionI"
                                            : "{\"records\": [{\"Id\": ";
      fault.contentType = c.step == Step::CrmLogin ? "text/xml" : "application/json";
      break;
    case Failure::RedirectLoop:
      fault.redirectLoop = true;
      fault.times = -1;
      break;
  }
  sb.setFault(service, prefixOf(c.step), fault);
  return {};
}

// What the CRM held before the run: object -> ExternalId__c of each record.
using CrmHolding = std::map<std::string, std::vector<std::string>>;

inline const std::map<std::string, std::pair<std::string, std::string>>& passes() {
  // CRM object -> (registrar list, index)
  static const std::map<std::string, std::pair<std::string, std::string>> p = {
      {"Nom_de_domaine__c", {"domain/domains", "gandi-domains"}},
      {"Certificat_SSL__c", {"certificate/issued-certs", "gandi-certs"}}};
  return p;
}

// What a run leaves in the fakes, apart from times.
struct EndState {
  std::map<std::string, nlohmann::json> crm;                            // object -> records
  std::map<std::string, std::map<std::string, std::string>> documents;  // index -> id -> bytes
  std::vector<std::string> reports;  // title and text up to the dates

  bool operator==(const EndState&) const = default;
};

inline EndState endState(const fakes::Sandbox& sb) {
  EndState state;
  for (const auto& [object, lists] : passes()) {
    nlohmann::json records = sb.crmRecords(object);
    // A pending certificate gets the time of the call as its dates.
    for (auto& record : records) {
      // An empty text is stored as null: no text to read then.
      if (record.value("Statut__c", nlohmann::json()) != "pending") continue;
      for (const char* field :
           {"Date_d_expiration__c", "Date_de_d_but__c", "Date_de_renouvellement__c"}) {
        EXPECT_TRUE(record.contains(field));
        record[field] = "<time of the call>";
      }
    }
    state.crm[object] = std::move(records);
    state.documents[lists.second] = sb.indexDocumentBytes(lists.second);
  }
  static const std::regex times("</br>Date de début : .*$");
  for (const nlohmann::json& message : sb.webhookMessages()) {
    state.reports.push_back(message.value("title", "") + "\n" +
                            std::regex_replace(message.value("text", ""), times, ""));
  }
  return state;
}

inline CrmHolding crmHolding(const fakes::Sandbox& sb) {
  CrmHolding out;
  for (const auto& [object, unused] : passes()) {
    const nlohmann::json records = sb.crmRecords(object);
    for (const auto& record : records) {
      out[object].push_back(record.value("ExternalId__c", ""));
    }
  }
  return out;
}

inline std::size_t acceptedRequests(const fakes::Sandbox& sb, fakes::Service s,
                                    const std::string& method, const std::string& part) {
  std::size_t n = 0;
  for (const auto& r : sb.requests(s)) {
    if (!r.faulted && r.method == method && r.target.find(part) != std::string::npos) ++n;
  }
  return n;
}

// Records the CRM created on requests it handled: one per single create, one per element of
// a collections create (none of the fault tests refuses an element).
inline std::size_t acceptedCreations(const fakes::Sandbox& sb) {
  std::size_t n =
      acceptedRequests(sb, fakes::Service::Crm, "POST", "/services/data/v51.0/sobjects/");
  for (const auto& r : sb.requests(fakes::Service::Crm)) {
    if (r.faulted || r.method != "POST" ||
        r.target.find("/composite/sobjects") == std::string::npos) {
      continue;
    }
    n += nlohmann::json::parse(r.body)["records"].size();
  }
  return n;
}

// Ids of the documents written to one index by requests it handled, PUT or bulk, in order.
inline std::vector<std::string> acceptedIndexWrites(const fakes::Sandbox& sb,
                                                    const std::string& index) {
  std::vector<std::string> ids;
  const std::string prefix = "/" + index + "/_doc/";
  for (const auto& r : sb.requests(fakes::Service::Index)) {
    if (r.faulted) continue;
    if (r.target.rfind(prefix, 0) == 0) ids.push_back(r.target.substr(prefix.size()));
    if (r.target != "/_bulk") continue;
    std::size_t at = 0;
    while (at < r.body.size()) {
      const std::size_t end = r.body.find('\n', at);
      const nlohmann::json action = nlohmann::json::parse(r.body.substr(at, end - at));
      if (action["index"]["_index"] == index) ids.push_back(action["index"]["_id"]);
      at = r.body.find('\n', end + 1) + 1;  // past the document
    }
  }
  return ids;
}

// The fakes hold exactly what the run had written before it failed: each accepted creation
// once, each accepted index write, no record twice, and nothing indexed that the CRM lacks.
inline void checkNothingLostNothingTwice(const fakes::Sandbox& sb, const CrmHolding& before) {
  const CrmHolding after = crmHolding(sb);
  std::size_t created = 0;
  for (const auto& [object, lists] : passes()) {
    SCOPED_TRACE(object);
    const auto& now = after.count(object) ? after.at(object) : std::vector<std::string>{};
    const auto& was = before.count(object) ? before.at(object) : std::vector<std::string>{};
    const std::set<std::string> distinct(now.begin(), now.end());
    EXPECT_EQ(distinct.size(), now.size()) << "a record was created twice in the CRM";
    created += now.size() - was.size();

    std::set<std::string> written;
    for (const std::string& id : acceptedIndexWrites(sb, lists.second)) {
      EXPECT_TRUE(written.insert(id).second) << "indexed twice: " << id;
    }
    std::set<std::string> held;
    const nlohmann::json documents = sb.indexDocuments(lists.second);
    for (auto it = documents.begin(); it != documents.end(); ++it) held.insert(it.key());
    EXPECT_EQ(held, written);
    for (const std::string& id : held) {
      EXPECT_TRUE(distinct.count(id)) << id << " is indexed but not in the CRM";
    }
  }
  EXPECT_EQ(created, acceptedCreations(sb));
  EXPECT_EQ(sb.webhookMessages().size(),
            acceptedRequests(sb, fakes::Service::Webhook, "POST", "/"));
}

// After the fault is gone, a new run completes and leaves one CRM record and one index
// document per registrar record.
inline void checkRecoveredRun(const fakes::Sandbox& sb, const test_support::ProcessResult& r) {
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  for (const auto& [object, lists] : passes()) {
    SCOPED_TRACE(object);
    std::map<std::string, int> count;
    const nlohmann::json stored = sb.crmRecords(object);
    for (const auto& record : stored) {
      ++count[record.value("ExternalId__c", "")];
    }
    const nlohmann::json documents = sb.indexDocuments(lists.second);
    const auto records = sb.registrarRecords(lists.first);
    EXPECT_EQ(count.size(), records.size());
    for (const auto& record : records) {
      const std::string id = record["id"].get<std::string>();
      EXPECT_EQ(count[id], 1) << id;
      EXPECT_TRUE(documents.contains(id)) << id;
    }
  }
}

// A CA bundle holding both the sandbox's CA and the second one.
inline std::string bothCas(const std::string& workDir, const fakes::Sandbox& sb) {
  const std::string path = workDir + "/both-cas.pem";
  std::ofstream out(path);
  out << std::ifstream(sb.caFile()).rdbuf();
  std::ifstream second(workDir + "/pki/untrusted/ca.pem");
  out << second.rdbuf();
  return path;
}

// Base64 of user ":" password, as the cluster's Basic header carries it.
inline std::string basicOf(const std::string& text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  if (i < text.size()) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < text.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Credentials and a CRM session id that all carry "5ecret", so that any of them, or a piece
// of one, is easy to find in the program's output.
inline void useMarkedSecrets(fakes::Options& o) {
  o.apiKey = "REGISTRAR-KEY-5ecret-a1";
  o.esPassword = "CLUSTER-PASS-5ecret-b2";
  o.sfPassword = "CRM-PASS-5ecret-c3";
  o.sfToken = "CRM-TOKEN-5ecret-d4";
  o.sfSessionId = "00DSESSION!5ecret-e5";
  o.workflowSig = "WORKFLOW-SIG-5ecret-f6";
}

// What no line may show: each credential, the session, the Basic header, the mark itself.
inline std::vector<std::string> secretsOf(const fakes::Options& o) {
  return {o.apiKey,      o.esPassword,  o.sfPassword,
          o.sfToken,     o.sfSessionId, basicOf(o.esUser + ":" + o.esPassword),
          o.workflowSig, "5ecret"};
}

inline void expectNoSecret(const test_support::ProcessResult& r,
                           const std::vector<std::string>& secrets, const std::string& where) {
  for (const std::string& secret : secrets) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << where << ": stderr shows " << secret << "\n"
                                                     << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << where << ": stdout shows " << secret;
  }
}

}  // namespace e2e
