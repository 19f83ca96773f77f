// What the HTTP layer's files share alone: the state of one transfer, the configured handles,
// and setting up a request on a handle and reading its outcome.
#pragma once

#include "platform/http.hpp"
#include "platform/result.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http_detail {

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// What the callbacks collect during one transfer, redirects included.
struct Transfer {
  std::string* body = nullptr;
  std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  std::size_t maxBody = 0;  // 0: no limit
  long lastStatus = 0;      // of the last answer in the chain that began
  bool outOfMemory = false;
  bool tooLarge = false;
};

// The idle connections the pool keeps. curl's own bound (a few per handle) would close the
// oldest ones, another service's, as soon as reads sent side by side bring it past that.
constexpr long kPooledConnections = 32;

struct CachedHeaders {
  std::vector<std::pair<std::string, std::string>> headers;
  bool withBody = false;
  HeaderList list;
};

// One easy handle per thread, kept with its fixed options: a fresh handle per request would
// build and tear down curl's internal multi handle, and its wakeup socket pair, every time.
// Like the share, the handle is never freed, so no exit path can clean it up after the library.
struct ThreadHandle {
  CURL* handle = nullptr;
  std::string caFile;  // the authorities it was configured with
  std::string caDir;
  // The header lists of recent requests: a run sends the same few sets over and over.
  std::vector<CachedHeaders> headerLists;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

Failure transportFailure(const HttpRequest& request, std::string_view cause);

// Everything of one request curl needs, set on the handle: gives the outcome at once when the
// request cannot be sent (its URL, its scheme, a header, memory), else nothing, and the handle
// is ready to perform. The request's body must outlive the transfer: curl reads it in place.
std::optional<HttpAttempt> prepareTransfer(ThreadHandle& state, const HttpRequest& request,
                                           HttpResponse& response, Transfer& transfer);

// The outcome of a transfer curl ended with `code`.
HttpAttempt transferOutcome(CURLcode code, ThreadHandle& state, const HttpRequest& request,
                            HttpResponse& response, const Transfer& transfer);

}  // namespace platform::http_detail
