// The message posted to a Microsoft Teams incoming webhook.
#pragma once

#include <array>
#include <string>
#include <type_traits>

#include "platform/json.hpp"

namespace quillmere::notifs {

struct msftTeamsMessage {
  std::string Title;
  std::string Text;

  // POSTs the message as JSON to the webhook. True only when the answer has a 2xx status and
  // the body "1"; a status outside 2xx writes two lines. Ends the process when the webhook
  // cannot be reached at all.
  bool postTeamsMessage(const std::string& URL) const;
};

constexpr auto jsonFields(std::type_identity<msftTeamsMessage>) {
  return std::array{platform::field<&msftTeamsMessage::Title>("title"),
                    platform::field<&msftTeamsMessage::Text>("text")};
}

}  // namespace quillmere::notifs
