// The CRM fake: SOAP partner login, SOQL query with continuation, sObject
// create/read/update/delete and sObject Collections create/update/retrieve/delete. The OAuth 2.0
// token endpoint is in crm_oauth.cpp.
#include "fake_state.hpp"
#include "seed.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string_view>
#include <strings.h>

namespace fakes {
namespace {

using nlohmann::json;

// Answers CRM requests from records held in SandboxState. handleCrm routes by path: token and SOAP
// sign-in come first and need no session, while REST calls pass the usage limit and then the
// session check before they reach query, collections or the single-record code. A query copies the
// object's ids into a cursor, and queryPage reads the records afresh for each page. Creates go
// through crmInsert and deletes through deleteStored, which both update an object's record map and
// its order list. Collection calls check all elements before they change any.
constexpr const char* kSfJson = "application/json;charset=UTF-8";
constexpr const char* kOrgId = kCrmOrgId;
constexpr const char* kUserId = kCrmUserId;

// Used on names and ids taken from a path or a query, so a slash, a space or a dot makes them
// invalid. The cast matters: isalnum is undefined for negative char values.
bool isIdentifier(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// "SELECT <fields> FROM <object>", keywords in any case; false when it has another shape.
bool parseSelect(const std::string& soql, std::string& fields, std::string& object) {
  std::string text = trim(soql);
  // Keywords are searched in the upper-case copy; both texts have the same length, so a position
  // found there also cuts the original.
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.size() < 7 || upper.compare(0, 6, "SELECT") != 0 ||
      !std::isspace(static_cast<unsigned char>(upper[6]))) {
    return false;
  }
  size_t from = std::string::npos;
  // The last FROM with white space on both sides wins. In "SELECT Id FROM Account" it is at 10, so
  // fields is cut from 6 for 4 characters and object from 14 on.
  for (size_t i = upper.find("FROM"); i != std::string::npos; i = upper.find("FROM", i + 1)) {
    if (i > 6 && std::isspace(static_cast<unsigned char>(upper[i - 1])) && i + 4 < upper.size() &&
        std::isspace(static_cast<unsigned char>(upper[i + 4]))) {
      from = i;
    }
  }
  if (from == std::string::npos) return false;
  fields = trim(text.substr(6, from - 6));
  object = trim(text.substr(from + 4));
  // A WHERE clause or another tail stays in object and fails the identifier test. fields and
  // object may be filled in even when the result is false.
  return !fields.empty() && isIdentifier(object);
}

// A value as the CRM stores it: an empty text as null, and a date-time in its own form, in UTC
// to the millisecond (2025-02-13T10:04:18.000+0000). Other values as sent.
json storedValue(json value) {
  if (!value.is_string()) return value;
  const std::string text = value.get<std::string>();
  if (text.empty()) return nullptr;
  static const std::regex kDateTime(
      R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:[.,](\d+))?(Z|([+-])(\d{2}):(\d{2})))");
  std::smatch m;
  // The whole text must match, so a date without a time is kept as sent.
  if (!std::regex_match(text, m, kDateTime)) return value;
  std::tm civil{};
  civil.tm_year = std::stoi(m[1]) - 1900;
  civil.tm_mon = std::stoi(m[2]) - 1;
  civil.tm_mday = std::stoi(m[3]);
  civil.tm_hour = std::stoi(m[4]);
  civil.tm_min = std::stoi(m[5]);
  civil.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, whatever the local time zone; mktime would not.
  long long seconds = timegm(&civil);
  if (m[9].matched) {
    // A time ahead of UTC is moved back: 11:04:18+01:00 has an offset of 3600 seconds and becomes
    // 10:04:18. Group 9 is unset for Z, which needs no shift.
    const long long offset = std::stoll(m[10]) * 3600 + std::stoll(m[11]) * 60;
    seconds -= m[9] == "+" ? offset : -offset;
  }
  // Padded here and cut to three digits below: .5 becomes 5000 and then 500, while .123987 gives
  // 123, cut and not rounded.
  const std::string fraction = m[7].matched ? m[7].str() + "000" : "000";
  const std::time_t utcSeconds = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&utcSeconds, &utc);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%s+0000", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                fraction.substr(0, 3).c_str());
  return out;
}

// The body is an array holding one error object. This only fills in the answer, so callers must
// return afterwards.
void sfError(httplib::Response& res, int status, const std::string& code,
             const std::string& message) {
  res.status = status;
  res.set_content(json::array({{{"message", message}, {"errorCode", code}}}).dump(), kSfJson);
}

// The request body as a JSON object, or false after answering 400 as Salesforce does.
bool objectBody(const httplib::Request& req, httplib::Response& res, json& fields) {
  fields = json::parse(req.body, nullptr, false);
  if (fields.is_discarded() || !fields.is_object()) {
    sfError(res, 400, "JSON_PARSER_ERROR", "The request body is not a JSON object.");
    return false;
  }
  return true;
}

// Text of the first element, in document order, with that local name whatever its prefix;
// false when the body is no XML or holds no such element.
bool elementText(const pugi::xml_document& doc, std::string_view local, std::string& out) {
  const pugi::xml_node found = doc.find_node([local](const pugi::xml_node& node) {
    std::string_view name = node.name();
    const size_t colon = name.find(':');
    // Drops the namespace prefix: urn:username is compared as username.
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return node.type() == pugi::node_element && name == local;
  });
  if (!found) return false;
  out = found.text().get();
  return true;
}

void login(SandboxState& st, const httplib::Request& req, httplib::Response& res,
           const std::string& version) {
  pugi::xml_document doc;
  std::string user;
  std::string password;
  const bool found = doc.load_buffer(req.body.data(), req.body.size()) &&
                     elementText(doc, "username", user) && elementText(doc, "password", password);
  // The client sends password and security token as one string: with pw and tok, only pwtok
  // passes.
  if (!found || user != st.opt.sfUser || password != st.opt.sfPassword + st.opt.sfToken) {
    // SOAP 1.1 sends faults with status 500, even for wrong credentials.
    res.status = 500;
    res.set_content(
        R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:sf="urn:fault.partner.soap.sforce.com" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><soapenv:Fault><faultcode>sf:INVALID_LOGIN</faultcode><faultstring>INVALID_LOGIN: Invalid username, password, security token; or user locked out.</faultstring><detail><sf:LoginFault xsi:type="sf:LoginFault"><sf:exceptionCode>INVALID_LOGIN</sf:exceptionCode><sf:exceptionMessage>Invalid username, password, security token; or user locked out.</sf:exceptionMessage></sf:LoginFault></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>)",
        "text/xml;charset=UTF-8");
    return;
  }
  // This registers the session in st.sessions, where handleCrm looks it up on later REST calls.
  std::string session = crmNewSession(st);
  std::string base = st.baseURL(Service::Crm);
  // serverUrl is built from the instance address, which may differ from the address of this
  // sign-in service.
  std::string instance = crmInstance(st);
  std::string u = xmlEscape(user);
  std::string body =
      std::string(
          R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns="urn:partner.soap.sforce.com" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><loginResponse><result><metadataServerUrl>)") +
      base + "/services/Soap/m/" + xmlEscape(version) + "/" + kOrgId +
      "</metadataServerUrl><passwordExpired>false</passwordExpired><sandbox>true</"
      "sandbox><serverUrl>" +
      xmlEscape(instance) + "/services/Soap/u/" + xmlEscape(version) + "/" + kOrgId +
      "</serverUrl><sessionId>" + xmlEscape(session) + "</sessionId><userId>" + kUserId +
      "</userId><userInfo><accessibilityMode>false</accessibilityMode><currencySymbol>€</"
      "currencySymbol><orgDefaultCurrencyIsoCode>EUR</"
      "orgDefaultCurrencyIsoCode><organizationId>" +
      kOrgId +
      "</organizationId><organizationMultiCurrency>false</"
      "organizationMultiCurrency><organizationName>Quillmere Sandbox</"
      "organizationName><sessionSecondsValid>7200</sessionSecondsValid><userEmail>" +
      u + "</userEmail><userFullName>Sandbox User</userFullName><userId>" + kUserId +
      "</userId><userLanguage>fr</userLanguage><userLocale>fr_FR</userLocale><userName>" + u +
      "</userName><userTimeZone>Europe/Paris</userTimeZone><userType>Standard</userType></"
      "userInfo></result></loginResponse></soapenv:Body></soapenv:Envelope>";
  res.set_content(body, "text/xml;charset=UTF-8");
}

std::string recordURL(const std::string& version, const std::string& object,
                      const std::string& id) {
  return "/services/data/v" + version + "/sobjects/" + object + "/" + id;
}

json withAttributes(const json& record, const std::string& version, const std::string& object) {
  json out = {
      {"attributes",
       {{"type", object}, {"url", recordURL(version, object, record.value("Id", std::string()))}}}};
  for (auto& [k, v] : record.items()) {
    if (k != "attributes") out[k] = v;
  }
  return out;
}

// Writes the page that starts at offset. The cursor fixes which ids are listed and in what order;
// field values come from the store as it is now, so a later page shows changes made since the
// query.
void queryPage(SandboxState& st, httplib::Response& res, const std::string& version,
               const std::string& locator, const QueryCursor& cursor, size_t offset) {
  const CrmObject& obj = st.crm[cursor.object];
  size_t page = st.opt.crmPageSize > 0 ? static_cast<size_t>(st.opt.crmPageSize) : 2000;
  // With 4500 ids and pages of 2000, offsets 0, 2000 and 4000 end at 2000, 4000 and 4500, and the
  // last page is done. An offset past the end gives a finished page without records.
  size_t end = std::min(cursor.ids.size(), offset + page);
  // Written as text, members in the order a dump of the same tree gives them: a page of
  // thousands of records is not built as a tree first.
  std::vector<std::string> keys = cursor.fields;
  keys.emplace_back("attributes");
  std::sort(keys.begin(), keys.end());
  // A field named twice in the query is written once, since an object's keys should not repeat.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const std::string type = json(cursor.object).dump();
  std::string out = end >= cursor.ids.size() ? "{\"done\":true," : "{\"done\":false,";
  // The suffix after the last dash is the offset handleCrm reads back when the client follows this
  // address.
  if (end < cursor.ids.size()) {
    out.append("\"nextRecordsUrl\":")
        .append(json("/services/data/v" + version + "/query/" + locator + "-" + std::to_string(end))
                    .dump())
        .append(",");
  }
  out += "\"records\":[";
  for (size_t i = offset; i < end; ++i) {
    auto it = obj.records.find(cursor.ids[i]);
    // Deleted since the query ran: the record is left out, though totalSize still counts it.
    if (it == obj.records.end()) continue;
    // A finished record ends in a brace, so only the first one written finds the opening bracket
    // here.
    if (out.back() != '[') out += ',';
    // The first key is preceded by the opening brace, later ones by a comma. keys holds at least
    // attributes, so the brace is always written.
    char separator = '{';
    for (const std::string& key : keys) {
      out.append(1, separator).append(json(key).dump()).append(":");
      separator = ',';
      if (key == "attributes") {
        out.append("{\"type\":")
            .append(type)
            .append(",\"url\":")
            .append(json(recordURL(version, cursor.object, cursor.ids[i])).dump())
            .append("}");
        continue;
      }
      const auto value = it->second.find(key);
      // A field the record lacks is given as null. The lookup is case-sensitive.
      out.append(value != it->second.end() ? value->dump() : "null");
    }
    out += '}';
  }
  out.append("],\"totalSize\":").append(std::to_string(cursor.ids.size())).append("}");
  res.set_content(out, kSfJson);
}

// Parses the SELECT, checks object and fields, then sends the first page and stores the cursor.
// Nothing is kept in st when a check fails.
void query(SandboxState& st, const httplib::Request& req, httplib::Response& res,
           const std::string& version) {
  std::string soql = req.get_param_value("q");
  std::string fields;
  std::string object;
  if (!parseSelect(soql, fields, object)) {
    sfError(res, 400, "MALFORMED_QUERY", "unexpected token: '" + soql + "'");
    return;
  }
  // find, not operator[], so an unknown name does not create an object.
  auto objIt = st.crm.find(object);
  if (objIt == st.crm.end()) {
    sfError(res, 400, "INVALID_TYPE",
            "\n" + soql + "\n^\nERROR at Row:1:Column:1\nsObject type '" + object +
                "' is not supported. If you are attempting to use a custom object, be sure to "
                "append the '__c' after the entity name. Please reference your WSDL or the "
                "describe call for the appropriate names.");
    return;
  }
  // These four are matched in any case but kept in this spelling, because queryPage looks keys up
  // exactly.
  static const std::array<const char*, 4> kKnown = {"Name", "Id", "ExternalId__c", "Compte__c"};
  QueryCursor cursor;
  cursor.object = object;
  size_t start = 0;
  // The bound includes the end, so a trailing comma yields one last empty name, which is refused
  // as an invalid field.
  while (start <= fields.size()) {
    size_t comma = fields.find(',', start);
    std::string f = fields.substr(start, comma == std::string::npos ? comma : comma - start);
    size_t a = f.find_first_not_of(" \t");
    size_t b = f.find_last_not_of(" \t");
    f = a == std::string::npos ? std::string() : f.substr(a, b - a + 1);
    std::string canonical;
    for (const char* k : kKnown) {
      if (strcasecmp(k, f.c_str()) == 0) canonical = k;
    }
    // A custom field: the objects' fields are the ones the job writes, whatever their case.
    if (canonical.empty() && f.size() > 3 && isIdentifier(f) &&
        strcasecmp(f.c_str() + f.size() - 3, "__c") == 0) {
      canonical = f;
    }
    if (canonical.empty()) {
      sfError(res, 400, "INVALID_FIELD",
              "\n" + soql + "\n^\nERROR at Row:1:Column:1\nNo such column '" + f + "' on entity '" +
                  object +
                  "'. If you are attempting to use a custom field, be sure to append the '__c' "
                  "after the custom field name. Please reference your WSDL or the describe call "
                  "for the appropriate names.");
      return;
    }
    cursor.fields.push_back(std::move(canonical));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A copy of the ids: records inserted later do not join a query already under way.
  cursor.ids = objIt->second.order;
  std::string locator = crmId("01g", ++st.locatorCounter);
  // The page is written before the cursor is moved into the map; after the move its contents could
  // not be relied on.
  queryPage(st, res, version, locator, cursor, 0);
  st.cursors[locator] = std::move(cursor);
}

// sObject Collections exist from API version 42.0 on.
bool hasCollections(const std::string& version) {
  // Text that is no number reads as 0 and so counts as too old.
  return std::strtod(version.c_str(), nullptr) >= 42.0;
}

// One failed element of a collection answer. It carries no id; collectionDelete adds one itself.
json saveError(const std::string& code, const std::string& message) {
  return {{"success", false},
          {"errors",
           json::array({{{"statusCode", code}, {"message", message}, {"fields", json::array()}}})}};
}

// The element's value under that name, Salesforce's names being case-insensitive; or nullptr.
const json* member(const json& element, const char* name) {
  // element must be an object, as key() throws for arrays. The pointer returned points into
  // element and lasts only as long as it does.
  for (auto it = element.begin(); it != element.end(); ++it) {
    if (strcasecmp(it.key().c_str(), name) == 0) return &it.value();
  }
  return nullptr;
}

// POST (create) or PATCH (update) of /composite/sobjects: one result per element, in order.
void collectionSave(SandboxState& st, const httplib::Request& req, httplib::Response& res,
                    bool create) {
  json body;
  if (!objectBody(req, res, body)) return;
  const json* records = member(body, "records");
  if (records == nullptr || !records->is_array()) {
    sfError(res, 400, "JSON_PARSER_ERROR", "The request body needs a records array.");
    return;
  }
  if (records->size() > 200) {
    sfError(res, 400, "EXCEEDED_ID_LIMIT",
            "record limit reached. cannot submit more than 200 records into this call");
    return;
  }
  const json* allOrNone = member(body, "allOrNone");
  const bool rollBackAll =
      allOrNone != nullptr && allOrNone->is_boolean() && allOrNone->get<bool>();
  const BatchStep step = create ? BatchStep::CrmCreate : BatchStep::CrmUpdate;
  // Null marks an element with no failure so far; the second loop relies on this to find those
  // still to write.
  std::vector<json> results(records->size());
  std::set<std::string> named;
  bool anyFailed = false;
  // First pass: checks alone, without touching a record, so an all-or-none request can still be
  // turned down whole.
  for (size_t i = 0; i < records->size(); ++i) {
    const json& element = (*records)[i];
    auto fail = [&](const std::string& code, const std::string& message) {
      results[i] = saveError(code, message);
      anyFailed = true;
    };
    const json* attributes = element.is_object() ? member(element, "attributes") : nullptr;
    const json* type =
        attributes != nullptr && attributes->is_object() ? member(*attributes, "type") : nullptr;
    if (type == nullptr || !type->is_string()) {
      fail("INVALID_TYPE", "sObject type not specified in attributes");
      continue;
    }
    // Checked with count first, because operator[] below would create the missing object.
    if (st.crm.count(type->get<std::string>()) == 0) {
      fail("INVALID_TYPE", "sObject type '" + type->get<std::string>() + "' is not supported.");
      continue;
    }
    const CrmObject& obj = st.crm[type->get<std::string>()];
    const json* id = member(element, "Id");
    if (create && id != nullptr) {
      fail("INVALID_FIELD", "cannot specify Id in an insert call");
      continue;
    }
    if (!create) {
      if (id == nullptr || !id->is_string()) {
        fail("MISSING_ARGUMENT", "Id not specified in an update call");
        continue;
      }
      if (obj.records.count(id->get<std::string>()) == 0) {
        fail("INVALID_CROSS_REFERENCE_KEY", "invalid cross reference id");
        continue;
      }
      // The first element with an id stands; a second one for the same record fails.
      if (!named.insert(id->get<std::string>()).second) {
        fail("INVALID_FIELD", "Duplicate id in list: " + id->get<std::string>());
        continue;
      }
    }
    const json* external = member(element, "ExternalId__c");
    // A planned fault is looked up last, so elements that already failed do not use it up.
    if (external != nullptr && external->is_string()) {
      if (const std::optional<ElementFault> f =
              elementFault(st, step, external->get<std::string>())) {
        fail(f->code, f->message);
      }
    }
  }
  // Second pass: writes the elements without a failure. Without allOrNone, failed elements do not
  // hold back the others.
  for (size_t i = 0; i < records->size(); ++i) {
    if (!results[i].is_null()) continue;
    if (rollBackAll && anyFailed) {
      results[i] = saveError("ALL_OR_NONE_OPERATION_ROLLED_BACK",
                             "Record rolled back because not all records were valid and the "
                             "request was using AllOrNone header");
      continue;
    }
    json fields = (*records)[i];
    const std::string type = (*member(fields, "attributes"))["type"].get<std::string>();
    CrmObject& obj = st.crm[type];
    if (create) {
      fields.erase("Name");  // an auto-number: Salesforce gives it
      const std::string newId = crmInsert(st, obj, type, std::move(fields));
      obj.created += 1;
      results[i] = {{"id", newId}, {"success", true}, {"errors", json::array()}};
      continue;
    }
    const std::string id = member(fields, "Id")->get<std::string>();
    json& stored = obj.records[id];
    for (auto& [k, v] : fields.items()) {
      // Members not named in the update keep their stored value. Name is an auto-number and stays
      // out of reach of an update.
      if (k != "attributes" && strcasecmp(k.c_str(), "Id") != 0 && k != "Name") {
        stored[k] = storedValue(v);
      }
    }
    obj.patched.insert(id);
    results[i] = {{"id", id}, {"success", true}, {"errors", json::array()}};
  }
  // No error status is set even when elements failed; clients must read each result.
  res.set_content(json(results).dump(), kSfJson);
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty items are dropped, so "a,,b," gives a and b. When no comma is left, start ends one past
  // the size and stops the loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = trim(list.substr(start, comma - start));
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// GET /composite/sobjects/<object>?ids=...&fields=...: one record or null per id, in order.
void collectionRetrieve(SandboxState& st, const httplib::Request& req, httplib::Response& res,
                        const std::string& version, const std::string& objectName) {
  auto objIt = st.crm.find(objectName);
  if (!isIdentifier(objectName) || objIt == st.crm.end()) {
    sfError(res, 400, "INVALID_TYPE", "sObject type '" + objectName + "' is not supported.");
    return;
  }
  const std::vector<std::string> ids = splitList(req.get_param_value("ids"));
  const std::vector<std::string> fields = splitList(req.get_param_value("fields"));
  if (ids.empty() || fields.empty()) {
    sfError(res, 400, "MISSING_ARGUMENT", "ids and fields are both required");
    return;
  }
  if (ids.size() > 2000) {
    sfError(res, 400, "EXCEEDED_ID_LIMIT", "cannot retrieve more than 2000 records");
    return;
  }
  json out = json::array();
  for (const std::string& id : ids) {
    auto rec = objIt->second.records.find(id);
    if (rec == objIt->second.records.end()) {
      // An unknown id still takes a place, so that answers line up with the ids asked for.
      out.push_back(nullptr);
      continue;
    }
    // Read by find: GCC 12 sees a null dereference in value() once this function is inlined.
    const auto external = rec->second.find("ExternalId__c");
    const std::string externalId = external != rec->second.end() && external->is_string()
                                       ? external->get_ref<const std::string&>()
                                       : std::string();
    // Planned faults are keyed by the record's external id, not by the Id in the request.
    const std::optional<ElementFault> f = elementFault(st, BatchStep::CrmRetrieve, externalId);
    // A fault without keepRecord makes the record look missing.
    if (f && !f->keepRecord) {
      out.push_back(nullptr);
      continue;
    }
    json record = {
        {"attributes", {{"type", objectName}, {"url", recordURL(version, objectName, id)}}},
        {"Id", id}};
    for (const std::string& field : fields) {
      if (strcasecmp(field.c_str(), "Id") == 0) continue;
      record[field] = rec->second.contains(field) ? rec->second[field] : json();
    }
    // With keepRecord the record is returned, but its Name reads as null.
    if (f) record["Name"] = nullptr;
    out.push_back(std::move(record));
  }
  res.set_content(out.dump(), kSfJson);
}

// The object and stored record an Id names, whatever the object; false when none holds it.
bool findRecord(SandboxState& st, const std::string& id, CrmObject*& object) {
  // Searches the objects one by one, since a collection delete gives ids without their type.
  // object is set only when the result is true.
  for (auto& [name, obj] : st.crm) {
    if (obj.records.count(id) != 0) {
      object = &obj;
      return true;
    }
  }
  return false;
}

bool wasDeleted(const SandboxState& st, const std::string& id) {
  return std::any_of(st.crm.begin(), st.crm.end(),
                     [&](const auto& entry) { return entry.second.deleted.count(id) != 0; });
}

// Moves the id from records and order to deleted, so later requests can be told it was deleted.
// The id must still be in order, because erasing at end() is undefined.
void deleteStored(CrmObject& obj, const std::string& id) {
  obj.records.erase(id);
  obj.order.erase(std::find(obj.order.begin(), obj.order.end(), id));
  obj.deleted.insert(id);
}

// DELETE /composite/sobjects?ids=...&allOrNone=...: one result per id, in order.
void collectionDelete(SandboxState& st, const httplib::Request& req, httplib::Response& res) {
  const std::vector<std::string> ids = splitList(req.get_param_value("ids"));
  if (ids.empty()) {
    sfError(res, 400, "MISSING_ARGUMENT", "ids is required");
    return;
  }
  if (ids.size() > 200) {
    sfError(res, 400, "EXCEEDED_ID_LIMIT",
            "record limit reached. cannot submit more than 200 records into this call");
    return;
  }
  const bool rollBackAll = req.get_param_value("allOrNone") == "true";
  json results = json::array();
  // Matches are collected first and deleted after the loop, when it is known whether the request
  // must be rolled back.
  std::vector<std::pair<CrmObject*, std::string>> found;
  bool anyFailed = false;
  for (const std::string& id : ids) {
    CrmObject* obj = nullptr;
    if (findRecord(st, id, obj)) {
      found.emplace_back(obj, id);
      results.push_back({{"id", id}, {"success", true}, {"errors", json::array()}});
      continue;
    }
    anyFailed = true;
    results.push_back(wasDeleted(st, id)
                          ? saveError("ENTITY_IS_DELETED", "entity is deleted")
                          : saveError("INVALID_CROSS_REFERENCE_KEY", "invalid cross reference id"));
    results.back()["id"] = id;
  }
  // Rolling back means deleting nothing: results already marked as successes are rewritten as
  // errors, and these no longer carry an id.
  if (rollBackAll && anyFailed) {
    for (json& result : results) {
      if (result["success"].get<bool>()) {
        result = saveError("ALL_OR_NONE_OPERATION_ROLLED_BACK",
                           "Record rolled back because not all records were valid and the "
                           "request was using AllOrNone header");
      }
    }
  } else {
    for (auto& [obj, id] : found) deleteStored(*obj, id);
  }
  res.set_content(results.dump(), kSfJson);
}

// Saves and deletes take no object name in the path, a retrieve needs one; other combinations end
// in 405.
void collections(SandboxState& st, const httplib::Request& req, httplib::Response& res,
                 const std::string& version, const std::string& objectName) {
  if (!hasCollections(version)) {
    sfError(res, 404, "NOT_FOUND", "The requested resource does not exist");
    return;
  }
  if (objectName.empty() && (req.method == "POST" || req.method == "PATCH")) {
    collectionSave(st, req, res, req.method == "POST");
    return;
  }
  if (!objectName.empty() && req.method == "GET") {
    collectionRetrieve(st, req, res, version, objectName);
    return;
  }
  if (objectName.empty() && req.method == "DELETE") {
    collectionDelete(st, req, res);
    return;
  }
  sfError(res, 405, "METHOD_NOT_ALLOWED", "HTTP Method '" + req.method + "' not allowed.");
}

}  // namespace

// Looks up a planned fault for this step and id, and uses up one of its times. With times at 2,
// the first call leaves 1, the second removes the entry and the third finds nothing. A fault whose
// times starts at 0 or below is not used up.
std::optional<ElementFault> elementFault(SandboxState& st, BatchStep step, const std::string& id) {
  auto it = st.elementFaults.find({step, id});
  if (it == st.elementFaults.end()) return std::nullopt;
  ElementFault fault = it->second;
  if (it->second.times > 0 && --it->second.times == 0) st.elementFaults.erase(it);
  return fault;
}

std::string crmNewSession(SandboxState& st) {
  long n = ++st.sessionCounter;
  char token[80];
  // The counter makes each token differ; the mask keeps the second part within eight hex digits.
  std::snprintf(token, sizeof token, "%s!AQ4AQSandbox%08lx%08lx", kOrgId,
                static_cast<unsigned long>(n), (n * 2654435761UL) & 0xffffffffUL);
  // A configured id replaces the generated token, so several sign-ins can give the same session.
  std::string session = st.opt.sfSessionId.empty() ? std::string(token) : st.opt.sfSessionId;
  st.sessions.insert(session);
  // Resets the request count, which matters when the same id is issued again after it expired.
  st.sessionRequests.erase(session);
  return session;
}

std::string crmInstance(const SandboxState& st) {
  return st.opt.crmInstanceURL.empty() ? st.baseURL(Service::Crm) : st.opt.crmInstanceURL;
}

// Returns the object with that name and creates it, with its id and name prefixes, on first use.
// Plain operator[] on st.crm would leave those prefixes at their defaults.
CrmObject& crmObject(SandboxState& st, const std::string& name) {
  auto it = st.crm.find(name);
  if (it != st.crm.end()) return it->second;
  CrmObject obj;
  if (name == "Account") {
    obj.idPrefix = "001";
    obj.namePrefix = "ACC-";
  } else if (name == "Nom_de_domaine__c") {
    obj.idPrefix = "a0B";
    obj.namePrefix = "DOM-";
  } else if (name == "Certificat_SSL__c") {
    obj.idPrefix = "a0C";
    obj.namePrefix = "CERT-";
  } else {
    obj.idPrefix = "a0Z";
    obj.namePrefix = "REC-";
  }
  return st.crm.emplace(name, std::move(obj)).first->second;
}

// Stores a record and returns its id. An Id text or a Name already in fields is kept; the HTTP
// create paths drop Name and refuse Id before they call this, so there both are generated.
std::string crmInsert(SandboxState& st, CrmObject& obj, const std::string& objectName,
                      json fields) {
  (void)objectName;
  fields.erase("attributes");
  if (!fields.contains("Id") || !fields["Id"].is_string()) {
    fields["Id"] = crmId(obj.idPrefix, st.idCounter++);
  }
  if (!fields.contains("Name")) {
    char name[32];
    // The number is padded to six digits: prefix DOM- with 7 gives DOM-000007.
    std::snprintf(name, sizeof name, "%s%06ld", obj.namePrefix.c_str(), obj.nextNumber++);
    fields["Name"] = name;
  }
  for (auto& [k, v] : fields.items()) {
    if (k != "Id" && k != "Name") v = storedValue(std::move(v));
  }
  std::string id = fields["Id"].get<std::string>();
  // Must run before the assignment below, which creates the entry. An id already stored keeps its
  // place, so order holds it once.
  if (obj.records.find(id) == obj.records.end()) obj.order.push_back(id);
  obj.records[id] = std::move(fields);
  return id;
}

void handleCrm(SandboxState& st, const httplib::Request& req, httplib::Response& res,
               const std::string& path) {
  if (path == "/services/oauth2/token") {
    handleCrmToken(st, req, res);
    return;
  }
  const std::string soap = "/services/Soap/u/";
  if (path.rfind(soap, 0) == 0) {
    std::string version = path.substr(soap.size());
    // One trailing slash is allowed: /services/Soap/u/51.0/ gives version 51.0.
    if (!version.empty() && version.back() == '/') version.pop_back();
    if (version.empty() || version.find('/') != std::string::npos) {
      sfError(res, 404, "NOT_FOUND", "The requested resource does not exist");
      return;
    }
    if (req.method != "POST") {
      sfError(res, 405, "METHOD_NOT_ALLOWED", "HTTP Method '" + req.method + "' not allowed.");
      return;
    }
    login(st, req, res, version);
    return;
  }
  // Every REST answer tells the org's API usage; past the limit, nothing but the refusal.
  const bool overLimit = st.crmApiUsed >= st.opt.crmApiLimit;
  // Compared before counting: with a limit of 3, requests one to three pass and the fourth gets
  // 403 with usage 3/3. Requests refused below, for a bad session or path, count too.
  if (!overLimit) ++st.crmApiUsed;
  res.set_header("Sforce-Limit-Info", "api-usage=" + std::to_string(st.crmApiUsed) + "/" +
                                          std::to_string(st.opt.crmApiLimit));
  if (overLimit) {
    res.status = 403;
    res.set_content(
        R"([{"message":"TotalRequests Limit exceeded.","errorCode":"REQUEST_LIMIT_EXCEEDED"}])",
        kSfJson);
    return;
  }
  std::string auth = req.get_header_value("Authorization");
  const std::string session = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
  // The count rises only for a known session and when a limit is set. With a limit of 2, the third
  // request removes the session and falls into the 401 below.
  if (st.sessions.count(session) != 0 && st.opt.crmSessionRequests > 0 &&
      ++st.sessionRequests[session] > st.opt.crmSessionRequests) {
    st.sessions.erase(session);  // expired: a sign-in gives a new one
  }
  if (st.sessions.count(session) == 0) {
    res.status = 401;
    res.set_content(
        R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])", kSfJson);
    return;
  }
  const std::string data = "/services/data/v";
  size_t versionEnd = path.find('/', data.size());
  // For /services/data/v51.0/query the version runs from 16 to the slash at 20, leaving query as
  // the rest. A path shorter than the prefix gives npos and is refused.
  if (path.rfind(data, 0) != 0 || versionEnd == std::string::npos || versionEnd == data.size()) {
    sfError(res, 404, "NOT_FOUND", "The requested resource does not exist");
    return;
  }
  std::string version = path.substr(data.size(), versionEnd - data.size());
  std::string rest = path.substr(versionEnd + 1);
  if (rest == "query" || rest == "query/") {
    if (req.method != "GET") {
      sfError(res, 405, "METHOD_NOT_ALLOWED", "HTTP Method '" + req.method + "' not allowed.");
      return;
    }
    query(st, req, res, version);
    return;
  }
  if (rest.rfind("query/", 0) == 0) {
    std::string next = rest.substr(6);
    // The last dash splits locator from offset, as queryPage wrote them.
    size_t dash = next.rfind('-');
    auto cursor =
        dash == std::string::npos ? st.cursors.end() : st.cursors.find(next.substr(0, dash));
    if (cursor == st.cursors.end()) {
      sfError(res, 400, "INVALID_QUERY_LOCATOR", "invalid query locator");
      return;
    }
    // Reached only with a dash found, since its absence gives end() above. An offset without
    // digits reads as 0, the first page.
    size_t offset = std::strtoul(next.c_str() + dash + 1, nullptr, 10);
    queryPage(st, res, version, cursor->first, cursor->second, offset);
    return;
  }
  const std::string composite = "composite/sobjects";
  if (rest == composite || rest == composite + "/" || rest.rfind(composite + "/", 0) == 0) {
    const std::string objectName =
        rest.size() > composite.size() + 1 ? rest.substr(composite.size() + 1) : "";
    collections(st, req, res, version, objectName);
    return;
  }
  // "sobjects/<object>", "sobjects/<object>/" or "sobjects/<object>/<id>"
  std::string objectName;
  std::string id;
  if (rest.rfind("sobjects/", 0) == 0) {
    std::string tail = rest.substr(9);
    size_t slash = tail.find('/');
    objectName = tail.substr(0, slash);
    if (slash != std::string::npos) id = tail.substr(slash + 1);
  }
  // A path without the sobjects prefix leaves objectName empty and is refused here, as is an id
  // with a further slash.
  if (!isIdentifier(objectName) || (!id.empty() && !isIdentifier(id)) ||
      st.crm.count(objectName) == 0) {
    sfError(res, 404, "NOT_FOUND", "The requested resource does not exist");
    return;
  }
  CrmObject& obj = st.crm[objectName];
  if (id.empty()) {
    if (req.method != "POST") {
      sfError(res, 405, "METHOD_NOT_ALLOWED", "HTTP Method '" + req.method + "' not allowed.");
      return;
    }
    json fields;
    if (!objectBody(req, res, fields)) return;
    if (fields.contains("Id")) {
      sfError(res, 400, "INVALID_FIELD",
              "The Id field should not be specified in the sobject data.");
      return;
    }
    fields.erase("Name");  // an auto-number: Salesforce gives it
    std::string newId = crmInsert(st, obj, objectName, std::move(fields));
    obj.created += 1;
    res.status = 201;
    res.set_header("Location", recordURL(version, objectName, newId));
    res.set_content(json{{"id", newId}, {"success", true}, {"errors", json::array()}}.dump(),
                    kSfJson);
    return;
  }
  auto rec = obj.records.find(id);
  if (rec == obj.records.end()) {
    if (obj.deleted.count(id) != 0) {
      sfError(res, 404, "ENTITY_IS_DELETED", "entity is deleted");
      return;
    }
    sfError(res, 404, "NOT_FOUND", "The requested resource does not exist");
    return;
  }
  if (req.method == "DELETE") {
    deleteStored(obj, id);
    res.status = 204;
    return;
  }
  if (req.method == "GET") {
    json record = withAttributes(rec->second, version, objectName);
    // ?fields=A,B: those fields alone, as Salesforce gives them.
    if (req.has_param("fields")) {
      json only = {{"attributes", record["attributes"]}};
      for (const std::string& field : splitList(req.get_param_value("fields"))) {
        only[field] = record.contains(field) ? record[field] : json();
      }
      record = std::move(only);
    }
    res.set_content(record.dump(), kSfJson);
    return;
  }
  if (req.method != "PATCH") {
    sfError(res, 405, "METHOD_NOT_ALLOWED", "HTTP Method '" + req.method + "' not allowed.");
    return;
  }
  json fields;
  if (!objectBody(req, res, fields)) return;
  for (auto& [k, v] : fields.items()) {
    // Merges into the stored record: members not sent stay, and an empty text becomes null through
    // storedValue.
    if (k != "attributes" && k != "Id" && k != "Name") rec->second[k] = storedValue(v);
  }
  // patches counts these requests, while patched gathers the changed ids; collectionSave fills in
  // only patched.
  obj.patches += 1;
  obj.patched.insert(id);
  res.status = 204;
}

}  // namespace fakes
