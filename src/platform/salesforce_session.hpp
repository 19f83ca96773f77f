// The Salesforce API client's connection: the session every call goes through, the user it
// signed in as, and the fixed texts of the client's failures.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::salesforce {

// Begins every failure line the client writes itself.
inline constexpr std::string_view kClientTag = "[salesforce]";

// Fixed error texts; every other error carries the text of the layer that failed.
inline constexpr std::string_view kGeneralFailure = "general failure";
inline constexpr std::string_view kAuthenticationFailure = "authentication failure";
inline constexpr std::string_view kInsecureInstance = "instance URL is not HTTPS";

// The instance URL kept when the login answer's serverUrl is no usable URL.
inline constexpr std::string_view kUnparsableInstanceUrl = "Failed to parse URL input";

struct User {
  std::string id;
  std::string userName;
  std::string fullName;
  std::string email;
};

// The organisation's API requests over its rolling 24 hours, as a Sforce-Limit-Info header
// "api-usage=USED/LIMIT" told them.
struct ApiUsage {
  std::int64_t used = 0;
  std::int64_t limit = 0;
  bool operator==(const ApiUsage&) const = default;
};

// Why the client ends the run: from then on nothing more may go to the CRM.
enum class CrmStop {
  SessionRefused,  // refused again right after a new sign-in, or expired once too often
  LimitReached,    // 403 REQUEST_LIMIT_EXCEEDED: the organisation's daily limit is spent
  ReserveReached,  // before a write: the last usage leaves less than the reserve free
};

// New sign-ins one run makes for sessions that expired; the next expiry ends the run.
inline constexpr int kMaxFreshSignIns = 3;

// One logged-in connection. Records keep a pointer to their session, so a session must stay
// at one address for as long as its records are used; a new sign-in refreshes it in place.
struct Session {
  std::string sessionId;  // secret: never logged
  User user;
  std::string clientId;
  std::string apiVersion;   // loses its letters "v" once a resource URL is built
  std::string baseUrl;      // always ends in "/"; used by the login only
  std::string instanceUrl;  // scheme://host[:port], where every REST call goes

  std::optional<ApiUsage> apiUsage;  // from the last REST answer that told it
  int apiReservePercent = 0;         // share of the limit writes leave free; 0: none kept
  int freshSignIns = 0;              // sign-ins made again after an expiry
  // Salesforce's reasons ("errorCode: message", joined with "; ", control characters escaped)
  // for refusing the last REST request, or empty.
  std::string refusal;

  // Set by the program; unset, an expired session or the limit fails the call as any other
  // refusal does. signInAgain signs in with the run's own flow and refreshes the session's id,
  // instance and user in place, or ends the process. stop writes the run's last line and ends
  // the process; should it return, the call fails.
  std::function<void(Session&)> signInAgain;
  std::function<void(const Session&, CrmStop)> stop;
};

}  // namespace platform::salesforce
