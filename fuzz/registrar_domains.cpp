// Fuzzes the registrar's domain list decoder and re-encodes what it accepts.
#include "fuzz_target.hpp"
#include "gandi_domains.hpp"
#include "platform/json.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<quillmere::GandiDomain> records;
  if (platform::decodeJsonList(asText(data, size), records).ok()) {
    for (const auto& r : records) (void)platform::encodeJsonRecord(r);
  }
  return 0;
}
