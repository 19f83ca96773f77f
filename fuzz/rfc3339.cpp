// Fuzzes the RFC 3339 parser and writes back every time it accepts.
#include "fuzz_target.hpp"
#include "platform/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto t = platform::parseRfc3339(asText(data, size))) {
    (void)platform::formatIndexTime(*t);
    (void)platform::formatCrmTime(*t);
  }
  return 0;
}
