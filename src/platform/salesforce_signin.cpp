// The Salesforce API client's sign-in: the SOAP partner login and the OAuth 2.0 token
// requests, each answer decoded and its instance held to HTTPS when the sign-in was.
#include "platform/salesforce_signin.hpp"

#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/retry.hpp"
#include "platform/salesforce_answers.hpp"
#include "platform/salesforce_detail.hpp"
#include "platform/url.hpp"

#include <utility>

namespace platform::salesforce {
namespace {

using salesforce_detail::logFailure;

// Sends a sign-in request, the SOAP login or a token request, and logs why none came back.
Result<HttpResponse> sendSignIn(const HttpRequest& request) {
  // A URL that does not parse fails before any request is made.
  if (Status url = checkUrl(request.url); !url.ok()) {
    logFailure("error occurred creating request,", url.error);
    return Failure{std::move(url.error)};
  }
  Result<HttpResponse> sent = httpSendRetrying(request, Repeat::Safe);
  if (!sent.ok()) logFailure("error occurred submitting request,", sent.error);
  return sent;
}

// One token request. The body carries a credential, so a redirect is not followed: it ends
// the sign-in as any other status than 200 does.
Status requestToken(Session& session, std::string_view tokenUrl, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = tokenUrl;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(body);
  request.hasBody = true;
  request.followRedirects = false;

  Result<HttpResponse> sent = sendSignIn(request);
  if (!sent.ok()) return Failure{std::move(sent.error)};
  const HttpResponse& response = *sent.value;
  if (response.status != 200) {
    // A refusal that is no token answer names no reason.
    const TokenAnswer refusal = decodeTokenAnswer(response.body).value.value_or(TokenAnswer{});
    std::string reason = refusal.error;
    if (!refusal.errorDescription.empty()) reason += ": " + refusal.errorDescription;
    std::string refused = std::to_string(response.status);
    if (!reason.empty()) refused += " " + reason;
    logFailure("token request refused,", refused);
    return Failure{reason.empty() ? std::string(kGeneralFailure) : std::move(reason)};
  }
  Status parsed = sessionFromTokenAnswer(response.body, session);
  if (!parsed.ok()) {
    logFailure("error occurred parsing token response,", parsed.error);
    return parsed;
  }
  if (!keepsHttps(tokenUrl, session.instanceUrl)) {
    logFailure("refusing the token answer, its instance_url is not HTTPS:",
               quoteForLog(session.instanceUrl));
    session.sessionId.clear();
    return Failure{std::string(kInsecureInstance)};
  }
  return parsed;
}

}  // namespace

Session newSession(std::string_view baseUrl, std::string_view clientId,
                   std::string_view apiVersion) {
  Session session;
  session.clientId = clientId;
  session.apiVersion = apiVersion;
  session.baseUrl = baseUrl;
  if (session.baseUrl.empty() || session.baseUrl.back() != '/') session.baseUrl += '/';
  return session;
}

std::string escapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string loginBody(std::string_view clientId, std::string_view userName,
                      std::string_view password, std::string_view securityToken) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
      "<env:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
      "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
      "    xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
      "    xmlns:urn=\"urn:partner.soap.sforce.com\">\n"
      "  <env:Header>\n"
      "    <urn:CallOptions>\n"
      "      <urn:client>";
  body += escapeXml(clientId);
  body +=
      "</urn:client>\n"
      "      <urn:defaultNamespace>sf</urn:defaultNamespace>\n"
      "    </urn:CallOptions>\n"
      "  </env:Header>\n"
      "  <env:Body>\n"
      "    <n1:login xmlns:n1=\"urn:partner.soap.sforce.com\">\n"
      "      <n1:username>";
  body += escapeXml(userName);
  body += "</n1:username>\n      <n1:password>";
  body += escapeXml(password);
  body += escapeXml(securityToken);
  body +=
      "</n1:password>\n"
      "    </n1:login>\n"
      "  </env:Body>\n"
      "</env:Envelope>\n";
  return body;
}

Status login(Session& session, std::string_view userName, std::string_view password,
             std::string_view securityToken) {
  HttpRequest request;
  request.method = "POST";
  request.url = session.baseUrl + "/services/Soap/u/" + session.apiVersion;
  request.headers = {{"Content-Type", "text/xml"}, {"charset", "UTF-8"}, {"SOAPAction", "login"}};
  request.body = loginBody(session.clientId, userName, password, securityToken);
  request.hasBody = true;
  request.followRedirects = false;  // the body carries the password, as a token request's does

  Result<HttpResponse> sent = sendSignIn(request);
  if (!sent.ok()) return Failure{std::move(sent.error)};
  const HttpResponse& response = *sent.value;
  if (response.status != 200) {
    logFailure("request failed,", std::to_string(response.status));
    return Failure{std::string(kGeneralFailure)};
  }
  Status parsed = parseLoginResponse(response.body, session);
  if (!parsed.ok()) {
    logFailure("error occurred parsing login response,", parsed.error);
    return parsed;
  }
  if (!keepsHttps(session.baseUrl, session.instanceUrl)) {
    logFailure("refusing the login answer, its serverUrl is not HTTPS:",
               quoteForLog(session.instanceUrl));
    session.sessionId.clear();
    return Failure{std::string(kInsecureInstance)};
  }
  logLine({"User", session.user.userName, "authenticated."});
  return {};
}

bool keepsHttps(std::string_view signInUrl, std::string_view instanceUrl) {
  // Every REST call carries the session: a sign-in made over HTTPS never sends it in clear text.
  return !urlSchemeIs(signInUrl, "https") || instanceUrl.starts_with("https://");
}

std::string tokenUrlOf(std::string_view baseUrl) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.remove_suffix(1);
  return std::string(baseUrl) + "/services/oauth2/token";
}

std::string clientCredentialsBody(std::string_view clientId, std::string_view clientSecret) {
  return "grant_type=client_credentials&client_id=" + escapeFormValue(clientId) +
         "&client_secret=" + escapeFormValue(clientSecret);
}

std::string jwtBearerBody(std::string_view assertion) {
  // The grant type as Salesforce documents it: its colons need no escape in a form value.
  return "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" +
         escapeFormValue(assertion);
}

Status loginClientCredentials(Session& session, std::string_view tokenUrl,
                              std::string_view clientId, std::string_view clientSecret) {
  return requestToken(session, tokenUrl, clientCredentialsBody(clientId, clientSecret));
}

Status loginJwtBearer(Session& session, std::string_view tokenUrl, std::string_view assertion) {
  return requestToken(session, tokenUrl, jwtBearerBody(assertion));
}

}  // namespace platform::salesforce
