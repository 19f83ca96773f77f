// The index writer of the batched mode: many documents in one bulk request.
#pragma once

#include "platform/json.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// One item of a bulk answer: where the document went and what the cluster said of it.
struct BulkItem {
  std::string action;  // "index" for the documents this writer sends
  std::string index;
  std::string id;
  std::int64_t status = 0;
  std::string error;  // the item's error as compact JSON, empty when it has none
};

// What a bulk request wrote: the documents the cluster accepted, and how many it refused.
struct BulkOutcome {
  std::int64_t written = 0;
  std::int64_t refused = 0;
};

// Decodes a bulk answer's items, in request order, whatever their action. Gives the decoder's
// error when the body is no object or its items are no array of one-member objects.
platform::Result<std::vector<BulkItem>> decodeBulkAnswer(std::string_view body);

// Appends the index action of one document and the document itself, each line ending in "\n":
// the same _id and the same bytes as the record's own PUT.
template <class Record>
void appendBulkIndex(std::string& body, const Record& record) {
  body += "{\"index\":{\"_index\":";
  platform::appendJsonString(body, Record::esIndex);
  body += ",\"_id\":";
  platform::appendJsonString(body, record.ID);
  body += "}}\n";
  platform::appendJsonRecord(body, record);
  body += '\n';
}

// POSTs a bulk body of `documents` actions, all of `action` ("index" or "delete"), to
// ElasticURL/_bulk with the "Authorization" value given (esAuthorization) and gives what it
// wrote: the items of that action with a 2xx status, or for a delete 404 too (the document was
// already gone). Each other item is refused and gets a line naming its index, _id, status and
// error (or its action, when it is another). A request that fails in transport or on its
// status, or an answer that is not one item per document, writes its lines and ends the
// process.
BulkOutcome postBulk(const std::string& ElasticURL, std::string_view Authorization,
                     std::string body, std::size_t documents, std::string_view action = "index");

// Writes the records' documents in one bulk request, as postBulk does.
template <class Record>
BulkOutcome postElasticBulk(const std::string& ElasticURL, std::string_view Authorization,
                            std::span<const Record* const> records) {
  if (records.empty()) return {};
  std::string body;
  body.reserve(records.size() * 1024);
  for (const Record* record : records) appendBulkIndex(body, *record);
  return postBulk(ElasticURL, Authorization, std::move(body), records.size());
}

}  // namespace quillmere
