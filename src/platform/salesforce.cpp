// The Salesforce API client: SOAP partner login or OAuth 2.0 sign-in, REST queries and sObject
// create/read/update.
#include "platform/salesforce.hpp"

#include "platform/bytes.hpp"
#include "platform/http.hpp"
#include "platform/json_scan.hpp"
#include "platform/json_write.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace platform::salesforce {
namespace {

// Fields Salesforce maintains itself; sending any of them makes a create or update fail.
// "Id" travels in the URL and "attributes" describes the record, so neither is a field value.
constexpr std::string_view kUnsentFields[] = {
    "attributes",         "CreatedById",      "CreatedDate",      "Id",
    "IsDeleted",          "LastActivityDate", "LastModifiedById", "LastModifiedDate",
    "LastReferencedDate", "LastViewedDate",   "SystemModstamp",
};

bool isSent(std::string_view field) {
  return std::find(std::begin(kUnsentFields), std::end(kUnsentFields), field) ==
         std::end(kUnsentFields);
}

std::string_view nameOf(const Record& record, const FieldSlot& slot) {
  return std::string_view(record.text).substr(slot.nameAt, slot.nameSize);
}

std::string_view jsonOf(const Record& record, const FieldSlot& slot) {
  return std::string_view(record.text).substr(slot.jsonAt, slot.jsonSize);
}

// Where the slot of this name is, or would go, among the record's slots in name order.
std::size_t slotIndex(const Record& record, std::string_view name) {
  const auto slot = std::lower_bound(
      record.fields.begin(), record.fields.end(), name,
      [&record](const FieldSlot& s, std::string_view n) { return nameOf(record, s) < n; });
  return static_cast<std::size_t>(slot - record.fields.begin());
}

// Files a value under the name, keeping the slots in order and each name once: writeValue
// appends the value's JSON text to the record's text. A replaced value stays in the text,
// unused, until the record goes.
template <class WriteValue>
void storeField(Record& record, std::string_view name, WriteValue&& writeValue) {
  auto slot = record.fields.end();
  // Fields mostly come in ascending order, from a field table or an answer.
  if (!record.fields.empty() && !(nameOf(record, record.fields.back()) < name)) {
    slot = record.fields.begin() + static_cast<std::ptrdiff_t>(slotIndex(record, name));
  }
  if (slot == record.fields.end() || nameOf(record, *slot) != name) {
    FieldSlot added{record.text.size(), name.size(), 0, 0};
    record.text += name;
    slot = record.fields.insert(slot, added);
  }
  slot->jsonAt = record.text.size();
  writeValue(record.text);
  slot->jsonSize = record.text.size() - slot->jsonAt;
}

// The text value at the cursor, or the empty text for a value of another kind, which is
// left for the walk to skip.
std::string textOrEmpty(JsonCursor& c) {
  std::string text;
  if (c.kind() == JsonKind::Text) c.readText(text);
  return text;
}

// The text a JSON string starting the checked text holds, else the empty text.
std::string textOfJson(std::string_view json) {
  if (json.empty()) return {};
  JsonCursor c(json);
  return textOrEmpty(c);
}

// The whole number, zero or more, at the cursor; else nothing, the value left for the walk to
// skip.
std::optional<std::int64_t> wholeNumberOrNothing(JsonCursor& c) {
  if (c.kind() != JsonKind::Number || c.rest().front() == '-') return std::nullopt;
  const Result<std::int64_t> number = c.readInteger();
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
  return text.append(wanted == JsonKind::Array ? ", not an array" : ", not an object");
}

// The whole answer checked, then a cursor at its value when that value is of the wanted kind.
Result<JsonCursor> answerOfKind(std::string_view body, JsonKind wanted, std::string_view what) {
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

// Stores every member of the object at the cursor into the record, later ones winning, and
// moves past the object.
void readMembers(JsonCursor& c, Record& record, std::string& scratch) {
  c.forEachMember(scratch, [&](std::string_view key) {
    // The key may sit in scratch, which the value's copy reuses: the key is filed first.
    storeField(record, key, [&](std::string& out) { c.copyCompact(out, scratch); });
  });
}

std::string_view localName(const char* qualified) {
  std::string_view name(qualified);
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first child element with this local name, whatever its namespace prefix.
pugi::xml_node childByLocalName(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && localName(child.name()) == name) return child;
  }
  return {};
}

std::string textOf(pugi::xml_node node) { return node ? node.text().get() : ""; }

void logFailure(std::string_view what, std::string_view error) {
  logLine({kClientTag, what, error});
}

std::vector<std::pair<std::string, std::string>> restHeaders(const Session& session) {
  return {{"Authorization", "Bearer " + session.sessionId}, {"Content-Type", "application/json"}};
}

// The collection path of the record's object type, "sobjects/<type>/".
std::string sobjectPath(const Record& record) { return "sobjects/" + recordType(record) + "/"; }

struct CurlUrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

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
  const std::unique_ptr<CURLU, CurlUrlCleanup> url(curl_url());
  const std::size_t question = next.find('?');
  const std::string path(next.substr(0, question));
  const std::string query(question == std::string_view::npos ? "" : next.substr(question + 1));
  char* built = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, session.instanceUrl.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_QUERY, query.empty() ? nullptr : query.c_str(), 0) !=
          CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &built, 0) != CURLUE_OK) {
    return Failure{"continuation " + quoteForLog(next) + " gives no URL on the instance " +
                   quoteForLog(session.instanceUrl)};
  }
  std::string text(built);
  curl_free(built);
  return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(text[i]) != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

struct HttpOrigin {
  std::string scheme;  // "http" or "https"
  std::string origin;  // "scheme://host[:port]"
};

// The scheme and origin of an absolute http or https URL, read with curl's URL API, or nothing
// for anything else.
std::optional<HttpOrigin> httpOriginOf(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::unique_ptr<CURLU, CurlUrlCleanup> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = urlPart(url.get(), CURLUPART_SCHEME);
  const std::optional<std::string> host = urlPart(url.get(), CURLUPART_HOST);
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty()) {
    return std::nullopt;
  }
  std::string origin = *scheme + "://" + *host;
  if (const std::optional<std::string> port = urlPart(url.get(), CURLUPART_PORT)) {
    origin += ':' + *port;
  }
  return HttpOrigin{std::move(*scheme), std::move(origin)};
}

// Sends a sign-in request, the SOAP login or a token request, and logs why none came back.
Result<HttpResponse> sendSignIn(const HttpRequest& request) {
  // A URL that does not parse fails before any request is made.
  if (Status url = checkUrl(request.url); !url.ok()) {
    logFailure("error occurred creating request,", url.error);
    return Failure{std::move(url.error)};
  }
  Result<HttpResponse> sent = httpSend(request);
  if (!sent.ok()) logFailure("error occurred submitting request,", sent.error);
  return sent;
}

// One token request. The body carries a credential, so a redirect is not followed: it ends
// the sign-in as any other status than 200 does.
Status requestToken(Session& session, std::string_view tokenUrl, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = tokenUrl;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(body);
  request.hasBody = true;
  request.followRedirects = false;

  Result<HttpResponse> sent = sendSignIn(request);
  if (!sent.ok()) return Failure{std::move(sent.error)};
  const HttpResponse& response = *sent.value;
  if (response.status != 200) {
    // A refusal that is no token answer names no reason.
    const TokenAnswer refusal = decodeTokenAnswer(response.body).value.value_or(TokenAnswer{});
    std::string reason = refusal.error;
    if (!refusal.errorDescription.empty()) reason += ": " + refusal.errorDescription;
    std::string refused = std::to_string(response.status);
    if (!reason.empty()) refused += " " + reason;
    logFailure("token request refused,", refused);
    return Failure{reason.empty() ? std::string(kGeneralFailure) : std::move(reason)};
  }
  if (!response.readError.empty()) {
    logFailure("error occurred reading response data,", response.readError);
  }
  Status parsed = sessionFromTokenAnswer(response.body, session);
  if (!parsed.ok()) {
    logFailure("error occurred parsing token response,", parsed.error);
    return parsed;
  }
  if (!keepsHttps(tokenUrl, session.instanceUrl)) {
    logFailure("refusing the token answer, its instance_url is not HTTPS:",
               quoteForLog(session.instanceUrl));
    session.sessionId.clear();
    return Failure{std::string(kInsecureInstance)};
  }
  return parsed;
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

// Room the sent fields take in a body, separators included.
std::size_t sentFieldsSize(const Record& record) {
  std::size_t size = 0;
  for (const FieldSlot& slot : record.fields) size += slot.nameSize + slot.jsonSize + 4;
  return size;
}

// Appends "name":value for every field a create or update sends, in name order, separated by
// commas; a comma before the first too unless first.
void appendSentFields(std::string& out, const Record& record, bool first) {
  for (const FieldSlot& slot : record.fields) {
    const std::string_view name = nameOf(record, slot);
    if (!isSent(name)) continue;
    if (!first) out += ',';
    first = false;
    appendJsonString(out, name);
    out += ':';
    out += jsonOf(record, slot);
  }
}

// "statusCode: message" of each error object of the array at the cursor, joined with "; ".
// A value of another kind gives the empty text and is left for the walk to skip.
std::string errorsText(JsonCursor& c, std::string& scratch) {
  std::string text;
  if (c.kind() != JsonKind::Array) return text;
  c.forEachElement([&] {
    if (c.kind() != JsonKind::Object) return;
    std::string code;
    std::string message;
    c.forEachMember(scratch, [&](std::string_view key) {
      if (key == "statusCode") code = textOrEmpty(c);
      if (key == "message") message = textOrEmpty(c);
    });
    if (!text.empty()) text += "; ";
    text += code;
    text += ": ";
    text += message;
  });
  return text;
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

Session newSession(std::string_view baseUrl, std::string_view clientId,
                   std::string_view apiVersion) {
  Session session;
  session.clientId = clientId;
  session.apiVersion = apiVersion;
  session.baseUrl = baseUrl;
  if (session.baseUrl.empty() || session.baseUrl.back() != '/') session.baseUrl += '/';
  return session;
}

std::string escapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string loginBody(std::string_view clientId, std::string_view userName,
                      std::string_view password, std::string_view securityToken) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
      "<env:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
      "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
      "    xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
      "    xmlns:urn=\"urn:partner.soap.sforce.com\">\n"
      "  <env:Header>\n"
      "    <urn:CallOptions>\n"
      "      <urn:client>";
  body += escapeXml(clientId);
  body +=
      "</urn:client>\n"
      "      <urn:defaultNamespace>sf</urn:defaultNamespace>\n"
      "    </urn:CallOptions>\n"
      "  </env:Header>\n"
      "  <env:Body>\n"
      "    <n1:login xmlns:n1=\"urn:partner.soap.sforce.com\">\n"
      "      <n1:username>";
  body += escapeXml(userName);
  body += "</n1:username>\n      <n1:password>";
  body += escapeXml(password);
  body += escapeXml(securityToken);
  body +=
      "</n1:password>\n"
      "    </n1:login>\n"
      "  </env:Body>\n"
      "</env:Envelope>\n";
  return body;
}

std::string instanceUrlOf(std::string_view serverUrl) {
  if (!checkUrl(serverUrl).ok()) return std::string(kUnparsableInstanceUrl);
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
  if (localName(root.name()) != "Envelope") {
    return Failure{"expected element <Envelope> but have <" + std::string(root.name()) + ">"};
  }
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

Status login(Session& session, std::string_view userName, std::string_view password,
             std::string_view securityToken) {
  HttpRequest request;
  request.method = "POST";
  request.url = session.baseUrl + "/services/Soap/u/" + session.apiVersion;
  request.headers = {{"Content-Type", "text/xml"}, {"charset", "UTF-8"}, {"SOAPAction", "login"}};
  request.body = loginBody(session.clientId, userName, password, securityToken);
  request.hasBody = true;

  Result<HttpResponse> sent = sendSignIn(request);
  if (!sent.ok()) return Failure{std::move(sent.error)};
  const HttpResponse& response = *sent.value;
  if (response.status != 200) {
    logFailure("request failed,", std::to_string(response.status));
    return Failure{std::string(kGeneralFailure)};
  }
  if (!response.readError.empty()) {
    logFailure("error occurred reading response data,", response.readError);
  }
  Status parsed = parseLoginResponse(response.body, session);
  if (!parsed.ok()) {
    logFailure("error occurred parsing login response,", parsed.error);
    return parsed;
  }
  if (!keepsHttps(session.baseUrl, session.instanceUrl)) {
    logFailure("refusing the login answer, its serverUrl is not HTTPS:",
               quoteForLog(session.instanceUrl));
    session.sessionId.clear();
    return Failure{std::string(kInsecureInstance)};
  }
  logLine({"User", session.user.userName, "authenticated."});
  return {};
}

std::string tokenUrlOf(std::string_view baseUrl) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.remove_suffix(1);
  return std::string(baseUrl) + "/services/oauth2/token";
}

std::string clientCredentialsBody(std::string_view clientId, std::string_view clientSecret) {
  return "grant_type=client_credentials&client_id=" + escapeFormValue(clientId) +
         "&client_secret=" + escapeFormValue(clientSecret);
}

std::string jwtBearerBody(std::string_view assertion) {
  // The grant type as Salesforce documents it: its colons need no escape in a form value.
  return "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" +
         escapeFormValue(assertion);
}

Result<TokenAnswer> decodeTokenAnswer(std::string_view body) {
  Result<JsonCursor> top = answerOfKind(body, JsonKind::Object, "token response");
  if (!top.ok()) return Failure{std::move(top.error)};
  JsonCursor& c = *top.value;
  TokenAnswer answer;
  std::string scratch;
  c.forEachMember(scratch, [&](std::string_view key) {
    std::string* member = key == "access_token"        ? &answer.accessToken
                          : key == "instance_url"      ? &answer.instanceUrl
                          : key == "error"             ? &answer.error
                          : key == "error_description" ? &answer.errorDescription
                                                       : nullptr;
    if (member != nullptr) *member = textOrEmpty(c);
  });
  return answer;
}

bool keepsHttps(std::string_view signInUrl, std::string_view instanceUrl) {
  // Every REST call carries the session: a sign-in made over HTTPS never sends it in clear text.
  return !startsWithNoCase(signInUrl, "https:") || instanceUrl.starts_with("https://");
}

Status sessionFromTokenAnswer(std::string_view body, Session& session) {
  Result<TokenAnswer> decoded = decodeTokenAnswer(body);
  if (!decoded.ok()) return Failure{std::move(decoded.error)};
  TokenAnswer& answer = *decoded.value;
  if (answer.accessToken.empty()) return Failure{"no access_token in the answer"};
  if (answer.instanceUrl.empty()) return Failure{"no instance_url in the answer"};
  const std::optional<HttpOrigin> instance = httpOriginOf(answer.instanceUrl);
  if (!instance) {
    return Failure{"instance_url " + quoteForLog(answer.instanceUrl) + " is no http(s) URL"};
  }
  session.sessionId = std::move(answer.accessToken);
  session.instanceUrl = instance->origin;
  return {};
}

Status loginClientCredentials(Session& session, std::string_view tokenUrl,
                              std::string_view clientId, std::string_view clientSecret) {
  return requestToken(session, tokenUrl, clientCredentialsBody(clientId, clientSecret));
}

Status loginJwtBearer(Session& session, std::string_view tokenUrl, std::string_view assertion) {
  return requestToken(session, tokenUrl, jwtBearerBody(assertion));
}

Record makeRecord(Session& session, std::string_view objectType) {
  Record record;
  record.session = &session;
  // Room for a whole record of the program's or a read-back without growing.
  record.text.reserve(1024);
  record.fields.reserve(32);
  storeField(record, "attributes", [objectType](std::string& out) {
    out += "{\"type\":";
    appendJsonString(out, objectType);
    out += ",\"url\":\"\"}";
  });
  return record;
}

void setField(Record& record, std::string_view name, std::string_view text) {
  storeField(record, name, [text](std::string& out) { appendJsonString(out, text); });
}

void setField(Record& record, std::string_view name, const char* text) {
  setField(record, name, std::string_view(text));
}

void setField(Record& record, std::string_view name, bool value) {
  storeField(record, name, [value](std::string& out) { appendJsonBool(out, value); });
}

std::optional<std::string_view> fieldJson(const Record& record, std::string_view name) {
  const std::size_t at = slotIndex(record, name);
  if (at == record.fields.size() || nameOf(record, record.fields[at]) != name) return std::nullopt;
  return jsonOf(record, record.fields[at]);
}

std::vector<FieldView> fieldViews(const Record& record) {
  std::vector<FieldView> views;
  views.reserve(record.fields.size());
  for (const FieldSlot& slot : record.fields) {
    views.push_back(FieldView{nameOf(record, slot), jsonOf(record, slot)});
  }
  return views;
}

std::string fieldText(const Record& record, std::string_view name) {
  const std::optional<std::string_view> json = fieldJson(record, name);
  return json ? textOfJson(*json) : std::string();
}

std::string recordId(const Record& record) { return fieldText(record, "Id"); }

std::string recordType(const Record& record) {
  const std::optional<std::string_view> attributes = fieldJson(record, "attributes");
  if (!attributes || attributes->empty() || attributes->front() != '{') return {};
  // Our own compact text: a checked object, so the cursor can trust its structure.
  JsonCursor c(*attributes);
  std::string scratch;
  std::string type;
  c.forEachMember(scratch, [&](std::string_view key) {
    if (key == "type") type = textOrEmpty(c);
  });
  return type;
}

std::string recordBody(const Record& record) {
  std::string out;
  out.reserve(sentFieldsSize(record) + 2);
  out += '{';
  appendSentFields(out, record, true);
  out += '}';
  return out;
}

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

Result<QueryPage> parseQueryPage(std::string_view body, Session& session) {
  Result<JsonCursor> top = answerOfKind(body, JsonKind::Object, "query response");
  if (!top.ok()) return Failure{std::move(top.error)};
  JsonCursor& c = *top.value;
  QueryPage page;
  std::string scratch;
  // A repeated member counts once, with its last value: the records are read after the scan.
  std::optional<JsonCursor> records;
  c.forEachMember(scratch, [&](std::string_view key) {
    if (key == "done") {
      // Anything but false leaves the page done.
      page.done = c.kind() != JsonKind::Boolean || c.readBoolean();
    } else if (key == "totalSize") {
      page.totalSize = wholeNumberOrNothing(c);
    } else if (key == "nextRecordsUrl") {
      page.nextRecordsUrl = textOrEmpty(c);
    } else if (key == "records") {
      records = c;
    }
  });
  if (!records || records->kind() == JsonKind::Null) return page;
  if (records->kind() != JsonKind::Array) {
    return Failure{wrongKind("query response records", records->kind(), JsonKind::Array)};
  }
  std::string error;
  records->forEachElement([&] {
    if (records->kind() != JsonKind::Object) {
      error = wrongKind("query response record", records->kind(), JsonKind::Object);
      return false;
    }
    Record& record = page.records.emplace_back();
    record.session = &session;
    readMembers(*records, record, scratch);
    return true;
  });
  if (!error.empty()) return Failure{std::move(error)};
  return page;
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

Result<CreateAnswer> decodeCreateAnswer(std::string_view body) {
  if (Result<std::size_t> checked = checkJson(body); !checked.ok()) {
    return Failure{std::move(checked.error)};
  }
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
      id = c;
    } else if (key == "success") {
      success = c;
    }
  });
  CreateAnswer answer;
  if (id && id->kind() != JsonKind::Null) {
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
  readMembers(c, record, scratch);
  return {};
}

bool createRecord(Record& record) {
  Session& session = *record.session;
  Result<std::string> answer =
      crmRequest(session, "POST", resourceUrl(session, sobjectPath(record)), recordBody(record));
  if (!answer.ok()) {
    logFailure("failed to process http request,", answer.error);
    return false;
  }
  Result<CreateAnswer> created = decodeCreateAnswer(*answer.value);
  if (!created.ok()) {
    logFailure("failed to process response data,", created.error);
    return false;
  }
  if (!created.value->success || created.value->id.empty()) {
    logLine({kClientTag, "unsuccessful"});
    return false;
  }
  setField(record, "Id", created.value->id);
  return true;
}

bool updateRecord(Record& record) {
  const std::string id = recordId(record);
  if (id.empty()) return false;
  Session& session = *record.session;
  Result<std::string> answer = crmRequest(
      session, "PATCH", resourceUrl(session, sobjectPath(record) + escapePathSegment(id)),
      recordBody(record));
  if (!answer.ok()) {
    logFailure("failed to process http request,", answer.error);
    return false;
  }
  logLine({*answer.value});
  return true;
}

bool readRecord(Record& record, std::string_view id) {
  Session& session = *record.session;
  Result<std::string> answer =
      crmRequest(session, "GET", resourceUrl(session, sobjectPath(record) + escapePathSegment(id)),
                 std::nullopt);
  if (!answer.ok()) {
    logFailure("http request failed,", answer.error);
    return false;
  }
  if (Status decoded = decodeReadAnswer(*answer.value, record); !decoded.ok()) {
    logFailure("json decode failed,", decoded.error);
    return false;
  }
  return true;
}

std::string collectionBody(const std::vector<Record>& records, bool withId) {
  std::size_t size = 40;
  for (const Record& record : records) size += sentFieldsSize(record) + 80;
  std::string out;
  out.reserve(size);
  out += "{\"allOrNone\":false,\"records\":[";
  for (const Record& record : records) {
    if (&record != &records.front()) out += ',';
    out += "{\"attributes\":{\"type\":";
    appendJsonString(out, recordType(record));
    out += '}';
    if (withId) {
      out += ",\"id\":";
      appendJsonString(out, recordId(record));
    }
    appendSentFields(out, record, false);
    out += '}';
  }
  out += "]}";
  return out;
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
    SaveResult& result = results.emplace_back();
    // A member of the wrong kind is read on to the end of the result; the last such one is told.
    c.forEachMember(scratch, [&](std::string_view key) {
      const JsonKind kind = c.kind();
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
        result.errors = errorsText(c, scratch);
      }
    });
    return !error;
  });
  if (error) return Failure{std::move(*error)};
  return results;
}

Result<std::vector<SaveResult>> createRecords(Session& session,
                                              const std::vector<Record>& records) {
  return saveRecords(session, "POST", records, false);
}

Result<std::vector<SaveResult>> updateRecords(Session& session,
                                              const std::vector<Record>& records) {
  return saveRecords(session, "PATCH", records, true);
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
      records.emplace_back();
    } else if (c.kind() == JsonKind::Object) {
      Record& record = records.emplace_back(Record{}).value();
      record.session = &session;
      readMembers(c, record, scratch);
    } else {
      wrong = c.kind();
      return false;
    }
    return true;
  });
  if (wrong) {
    return Failure{wrongKind("retrieved record", *wrong, JsonKind::Object)};
  }
  return records;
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
