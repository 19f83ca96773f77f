// Leaving unchanged records alone: the lookup query and the fields it reads, and the documents
// the index holds.
#include "elastic_read.hpp"
#include "gandi_certificates.hpp"
#include "gandi_domains.hpp"
#include "platform/json.hpp"
#include "platform/salesforce.hpp"
#include "salesforce_generic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

namespace sf = platform::salesforce;

// Name, Id, ExternalId__c and Compte__c lead the select list even when the extra list is empty, so
// each caller gets the identifiers back.
TEST(LookupQueryTest, SelectsTheIdentifiersThenEachOtherFieldOnce) {
  EXPECT_EQ(lookupQuery("Nom_de_domaine__c", {}),
            "SELECT Name, Id, ExternalId__c, Compte__c FROM Nom_de_domaine__c");
  // Two kinds of repeat in one list: ExternalId__c is already among the leading fields, and the
  // second Tags__c repeats an earlier entry. Four entries therefore add two columns, in the order
  // they first appear.
  const std::vector<std::string> more = {"Tags__c", "ExternalId__c", "Owner__c", "Tags__c"};
  EXPECT_EQ(lookupQuery("Nom_de_domaine__c", more),
            "SELECT Name, Id, ExternalId__c, Compte__c, Tags__c, Owner__c FROM Nom_de_domaine__c");
}

TEST(LookupQueryTest, ReadsEveryFieldAnUpdateWritesAndTheListsAreAmongThem) {
  sf::Session session;
  const SfPass pass{
      .object = "Nom_de_domaine__c", .updateRefused = "", .creationRefused = "", .notCreated = ""};
  // The field list is asked for without a record; the working copy below gives the list that an
  // actual update body carries, and the two must agree.
  const std::vector<std::string> domain = sfUpdateFields<GandiDomain>(session, pass);
  // The update's body sends exactly these fields.
  GandiDomain working;
  working.SfID = "a0B1";
  const sf::Record update = sfRecordFor(working, session, pass, SfWrite::Update);
  const std::vector<std::string_view> sent = sf::sentFieldNames(update);
  // Vector equality covers the order as well as the names.
  EXPECT_EQ(domain, std::vector<std::string>(sent.begin(), sent.end()));
  // Both sides of the comparison above are built from GandiDomain, so a field lost from both would
  // still match. The fixed count catches that, and has to change with the fields.
  EXPECT_EQ(domain.size(), 12u);
  for (const std::string_view list : GandiDomain::sfListFields) {
    EXPECT_NE(std::find(domain.begin(), domain.end(), list), domain.end()) << list;
  }
  const std::vector<std::string> certificate = sfUpdateFields<GandiCertificate>(session, pass);
  for (const std::string_view list : GandiCertificate::sfListFields) {
    EXPECT_NE(std::find(certificate.begin(), certificate.end(), list), certificate.end()) << list;
  }
  // Certificates do not write Compte__c, although lookupQuery selects it as one of its leading
  // fields.
  EXPECT_EQ(std::find(certificate.begin(), certificate.end(), "Compte__c"), certificate.end());
}

TEST(MgetAnswerTest, FoundDocumentsOfTheIdsAskedOnly) {
  // The answer holds one entry per outcome: d1 found, d2 absent, d3 an error, d4 found with its
  // members in another order, and zz found but not asked for.
  const std::vector<std::string_view> ids = {"d1", "d2", "d3", "d4"};
  const std::string answer = R"({"docs":[
    {"_index":"gandi-domains","_id":"d1","_version":2,"found":true,"_source":{"b":2,"a":"x"}},
    {"_index":"gandi-domains","_id":"d2","found":false},
    {"_index":"gandi-domains","_id":"d3","error":{"type":"index_not_found_exception"}},
    {"_source":{"a":1},"found":true,"_id":"d4"},
    {"_index":"gandi-domains","_id":"zz","found":true,"_source":{"a":1}}]})";
  const platform::Result<StoredDocuments> read = decodeMgetAnswer(answer, ids);
  ASSERT_TRUE(read.ok()) << read.error;
  // An absent or failed document leaves no entry and does not fail the read. The source text is
  // kept byte for byte: d1 still has "b" before "a".
  EXPECT_EQ(*read.value, (StoredDocuments{{"d1", R"({"b":2,"a":"x"})"}, {"d4", R"({"a":1})"}}));
}

TEST(MgetAnswerTest, UnreadableAnswersFail) {
  const std::vector<std::string_view> ids = {"d1"};
  // In turn: no body, an array at the top, "docs" that is not an array, an entry that is not an
  // object, and truncated JSON. An empty map in place of a failure would read as nothing stored.
  for (const std::string_view body : {"", "[]", R"({"docs":{}})", R"({"docs":[1]})", "{"}) {
    EXPECT_FALSE(decodeMgetAnswer(body, ids).ok()) << body;
  }
}

TEST(AlreadyIndexedTest, OnlyTheSameValueIsHeldAndAWrittenOneIsFiled) {
  GandiDomain domain;
  domain.ID = "d1";
  domain.Fqdn = "example.com";
  StoredDocuments stored;
  // A miss has a side effect: the call files the record in the map, which is why the same call
  // just below gives true.
  EXPECT_FALSE(alreadyIndexed(stored, domain));
  // Filed as written: the same record again is held.
  EXPECT_TRUE(alreadyIndexed(stored, domain));
  // A changed field misses once, then the new value replaces the one filed under the same ID.
  domain.Owner = "someone";
  EXPECT_FALSE(alreadyIndexed(stored, domain));
  EXPECT_TRUE(alreadyIndexed(stored, domain));
  // The same value in other bytes (members in another order) is held too.
  const std::string written = platform::encodeJsonRecord(domain);
  const std::optional<std::string> reordered = platform::canonicalJson(written);
  ASSERT_TRUE(reordered);
  // If the canonical form had the same bytes as the written one, the last check would pass on
  // plain text equality and prove nothing about member order.
  ASSERT_NE(*reordered, written);
  stored["d1"] = *reordered;
  EXPECT_TRUE(alreadyIndexed(stored, domain));
}

}  // namespace
}  // namespace quillmere
