// Entry point of the quillmere sync job.
#include "main.hpp"
#include "platform/log.hpp"

#include <curl/curl.h>

int main() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    platform::fatal({"curl_global_init failed"});
  }
  quillmere::startUp();
  quillmere::run();
  return 0;
}
