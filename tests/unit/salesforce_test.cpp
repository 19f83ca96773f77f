// The CRM helpers of the run: matching by ExternalId__c, list joining and CRM dates.
#include "salesforce_generic.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmere {
namespace {

namespace sf = platform::salesforce;

// A record as a query answer gives it, ExternalId__c holding any JSON value.
SfRecord crmRecord(SfSession& session, const nlohmann::json& externalId, const std::string& id) {
  // The record starts with its type only; decoding the answer below fills in the fields, so the
  // tests index records that went through the client's own decoder.
  SfRecord record = sf::makeRecord(session, "Nom_de_domaine__c");
  const nlohmann::json answer = {{"ExternalId__c", externalId}, {"Id", id}};
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can only stand in a function
  // that returns void.
  EXPECT_TRUE(sf::decodeReadAnswer(answer.dump(), record).ok());
  return record;
}

// The order of the records below is part of the test: "first" and "duplicate" share the id "abc",
// and "null-id" and "number-id" both count as the empty text, so in each pair the earlier one must
// be found.
TEST(MatchExternalIdTest, FirstRecordInResponseOrderMatchesByteForByte) {
  SfSession session = sf::newSession("https://login.example.com", "client", "51.0");
  std::vector<SfRecord> records;
  records.push_back(crmRecord(session, "abc", "first"));
  records.push_back(crmRecord(session, "ABC", "upper"));
  records.push_back(crmRecord(session, "abc", "duplicate"));
  records.push_back(crmRecord(session, nullptr, "null-id"));
  records.push_back(crmRecord(session, 42, "number-id"));
  records.push_back(crmRecord(session, "abc ", "trailing-blank"));
  const SfLookup lookup = indexByExternalId(std::move(records));

  struct Case {
    const char* externalId;
    const char* expectedId;  // nullptr: no match
  };
  const Case cases[] = {
      {"abc", "first"}, {"ABC", "upper"}, {"abc ", "trailing-blank"},
      {"ab", nullptr},  {"", "null-id"},  // absent, null or non-text counts as the empty text
  };
  for (const Case& c : cases) {
    // Names the id in a failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(c.externalId);
    const SfRecord* match = matchExternalID(lookup, c.externalId);
    if (c.expectedId == nullptr) {
      EXPECT_EQ(match, nullptr);
    } else {
      ASSERT_NE(match, nullptr);
      EXPECT_EQ(sf::recordId(*match), c.expectedId);
    }
  }
}

// The empty id finds a record only when one without a text id was indexed, as "null-id" was above;
// with no records it finds none.
TEST(MatchExternalIdTest, EmptyLookupMatchesNothing) {
  const SfLookup lookup = indexByExternalId({});
  EXPECT_EQ(matchExternalID(lookup, ""), nullptr);
  EXPECT_EQ(matchExternalID(lookup, "abc"), nullptr);
}

TEST(MatchExternalIdTest, CreatedRecordJoinsAfterTheExistingOnes) {
  SfSession session = sf::newSession("https://login.example.com", "client", "51.0");
  std::vector<SfRecord> records;
  records.push_back(crmRecord(session, "abc", "existing"));
  SfLookup lookup = indexByExternalId(std::move(records));
  // The braces give the id, the name and the account id in that order, as the expectations on
  // identifiersOf show.
  addCreatedRecord(lookup, session, "Nom_de_domaine__c", "new", {"a0B1", "DOM-1", "0012"});
  // An id already indexed keeps its first record.
  addCreatedRecord(lookup, session, "Nom_de_domaine__c", "abc", {"a0B2", "DOM-2", "0013"});

  const SfRecord* created = matchExternalID(lookup, "new");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(sf::recordType(*created), "Nom_de_domaine__c");
  const SfIdentifiers identifiers = identifiersOf(*created);
  EXPECT_EQ(identifiers.id, "a0B1");
  EXPECT_EQ(identifiers.name, "DOM-1");
  EXPECT_EQ(identifiers.accountId, "0012");
  // Stops the test before the next line would dereference a null pointer.
  ASSERT_NE(matchExternalID(lookup, "abc"), nullptr);
  EXPECT_EQ(sf::recordId(*matchExternalID(lookup, "abc")), "existing");
}

// An empty item keeps its place, so "a", "" and "b c" give two semicolons in a row. No list and a
// list without items both give the empty text.
TEST(SfJoinTest, JoinsWithSemicolonsAndNoBlanks) {
  EXPECT_EQ(sfJoin(std::nullopt), "");
  // The explicit empty vector makes a list that is present but has no items, unlike the absent
  // list above.
  EXPECT_EQ(sfJoin(platform::TextList{std::vector<std::string>{}}), "");
  EXPECT_EQ(sfJoin(platform::TextList{{"ok"}}), "ok");
  EXPECT_EQ(sfJoin(platform::TextList{{"a", "", "b c"}}), "a;;b c");
}

TEST(SfDateTest, PrintsTheInstantInUtcWithoutFraction) {
  // A default Time is the first instant of year 1, and it is printed like any other instant, not
  // as an empty text.
  EXPECT_EQ(sfDate(platform::Time{}), "0001-01-01T00:00:00Z");
  // The fraction is cut, not rounded: 49.999 seconds stay 49.
  EXPECT_EQ(sfDate(*platform::parseRfc3339("2019-02-25T16:20:49.999Z")), "2019-02-25T16:20:49Z");
  // 01:30 at +02:00 is 23:30 UTC on the day before, so the day, month and year change too.
  EXPECT_EQ(sfDate(*platform::parseRfc3339("2024-01-01T01:30:00+02:00")), "2023-12-31T23:30:00Z");
}

}  // namespace
}  // namespace quillmere
