// Fuzzes the decoding of an sObject Collections create or update answer. A refused answer
// gives no results at all (Result holds either), so what is left to find is a read outside
// the text or a crash.
#include "fuzz_target.hpp"
#include "platform/salesforce.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)platform::salesforce::decodeSaveResults(asText(data, size));
  return 0;
}
