// What the index already holds: the documents of a pass read before it writes them, so that a
// document the index holds as it is is not written again.
#pragma once

#include "platform/json.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmere {

// The most ids one _mget request asks for.
inline constexpr std::size_t indexReadChunk = 200;
// The most _mget requests in flight at once, each on a connection of its own.
inline constexpr std::size_t indexReadsInFlight = 8;
// The ids read by one round of requests side by side.
inline constexpr std::size_t indexReadWindow = indexReadChunk * indexReadsInFlight;

// Stored documents of one index by _id, each source as the index gave it.
using StoredDocuments = std::unordered_map<std::string, std::string>;

// Decodes an _mget answer: the _source of each document found among `ids`, as it came. An element
// with an "error", or not found, holds no document; so does one whose _id was not asked for.
// Gives the decoder's error when the body is no object with a "docs" array of objects.
platform::Result<StoredDocuments> decodeMgetAnswer(std::string_view body,
                                                   std::span<const std::string_view> ids);

// Reads the documents of these ids in the index with POST /<index>/_mget, indexReadChunk ids a
// request, up to indexReadsInFlight requests side by side. An index that does not exist yet (404
// index_not_found_exception) holds none; an answer that cannot be read writes its line and counts
// as holding none, so that every document is written. A request that fails in transport or on
// another status writes its lines and ends the process, as a write would.
StoredDocuments readStoredDocuments(const std::string& ElasticURL, std::string_view Authorization,
                                    std::string_view index, std::span<const std::string_view> ids);

// Whether the index holds the record's document as the run would write it, compared as JSON
// values. When it does not, the document is filed as written from now on: a repeat of the id
// later in the pass compares with it.
template <class Record>
bool alreadyIndexed(StoredDocuments& stored, const Record& record) {
  std::string document = platform::encodeJsonRecord(record);
  const auto found = stored.find(record.ID);
  if (found != stored.end() && platform::sameJsonValue(found->second, document)) return true;
  stored.insert_or_assign(record.ID, std::move(document));
  return false;
}

}  // namespace quillmere
