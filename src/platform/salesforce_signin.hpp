// The Salesforce API client's sign-in: the SOAP partner login, or an OAuth 2.0 token request
// with the client credentials or the JWT bearer flow.
#pragma once

#include "platform/result.hpp"
#include "platform/salesforce_session.hpp"

#include <string>
#include <string_view>

namespace platform::salesforce {

// A session not yet logged in: base URL brought to end in "/". Never fails.
Session newSession(std::string_view baseUrl, std::string_view clientId,
                   std::string_view apiVersion);

// Logs in with the SOAP partner API and fills the session id, instance URL and user. Writes
// the success line, or the line naming the cause and gives that cause's error text. A login
// over HTTPS whose answer names an instance that is not HTTPS fails with kInsecureInstance
// and leaves no session id.
Status login(Session& session, std::string_view userName, std::string_view password,
             std::string_view securityToken);

// The SOAP login request body, every value escaped for XML. Never fails.
std::string loginBody(std::string_view clientId, std::string_view userName,
                      std::string_view password, std::string_view securityToken);

// Escapes "&", "'", "<", ">" and the double quote as XML entities. Never fails.
std::string escapeXml(std::string_view text);

// False when a sign-in over HTTPS (signInUrl: the login or token address) names an instance
// that is not HTTPS, where every REST call would then carry the session in clear text. The
// rule of both the SOAP login and the OAuth 2.0 sign-in. Never fails.
bool keepsHttps(std::string_view signInUrl, std::string_view instanceUrl);

// The OAuth 2.0 token endpoint of a My Domain or login address: the address without its
// trailing "/" followed by "/services/oauth2/token". Never fails.
std::string tokenUrlOf(std::string_view baseUrl);

// The form body of a client credentials token request, each value form-escaped. Never fails.
std::string clientCredentialsBody(std::string_view clientId, std::string_view clientSecret);

// The form body of a JWT bearer token request, the assertion form-escaped. Never fails.
std::string jwtBearerBody(std::string_view assertion);

// Signs in with the OAuth 2.0 client credentials flow: one form-encoded POST of the consumer
// key and secret to the token endpoint, redirects not followed. A 200 answer gives the session
// id and instance URL; an instance that breaks keepsHttps fails with kInsecureInstance and
// leaves no session id. A failure writes the line
// naming its cause, with Salesforce's error and error_description when refused, and gives
// that cause's error text. Writes no success line: the caller names who signed in.
Status loginClientCredentials(Session& session, std::string_view tokenUrl,
                              std::string_view clientId, std::string_view clientSecret);

// Signs in with the OAuth 2.0 JWT bearer flow, sending the signed assertion as
// loginClientCredentials sends the consumer key and secret, with the same outcomes.
Status loginJwtBearer(Session& session, std::string_view tokenUrl, std::string_view assertion);

}  // namespace platform::salesforce
