// A pass of the run: what is not a template.
#include "pass.hpp"

namespace quillmere {

notifs::WebhookKind webhookKindOf(const Settings& settings) {
  switch (settings.teamsKind) {
    case TeamsKind::Workflow:
      return notifs::WebhookKind::Workflow;
    case TeamsKind::Connector:
      return notifs::WebhookKind::Connector;
    case TeamsKind::FromURL:
      break;
  }
  return notifs::isWorkflowsURL(settings.teamsURL) ? notifs::WebhookKind::Workflow
                                                   : notifs::WebhookKind::Connector;
}

}  // namespace quillmere
