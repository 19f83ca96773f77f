// The messages posted to a Microsoft Teams webhook: the connector message and the Adaptive Card
// that Workflows webhooks take.
#include "notifs/teams.hpp"

#include "lib.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/retry.hpp"
#include "platform/url.hpp"

#include <optional>

namespace quillmere::notifs {

namespace {

// Posts the JSON body and gives the answer. No answer at all writes the HTTP client's error
// and gives nothing: a report that cannot be posted must not cost the passes still to run. A
// status outside 2xx writes the status line and the body. The signature of the URL is masked
// in every line.
std::optional<platform::HttpResponse> post(const std::string& URL, std::string body) {
  platform::Result<platform::HttpResponse> result =
      platform::httpSendRetrying(jsonRequest("POST", URL, std::move(body)), platform::Repeat::Safe);
  if (!result.ok()) {
    platform::logLine(platform::LogPriority::Warning, {redactSignature(result.error, URL)});
    return std::nullopt;
  }
  if (!platform::isSuccessStatus(result.value->status)) {
    platform::HttpResponse shown = *result.value;
    shown.body = redactSignature(shown.body, URL);
    logStatusFailure("POST", redactSignature(URL, URL), shown, platform::LogPriority::Warning);
  }
  return std::move(result.value);
}

}  // namespace

bool isWorkflowsURL(std::string_view url) {
  const std::optional<std::string> path = platform::urlPath(url);
  if (!path) return false;
  bool workflows = false;
  std::string_view rest = *path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "workflows") workflows = true;
    if (segment == "triggers" && workflows) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

std::string redactSignature(std::string_view line, std::string_view URL) {
  return platform::maskQueryParameter(line, URL, "sig");
}

Delivery msftTeamsMessage::postTeamsMessage(const std::string& URL) const {
  const std::optional<platform::HttpResponse> response =
      post(URL, platform::encodeJsonRecord(*this));
  if (!response) return Delivery::Unreachable;
  // A "1" under an error status is no acceptance: the message may well be lost.
  return platform::isSuccessStatus(response->status) && response->body == "1" ? Delivery::Accepted
                                                                              : Delivery::Refused;
}

std::string encodeWorkflowMessage(const msftWorkflowMessage& message) {
  std::string out;
  out.reserve(512 + message.Title.size() + 64 * message.Facts.size());
  out +=
      R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive",)"
      R"("contentUrl":null,"content":{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json",)"
      R"("type":"AdaptiveCard","version":"1.4","body":[{"type":"TextBlock","text":)";
  platform::appendJsonString(out, message.Title);
  out += R"(,"weight":"Bolder","wrap":true},{"type":"FactSet","facts":[)";
  bool first = true;
  for (const CardFact& fact : message.Facts) {
    if (!first) out += ',';
    first = false;
    platform::appendJsonRecord(out, fact);
  }
  out += "]}]}}]}";
  return out;
}

Delivery msftWorkflowMessage::postWorkflowMessage(const std::string& URL) const {
  const std::optional<platform::HttpResponse> response = post(URL, encodeWorkflowMessage(*this));
  if (!response) return Delivery::Unreachable;
  return platform::isSuccessStatus(response->status) ? Delivery::Accepted : Delivery::Refused;
}

}  // namespace quillmere::notifs
