// The message posted to a Microsoft Teams incoming webhook.
#include "notifs/teams.hpp"

#include "platform/http.hpp"
#include "platform/log.hpp"

namespace quillmere::notifs {

bool msftTeamsMessage::postTeamsMessage(const std::string& URL) const {
  platform::HttpRequest request{.method = "POST", .url = URL, .headers = {},
                                .body = platform::encodeJsonRecord(*this), .hasBody = true};
  request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");

  platform::HttpResult result = platform::httpSend(request);
  if (!result.ok()) platform::fatal({result.error});
  const platform::HttpResponse& response = result.response;
  const bool statusOk = response.status >= 200 && response.status <= 299;
  if (!statusOk) {
    platform::logFormat("Erreur pour la requete POST vers '%v' code de retour HTTP : %v\n",
                        {URL, std::to_string(response.status)});
    platform::logLine({response.body});
  }
  // A "1" under an error status is no acceptance: the message may well be lost.
  return statusOk && response.body == "1";
}

}  // namespace quillmere::notifs
