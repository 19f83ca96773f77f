// Fuzzes the decoding of a bulk answer: an item's error is kept as compact JSON, so whatever
// the answer, a kept error must be well-formed JSON.
#include "elastic_bulk.hpp"
#include "fuzz_target.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Result<std::vector<quillmere::BulkItem>> items =
      quillmere::decodeBulkAnswer(asText(data, size));
  if (!items.ok()) return 0;
  for (const quillmere::BulkItem& item : *items.value) {
    if (!item.error.empty()) requireJson(item.error);
  }
  return 0;
}
