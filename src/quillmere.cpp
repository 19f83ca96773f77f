// Entry point of the quillmere sync job.
#include <curl/curl.h>

#include "main.hpp"
#include "platform/log.hpp"

int main() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    platform::fatal({"curl_global_init failed"});
  }
  quillmere::startUp();
  quillmere::run();
  return 0;
}
