// Shared state of the fake services: what they hold and what they were sent.
#pragma once

#include "fakes.hpp"
#include "pki.hpp"

#include <httplib.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

// The org and user every CRM sign-in answer names.
inline constexpr const char* kCrmOrgId = "00D5E0000008fXKUAY";
inline constexpr const char* kCrmUserId = "0055E000005aBcDQAU";

struct ServiceLog {
  std::vector<Recorded> requests;
  std::set<std::pair<std::string, int>> connections;
  std::vector<std::pair<std::string, Fault>> faults;
  // fd, local port and peer port of each connection, to hang up idle ones at stop
  std::vector<std::array<int, 3>> sockets;
};

struct IndexedDocument {
  std::string raw;
  nlohmann::json doc;
  long version = 0;
};

struct IndexStats {
  int created = 0;
  int replaced = 0;
  int deleted = 0;
};

// A point in time: the index and its document ids when it was opened, in _shard_doc order.
struct PointInTime {
  std::string index;
  std::vector<std::string> ids;
};

struct CrmObject {
  std::string idPrefix;            // three characters, like a key prefix
  std::string namePrefix;          // auto-number prefix of Name
  std::vector<std::string> order;  // ids in creation order, the order queries list them
  std::map<std::string, nlohmann::json> records;
  long nextNumber = 1;
  int created = 0;
  int patches = 0;
  std::set<std::string> patched;
  std::set<std::string> deleted;  // ids deleted, which Salesforce then calls ENTITY_IS_DELETED
};

struct QueryCursor {
  std::string object;
  std::vector<std::string> fields;
  std::vector<std::string> ids;  // snapshot taken when the query ran
};

struct RunningServer {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
};

struct SandboxState {
  Options opt;
  mutable std::mutex mu;
  std::string error;
  std::string pkiDir;
  bool ownsPkiDir = false;
  PkiFiles pki;
  PkiFiles untrustedPki;  // a second CA's, for the services named untrusted
  JwtKeyFiles jwtKeys;    // under sfAuth "jwt"
  std::string jwtPublicKeyPem;
  bool started = false;
  std::array<RunningServer, 4> servers;
  std::array<ServiceLog, 4> logs;

  std::map<std::string, std::vector<nlohmann::json>> registrarRecords;
  std::map<std::string, std::string> registrarRaw;

  std::map<std::string, std::map<std::string, IndexedDocument>> index;
  std::map<std::string, IndexStats> indexStats;
  long indexSeqNo = 0;
  std::map<std::string, PointInTime> pits;  // open ones, by id
  long pitCounter = 0;

  std::vector<nlohmann::json> webhook;
  std::vector<nlohmann::json> workflowMessages;

  std::map<std::string, CrmObject> crm;
  std::set<std::string> sessions;
  std::map<std::string, long> sessionRequests;  // requests each session has made
  long crmApiUsed = 0;
  std::map<std::string, QueryCursor> cursors;
  long sessionCounter = 0;
  long locatorCounter = 0;
  long idCounter = 1;

  std::map<std::pair<BatchStep, std::string>, ElementFault> elementFaults;
  long bulkAutoId = 0;

  std::string baseURL(Service s) const;
};

// Request handlers of each service; called with st.mu held.
void handleRegistrar(SandboxState& st, const httplib::Request& req, httplib::Response& res,
                     const std::string& path);
void handleIndex(SandboxState& st, const httplib::Request& req, httplib::Response& res,
                 const std::string& path);
// Connector messages on any path, Workflows messages on a ".../workflows/.../triggers/..." one.
void handleWebhook(SandboxState& st, const httplib::Request& req, httplib::Response& res,
                   const std::string& path);
void handleCrm(SandboxState& st, const httplib::Request& req, httplib::Response& res,
               const std::string& path);
// The OAuth 2.0 token endpoint of the CRM: client credentials and JWT bearer.
void handleCrmToken(SandboxState& st, const httplib::Request& req, httplib::Response& res);

// A new CRM session id, accepted from now on as a bearer token.
std::string crmNewSession(SandboxState& st);
// The instance address login and token answers name.
std::string crmInstance(const SandboxState& st);

// CRM object of that name, made with its usual id and Name prefixes when missing.
CrmObject& crmObject(SandboxState& st, const std::string& name);
// Stores one record in the CRM object, giving it an Id and a Name when it has none.
std::string crmInsert(SandboxState& st, CrmObject& obj, const std::string& objectName,
                      nlohmann::json fields);

// The element fault set for this step and registrar id, counted as used once; or nothing.
std::optional<ElementFault> elementFault(SandboxState& st, BatchStep step, const std::string& id);

// What kind of request of that service this is, for the summary: "login", "bulk", ...
std::string requestKind(Service service, const std::string& method, const std::string& path);

// Helpers shared by the handlers.
std::string percentDecode(const std::string& s);
std::string base64(const std::string& in);
std::string xmlEscape(const std::string& s);

}  // namespace fakes
