// Requests sent side by side: libcurl's multi interface over the same pool as every request.
#include "platform/http.hpp"
#include "platform/http_detail.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

namespace {

using http_detail::kPooledConnections;
using http_detail::prepareTransfer;
using http_detail::ThreadHandle;
using http_detail::Transfer;
using http_detail::transferOutcome;
using http_detail::transportFailure;

// The handles of requests sent side by side, and the multi handle that drives them: made on
// first use and kept for the process's life, like the share whose pool they draw on.
struct SideBySide {
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<ThreadHandle>> handles;
};

SideBySide& sideBySide() {
  static SideBySide* const state = new SideBySide;
  return *state;
}

}  // namespace

std::vector<HttpAttempt> httpAttemptAll(std::span<const HttpRequest> requests,
                                        std::size_t maxInFlight) {
  std::vector<std::optional<HttpAttempt>> outcomes(requests.size());
  SideBySide& side = sideBySide();
  if (side.multi == nullptr) {
    side.multi = curl_multi_init();
    if (side.multi != nullptr) {
      curl_multi_setopt(side.multi, CURLMOPT_MAXCONNECTS, kPooledConnections);
    }
  }
  const std::size_t lanes = std::min(std::max<std::size_t>(maxInFlight, 1), requests.size());
  if (side.multi == nullptr || lanes <= 1) {
    // One at a time: the way every other request goes.
    std::vector<HttpAttempt> sent;
    sent.reserve(requests.size());
    for (const HttpRequest& request : requests) sent.push_back(httpAttempt(request));
    return sent;
  }
  while (side.handles.size() < lanes) side.handles.push_back(std::make_unique<ThreadHandle>());

  // One lane per transfer in flight: its handle, the request it carries, what it collects.
  struct Lane {
    std::size_t request = 0;
    HttpResponse response;
    Transfer transfer;
    bool busy = false;
  };
  std::vector<Lane> inFlight(lanes);
  std::size_t next = 0;
  std::size_t running = 0;
  // Starts the next requests on the free lanes; one that cannot be sent has its outcome at once.
  const auto fill = [&] {
    for (std::size_t lane = 0; lane < lanes && next < requests.size(); ++lane) {
      if (inFlight[lane].busy) continue;
      while (next < requests.size()) {
        const std::size_t index = next++;
        Lane& slot = inFlight[lane];
        slot.request = index;
        slot.response = HttpResponse{};
        ThreadHandle& state = *side.handles[lane];
        if (std::optional<HttpAttempt> unsent =
                prepareTransfer(state, requests[index], slot.response, slot.transfer)) {
          outcomes[index] = std::move(*unsent);
          continue;
        }
        curl_easy_setopt(state.handle, CURLOPT_PRIVATE, &slot);
        if (curl_multi_add_handle(side.multi, state.handle) != CURLM_OK) {
          outcomes[index] = transportFailure(requests[index], "out of memory");
          continue;
        }
        slot.busy = true;
        ++running;
        break;
      }
    }
  };
  // The multi handle itself failing ends every request not done with its cause.
  const auto failAll = [&](CURLMcode failed) {
    const std::string cause = curl_multi_strerror(failed);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      if (!inFlight[lane].busy) continue;
      curl_multi_remove_handle(side.multi, side.handles[lane]->handle);
      outcomes[inFlight[lane].request] = transportFailure(requests[inFlight[lane].request], cause);
      inFlight[lane].busy = false;
    }
    for (; next < requests.size(); ++next) {
      outcomes[next] = transportFailure(requests[next], cause);
    }
    running = 0;
  };
  fill();
  while (running > 0) {
    int active = 0;
    const CURLMcode performed = curl_multi_perform(side.multi, &active);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(side.multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Lane* slot = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(side.multi, message->easy_handle);
      const auto lane = static_cast<std::size_t>(slot - inFlight.data());
      outcomes[slot->request] = transferOutcome(code, *side.handles[lane], requests[slot->request],
                                                slot->response, slot->transfer);
      slot->busy = false;
      --running;
    }
    if (performed != CURLM_OK) {
      failAll(performed);
      break;
    }
    fill();
    if (running == 0) break;
    if (const CURLMcode polled = curl_multi_poll(side.multi, nullptr, 0, 1000, nullptr);
        polled != CURLM_OK) {
      failAll(polled);
    }
  }
  std::vector<HttpAttempt> sent;
  sent.reserve(requests.size());
  for (std::optional<HttpAttempt>& outcome : outcomes) sent.push_back(std::move(*outcome));
  return sent;
}

}  // namespace platform
