// Fuzzes the decoding of a bulk answer: an item's error is kept as compact JSON, so whatever
// the answer, a kept error must be well-formed JSON.
#include "elastic_bulk.hpp"
#include "fuzz_target.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<quillmere::BulkItem> items;
  if (quillmere::decodeBulkAnswer(asText(data, size), items)) return 0;
  for (const quillmere::BulkItem& item : items) {
    if (!item.error.empty()) requireJson(item.error);
  }
  return 0;
}
