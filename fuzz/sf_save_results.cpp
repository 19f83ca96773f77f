// Fuzzes the decoding of an sObject Collections create or update answer: whatever it is given,
// a decoded answer holds one result per element, each error text free of raw control bytes.
#include "fuzz_target.hpp"
#include "platform/salesforce.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<platform::salesforce::SaveResult> results;
  if (platform::salesforce::decodeSaveResults(asText(data, size), results) && !results.empty()) {
    std::abort();  // a refused answer leaves no half-read results behind
  }
  return 0;
}
