// JSON Web Tokens signed RS256 with OpenSSL's libcrypto.
#include "platform/jwt.hpp"

#include "platform/base64.hpp"
#include "platform/file.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>

namespace platform {
namespace {

// A PEM RSA key of 16,384 bits takes some 12 KiB; anything much larger is no key file.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Empties OpenSSL's error queue when it goes out of scope: libcurl shares the queue, and an
// entry left there would be read as the cause of its next TLS failure.
struct ErrorQueueGuard {
  ErrorQueueGuard() = default;
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

// ": reason" of OpenSSL's oldest queued error, or nothing.
std::string opensslReason() {
  const unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(": ") + reason : std::string();
}

// An encrypted key is refused rather than prompted for: the job runs unattended.
int noPassphrase(char*, int, int, void*) { return -1; }

KeyPtr rsaPrivateKey(std::string_view pem, std::string& error) {
  if (pem.size() > INT_MAX) {
    error = "no PEM private key";
    return nullptr;
  }
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) {
    error = "no PEM private key without a passphrase" + opensslReason();
    return nullptr;
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    error = "the private key is not an RSA key";
    return nullptr;
  }
  return key;
}

std::string claimsJson(const JwtClaims& claims) {
  std::string out = "{\"iss\":";
  appendJsonString(out, claims.issuer);
  out += ",\"sub\":";
  appendJsonString(out, claims.subject);
  out += ",\"aud\":";
  appendJsonString(out, claims.audience);
  out += ",\"exp\":";
  out += std::to_string(claims.expiresAt);
  out += '}';
  return out;
}

}  // namespace

Result<std::string> readRsaPrivateKey(const std::string& path) {
  Result<std::string> pem =
      readSmallFile(path, kMaxKeyFileBytes, "larger than 64 KiB, no key file");
  if (!pem.ok()) return pem;
  const ErrorQueueGuard guard;
  std::string error;
  if (!rsaPrivateKey(*pem.value, error)) return Failure{quoteForLog(path) + ": " + error};
  return pem;
}

Result<std::string> signJwtRs256(const JwtClaims& claims, std::string_view privateKeyPem) {
  const ErrorQueueGuard guard;
  std::string error;
  const KeyPtr key = rsaPrivateKey(privateKeyPem, error);
  if (!key) return Failure{std::move(error)};

  std::string signingInput = base64UrlEncode(R"({"alg":"RS256"})");
  signingInput += '.';
  signingInput += base64UrlEncode(claimsJson(claims));

  const std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  const auto* data = reinterpret_cast<const unsigned char*>(signingInput.data());
  std::size_t size = 0;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, data, signingInput.size()) != 1) {
    return Failure{"cannot sign the token" + opensslReason()};
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data,
                     signingInput.size()) != 1) {
    return Failure{"cannot sign the token" + opensslReason()};
  }
  signature.resize(size);

  std::string token = std::move(signingInput);
  token += '.';
  token += base64UrlEncode(signature);
  return token;
}

}  // namespace platform
