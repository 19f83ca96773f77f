// Tests of what the Salesforce client reads of the org's API limits: the Sforce-Limit-Info
// header, the reserve a run keeps, and the error array of a refused answer.
#include "platform/salesforce.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace sf = platform::salesforce;

namespace {

struct LimitInfoCase {
  std::string_view header;
  std::optional<sf::ApiUsage> usage;
};

TEST(SalesforceLimitInfo, ApiUsageIsReadWhereverItStands) {
  const LimitInfoCase cases[] = {
      {"api-usage=18/5000", sf::ApiUsage{18, 5000}},
      {"api-usage=0/15000", sf::ApiUsage{0, 15000}},
      // Newer API versions add pairs after a comma; blanks around a pair are allowed.
      {"api-usage=25/5000,per-app-api-usage=17/250(appName=sample-connected-app)",
       sf::ApiUsage{25, 5000}},
      {"per-app-api-usage=17/250(appName=x), api-usage=4999/5000", sf::ApiUsage{4999, 5000}},
      {" api-usage=7/100 ", sf::ApiUsage{7, 100}},
      // Past the limit still reads: the org may run over it before it refuses.
      {"api-usage=5001/5000", sf::ApiUsage{5001, 5000}},
      {"api-usage=1000000000000000/1000000000000000",
       sf::ApiUsage{1'000'000'000'000'000, 1'000'000'000'000'000}},
      // No usage to read.
      {"", std::nullopt},
      {"per-app-api-usage=17/250", std::nullopt},
      {"api-usage=", std::nullopt},
      {"api-usage=18", std::nullopt},
      {"api-usage=18/", std::nullopt},
      {"api-usage=/5000", std::nullopt},
      {"api-usage=-1/5000", std::nullopt},
      {"api-usage=+1/5000", std::nullopt},
      {"api-usage=1/5000x", std::nullopt},
      {"api-usage=1 /5000", std::nullopt},
      {"api-usage=1/0", std::nullopt},
      {"api-usage=1/1000000000000001", std::nullopt},
      {"api-usage=99999999999999999999/5000", std::nullopt},
      {"API-USAGE=1/5000", std::nullopt},
      {"xapi-usage=1/5000", std::nullopt},
  };
  for (const LimitInfoCase& c : cases) {
    EXPECT_EQ(sf::parseLimitInfo(c.header), c.usage) << c.header;
  }
}

struct ReserveCase {
  sf::ApiUsage usage;
  int reservePercent;
  bool below;
};

TEST(SalesforceReserve, StopsOnlyWhenLessThanTheShareIsFree) {
  const ReserveCase cases[] = {
      {{9000, 10000}, 0, false},   // no reserve kept
      {{10000, 10000}, 0, false},  // not even at the limit: the 403 stops that run
      {{9000, 10000}, 10, false},  // exactly 10 % free
      {{9001, 10000}, 10, true},
      {{0, 10000}, 99, false},
      {{101, 10000}, 99, true},
      {{100, 10000}, 99, false},
      {{10001, 10000}, 1, true},  // over the limit
      {{2, 3}, 50, true},         // 1 of 3 free is under half
      {{1, 3}, 50, false},
      {{1'000'000'000'000'000, 1'000'000'000'000'000}, 99, true},
      {{0, 1'000'000'000'000'000}, 99, false},
  };
  for (const ReserveCase& c : cases) {
    EXPECT_EQ(sf::belowReserve(c.usage, c.reservePercent), c.below)
        << c.usage.used << "/" << c.usage.limit << " reserve " << c.reservePercent;
  }
}

TEST(SalesforceApiErrors, TheRefusalArrayGivesCodesAndMessages) {
  const std::vector<sf::ApiError> errors = sf::decodeApiErrors(
      R"([{"message":"TotalRequests Limit exceeded.","errorCode":"REQUEST_LIMIT_EXCEEDED"},)"
      R"({"errorCode":"STRING_TOO_LONG","fields":["Name"],"message":"Name: too long"}])");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code, "REQUEST_LIMIT_EXCEEDED");
  EXPECT_EQ(errors[0].message, "TotalRequests Limit exceeded.");
  EXPECT_EQ(
      sf::errorsText(errors),
      "REQUEST_LIMIT_EXCEEDED: TotalRequests Limit exceeded.; STRING_TOO_LONG: Name: too long");

  for (const std::string_view body :
       {"", "not json", "{\"errorCode\":\"INVALID_SESSION_ID\"}", "[1,\"x\"]", "[{\"a\":1}"}) {
    EXPECT_TRUE(sf::decodeApiErrors(body).empty()) << body;
  }
}

}  // namespace
