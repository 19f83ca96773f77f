// Fuzzes the decoding of a query answer and reads every field of the records it gives; the
// body each record would send must be well-formed JSON.
#include "fuzz_target.hpp"
#include "platform/salesforce.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sf = platform::salesforce;
  sf::Session session = sf::newSession("https://login.example.com", "fuzz", "51.0");
  auto page = sf::parseQueryPage(asText(data, size), session);
  if (page.ok()) {
    for (const sf::Record& r : page.value->records) {
      (void)sf::fieldText(r, "ExternalId__c");
      (void)sf::recordType(r);
      requireJson(sf::recordBody(r));
    }
  }
  return 0;
}
