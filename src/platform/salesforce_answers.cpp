// The Salesforce API client's answer decoders: XML for the SOAP login, the JSON cursor for
// every other answer, never a DOM.
#include "platform/salesforce_answers.hpp"

#include "platform/json_scan.hpp"
#include "platform/salesforce_detail.hpp"
#include "platform/url.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

namespace platform::salesforce {
namespace {

using salesforce_detail::readMembers;
using salesforce_detail::textOrEmpty;

// The whole number, zero or more, at the cursor; else nothing, the value left for the walk to
// skip.
std::optional<std::int64_t> wholeNumberOrNothing(JsonCursor& c) {
  // A leading minus is refused before the read, so -5 and -0 both give nothing.
  if (c.kind() != JsonKind::Number || c.rest().front() == '-') return std::nullopt;
  const Result<std::int64_t> number = c.readInteger();
  // The error of a failed read is dropped on purpose: a number readInteger refuses leaves the
  // caller's count empty and does not fail the whole answer.
  return number.value;
}

// The kind of a value as the JSON library that once read these answers named it; the error
// texts keep its words.
std::string_view jsonTypeName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Boolean:
      return "boolean";
    case JsonKind::Number:
      return "number";
    case JsonKind::Text:
      return "string";
    case JsonKind::Array:
      return "array";
    case JsonKind::Object:
      break;
  }
  return "object";
}

// A value of the wrong kind where an answer wants an object or an array: "<what> is a JSON
// <kind>, not an object".
std::string wrongKind(std::string_view what, JsonKind got, JsonKind wanted) {
  std::string text(what);
  text.append(" is a JSON ").append(jsonTypeName(got));
  // Only an array is told apart here; any other wanted kind is worded as an object, so callers
  // should ask for one of those two.
  return text.append(wanted == JsonKind::Array ? ", not an array" : ", not an object");
}

// The whole answer checked, then a cursor at its value when that value is of the wanted kind.
Result<JsonCursor> answerOfKind(std::string_view body, JsonKind wanted, std::string_view what) {
  // The syntax check covers the whole body before a cursor exists. Callers can therefore walk and
  // store values as they go: text that breaks off near its end fails here, before the first member
  // is taken.
  if (Result<std::size_t> checked = checkJson(body); !checked.ok()) {
    return Failure{std::move(checked.error)};
  }
  JsonCursor c(body);
  if (c.kind() != wanted) return Failure{wrongKind(what, c.kind(), wanted)};
  return c;
}

// A member of a create answer that cannot be read as the wanted type, in the library's words.
Failure typeError(std::string_view wanted, JsonKind got) {
  return Failure{"[json.exception.type_error.302] type must be " + std::string(wanted) +
                 ", but is " + std::string(jsonTypeName(got))};
}

// "soapenv:Envelope" gives "Envelope"; a name without a colon comes back whole.
std::string_view localName(const char* qualified) {
  std::string_view name(qualified);
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first child element with this local name, whatever its namespace prefix.
pugi::xml_node childByLocalName(pugi::xml_node parent, std::string_view name) {
  // A null parent has no children, so the loop ends at once and gives a null node. That lets
  // lookups be nested without a test at each step. The node type test passes over text and
  // comments between elements.
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && localName(child.name()) == name) return child;
  }
  return {};
}

// A null node, from a lookup that found nothing, reads as empty text.
std::string textOf(pugi::xml_node node) { return node ? node.text().get() : ""; }

// Each error object of the array at the cursor, its code under codeKey. A value of another
// kind gives no error and is left for the walk to skip.
std::vector<ApiError> readErrors(JsonCursor& c, std::string& scratch, std::string_view codeKey) {
  std::vector<ApiError> errors;
  if (c.kind() != JsonKind::Array) return errors;
  c.forEachElement([&] {
    // An element that is no object is passed over and adds no error; the walk goes on with the
    // next one.
    if (c.kind() != JsonKind::Object) return;
    // The error is added before its members are read, so an empty object still counts as an error,
    // with an empty code and message.
    ApiError& error = errors.emplace_back();
    c.forEachMember(scratch, [&](std::string_view key) {
      if (key == codeKey) error.code = textOrEmpty(c);
      if (key == "message") error.message = textOrEmpty(c);
    });
  });
  return errors;
}

// A whole number of at most kMaxApiCount, digits only.
std::optional<std::int64_t> apiCount(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end must be the end of the
  // text: "25x" is refused. It takes no leading plus or blank, but does take a minus, hence the
  // test that also turns away "-0". The empty test must stay ahead of front(), which needs a
  // character.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
      text.front() == '-' || value > kMaxApiCount) {
    return std::nullopt;
  }
  return value;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string instanceUrlOf(std::string_view serverUrl) {
  std::optional<std::string> origin = urlOrigin(serverUrl);
  return origin ? std::move(*origin) : std::string(kUnparsableInstanceUrl);
}

Status parseLoginResponse(std::string_view body, Session& session) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) {
    return Failure{std::string("XML syntax error at offset ") + std::to_string(parsed.offset) +
                   ": " + parsed.description()};
  }
  const pugi::xml_node root = doc.document_element();
  // Both failures return before the session is touched; from here on the parse succeeds, whatever
  // the envelope holds.
  if (localName(root.name()) != "Envelope") {
    return Failure{"expected element <Envelope> but have <" + std::string(root.name()) + ">"};
  }
  // The path is Envelope, Body, loginResponse, result. If a step is absent the rest of the lookups
  // give null nodes and the texts below come out empty. The session's fields are assigned
  // regardless, so old values do not survive, and a caller has to look at sessionId to tell
  // whether the login gave one.
  const pugi::xml_node result =
      childByLocalName(childByLocalName(childByLocalName(root, "Body"), "loginResponse"), "result");
  const pugi::xml_node userInfo = childByLocalName(result, "userInfo");
  session.sessionId = textOf(childByLocalName(result, "sessionId"));
  session.instanceUrl = instanceUrlOf(textOf(childByLocalName(result, "serverUrl")));
  session.user.id = textOf(childByLocalName(result, "userId"));
  session.user.email = textOf(childByLocalName(userInfo, "userEmail"));
  session.user.fullName = textOf(childByLocalName(userInfo, "userFullName"));
  session.user.userName = textOf(childByLocalName(userInfo, "userName"));
  return {};
}

Result<TokenAnswer> decodeTokenAnswer(std::string_view body) {
  Result<JsonCursor> top = answerOfKind(body, JsonKind::Object, "token response");
  if (!top.ok()) return Failure{std::move(top.error)};
  JsonCursor& c = *top.value;
  TokenAnswer answer;
  std::string scratch;
  c.forEachMember(scratch, [&](std::string_view key) {
    // Picks where the value goes, or null for a member that does not matter here, whose value is
    // left for the walk to skip. A repeated member overwrites the earlier one.
    std::string* member = key == "access_token"        ? &answer.accessToken
                          : key == "instance_url"      ? &answer.instanceUrl
                          : key == "error"             ? &answer.error
                          : key == "error_description" ? &answer.errorDescription
                                                       : nullptr;
    if (member != nullptr) *member = textOrEmpty(c);
  });
  return answer;
}

Status sessionFromTokenAnswer(std::string_view body, Session& session) {
  Result<TokenAnswer> decoded = decodeTokenAnswer(body);
  if (!decoded.ok()) return Failure{std::move(decoded.error)};
  TokenAnswer& answer = *decoded.value;
  // An absent member, a null, a number and an empty text all arrive here as empty, so one test
  // covers them.
  if (answer.accessToken.empty()) return Failure{"no access_token in the answer"};
  if (answer.instanceUrl.empty()) return Failure{"no instance_url in the answer"};
  std::optional<std::string> instance = urlOrigin(answer.instanceUrl);
  // The empty optional is tested first, since the scheme checks dereference it. The message quotes
  // the URL only and must not carry the access token.
  if (!instance || !(urlSchemeIs(*instance, "https") || urlSchemeIs(*instance, "http"))) {
    return Failure{"instance_url " + quoteForLog(answer.instanceUrl) + " is no http(s) URL"};
  }
  // The session is written only once the checks have passed, which is what leaves it unchanged on
  // failure. The user's fields are not set here.
  session.sessionId = std::move(answer.accessToken);
  session.instanceUrl = std::move(*instance);
  return {};
}

Result<QueryPage> parseQueryPage(std::string_view body, Session& session) {
  Result<JsonCursor> top = answerOfKind(body, JsonKind::Object, "query response");
  if (!top.ok()) return Failure{std::move(top.error)};
  JsonCursor& c = *top.value;
  QueryPage page;
  std::string scratch;
  // A repeated member counts once, with its last value: the records are read after the scan.
  std::optional<JsonCursor> records;
  c.forEachMember(scratch, [&](std::string_view key) {
    // The kind is tested before readBoolean, so that call is made on a boolean only; a null or a
    // text gives true without a read.
    if (key == "done") {
      // Anything but false leaves the page done.
      page.done = c.kind() != JsonKind::Boolean || c.readBoolean();
    } else if (key == "totalSize") {
      page.totalSize = wholeNumberOrNothing(c);
    } else if (key == "nextRecordsUrl") {
      page.nextRecordsUrl = textOrEmpty(c);
    } else if (key == "records") {
      // Keeps a copy of the cursor at this value and leaves the walk's own cursor in place, so the
      // walk skips the array and goes on to the next member.
      records = c;
    }
  });
  // Absent or null records are no error: the page goes back empty, with the done flag, total and
  // next path already read.
  if (!records || records->kind() == JsonKind::Null) return page;
  if (records->kind() != JsonKind::Array) {
    return Failure{wrongKind("query response records", records->kind(), JsonKind::Array)};
  }
  // An empty text means no error, which works because wrongKind never gives an empty one. The
  // callback cannot return a Failure itself, so it stores the text and stops the walk with false.
  std::string error;
  records->forEachElement([&] {
    if (records->kind() != JsonKind::Object) {
      error = wrongKind("query response record", records->kind(), JsonKind::Object);
      return false;
    }
    Record& record = page.records.emplace_back();
    // The record holds a plain pointer, so the session must outlive the page's records and must
    // not move while they are in use.
    record.session = &session;
    readMembers(*records, record, scratch);
    return true;
  });
  if (!error.empty()) return Failure{std::move(error)};
  return page;
}

Result<CreateAnswer> decodeCreateAnswer(std::string_view body) {
  if (Result<std::size_t> checked = checkJson(body); !checked.ok()) {
    return Failure{std::move(checked.error)};
  }
  // Runs over the whole body, ignored members too, and before the kind test: [1e999] fails for its
  // number, not for being an array. This extra step is why answerOfKind is not used here.
  if (Status numbers = checkJsonNumberRange(body); !numbers.ok()) {
    return Failure{std::move(numbers.error)};
  }
  JsonCursor c(body);
  if (c.kind() != JsonKind::Object) {
    return Failure{wrongKind("create response", c.kind(), JsonKind::Object)};
  }
  // Where the last "id" and "success" members are; the walk skips every value.
  std::optional<JsonCursor> id;
  std::optional<JsonCursor> success;
  std::string scratch;
  c.forEachMember(scratch, [&](std::string_view key) {
    if (key == "id") {
      // Only the place is kept; the kind is judged after the walk. So {"id":5,"id":"x"} is
      // accepted with "x", and {"id":"x","id":null} counts as having no id.
      id = c;
    } else if (key == "success") {
      success = c;
    }
  });
  CreateAnswer answer;
  if (id && id->kind() != JsonKind::Null) {
    // The id is judged before success, so when both have the wrong kind the error tells of the id.
    if (id->kind() != JsonKind::Text) return typeError("string", id->kind());
    id->readText(answer.id);
  }
  if (success && success->kind() != JsonKind::Null) {
    if (success->kind() != JsonKind::Boolean) return typeError("boolean", success->kind());
    answer.success = success->readBoolean();
  }
  return answer;
}

Status decodeReadAnswer(std::string_view body, Record& record) {
  Result<JsonCursor> top = answerOfKind(body, JsonKind::Object, "record");
  if (!top.ok()) return Failure{std::move(top.error)};
  JsonCursor& c = *top.value;
  // The answer's values win; fields it does not carry stay as they were.
  std::string scratch;
  // The body has passed its checks by now, so the record is not left half merged by a syntax
  // error.
  readMembers(c, record, scratch);
  return {};
}

Result<std::vector<SaveResult>> decodeSaveResults(std::string_view body) {
  Result<JsonCursor> top = answerOfKind(body, JsonKind::Array, "collection response");
  if (!top.ok()) return Failure{std::move(top.error)};
  JsonCursor& c = *top.value;
  std::vector<SaveResult> results;
  std::string scratch;
  std::optional<std::string> error;
  c.forEachElement([&] {
    if (c.kind() != JsonKind::Object) {
      error = wrongKind("collection result", c.kind(), JsonKind::Object);
      return false;
    }
    // This reference is good only until the next emplace_back, which may move the results; it is
    // used within this element's walk alone.
    SaveResult& result = results.emplace_back();
    // A member of the wrong kind is read on to the end of the result; the last such one is told.
    c.forEachMember(scratch, [&](std::string_view key) {
      // Taken before any read, because reading moves the cursor past the value and the kind is
      // still needed afterwards.
      const JsonKind kind = c.kind();
      // A null skips the branch and leaves the field as it is: its default, or the value of an
      // earlier member of the same name.
      if (key == "id" && kind != JsonKind::Null) {
        if (kind != JsonKind::Text) {
          error = "collection result id is a JSON " + std::string(jsonTypeName(kind));
        }
        result.id = textOrEmpty(c);
      } else if (key == "success" && kind != JsonKind::Null) {
        if (kind != JsonKind::Boolean) {
          error = "collection result success is a JSON " + std::string(jsonTypeName(kind));
        }
        result.success = kind == JsonKind::Boolean && c.readBoolean();
      } else if (key == "errors") {
        // The scratch buffer is shared with the walk now running, so key must not be read after
        // this call. Collections results name the code statusCode, where refused REST answers have
        // errorCode.
        const std::vector<ApiError> errors = readErrors(c, scratch, "statusCode");
        result.errors = errorsText(errors);
        // all_of is true for an empty list, so the empty test is needed to keep a result without
        // errors from counting as gone. NOT_FOUND beside any other code gives false.
        result.gone =
            !errors.empty() && std::all_of(errors.begin(), errors.end(), [](const ApiError& e) {
              return e.code == "ENTITY_IS_DELETED" || e.code == "NOT_FOUND";
            });
      }
    });
    // Done after the walk because success may stand before or after errors in the object.
    if (result.success) result.gone = false;
    // Stops at the first result with a bad member; the results read so far are then dropped in
    // favour of the error.
    return !error;
  });
  if (error) return Failure{std::move(*error)};
  return results;
}

std::vector<ApiError> decodeApiErrors(std::string_view body) {
  if (!checkJson(body).ok()) return {};
  JsonCursor c(body);
  std::string scratch;
  return readErrors(c, scratch, "errorCode");
}

std::string errorsText(const std::vector<ApiError>& errors) {
  std::string text;
  for (const ApiError& error : errors) {
    // The first error adds at least ": ", so the text is no longer empty when the second one
    // comes, even if both its parts are. Codes A and B with messages x and y give "A: x; B: y".
    if (!text.empty()) text += "; ";
    text += error.code;
    text += ": ";
    text += error.message;
  }
  return text;
}

std::optional<ApiUsage> parseLimitInfo(std::string_view header) {
  for (std::size_t begin = 0; begin <= header.size();) {
    // Without a further comma find gives npos, and min turns that into the header's size. Then
    // begin becomes size + 1 and the loop ends; npos + 1 would wrap to 0 and start over. For "a=1,
    // api-usage=25/5000" the first pass sees "a=1", the second "api-usage=25/5000" with its blank
    // trimmed.
    const std::size_t comma = std::min(header.find(',', begin), header.size());
    const std::string_view pair = trimBlanks(header.substr(begin, comma - begin));
    begin = comma + 1;
    constexpr std::string_view kName = "api-usage=";
    // The name must open the pair, so a longer name that merely ends in it does not match. Case
    // counts.
    if (!pair.starts_with(kName)) continue;
    const std::string_view value = pair.substr(kName.size());
    const std::size_t slash = value.find('/');
    // The first pair with the name decides: if it is malformed the search ends and later pairs are
    // not tried.
    if (slash == std::string_view::npos) return std::nullopt;
    const std::optional<std::int64_t> used = apiCount(value.substr(0, slash));
    // The split is at the first slash, so in "25/5000/1" the limit reads "5000/1", which apiCount
    // refuses.
    const std::optional<std::int64_t> limit = apiCount(value.substr(slash + 1));
    // A zero limit is refused, so a caller may divide by it. Used may be larger than the limit.
    if (!used || !limit || *limit == 0) return std::nullopt;
    return ApiUsage{*used, *limit};
  }
  return std::nullopt;
}

Result<std::vector<std::optional<Record>>> decodeRetrieveAnswer(std::string_view body,
                                                                Session& session) {
  Result<JsonCursor> top = answerOfKind(body, JsonKind::Array, "retrieve response");
  if (!top.ok()) return Failure{std::move(top.error)};
  JsonCursor& c = *top.value;
  std::vector<std::optional<Record>> records;
  std::string scratch;
  std::optional<JsonKind> wrong;  // the kind of the first element that is no record
  c.forEachElement([&] {
    if (c.kind() == JsonKind::Null) {
      // A null becomes an empty optional and keeps its slot, so each record stays at the index it
      // had in the answer.
      records.emplace_back();
    } else if (c.kind() == JsonKind::Object) {
      // The explicit Record makes the optional hold a value; without an argument it would be
      // empty, as for a null. The reference must not be kept past this element, since the vector
      // may grow.
      Record& record = records.emplace_back(Record{}).value();
      record.session = &session;
      readMembers(c, record, scratch);
    } else {
      wrong = c.kind();
      return false;
    }
    return true;
  });
  // One element of the wrong kind fails the whole answer, and the records already read are not
  // returned.
  if (wrong) {
    return Failure{wrongKind("retrieved record", *wrong, JsonKind::Object)};
  }
  return records;
}

}  // namespace platform::salesforce
