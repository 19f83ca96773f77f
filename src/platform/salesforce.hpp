// The Salesforce API client: SOAP partner login or OAuth 2.0 sign-in, REST queries, sObject
// create/read/update and sObject Collections (many records in one call).
#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::salesforce {

// Begins every failure line the client writes itself.
inline constexpr std::string_view kClientTag = "[salesforce]";

// Fixed error texts; every other error carries the text of the layer that failed.
inline constexpr std::string_view kGeneralFailure = "general failure";
inline constexpr std::string_view kAuthenticationFailure = "authentication failure";
inline constexpr std::string_view kInsecureInstance = "instance URL is not HTTPS";

// The instance URL kept when the login answer's serverUrl is no usable URL.
inline constexpr std::string_view kUnparsableInstanceUrl = "Failed to parse URL input";

struct User {
  std::string id;
  std::string userName;
  std::string fullName;
  std::string email;
};

// One logged-in connection. Records keep a pointer to their session, so a session must stay
// at one address for as long as its records are used.
struct Session {
  std::string sessionId;  // secret: never logged
  User user;
  std::string clientId;
  std::string apiVersion;   // loses its letters "v" once a resource URL is built
  std::string baseUrl;      // always ends in "/"; used by the login only
  std::string instanceUrl;  // scheme://host[:port], where every REST call goes
};

// Where one field of a record lies in the record's text: its API name, then its value as
// compact JSON text, either what the program set (a text or a boolean) or the value Salesforce
// gave, as it gave it.
struct FieldSlot {
  std::size_t nameAt = 0;
  std::size_t nameSize = 0;
  std::size_t jsonAt = 0;
  std::size_t jsonSize = 0;
};

// One Salesforce record: its fields, "attributes" {type, url} included. Names and values are
// appended to one text as they come, so a record costs a few allocations, not two per field;
// the slots keep the fields in ascending byte order of their names, each name once.
struct Record {
  Session* session = nullptr;
  std::string text;
  std::vector<FieldSlot> fields;
};

// One field as views into its record's text, valid until the record next changes.
struct FieldView {
  std::string_view name;
  std::string_view json;
};

// A session not yet logged in: base URL brought to end in "/". Never fails.
Session newSession(std::string_view baseUrl, std::string_view clientId,
                   std::string_view apiVersion);

// Logs in with the SOAP partner API and fills the session id, instance URL and user. Writes
// the success line, or the line naming the cause and gives that cause's error text. A login
// over HTTPS whose answer names an instance that is not HTTPS fails with kInsecureInstance
// and leaves no session id.
Status login(Session& session, std::string_view userName, std::string_view password,
             std::string_view securityToken);

// The SOAP login request body, every value escaped for XML. Never fails.
std::string loginBody(std::string_view clientId, std::string_view userName,
                      std::string_view password, std::string_view securityToken);

// Fills session id, instance URL and user from a login answer body; missing elements stay
// empty. Fails when the body is no XML or its root is not an Envelope.
Status parseLoginResponse(std::string_view body, Session& session);

// "scheme://host[:port]" of the login answer's serverUrl, or kUnparsableInstanceUrl.
std::string instanceUrlOf(std::string_view serverUrl);

// Escapes "&", "'", "<", ">" and the double quote as XML entities. Never fails.
std::string escapeXml(std::string_view text);

// False when a sign-in over HTTPS (signInUrl: the login or token address) names an instance
// that is not HTTPS, where every REST call would then carry the session in clear text. The
// rule of both the SOAP login and the OAuth 2.0 sign-in. Never fails.
bool keepsHttps(std::string_view signInUrl, std::string_view instanceUrl);

// The OAuth 2.0 token endpoint of a My Domain or login address: the address without its
// trailing "/" followed by "/services/oauth2/token". Never fails.
std::string tokenUrlOf(std::string_view baseUrl);

// The form body of a client credentials token request, each value form-escaped. Never fails.
std::string clientCredentialsBody(std::string_view clientId, std::string_view clientSecret);

// The form body of a JWT bearer token request, the assertion form-escaped. Never fails.
std::string jwtBearerBody(std::string_view assertion);

// The members of a token answer that matter here; a member absent or not a text stays empty.
struct TokenAnswer {
  std::string accessToken;  // secret: never logged
  std::string instanceUrl;
  std::string error;
  std::string errorDescription;
};

// Reads a token answer, success or refusal. Gives the decoder's error when the body is no JSON
// object.
Result<TokenAnswer> decodeTokenAnswer(std::string_view body);

// Fills the session id and instance URL ("scheme://host[:port]") from a 200 token answer.
// Gives an error, leaving the session as it was, when the answer is no JSON object, has no
// access_token or instance_url, or names an instance that is no http(s) URL.
Status sessionFromTokenAnswer(std::string_view body, Session& session);

// Signs in with the OAuth 2.0 client credentials flow: one form-encoded POST of the consumer
// key and secret to the token endpoint, redirects not followed. A 200 answer gives the session
// id and instance URL; an instance that breaks keepsHttps fails with kInsecureInstance and
// leaves no session id. A failure writes the line
// naming its cause, with Salesforce's error and error_description when refused, and gives
// that cause's error text. Writes no success line: the caller names who signed in.
Status loginClientCredentials(Session& session, std::string_view tokenUrl,
                              std::string_view clientId, std::string_view clientSecret);

// Signs in with the OAuth 2.0 JWT bearer flow, sending the signed assertion as
// loginClientCredentials sends the consumer key and secret, with the same outcomes.
Status loginJwtBearer(Session& session, std::string_view tokenUrl, std::string_view assertion);

// A new record bound to the session, holding only "attributes" naming the object type.
Record makeRecord(Session& session, std::string_view objectType);

// Stores a text, or a boolean, under the field name, replacing any earlier value. Neither the
// name nor the text may be a view into the record itself.
void setField(Record& record, std::string_view name, std::string_view text);
void setField(Record& record, std::string_view name, const char* text);
void setField(Record& record, std::string_view name, bool value);

// The field's value when it is a text, else the empty text. Never fails.
std::string fieldText(const Record& record, std::string_view name);

// The field's value as compact JSON text, or nothing when the record has no such field.
std::optional<std::string_view> fieldJson(const Record& record, std::string_view name);

// Every field, in ascending byte order of the names.
std::vector<FieldView> fieldViews(const Record& record);

// The "Id" field as text.
std::string recordId(const Record& record);

// The object type named by "attributes", or the empty text.
std::string recordType(const Record& record);

// The create/update body: compact JSON of every field but "Id", "attributes" and the
// read-only system fields, keys in ascending byte order. Never fails.
std::string recordBody(const Record& record);

// One REST call with the session's bearer token; gives the body of a 2xx answer. Another
// status writes the status line and gives kGeneralFailure; build, transport and read
// failures give their texts without a line.
Result<std::string> crmRequest(const Session& session, std::string method, std::string url,
                               std::optional<std::string> body);

// Drops every "v" from the session's API version (kept so) and gives instance URL +
// "/services/data/v" + version + "/" + path. Never fails.
std::string resourceUrl(Session& session, std::string_view path);

// The URL of a query: instance URL + "/services/data/v" + version + "/query?q=" + the query
// text escaped as one path segment. Never fails.
std::string queryUrl(const Session& session, std::string_view soql);

// One page of a query's answer. `done` is false only when Salesforce said so; then
// `nextRecordsUrl` (a path on the instance) leads to the next page through queryMore.
struct QueryPage {
  std::vector<Record> records;  // bound to the session, in Salesforce's order
  bool done = true;
  std::string nextRecordsUrl;
  std::optional<std::int64_t> totalSize;  // the query's record count, when a whole number
};

// Runs a SOQL query and gives its first page. Fails with kAuthenticationFailure before any
// request when not logged in; a failed request writes "HTTP GET request failed: <url>" and
// fails with its error; an undecodable answer fails with the decoder's error without a line.
Result<QueryPage> query(Session& session, std::string_view soql);

// Fetches the page a previous page's nextRecordsUrl names, failing as query does. Only a path
// under "/services/data/" without "//", "@" or a backslash is followed, on the instance's own
// origin; any other continuation fails without a request or a line.
Result<QueryPage> queryMore(Session& session, std::string_view nextRecordsUrl);

// Decodes one query answer into a page bound to the session; fails with the decoder's error
// when the body is no JSON object or its records are no objects.
Result<QueryPage> parseQueryPage(std::string_view body, Session& session);

// POSTs the record to its object's collection and stores the new "Id" in it. Gives false,
// after a "[salesforce] ..." line, when the request fails, the answer is no {"id","success"}
// object, or Salesforce reports no success.
bool createRecord(Record& record);

// What a create answer says: the new record's Id, and whether Salesforce succeeded.
struct CreateAnswer {
  std::string id;
  bool success = false;
};

// Takes "id" and "success" from a create answer; null counts as absent, other members are
// ignored, a repeated member counts with its last value. Fails when the answer is no JSON, holds
// a number out of a double's range, is no object, or either member has the wrong kind.
Result<CreateAnswer> decodeCreateAnswer(std::string_view body);

// Merges every member of a read answer into the record. Fails with the decoder's error,
// leaving the record as it was, when the answer is no JSON object.
Status decodeReadAnswer(std::string_view body, Record& record);

// PATCHes the record's fields to its "Id" and logs the answer body as one line. Gives false
// without a request when the Id is empty, or after a line when the request fails.
bool updateRecord(Record& record);

// GETs the record with this Id and merges every member of the answer into it. Gives false,
// after a line, when the request fails or the answer is no JSON object.
bool readRecord(Record& record, std::string_view id);

// The outcome of one record of a collections create or update: its Id when Salesforce saved
// it, else the text of its errors.
struct SaveResult {
  bool success = false;
  std::string id;
  std::string errors;  // "statusCode: message" of each error, joined with "; "
};

// Highest number of records one sObject Collections create or update accepts.
inline constexpr std::size_t kCollectionLimit = 200;

// Creates the records (at most kCollectionLimit, all of one object type, bound to this session)
// in one sObject Collections call with allOrNone false: each element carries the fields
// createRecord would send, after its "attributes" {type}. Gives one result per record, in
// order. A failed request, or an answer that is not one result per record, writes its
// "[salesforce] ..." line and gives its error.
Result<std::vector<SaveResult>> createRecords(Session& session, const std::vector<Record>& records);

// Updates the records in one call the same way; each element also carries its "id".
Result<std::vector<SaveResult>> updateRecords(Session& session, const std::vector<Record>& records);

// The body of a collections create (withId false) or update: {"allOrNone":false,"records":[...]}.
// Never fails.
std::string collectionBody(const std::vector<Record>& records, bool withId);

// Decodes a collections create or update answer: an array of {id, success, errors}, null members
// counting as absent. Gives the decoder's error when the body is no array of objects.
Result<std::vector<SaveResult>> decodeSaveResults(std::string_view body);

// Reads the named fields (comma-separated) of records of one object type, by Id, in one
// sObject Collections retrieve: one entry per Id, in order, nothing where Salesforce gave null.
// A failed request, or an answer that is not one element per Id, writes its "[salesforce] ..."
// line and gives its error.
Result<std::vector<std::optional<Record>>> retrieveRecords(Session& session,
                                                           std::string_view objectType,
                                                           const std::vector<std::string>& ids,
                                                           std::string_view fields);

// Decodes a collections retrieve answer into records bound to the session. Gives the decoder's
// error when the body is no array of objects and nulls.
Result<std::vector<std::optional<Record>>> decodeRetrieveAnswer(std::string_view body,
                                                                Session& session);

}  // namespace platform::salesforce
