// Fuzzes the decoding of a create answer.
#include "fuzz_target.hpp"
#include "platform/salesforce.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)platform::salesforce::decodeCreateAnswer(asText(data, size));
  return 0;
}
