// The Salesforce API client's REST calls: one bearer-token request per call, its answer handed
// to the decoders, and the "[salesforce]" line of each failure.
#include "platform/salesforce_rest.hpp"

#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/retry.hpp"
#include "platform/salesforce_detail.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace platform::salesforce {
namespace {

using salesforce_detail::logFailure;

std::vector<std::pair<std::string, std::string>> restHeaders(const Session& session) {
  return {{"Authorization", "Bearer " + session.sessionId}, {"Content-Type", "application/json"}};
}

bool hasCode(const std::vector<ApiError>& errors, std::string_view code) {
  return std::any_of(errors.begin(), errors.end(),
                     [code](const ApiError& error) { return error.code == code; });
}

// Sends the request and keeps what every answer tells of the org's API usage.
Result<HttpResponse> sendCounted(Session& session, const HttpRequest& request) {
  // Every POST of the REST API creates records: sent again only when nothing reached the CRM.
  Result<HttpResponse> sent =
      httpSendRetrying(request, request.method == "POST" ? Repeat::IfUnsent : Repeat::Safe);
  if (!sent.ok()) return sent;
  if (const std::optional<std::string_view> info = headerValue(*sent.value, "Sforce-Limit-Info")) {
    if (std::optional<ApiUsage> usage = parseLimitInfo(*info)) session.apiUsage = usage;
  }
  return sent;
}

// Ends the run through the program's hook; the call fails should the hook return.
Failure stopRun(const Session& session, CrmStop why) {
  if (session.stop) session.stop(session, why);
  return Failure{std::string(kGeneralFailure)};
}

// The session expired: a new sign-in by the program's hook, then the request once more with the
// new session, where the sign-in says the instance is. A repeat refused with 401 too, or an
// expiry past kMaxFreshSignIns, writes its line and stops the run.
Result<HttpResponse> signInAndRepeat(Session& session, HttpRequest& request) {
  if (session.freshSignIns == kMaxFreshSignIns) {
    logLine(LogPriority::Error, {kClientTag, "session expired again after",
                                 std::to_string(kMaxFreshSignIns), "new sign-ins in this run"});
    return stopRun(session, CrmStop::SessionRefused);
  }
  logLine(LogPriority::Warning, {kClientTag, "session expired or invalid, signing in again"});
  ++session.freshSignIns;
  const std::string oldInstance = session.instanceUrl;
  session.signInAgain(session);
  if (request.url.starts_with(oldInstance)) {
    request.url.replace(0, oldInstance.size(), session.instanceUrl);
  }
  request.headers = restHeaders(session);
  Result<HttpResponse> sent = sendCounted(session, request);
  if (sent.ok() && sent.value->status == 401) {
    logLine(LogPriority::Error, {kClientTag, "session refused again right after a new sign-in"});
    return stopRun(session, CrmStop::SessionRefused);
  }
  return sent;
}

// The collection path of the record's object type, "sobjects/<type>/".
std::string sobjectPath(const Record& record) { return "sobjects/" + recordType(record) + "/"; }

// The address of a query continuation: its path (and query) on the instance's own origin. The
// session goes with it, so anything but a plain path under /services/data/ is refused: a host,
// a user name or a scheme in it would send the session elsewhere, and a dot segment would climb
// out of /services/data/ once the path is folded.
Result<std::string> continuationUrl(const Session& session, std::string_view next) {
  const bool plainPath = next.starts_with("/services/data/") &&
                         next.find_first_of("@\\") == std::string_view::npos &&
                         next.find("//") == std::string_view::npos && !hasDotSegment(next);
  if (!plainPath) {
    return Failure{"continuation " + quoteForLog(next) + " is not a path on the instance"};
  }
  std::optional<std::string> url = urlOnOrigin(session.instanceUrl, next);
  if (!url) {
    return Failure{"continuation " + quoteForLog(next) + " gives no URL on the instance " +
                   quoteForLog(session.instanceUrl)};
  }
  return std::move(*url);
}

Result<QueryPage> fetchPage(Session& session, std::string url) {
  if (session.sessionId.empty()) return Failure{std::string(kAuthenticationFailure)};
  Result<std::string> answer = crmRequest(session, "GET", url, std::nullopt);
  if (!answer.ok()) {
    logLine(LogPriority::Error, {"HTTP GET request failed:", url});
    return Failure{std::move(answer.error)};
  }
  return parseQueryPage(*answer.value, session);
}

// One sObject Collections call and its results, one per element sent (`elements` names them in
// the error). A failed request, or an answer that does not decode into as many results, writes
// its line and gives its error.
Result<std::vector<SaveResult>> collectionResults(Session& session, std::string method,
                                                  std::string url, std::optional<std::string> body,
                                                  std::size_t count, std::string_view elements) {
  Result<std::string> answer =
      crmRequest(session, std::move(method), std::move(url), std::move(body));
  if (!answer.ok()) {
    logFailure("failed to process http request,", answer.error);
    return Failure{std::move(answer.error)};
  }
  Result<std::vector<SaveResult>> results = decodeSaveResults(*answer.value);
  if (results.ok() && results.value->size() != count) {
    results = Failure{"collection response has " + std::to_string(results.value->size()) +
                      " results for " + std::to_string(count) + " " + std::string(elements)};
  }
  if (!results.ok()) logFailure("failed to process response data,", results.error);
  return results;
}

Result<std::vector<SaveResult>> saveRecords(Session& session, std::string method,
                                            const std::vector<Record>& records, bool withId) {
  Result<std::vector<SaveResult>> results =
      collectionResults(session, std::move(method), resourceUrl(session, "composite/sobjects"),
                        collectionBody(records, withId), records.size(), "records");
  if (!results.ok() || withId) return results;
  // Two new records cannot have one Id: which of them holds it is unknown.
  std::unordered_set<std::string_view> ids;
  for (const SaveResult& result : *results.value) {
    if (!result.success || result.id.empty() || ids.insert(result.id).second) continue;
    Failure repeated{"collection response gives the id " + quoteForLog(result.id) + " twice"};
    logFailure("failed to process response data,", repeated.error);
    return repeated;
  }
  return results;
}

}  // namespace

bool belowReserve(const ApiUsage& usage, int reservePercent) {
  // Both counts are at most kMaxApiCount: the products cannot overflow.
  return reservePercent > 0 && (usage.limit - usage.used) * 100 < reservePercent * usage.limit;
}

namespace {

// The codes Salesforce refuses a delete with when the record is no longer there.
bool saysGone(const std::vector<ApiError>& errors) {
  return hasCode(errors, "NOT_FOUND") || hasCode(errors, "ENTITY_IS_DELETED");
}

// crmRequest up to Salesforce's answer, whatever its status: the reserve, the new sign-in and
// the daily limit handled as crmRequest says.
Result<HttpResponse> crmExchange(Session& session, std::string method, std::string url,
                                 std::optional<std::string> body) {
  session.refusal.clear();
  // Every write has a body, or deletes; the reserve is the organisation's, kept for its people.
  if ((body || method == "DELETE") && session.stop && session.apiUsage &&
      belowReserve(*session.apiUsage, session.apiReservePercent)) {
    return stopRun(session, CrmStop::ReserveReached);
  }
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = restHeaders(session);
  if (body) {
    request.body = std::move(*body);
    request.hasBody = true;
  }
  Result<HttpResponse> sent = sendCounted(session, request);
  if (!sent.ok()) return sent;
  if (sent.value->status == 401 && session.signInAgain &&
      hasCode(decodeApiErrors(sent.value->body), "INVALID_SESSION_ID")) {
    sent = signInAndRepeat(session, request);
    if (!sent.ok()) return sent;
  }
  if (sent.value->status == 403 && session.stop &&
      hasCode(decodeApiErrors(sent.value->body), "REQUEST_LIMIT_EXCEEDED")) {
    return stopRun(session, CrmStop::LimitReached);
  }
  return sent;
}

// The status line of an answer outside 2xx, its reasons kept in the session.
Failure refused(Session& session, const HttpResponse& response) {
  logLine(LogPriority::Error, {kClientTag, "status:", std::to_string(response.status)});
  session.refusal = escapeControl(errorsText(decodeApiErrors(response.body)));
  return Failure{std::string(kGeneralFailure)};
}

}  // namespace

Result<std::string> crmRequest(Session& session, std::string method, std::string url,
                               std::optional<std::string> body) {
  Result<HttpResponse> sent =
      crmExchange(session, std::move(method), std::move(url), std::move(body));
  if (!sent.ok()) return Failure{std::move(sent.error)};
  HttpResponse& response = *sent.value;
  if (!isSuccessStatus(response.status)) return refused(session, response);
  return std::move(response.body);
}

std::string resourceUrl(Session& session, std::string_view path) {
  std::erase(session.apiVersion, 'v');
  std::string url = session.instanceUrl;
  url += "/services/data/v";
  url += session.apiVersion;
  url += '/';
  url += path;
  return url;
}

std::string queryUrl(const Session& session, std::string_view soql) {
  return session.instanceUrl + "/services/data/v" + session.apiVersion +
         "/query?q=" + escapePathSegment(soql);
}

Result<QueryPage> query(Session& session, std::string_view soql) {
  return fetchPage(session, queryUrl(session, soql));
}

Result<QueryPage> queryMore(Session& session, std::string_view nextRecordsUrl) {
  if (session.sessionId.empty()) return Failure{std::string(kAuthenticationFailure)};
  Result<std::string> url = continuationUrl(session, nextRecordsUrl);
  if (!url.ok()) return Failure{std::move(url.error)};
  return fetchPage(session, std::move(*url.value));
}

Status createRecord(Record& record) {
  Session& session = *record.session;
  Result<std::string> answer =
      crmRequest(session, "POST", resourceUrl(session, sobjectPath(record)), recordBody(record));
  if (!answer.ok()) {
    logFailure("failed to process http request,", answer.error);
    return Failure{std::move(answer.error)};
  }
  Result<CreateAnswer> created = decodeCreateAnswer(*answer.value);
  if (!created.ok()) {
    logFailure("failed to process response data,", created.error);
    return Failure{std::move(created.error)};
  }
  if (!created.value->success || created.value->id.empty()) {
    logLine(LogPriority::Error, {kClientTag, kUnsuccessful});
    return Failure{std::string(kUnsuccessful)};
  }
  setField(record, "Id", created.value->id);
  return {};
}

Status updateRecord(Record& record) {
  const std::string id = recordId(record);
  if (id.empty()) {
    record.session->refusal.clear();  // nothing was refused: nothing was sent
    return Failure{std::string(kNoRecordId)};
  }
  Session& session = *record.session;
  Result<std::string> answer = crmRequest(
      session, "PATCH", resourceUrl(session, sobjectPath(record) + escapePathSegment(id)),
      recordBody(record));
  if (!answer.ok()) {
    logFailure("failed to process http request,", answer.error);
    return Failure{std::move(answer.error)};
  }
  logLine({*answer.value});
  return {};
}

Status readRecord(Record& record, std::string_view id) {
  Session& session = *record.session;
  Result<std::string> answer =
      crmRequest(session, "GET", resourceUrl(session, sobjectPath(record) + escapePathSegment(id)),
                 std::nullopt);
  if (!answer.ok()) {
    logFailure("http request failed,", answer.error);
    return Failure{std::move(answer.error)};
  }
  if (Status decoded = decodeReadAnswer(*answer.value, record); !decoded.ok()) {
    logFailure("json decode failed,", decoded.error);
    return decoded;
  }
  return {};
}

Result<std::vector<SaveResult>> createRecords(Session& session,
                                              const std::vector<Record>& records) {
  return saveRecords(session, "POST", records, false);
}

Result<std::vector<SaveResult>> updateRecords(Session& session,
                                              const std::vector<Record>& records) {
  return saveRecords(session, "PATCH", records, true);
}

Result<std::vector<std::optional<Record>>> retrieveRecords(Session& session,
                                                           std::string_view objectType,
                                                           const std::vector<std::string>& ids,
                                                           std::string_view fields) {
  std::string path = "composite/sobjects/" + escapePathSegment(objectType) + "?ids=";
  for (const std::string& id : ids) {
    if (&id != &ids.front()) path += ',';
    path += escapePathSegment(id);
  }
  path += "&fields=";
  path += escapePathSegment(fields);
  Result<std::string> answer = crmRequest(session, "GET", resourceUrl(session, path), std::nullopt);
  if (!answer.ok()) {
    logFailure("http request failed,", answer.error);
    return Failure{std::move(answer.error)};
  }
  Result<std::vector<std::optional<Record>>> records = decodeRetrieveAnswer(*answer.value, session);
  if (records.ok() && records.value->size() != ids.size()) {
    records = Failure{"retrieve response has " + std::to_string(records.value->size()) +
                      " records for " + std::to_string(ids.size()) + " ids"};
  }
  if (!records.ok()) logFailure("json decode failed,", records.error);
  return records;
}

Result<long> probeRecord(Session& session, std::string_view objectType, std::string_view id) {
  HttpRequest request;
  request.method = "GET";
  request.url = resourceUrl(session, "sobjects/" + escapePathSegment(objectType) + "/" +
                                         escapePathSegment(id) + "?fields=Id");
  request.headers = restHeaders(session);
  Result<HttpResponse> sent = sendCounted(session, request);
  if (!sent.ok()) return Failure{std::move(sent.error)};
  return sent.value->status;
}

Result<Removal> deleteRecord(Session& session, std::string_view objectType, std::string_view id) {
  const std::string url = resourceUrl(
      session, "sobjects/" + escapePathSegment(objectType) + "/" + escapePathSegment(id));
  Result<HttpResponse> sent = crmExchange(session, "DELETE", url, std::nullopt);
  if (!sent.ok()) {
    logFailure("failed to process http request,", sent.error);
    return Failure{std::move(sent.error)};
  }
  if (isSuccessStatus(sent.value->status)) return Removal::Deleted;
  if (sent.value->status == 404 && saysGone(decodeApiErrors(sent.value->body))) {
    return Removal::AlreadyGone;
  }
  Failure failure = refused(session, *sent.value);
  logFailure("failed to process http request,", failure.error);
  return failure;
}

Result<std::vector<SaveResult>> deleteRecords(Session& session,
                                              const std::vector<std::string>& ids) {
  std::string path = "composite/sobjects?ids=";
  for (const std::string& id : ids) {
    if (&id != &ids.front()) path += ',';
    path += escapePathSegment(id);
  }
  path += "&allOrNone=false";
  return collectionResults(session, "DELETE", resourceUrl(session, path), std::nullopt, ids.size(),
                           "ids");
}

}  // namespace platform::salesforce
