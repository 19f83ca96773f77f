// The messages posted to a Microsoft Teams webhook: the connector message and the Adaptive Card
// that Workflows webhooks take.
#pragma once

#include "platform/json.hpp"

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillmere::notifs {

// Office 365 connectors take a message with a title and an HTML text; Workflows (Power
// Automate) webhooks render Adaptive Cards only.
enum class WebhookKind { Connector, Workflow };

// True when the URL's path, as curl's URL parser reads it, has a "workflows" segment followed
// later by a "triggers" segment, the shape of every Workflows webhook. False for any other URL,
// one that curl refuses included.
bool isWorkflowsURL(std::string_view url);

// The line with the value of every "sig" query parameter of URL replaced by "***": that
// signature is what lets anyone post to a Workflows webhook.
std::string redactSignature(std::string_view line, std::string_view URL);

// What became of a message posted to the webhook.
enum class Delivery {
  Accepted,
  Refused,      // an answer that is no acceptance: its lines are written
  Unreachable,  // no answer at all: the HTTP client's error line is written
};

struct msftTeamsMessage {
  std::string Title;
  std::string Text;

  // POSTs the message as JSON to the webhook. Accepted only when the answer has a 2xx status
  // and the body "1"; a status outside 2xx writes two lines. No line shows a signature the URL
  // may carry.
  Delivery postTeamsMessage(const std::string& URL) const;
};

constexpr auto jsonFields(std::type_identity<msftTeamsMessage>) {
  return std::array{platform::field<&msftTeamsMessage::Title>("title"),
                    platform::field<&msftTeamsMessage::Text>("text")};
}

// One row of a card's FactSet.
struct CardFact {
  std::string Title;
  std::string Value;
};

constexpr auto jsonFields(std::type_identity<CardFact>) {
  return std::array{platform::field<&CardFact::Title>("title"),
                    platform::field<&CardFact::Value>("value")};
}

// An Adaptive Card holding a bold title and a FactSet, in the envelope Workflows webhooks take.
struct msftWorkflowMessage {
  std::string Title;
  std::vector<CardFact> Facts;

  // POSTs the message as JSON to the webhook. Accepted for any 2xx status, whatever the body
  // (202 with an empty one is the usual answer); a status outside 2xx writes two lines. No line
  // shows the URL's signature.
  Delivery postWorkflowMessage(const std::string& URL) const;
};

// The compact JSON of the message: {"type":"message","attachments":[{"contentType":
// "application/vnd.microsoft.card.adaptive","contentUrl":null,"content":{"$schema":...,
// "type":"AdaptiveCard","version":"1.4","body":[TextBlock, FactSet]}}]}, keys in that order.
std::string encodeWorkflowMessage(const msftWorkflowMessage& message);

}  // namespace quillmere::notifs
