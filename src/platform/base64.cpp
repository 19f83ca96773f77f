// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL alphabet without.
#include "platform/base64.hpp"

#include <cstdint>

namespace platform {
namespace {

// Encodes bytes three at a time: both public functions call one encoder, which packs each group
// into 24 bits and looks up four 6-bit indexes in the alphabet it is given. They differ only in
// that alphabet and in whether "=" fills the last group.
constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char (&alphabet)[65], bool padded) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned char step, a byte from 0x80 up would sign-extend where char is signed
    // and overwrite its neighbours' bits.
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[group >> 18 & 0x3F]);
    out.push_back(alphabet[group >> 12 & 0x3F]);
    out.push_back(alphabet[group >> 6 & 0x3F]);
    out.push_back(alphabet[group & 0x3F]);
  }
  size_t rest = bytes.size() - i;
  // One byte left gives two characters: "M" (0x4D) has indexes 19 and 16, so "TQ", then "==" when
  // padded.
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(alphabet[group >> 18 & 0x3F]);
    out.push_back(alphabet[group >> 12 & 0x3F]);
    if (rest == 2) {
      out.push_back(alphabet[group >> 6 & 0x3F]);
    } else if (padded) {
      out.push_back('=');
    }
    if (padded) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

}  // namespace platform
