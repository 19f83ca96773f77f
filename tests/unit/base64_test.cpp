// Tests of Base64 encoding: the standard alphabet with padding, the URL alphabet without.
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  struct Case {
    std::string in;
    const char* want;
  };
  const std::vector<Case> cases = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Empty cluster credentials still give a value.
      {":", "Og=="},
      {"elastic:changeme", "ZWxhc3RpYzpjaGFuZ2VtZQ=="},
      // The last two letters of the alphabet, and bytes above 0x7f and zero.
      {"\xfb\xff", "+/8="},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\x00\x00\x00", 3), "AAAA"},
      {std::string("a\x00", 2), "YQA="},
      {"é:ü", "w6k6w7w="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(platform::base64Encode(c.in), c.want);
  }
}

TEST(Base64, EncodesEveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string out = platform::base64Encode(all);
  ASSERT_EQ(out.size(), 344u);  // 85 full groups and one of a single byte
  EXPECT_EQ(out.substr(0, 8), "AAECAwQF");
  EXPECT_EQ(out.substr(out.size() - 8), "/P3+/w==");
}

TEST(Base64Url, EncodesWithTheUrlAlphabetAndNoPadding) {
  struct Case {
    std::string in;
    const char* want;
  };
  const std::vector<Case> cases = {
      // RFC 4648, section 10, padding dropped.
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // "-" and "_" where the standard alphabet has "+" and "/".
      {"\xfb\xff", "-_8"},
      {"\xff\xfe\xfd", "__79"},
      {"\xfb\xef\xbe", "----"},
      // A JWT header as RFC 7515 encodes it.
      {R"({"alg":"RS256"})", "eyJhbGciOiJSUzI1NiJ9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(platform::base64UrlEncode(c.in), c.want);
  }
}

}  // namespace
