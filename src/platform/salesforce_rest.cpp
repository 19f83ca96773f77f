// The Salesforce API client's REST calls: one bearer-token request per call, its answer handed
// to the decoders, and the "[salesforce]" line of each failure.
#include "platform/salesforce_rest.hpp"

#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/salesforce_detail.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <utility>

namespace platform::salesforce {
namespace {

using salesforce_detail::logFailure;

std::vector<std::pair<std::string, std::string>> restHeaders(const Session& session) {
  return {{"Authorization", "Bearer " + session.sessionId}, {"Content-Type", "application/json"}};
}

// The collection path of the record's object type, "sobjects/<type>/".
std::string sobjectPath(const Record& record) { return "sobjects/" + recordType(record) + "/"; }

// The address of a query continuation: its path (and query) on the instance's own origin. The
// session goes with it, so anything but a plain path under /services/data/ is refused: a host,
// a user name or a scheme in it would send the session elsewhere.
Result<std::string> continuationUrl(const Session& session, std::string_view next) {
  const bool plainPath = next.starts_with("/services/data/") &&
                         next.find_first_of("@\\") == std::string_view::npos &&
                         next.find("//") == std::string_view::npos;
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
    logLine({"HTTP GET request failed:", url});
    return Failure{std::move(answer.error)};
  }
  return parseQueryPage(*answer.value, session);
}

Result<std::vector<SaveResult>> saveRecords(Session& session, std::string method,
                                            const std::vector<Record>& records, bool withId) {
  Result<std::string> answer =
      crmRequest(session, std::move(method), resourceUrl(session, "composite/sobjects"),
                 collectionBody(records, withId));
  if (!answer.ok()) {
    logFailure("failed to process http request,", answer.error);
    return Failure{std::move(answer.error)};
  }
  Result<std::vector<SaveResult>> results = decodeSaveResults(*answer.value);
  if (results.ok() && results.value->size() != records.size()) {
    results = Failure{"collection response has " + std::to_string(results.value->size()) +
                      " results for " + std::to_string(records.size()) + " records"};
  }
  if (!results.ok()) logFailure("failed to process response data,", results.error);
  return results;
}

}  // namespace

Result<std::string> crmRequest(const Session& session, std::string method, std::string url,
                               std::optional<std::string> body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = restHeaders(session);
  if (body) {
    request.body = std::move(*body);
    request.hasBody = true;
  }
  Result<HttpResponse> sent = httpSend(request);
  if (!sent.ok()) return Failure{std::move(sent.error)};
  HttpResponse& response = *sent.value;
  if (!isSuccessStatus(response.status)) {
    logLine({kClientTag, "status:", std::to_string(response.status)});
    return Failure{std::string(kGeneralFailure)};
  }
  if (!response.readError.empty()) return Failure{std::move(response.readError)};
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
    logLine({kClientTag, kUnsuccessful});
    return Failure{std::string(kUnsuccessful)};
  }
  setField(record, "Id", created.value->id);
  return {};
}

Status updateRecord(Record& record) {
  const std::string id = recordId(record);
  if (id.empty()) return Failure{std::string(kNoRecordId)};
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

}  // namespace platform::salesforce
