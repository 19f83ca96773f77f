// The Salesforce API client's REST calls with a signed-in session: queries and their
// continuations, sObject create/read/update/delete, and sObject Collections (many records in
// one call).
#pragma once

#include "platform/result.hpp"
#include "platform/salesforce_answers.hpp"
#include "platform/salesforce_record.hpp"
#include "platform/salesforce_session.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::salesforce {

// One REST call with the session's bearer token; gives the body of a 2xx answer. Another
// status writes the status line, keeps Salesforce's reasons in the session's refusal and gives
// kGeneralFailure; build, transport and read failures give their texts without a line. Every
// answer's Sforce-Limit-Info usage is kept in the session. With the program's hooks set: a
// write (a call with a body, or a DELETE) is not sent but stops the run when the last usage is
// below the session's reserve; a 401 INVALID_SESSION_ID signs in again and repeats the call once
// (after kMaxFreshSignIns of them, or when the repeat is refused with 401 too, a line and the
// stop); a 403 REQUEST_LIMIT_EXCEEDED stops the run.
Result<std::string> crmRequest(Session& session, std::string method, std::string url,
                               std::optional<std::string> body);

// True when the usage leaves less than reservePercent of the limit free; never for 0.
bool belowReserve(const ApiUsage& usage, int reservePercent);

// Drops every "v" from the session's API version (kept so) and gives instance URL +
// "/services/data/v" + version + "/" + path. Never fails.
std::string resourceUrl(Session& session, std::string_view path);

// The URL of a query: instance URL + "/services/data/v" + version + "/query?q=" + the query
// text escaped as one path segment. Never fails.
std::string queryUrl(const Session& session, std::string_view soql);

// Runs a SOQL query and gives its first page. Fails with kAuthenticationFailure before any
// request when not logged in; a failed request writes "HTTP GET request failed: <url>" and
// fails with its error; an undecodable answer fails with the decoder's error without a line.
Result<QueryPage> query(Session& session, std::string_view soql);

// Fetches the page a previous page's nextRecordsUrl names, failing as query does. Only a path
// under "/services/data/" without "//", "@", a backslash or a dot segment (hasDotSegment) is
// followed, on the instance's own origin; any other continuation fails without a request or a
// line.
Result<QueryPage> queryMore(Session& session, std::string_view nextRecordsUrl);

// The error of a create Salesforce answered without success or without an Id.
inline constexpr std::string_view kUnsuccessful = "unsuccessful";

// POSTs the record to its object's collection and stores the new "Id" in it. Fails, after a
// "[salesforce] ..." line, when the request fails, the answer is no {"id","success"} object,
// or Salesforce reports no success (kUnsuccessful).
Status createRecord(Record& record);

// The error of an update not sent because the record has no Id.
inline constexpr std::string_view kNoRecordId = "record has no Id";

// PATCHes the record's fields to its "Id" and logs the answer body as one line. Fails with
// kNoRecordId, without a request or a line and with no refusal in the session, when the Id is
// empty, or after a line when the request fails.
Status updateRecord(Record& record);

// GETs the record with this Id and merges every member of the answer into it. Fails, after a
// line, when the request fails or the answer is no JSON object.
Status readRecord(Record& record, std::string_view id);

// Highest number of records one sObject Collections create or update accepts.
inline constexpr std::size_t kCollectionLimit = 200;

// Creates the records (at most kCollectionLimit, all of one object type, bound to this session)
// in one sObject Collections call with allOrNone false: each element carries the fields
// createRecord would send, after its "attributes" {type}. Gives one result per record, in
// order. A failed request, or an answer that is not one result per record or that gives one
// new Id to two records, writes its "[salesforce] ..." line and gives its error.
Result<std::vector<SaveResult>> createRecords(Session& session, const std::vector<Record>& records);

// Updates the records in one call the same way; each element also carries its "id".
Result<std::vector<SaveResult>> updateRecords(Session& session, const std::vector<Record>& records);

// Reads the named fields (comma-separated) of records of one object type, by Id, in one
// sObject Collections retrieve: one entry per Id, in order, nothing where Salesforce gave null.
// A failed request, or an answer that is not one element per Id, writes its "[salesforce] ..."
// line and gives its error.
Result<std::vector<std::optional<Record>>> retrieveRecords(Session& session,
                                                           std::string_view objectType,
                                                           const std::vector<std::string>& ids,
                                                           std::string_view fields);

// Whether the record of this object type and Id can be read, asking for its Id alone (GET
// sobjects/<type>/<id>?fields=Id): the status of Salesforce's answer, 2xx when it can, 404
// when no record the user may see has that Id. Fails with the transport's error when no
// answer came. Writes no line: the caller says what the record was for.
Result<long> probeRecord(Session& session, std::string_view objectType, std::string_view id);

// What became of a record a delete named.
enum class Removal {
  Deleted,      // deleted by this call
  AlreadyGone,  // 404 NOT_FOUND or ENTITY_IS_DELETED: someone deleted it before
};

// DELETEs the record of this object type and Id (sobjects/<type>/<id>), which is safe to send
// again. Fails, after its "[salesforce] ..." lines and with Salesforce's reasons in the
// session's refusal, on any other answer outside 2xx, or with the transport's error.
Result<Removal> deleteRecord(Session& session, std::string_view objectType, std::string_view id);

// Deletes the records of these Ids (at most kCollectionLimit, of any object type) in one
// sObject Collections call with allOrNone false: one result per Id, in order; a record already
// gone fails with SaveResult::gone set. A failed request, or an answer that is not one result
// per Id, writes its "[salesforce] ..." line and gives its error.
Result<std::vector<SaveResult>> deleteRecords(Session& session,
                                              const std::vector<std::string>& ids);

}  // namespace platform::salesforce
