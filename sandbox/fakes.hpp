// Local stand-ins for the registrar, the search index, the webhook and the CRM, for tests and
// demos.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

enum class Service { Registrar, Index, Webhook, Crm };

// One request as a fake service received it.
struct Recorded {
  std::string method;
  std::string target;  // path + "?" + query, raw as received
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers;
  int remotePort = 0;
  bool faulted = false;  // answered by an injected fault, not by the service
};

// A misbehaviour injected into the answers of one service.
struct Fault {
  int status = 0;  // answer status; 500 when 0 (200 for a cut connection)
  std::string body = {};
  std::string contentType = {};
  std::vector<std::pair<std::string, std::string>> headers = {};  // added to the answer
  bool cutConnection = false;     // announce a longer Content-Length, send part, close
  bool dropBeforeAnswer = false;  // close the connection without any answer
  bool resetConnection = false;   // abort the connection with a TCP reset, no answer
  bool redirectLoop = false;      // 302 back to the same target, forever
  std::string location = {};      // a Location header on the answer, for a redirect elsewhere
  // When > 0: an answer (200 when status is 0) of this many bytes, the body repeated, sent in
  // chunks without a Content-Length and never held whole.
  std::size_t chunkedBytes = 0;
  bool echoRequest = false;  // each "{request}" in body becomes the request's body as received
  int times = -1;            // how many requests it hits, -1 = all
};

// The batch requests whose elements can fail one by one.
enum class BatchStep { CrmCreate, CrmUpdate, CrmRetrieve, IndexBulk };

// A failure of one element of a batch request; the other elements go through.
struct ElementFault {
  std::string code = "FIELD_CUSTOM_VALIDATION_EXCEPTION";  // statusCode, or the error's type
  std::string message = "refused by the sandbox";          // message, or the error's reason
  int status = 400;                                        // a bulk item's status
  bool keepRecord = false;  // retrieve: the record without its Name instead of null
  int times = -1;           // how many requests it hits, -1 = all
};

struct Options {
  bool tls = true;
  std::string pkiDir;  // where ca.pem etc. go; a temp dir if empty
  int domains = 24;
  int certificates = 12;
  int crmPageSize = 200;         // records per query response before nextRecordsUrl
  double crmPresentRatio = 0.5;  // share of seeded records that already exist in the CRM
  // The registrar takes either credential: the API key ("Apikey"), or the personal access
  // token ("Bearer"), 40 hexadecimal digits as Gandi makes them.
  std::string apiKey = "sandbox-gandi-key";
  std::string gandiPat = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";
  std::string gandiAuth;  // what environment() gives: "" (no GANDI_AUTH: the key), "apikey", "pat"
  // The index takes either credential: Basic with this user, or the API key whose id and
  // secret these are, sent encoded ("ApiKey " + base64 of "id:key").
  std::string esUser = "sandbox-es";
  std::string esPassword = "sandbox-es-pass";
  std::string esApiKeyId = "VuaCfGcBCdbkQm-e5aOx";
  std::string esApiKey = "ui2lp2axTNmsyakw9tvNnw";
  std::string esAuth;  // what environment() gives: "" (no ELASTICSEARCH_AUTH), "basic", "apikey"
  std::string sfUser = "sandbox@quillmere.example";
  std::string sfPassword = "sandbox-pass";
  std::string sfToken = "sandbox-token";
  std::string sfClientId = "quillmere-sandbox";
  std::string sfClientSecret = "sandbox-client-secret";        // the External Client App's secret
  std::string sfJwtAudience = "https://login.salesforce.com";  // the "aud" assertions must name
  // How environment() has the program sign in: "" (no SALESFORCE_AUTH: SOAP), "soap",
  // "client_credentials" or "jwt". Under "jwt" start() writes the RSA key pair whose public
  // half checks assertions; the CRM serves every flow whatever the choice.
  std::string sfAuth;
  std::string sfSessionId;  // session id the CRM hands out; a generated one when empty
  std::string workflowSig = "sandbox-workflow-sig";  // the "sig" a Workflows webhook checks
  bool teamsWorkflow = false;  // environment() gives the Workflows webhook, not the connector
  std::string crmInstanceURL;  // serverUrl base of the login answer; the CRM's own when empty
  int latencyMs = 0;           // delay before every answer, as a remote service's round trip
  // The org's daily API requests: every CRM answer but the sign-in's says
  // "Sforce-Limit-Info: api-usage=USED/LIMIT", and a request once USED reached LIMIT is
  // refused with 403 REQUEST_LIMIT_EXCEEDED.
  long crmApiLimit = 1000000;
  long crmApiUsed = 0;
  // When > 0: a session is refused with 401 INVALID_SESSION_ID after this many requests, as an
  // expired one is; a new sign-in gives a fresh session.
  int crmSessionRequests = 0;
  // Services that present a certificate from a second CA, one the client is not given.
  std::vector<Service> untrustedServices;
};

struct SandboxState;

// The four fake services, each on its own 127.0.0.1 port, recording what they receive.
class Sandbox {
 public:
  explicit Sandbox(Options o);
  ~Sandbox();  // stops the servers
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Makes the PKI (tls) and starts every server; false with error() set when one cannot start.
  bool start();
  // Why start() failed.
  std::string error() const;
  // Stops every server; safe to call twice.
  void stop();

  // Base address without trailing "/" (the program appends /v5).
  std::string registrarURL() const;
  std::string indexURL() const;
  std::string webhookURL() const;
  // The same webhook as a Workflows one, in the Logic Apps shape
  // ".../workflows/<id>/triggers/manual/paths/invoke?api-version=...&sp=...&sv=1.0&sig=...", and
  // in the newer Power Platform shape ("/powerautomate/automations/direct/workflows/...").
  std::string workflowURL() const;
  std::string powerAutomateURL() const;
  // The index API key as ELASTICSEARCH_API_KEY holds it: base64 of "esApiKeyId:esApiKey".
  std::string esApiKeyEncoded() const;
  // Login address of the CRM.
  std::string crmURL() const;
  // PEM file of the generated CA (tls only, empty otherwise).
  std::string caFile() const;
  // PEM files of the JWT bearer key pair (sfAuth "jwt" only, empty otherwise).
  std::string jwtKeyFile() const;
  std::string jwtPublicKeyFile() const;
  // The program's environment pointing at these fakes, SSL_CERT_FILE and CURL_CA_BUNDLE
  // included under tls, with the settings of the sign-in sfAuth names (an OAuth flow's
  // without SALESFORCE_PWD and SALESFORCE_SECURITY_TOKEN), and the registrar and index
  // credentials gandiAuth and esAuth name.
  std::vector<std::pair<std::string, std::string>> environment() const;

  // Replaces the answer for one list ("domain/domains" | "certificate/issued-certs") with raw
  // bytes.
  void setRegistrarBody(std::string listPath, std::string rawBody);
  // Replaces the records of one list; paging applies to them.
  void setRegistrarRecords(std::string listPath, std::vector<nlohmann::json> records);
  // Stops listing the last `count` records of one list, as a registrar does once they are
  // transferred out or purged; gives their ids. Also GET /_sandbox/remove?list=...&count=N on
  // the registrar, which answers the ids one a line.
  std::vector<std::string> removeRegistrarRecords(const std::string& listPath, std::size_t count);
  // Changes one field of the first `count` records of one list, as a registrar does when a
  // domain's or a certificate's status moves; gives their ids. Each call changes them again.
  // Also GET /_sandbox/change?list=...&count=N on the registrar.
  std::vector<std::string> changeRegistrarRecords(const std::string& listPath, std::size_t count);
  // Makes requests whose "METHOD /path" starts with the prefix ("" for all) misbehave.
  void setFault(Service s, std::string methodAndPathPrefix, Fault f);
  // Makes the element of a batch request that names this registrar id (its ExternalId__c, or
  // the document's _id) fail, for every request until cleared.
  void setElementFault(BatchStep step, std::string registrarId, ElementFault f);
  // Removes every fault of every service, element faults included.
  void clearFaults();
  // The transient failures a service under load gives, each once: the registrar's 429 with
  // "Retry-After: <seconds>" on the certificate list and a connection reset on the domain
  // list, the index's 503 unavailable_shards_exception on a document PUT and 429
  // es_rejected_execution_exception on the first domain's bulk item, and the webhook's 429
  // (with the same Retry-After) then 503.
  void setTransientFaults(int retryAfterSeconds);
  // The CRM's API usage and limit from now on (see Options::crmApiLimit).
  void setCrmApiUsage(long used, long limit);
  // Requests a CRM session lasts from now on, 0 for ever (see Options::crmSessionRequests).
  void setCrmSessionRequests(int requests);
  // Changes the serverUrl base later login answers, and the instance_url later token answers,
  // give ("" for the CRM's own address).
  void setCrmInstanceURL(std::string url);
  // Replaces the existing records of one CRM object; each needs an "Id". The CRM starts with
  // one Account, 0012p00002MLt0VAAT, the job's default fallback account.
  void setCrmRecords(std::string object, std::vector<nlohmann::json> records);

  // Requests received by one service, in arrival order.
  std::vector<Recorded> requests(Service s) const;
  // Distinct TCP connections that carried a request to one service.
  int connections(Service s) const;
  // TLS handshakes the service's server completed (resumed sessions included); 0 over http.
  long handshakes(Service s) const;
  // Every request received, one JSON object per line, in arrival order per service:
  // {"service","method","target","headers":[[k,v]...],"body"}.
  std::string requestsJsonLines() const;
  // Requests, connections and handshakes per service, as a JSON object keyed by service name,
  // and under "kinds" the requests per kind ("CRM collections create": n, ...) and under
  // "CRM API calls" the CRM requests that count against the API limit (all but the login).
  nlohmann::json counters() const;
  // id -> the bytes of the last document written to the index, as they came.
  std::map<std::string, std::string> indexDocumentBytes(std::string index) const;
  // id -> last document written to the index.
  nlohmann::json indexDocuments(std::string index) const;
  // Points in time opened on the index and not yet released.
  std::size_t openPointsInTime() const;
  // Connector messages the webhook accepted, parsed, in arrival order.
  std::vector<nlohmann::json> webhookMessages() const;
  // Workflows messages (the Adaptive Card envelopes) the webhook accepted, parsed, in order.
  std::vector<nlohmann::json> workflowMessages() const;
  // Id -> record of one CRM object, as stored now.
  nlohmann::json crmRecords(std::string object) const;
  // Human-readable account of what the services received.
  std::string summary() const;
  // What the services hold, one line each, without what changes from run to run (times, CRM
  // field values): each CRM record's Id, Name and ExternalId__c, each index document's bytes,
  // each report's title and counters. Two runs that left the same data give the same text.
  std::string held() const;

  // The records the registrar lists for "domain/domains" or "certificate/issued-certs".
  std::vector<nlohmann::json> registrarRecords(std::string listPath) const;

 private:
  std::unique_ptr<SandboxState> state_;
};

}  // namespace fakes
