// The registrar API client: fetches one page of a list from the Gandi API.
#include "gandi_generic.hpp"

#include "lib.hpp"
#include "messages.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/retry.hpp"

namespace quillmere {

std::string requestGandi(std::string_view URL, std::string_view Path, std::string_view Token,
                         std::string_view Method, int page, GandiAuth Auth) {
  std::string url;
  url.append(URL)
      .append("/")
      .append(Path)
      .append("?per_page=")
      .append(std::to_string(gandiPageSize));
  if (page > 1) url.append("&page=").append(std::to_string(page));

  platform::HttpRequest request = jsonRequest(Method, url);
  request.headers.emplace_back(
      "Authorization", (Auth == GandiAuth::Pat ? "Bearer " : "Apikey ") + std::string(Token));

  platform::Result<platform::HttpResponse> sent =
      platform::httpSendRetrying(request, platform::Repeat::Safe);
  // A token expires and covers one organisation and the scopes it was given: say so, after the
  // lines a refused API key gets.
  if (Auth == GandiAuth::Pat && sent.ok() &&
      (sent.value->status == 401 || sent.value->status == 403)) {
    logStatusFailure("GET", url, *sent.value);
    platform::logFormat(platform::LogPriority::Error, messages::kConfigurationError, {appName});
    platform::fatal({messages::kGandiTokenRefused});
  }
  return bodyOrExit("GET", url, std::move(sent));
}

}  // namespace quillmere
