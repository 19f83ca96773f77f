// The bulk writer of the batched mode: its body lines and the reading of the cluster's answer.
#include "elastic_bulk.hpp"

#include "gandi_domains.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

TEST(ElasticBulk, ActionLineThenTheSameDocumentBytesAsThePut) {
  GandiDomain domain;
  domain.ID = "a\"b/<c>";
  domain.Fqdn = "café.fr";
  domain.SfID = "a0B1";
  std::string body;
  appendBulkIndex(body, domain);
  appendBulkIndex(body, domain);
  const std::string document = platform::encodeJsonRecord(domain);
  // The _id is JSON, escaped as JSON and never percent-encoded as in the PUT's address.
  const std::string action = R"({"index":{"_index":"gandi-domains","_id":"a\"b/\u003cc\u003e"}})";
  EXPECT_EQ(body, action + "\n" + document + "\n" + action + "\n" + document + "\n");
}

// Each item is an object whose single member is named after its action. A set "errors" flag does
// not fail the decoding; failures are told item by item. The error object comes back as compact
// JSON text, without the blank that follows a comma in the answer, and a missing or null error
// gives empty text.
TEST(ElasticBulk, AnswerItemsInOrderWithTheirStatusAndError) {
  const std::string answer = R"({"took":3,"errors":true,"items":[
    {"index":{"_index":"gandi-domains","_id":"d1","_version":1,"result":"created","status":201}},
    {"create":{"_index":"gandi-domains","_id":"d\u00e92","status":400,
               "error":{"type":"mapper_parsing_exception", "reason":"failed to parse"}}},
    {"index":{"_index":"gandi-certs","_id":"c1","status":200,"error":null}}]})";
  const platform::Result<std::vector<BulkItem>> decoded = decodeBulkAnswer(answer);
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  const std::vector<BulkItem>& items = *decoded.value;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].action, "index");
  EXPECT_EQ(items[1].action, "create");
  EXPECT_EQ(items[0].index, "gandi-domains");
  EXPECT_EQ(items[0].id, "d1");
  EXPECT_EQ(items[0].status, 201);
  EXPECT_EQ(items[0].error, "");
  EXPECT_EQ(items[1].id, "dé2");
  EXPECT_EQ(items[1].status, 400);
  EXPECT_EQ(items[1].error, R"({"type":"mapper_parsing_exception","reason":"failed to parse"})");
  EXPECT_EQ(items[2].index, "gandi-certs");
  EXPECT_EQ(items[2].status, 200);
  EXPECT_EQ(items[2].error, "");
}

// One item of the wrong shape refuses the whole answer: in the third case a good item comes before
// the text "b", yet no list is returned. The messages name the JSON type found, or the number of
// actions.
TEST(ElasticBulk, AnswersThatAreNotItemsAreRefused) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"([])", "bulk response is a JSON array, not an object"},
      {R"({"items":{}})", "bulk response items is a JSON object, not an array"},
      {R"({"items":[{"index":{"_id":"a","status":201}}, "b", {"index":{}}]})",
       "bulk response item is a JSON text, not an object"},
      {R"({"items":[{"index":7}]})", "bulk response action is a JSON number, not an object"},
      {R"({"items":[{"index":{"status":201},"create":{"status":201}}]})",
       "bulk response item holds 2 actions, not one"},
      {R"({"items":[{}]})", "bulk response item holds 0 actions, not one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const platform::Result<std::vector<BulkItem>> decoded = decodeBulkAnswer(c.body);
    EXPECT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error, c.error);
  }
  // An answer cut off in the middle is no JSON at all. Just the refusal is checked here, not its
  // wording.
  EXPECT_FALSE(decodeBulkAnswer(R"({"items":[{"index":{"status":2)").ok());
  // No items member: an answer of no items, which the caller weighs against what it sent.
  const platform::Result<std::vector<BulkItem>> none =
      decodeBulkAnswer(R"({"took":1,"errors":false})");
  ASSERT_TRUE(none.ok()) << none.error;
  EXPECT_TRUE(none.value->empty());
}

}  // namespace
}  // namespace quillmere
