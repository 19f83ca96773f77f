// The CRM schema (packaging/salesforce) and the index templates (packaging/elasticsearch)
// against what the job sends: every field of a CRM body and of an index document is declared
// there, with a type that holds the value, and nothing is declared that the job never sends.
// The bodies and documents are the program's own, built from records filled to the longest
// values the registrar gives, from the sandbox's seed records and from the published example.
#include "pass.hpp"
#include "platform/json.hpp"
#include "platform/salesforce.hpp"
#include "salesforce_generic.hpp"
#include "seed.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
namespace sf = platform::salesforce;
using nlohmann::json;

fs::path sourceDir() { return fs::path(std::string(QUILLMERE_SOURCE_DIR)); }
fs::path crmSourceDir() { return sourceDir() / "packaging/salesforce/force-app/main/default"; }

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// ---- The CRM side ----

struct CrmField {
  std::string type;
  long length = 0;
  bool externalId = false;
  bool unique = false;
  std::string referenceTo;
};

using CrmObject = std::map<std::string, CrmField>;  // API name -> field

// The fields of one object, one file each, as the Salesforce CLI deploys them.
CrmObject loadCrmObject(std::string_view object) {
  CrmObject fields;
  const fs::path dir = crmSourceDir() / "objects" / object / "fields";
  if (!fs::is_directory(dir)) {
    ADD_FAILURE() << "no fields directory " << dir;
    return fields;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(entry.path().c_str());
    EXPECT_TRUE(parsed) << file << ": " << parsed.description();
    const pugi::xml_node field = doc.child("CustomField");
    EXPECT_STREQ(field.attribute("xmlns").value(), "http://soap.sforce.com/2006/04/metadata")
        << file;
    const std::string name = field.child_value("fullName");
    EXPECT_EQ(file, name + ".field-meta.xml");
    CrmField& f = fields[name];
    f.type = field.child_value("type");
    f.length = std::atol(field.child_value("length"));
    f.externalId = std::string_view(field.child_value("externalId")) == "true";
    f.unique = std::string_view(field.child_value("unique")) == "true";
    f.referenceTo = field.child_value("referenceTo");
  }
  return fields;
}

// Salesforce counts a text's length in UTF-16 code units.
std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Why the field cannot hold the value, or the empty text when it can.
std::string crmMisfit(const CrmField& field, const json& value) {
  // The CRM's range of date-times is the years 1700 to 4000.
  static const std::regex dateTime(R"(((\d{4})-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?Z))");
  static const std::regex id(R"([A-Za-z0-9]{15}([A-Za-z0-9]{3})?)");
  if (field.type == "Checkbox") return value.is_boolean() ? "" : "a checkbox given " + value.dump();
  if (!value.is_string()) return "a " + field.type + " given " + value.dump();
  const std::string text = value.get<std::string>();
  if (field.type != "DateTime" && platform::parseRfc3339(text)) {
    return "a " + field.type + " given the date-time \"" + text + "\"";
  }
  if (field.type == "Text" || field.type == "LongTextArea") {
    const long limit = field.type == "Text" ? std::min(field.length, 255L) : field.length;
    const std::size_t length = utf16Length(text);
    return length <= static_cast<std::size_t>(limit)
               ? ""
               : "a " + field.type + "(" + std::to_string(field.length) + ") given " +
                     std::to_string(length) + " characters";
  }
  if (field.type == "DateTime") {
    std::smatch m;
    if (!std::regex_match(text, m, dateTime)) return "a date-time given \"" + text + "\"";
    const int year = std::stoi(m[2].str());
    return year >= 1700 && year <= 4000 ? "" : "a date-time given the year " + m[2].str();
  }
  if (field.type == "Lookup") {
    return std::regex_match(text, id) ? "" : "a lookup given \"" + text + "\"";
  }
  return "type " + field.type + " is not one the job writes";
}

// What is wrong with one CRM body against the object's fields.
std::vector<std::string> crmProblems(const CrmObject& object, const json& body) {
  std::vector<std::string> problems;
  for (const auto& [name, value] : body.items()) {
    const auto field = object.find(name);
    if (field == object.end()) {
      problems.push_back(name + ": written but not declared");
      continue;
    }
    const std::string misfit = crmMisfit(field->second, value);
    if (!misfit.empty()) problems.push_back(name + ": " + misfit);
  }
  return problems;
}

// The create and the update bodies of a record, as the job sends them one by one and in batches,
// a record without an account given the default fallback account.
template <class Record>
std::vector<json> crmBodies(Record record, std::string_view object) {
  SfSession session = sf::newSession("https://login.salesforce.com", "quillmere", "51.0");
  if (record.SfID.empty()) record.SfID = "a0B5E0000000042AAA";
  SfPass crm;
  crm.object = object;
  crm.fallbackAccount = "0012p00002MLt0VAAT";
  return {json::parse(sf::recordBody(sfRecordFor(record, session, crm, SfWrite::Create))),
          json::parse(sf::recordBody(sfRecordFor(record, session, crm, SfWrite::Update)))};
}

// ---- The index side ----

// The mapping of one index's template, checked to apply to that index.
json loadIndexMapping(std::string_view index) {
  const std::string text =
      fileText(sourceDir() / "packaging/elasticsearch" / (std::string(index) + ".json"));
  const json tpl = json::parse(text, nullptr, false);
  if (tpl.is_discarded()) {
    ADD_FAILURE() << index << ": the template is no JSON";
    return json::object();
  }
  EXPECT_EQ(tpl.value("index_patterns", json::array()), json::array({std::string(index)}));
  return tpl["template"]["mappings"];
}

// A mapping's "type", or the empty text when it names none.
std::string typeOf(const json& mapping) {
  const auto type = mapping.find("type");
  return type != mapping.end() && type->is_string() ? type->get_ref<const std::string&>() : "";
}

bool isMappedObject(const json& mapping) {
  const std::string type = typeOf(mapping);
  return mapping.contains("properties") && (type.empty() || type == "object");
}

// Appends why the mapping cannot hold the value at path.
void indexProblems(const json& mapping, const json& value, const std::string& path,
                   std::vector<std::string>& problems) {
  static const std::regex date(
      R"(\d{4}-\d\d-\d\d(T\d\d:\d\d(:\d\d([.,]\d{1,9})?)?(Z|[+-]\d\d:?\d\d)?)?)");
  const std::string type = isMappedObject(mapping) ? "object" : typeOf(mapping);
  auto misfit = [&](const std::string& what) {
    problems.push_back(path + ": " + (type.empty() ? "no type" : type) + " given " + what);
  };
  if (value.is_null()) return;
  if (value.is_array()) {
    for (const json& element : value) indexProblems(mapping, element, path, problems);
    return;
  }
  if (value.is_object()) {
    if (type != "object") return misfit("an object");
    for (const auto& [key, member] : value.items()) {
      const std::string at = path.empty() ? key : path + "." + key;
      if (!mapping["properties"].contains(key)) {
        problems.push_back(at + ": written but not declared");
        continue;
      }
      indexProblems(mapping["properties"][key], member, at, problems);
    }
    return;
  }
  if (value.is_boolean()) {
    if (type != "boolean") misfit(value.dump());
  } else if (value.is_number_integer()) {
    if (type != "long") misfit(value.dump());
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (type == "date") {
      if (!std::regex_match(text, date)) misfit("\"" + text + "\"");
    } else if (platform::parseRfc3339(text)) {
      misfit("the date-time \"" + text + "\"");  // searchable as a date only if mapped so
    } else if (type == "keyword") {
      // Lucene refuses a term longer than this.
      if (!mapping.contains("ignore_above") && text.size() > 32766) misfit("a too long text");
    } else if (type != "text") {
      misfit("\"" + text + "\"");
    }
  } else {
    misfit(value.dump());
  }
}

std::vector<std::string> indexProblems(const json& mapping, const json& document) {
  std::vector<std::string> problems;
  indexProblems(mapping, document, "", problems);
  return problems;
}

// Every path of a leaf mapping, "dates.created_at" for a nested one.
void declaredPaths(const json& mapping, const std::string& path, std::set<std::string>& out) {
  if (!isMappedObject(mapping)) {
    out.insert(path);
    return;
  }
  for (const auto& [key, member] : mapping["properties"].items()) {
    declaredPaths(member, path.empty() ? key : path + "." + key, out);
  }
}

// Every path of a non-null leaf value.
void writtenPaths(const json& value, const std::string& path, std::set<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      writtenPaths(member, path.empty() ? key : path + "." + key, out);
    }
  } else if (!value.is_null()) {
    out.insert(path);
  }
}

// ---- The records ----

platform::Time at(const char* text) { return platform::parseRfc3339(text).value(); }

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A name of 253 characters, the most DNS allows, in labels of 63.
std::string longestName(std::string_view letter) {
  return repeated(letter, 63) + "." + repeated(letter, 63) + "." + repeated(letter, 63) + "." +
         repeated(letter, 61);
}

// The registry statuses of RFC 5731 and RFC 3915, all at once.
platform::TextList everyDomainStatus() {
  return std::vector<std::string>{"ok",
                                  "inactive",
                                  "clientDeleteProhibited",
                                  "clientHold",
                                  "clientRenewProhibited",
                                  "clientTransferProhibited",
                                  "clientUpdateProhibited",
                                  "pendingCreate",
                                  "pendingDelete",
                                  "pendingRenew",
                                  "pendingTransfer",
                                  "pendingUpdate",
                                  "serverDeleteProhibited",
                                  "serverHold",
                                  "serverRenewProhibited",
                                  "serverTransferProhibited",
                                  "serverUpdateProhibited",
                                  "addPeriod",
                                  "autoRenewPeriod",
                                  "renewPeriod",
                                  "transferPeriod",
                                  "redemptionPeriod",
                                  "pendingRestore"};
}

// Every field filled, each text as long as the registrar gives it or, where the registrar sets
// no bound, as long as a CRM text field holds; free texts in letters of two bytes.
GandiDomain fullDomain() {
  GandiDomain d;
  d.SfID = "a0B5E0000000042AAA";
  d.SfName = "DOM-000042";
  d.SfAccountID = "0015E0000000007AAA";
  d.SfAbonnementID = "a0D5E0000000001AAA";
  d.Status = everyDomainStatus();
  d.Dates = {at("2019-02-13T11:04:18.123456789+02:00"), at("2019-02-13T10:04:18Z"),
             at("2029-02-13T10:04:18.5-05:30"), at("2024-06-30T23:59:59.999Z")};
  d.Tags = std::vector<std::string>(100, repeated("é", 64));
  d.Fqdn = longestName("x");
  d.ID = "ba1167be-2f76-11e9-9dfb-00163ec4cb00";
  d.Autorenew = true;
  d.Tld = repeated("x", 63);
  d.Owner = repeated("é", 255);
  d.OrgaOwner = repeated("é", 255);
  d.DomainOwner = repeated("é", 255);
  d.Nameserver.Current = "livedns";
  d.Href = "https://api.gandi.net/v5/domain/domains/" + d.Fqdn;
  d.FqdnUnicode = longestName("é");
  return d;
}

GandiCertificate fullCertificate(std::string status) {
  GandiCertificate c;
  c.SfID = "a0C5E0000000042AAA";
  c.SfName = "CERT-000042";
  c.SfAccountID = "0015E0000000007AAA";
  c.SfAbonnementID = "a0D5E0000000001AAA";
  c.ID = "d4b2e0a6-2f76-11e9-9dfb-00163ec4cb00";
  c.AltNames = std::vector<std::string>(250, longestName("é"));
  c.CN = "*." + longestName("x").substr(2);
  c.Software = 2;
  c.Status = std::move(status);
  const std::string longest = repeated("é", 255);
  c.Contact = {longest, "FR",    "admin@" + longestName("x").substr(0, 248),
               longest, longest, longest,
               longest, longest, repeated("9", 255)};
  c.Dates = {at("2023-01-01T00:00:00Z"), at("2024-01-01T00:00:00.5+01:00"),
             at("2023-01-01T00:00:00Z"), at("2024-01-01T00:00:00Z"), at("2023-06-01T12:00:00Z")};
  c.Package = {"https://api.gandi.net/v5/certificate/packages/cert_bus_w_0_0_digicert",
               250,
               "cert_bus_w_0_0_digicert",
               longest,
               "bus",
               longest,
               true};
  return c;
}

template <class Record>
std::vector<Record> decoded(const std::string& body) {
  std::vector<Record> records;
  EXPECT_TRUE(platform::decodeJsonList(body, records).ok());
  return records;
}

// The records each pass's files are checked with.
std::vector<GandiDomain> recordsToCheck(const Pass<GandiDomain>&) {
  std::vector<GandiDomain> records = {fullDomain()};
  // As the registrar lists them: the sandbox's seeds and the published example.
  const json seeds = fakes::seedDomains(60);
  for (GandiDomain& d : decoded<GandiDomain>(seeds.dump())) records.push_back(std::move(d));
  for (GandiDomain& d : decoded<GandiDomain>(
           fileText(sourceDir() / "tests/fixtures/gandi/domain-domains.list.docs-example.json"))) {
    records.push_back(std::move(d));
  }
  return records;
}

std::vector<GandiCertificate> recordsToCheck(const Pass<GandiCertificate>&) {
  std::vector<GandiCertificate> records = {fullCertificate("valid"), fullCertificate("pending")};
  const json seeds = fakes::seedCertificates(60);
  for (GandiCertificate& c : decoded<GandiCertificate>(seeds.dump())) {
    records.push_back(std::move(c));
  }
  return records;
}

// ---- The checks ----

// Everything the job writes to the CRM object of Record is declared and fits, and every
// declared field is written.
template <class Record>
void expectCrmSchemaHolds(const Pass<Record>& pass) {
  const std::string_view object = pass.crm.object;
  const CrmObject schema = loadCrmObject(object);
  std::set<std::string> written;
  std::map<std::string, std::string> problems;  // each problem once, with its first record
  for (const Record& record : recordsToCheck(pass)) {
    for (const json& body : crmBodies(record, object)) {
      for (const std::string& problem : crmProblems(schema, body)) {
        problems.try_emplace(problem, record.ID);
      }
      for (const auto& [name, value] : body.items()) written.insert(name);
    }
  }
  for (const auto& [problem, id] : problems)
    ADD_FAILURE() << object << "." << problem << " (" << id << ")";
  for (const auto& [name, field] : schema) {
    EXPECT_TRUE(written.count(name)) << object << "." << name << " is declared, never written";
  }
  // The job matches records by this field: one record per registrar id, compared exactly.
  ASSERT_TRUE(schema.count("ExternalId__c"));
  EXPECT_TRUE(schema.at("ExternalId__c").externalId);
  EXPECT_TRUE(schema.at("ExternalId__c").unique);
  ASSERT_TRUE(schema.count("Compte__c"));
  EXPECT_EQ(schema.at("Compte__c").referenceTo, "Account");
}

template <class Record>
void expectIndexTemplateHolds(const Pass<Record>& pass) {
  const json mapping = loadIndexMapping(Record::esIndex);
  std::set<std::string> written;
  std::map<std::string, std::string> problems;  // each problem once, with its first record
  for (const Record& record : recordsToCheck(pass)) {
    const json document = json::parse(platform::encodeJsonRecord(record));
    for (const std::string& problem : indexProblems(mapping, document)) {
      problems.try_emplace(problem, record.ID);
    }
    writtenPaths(document, "", written);
  }
  for (const auto& [problem, id] : problems) {
    ADD_FAILURE() << Record::esIndex << ": " << problem << " (" << id << ")";
  }
  std::set<std::string> declared;
  declaredPaths(mapping, "", declared);
  for (const std::string& path : declared) {
    EXPECT_TRUE(written.count(path))
        << Record::esIndex << ": " << path << " is declared, never written";
  }
}

TEST(SchemaTest, CrmObjectsDeclareEveryFieldTheJobWritesWithATypeThatHoldsIt) {
  forEachPass([](const auto& pass) { expectCrmSchemaHolds(pass); });
}

TEST(SchemaTest, IndexTemplatesMapEveryFieldOfTheDocumentsWithATypeThatHoldsIt) {
  forEachPass([](const auto& pass) { expectIndexTemplateHolds(pass); });
}

// The CRM objects of the passes, in the order of the run.
std::vector<std::string> crmObjects() {
  std::vector<std::string> objects;
  forEachPass([&](const auto& pass) { objects.emplace_back(pass.crm.object); });
  return objects;
}

// The job never sends Name: it must be given by the CRM, or every creation would be refused.
TEST(SchemaTest, CrmObjectsNameTheirRecordsThemselves) {
  for (const std::string& object : crmObjects()) {
    SCOPED_TRACE(object);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(
        (crmSourceDir() / "objects" / object / (object + ".object-meta.xml")).c_str()));
    const pugi::xml_node meta = doc.child("CustomObject");
    EXPECT_STREQ(meta.child("nameField").child_value("type"), "AutoNumber");
    EXPECT_STREQ(meta.child_value("deploymentStatus"), "Deployed");
  }
}

// The integration user reads, creates and edits both objects and every declared field, sees
// every record (a record hidden from the lookup would be created again) and reads accounts.
TEST(SchemaTest, PermissionSetGrantsWhatTheJobDoes) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(
      (crmSourceDir() / "permissionsets/Quillmere_Integration.permissionset-meta.xml").c_str()));
  const pugi::xml_node set = doc.child("PermissionSet");
  std::map<std::string, pugi::xml_node> objects;
  for (pugi::xml_node p : set.children("objectPermissions")) objects[p.child_value("object")] = p;
  std::set<std::string> editable;
  for (pugi::xml_node p : set.children("fieldPermissions")) {
    if (std::string_view(p.child_value("readable")) == "true" &&
        std::string_view(p.child_value("editable")) == "true") {
      editable.insert(p.child_value("field"));
    }
  }
  auto granted = [&](const std::string& object, const char* right) {
    return objects.count(object) && std::string_view(objects[object].child_value(right)) == "true";
  };
  for (const std::string& object : crmObjects()) {
    SCOPED_TRACE(object);
    for (const char* right : {"allowRead", "allowCreate", "allowEdit", "viewAllRecords"}) {
      EXPECT_TRUE(granted(object, right)) << right;
    }
    for (const auto& [name, field] : loadCrmObject(object)) {
      EXPECT_TRUE(editable.count(object + "." + name)) << name;
    }
  }
  EXPECT_TRUE(granted("Account", "allowRead"));
}

// The checks above fail when a file loses a field or declares one too small.
TEST(SchemaTest, ChecksFindAMissingOrTooSmallField) {
  const json created = crmBodies(fullDomain(), domainPass.crm.object).front();
  CrmObject schema = loadCrmObject(domainPass.crm.object);
  ASSERT_TRUE(crmProblems(schema, created).empty());

  CrmObject withoutTags = schema;
  withoutTags.erase("Tags__c");
  EXPECT_EQ(crmProblems(withoutTags, created),
            std::vector<std::string>{"Tags__c: written but not declared"});
  CrmObject shortName = schema;
  shortName["Fully_Qualified_Domain_Name__c"].length = 80;
  EXPECT_EQ(
      crmProblems(shortName, created),
      std::vector<std::string>{"Fully_Qualified_Domain_Name__c: a Text(80) given 253 characters"});
  CrmObject dateAsCheckbox = schema;
  dateAsCheckbox["Date_de_fin_d_enregistrement__c"].type = "Checkbox";
  EXPECT_EQ(crmProblems(dateAsCheckbox, created).size(), 1u);
  CrmObject dateAsText = schema;
  dateAsText["Date_de_fin_d_enregistrement__c"] = schema["Domain_Owner__c"];
  EXPECT_EQ(crmProblems(dateAsText, created),
            std::vector<std::string>{"Date_de_fin_d_enregistrement__c: a Text given the "
                                     "date-time \"2029-02-13T15:34:18Z\""});
  auto ofType = [](std::string type, long length = 0) {
    CrmField field;
    field.type = std::move(type);
    field.length = length;
    return field;
  };
  EXPECT_FALSE(crmMisfit(ofType("DateTime"), "").empty());
  EXPECT_FALSE(crmMisfit(ofType("DateTime"), "0001-01-01T00:00:00Z").empty());
  EXPECT_FALSE(crmMisfit(ofType("Lookup"), "").empty());
  EXPECT_TRUE(crmMisfit(ofType("Text", 3), "été").empty());
  EXPECT_FALSE(crmMisfit(ofType("Text", 2), "été").empty());

  const json document = json::parse(platform::encodeJsonRecord(fullDomain()));
  json mapping = loadIndexMapping(GandiDomain::esIndex);
  ASSERT_TRUE(indexProblems(mapping, document).empty());
  json withoutCurrent = mapping;
  withoutCurrent["properties"]["nameserver"]["properties"].erase("current");
  EXPECT_EQ(indexProblems(withoutCurrent, document),
            std::vector<std::string>{"nameserver.current: written but not declared"});
  json fqdnAsDate = mapping;
  fqdnAsDate["properties"]["fqdn"] = {{"type", "date"}};
  EXPECT_EQ(indexProblems(fqdnAsDate, document).size(), 1u);
  json flagAsKeyword = mapping;
  flagAsKeyword["properties"]["autorenew"] = {{"type", "keyword"}};
  EXPECT_EQ(indexProblems(flagAsKeyword, document),
            std::vector<std::string>{"autorenew: keyword given true"});
  json dateAsKeyword = mapping;
  dateAsKeyword["properties"]["dates"]["properties"]["updated_at"] = {{"type", "keyword"}};
  EXPECT_EQ(indexProblems(dateAsKeyword, document),
            std::vector<std::string>{
                "dates.updated_at: keyword given the date-time \"2024-06-30T23:59:59.999Z\""});
}

}  // namespace
}  // namespace quillmere
