// Generates a throw-away CA and a loopback server certificate for the fake services.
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

}  // namespace fakes
