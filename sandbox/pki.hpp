// Generates a throw-away CA and a loopback server certificate for the fake services, and the
// key pair of the CRM's JWT bearer sign-in.
#pragma once

#include <string>

namespace fakes {

struct PkiFiles {
  std::string caFile;    // ca.pem
  std::string certFile;  // server.pem
  std::string keyFile;   // server-key.pem
};

// Writes ca.pem, server.pem and server-key.pem into dir (created if missing); the server
// certificate names 127.0.0.1 and localhost. Returns false with err set on any OpenSSL failure.
bool makePki(const std::string& dir, PkiFiles& out, std::string& err);

struct JwtKeyFiles {
  std::string privateKeyFile;  // jwt-key.pem: PKCS#8 PEM, readable by its owner only
  std::string publicKeyFile;   // jwt-public.pem: the key a CRM checks assertions with
};

// Writes a fresh RSA 2048 key pair for signing JWT bearer assertions into dir (created if
// missing). Returns false with err set on any failure.
bool makeJwtKeyPair(const std::string& dir, JwtKeyFiles& out, std::string& err);

}  // namespace fakes
