// The registrar API client: fetches one page of a list from the Gandi API.
#include "gandi_generic.hpp"

#include "lib.hpp"
#include "platform/http.hpp"
#include "platform/retry.hpp"

namespace quillmere {

std::string requestGandi(std::string_view URL, std::string_view Path, std::string_view Token,
                         std::string_view Method, int page) {
  std::string url;
  url.append(URL)
      .append("/")
      .append(Path)
      .append("?per_page=")
      .append(std::to_string(gandiPageSize));
  if (page > 1) url.append("&page=").append(std::to_string(page));

  platform::HttpRequest request = jsonRequest(Method, url);
  request.headers.emplace_back("Authorization", "Apikey " + std::string(Token));

  return bodyOrExit("GET", url, platform::httpSendRetrying(request, platform::Repeat::Safe));
}

}  // namespace quillmere
