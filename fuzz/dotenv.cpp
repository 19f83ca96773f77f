// Fuzzes the .env parser.
#include "platform/dotenv.hpp"

#include "fuzz_target.hpp"

// Passes arbitrary bytes to parseDotenv as text and ignores the result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)platform::parseDotenv(asText(data, size));
  return 0;
}
