// Fuzzes the decoding of an OAuth 2.0 token answer into a session.
#include "fuzz_target.hpp"
#include "platform/salesforce.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sf = platform::salesforce;
  sf::Session session = sf::newSession("https://login.example.com", "fuzz", "51.0");
  if (sf::sessionFromTokenAnswer(asText(data, size), session).ok()) {
    (void)sf::keepsHttps("https://login.example.com", session.instanceUrl);
  }
  return 0;
}
