// Fuzzes the decoding of a read answer into a record, then the record's own accessors: every
// value it keeps and the body it would send must be well-formed JSON.
#include "fuzz_target.hpp"
#include "platform/salesforce.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sf = platform::salesforce;
  sf::Session session = sf::newSession("https://login.example.com", "fuzz", "51.0");
  sf::Record record = sf::makeRecord(session, "Nom_de_domaine__c");
  if (sf::decodeReadAnswer(asText(data, size), record).ok()) {
    (void)sf::fieldText(record, "Name");
    requireJson(sf::recordBody(record));
    for (const sf::FieldView& field : sf::fieldViews(record)) requireJson(field.json);
  }
  return 0;
}
