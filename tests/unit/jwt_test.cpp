// Tests of the RS256 JSON Web Tokens of the JWT bearer sign-in, checked with OpenSSL itself.
#include "platform/jwt.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Lets unique_ptr release OpenSSL keys through EVP_PKEY_free; the deleter holds no state.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Copies what has been written to a memory BIO. The pointer OpenSSL hands out refers to the BIO's
// own buffer, which has no terminating null and goes away with the BIO, so the copy is made by
// size while the BIO is still alive.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// PEM of the private key, encrypted with the passphrase when one is given.
std::string privatePem(EVP_PKEY* key, const char* passphrase = nullptr) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // A null cipher makes OpenSSL write plain PKCS#8; with AES-256-CBC the same call writes the
  // encrypted form.
  const EVP_CIPHER* cipher = passphrase != nullptr ? EVP_aes_256_cbc() : nullptr;
  // EXPECT rather than ASSERT, as ASSERT returns without a value and would not compile in a
  // function that returns a string.
  EXPECT_EQ(
      PEM_write_bio_PKCS8PrivateKey(
          bio.get(), key, cipher, passphrase,
          passphrase != nullptr ? static_cast<int>(std::strlen(passphrase)) : 0, nullptr, nullptr),
      1);
  return bioText(bio.get());
}

// One RSA key for every test: generating one costs more than all the checks.
EVP_PKEY* rsaKey() {
  // Generated on the first call and freed at program exit. Callers only borrow the pointer and
  // must not free it.
  static const KeyPtr key(EVP_RSA_gen(2048));
  return key.get();
}

std::vector<std::string> split(const std::string& token) {
  // Starting with one empty part means every dot opens the next one: "a.b.c" gives three parts,
  // and an empty part between or after dots is kept.
  std::vector<std::string> parts(1);
  for (char c : token) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Turns the URL alphabet back into the standard one and restores the padding, because
// EVP_DecodeBlock accepts only whole groups of four characters.
std::string base64UrlDecode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size() / 4 * 3, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()));
  EXPECT_GE(size, 0) << text;
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so one byte is dropped for each '='.
  // A 256-byte signature is 342 characters, padded to 344; that decodes to 258 bytes, less 2 gives
  // 256.
  out.resize(static_cast<std::size_t>(size) - (text.size() - text.find_last_not_of('=') - 1));
  return out;
}

// Checks the token independently of the signing code. The signed text is the encoded header and
// claims with the dot between them, so the position of the last dot is also the length of the
// message.
bool verifies(EVP_PKEY* key, const std::string& token) {
  const std::size_t lastDot = token.rfind('.');
  const std::string signature = base64UrlDecode(token.substr(lastDot + 1));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Compared with 1 because OpenSSL reports a mismatch as 0 and may report other errors as
  // negative values, which would count as true. With no padding set, an RSA key uses PKCS#1 v1.5,
  // as RS256 requires.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(token.data()),
                          lastDot) == 1;
}

const platform::JwtClaims kClaims{.issuer = "3MVG9consumer.key",
                                  .subject = "bot@example.com",
                                  .audience = "https://login.salesforce.com",
                                  .expiresAt = 1767225780};

TEST(JwtRs256, ThreePartsOfHeaderClaimsAndAVerifiedSignature) {
  const platform::Result<std::string> signedToken =
      platform::signJwtRs256(kClaims, privatePem(rsaKey()));
  ASSERT_TRUE(signedToken.ok()) << signedToken.error;
  const std::string& token = *signedToken.value;
  for (char c : token) {
    // The cast matters: isalnum is undefined for negative char values. A '=' fails here, so the
    // parts must be unpadded.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
        << "not base64url: " << token;
  }
  const std::vector<std::string> parts = split(token);
  ASSERT_EQ(parts.size(), 3u) << token;
  // Comparing the decoded text rather than parsed JSON also pins the member order and the absence
  // of spaces.
  EXPECT_EQ(base64UrlDecode(parts[0]), R"({"alg":"RS256"})");
  EXPECT_EQ(base64UrlDecode(parts[1]), R"({"iss":"3MVG9consumer.key","sub":"bot@example.com",)"
                                       R"("aud":"https://login.salesforce.com","exp":1767225780})");
  EXPECT_EQ(base64UrlDecode(parts[2]).size(), 256u);  // one RSA 2048 block
  EXPECT_TRUE(verifies(rsaKey(), token));

  // The signature covers the claims: another subject signs differently.
  platform::JwtClaims other = kClaims;
  other.subject = "someone@example.com";
  const platform::Result<std::string> otherToken =
      platform::signJwtRs256(other, privatePem(rsaKey()));
  ASSERT_TRUE(otherToken.ok()) << otherToken.error;
  // Header and signature come from the first token, the claims from the second, so only the claims
  // differ from what was signed.
  std::string forged = parts[0] + "." + split(*otherToken.value)[1] + "." + parts[2];
  EXPECT_FALSE(verifies(rsaKey(), forged));

  // A traditional "BEGIN RSA PRIVATE KEY" file serves as well.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), rsaKey(), nullptr, nullptr, 0, nullptr,
                                                 nullptr),
            1);
  const platform::Result<std::string> traditional =
      platform::signJwtRs256(kClaims, bioText(bio.get()));
  ASSERT_TRUE(traditional.ok()) << traditional.error;
  EXPECT_EQ(*traditional.value, token);  // PKCS#1 v1.5 signatures are deterministic
}

TEST(JwtRs256, ClaimsAreEscapedAsJson) {
  platform::JwtClaims claims = kClaims;
  claims.subject = "a\"b\\c";
  const platform::Result<std::string> token = platform::signJwtRs256(claims, privatePem(rsaKey()));
  ASSERT_TRUE(token.ok()) << token.error;
  // Parsing undoes the escaping. An unescaped quote in the subject would end the string early and
  // make the parse throw or the members differ.
  const json decoded = json::parse(base64UrlDecode(split(*token.value)[1]));
  EXPECT_EQ(decoded["sub"], "a\"b\\c");
  EXPECT_EQ(decoded.size(), 4u);
}

TEST(JwtRs256, UnusableKeysAreRefusedWithoutShowingThem) {
  const KeyPtr ecKey(EVP_EC_gen("P-256"));
  const std::string pem = privatePem(rsaKey());
  // The first three hold no complete PEM block, and "cut" loses its END line. The encrypted key is
  // whole but signing takes no passphrase, so it gets the same message. The elliptic curve key
  // loads and is refused for its type alone.
  const struct {
    const char* name;
    std::string pem;
    std::string errorStart;
  } cases[] = {
      {"empty", "", "no PEM private key without a passphrase"},
      {"garbage", "not a key", "no PEM private key without a passphrase"},
      {"cut", pem.substr(0, pem.size() / 2), "no PEM private key without a passphrase"},
      {"encrypted", privatePem(rsaKey(), "passphrase"), "no PEM private key without a passphrase"},
      {"elliptic curve", privatePem(ecKey.get()), "the private key is not an RSA key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Result<std::string> token = platform::signJwtRs256(kClaims, c.pem);
    ASSERT_FALSE(token.ok());
    const std::string& error = token.error;
    // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
    // No piece of the key's base64 body shows in the error.
    const std::size_t body = c.pem.find('\n');
    // The body starts after the first newline, which ends the BEGIN line. Inputs without a
    // newline, such as "empty" and "garbage", have no body to look for and skip the check.
    if (body != std::string::npos && c.pem.size() > body + 40) {
      EXPECT_EQ(error.find(c.pem.substr(body + 1, 40)), std::string::npos) << error;
    }
  }
}

TEST(JwtKeyFile, ReadsAnRsaKeyAndRefusesEverythingElseNamingThePath) {
  test_support::TempDir dir;
  const auto write = [&dir](const std::string& name, const std::string& text) {
    const std::string path = dir.path() + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned and read.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  const KeyPtr ecKey(EVP_EC_gen("P-256"));
  const std::string pem = privatePem(rsaKey());
  const std::string good = write("good.pem", pem);
  const platform::Result<std::string> read = platform::readRsaPrivateKey(good);
  ASSERT_TRUE(read.ok()) << read.error;
  // The key comes back as the file's exact text, not re-encoded.
  EXPECT_EQ(*read.value, pem);

  // Messages are compared whole, path included. The big file begins with the good key and adds
  // 65536 newlines, so it is over the limit by the length of the key and only its size can be the
  // reason for refusal.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.path() + "/none.pem",
       "cannot read \"" + dir.path() + "/none.pem\": No such file or directory"},
      {dir.path(), "cannot read \"" + dir.path() + "\": Is a directory"},
      {write("ec.pem", privatePem(ecKey.get())),
       "\"" + dir.path() + "/ec.pem\": the private key is not an RSA key"},
      {write("big.pem", pem + std::string(64 * 1024, '\n')),
       "\"" + dir.path() + "/big.pem\": larger than 64 KiB, no key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const platform::Result<std::string> refused = platform::readRsaPrivateKey(c.path);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error, c.error);
  }
}

}  // namespace
