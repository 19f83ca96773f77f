// A connection opened and closed with libcurl, nothing sent on it.
#include "platform/http_probe.hpp"

#include "platform/url.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace platform {

namespace {

using CurlEasy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

const char* envValue(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

}  // namespace

Status httpProbeConnect(std::string_view url, long connectTimeoutSeconds) {
  if (Status parsed = checkUrl(url); !parsed.ok()) return parsed;
  // The run's requests take http and https alone, and refuse an address without "//".
  const std::optional<std::string_view> scheme = urlScheme(url);
  if (!(urlSchemeIs(url, "http") || urlSchemeIs(url, "https")) ||
      url.substr(scheme->size() + 1, 2) != "//") {
    return Failure{"unsupported protocol scheme " + quoteForLog(scheme.value_or(""))};
  }
  const CurlEasy handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return Failure{"out of memory"};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  const std::string text(url);
  CURL* const h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, text.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
  // Connection, proxy tunnel and TLS handshake, then nothing: no request goes out.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  if (const char* caFile = envValue("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, caFile);
  if (const char* caDir = envValue("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, caDir);
  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) return {};
  return Failure{errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(code)};
}

}  // namespace platform
