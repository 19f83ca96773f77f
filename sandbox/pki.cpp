// Throw-away PKI for the fakes: an EC P-256 CA and a server certificate for the loopback host.
#include "pki.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace fakes {
namespace {

// Generates keys and X.509 certificates with OpenSSL and writes them as PEM files. makePki has one
// fresh CA key sign both its own certificate and the server's; the CA's private key is not written
// to disk, so nothing more can be issued from that CA once the call returns. makeJwtKeyPair is
// independent of it and stores both halves of one RSA key. Failures travel up as false, or a null
// certificate, with a text in err, and the smart pointers release the OpenSSL objects on every
// early return.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// ERR_get_error takes the oldest entry off the thread's error queue. With an empty queue it gives
// 0, and the result is then the bare text of what.
std::string opensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return what + (code != 0 ? std::string(": ") + buf : std::string());
}

// value is in OpenSSL's configuration syntax. The context supplies both certificates because key
// identifier values such as "hash" and "keyid" are computed from them. X509_add_ext stores a copy,
// so ext is freed here whether or not it was added.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Builds a certificate for key, signed by issuerKey; issuer null means self-signed.
CertPtr makeCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                 EVP_PKEY* issuerKey, bool isCa, std::string& err) {
  CertPtr cert(X509_new());
  if (!cert) {
    err = opensslError("X509_new");
    return nullptr;
  }
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a client clock slightly behind, until 30 days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  // The key has to be in place before the extensions, since the subject key identifier is a hash
  // of it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quillmere sandbox"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name must be complete before it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  // The subject identifier goes first: on the CA, the authority identifier is read back from that
  // same certificate, and "always" makes a missing one an error.
  bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (isCa) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (!ok) {
    err = opensslError("certificate extension");
    return nullptr;
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, 0 on failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) {
    err = opensslError("X509_sign");
    return nullptr;
  }
  return cert;
}

bool writeCert(const std::string& path, X509* cert, std::string& err) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    err = opensslError("cannot write " + path);
    return false;
  }
  return true;
}

}  // namespace

bool makePki(const std::string& dir, PkiFiles& out, std::string& err) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    err = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) {
    err = opensslError("EVP_EC_gen");
    return false;
  }
  // A null issuer together with the CA's own key makes this one self-signed. Serials 1 and 2 keep
  // the two certificates of this issuer distinct.
  CertPtr ca = makeCert(caKey.get(), "quillmere sandbox CA", 1, nullptr, caKey.get(), true, err);
  if (!ca) return false;
  CertPtr server = makeCert(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get(), false, err);
  if (!server) return false;

  // The paths are filled in before anything is written, so after a false return they may name
  // files that do not exist.
  out.caFile = (std::filesystem::path(dir) / "ca.pem").string();
  out.certFile = (std::filesystem::path(dir) / "server.pem").string();
  out.keyFile = (std::filesystem::path(dir) / "server-key.pem").string();
  if (!writeCert(out.caFile, ca.get(), err) || !writeCert(out.certFile, server.get(), err)) {
    return false;
  }
  // The null cipher and password arguments leave the key unencrypted, so it loads without a
  // passphrase.
  BioPtr keyBio(BIO_new_file(out.keyFile.c_str(), "w"));
  if (!keyBio || PEM_write_bio_PrivateKey(keyBio.get(), serverKey.get(), nullptr, nullptr, 0,
                                          nullptr, nullptr) != 1) {
    err = opensslError("cannot write " + out.keyFile);
    return false;
  }
  return true;
}

bool makeJwtKeyPair(const std::string& dir, JwtKeyFiles& out, std::string& err) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    err = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) {
    err = opensslError("EVP_RSA_gen");
    return false;
  }
  out.privateKeyFile = (std::filesystem::path(dir) / "jwt-key.pem").string();
  out.publicKeyFile = (std::filesystem::path(dir) / "jwt-public.pem").string();
  {
    BioPtr bio(BIO_new_file(out.privateKeyFile.c_str(), "w"));
    // The mode is narrowed while the file is still empty, before any key bytes go in. The inner
    // scope then closes the file before the public half is written.
    if (!bio || chmod(out.privateKeyFile.c_str(), 0600) != 0 ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
      err = opensslError("cannot write " + out.privateKeyFile);
      return false;
    }
  }
  BioPtr bio(BIO_new_file(out.publicKeyFile.c_str(), "w"));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    err = opensslError("cannot write " + out.publicKeyFile);
    return false;
  }
  return true;
}

}  // namespace fakes
