// Fuzzes the decoding of an sObject Collections retrieve answer, then each record read back:
// every value it keeps and the body it would send must be well-formed JSON.
#include "fuzz_target.hpp"
#include "platform/salesforce.hpp"

#include <optional>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sf = platform::salesforce;
  sf::Session session = sf::newSession("https://login.example.com", "fuzz", "51.0");
  const platform::Result<std::vector<std::optional<sf::Record>>> records =
      sf::decodeRetrieveAnswer(asText(data, size), session);
  if (!records.ok()) return 0;
  for (const std::optional<sf::Record>& record : *records.value) {
    if (!record) continue;
    (void)sf::fieldText(*record, "Name");
    requireJson(sf::recordBody(*record));
    for (const sf::FieldView& field : sf::fieldViews(*record)) requireJson(field.json);
  }
  return 0;
}
