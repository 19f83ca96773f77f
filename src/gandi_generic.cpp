// The registrar API client: fetches one page of a list from the Gandi API.
#include "gandi_generic.hpp"

#include "lib.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace quillmere {

std::string requestGandi(std::string_view URL, std::string_view Path, std::string_view Token,
                         std::string_view Method, int page) {
  std::string url;
  url.append(URL).append("/").append(Path).append("?per_page=").append(
      std::to_string(gandiPageSize));
  if (page > 1) url.append("&page=").append(std::to_string(page));

  platform::HttpRequest request{.method = std::string(Method), .url = url, .headers = {},
                                .body = {}, .hasBody = false};
  request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  request.headers.emplace_back("Authorization", "Apikey " + std::string(Token));

  platform::HttpResult result = platform::httpSend(request);
  if (!result.ok()) platform::fatal({result.error});
  const platform::HttpResponse& response = result.response;
  if (response.status < 200 || response.status > 299) {
    platform::logFormat("Erreur pour la requete GET vers '%v' code de retour HTTP : %v\n",
                        {url, std::to_string(response.status)});
    platform::logLine({response.body});
    printHelpError();
  }
  return std::move(result.response.body);
}

}  // namespace quillmere
