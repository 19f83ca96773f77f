// The registrar records: decoding registrar lists and encoding index documents byte for byte.
#include "gandi_certificates.hpp"
#include "gandi_domains.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillmere {
namespace {

// Binary mode keeps the bytes as they are in the file. A fixture that cannot be opened gives an
// empty string and no error here, so the failure shows only in the test that uses it.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(GandiDomainTest, DecodesThePublishedListExample) {
  std::vector<GandiDomain> domains;
  ASSERT_TRUE(
      platform::decodeJsonList(readFixture("gandi/domain-domains.list.docs-example.json"), domains)
          .ok());
  // Asserted, not just expected, because the lines below index both records.
  ASSERT_EQ(domains.size(), 2u);
  EXPECT_EQ(domains[0].Fqdn, "example.net");
  EXPECT_EQ(domains[0].ID, "ba1167be-2f76-11e9-9dfb-00163ec4cb00");
  EXPECT_EQ(domains[0].Status, (platform::TextList{{"clientTransferProhibited"}}));
  EXPECT_EQ(domains[0].Nameserver.Current, "livedns");
  EXPECT_EQ(platform::formatIndexTime(domains[0].Dates.RegistryEndsAt), "2021-02-13T10:04:18Z");
  // This is a list that is present and empty, written out as such. A list key that is missing from
  // the input is another matter: it encodes as null, as "tags" does in the next test.
  EXPECT_EQ(domains[1].Status, platform::TextList{std::vector<std::string>{}});
  EXPECT_EQ(domains[1].Tld, "fr");
}

TEST(GandiDomainTest, RichDomainEncodesByteForByte) {
  // The input strays from the plain form on purpose: "FQDN" and "Id" differ in case from the keys
  // written out, one time has a comma before its fraction, "updated_at" is null, and "unknown" and
  // "extra" hold nested values the record has no field for.
  const std::string body = R"([{
    "status": ["clientTransferProhibited", "ok"],
    "dates": {"created_at": "2019-02-13T11:04:18.000Z", "registry_created_at": "2019-02-13T10:04:18.5+00:00",
              "registry_ends_at": "2021-02-13T10:04:18,123456789+02:00", "updated_at": null},
    "FQDN": "xn--caf-dma.fr", "Id": "a/b c", "autorenew": true, "tld": "fr",
    "owner": "R&D <ops>", "orga_owner": "line\nbreak", "domain_owner": "Zoë \u2028",
    "nameserver": {"current": "livedns", "extra": [1, {"x": null}]},
    "href": "https://api.gandi.net/v5/domain/domains/café.fr", "fqdn_unicode": "café.fr",
    "unknown": {"deep": [true]}
  }])";
  std::vector<GandiDomain> domains;
  ASSERT_TRUE(platform::decodeJsonList(body, domains).ok());
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(
      platform::encodeJsonRecord(domains[0]),
      R"({"sf_id":"","sf_name":"","sf_account_id":"","sf_abonnement_id":"",)"
      R"("status":["clientTransferProhibited","ok"],)"
      R"("dates":{"created_at":"2019-02-13T11:04:18Z","registry_created_at":"2019-02-13T10:04:18.5Z",)"
      R"("registry_ends_at":"2021-02-13T10:04:18.123456789+02:00","updated_at":"0001-01-01T00:00:00Z"},)"
      R"("tags":null,"fqdn":"xn--caf-dma.fr","id":"a/b c","autorenew":true,"tld":"fr",)"
      R"("owner":"R\u0026D \u003cops\u003e","orga_owner":"line\nbreak","domain_owner":"Zoë \u2028",)"
      R"("nameserver":{"current":"livedns"},"href":"https://api.gandi.net/v5/domain/domains/café.fr",)"
      R"("fqdn_unicode":"café.fr"})");
}

TEST(GandiCertificateTest, RichCertificateEncodesByteForByte) {
  // "cn" comes before "altnames" here and after it in the output, since the order written is the
  // record's own and not that of the input. The two unicode keys have no field and vanish, whereas
  // "sf_abonnement_id" is read from the input if it is there.
  const std::string body = R"([{
    "id": "c-1", "cn": "*.example.org", "cn_unicode": "*.example.org",
    "altnames": ["*.example.org", "example.org"], "altnames_unicode": ["ignored"],
    "software": 2, "status": "pending",
    "contact": {"city": "Paris", "country": "FR", "email": "ops@example.org", "family": "Doe",
                "given": "Alice", "orgname": "Example & Co", "state": "", "streetaddr": "1 rue <X>",
                "zip": "75001"},
    "dates": {"created_at": "2024-05-01T08:00:00.250+02:00", "ends_at": "2025-05-01T07:59:59Z",
              "started_at": "2024-05-01T08:00:00Z", "subscription_ends_at": "2025-05-01T08:00:00-05:30"},
    "package": {"href": "https://api.gandi.net/v5/certificate/packages/cert_std_w_0_0",
                "max_domains": 1, "name": "cert_std_w_0_0", "name_label": "Standard Wildcard",
                "type": "std", "type_label": "Standard", "wildcard": true},
    "sf_abonnement_id": "kept"
  }, null])";
  std::vector<GandiCertificate> certificates;
  ASSERT_TRUE(platform::decodeJsonList(body, certificates).ok());
  // The null element counts as a record, so later elements would keep their positions.
  ASSERT_EQ(certificates.size(), 2u);
  // The whole text is compared, so a field that is added, renamed or moved in the record must be
  // changed here too. The fraction ".250" is cut to ".25", and the offsets +02:00 and -05:30 are
  // kept, not converted to UTC.
  EXPECT_EQ(
      platform::encodeJsonRecord(certificates[0]),
      R"({"sf_id":"","sf_name":"","sf_account_id":"","sf_abonnement_id":"kept","id":"c-1",)"
      R"("altnames":["*.example.org","example.org"],"cn":"*.example.org","software":2,)"
      R"("status":"pending","contact":{"city":"Paris","country":"FR","email":"ops@example.org",)"
      R"("family":"Doe","given":"Alice","orgname":"Example \u0026 Co","state":"",)"
      R"("streetaddr":"1 rue \u003cX\u003e","zip":"75001"},)"
      R"("dates":{"created_at":"2024-05-01T08:00:00.25+02:00","ends_at":"2025-05-01T07:59:59Z",)"
      R"("started_at":"2024-05-01T08:00:00Z","subscription_ends_at":"2025-05-01T08:00:00-05:30",)"
      R"("updated_at":"0001-01-01T00:00:00Z"},)"
      R"("package":{"href":"https://api.gandi.net/v5/certificate/packages/cert_std_w_0_0",)"
      R"("max_domains":1,"name":"cert_std_w_0_0","name_label":"Standard Wildcard","type":"std",)"
      R"("type_label":"Standard","wildcard":true}})");
  // A null element is a record with every field at zero.
  EXPECT_EQ(
      platform::encodeJsonRecord(certificates[1]),
      R"({"sf_id":"","sf_name":"","sf_account_id":"","sf_abonnement_id":"","id":"",)"
      R"("altnames":null,"cn":"","software":0,"status":"","contact":{"city":"","country":"",)"
      R"("email":"","family":"","given":"","orgname":"","state":"","streetaddr":"","zip":""},)"
      R"("dates":{"created_at":"0001-01-01T00:00:00Z","ends_at":"0001-01-01T00:00:00Z",)"
      R"("started_at":"0001-01-01T00:00:00Z","subscription_ends_at":"0001-01-01T00:00:00Z",)"
      R"("updated_at":"0001-01-01T00:00:00Z"},"package":{"href":"","max_domains":0,"name":"",)"
      R"("name_label":"","type":"","type_label":"","wildcard":false}})");
}

// One wrong value anywhere spoils the whole list: in the first case "a.fr" is a good record, yet
// the output must stay empty.
TEST(GandiRecordsTest, WrongKindsRefuseTheWholeList) {
  struct Case {
    const char* body;
    bool certificate;
    const char* key;  // the decode error must name it
  };
  // Nothing is converted to fit: "true" in quotes is no boolean, a bare year is no time, and 1e3
  // is refused for a whole number although its value is 1000. The same key can differ between the
  // records: "status" is a list for a domain and a text for a certificate, so the list in the last
  // case is an error.
  const Case cases[] = {
      {R"([{"fqdn": "a.fr"}, {"fqdn": 12}])", false, "fqdn"},
      {R"([{"autorenew": "true"}])", false, "autorenew"},
      {R"([{"status": {"a": 1}}])", false, "status"},
      {R"([{"dates": {"created_at": "2019"}}])", false, "created_at"},
      {R"([{"software": 1.5}])", true, "software"},
      {R"([{"package": {"max_domains": 1e3}}])", true, "max_domains"},
      {R"([{"package": {"wildcard": "no"}}])", true, "wildcard"},
      {R"([{"status": ["valid"]}])", true, "status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Declared before the branches because each needs an output list of its own type, while the
    // checks on the error are shared below.
    platform::Status decoded;
    if (c.certificate) {
      std::vector<GandiCertificate> out;
      decoded = platform::decodeJsonList(c.body, out);
      EXPECT_TRUE(out.empty());
    } else {
      std::vector<GandiDomain> out;
      decoded = platform::decodeJsonList(c.body, out);
      EXPECT_TRUE(out.empty());
    }
    ASSERT_FALSE(decoded.ok());
    // The key only has to appear somewhere in the message, so the rest of its wording is free to
    // change.
    EXPECT_NE(decoded.error.find(c.key), std::string::npos) << decoded.error;
  }
}

}  // namespace
}  // namespace quillmere
