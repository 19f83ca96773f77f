// The CRM fake's OAuth 2.0 token endpoint: the client credentials and JWT bearer flows of an
// External Client App, answered as Salesforce answers them, refusals included.
#include "fake_state.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

namespace fakes {
namespace {

using nlohmann::json;

constexpr const char* kSfJson = "application/json;charset=UTF-8";
constexpr const char* kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Salesforce takes assertions that expire within three minutes.
constexpr long long kMaxAssertionSeconds = 180;

// The status is 400 for each refusal, a wrong client secret included, and the reason is told by
// the "error" member. It only fills in the answer, so the caller has to return by itself
// afterwards.
void oauthError(httplib::Response& res, const std::string& error, const std::string& description) {
  res.status = 400;
  res.set_content(json{{"error", error}, {"error_description", description}}.dump(), kSfJson);
}

// The fields of an application/x-www-form-urlencoded body; a repeated name keeps its first
// value.
std::map<std::string, std::string> formFields(const std::string& body) {
  // Plus signs turn into spaces before the percent escapes are decoded. In the other order an
  // escaped plus would be lost: "a%2Bb+c" has to give "a+b c", not "a b c".
  const auto decode = [](std::string text) {
    std::replace(text.begin(), text.end(), '+', ' ');
    return percentDecode(text);
  };
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < body.size()) {
    size_t amp = body.find('&', start);
    std::string pair = body.substr(start, amp == std::string::npos ? amp : amp - start);
    size_t eq = pair.find('=');
    // Empty pairs, as in "a=1&&b=2", are skipped. Only the first "=" splits a pair, so a value may
    // hold more of them, and a name with no "=" gets an empty value.
    if (!pair.empty()) {
      fields.emplace(decode(pair.substr(0, eq)),
                     eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return fields;
}

// The bytes of unpadded base64url text; false when it holds anything else.
bool base64UrlDecode(const std::string& text, std::string& out) {
  out.clear();
  // Each character adds six bits, and a byte is taken from the top as soon as eight are there.
  // "TWE" gives 18 bits: "M", "a" and two zero bits left over. Old bits that run off the top of
  // the buffer don't matter, since fewer than eight are still waiting after each step.
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-') v = 62;
    if (c == '_') v = 63;
    // Padding and the "+" and "/" of plain base64 end up here too. The output may already hold
    // some bytes by then, so it means nothing when the result is false.
    if (v < 0) return false;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // A lone sixth of a byte, or leftover bits that are not zero, is no canonical encoding.
  return bits < 6 && (buffer & ((1u << bits) - 1)) == 0;
}

bool verifyRs256(const std::string& publicKeyPem, const std::string& signingInput,
                 const std::string& signature) {
  // The BIO reads the PEM text in place and does not copy it, so the string must outlive it. A
  // text that is no public key leaves the key null, which the test below turns into a plain false.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Only 1 means a matching signature; OpenSSL gives 0 for a mismatch and may give a negative
  // number for an error, which would count as true without the comparison.
  bool ok = key && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(signingInput.data()),
                             signingInput.size()) == 1;
  // A failed check leaves entries in OpenSSL's error queue, which belongs to the thread. Left
  // there, they could be taken for the failure of a later TLS call on the same worker.
  ERR_clear_error();
  return ok;
}

// A missing claim and one that is not a string both read as "", so an audience given as a list is
// compared as empty text.
std::string claimText(const json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks a JWT bearer assertion as Salesforce does: an RS256 signature by the app's key, then
// the issuer, audience, subject and expiry. Answers the refusal and gives false when it fails.
bool checkAssertion(const SandboxState& st, const std::string& assertion, httplib::Response& res) {
  size_t firstDot = assertion.find('.');
  size_t secondDot = firstDot == std::string::npos ? firstDot : assertion.find('.', firstDot + 1);
  std::string header;
  std::string payload;
  std::string signature;
  // Exactly two dots are required, so three parts. The outputs are used only when all of them
  // decode.
  if (secondDot == std::string::npos || assertion.find('.', secondDot + 1) != std::string::npos ||
      !base64UrlDecode(assertion.substr(0, firstDot), header) ||
      !base64UrlDecode(assertion.substr(firstDot + 1, secondDot - firstDot - 1), payload) ||
      !base64UrlDecode(assertion.substr(secondDot + 1), signature)) {
    oauthError(res, "invalid_grant", "invalid assertion");
    return false;
  }
  // Parsing with exceptions off yields a discarded value for bad JSON. That is no object, so the
  // next test refuses it.
  json head = json::parse(header, nullptr, false);
  json claims = json::parse(payload, nullptr, false);
  // The signature covers the encoded text up to the second dot, as it was sent, not the decoded
  // parts. The algorithm must be RS256 whatever else the header names, and with no public key
  // loaded each assertion is refused. The claims are judged only after this, so their more telling
  // refusals go to correctly signed assertions alone.
  if (!head.is_object() || claimText(head, "alg") != "RS256" || !claims.is_object() ||
      st.jwtPublicKeyPem.empty() ||
      !verifyRs256(st.jwtPublicKeyPem, assertion.substr(0, secondDot), signature)) {
    oauthError(res, "invalid_grant", "invalid assertion");
    return false;
  }
  if (claimText(claims, "iss") != st.opt.sfClientId) {
    oauthError(res, "invalid_client_id", "client identifier invalid");
    return false;
  }
  if (claimText(claims, "aud") != st.opt.sfJwtAudience) {
    oauthError(res, "invalid_grant", "audience is invalid");
    return false;
  }
  if (claimText(claims, "sub") != st.opt.sfUser) {
    oauthError(res, "invalid_grant", "user hasn't approved this consumer");
    return false;
  }
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  auto exp = claims.find("exp");
  // An expiry equal to the current second is already too late. Together with the next test this
  // leaves now + 1 to now + 180: at second 1000, 1001 to 1180 pass.
  if (exp == claims.end() || !exp->is_number_integer() || exp->get<long long>() <= now) {
    oauthError(res, "invalid_grant", "expired authorization code");
    return false;
  }
  if (exp->get<long long>() > now + kMaxAssertionSeconds) {
    oauthError(res, "invalid_grant", "invalid assertion");
    return false;
  }
  return true;
}

// Writes the success answer for both flows. The status is left alone, and the token is a new CRM
// session id made by crmNewSession, so st.mu must be held here.
void grantToken(SandboxState& st, httplib::Response& res, bool clientCredentials) {
  const long long issuedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  json body = {
      {"access_token", crmNewSession(st)},
      {"signature", "c2FuZGJveCBzaWduYXR1cmUgb2YgdGhlIGFuc3dlcg=="},
      {"instance_url", crmInstance(st)},
      {"id", std::string("https://login.salesforce.com/id/") + kCrmOrgId + "/" + kCrmUserId},
      {"token_type", "Bearer"},
      {"issued_at", std::to_string(issuedAt)}};
  if (clientCredentials) {
    body["scope"] = "api";
    body["api_instance_url"] = "https://api.salesforce.com";
  }
  res.set_content(body.dump(), kSfJson);
}

}  // namespace

void handleCrmToken(SandboxState& st, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    oauthError(res, "invalid_request", "must use HTTP POST");
    return;
  }
  // Only a form body is read: anything else carries no grant type.
  const std::string type = req.get_header_value("Content-Type");
  std::map<std::string, std::string> fields;
  // Only the start of the header is compared, so a charset parameter after the type is accepted.
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) fields = formFields(req.body);
  // Reading a name the form lacks adds it with an empty value, so a missing field and an empty one
  // are treated alike, here and for the credentials below.
  const std::string grant = fields["grant_type"];
  if (grant.empty()) {
    oauthError(res, "invalid_request", "grant type is missing");
  } else if (grant == "client_credentials") {
    if (fields["client_id"] != st.opt.sfClientId ||
        fields["client_secret"] != st.opt.sfClientSecret) {
      oauthError(res, "invalid_client", "invalid client credentials");
      return;
    }
    grantToken(st, res, true);
  } else if (grant == kJwtBearer) {
    // A failed check has already written its refusal, so nothing is added here.
    if (checkAssertion(st, fields["assertion"], res)) grantToken(st, res, false);
  } else {
    oauthError(res, "unsupported_grant_type", "grant type not supported");
  }
}

}  // namespace fakes
