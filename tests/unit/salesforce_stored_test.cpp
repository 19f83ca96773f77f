// A value a CRM write would send compared with the one a query gave back, as the CRM stores it.
#include "platform/salesforce.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace sf = platform::salesforce;

// Compares sent values with stored ones at two levels: single fields through sameAsStored, then
// whole records through holdsSent. Each table row holds both values as compact JSON, a flag for
// semicolon lists and the expected answer, and GoogleTest runs the same body once per row. For the
// record test, recordOf builds both sides from JSON texts, and holdsSent takes the stored record
// first, the sent one second and the names of the list fields last.
struct StoredCase {
  // Becomes the end of the test's name through the lambda at the instantiation, so it must be
  // unique in the table and hold only letters, digits or underscores.
  const char* name;
  const char* sent;                        // compact JSON
  // std::nullopt stands for a field absent from the answer, the text null for one that came back
  // empty. Both equal a sent empty text and differ from "a".
  std::optional<std::string_view> stored;  // compact JSON, or no field
  // When true, the order of items is ignored but their number counts: "a;b;c" equals "c;a;b",
  // while "a;b;b" differs from "a;a;b". When false, "a;b" and "b;a" are different texts.
  bool list;
  bool same;
};

class SameAsStored : public ::testing::TestWithParam<StoredCase> {};

TEST_P(SameAsStored, ComparesAsTheCrmStores) {
  const StoredCase& c = GetParam();
  EXPECT_EQ(sf::sameAsStored(c.sent, c.stored, c.list), c.same);
}

// Date-times compare as instants: 11:04:18 at +0100 is 10:04:18 in UTC and so equal, but one
// millisecond more is a difference. Numbers compare by value, 23 with 23.0, yet a JSON type is not
// converted: true differs from "true", and false from null.
INSTANTIATE_TEST_SUITE_P(
    Values, SameAsStored,
    ::testing::Values(
        StoredCase{"SameText", R"("abc")", R"("abc")", false, true},
        StoredCase{"OtherText", R"("abc")", R"("abd")", false, false},
        StoredCase{"TextCaseMatters", R"("abc")", R"("ABC")", false, false},
        StoredCase{"TextEscapedOtherwise", R"("é/")", R"("\u00e9\/")", false, true},
        StoredCase{"EmptyTextAndNull", R"("")", "null", false, true},
        StoredCase{"EmptyTextAndNoField", R"("")", std::nullopt, false, true},
        StoredCase{"TextAndNull", R"("a")", "null", false, false},
        StoredCase{"TextAndNoField", R"("a")", std::nullopt, false, false},
        StoredCase{"DateTimeInCrmForm", R"("2025-02-13T10:04:18Z")",
                   R"("2025-02-13T10:04:18.000+0000")", false, true},
        StoredCase{"DateTimeInAnotherOffset", R"("2025-02-13T10:04:18Z")",
                   R"("2025-02-13T11:04:18.000+0100")", false, true},
        StoredCase{"DateTimeOneSecondLater", R"("2025-02-13T10:04:18Z")",
                   R"("2025-02-13T10:04:19.000+0000")", false, false},
        StoredCase{"DateTimeWithMilliseconds", R"("2025-02-13T10:04:18Z")",
                   R"("2025-02-13T10:04:18.001+0000")", false, false},
        StoredCase{"DateTimeAndNull", R"("2025-02-13T10:04:18Z")", "null", false, false},
        StoredCase{"DateTimeAndText", R"("2025-02-13T10:04:18Z")", R"("soon")", false, false},
        StoredCase{"ListInAnotherOrder", R"("a;b;c")", R"("c;a;b")", true, true},
        StoredCase{"ListWithAnItemMore", R"("a;b")", R"("a;b;c")", true, false},
        StoredCase{"ListWithAnItemTwice", R"("a;b;b")", R"("a;a;b")", true, false},
        StoredCase{"TextNotAListInAnotherOrder", R"("a;b")", R"("b;a")", false, false},
        StoredCase{"EmptyListAndNull", R"("")", "null", true, true},
        StoredCase{"BooleanSame", "true", "true", false, true},
        StoredCase{"BooleanOther", "true", "false", false, false},
        StoredCase{"BooleanAndText", "true", R"("true")", false, false},
        StoredCase{"NumberByValue", "23", "23.0", false, true},
        StoredCase{"NumberOther", "23", "23.5", false, false},
        StoredCase{"NumberAndText", "23", R"("23")", false, false},
        StoredCase{"FalseAndNull", "false", "null", false, false}),
    [](const ::testing::TestParamInfo<StoredCase>& param) { return param.param.name; });

// A record as a query answer gives it, built from compact JSON values.
sf::Record recordOf(sf::Session& session,
                    const std::vector<std::pair<std::string, std::string>>& fields) {
  // Values are set as raw JSON, so a text needs its own quotes inside the C++ string, while null
  // is written bare.
  sf::Record record = sf::makeRecord(session, "Nom_de_domaine__c");
  for (const auto& [name, json] : fields) sf::setFieldJson(record, name, json);
  return record;
}

TEST(HoldsSent, EverySentFieldMustHoldAndOnlyThose) {
  sf::Session session;
  // Without Tags__c in this list, "x;y" and "y;x" would compare as plain texts and the first
  // expectation would fail.
  const std::vector<std::string_view> lists = {"Tags__c"};
  // Owner__c is sent empty on purpose: the first stored record below lacks that field and still
  // holds what was sent.
  const sf::Record sent = recordOf(session, {{"Id", R"("a0B1")"},
                                             {"Owner__c", R"("")"},
                                             {"Tags__c", R"("x;y")"},
                                             {"Date__c", R"("2025-02-13T10:04:18Z")"}});
  // Id travels in the URL and Name is never sent: neither is compared.
  EXPECT_TRUE(sf::holdsSent(recordOf(session, {{"Id", R"("other")"},
                                               {"Name", R"("DN-1")"},
                                               {"Tags__c", R"("y;x")"},
                                               {"Date__c", R"("2025-02-13T10:04:18.000+0000")"}}),
                            sent, lists));
  // Owner__c and Tags__c both match here, so the missing Date__c alone must give false: an absent
  // field equals only an empty sent text.
  EXPECT_FALSE(sf::holdsSent(recordOf(session, {{"Owner__c", "null"}, {"Tags__c", R"("y;x")"}}),
                             sent, lists));
  // Only Owner__c differs. A sent empty text is compared like any other value, so a stored "me" is
  // a difference and not a field to skip.
  EXPECT_FALSE(sf::holdsSent(recordOf(session, {{"Tags__c", R"("y;x")"},
                                                {"Date__c", R"("2025-02-13T10:04:18.000+0000")"},
                                                {"Owner__c", R"("me")"}}),
                             sent, lists));
}

}  // namespace
