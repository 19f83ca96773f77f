// JSON Web Tokens signed RS256 (RSASSA-PKCS1-v1_5 with SHA-256) with OpenSSL's libcrypto,
// the assertions of an OAuth 2.0 JWT bearer sign-in.
#pragma once

#include "platform/result.hpp"

#include <string>
#include <string_view>

namespace platform {

// The claims of a bearer assertion.
struct JwtClaims {
  std::string issuer;       // "iss"
  std::string subject;      // "sub"
  std::string audience;     // "aud"
  long long expiresAt = 0;  // "exp", seconds since the epoch
};

// Reads the PEM file at path and checks that it holds an RSA private key without a
// passphrase. The failure names the path, never the key; files past 64 KiB are refused unread.
Result<std::string> readRsaPrivateKey(const std::string& path);

// The compact token: base64url of the header {"alg":"RS256"}, ".", base64url of the claims
// object {"iss","sub","aud","exp"}, ".", base64url of the RS256 signature of the first two
// parts, all three without padding. Fails, with a text that never holds the key, when the
// PEM holds no usable RSA private key.
Result<std::string> signJwtRs256(const JwtClaims& claims, std::string_view privateKeyPem);

}  // namespace platform
