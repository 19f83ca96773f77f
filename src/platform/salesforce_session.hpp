// The Salesforce API client's connection: the session every call goes through, the user it
// signed in as, and the fixed texts of the client's failures.
#pragma once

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

// One logged-in connection. Records keep a pointer to their session, so a session must stay
// at one address for as long as its records are used.
struct Session {
  std::string sessionId;  // secret: never logged
  User user;
  std::string clientId;
  std::string apiVersion;   // loses its letters "v" once a resource URL is built
  std::string baseUrl;      // always ends in "/"; used by the login only
  std::string instanceUrl;  // scheme://host[:port], where every REST call goes
};

}  // namespace platform::salesforce
