// The message posted to a Microsoft Teams incoming webhook.
#include "notifs/teams.hpp"

#include "lib.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace quillmere::notifs {

bool msftTeamsMessage::postTeamsMessage(const std::string& URL) const {
  platform::HttpResult result =
      platform::httpSend(jsonRequest("POST", URL, platform::encodeJsonRecord(*this)));
  if (!result.ok()) platform::fatal({result.error});
  const platform::HttpResponse& response = result.response;
  const bool statusOk = platform::isSuccessStatus(response.status);
  if (!statusOk) logStatusFailure("POST", URL, response);
  // A "1" under an error status is no acceptance: the message may well be lost.
  return statusOk && response.body == "1";
}

}  // namespace quillmere::notifs
