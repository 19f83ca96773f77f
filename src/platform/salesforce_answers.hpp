// The Salesforce API client's answer decoders: the SOAP login and OAuth 2.0 token answers, a
// query page, and the create, read, collections save and retrieve answers. Each reads the text
// it is given and sends nothing.
#pragma once

#include "platform/result.hpp"
#include "platform/salesforce_record.hpp"
#include "platform/salesforce_session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::salesforce {

// Fills session id, instance URL and user from a login answer body; missing elements stay
// empty. Fails when the body is no XML or its root is not an Envelope.
Status parseLoginResponse(std::string_view body, Session& session);

// "scheme://host[:port]" of the login answer's serverUrl, or kUnparsableInstanceUrl.
std::string instanceUrlOf(std::string_view serverUrl);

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

// One page of a query's answer. `done` is false only when Salesforce said so; then
// `nextRecordsUrl` (a path on the instance) leads to the next page through queryMore.
struct QueryPage {
  std::vector<Record> records;  // bound to the session, in Salesforce's order
  bool done = true;
  std::string nextRecordsUrl;
  std::optional<std::int64_t> totalSize;  // the query's record count, when a whole number
};

// Decodes one query answer into a page bound to the session; fails with the decoder's error
// when the body is no JSON object or its records are no objects.
Result<QueryPage> parseQueryPage(std::string_view body, Session& session);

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

// The outcome of one record of a collections create or update: its Id when Salesforce saved
// it, else the text of its errors.
struct SaveResult {
  bool success = false;
  std::string id;
  std::string errors;  // "statusCode: message" of each error, joined with "; "
  bool gone = false;   // failed, every error saying the record is no longer there (a delete's
                       // ENTITY_IS_DELETED or NOT_FOUND)
};

// Decodes a collections create, update or delete answer: an array of {id, success, errors}, null
// members counting as absent. Gives the decoder's error when the body is no array of objects.
Result<std::vector<SaveResult>> decodeSaveResults(std::string_view body);

// One error of a refused answer, or of a collections result, as Salesforce names it.
struct ApiError {
  std::string code;  // errorCode (statusCode in a collections result)
  std::string message;
};

// The errors of a refused REST answer, an array of {"message","errorCode",...}; none when the
// body is no such array. Never fails.
std::vector<ApiError> decodeApiErrors(std::string_view body);

// "code: message" of each error, joined with "; ". Never fails.
std::string errorsText(const std::vector<ApiError>& errors);

// The usage of a Sforce-Limit-Info header value: its "api-usage=USED/LIMIT" pair, wherever it
// stands among the comma-separated "name=value" pairs; nothing when there is none, or it is not
// two whole numbers with a limit above zero (at most kMaxApiCount each).
inline constexpr std::int64_t kMaxApiCount = 1'000'000'000'000'000;
std::optional<ApiUsage> parseLimitInfo(std::string_view header);

// Decodes a collections retrieve answer into records bound to the session. Gives the decoder's
// error when the body is no array of objects and nulls.
Result<std::vector<std::optional<Record>>> decodeRetrieveAnswer(std::string_view body,
                                                                Session& session);

}  // namespace platform::salesforce
